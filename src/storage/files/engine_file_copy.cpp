// Copies of engine files, raw or as a compressed copy stream, and their
// restore.
//
// A compressed stream is self-describing only by its first 16 bytes (the
// digest of "KORALT_COMP"); everything after is trusted no further than it
// can be checked: a chunk length must lie within what zlib can make of one
// 65,536-byte piece, a chunk must decompress to at most 65,536 bytes, and a
// copy inside a larger file must not produce more than its stated size.
// Damage of that kind raises KORALT_UNCOMPRESS; a copy that ends early
// inside a larger file raises KORALT_READERR.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/crypto/digest.h"
#include "storage/files/engine_file.h"
#include "storage/errors.h"

namespace koralt {
namespace {

constexpr std::size_t kPiece = 65'536;
constexpr std::size_t kMarkerSize = 16;
constexpr std::size_t kStreamHeaderSize = kMarkerSize + 1;
constexpr const char* kMarkerText = "KORALT_COMP";

const Md5Digest& MarkerDigest() {
  static const Md5Digest digest = Md5(kMarkerText);
  return digest;
}

// The largest chunk a writer can have produced from one piece.
std::uint64_t MaxChunkLength() { return compressBound(kPiece); }

// Reads up to `count` bytes at `position`, going on after short reads until
// the count is reached or the file ends.
std::uint64_t ReadFully(TEngineFile& file, std::uint64_t position, std::uint8_t* buffer, std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    std::uint64_t got = file.Read(position + done, buffer + done, count - done, true);
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool StartsWithMarker(TEngineFile& file, std::uint64_t position) {
  std::uint8_t marker[kMarkerSize];
  if (ReadFully(file, position, marker, kMarkerSize) != kMarkerSize) return false;
  return std::memcmp(marker, MarkerDigest().data(), kMarkerSize) == 0;
}

[[noreturn]] void StreamDamaged() { RaiseError(KORALT_UNCOMPRESS); }

// Reports the percentage of `done` out of `total` whenever it has grown by
// the step since the last report; Done() gives 100 once.
class TCopyProgress {
public:
  TCopyProgress(const TCopyOptions& options, std::uint64_t total) : options_(options), total_(total) {}
  void At(std::uint64_t done) {
    if (!options_.Progress || total_ == 0) return;
    int percent = static_cast<int>(std::min<std::uint64_t>(done, total_) * 100 / total_);
    if (percent < 100 && percent - reported_ >= std::max(options_.ProgressStep, 1)) {
      reported_ = percent;
      options_.Progress(percent);
    }
  }
  void Done() {
    if (options_.Progress) options_.Progress(100);
  }

private:
  const TCopyOptions& options_;
  std::uint64_t total_;
  int reported_ = 0;
};

// Writes the copy stream of `source` through `sink(bytes, count)`.
template <typename Sink>
void WriteStream(TEngineFile& source, const TCopyOptions& options, Sink&& sink) {
  if (options.Level < 0 || options.Level > 9) RaiseError(KORALT_COMPRESS);
  TDataEngine& engine = source.Engine();
  if (options.Level > 0) {
    sink(MarkerDigest().data(), kMarkerSize);
    std::uint8_t level = static_cast<std::uint8_t>(options.Level);
    sink(&level, 1);
  }
  const bool exact = options.Size != TCopyOptions::kWholeFile;
  const std::uint64_t total = exact ? options.Size : source.PhysicalSize();
  std::uint64_t copied = 0;
  TCopyProgress progress(options, total);
  std::vector<std::uint8_t> piece(kPiece);
  while (!exact || copied < total) {
    const std::uint64_t want = exact ? std::min<std::uint64_t>(kPiece, total - copied) : kPiece;
    std::uint64_t got = ReadFully(source, copied, piece.data(), want);
    if (exact && got < want) RaiseTableError(KORALT_READERR, source.TableName());
    if (got > 0) {
      if (options.Level > 0) {
        std::vector<std::uint8_t> packed =
            engine.Compress(std::span<const std::uint8_t>(piece.data(), got), options.Level);
        std::uint8_t length[4];
        le::PutI32(length, static_cast<std::int32_t>(packed.size()));
        sink(length, 4);
        sink(packed.data(), packed.size());
      } else {
        sink(piece.data(), got);
      }
    }
    copied += got;
    progress.At(copied);
    if (got < kPiece) break;
  }
  progress.Done();
}

// Reads chunks starting at `position` (just past the marker and level) and
// passes each decompressed piece to `sink`. Stops at a length of 0, at the
// end of the input, or once `size` bytes came out when a size is given.
// Returns the position after the last chunk read.
template <typename Sink>
std::uint64_t ReadChunks(TEngineFile& source, std::uint64_t position, const std::uint64_t* size, Sink&& sink) {
  TDataEngine& engine = source.Engine();
  std::uint64_t produced = 0;
  std::vector<std::uint8_t> chunk;
  while (size == nullptr || produced < *size) {
    std::uint8_t length_bytes[4];
    std::uint64_t got = ReadFully(source, position, length_bytes, 4);
    if (got < 4) {
      // The end of a whole copy; inside a larger file the copy is cut short.
      if (size != nullptr) RaiseTableError(KORALT_READERR, source.TableName());
      break;
    }
    position += 4;
    std::int32_t length = le::I32(length_bytes);
    if (length == 0) {
      if (size != nullptr) StreamDamaged();
      break;
    }
    if (length < 0) continue;  // passed over; the next length follows
    if (static_cast<std::uint64_t>(length) > MaxChunkLength()) StreamDamaged();
    chunk.resize(static_cast<std::size_t>(length));
    if (ReadFully(source, position, chunk.data(), chunk.size()) != chunk.size()) StreamDamaged();
    position += chunk.size();
    std::vector<std::uint8_t> piece = engine.Decompress(chunk, kPiece);
    produced += piece.size();
    if (size != nullptr && produced > *size) StreamDamaged();
    sink(piece.data(), piece.size());
  }
  return position;
}

// Raw pieces from `position`: `size` bytes exactly when given (a source that
// ends earlier is cut short), else everything to the end.
template <typename Sink>
std::uint64_t ReadRaw(TEngineFile& source, std::uint64_t position, const std::uint64_t* size, Sink&& sink) {
  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t left = size != nullptr ? *size : UINT64_MAX;
  while (left > 0) {
    std::uint64_t want = std::min<std::uint64_t>(kPiece, left);
    std::uint64_t got = ReadFully(source, position, piece.data(), want);
    if (got < want && size != nullptr) RaiseTableError(KORALT_READERR, source.TableName());
    if (got > 0) sink(piece.data(), got);
    position += got;
    left -= got;
    if (got < want) break;
  }
  return position;
}

template <typename Sink>
std::uint64_t ReadCopy(TEngineFile& source, std::uint64_t position, const std::uint64_t* size, Sink&& sink) {
  if (StartsWithMarker(source, position)) {
    std::uint8_t level;
    // A whole copy may end right after the marker only when it is damaged.
    if (ReadFully(source, position + kMarkerSize, &level, 1) != 1) StreamDamaged();
    return ReadChunks(source, position + kStreamHeaderSize, size, sink);
  }
  return ReadRaw(source, position, size, sink);
}

void RequireOpen(const TEngineFile& file, std::uint16_t code) {
  if (!file.IsOpen()) RaiseTableError(code, file.TableName());
}

}  // namespace

void TEngineFile::CopyToFile(const std::string& target, const TCopyOptions& options) {
  RequireOpen(*this, KORALT_READERR);
  TEngineFile copy(engine_, in_memory_, target, table_name_);
  copy.Create();
  try {
    std::uint64_t at = 0;
    WriteStream(*this, options, [&](const std::uint8_t* bytes, std::size_t count) {
      copy.Write(at, bytes, count);
      at += count;
    });
    copy.Close();
  } catch (...) {
    copy.Delete();
    throw;
  }
}

std::uint64_t TEngineFile::CopyIntoFile(TEngineFile& target, std::uint64_t position, const TCopyOptions& options) {
  RequireOpen(*this, KORALT_READERR);
  RequireOpen(target, KORALT_WRITEERR);
  WriteStream(*this, options, [&](const std::uint8_t* bytes, std::size_t count) {
    target.Write(position, bytes, count);
    position += count;
  });
  return position;
}

void TEngineFile::RestoreFromFile(const std::string& source) {
  RequireOpen(*this, KORALT_WRITEERR);
  TEngineFile copy(engine_, in_memory_, source, table_name_);
  copy.Open(false, true);
  std::uint64_t at = 0;
  ReadCopy(copy, 0, nullptr, [&](const std::uint8_t* bytes, std::size_t count) {
    Write(at, bytes, count);
    at += count;
  });
  Truncate(at);
}

std::uint64_t TEngineFile::RestoreFromOpenFile(TEngineFile& source, std::uint64_t position, std::uint64_t size,
                                               const TCopyOptions& options) {
  RequireOpen(*this, KORALT_WRITEERR);
  RequireOpen(source, KORALT_READERR);
  std::uint64_t at = 0;
  TCopyProgress progress(options, size);
  std::uint64_t end = ReadCopy(source, position, &size, [&](const std::uint8_t* bytes, std::size_t count) {
    Write(at, bytes, count);
    at += count;
    progress.At(at);
  });
  Truncate(at);
  progress.Done();
  return end;
}

std::uint64_t TEngineFile::SkipCopiedFile(TEngineFile& source, std::uint64_t position, std::uint64_t size) {
  RequireOpen(source, KORALT_READERR);
  return ReadCopy(source, position, &size, [](const std::uint8_t*, std::size_t) {});
}

}  // namespace koralt
