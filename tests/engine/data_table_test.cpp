/*
 * Exercises data directories, their tables and the shared lock list through two sessions of one
 * engine, against a fresh test directory. SetUp creates and closes the "customer" table, so each
 * test starts from its files on disk, and leaves the directory open in the first session. Tests
 * reach that directory again through Dir, take tables and locks in either session and check the
 * error codes of refused steps. They cover how name spellings, letter case on disk, name length
 * and directory paths map to table objects, lock slots and files.
 */
#include "engine/session/data_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

// Field 1 is the integer "id" that Append writes; field 2 is a 20-character string that stays zero
// in appended records.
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

// Each test gets its own engine, two sessions on it and a temporary directory.
class DataTableTest : public ::testing::Test {
protected:
  // The low retry counts and wait times make a contested lock fail quickly, so the tests can
  // expect refusal codes without long waits.
  void SetUp() override {
    engine_.Activate();
    engine_.TableWriteLockRetryCount = 2;
    engine_.TableReadLockRetryCount = 2;
    session_.LockRetryCount = 1;
    session_.LockWaitTime = 1;
    other_.LockRetryCount = 1;
    other_.LockWaitTime = 1;
    // This open is never closed here, so the directory object and its reference stay alive for the
    // test; Dir then finds the same object.
    TDataDirectory& dir = session_.OpenDataDir("db", dir_.Directory());
    TDataTable& created = dir.CreateTable("customer", Customers());
    // Closing right after creating leaves only the files, so every test opens the table itself and
    // counts its own opens.
    dir.CloseTable(created);
  }

  // Opening the same name and path again gives back the session's existing object and adds one to
  // its reference count; tests do not close these references.
  TDataDirectory& Dir(TDataSession& session) { return session.OpenDataDir("db", dir_.Directory()); }

  // Appends a record with the given id through the table's files.
  void Append(TDataTable& table, std::int32_t id) {
    // The write lock must be held while the record is allocated and written; FlushTable runs
    // before WriteUnlock so another table object sees the record at its next ReadLock.
    table.WriteLock();
    TDataFile& data = table.DataFile();
    TRecord* r = data.AllocateRecord(nullptr);
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    std::uint8_t bytes[4];
    // The id is copied in host byte order into the four bytes that WriteField stores in field 1.
    std::memcpy(bytes, &id, 4);
    WriteField(*data.FieldList().FieldByNumber(1), image, bytes, 0);
    r->CopyIn(image.data());
    // Each appended record takes the next id from the data file's counter.
    r->SetRecordId(data.AdvanceRecordId());
    data.ReleaseBuffer(r);
    table.FlushTable();
    table.WriteUnlock();
  }

  // Declared before the sessions, which take a reference to it, so it is built first.
  TDataEngine engine_;
  TDataSession session_{engine_};
  TDataSession other_{engine_};
  testing::TestDirectory dir_;
};

TEST_F(DataTableTest, OneDirectoryObjectSharesOneTablePerName) {
  TDataDirectory& dir = Dir(session_);
  EXPECT_EQ(&dir, &Dir(session_));  // same path, same object
  // Three references: SetUp's open and the two Dir calls on the lines above.
  EXPECT_EQ(dir.RefCount, 3);
  TDataTable& a = dir.OpenTable("customer");
  // Case and trailing blanks do not make another table: both opens give one object with an open
  // count of 2.
  TDataTable& b = dir.OpenTable("CUSTOMER ");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.OpenCount(), 2);
  EXPECT_EQ(dir.GetTableNames(), (std::vector<std::string>{"customer"}));
  // TableExists also accepts the name with the data file's extension.
  EXPECT_TRUE(dir.TableExists("customer.dat"));
  dir.CloseTable(a);
  dir.CloseTable(b);
  // Only after the last close does the directory drop the table object.
  EXPECT_EQ(dir.FindTable("customer"), nullptr);
  // A further close of the same object finds nothing and fails with OSENOENT.
  EXPECT_EQ(CodeOf([&] { dir.CloseTable(a); }), KORALT_OSENOENT);
}

