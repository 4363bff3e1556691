#include "storage/table/blob_run.h"

#include <algorithm>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/errors.h"

namespace koralt {
namespace {

// The block header as TBlock reads it: previous, next, used count, change
// number, total length (the first block's only).
constexpr std::size_t kNext = 4;
constexpr std::size_t kUsed = 8;
constexpr std::size_t kChange = 10;
constexpr std::size_t kTotal = 14;
constexpr std::uint64_t kRunBytes = 64 * 1024;
// A mapped run: long enough that mapping costs little per block, short
// enough that the pages it touches add little to the process's memory.
constexpr std::uint64_t kMapBytes = 2 * 1024 * 1024;
// How far ahead of the value being loaded the blocks of a mapped run are
// fetched, and how much of each (its header and the start of its payload).
constexpr std::uint32_t kPrefetchBlocks = 16;
constexpr std::uint32_t kPrefetchBytes = 256;

// Maps blocks from `first` on instead of reading them, when that is safe:
// no password (the bytes on disk are the blocks), and the table's lock or
// an exclusive open keeps every other writer out, so that the file cannot
// be cut below the mapped bytes while the run is used (LoadBlobValue asks
// again before each value). `in_file` counts the blocks the file holds.
bool MapRun(TBlobFile& file, std::uint32_t first, std::uint64_t in_file, TBlobRun& run) {
  const TCacheOwner* owner = file.Owner();
  if (owner == nullptr || !owner->FilesHeldSteady() || file.Schema().Encrypted()) return false;
  const std::uint64_t unit = file.UnitSize();
  const auto count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(1, kMapBytes / unit), in_file - first + 1));
  platform::OsFileView view = file.MapForReading(file.UnitPosition(first), count * unit);
  if (view.Empty()) return false;
  run.View = std::move(view);
  run.Data = run.View.Data();
  run.First = first;
  run.Count = count;
  return true;
}

// Reads the blocks from `first` on into `run`; false when the block is not
// in the file (new in the cache) or the owner found the table changed, in
// which case the caller loads through the cache.
bool FillRun(TBlobFile& file, TCacheCursor* cursor, std::uint32_t first, TBlobRun& run) {
  run.Clear();
  // As a read from the file does: the owner takes the table's read lock
  // (once per read bracket) and tells whether the table changed; the size
  // is asked after that.
  TCacheOwner* owner = file.Owner();
  if (owner != nullptr && !owner->StrictChangeDetection() && owner->PrepareRead(cursor)) return false;
  const std::uint64_t unit = file.UnitSize();
  const std::uint64_t size = file.PhysicalSize();
  const std::uint64_t in_file = std::min<std::uint64_t>(
      size > TBlobFile::kHeaderSize && unit != 0 ? (size - TBlobFile::kHeaderSize) / unit : 0, file.UnitCount());
  if (unit <= kBlockHeaderSize || first == 0 || first > in_file) return false;
  if (!MapRun(file, first, in_file, run)) {
    const auto count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(1, kRunBytes / unit), in_file - first + 1));
    if (run.Bytes.size() < count * unit) run.Bytes.resize(count * unit);
    if (!file.ReadUnitRun(cursor, first, count, run.Bytes.data())) return false;
    run.Data = run.Bytes.data();
    run.First = first;
    run.Count = count;
  }
  run.Counter = file.ChangeCounter();
  run.BlocksInFile = in_file;
  return true;
}

}  // namespace

bool RunStillHolds(TBlobFile& file, const TBlobRun& run, std::uint64_t serial) {
  return run.Serial == serial && run.Count != 0 && run.Counter == file.ChangeCounter() &&
         (run.View.Empty() || file.Owner()->FilesHeldSteady());
}

