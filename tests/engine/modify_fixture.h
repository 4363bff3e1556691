/*
 * Shared scaffolding for the modify tests. ModifyTest::SetUp creates the PeopleStructure table and
 * closes it again, so every test starts from an empty table on disk. Open keeps each cursor alive
 * in cursors_ until TearDown. Fields reads and writes single fields of a cursor-sized record
 * buffer by field number, and NewPerson, Append, NoteOf and Find build on it to make, store, read
 * and locate records by code. Snapshot supports before-and-after equality checks, while
 * ExpectConsistent rebuilds every index's expected entries from LiveRecords and compares them with
 * what EntriesOf walks out of the trees.
 */
#pragma once

// A table "people" with every kind of value a change has to look after:
// an AutoInc field, a required field that is the primary key, a bounded
// number, defaults, a memo in the text index; a unique secondary index on
// the AutoInc field and a non-unique one on the number. Helpers set and
// read field values of record buffers, take a byte-exact snapshot of the
// table's files, and check that the indexes, the records and the BLOB
// file agree with each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"
#include "test_support.h"

namespace koralt::testing {

// Field numbers start at 1 and follow the order of s.Fields in PeopleStructure; reordering either
// one breaks every Of() lookup made with these names.
enum PeopleField : int { kId = 1, kCode = 2, kAge = 3, kBorn = 4, kNote = 5, kStamp = 6 };

inline TTableStructure PeopleStructure(std::int32_t page_size = 1024, std::int32_t block_size = 128) {
  TTableStructure s;
  // Only name, type, subtype and length are filled in here; every other descriptor member keeps
  // its default unless set after the call, as Required, MinValue and DefaultValue are below.
  auto field = [](const char* name, FieldType type, FieldSubtype sub = FieldSubtype::None,
                  std::uint16_t length = 0) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.DataType = type;
    f.SubType = sub;
    f.Length = length;
    return f;
  };
  TFieldDescriptor id = field("id", FieldType::Integer, FieldSubtype::AutoInc);
  TFieldDescriptor code = field("code", FieldType::String, FieldSubtype::None, 10);
  // Required and also the only primary key field (see primary.Fields), so a record without a code
  // and two records with one code are both refused.
  code.Required = true;
  TFieldDescriptor age = field("age", FieldType::SmallInt);
  // The bounds are given as text; Writer keeps its ages in range with (age + 7) % 150, which never
  // exceeds 149.
  age.MinValue = "0";
  age.MaxValue = "150";
  TFieldDescriptor born = field("born", FieldType::Date);
  born.DefaultValue = "current_date";
  TFieldDescriptor note = field("note", FieldType::Blob, FieldSubtype::Memo);
  TFieldDescriptor stamp = field("stamp", FieldType::Timestamp);
  stamp.DefaultValue = "CURRENT_DATE";
  s.Fields = {id, code, age, born, note, stamp};
  TIndexDefinition primary;
  // The primary key is code alone, which is why Find and Program::Find can locate a record from a
  // probe buffer with only code set.
  primary.Fields = {{kCode, false}};
  s.Primary = primary;
  TIndexDefinition by_id;
  by_id.Name = "byId";
  by_id.Fields = {{kId, false}};
  // Unique on the AutoInc field, so two records getting the same generated id would be refused by
  // this index.
  by_id.Unique = true;
  TIndexDefinition by_age;
  by_age.Name = "byAge";
  // Not unique: many records may share an age, so its entries differ only by record number and
  // Entry's tie-break on Record matters here.
  by_age.Fields = {{kAge, false}};
  s.Indexes = {by_id, by_age};
  // Puts note into the text index slot, which IndexSlotsOf includes only when its descriptor has
  // key fields.
  s.TextIndexFields = {kNote};
  s.Properties.IndexPageSize = page_size;
  s.Properties.BlobBlockSize = block_size;
  return s;
}

// Field access on record buffers of one cursor.
class Fields {
public:
  // Keeps only a reference, so a Fields must not outlive the cursor it was built from; field
  // descriptors are looked up afresh on each call.
  explicit Fields(const TDataCursor& cursor) : cursor_(cursor) {}
  const TFieldDescriptor& Of(int number) const {
    return *cursor_.Table().DataFile().FieldList().FieldByNumber(number);
  }
  std::span<std::uint8_t> Span(std::vector<std::uint8_t>& buffer) const { return {buffer.data(), buffer.size()}; }