TEST_F(DataTableTest, ExclusiveUseIsRefusedWhileOpenInThisAndAnotherSession) {
  TDataDirectory& dir = Dir(session_);
  TDataTable& shared = dir.OpenTable("customer");
  // Exclusive use is refused while a shared open exists, whether in this session or, on the next
  // line, in another.
  EXPECT_EQ(CodeOf([&] { dir.OpenTable("customer", {.Exclusive = true}); }), KORALT_OSEACCES);
  EXPECT_EQ(CodeOf([&] { Dir(other_).OpenTable("customer", {.Exclusive = true}); }), KORALT_OSEACCES);
  EXPECT_EQ(CodeOf([&] { dir.DeleteTable("customer"); }), KORALT_OSEACCES);
  dir.CloseTable(shared);
  TDataTable& exclusive = dir.OpenTable("customer", {.Exclusive = true});
  // An exclusive open takes no slot in the lock list.
  EXPECT_FALSE(exclusive.HasLockSlot());  // exclusive tables take no table locks
  // While an exclusive open exists, a shared open is refused too.
  EXPECT_EQ(CodeOf([&] { dir.OpenTable("customer"); }), KORALT_OSEACCES);
  dir.CloseTable(exclusive);
}

TEST_F(DataTableTest, MissingIndexFileIsMadeAnew) {
  // Opening with the index file removed builds a new one and sets IndexWasMissing.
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
  // LockRecord leaves the table read-locked, which is why ReadUnlock follows each successful
  // record lock.
  table.LockRecord(5);
  table.ReadUnlock();
  // One table object holds a record lock only once; locking record 5 a second time fails, as does
  // record number 0.
  EXPECT_EQ(CodeOf([&] { table.LockRecord(5); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { table.LockRecord(0); }), KORALT_RECLOCKFAILED);
  TDataTable& theirs = Dir(other_).OpenTable("customer");
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(5); }), KORALT_RECLOCKFAILED);
  // A table lock is refused while this object still holds a record lock.
  EXPECT_EQ(CodeOf([&] { table.LockTable(); }), KORALT_LOCKED);

  // Inside a transaction an unlock only retains the lock.
  table.SetInTransaction(true);
  // With the transaction flag set, UnlockRecord keeps the lock, so the other session is still
  // refused.
  table.UnlockRecord(5);
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(5); }), KORALT_RECLOCKFAILED);
  table.LockRecord(2);
  table.ReadUnlock();
  table.UnlockAllRecords(false);  // still inside: retained as well
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(2); }), KORALT_RECLOCKFAILED);
  table.SetInTransaction(false);
  // Passing true to UnlockAllRecords outside the transaction releases both retained locks, 2 and
  // 5, so the other session can take and free them.
  table.UnlockAllRecords(true);  // the transaction's end
  theirs.LockRecord(2);
  theirs.UnlockRecord(2);
  theirs.LockRecord(5);
  theirs.UnlockRecord(5);
  // Unlocking a record the object no longer holds fails with UNLOCKFAILED.
  EXPECT_EQ(CodeOf([&] { theirs.UnlockRecord(5); }), KORALT_UNLOCKFAILED);

  // Semaphore numbers 0 and 1025 are refused; 3 is granted to one table object at a time.
  EXPECT_FALSE(table.LockSemaphore(0));
  EXPECT_FALSE(table.LockSemaphore(1025));
  EXPECT_TRUE(table.LockSemaphore(3));
  EXPECT_FALSE(theirs.LockSemaphore(3));

  // With no record locks left, the table lock is granted; it blocks the other session's record and
  // table locks.
  table.LockTable();
  EXPECT_EQ(CodeOf([&] { theirs.LockRecord(1); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { theirs.LockTable(); }), KORALT_LOCKED);
  dir.CloseTable(table);  // releases the table lock and the semaphore
  // Closing the table freed semaphore 3 and the table lock for the other session.
  EXPECT_TRUE(theirs.LockSemaphore(3));
  theirs.LockTable();
  theirs.UnlockTable();
}

TEST_F(DataTableTest, ChangesOfAnotherSessionAreDetectedAtTheNextReadLock) {
  TDataTable& mine = Dir(session_).OpenTable("customer");
  TDataTable& theirs = Dir(other_).OpenTable("customer");
  // The first ReadLock after opening reports no change from another writer.
  EXPECT_FALSE(mine.ReadLock());
  mine.ReadUnlock();
  Append(theirs, 42);
  // After the other session appended and flushed, ReadLock returns true and the data file shows
  // the new record.
  EXPECT_TRUE(mine.ReadLock());
  EXPECT_EQ(mine.DataFile().PhysicalRecordCount(), 1u);
  mine.ReadUnlock();
  // With no further writes, the next ReadLock reports no change again.
  EXPECT_FALSE(mine.ReadLock());
  // A writer waits while a reader holds the table.
  EXPECT_EQ(CodeOf([&] { theirs.WriteLock(); }), KORALT_WRITELOCK);
  mine.ReadUnlock();
}

