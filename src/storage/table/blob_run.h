#pragma once

// Loading many BLOB values in a row, as a scan of a table in the order its
// values were stored does: the blocks come from runs of neighbouring blocks
// read with one call (64 KB) instead of one read per block, and they do not
// enter (or evict from) the cache.

#include <cstdint>
#include <span>
#include <vector>

#include "storage/table/blob_file.h"

namespace koralt {

// The decoded bytes of blocks [First, First + Count) of one BLOB file, as
// read at one moment. Valid for one scan of a table that nothing changes
// meanwhile (the SELECT fill's read bracket); Clear forgets it. The bytes
// are either read into Bytes or, for a table without a password whose
// files nobody else may change now (its lock held), a view of the file
// mapped into memory: the blocks are then used where they lie instead of
// being copied out of the system's cache.
struct TBlobRun {
  std::uint32_t First = 0;
  std::uint32_t Count = 0;
  std::int32_t Counter = 0;      // the header's change counter when read
  std::uint64_t BlocksInFile = 0;
  const std::uint8_t* Data = nullptr;  // block First: in Bytes or in View
  std::vector<std::uint8_t> Bytes;
  platform::OsFileView View;
  // Grows whenever the run lets go of its bytes: a value used where it
  // lies in the run is valid only while this stays the same.
  std::uint64_t Serial = 0;
  void Clear() {
    ++Serial;
    Count = 0;
    Data = nullptr;
    View.Reset();
  }
  bool Holds(std::int32_t block) const {
    return Count != 0 && block >= 1 && static_cast<std::uint32_t>(block) >= First &&
           static_cast<std::uint32_t>(block) - First < Count;
  }
};

// TBlobFile::LoadValue through `run`: a value whose blocks are cached, or
// whose chain leaves the run, is read the ordinary way; a first block the
// run does not hold makes the run read again from that block. The checks
// are LoadValue's (change numbers, the stated length, the chain's end).
void LoadBlobValue(TBlobFile& file, TCacheCursor* cursor, TBlobBuffer& value, TBlobRun& run);

// As LoadBlobValue, except that a value lying whole in one block of the
// run, stored without compression, is not copied: the bytes returned are
// then the block's own (value.Value stays empty), valid while
// RunStillHolds(file, run, run.Serial as it was) holds. Otherwise they are
// value.Value's.
std::span<const std::uint8_t> LoadBlobView(TBlobFile& file, TCacheCursor* cursor, TBlobBuffer& value, TBlobRun& run);

// Whether bytes taken from `run` when its Serial was `serial` may still be
// read: the run kept them, the file did not change since, and a mapped run
// is still safe from a writer cutting the file.
bool RunStillHolds(TBlobFile& file, const TBlobRun& run, std::uint64_t serial);

}  // namespace koralt
