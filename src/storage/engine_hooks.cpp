// The engine's hook invocations and their built-in defaults: Blowfish in CBC
// mode for tables with a password, zlib for BLOB values and file copies.

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "platform/error_codes.h"
#include "storage/crypto/blowfish.h"
#include "storage/data_engine.h"

namespace koralt {
namespace {

// One zlib stream (RFC 1950 framing, deflate, 15-bit window, memory level 8,
// default strategy) made with one finishing call. The output is sized by
// zlib's own bound, so it never has to grow.
std::vector<std::uint8_t> ZlibCompress(std::span<const std::uint8_t> input, int level) {
  if (level < 0 || level > 9) throw std::invalid_argument("compression level");
  if (input.size() > UINT_MAX) throw std::length_error("input too large to compress");
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::vector<std::uint8_t> output;
  try {
    output.resize(deflateBound(&stream, static_cast<uLong>(input.size())));
  } catch (...) {
    deflateEnd(&stream);
    throw;
  }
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

// Inflates one zlib stream into at most `limit` bytes. The output starts at
// the input size rounded up to 256 and doubles while it fills, so a value of
// n bytes costs O(log n) reallocations; a stream that would produce more than
// `limit` bytes is refused before it can take more memory than that.
std::vector<std::uint8_t> ZlibDecompress(std::span<const std::uint8_t> input, std::size_t limit) {
  if (input.size() > UINT_MAX) throw std::length_error("input too large to decompress");
  std::size_t size = std::max<std::size_t>((input.size() + 255) / 256 * 256, 256);
  size = std::min(size, std::max<std::size_t>(limit, 1));
  std::vector<std::uint8_t> output(size);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::runtime_error("inflateInit");
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  int rc = Z_OK;
  try {
    while (true) {
      if (stream.total_out == output.size()) {
        // Full. One more byte of room tells whether the stream really goes on
        // beyond the limit or ends exactly at it.
        std::size_t grown = output.size() >= limit ? limit + 1 : std::min(output.size() * 2, limit);
        output.resize(grown);
      }
      stream.next_out = output.data() + stream.total_out;
      stream.avail_out = static_cast<uInt>(std::min<std::size_t>(output.size() - stream.total_out, UINT_MAX));
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) break;  // damaged data (Z_DATA_ERROR), or no progress possible (Z_BUF_ERROR)
      if (stream.total_out > limit) {
        rc = Z_BUF_ERROR;
        break;
      }
      if (stream.avail_in == 0 && stream.avail_out != 0) {
        rc = Z_DATA_ERROR;  // the input ended before the stream did
        break;
      }
    }
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
  std::size_t produced = stream.total_out;
  inflateEnd(&stream);
  if (rc != Z_STREAM_END || produced > limit) throw std::runtime_error("inflate");
  output.resize(produced);
  output.shrink_to_fit();
  return output;
}

// Default cipher hooks. The default reset knows only the default context's
// layout; a context of another shape (made by an installed init hook) is left
// alone.
void DefaultReset(std::vector<std::uint8_t>& context) {
  if (context.size() == blowfish::kContextSize) blowfish::Reset(context);
}

}  // namespace

std::vector<std::uint8_t> TDataEngine::Compress(std::span<const std::uint8_t> input, int level) const {
  try {
    return Hooks.OnCompress ? Hooks.OnCompress(input, level) : ZlibCompress(input, level);
  } catch (...) {
    koralt::RaiseError(KORALT_COMPRESS);
  }
}

std::vector<std::uint8_t> TDataEngine::Decompress(std::span<const std::uint8_t> input, std::size_t limit) const {
  std::vector<std::uint8_t> output;
  try {
    output = Hooks.OnDecompress ? Hooks.OnDecompress(input) : ZlibDecompress(input, limit);
  } catch (...) {
    koralt::RaiseError(KORALT_UNCOMPRESS);
  }
  if (output.size() > limit) koralt::RaiseError(KORALT_UNCOMPRESS);
  return output;
}

std::vector<std::uint8_t> TDataEngine::InitCrypto(const Md5Digest& key, std::uint32_t key_length) const {
  if (Hooks.OnCryptoInit) return Hooks.OnCryptoInit(key, key_length);
  std::size_t length = std::min<std::size_t>(key_length, key.size());
  return blowfish::NewContext(std::span<const std::uint8_t>(key.data(), length));
}

void TDataEngine::ResetCrypto(std::vector<std::uint8_t>& context) const {
  if (Hooks.OnCryptoReset) {
    Hooks.OnCryptoReset(context);
  } else {
    DefaultReset(context);
  }
}

// Buffers pass through the cipher in whole 8-byte blocks as one chain; a
// shorter tail stays as it is. The chaining state is reset after every
// buffer, also when a block fails, so every unit starts from the vector.
// Without a hook the built-in cipher takes the whole buffer at once, which
// lets it overlap the blocks it deciphers.
void TDataEngine::CipherBuffer(const BlockHook& hook, BufferFunction fallback, std::vector<std::uint8_t>& context,
                               std::span<std::uint8_t> buffer) const {
  try {
    if (hook) {
      for (std::size_t at = 0; at + 8 <= buffer.size(); at += 8) {
        hook(context, std::span<std::uint8_t, 8>(buffer.data() + at, 8));
      }
    } else {
      fallback(context, buffer);
    }
  } catch (...) {
    try {
      ResetCrypto(context);
    } catch (...) {
      // The block's failure is the one to report.
    }
    throw;
  }
  ResetCrypto(context);
}

void TDataEngine::EncryptBuffer(std::vector<std::uint8_t>& context, std::span<std::uint8_t> buffer) const {
  CipherBuffer(Hooks.OnEncryptBlock, &blowfish::EncryptBlocks, context, buffer);
}

void TDataEngine::DecryptBuffer(std::vector<std::uint8_t>& context, std::span<std::uint8_t> buffer) const {
  CipherBuffer(Hooks.OnDecryptBlock, &blowfish::DecryptBlocks, context, buffer);
}

void TDataEngine::DecryptUnits(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes,
                               std::size_t unit_size) const {
  if (unit_size == 0) return;
  if (Hooks.OnDecryptBlock || Hooks.OnCryptoReset) {
    // An installed block or reset step sees every unit as DecryptBuffer
    // shows it.
    for (std::size_t at = 0; at < bytes.size(); at += unit_size) {
      DecryptBuffer(context, bytes.subspan(at, std::min(unit_size, bytes.size() - at)));
    }
    return;
  }
  try {
    blowfish::DecryptUnits(context, bytes, unit_size);
  } catch (...) {
    try {
      ResetCrypto(context);
    } catch (...) {
      // The cipher's failure is the one to report.
    }
    throw;
  }
  ResetCrypto(context);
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