TEST_F(DataTableTest, MemoryDatabaseKeepsItsTablesInTheProcess) {
  // A directory opened without a path is a memory database.
  TDataDirectory& memory = session_.OpenDataDir("memory");
  EXPECT_TRUE(memory.IsMemory());
  TDataTable& table = memory.CreateTable("scratch", Customers());
  Append(table, 7);
  memory.CloseTable(table);
  // A memory table outlives its close and is found again with its record, yet no file for it
  // appears in the test directory.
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
  // "ID" clashes with "id", so field names are compared without case; the failed create leaves
  // neither the table nor an index file.
  bad.Fields[1].FieldName = "ID";  // duplicate name
  EXPECT_EQ(CodeOf([&] { dir.CreateTable("broken", bad); }), KORALT_INVALIDFIELDNAME);
  EXPECT_FALSE(dir.TableExists("broken"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("broken.idx")));
  // Creating a name that already exists fails with TABLEEXISTS.
  EXPECT_EQ(CodeOf([&] { dir.CreateTable("customer", Customers()); }), KORALT_TABLEEXISTS);
}

TEST_F(DataTableTest, RenameAndDeleteMoveAllFiles) {
  TDataDirectory& dir = Dir(session_);
  // Renaming moves both the data and the index file, and the old name no longer exists.
  dir.RenameTable("customer", "client");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("client.dat")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("client.idx")));
  EXPECT_FALSE(dir.TableExists("customer"));
  dir.DeleteTable("client");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("client.idx")));
  // UniqueTableName gives a name that no table in the directory uses.
  std::string unique = dir.UniqueTableName();
  EXPECT_FALSE(dir.TableExists(unique));
}

TEST_F(DataTableTest, SpellingsOfOneTableNameShareOneTableAndOneLockSlot) {
  TDataDirectory& dir = Dir(session_);
  TDataTable& table = dir.OpenTable("customer");
  // The extension, case and surrounding blanks all reach the first open's object, so after these
  // four opens the count is 1 + 4 = 5.
  for (const char* spelling : {"customer.dat", "CUSTOMER", " Customer.DAT ", "customer "}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(&dir.OpenTable(spelling), &table);
    EXPECT_EQ(dir.FindTable(spelling), &table);
  }
  EXPECT_EQ(table.OpenCount(), 5);
  // The name stays as the first open gave it.
  EXPECT_EQ(table.TableName(), "customer");
  // Another session's spelling takes the same slot, so the write locks
  // exclude each other.
  TDataTable& theirs = Dir(other_).OpenTable("CUSTOMER.dat");
  // Both sessions' objects use one lock slot, so this write lock shuts out the other session's.
  table.WriteLock();
  EXPECT_EQ(CodeOf([&] { theirs.WriteLock(); }), KORALT_WRITELOCK);
  table.WriteUnlock();
  theirs.WriteLock();
  theirs.WriteUnlock();
  std::size_t slots = 0;
  // Exactly one slot carries the name, and it is the list's only entry.
  for (const std::string& name : dir.Locks()->TableNames()) slots += name == "customer" ? 1 : 0;
  EXPECT_EQ(slots, 1u);
  EXPECT_EQ(dir.Locks()->TableNames().size(), 1u);
  Dir(other_).CloseTable(theirs);
  // Five closes match the five opens above.
  for (int i = 0; i < 5; ++i) dir.CloseTable(table);
}

TEST_F(DataTableTest, NamesLongerThanTheLockFileKeepsAreRefused) {
  // 255 characters is the longest name accepted; 256 is refused on disk and in memory alike.
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  for (const char* database : {"db", "memory"}) {
    SCOPED_TRACE(database);
    TDataDirectory& dir = std::string(database) == "db" ? Dir(session_) : session_.OpenDataDir("memory");
    for (const std::string& name : {too_long, "  " + too_long + ".dat"}) {
      std::string table = name;
      // Too long a name fails with OSUNKNOWN and leaves ENAMETOOLONG as the OS error; the
      // blank-padded form with ".dat" is refused as well, and open and rename fail in the same
      // way.
      EXPECT_EQ(CodeOf([&] { dir.CreateTable(table, Customers()); }), KORALT_OSUNKNOWN);
      EXPECT_EQ(CurrentErrorContext().OSErrorCode, ENAMETOOLONG);
      EXPECT_EQ(CodeOf([&] { dir.OpenTable(table); }), KORALT_OSUNKNOWN);
      EXPECT_EQ(CodeOf([&] { dir.RenameTable("customer", table); }), KORALT_OSUNKNOWN);
    }
    // No refused name ends up in the lock list, which holds only names of 255 characters or fewer.
    for (const std::string& name : dir.Locks()->TableNames()) EXPECT_LE(name.size(), 255u);
  }
  // The longest name that fits is kept whole in the list.
  TDataDirectory& memory = session_.OpenDataDir("memory");
  TDataTable& created = memory.CreateTable(longest, Customers());
  memory.CloseTable(created);
  TDataTable& opened = memory.OpenTable(longest);
  // A 255-character name is stored whole, not cut short.
  EXPECT_EQ(memory.Locks()->TableNames().back(), longest);
  memory.CloseTable(opened);
}