  // Encodes into a 4-byte scratch buffer, then hands WriteField only as many bytes as the field's
  // physical size.
  void SetInt(std::vector<std::uint8_t>& buffer, int number, std::int32_t value) const {
    const TFieldDescriptor& f = Of(number);
    std::uint8_t bytes[4];
    le::PutI32(bytes, value);
    WriteField(f, buffer, std::span<const std::uint8_t>(bytes, PhysicalSizeOf(f.DataType, f.Length)), 0);
  }
  void SetSmall(std::vector<std::uint8_t>& buffer, int number, std::int16_t value) const {
    std::uint8_t bytes[2];
    // The signed value goes through uint16_t so its two's-complement bytes are stored; Small
    // reverses the cast, e.g. -1 is written as FF FF and read back as -1.
    le::PutU16(bytes, static_cast<std::uint16_t>(value));
    WriteField(Of(number), buffer, bytes, 0);
  }
  void SetText(std::vector<std::uint8_t>& buffer, int number, const std::string& text) const {
    WriteFieldText(Of(number), buffer, text, 0);
  }
  void SetNull(std::vector<std::uint8_t>& buffer, int number) const { SetFieldNull(Of(number), buffer); }
  bool IsNull(const std::vector<std::uint8_t>& buffer, int number) const { return IsFieldNull(Of(number), buffer); }
  std::int32_t Int(const std::vector<std::uint8_t>& buffer, int number) const {
    // Decodes the first four bytes of the field's stored bytes as a little-endian int32.
    return le::I32(ReadField(Of(number), buffer).Bytes.data());
  }
  std::int16_t Small(const std::vector<std::uint8_t>& buffer, int number) const {
    return static_cast<std::int16_t>(le::U16(ReadField(Of(number), buffer).Bytes.data()));
  }
  std::string Text(const std::vector<std::uint8_t>& buffer, int number) const {
    return ReadFieldText(Of(number), buffer);
  }

private:
  const TDataCursor& cursor_;
};

// The three files of a table byte for byte, with the header state the
// table object holds in memory.
struct TableSnapshot {
  // Raw contents of the .dat, .idx and .blb files at the moment of the snapshot.
  std::vector<std::uint8_t> Data, Index, Blob;
  std::vector<std::uint8_t> DataHeader;
  std::int32_t IndexChanges = 0;
  // Defaulted comparison checks every member, so two snapshots are equal only if all three files
  // and both pieces of header state match exactly.
  bool operator==(const TableSnapshot&) const = default;
};

inline std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, so a missing .blb compares equal to an
  // empty one.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files are read from disk while DataHeader and IndexChanges come from the open table objects, so
// the snapshot also covers header state that the files may not show yet.
inline TableSnapshot Snapshot(const TestDirectory& dir, TDataTable& table, const std::string& name = "people") {
  TableSnapshot s;
  s.Data = FileBytes(dir.Path(name + ".dat"));
  s.Index = FileBytes(dir.Path(name + ".idx"));
  s.Blob = FileBytes(dir.Path(name + ".blb"));
  const auto& header = table.DataFile().HeaderImage();
  s.DataHeader.assign(header.begin(), header.end());
  s.IndexChanges = table.IndexFile().Header().ChangeCount;
  return s;
}

// One index entry as the tree holds it.
struct Entry {
  TKey Key;
  std::int32_t Record = 0;
  // Orders by key and then by record number, so entries with equal keys in a non-unique index
  // still sort to one fixed order.
  bool operator<(const Entry& o) const { return Key != o.Key ? Key < o.Key : Record < o.Record; }
  bool operator==(const Entry&) const = default;
};

// Every entry of an index slot, in key order.
inline std::vector<Entry> EntriesOf(TDataTable& table, int slot) {
  TBTree tree(table.IndexFile(), slot, table.DataFile().LocaleId());
  std::vector<Entry> entries;
  TTreePath path;
  // An empty tree has no first entry, and the loop below would otherwise read from an unset path.
  if (!tree.First(path)) return entries;
  do {
    TTreeEntry e = tree.EntryAt(path);
    entries.push_back({e.Key, e.Record});
  } while (tree.Next(path));
  return entries;
}

inline std::vector<int> IndexSlotsOf(TDataTable& table) {
  // Secondary slots are numbered 1 to SecondaryCount after the primary; for people that gives the
  // primary slot, 1 and 2, then the text slot.
  std::vector<int> slots = {kPrimarySlot};
  for (int slot = 1; slot <= static_cast<int>(table.IndexFile().SecondaryCount()); ++slot) slots.push_back(slot);
  if (!table.IndexFile().Descriptor(kTextSlot).KeyFields().empty()) slots.push_back(kTextSlot);
  return slots;
}

