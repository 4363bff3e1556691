#pragma once

// Moving a cursor's records in bulk: into and out of a table stream, and
// into a new table in the same or another database.
//
// A table stream (integers little-endian):
//
//   16 bytes  the signature digest of the engine that wrote it
//   8         the engine version, 40100 for 4.01 (four implied decimals)
//   2         the field count n, at most 1,024
//   n entries data type (1 byte), the low 8 bits of the physical size,
//             physical scale (1 byte), the name (a length byte and the name)
//   records   up to the end: for each field a flag byte (1 value, 0 NULL)
//             and after a 1 the value: a BLOB as a 32-bit length and its
//             bytes, anything else as its physical bytes in a record.
//
// Progress goes to a callback as a percentage, each time it has grown by
// the session's step (100 div ProgressSteps), and 100 at the end unless
// that was the last value reported.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace koralt {

class TDataCursor;

using TPercentCallback = std::function<void(int percent)>;

// The reporting rule above over `total` units (a total of 0 reports only
// the 100 at the end).
class TPercentProgress {
public:
  TPercentProgress(const TPercentCallback& callback, std::uint64_t total, std::uint16_t steps);
  void At(std::uint64_t done);
  void Done();

private:
  const TPercentCallback& callback_;
  std::uint64_t total_;
  int every_;
  int last_ = 0;
  bool reported_ = false;
};

// The records of the cursor's view, in its order, with every field of the
// table. The cursor is left at the end of its view.
std::vector<std::uint8_t> SaveToStream(TDataCursor& cursor, const TPercentCallback& progress = {});

// Appends the records of `stream`. Stream fields are matched to the
// table's by name (any case, any order, a subset allowed); a value whose
// entry has another type is converted when the types allow it exactly
// (integers, floats and decimals among each other within range; dates,
// times and timestamps). The whole stream is read and checked before the
// first record is appended: a cut, damaged or foreign stream, or a value
// that does not convert, is refused with nothing appended. Only a failure
// of an append itself (a key violation, a constraint) stops a load
// part-way, keeping the records appended before it. The cursor is left on
// the last record appended.
void LoadFromStream(TDataCursor& cursor, std::span<const std::uint8_t> stream, const TPercentCallback& progress = {});

// Creates `table` in `database` ("" the cursor's own, "Memory" the memory
// database, anything else a directory) with the cursor's structure and
// copies the records of its view into it, keeping their RecordIDs, and
// gives it the source's last RecordID and AutoInc value. With
// `with_indexes` the primary, secondary and text indexes come along;
// otherwise only the RecordID primary index. A table of that name is
// replaced only once the copy is complete (and not while anyone uses it);
// the source itself is never a destination (KORALT_OSEACCES).
void CopyTable(TDataCursor& cursor, const std::string& database, const std::string& table, bool with_indexes,
               const TPercentCallback& progress = {});

}  // namespace koralt
