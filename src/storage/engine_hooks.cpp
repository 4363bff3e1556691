// The engine's hook invocations and their built-in defaults.

#include <zlib.h>

#include <stdexcept>

#include "platform/error_codes.h"
#include "storage/data_engine.h"

namespace koralt {
namespace {

std::vector<std::uint8_t> ZlibCompress(std::span<const std::uint8_t> input, int level) {
  if (level < 0 || level > 9) throw std::invalid_argument("compression level");
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::vector<std::uint8_t> output(deflateBound(&stream, static_cast<uLong>(input.size())));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(output.size());
  int rc = deflate(&stream, Z_FINISH);
  std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  output.resize(produced);
  return output;
}

std::vector<std::uint8_t> ZlibDecompress(std::span<const std::uint8_t> input) {
  // The output starts at the input size rounded up to 256 and grows by that
  // step until the stream ends.
  std::size_t step = (input.size() + 255) / 256 * 256;
  if (step == 0) step = 256;
  std::vector<std::uint8_t> output(step);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("inflateInit");
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (stream.total_out == output.size()) output.resize(output.size() + step);
    stream.next_out = output.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      rc = Z_DATA_ERROR;  // input ended before the stream did
      break;
    }
  }
  std::size_t produced = stream.total_out;
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
  output.resize(produced);
  return output;
}

}  // namespace

std::vector<std::uint8_t> TDataEngine::Compress(std::span<const std::uint8_t> input, int level) const {
  try {
    return Hooks.OnCompress ? Hooks.OnCompress(input, level) : ZlibCompress(input, level);
  } catch (...) {
    koralt::RaiseError(KORALT_COMPRESS);
  }
}

std::vector<std::uint8_t> TDataEngine::Decompress(std::span<const std::uint8_t> input) const {
  try {
    return Hooks.OnDecompress ? Hooks.OnDecompress(input) : ZlibDecompress(input);
  } catch (...) {
    koralt::RaiseError(KORALT_UNCOMPRESS);
  }
}

std::vector<std::uint8_t> TDataEngine::InitCrypto(const Md5Digest& key, std::uint32_t key_length) const {
  if (!Hooks.OnCryptoInit) throw std::logic_error("no cipher installed");
  return Hooks.OnCryptoInit(key, key_length);
}

void TDataEngine::ResetCrypto(std::vector<std::uint8_t>& context) const {
  if (Hooks.OnCryptoReset) Hooks.OnCryptoReset(context);
}

// Buffers pass through the cipher in whole 8-byte blocks; a shorter tail
// stays as it is. The chaining state is reset after every buffer, also when
// a block fails.
void TDataEngine::CipherBuffer(const BlockHook& hook, std::vector<std::uint8_t>& context,
                               std::span<std::uint8_t> buffer) const {
  if (!hook) throw std::logic_error("no cipher installed");
  struct Reset {
    const TDataEngine* engine;
    std::vector<std::uint8_t>& context;
    ~Reset() { engine->ResetCrypto(context); }
  } reset{this, context};
  for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8) {
    hook(context, std::span<std::uint8_t, 8>(buffer.data() + at, 8));
  }
}

void TDataEngine::EncryptBuffer(std::vector<std::uint8_t>& context, std::span<std::uint8_t> buffer) const {
  CipherBuffer(Hooks.OnEncryptBlock, context, buffer);
}

void TDataEngine::DecryptBuffer(std::vector<std::uint8_t>& context, std::span<std::uint8_t> buffer) const {
  CipherBuffer(Hooks.OnDecryptBlock, context, buffer);
}

std::string TDataEngine::FilterText(std::string_view table, std::string_view field,
                                    std::string_view text) const {
  if (Hooks.OnTextIndexFilter) {
    try {
      return Hooks.OnTextIndexFilter(table, field, text);
    } catch (...) {
      // A failing filter must not stop indexing: the text is indexed as is.
    }
  }
  return std::string(text);
}

bool TDataEngine::FilterToken(std::string_view table, std::string_view field, std::string_view word) const {
  if (Hooks.OnTextIndexTokenFilter) {
    try {
      return Hooks.OnTextIndexTokenFilter(table, field, word);
    } catch (...) {
      // Same as above: a failing filter includes the word.
    }
  }
  return true;
}

}  // namespace koralt
