#pragma once

// A table "items" (n integer, name string) with a primary index on RecordID
// and the secondary indexes "byN" (non-unique) and "byName", small index
// pages so that a few thousand records make a tree of several levels, and
// a writer that adds and removes records directly through the table's
// files, the way a second process would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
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

inline TTableStructure ItemsStructure(std::int32_t page_size = 1024) {
  TTableStructure s;
  TFieldDescriptor n;
  n.FieldName = "n";
  n.DataType = FieldType::Integer;
  TFieldDescriptor name;
  name.FieldName = "name";
  name.DataType = FieldType::String;
  name.Length = 12;
  s.Fields = {n, name};
  TIndexDefinition by_n;
  by_n.Name = "byN";
  by_n.Fields = {{1, false}};
  TIndexDefinition by_name;
  by_name.Name = "byName";
  by_name.Fields = {{2, false}};
  s.Indexes = {by_n, by_name};
  s.Properties.IndexPageSize = page_size;
  return s;
}

struct Row {
  std::int32_t N = 0;
  std::int32_t Id = 0;
  std::uint32_t Physical = 0;
  std::string Name{};
};

// Sets n (the table's first field) in a record image.
inline void WriteN(const TFieldList& fields, std::vector<std::uint8_t>& image, std::int32_t n) {
  std::uint8_t bytes[4];
  le::PutI32(bytes, n);
  WriteField(*fields.FieldByNumber(1), image, bytes, 0);
}

// Changes a table the way a writer would: under the write lock, keys in
// every index, and the files written when it is done.
class TableWriter {
public:
  explicit TableWriter(TDataTable& table) : table_(table) { table_.WriteLock(); }
  ~TableWriter() {
    // Page changes alone leave the index header as it was; writers mark it
    // so that other table objects see the index change.
    table_.IndexFile().MarkHeaderDirty();
    table_.FlushTable();
    table_.WriteUnlock();
  }
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  Row Insert(std::int32_t n, const std::string& name = "") {
    TDataFile& data = table_.DataFile();
    const TFieldList& fields = data.FieldList();
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    WriteN(fields, image, n);
    WriteFieldText(*fields.FieldByNumber(2), image, name.empty() ? "r" + std::to_string(n) : name, 0);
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
    return {n, id, physical, ReadFieldText(*fields.FieldByNumber(2), image)};
  }

  void Delete(std::uint32_t physical) {
    TDataFile& data = table_.DataFile();
    std::vector<std::uint8_t> image = Image(physical);
    ForEachIndex([&](TBTree& tree, const TKey& key) { ASSERT_TRUE(tree.Delete(key)); }, image);
    data.FreeRecord(nullptr, physical);
  }

  // A new value of n (and so a new RecordHash) for a record.
  void Update(std::uint32_t physical, std::int32_t n) {
    TDataFile& data = table_.DataFile();
    std::vector<std::uint8_t> image = Image(physical);
    ForEachIndex([&](TBTree& tree, const TKey& key) { ASSERT_TRUE(tree.Delete(key)); }, image);
    WriteN(data.FieldList(), image, n);
    StoreRecordHash(image);
    TRecord* record = data.GetRecord(nullptr, physical);
    record->CopyIn(image.data());
    record->SetRecordHash(RecordHashOf(image));
    data.ReleaseBuffer(record);
    ForEachIndex([&](TBTree& tree, const TKey& key) { tree.Insert(key, static_cast<std::int32_t>(physical)); },
                 image);
  }

private:
  std::vector<std::uint8_t> Image(std::uint32_t physical) {
    TDataFile& data = table_.DataFile();
    TRecord* record = data.GetRecord(nullptr, physical);
    std::vector<std::uint8_t> image(record->Data(), record->Data() + record->Size());
    data.ReleaseBuffer(record);
    return image;
  }

  template <typename Fn>
  void ForEachIndex(Fn&& fn, const std::vector<std::uint8_t>& image) {
    TIndexFile& index = table_.IndexFile();
    TDataFile& data = table_.DataFile();
    for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
      TBTree tree(index, slot, data.LocaleId());
      fn(tree, BuildKey(index.Descriptor(slot), data.FieldList(), data.LocaleId(), image));
    }
  }

  TDataTable& table_;
};

// Patches bytes of a closed table file, to damage it on purpose.
class FilePatch {
public:
  explicit FilePatch(const std::string& path) : file_(path, std::ios::in | std::ios::out | std::ios::binary) {}
  void PutI32(std::uint64_t offset, std::int32_t value) {
    std::uint8_t bytes[4];
    le::PutI32(bytes, value);
    file_.seekp(static_cast<std::streamoff>(offset));
    file_.write(reinterpret_cast<const char*>(bytes), 4);
  }

private:
  std::fstream file_;
};

inline std::int32_t NOf(const TDataCursor& cursor, const std::uint8_t* record) {
  const TFieldDescriptor& f = *cursor.Table().DataFile().FieldList().FieldByNumber(1);
  return le::I32(ReadField(f, {record, cursor.RecordSize()}).Bytes.data());
}

class CursorTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    for (TDataSession* s : {&session_, &other_}) {
      s->LockRetryCount = 1;
      s->LockWaitTime = 1;
    }
    engine_.TableReadLockRetryCount = 2;
    engine_.TableWriteLockRetryCount = 2;
    dir_ = &session_.OpenDataDir("db", tmp_.Directory());
    TDataTable& created = dir_->CreateTable("items", ItemsStructure());
    dir_->CloseTable(created);
  }

  void TearDown() override {
    cursors_.clear();
    for (TDataTable* t : other_tables_) other_dir().CloseTable(*t);
  }

  TDataCursor& Open(const TCursorOpenOptions& options = {}, TDataDirectory* dir = nullptr,
                    const std::string& table = "items") {
    cursors_.push_back(std::make_unique<TDataCursor>(dir != nullptr ? *dir : *dir_));
    cursors_.back()->Open(table, options);
    return *cursors_.back();
  }

  TDataDirectory& other_dir() { return other_.OpenDataDir("db", tmp_.Directory()); }

  // The table as "another process" sees it: a table object of a second
  // session, with its own buffers.
  TDataTable& Theirs() {
    if (other_tables_.empty()) other_tables_.push_back(&other_dir().OpenTable("items"));
    return *other_tables_.front();
  }

  // Fills the table with records of the given n values (ids 1, 2, ...).
  std::vector<Row> Fill(const std::vector<std::int32_t>& values) {
    std::vector<Row> rows;
    TableWriter writer(Theirs());
    for (std::int32_t n : values) rows.push_back(writer.Insert(n));
    return rows;
  }

  // Appends a record of that n through the cursor, which stays where it is.
  static void AppendN(TDataCursor& cursor, std::int32_t n) {
    std::vector<std::uint8_t> record(cursor.RecordSize(), 0);
    cursor.InitRecord(record.data());
    WriteN(cursor.Table().DataFile().FieldList(), record, n);
    cursor.AppendRecord(record.data(), false);
  }

  std::vector<std::uint8_t> Buffer(const TDataCursor& cursor, std::uint8_t fill = 0xAB) {
    return std::vector<std::uint8_t>(cursor.RecordSize(), fill);
  }

  static bool AllZero(const std::vector<std::uint8_t>& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; });
  }

  TestDirectory tmp_;  // removed last, after every file is closed
  TDataEngine engine_;
  TDataSession session_{engine_};
  TDataSession other_{engine_};
  TDataDirectory* dir_ = nullptr;
  std::vector<TDataTable*> other_tables_;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

}  // namespace koralt::testing