namespace {

// LoadBlobValue and LoadBlobView.
std::span<const std::uint8_t> LoadBlobBytes(TBlobFile& file, TCacheCursor* cursor, TBlobBuffer& value, TBlobRun& run,
                                            bool in_place) {
  value.Value.clear();
  value.Modified = false;
  if (value.FirstBlock == 0) return {};
  if (run.Count != 0 && (run.Counter != file.ChangeCounter() ||
                         (!run.View.Empty() && !file.Owner()->FilesHeldSteady()))) {
    run.Clear();
  }
  const auto usable = [&](std::int32_t number) {
    return run.Holds(number) && !file.IsCached(static_cast<std::uint32_t>(number));
  };
  const auto first = static_cast<std::uint32_t>(value.FirstBlock);
  if (value.FirstBlock < 1 || first > file.UnitCount() || file.IsCached(first) ||
      (!usable(value.FirstBlock) && !FillRun(file, cursor, first, run))) {
    file.LoadValue(cursor, value);
    return value.Value;
  }
  const std::uint32_t unit = file.UnitSize();
  const std::uint32_t payload = unit - kBlockHeaderSize;
  const std::uint8_t* block = run.Data + static_cast<std::size_t>(first - run.First) * unit;
  if (!run.View.Empty()) {
    // Mapped blocks are not in the processor's cache the way bytes just
    // read are: a scan goes on to the following blocks, so the one a few
    // places ahead is fetched while this value is used.
    const std::uint32_t ahead = first - run.First + kPrefetchBlocks;
    if (ahead < run.Count) {
      const std::uint8_t* next = run.Data + static_cast<std::size_t>(ahead) * unit;
      for (std::uint32_t at = 0; at < std::min<std::uint32_t>(unit, kPrefetchBytes); at += 64) {
        __builtin_prefetch(next + at);
      }
    }
  }
  if (le::I32(block + kChange) != value.ChangeNumber) RaiseTableError(KORALT_KEYORRECDELETED, file.TableName());
  const std::int64_t length = le::I32(block + kTotal);
  // As LoadValue: a stated length beyond what the blocks that exist (in the
  // file or new in the cache) can hold is damage.
  const std::uint64_t bound =
      std::min<std::uint64_t>(run.BlocksInFile + file.CachedCount(), file.UnitCount());
  if (length <= 0 || static_cast<std::uint64_t>(length) > bound * payload) file.RaiseCorruption();
  std::vector<std::uint8_t>& bytes = value.Value;
  if (in_place && value.Field.Compression <= 0 && static_cast<std::uint64_t>(length) <= payload &&
      std::min<std::uint32_t>(le::U16(block + kUsed), payload) >= static_cast<std::uint32_t>(length)) {
    // The whole value in its first block: used where it lies.
    return {block + kBlockHeaderSize, static_cast<std::size_t>(length)};
  }
  TClearOnFailure guard{bytes};
  bytes.reserve(static_cast<std::size_t>(length));
  std::uint32_t copied = 0;
  // Every turn copies at least one byte or ends the walk, so a chain that
  // runs in a circle inside the run still ends.
  while (true) {
    const std::uint32_t want = std::min<std::uint32_t>(payload, static_cast<std::uint32_t>(length) - copied);
    const std::uint32_t used = std::min<std::uint32_t>(le::U16(block + kUsed), payload);
    const std::uint32_t got = std::min(want, used);
    bytes.insert(bytes.end(), block + kBlockHeaderSize, block + kBlockHeaderSize + got);
    copied += got;
    const std::int32_t next = le::I32(block + kNext);
    if (got < want || copied == length || next == 0) break;
    if (!usable(next)) {
      // The chain leaves the run or meets a cached block: the ordinary way.
      guard.Done = true;
      file.LoadValue(cursor, value);
      return value.Value;
    }
    block = run.Data + static_cast<std::size_t>(static_cast<std::uint32_t>(next) - run.First) * unit;
    if (le::I32(block + kChange) != value.ChangeNumber) RaiseTableError(KORALT_KEYORRECDELETED, file.TableName());
  }
  if (copied != length) RaiseTableError(KORALT_ENDOFBLOB, file.TableName());
  if (value.Field.Compression > 0) bytes = file.Engine().Decompress(bytes, file.Engine().MaxUncompressedBlobSize);
  guard.Done = true;
  return bytes;
}

}  // namespace

void LoadBlobValue(TBlobFile& file, TCacheCursor* cursor, TBlobBuffer& value, TBlobRun& run) {
  LoadBlobBytes(file, cursor, value, run, false);
}

std::span<const std::uint8_t> LoadBlobView(TBlobFile& file, TCacheCursor* cursor, TBlobBuffer& value, TBlobRun& run) {
  return LoadBlobBytes(file, cursor, value, run, true);
}

}  // namespace koralt
