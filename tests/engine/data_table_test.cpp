#include "engine/data_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/data_directory.h"
#include "engine/data_session.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/record_values.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

TTableStructure Customers() {
  TTableStructure s;
  TFieldDescriptor id;
  id.FieldName = "id";
  id.DataType = FieldType::Integer;
  TFieldDescriptor name;
  name.FieldName = "name";
  name.DataType = FieldType::String;
  name.Length = 20;
  s.Fields = {id, name};
  return s;
}

class DataTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    engine_.TableWriteLockRetryCount = 2;
    engine_.TableReadLockRetryCount = 2;
    session_.LockRetryCount = 1;
    session_.LockWaitTime = 1;
    other_.LockRetryCount = 1;
    other_.LockWaitTime = 1;
    TDataDirectory& dir = session_.OpenDataDir("db", dir_.Directory());
    TDataTable& created = dir.CreateTable("customer", Customers());
    dir.CloseTable(created);
  }

  TDataDirectory& Dir(TDataSession& session) { return session.OpenDataDir("db", dir_.Directory()); }

  // Appends a record with the given id through the table's files.
  void Append(TDataTable& table, std::int32_t id) {
    table.WriteLock();
    TDataFile& data = table.DataFile();
    TRecord* r = data.AllocateRecord(nullptr);
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &id, 4);
    WriteField(*data.FieldList().FieldByNumber(1), image, bytes, 0);
    r->CopyIn(image.data());
    r->SetRecordId(data.AdvanceRecordId());
    data.ReleaseBuffer(r);
    table.FlushTable();
    table.WriteUnlock();
  }

  TDataEngine engine_;
  TDataSession session_{engine_};
  TDataSession other_{engine_};
  testing::TestDirectory dir_;
};

TEST_F(DataTableTest, OneDirectoryObjectSharesOneTablePerName) {
  TDataDirectory& dir = Dir(session_);
  EXPECT_EQ(&dir, &Dir(session_));  // same path, same object
  EXPECT_EQ(dir.RefCount, 3);
  TDataTable& a = dir.OpenTable("customer");
  TDataTable& b = dir.OpenTable("CUSTOMER ");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.OpenCount(), 2);
  EXPECT_EQ(dir.GetTableNames(), (std::vector<std::string>{"customer"}));
  EXPECT_TRUE(dir.TableExists("customer.dat"));
  dir.CloseTable(a);
  dir.CloseTable(b);
  EXPECT_EQ(dir.FindTable("customer"), nullptr);
  EXPECT_EQ(CodeOf([&] { dir.CloseTable(a); }), KORALT_OSENOENT);
}

TEST_F(DataTableTest, ExclusiveUseIsRefusedWhileOpenInThisAndAnotherSession) {
  TDataDirectory& dir = Dir(session_);
  TDataTable& shared = dir.OpenTable("customer");
  EXPECT_EQ(CodeOf([&] { dir.OpenTable("customer", {.Exclusive = true}); }), KORALT_OSEACCES);
  EXPECT_EQ(CodeOf([&] { Dir(other_).OpenTable("customer", {.Exclusive = true}); }), KORALT_OSEACCES);
  EXPECT_EQ(CodeOf([&] { dir.DeleteTable("customer"); }), KORALT_OSEACCES);
  dir.CloseTable(shared);
  TDataTable& exclusive = dir.OpenTable("customer", {.Exclusive = true});
  EXPECT_FALSE(exclusive.HasLockSlot());  // exclusive tables take no table locks
  EXPECT_EQ(CodeOf([&] { dir.OpenTable("customer"); }), KORALT_OSEACCES);
  dir.CloseTable(exclusive);
}

TEST_F(DataTableTest, MissingIndexFileIsMadeAnew) {
  std::filesystem::remove(dir_.Path("customer.idx"));
  TDataDirectory& dir = Dir(session_);
  TDataTable& table = dir.OpenTable("customer");
  EXPECT_TRUE(table.IndexWasMissing);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("customer.idx")));
  EXPECT_EQ(table.IndexFile().Descriptor(0).KeyLength, 5);
  dir.CloseTable(table);
}

