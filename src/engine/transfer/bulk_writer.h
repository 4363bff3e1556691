#pragma once

// Filling a table that one exclusive cursor holds alone and that nobody
// else can see (a statement's private result): records go straight into
// the data file and BLOB values into the BLOB file, without the record
// locks, unique-key searches, undo bookkeeping and key-by-key index
// inserts of an ordinary append; the indexes are built once, bottom-up,
// when the fill is finished, from keys gathered as the records went in. What the table holds afterwards is an
// ordinary sound table: every record carries its RecordID and the
// RecordHash of its stored image, every index names every record.
//
// Until Finish the table's indexes do not name the new records: the cursor
// must not be used to read or change the table in between.
//
// With `direct_runs` (for files nobody needs to find whole after a crash,
// such as a temporary result's) records and the blocks of BLOB values
// that go past the files' ends are gathered in memory and written in large
// runs, past the cache; the files' headers count them as they are written.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/records/field_types.h"
#include "storage/table/blob_file.h"

namespace koralt {

class TBufferedFile;
class TDataCursor;
class TDataTable;
class TIndexKeyCollector;

class TBulkWriter {
public:
  // `cursor` is open exclusively on the table, outside any transaction.
  TBulkWriter(TDataCursor& cursor, bool direct_runs);
  // A writer left unfinished (a failure in the middle of a fill) still
  // builds the indexes over what it wrote, so the table stays sound.
  ~TBulkWriter();
  TBulkWriter(const TBulkWriter&) = delete;
  TBulkWriter& operator=(const TBulkWriter&) = delete;

  // Whether the table can be filled this way (exclusive, not in a
  // transaction, not read-only).
  static bool Usable(TDataCursor& cursor);

  // Stores `value.Value` as the value of `field` (of this table) and puts
  // its reference into `record`; an empty value makes the field NULL.
  // `value.Field` and `value.FirstBlock` are overwritten.
  void StoreBlob(const TFieldDescriptor& field, std::span<std::uint8_t> record, TBlobBuffer& value);
  // As StoreBlob for a value given as bytes, stored from where they lie
  // (no copy into a buffer first); false, with nothing stored, when the
  // value must go through StoreBlob (compression, or blocks written
  // through the cache).
  bool StoreBlobBytes(const TFieldDescriptor& field, std::span<std::uint8_t> record, std::span<const std::uint8_t> bytes);
  // Frees the values StoreBlob stored for a record that is not appended
  // (the values stored since the last Append).
  void DropBlobs(std::span<std::uint8_t> record);
  // Appends the record (its BLOB fields stored by StoreBlob or NULL): it
  // is stored with the next RecordID and its RecordHash. `record` receives
  // the RecordID; the hash, for records gathered in memory, is taken only
  // when they are written (many at once).
  void Append(std::span<std::uint8_t> record);
  // Builds the indexes and brings the cursor up to date with the table.
  void Finish();
  std::uint64_t Appended() const { return appended_; }

private:
  // Units past a file's end, numbered from First, waiting to be written:
  // the first Used bytes of Data(). While the file keeps its bytes in
  // memory (a private result) they are built where they will lie in it
  // (Direct, with Room bytes), so that writing them copies nothing;
  // otherwise in Bytes.
  struct TTail {
    bool Active = false;
    std::uint32_t UnitSize = 0;
    std::uint32_t First = 0;
    std::size_t Used = 0;
    std::vector<std::uint8_t> Bytes;
    TBufferedFile* File = nullptr;
    std::uint8_t* Direct = nullptr;
    std::size_t Room = 0;
    std::uint32_t Count() const { return UnitSize == 0 ? 0 : static_cast<std::uint32_t>(Used / UnitSize); }
    std::uint8_t* Data() { return Direct != nullptr ? Direct : Bytes.data(); }
    // A new unit at the end, its bytes as left by an earlier one: the
    // caller writes every byte of it.
    std::uint8_t* Add() {
      if (Direct != nullptr ? Room < Used + UnitSize : Bytes.size() < Used + UnitSize) Grow();
      Used += UnitSize;
      return Data() + Used - UnitSize;
    }
    // Room for at least one more unit.
    void Grow();
    // After the units were written (or at the start): where the next ones
    // are built.
    void Place();
  };
  void StoreBlocks(const TFieldDescriptor& field, std::span<std::uint8_t> record, std::span<const std::uint8_t> bytes);
  void WriteTails();
  // One tail's units to its file, with one write.
  void WriteTail(TTail& tail);
  // Puts the hashes of the gathered records that have none yet in place.
  void HashGathered();

  TDataCursor& cursor_;
  TDataTable& table_;
  bool finished_ = false;
  std::uint64_t appended_ = 0;
  TTail records_;
  TTail blocks_;
  // The gathered records' hashes are taken as they are written: those of
  // the first `hashed_` are in place.
  bool later_hashes_ = false;
  std::uint32_t hashed_ = 0;
  // Where a block is built before it goes into a kept file's memory.
  std::vector<std::uint8_t> block_stage_;
  // Blocks gathered before the record now being built took its values.
  std::uint32_t blocks_before_row_ = 0;
  // The index keys of every record, gathered as they are appended, so that
  // Finish builds the indexes without reading the records back.
  std::unique_ptr<TIndexKeyCollector> keys_;
};

}  // namespace koralt