// A list rewritten by a foreign or broken program no longer names an open
// table: the table keeps a slot that is still alive.
TEST_F(DataTableTest, ATableKeepsItsLockSlotWhenTheListStopsNamingIt) {
  TDataDirectory& dir = Dir(session_);
  TDataTable& table = dir.OpenTable("customer");
  ASSERT_EQ(dir.Locks()->TableNames(), std::vector<std::string>{"customer"});
  {
    // The lock list's file is rewritten in place: the first byte of its head is raised by one and
    // the bytes after it make the list name only "other", as the check after RefreshList shows.
    std::fstream file(dir_.Path("koralt.lck"), std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t head[4] = {};
    file.read(reinterpret_cast<char*>(head), 4);
    const std::uint8_t list[] = {static_cast<std::uint8_t>(head[0] + 1), head[1], head[2], head[3], 10, 0, 0, 0,
                                 5, 'o', 't', 'h', 'e', 'r'};
    file.seekp(0);
    file.write(reinterpret_cast<const char*>(list), sizeof list);
  }
  // RefreshList rereads the rewritten file.
  dir.Locks()->RefreshList();
  EXPECT_EQ(dir.Locks()->TableNames(), std::vector<std::string>{"other"});
  // The table still reads through the slot it holds, and ReadLock reports no change.
  EXPECT_FALSE(table.ReadLock());
  table.ReadUnlock();
  dir.CloseTable(table);
}

TEST_F(DataTableTest, TableFilesAreFoundOnDiskWhateverTheirCase) {
  TDataDirectory& dir = Dir(session_);
  // An existing file is found by any spelling of the table name.
  TDataTable& upper = dir.OpenTable("CUSTOMER");
  // FileName gives the lowercase files already on disk, not the spelling used to open.
  EXPECT_EQ(upper.DataFile().FileName(), dir_.Path("customer.dat"));
  EXPECT_EQ(upper.IndexFile().FileName(), dir_.Path("customer.idx"));
  Append(upper, 1);
  dir.CloseTable(upper);
  // Writing through the uppercase spelling creates no second file.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("CUSTOMER.dat")));
  EXPECT_TRUE(dir.TableExists("Customer"));
  EXPECT_EQ(CodeOf([&] { dir.CreateTable("CUSTOMER", Customers()); }), KORALT_TABLEEXISTS);

  // A new table keeps the name as given.
  TDataTable& mixed = dir.CreateTable("Mixed", Customers());
  dir.CloseTable(mixed);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("Mixed.dat")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("Mixed.idx")));
  // A lost index file is made again beside its data file, in its spelling.
  std::filesystem::remove(dir_.Path("Mixed.idx"));
  // The lowercase spelling finds "Mixed.dat", and the missing index is made again as "Mixed.idx".
  TDataTable& reopened = dir.OpenTable("mixed");
  EXPECT_TRUE(reopened.IndexWasMissing);
  dir.CloseTable(reopened);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("Mixed.idx")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("mixed.idx")));

  // Two files that differ only in case: no guessing.
  std::filesystem::copy_file(dir_.Path("customer.dat"), dir_.Path("Customer.dat"));
  EXPECT_EQ(CodeOf([&] { dir.OpenTable("customer"); }), KORALT_OSEACCES);
  EXPECT_NE(std::string(CurrentErrorContext().Texts.TableName).find("Customer.dat, customer.dat"), std::string::npos);
  EXPECT_EQ(CodeOf([&] { dir.DeleteTable("CUSTOMER"); }), KORALT_OSEACCES);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("customer.dat")));
  std::filesystem::remove(dir_.Path("Customer.dat"));

  // Rename and delete move and remove the files whatever their case.
  dir.RenameTable("CUSTOMER", "Client");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("Client.dat")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("Client.idx")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("customer.dat")));
  dir.DeleteTable("client");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("Client.dat")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("Client.idx")));
}

