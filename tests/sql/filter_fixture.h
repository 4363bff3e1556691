/*
 * Sets up a table "things" and writes to it directly, bypassing the cursor layer. ThingsStructure
 * describes the five fields and four indexes. ThingWriter changes the data file and builds each
 * index's key from the record image while it holds the table's write lock. FilterTest opens a
 * session on a temporary directory, creates and closes the table, and keeps every cursor it opens
 * until teardown. Fill and Delete each open a scratch cursor and finish their writes inside a
 * ThingWriter scope, so the table is flushed and unlocked before that cursor is dropped.
 */
#pragma once

// A table "things" (n integer, name string(12), x integer, f float, b
// boolean) with the indexes byN (n), byName (name, case-sensitive),
// byNameNoCase (name, case-insensitive) and byF (f); x and b have no index.
// Records are written straight through the table's files, the way a
// second writer would, with NULLs where a value is missing.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "sql/exp_token.h"
#include "sql/expression_filter.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"
#include "test_support.h"

namespace koralt::sql::testing {

// One record to write; an empty optional stands for a NULL field.
struct Thing {
  Thing(std::optional<std::int32_t> n = std::nullopt, std::optional<std::string> name = std::nullopt,
        std::optional<std::int32_t> x = std::nullopt, std::optional<double> f = std::nullopt,
        std::optional<bool> b = std::nullopt)
      : N(n), Name(std::move(name)), X(x), F(f), B(b) {}
  std::optional<std::int32_t> N;
  std::optional<std::string> Name;
  std::optional<std::int32_t> X;
  std::optional<double> F;
  std::optional<bool> B;
};

// The index page size is the only setting callers can change; it defaults to 1024.
inline TTableStructure ThingsStructure(std::int32_t page_size = 1024) {
  TTableStructure s;
  auto field = [](const char* name, FieldType type, std::uint16_t length = 0) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.DataType = type;
    f.Length = length;
    return f;
  };
  s.Fields = {field("n", FieldType::Integer), field("name", FieldType::String, 12), field("x", FieldType::Integer),
              field("f", FieldType::Float), field("b", FieldType::Boolean)};
  TIndexDefinition by_n;
  by_n.Name = "byN";
  // Field numbers count from 1, so 1 is n, 2 is name and 4 is f.
  by_n.Fields = {{1, false}};
  TIndexDefinition by_name;
  by_name.Name = "byName";
  by_name.Fields = {{2, false}};
  TIndexDefinition by_name_nocase;
  by_name_nocase.Name = "byNameNoCase";
  by_name_nocase.Fields = {{2, false}};
  // byName and byNameNoCase index the same field and differ only in this flag.
  by_name_nocase.CaseInsensitive = true;
  TIndexDefinition by_f;
  by_f.Name = "byF";
  by_f.Fields = {{4, false}};
  s.Indexes = {by_n, by_name, by_name_nocase, by_f};
  s.Properties.IndexPageSize = page_size;
  return s;
}

// Writes records under the write lock, keys in every index.
class ThingWriter {
public:
  // The write lock lasts as long as the writer. The destructor marks the index header dirty and
  // flushes the table before it releases the lock.
  explicit ThingWriter(TDataTable& table) : table_(table) { table_.WriteLock(); }
  ~ThingWriter() {
    table_.IndexFile().MarkHeaderDirty();
    table_.FlushTable();
    table_.WriteUnlock();
  }
  ThingWriter(const ThingWriter&) = delete;
  ThingWriter& operator=(const ThingWriter&) = delete;

  // Starts from a zero-filled image of the record length, or from the given image, as Update does,
  // which keeps bytes such as the stored record id. Every one of the five fields is then written
  // or set to NULL.
  std::vector<std::uint8_t> ImageOf(const Thing& t, std::vector<std::uint8_t> image = {}) {
    TDataFile& data = table_.DataFile();
    const TFieldList& fields = data.FieldList();
    if (image.empty()) image.assign(data.RecordLength(), 0);
    auto put_int = [&](int no, const std::optional<std::int32_t>& v) {
      // Integers are stored as four little-endian bytes.
      if (!v) return SetFieldNull(*fields.FieldByNumber(no), image);
      std::uint8_t bytes[4];
      le::PutI32(bytes, *v);
      WriteField(*fields.FieldByNumber(no), image, bytes, 0);
    };
    put_int(1, t.N);
    if (t.Name) {
      WriteFieldText(*fields.FieldByNumber(2), image, *t.Name, 0);
    } else {
      SetFieldNull(*fields.FieldByNumber(2), image);
    }
    put_int(3, t.X);
    if (t.F) {
      std::uint8_t bytes[8];
      le::PutF64(bytes, *t.F);
      WriteField(*fields.FieldByNumber(4), image, bytes, 0);
    } else {
      SetFieldNull(*fields.FieldByNumber(4), image);
    }
    if (t.B) {
      // A boolean takes two bytes, the first 1 or 0.
      std::uint8_t bytes[2] = {static_cast<std::uint8_t>(*t.B ? 1 : 0), 0};
      WriteField(*fields.FieldByNumber(5), image, bytes, 0);
    } else {
      SetFieldNull(*fields.FieldByNumber(5), image);
    }
    return image;
  }