TEST_F(DataTableTest, RecordLocksAreHeldOncePerTableObjectAndAcrossSessions) {
  TDataDirectory& dir = Dir(session_);
  TDataTable& table = dir.OpenTable("customer");
  for (int id = 1; id <= 6; ++id) Append(table, id);
  table.LockRecord(5);
  table.ReadUnlock();
  EXPECT_EQ(CodeOf([&] { table.LockRecord(5); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { table.LockRecord(0); }), KORALT_RECLOCKFAILED);
  TDataTable& theirs = Dir(other_).OpenTable("customer");
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(5); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { table.LockTable(); }), KORALT_LOCKED);

  // Inside a transaction an unlock only retains the lock.
  table.SetInTransaction(true);
  table.UnlockRecord(5);
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(5); }), KORALT_RECLOCKFAILED);
  table.LockRecord(2);
  table.ReadUnlock();
  table.UnlockAllRecords(false);  // still inside: retained as well
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(2); }), KORALT_RECLOCKFAILED);
  table.SetInTransaction(false);
  table.UnlockAllRecords(true);  // the transaction's end
  theirs.LockRecord(2);
  theirs.UnlockRecord(2);
  theirs.LockRecord(5);
  theirs.UnlockRecord(5);
  EXPECT_EQ(CodeOf([&] { theirs.UnlockRecord(5); }), KORALT_UNLOCKFAILED);

  EXPECT_FALSE(table.LockSemaphore(0));
  EXPECT_FALSE(table.LockSemaphore(1025));
  EXPECT_TRUE(table.LockSemaphore(3));
  EXPECT_FALSE(theirs.LockSemaphore(3));

  table.LockTable();
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(1); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { theirs.LockTable(); }), KORALT_LOCKED);
  dir.CloseTable(table);  // releases the table lock and the semaphore
  EXPECT_TRUE(theirs.LockSemaphore(3));
  theirs.LockTable();
  theirs.UnlockTable();
}

TEST_F(DataTableTest, ChangesOfAnotherSessionAreDetectedAtTheNextReadLock) {
  TDataTable& mine = Dir(session_).OpenTable("customer");
  TDataTable& theirs = Dir(other_).OpenTable("customer");
  EXPECT_FALSE(mine.ReadLock());
  mine.ReadUnlock();
  Append(theirs, 42);
  EXPECT_TRUE(mine.ReadLock());
  EXPECT_EQ(mine.DataFile().PhysicalRecordCount(), 1u);
  mine.ReadUnlock();
  EXPECT_FALSE(mine.ReadLock());
  // A writer waits while a reader holds the table.
  EXPECT_EQ(CodeOf([&] { theirs.WriteLock(); }), KORALT_WRITELOCK);
  mine.ReadUnlock();
}

TEST_F(DataTableTest, MemoryDatabaseKeepsItsTablesInTheProcess) {
  TDataDirectory& memory = session_.OpenDataDir("memory");
  EXPECT_TRUE(memory.IsMemory());
  TDataTable& table = memory.CreateTable("scratch", Customers());
  Append(table, 7);
  memory.CloseTable(table);
  EXPECT_TRUE(memory.TableExists("scratch"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("scratch.dat")));
  TDataTable& again = memory.OpenTable("scratch");
  EXPECT_EQ(again.DataFile().PhysicalRecordCount(), 1u);
  memory.CloseTable(again);
  memory.DeleteTable("scratch");
  EXPECT_FALSE(memory.TableExists("scratch"));
}

TEST_F(DataTableTest, FailedCreateLeavesNoFiles) {
  TDataDirectory& dir = Dir(session_);
  TTableStructure bad = Customers();
  bad.Fields[1].FieldName = "ID";  // duplicate name
  EXPECT_EQ(CodeOf([&] { dir.CreateTable("broken", bad); }), KORALT_INVALIDFIELDNAME);
  EXPECT_FALSE(dir.TableExists("broken"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("broken.idx")));
  EXPECT_EQ(CodeOf([&] { dir.CreateTable("customer", Customers()); }), KORALT_TABLEEXISTS);
}

TEST_F(DataTableTest, RenameAndDeleteMoveAllFiles) {
  TDataDirectory& dir = Dir(session_);
  dir.RenameTable("customer", "client");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("client.dat")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("client.idx")));
  EXPECT_FALSE(dir.TableExists("customer"));
  dir.DeleteTable("client");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("client.idx")));
  std::string unique = dir.UniqueTableName();
  EXPECT_FALSE(dir.TableExists(unique));
}

}  // namespace
}  // namespace koralt