// The records in use, by physical number, read straight from the data file.
inline std::map<std::uint32_t, std::vector<std::uint8_t>> LiveRecords(TDataTable& table) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> records;
  TDataFile& data = table.DataFile();
  // Physical record numbers start at 1; only records whose State() is 0 are kept, and every buffer
  // is released whether kept or not.
  for (std::uint32_t r = 1; r <= data.PhysicalRecordCount(); ++r) {
    TRecord* record = data.GetRecord(nullptr, r);
    if (record->State() == 0) records[r].assign(record->Data(), record->Data() + record->Size());
    data.ReleaseBuffer(record);
  }
  return records;
}

// The table agrees with itself: every index holds exactly the keys of the
// records in use (the text index their words), every tree is sound, the
// count in the header is right, every stored record's RecordHash is the
// digest of its image, no record holds a BLOB handle, and every BLOB block
// is either in exactly one record's chain or on the free list.
inline void ExpectConsistent(TDataTable& table) {
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  auto records = LiveRecords(table);
  // The header's count must equal the number of records found in use by scanning the file.
  EXPECT_EQ(static_cast<std::size_t>(data.RecordsInUse()), records.size());
  std::set<std::int32_t> used_blocks;
  for (auto& [number, image] : records) {
    EXPECT_EQ(ComputeRecordHash(image), RecordHashOf(image)) << "record " << number;
    for (const TFieldDescriptor& f : data.FieldList().Fields()) {
      if (f.DataType != FieldType::Blob) continue;
      TBlobReference ref = ReadBlobReference(f, image);
      EXPECT_GE(ref.FirstBlock, 0) << "record " << number;
      // The byte at the field's offset must be nonzero exactly when a BLOB chain is recorded, and
      // zero when FirstBlock is 0.
      EXPECT_EQ(image[f.Offset] != 0, ref.FirstBlock != 0) << "record " << number;
      std::int32_t block = ref.FirstBlock;
      while (block > 0 && table.BlobFile() != nullptr) {
        // A block reached twice, from one chain or from two records, fails here; each block in the
        // chain must carry the reference's change number.
        EXPECT_TRUE(used_blocks.insert(block).second) << "block " << block << " shared";
        TBlock* b = table.BlobFile()->GetBlock(nullptr, block);
        EXPECT_EQ(b->ChangeNumber(), ref.ChangeNumber);
        block = b->Next();
        table.BlobFile()->ReleaseBuffer(b);
      }
    }
  }
  if (TBlobFile* blobs = table.BlobFile()) {
    std::set<std::int32_t> free_blocks;
    for (std::int32_t block = blobs->FirstFreeBlock(); block > 0;) {
      // Stops the walk once a block repeats or more blocks are seen than the file holds, so a
      // cycle in the free list is reported instead of looping forever.
      if (!free_blocks.insert(block).second || free_blocks.size() > blobs->UnitCount()) {
        ADD_FAILURE() << "free list loops at " << block;
        break;
      }
      TBlock* b = blobs->GetBlock(nullptr, block);
      block = b->Next();
      blobs->ReleaseBuffer(b);
    }
    for (std::int32_t b : free_blocks) EXPECT_EQ(used_blocks.count(b), 0U) << "block " << b << " used and free";
    // Used and free blocks are disjoint (checked above), so their sizes must add up to every block
    // in the file; any shortfall is a block reachable from neither.
    EXPECT_EQ(used_blocks.size() + free_blocks.size(), blobs->UnitCount()) << "orphaned BLOB blocks";
  }
  for (int slot : IndexSlotsOf(table)) {
    TBTree tree(index, slot, data.LocaleId());
    // Check returns its findings as messages; an empty list means the tree passed.
    EXPECT_EQ(tree.Check(), std::vector<std::string>{}) << "slot " << slot;
    std::vector<Entry> expected;
    for (auto& [number, image] : records) {
      if (slot == kTextSlot) {
        // Loads a record's memo through its BLOB reference so the text keys are built from the
        // same content the record points to; no chain gives an empty string.
        auto memo = [&](const TFieldDescriptor& f) {
          TBlobReference ref = ReadBlobReference(f, image);
          if (ref.FirstBlock <= 0) return std::string();
          TBlobBuffer value;
          value.Field = f;
          value.FirstBlock = ref.FirstBlock;
          value.ChangeNumber = ref.ChangeNumber;
          table.BlobFile()->LoadValue(nullptr, value);
          return std::string(value.Value.begin(), value.Value.end());
        };
        // One record can yield many text keys, one expected entry each, all with that record's
        // number.
        for (const TKey& key : BuildTextKeys(table.Engine(), table.TableName(), index.Descriptor(kTextSlot),
                                             data.FieldList(), data.LocaleId(), index.ReadTextParams(), image,
                                             memo)) {
          expected.push_back({key, static_cast<std::int32_t>(number)});
        }
      } else {
        expected.push_back({BuildKey(index.Descriptor(slot), data.FieldList(), data.LocaleId(), image),
                            static_cast<std::int32_t>(number)});
      }
    }
    std::vector<Entry> actual = EntriesOf(table, slot);
    // Expected entries are built in record-number order and tree entries come out in key order, so
    // both are sorted with Entry::operator< before being compared.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << "slot " << slot;
  }
}

class ModifyTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    // Low retry counts and waits keep lock conflicts in these tests from retrying for long before
    // they fail.
    engine_.TableReadLockRetryCount = 2;
    engine_.TableWriteLockRetryCount = 2;
    engine_.TableTransLockRetryCount = 2;
    for (TDataSession* s : {&session_, &other_}) {
      s->LockRetryCount = 1;
      s->LockWaitTime = 1;
    }
    dir_ = &session_.OpenDataDir("db", tmp_.Directory());
    // The table is closed again so each test reopens it through its own cursors.
    TDataTable& created = dir_->CreateTable("people", PeopleStructure());
    dir_->CloseTable(created);
  }

  // Destroys the cursors while the sessions and directories they were opened through still exist.
  void TearDown() override { cursors_.clear(); }

  TDataCursor& Open(const TCursorOpenOptions& options = {}, TDataDirectory* dir = nullptr,
                    const std::string& table = "people") {
    // A null dir means the fixture's own directory; pass OtherDir() to open through the second
    // session. unique_ptr keeps the returned reference valid when the vector grows.
    cursors_.push_back(std::make_unique<TDataCursor>(dir != nullptr ? *dir : *dir_));
    cursors_.back()->Open(table, options);
    return *cursors_.back();
  }

  // Opens the same directory through the second session, so tests can act as two clients of one
  // table.
  TDataDirectory& OtherDir() { return other_.OpenDataDir("db", tmp_.Directory()); }

  // A new record with the defaults, the code and the age (and a note when given).
  std::vector<std::uint8_t> NewPerson(TDataCursor& c, const std::string& code, std::int16_t age,
                                      const std::string& note = "") {
    std::vector<std::uint8_t> buffer(c.RecordSize());
    // InitRecord runs first so the defaults are in place before code and age are written over
    // them.
    c.InitRecord(buffer.data());
    Fields f(c);
    f.SetText(buffer, kCode, code);
    f.SetSmall(buffer, kAge, age);
    // An empty note leaves the memo untouched, so "" and no note give the same record.
    if (!note.empty()) {
      c.OpenBlob(kNote, buffer.data(), TDataCursor::kBlobWrite);
      c.WriteBlob(kNote, buffer.data(), 0, static_cast<std::uint32_t>(note.size()),
                  reinterpret_cast<const std::uint8_t*>(note.data()));
    }
    return buffer;
  }

  std::vector<std::uint8_t> Append(TDataCursor& c, const std::string& code, std::int16_t age,
                                   const std::string& note = "") {
    auto buffer = NewPerson(c, code, age, note);
    c.AppendRecord(buffer.data());
    return buffer;
  }

  // The memo of the cursor's current record.
  std::string NoteOf(TDataCursor& c) {
    std::vector<std::uint8_t> buffer(c.RecordSize());
    // Returns a marker string rather than reading a BLOB through a buffer that was never filled.
    if (c.GetCurRecord(buffer.data()) != 0) return "<no record>";
    std::uint32_t size = c.OpenBlob(kNote, buffer.data(), TDataCursor::kBlobRead);
    std::string text(size, '\0');
    c.ReadBlob(kNote, buffer.data(), 0, size, reinterpret_cast<std::uint8_t*>(text.data()));
    // Frees the BLOB opened for reading in this buffer before the buffer goes out of scope.
    c.FreeBlob(kNote, buffer.data());
    return text;
  }

  // Stands the cursor on the record with `code` (primary index).
  std::vector<std::uint8_t> Find(TDataCursor& c, const std::string& code) {
    std::vector<std::uint8_t> probe(c.RecordSize());
    Fields(c).SetText(probe, kCode, code);
    TKey key = c.BuildKeyFor(probe);
    // A failed lookup is reported but not fatal, so the buffer read next then holds whatever
    // record the cursor stands on.
    EXPECT_TRUE(c.SetToBookmark(key.data())) << code;
    std::vector<std::uint8_t> buffer(c.RecordSize());
    c.GetCurRecord(buffer.data());
    return buffer;
  }

  TestDirectory tmp_;
  TDataEngine engine_;
  // Both sessions share engine_, which is declared before them, so it is constructed first and
  // destroyed last.
  TDataSession session_{engine_};
  TDataSession other_{engine_};
  TDataDirectory* dir_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

}  // namespace koralt::testing