// Files the file system lets us only read cannot hold a lock that keeps
// others out; no such lock is reported held.
TEST_F(DataTableTest, RecordLocksOnFilesThatCanOnlyBeReadFail) {
  {
    TDataTable& table = Dir(session_).OpenTable("customer");
    Append(table, 1);
    Dir(session_).CloseTable(table);
  }
  for (const char* file : {"customer.dat", "customer.idx"}) {
    // Every write permission is removed from both files.
    std::filesystem::permissions(dir_.Path(file), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
  }
  TDataTable& table = Dir(session_).OpenTable("customer");
  // Such a table is marked read-only on disk and takes no lock slot, so every lock attempt fails
  // and none is reported held.
  EXPECT_TRUE(table.ReadOnlyOnDisk);
  EXPECT_FALSE(table.HasLockSlot());
  EXPECT_EQ(CodeOf([&] { table.LockRecord(1); }), KORALT_RECLOCKFAILED);
  EXPECT_FALSE(table.IsRecordLocked(1));
  EXPECT_FALSE(table.LockSemaphore(5));
  EXPECT_EQ(CodeOf([&] { table.LockTable(); }), KORALT_LOCKED);
  EXPECT_FALSE(table.TableLocked());
  Dir(session_).CloseTable(table);
}

TEST_F(DataTableTest, ClosingATableTheDirectoryDoesNotHoldNamesIt) {
  TDataDirectory& mine = Dir(session_);
  // Held by another directory object of the session.
  TDataDirectory& memory = session_.OpenDataDir("memory");
  TDataTable& elsewhere = memory.CreateTable("kept", Customers());
  // A directory refuses to close a table that another directory object of the session holds; the
  // error names the table.
  EXPECT_EQ(CodeOf([&] { mine.CloseTable(elsewhere); }), KORALT_OSENOENT);
  EXPECT_EQ(CurrentErrorContext().Texts.TableName, "kept");
  memory.CloseTable(elsewhere);
  // Gone everywhere: only the caller can name it.
  TDataTable& theirs = Dir(other_).OpenTable("customer");
  Dir(other_).CloseTable(theirs);
  // Once the table is closed everywhere the object can no longer give its name, so the one passed
  // by the caller appears in the error text.
  EXPECT_EQ(CodeOf([&] { mine.CloseTable(theirs, false, {}, "customer"); }), KORALT_OSENOENT);
  EXPECT_EQ(CurrentErrorContext().Texts.TableName, "customer");
}

TEST_F(DataTableTest, LongDirectoryPathsAreKeptWhole) {
  // A parent whose path with its separator is exactly 255 characters, and
  // a directory below it: cut to 255 the deeper path would name the parent.
  std::string parent = dir_.Path();
  while (parent.back() == '/') parent.pop_back();
  // Trailing slashes are stripped first, so exactly one separator comes before the padding.
  parent += "/";
  // The padding brings the parent to 254 characters, so with its separator the path is exactly
  // 255.
  std::string step = std::string(254 - parent.size(), 'p');
  parent += step;
  ASSERT_EQ(parent.size() + 1, 255u);
  const std::string deep = parent + "/sub/";
  std::filesystem::create_directories(deep);
  TDataDirectory& upper = session_.OpenDataDir("upper", parent);
  TDataTable& created = upper.CreateTable("only_above", Customers());
  upper.CloseTable(created);

  // The deeper path is kept whole, so it is a directory of its own and does not see the parent's
  // table.
  TDataDirectory& lower = session_.OpenDataDir("lower", deep);
  EXPECT_NE(&lower, &upper);
  EXPECT_EQ(lower.Directory(), deep);
  EXPECT_FALSE(lower.TableExists("only_above"));
  EXPECT_EQ(CodeOf([&] { lower.OpenTable("only_above"); }), KORALT_OSENOENT);
  TDataTable& below = lower.CreateTable("below", Customers());
  lower.CloseTable(below);
  EXPECT_TRUE(std::filesystem::exists(deep + "below.dat"));
  // A table created below does not appear in the parent directory.
  EXPECT_FALSE(upper.TableExists("below"));
  session_.CloseDataDir(lower);
  session_.CloseDataDir(upper);

  // Paths that differ only in case are two directories on this file system.
  std::filesystem::create_directories(dir_.Path("Sub"));
  std::filesystem::create_directories(dir_.Path("sub"));
  TDataDirectory& capital = session_.OpenDataDir("capital", dir_.Path("Sub"));
  TDataDirectory& small = session_.OpenDataDir("small", dir_.Path("sub"));
  EXPECT_NE(&capital, &small);
  // A trailing slash does not change the directory, so "again" returns the "small" object and adds
  // a second reference; hence the two closes below.
  EXPECT_EQ(&session_.OpenDataDir("again", dir_.Path("sub") + "/"), &small);
  for (int i = 0; i < 2; ++i) session_.CloseDataDir(small);
  session_.CloseDataDir(capital);
}

}  // namespace
}  // namespace koralt