  // Returns the physical record number.
  std::uint32_t Insert(const Thing& t) {
    TDataFile& data = table_.DataFile();
    std::vector<std::uint8_t> image = ImageOf(t);
    // The id goes into the image before the hash is stored, so the hash is computed over an image
    // that already carries it. The record object gets the same id and hash, and then each index
    // gets a key pointing at the physical number.
    const std::int32_t id = data.AdvanceRecordId();
    SetRecordId(image, id);
    StoreRecordHash(image);
    TRecord* record = data.AllocateRecord(nullptr);
    const std::uint32_t physical = record->Number;
    record->CopyIn(image.data());
    record->SetRecordId(id);
    record->SetRecordHash(RecordHashOf(image));
    data.ReleaseBuffer(record);
    ForEachIndex([&](TBTree& tree, const TKey& key) { tree.Insert(key, static_cast<std::int32_t>(physical)); },
                 image);
    return physical;
  }

  std::vector<std::uint8_t> Image(std::uint32_t physical) {
    TDataFile& data = table_.DataFile();
    TRecord* record = data.GetRecord(nullptr, physical);
    // The bytes are copied out before the buffer is released, so the returned vector stays valid
    // afterwards.
    std::vector<std::uint8_t> image(record->Data(), record->Data() + record->Size());
    data.ReleaseBuffer(record);
    return image;
  }

  void Delete(std::uint32_t physical) {
    std::vector<std::uint8_t> image = Image(physical);
    // Keys are rebuilt from the stored image, so they match the ones Insert made; a missing key
    // fails the test.
    ForEachIndex([&](TBTree& tree, const TKey& key) { ASSERT_TRUE(tree.Delete(key)); }, image);
    table_.DataFile().FreeRecord(nullptr, physical);
  }

  void Update(std::uint32_t physical, const Thing& t) {
    TDataFile& data = table_.DataFile();
    std::vector<std::uint8_t> image = Image(physical);
    // Old keys must be removed while the old image is still at hand, because once the fields are
    // overwritten they can no longer be built. New keys are inserted only after the record is
    // rewritten.
    ForEachIndex([&](TBTree& tree, const TKey& key) { ASSERT_TRUE(tree.Delete(key)); }, image);
    image = ImageOf(t, image);
    StoreRecordHash(image);
    TRecord* record = data.GetRecord(nullptr, physical);
    record->CopyIn(image.data());
    record->SetRecordHash(RecordHashOf(image));
    data.ReleaseBuffer(record);
    ForEachIndex([&](TBTree& tree, const TKey& key) { tree.Insert(key, static_cast<std::int32_t>(physical)); },
                 image);
  }

private:
  template <typename Fn>
  void ForEachIndex(Fn&& fn, const std::vector<std::uint8_t>& image) {
    TIndexFile& index = table_.IndexFile();
    TDataFile& data = table_.DataFile();
    // The bound is inclusive: slots run from 0 to SecondaryCount, one more tree than the secondary
    // count.
    for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
      TBTree tree(index, slot, data.LocaleId());
      fn(tree, BuildKey(index.Descriptor(slot), data.FieldList(), data.LocaleId(), image));
    }
  }

  TDataTable& table_;
};

class FilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Filters are installed before the engine is activated. One retry and a wait of 1 keep a lock
    // conflict from stalling a test.
    InstallExpressionFilters();
    engine_.Activate();
    session_.LockRetryCount = 1;
    session_.LockWaitTime = 1;
    dir_ = &session_.OpenDataDir("db", tmp_.Directory());
    // The table is closed again right away, so tests reach it only through cursors.
    TDataTable& created = dir_->CreateTable("things", ThingsStructure());
    dir_->CloseTable(created);
  }

  // Cursors are dropped here while the fixture's session and directory still exist.
  void TearDown() override { cursors_.clear(); }

  // The cursor is owned by cursors_, and the reference stays valid until TearDown or a pop_back.
  // An empty index name keeps the cursor's default order.
  TDataCursor& Open(const std::string& index = "", const TCursorOpenOptions& options = {}) {
    cursors_.push_back(std::make_unique<TDataCursor>(*dir_));
    cursors_.back()->Open("things", options);
    if (!index.empty()) cursors_.back()->SetIndexName(index);
    return *cursors_.back();
  }

  std::vector<std::uint32_t> Fill(const std::vector<Thing>& things) {
    TDataCursor& c = Open();
    std::vector<std::uint32_t> numbers;
    {
      ThingWriter writer(c.Table());
      for (const Thing& t : things) numbers.push_back(writer.Insert(t));
    }
    // Drops the scratch cursor only after the writer's scope has unlocked the table.
    cursors_.pop_back();
    return numbers;
  }

  void Delete(const std::vector<std::uint32_t>& numbers) {
    TDataCursor& c = Open();
    {
      ThingWriter writer(c.Table());
      for (std::uint32_t r : numbers) writer.Delete(r);
    }
    cursors_.pop_back();
  }

  // Physical record numbers of the view in the cursor's order.
  static std::vector<std::uint32_t> Walk(TDataCursor& c) {
    std::vector<std::uint32_t> out;
    c.SetToBegin();
    std::vector<std::uint8_t> buffer(c.RecordSize());
    while (c.GetNextRecord(buffer.data()) == 0) out.push_back(c.GetPhysicalRecordNumber());
    return out;
  }

  // Reads field 1 (n) as a little-endian 32-bit integer; it does not check for NULL.
  static std::int32_t NOf(const TDataCursor& c, const std::uint8_t* record) {
    const TFieldDescriptor& f = *c.Table().DataFile().FieldList().FieldByNumber(1);
    return le::I32(ReadField(f, {record, c.RecordSize()}).Bytes.data());
  }

  koralt::testing::TestDirectory tmp_;
  TDataEngine engine_;
  TDataSession session_{engine_};
  TDataDirectory* dir_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

}  // namespace koralt::sql::testing
