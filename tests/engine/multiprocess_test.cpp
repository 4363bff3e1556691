// Two processes on one database directory: locks exclude each other and
// changes are seen, exactly as between two programs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "child_process.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::ChildProcess;
using testing::CodeOf;

TTableStructure Numbers() {
  TTableStructure s;
  TFieldDescriptor n;
  n.FieldName = "n";
  n.DataType = FieldType::Integer;
  s.Fields = {n};
  return s;
}

// One program's view of the directory: its own engine, session and table.
struct Program {
  // Each program gets its own engine with two lock retries and a wait of one per try, so a lock
  // held by another process makes a call here fail with its error code quickly. The tests count on
  // that failure to show that the locks exclude each other.
  explicit Program(const std::string& directory) {
    engine.Activate();
    engine.TableReadLockRetryCount = 2;
    engine.TableWriteLockRetryCount = 2;
    engine.TableReadLockWaitTime = 1;
    engine.TableWriteLockWaitTime = 1;
    session = std::make_unique<TDataSession>(engine);
    // The session's own record-lock waiting is cut to one try, so a record lock another process
    // holds is refused at once.
    session->LockRetryCount = 1;
    session->LockWaitTime = 1;
    dir = &session->OpenDataDir("db", directory);
  }
  // Opens the table on the first call and hands back the same table after that. A child that calls
  // Table() in its first step therefore has the table open before any later step runs.
  TDataTable& Table() {
    if (table == nullptr) table = &dir->OpenTable("numbers");
    return *table;
  }
  // Writes one record holding `value` under the table's write lock. The record id comes from the
  // data file's counter, and the table is flushed before the lock is given back, so the next
  // process to take a lock finds the new record.
  void Append(std::int32_t value) {
    TDataTable& t = Table();
    t.WriteLock();
    TDataFile& data = t.DataFile();
    TRecord* r = data.AllocateRecord(nullptr);
    // The image starts at all zero bytes, and only field number 1 is written into it.
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    std::uint8_t bytes[4];
    // The four bytes of `value` go to WriteField in host byte order, as raw field bytes.
    std::memcpy(bytes, &value, 4);
    WriteField(*data.FieldList().FieldByNumber(1), image, bytes, 0);
    r->CopyIn(image.data());
    r->SetRecordId(data.AdvanceRecordId());
    data.ReleaseBuffer(r);
    // The flush comes before WriteUnlock. Without it, a reader that locks next could see the old
    // record count.
    t.FlushTable();
    t.WriteUnlock();
  }

  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* dir = nullptr;
  TDataTable* table = nullptr;
};

class MultiProcessTest : public ::testing::Test {
protected:
  // Every test starts from a closed "numbers" table with three records holding 1, 2 and 3. The
  // setup program is local, so it goes out of scope when SetUp returns.
  void SetUp() override {
    Program setup(dir_.Directory());
    TDataTable& t = setup.dir->CreateTable("numbers", Numbers());
    setup.dir->CloseTable(t);
    setup.Append(1);
    setup.Append(2);
    setup.Append(3);
  }

  // A child that opens the table and then runs `steps`.
  std::unique_ptr<ChildProcess> Child(std::vector<std::function<char(Program&)>> steps) {
    // The Program is built inside the first step and used by every later one. Each wrapped lambda
    // captures this same shared holder, so all steps reach one Program.
    auto program = std::make_shared<std::unique_ptr<Program>>();
    std::vector<ChildProcess::Step> wrapped;
    std::string directory = dir_.Directory();
    // The first step builds the child's Program and opens the table, then reports 'o'.
    wrapped.push_back([program, directory] {
      *program = std::make_unique<Program>(directory);
      (*program)->Table();
      return 'o';
    });
    // Each caller step is wrapped so it receives the Program built by the first step. The char it
    // returns is what the test reads from Next().
    for (auto& step : steps) wrapped.push_back([program, step] { return step(**program); });
    auto child = std::make_unique<ChildProcess>(std::move(wrapped));
    // The open step is run before the child is handed back, so the child already has the table
    // open when the test drives the next step.
    EXPECT_EQ(child->Next(), 'o');
    return child;
  }

  testing::TestDirectory dir_;
};

// Turns a boolean result into 'y' or 'n', so a child step can report it as its one char.
char Ok(bool value) { return value ? 'y' : 'n'; }

TEST_F(MultiProcessTest, TwoReadersHoldTheTableWhileAWriterWaits) {
  auto reader1 = Child({[](Program& p) { p.Table().ReadLock(); return 'r'; },
                        [](Program& p) { p.Table().ReadUnlock(); return 'u'; }});
  auto reader2 = Child({[](Program& p) { p.Table().ReadLock(); return 'r'; },
                        [](Program& p) { p.Table().ReadUnlock(); return 'u'; }});
  ASSERT_EQ(reader1->Next(), 'r');
  ASSERT_EQ(reader2->Next(), 'r');  // both read at once
  Program writer(dir_.Directory());
  // Both readers still hold the read lock, so after its two retries the writer gives up with
  // KORALT_WRITELOCK.
  EXPECT_EQ(CodeOf([&] { writer.Table().WriteLock(); }), KORALT_WRITELOCK);
  ASSERT_EQ(reader1->Next(), 'u');
  // Releasing one reader is not enough, because the second still holds the table.
  EXPECT_EQ(CodeOf([&] { writer.Table().WriteLock(); }), KORALT_WRITELOCK);
  ASSERT_EQ(reader2->Next(), 'u');
  writer.Table().WriteLock();
  writer.Table().WriteUnlock();
}

// The reader's ReadLock is expected to return false while nothing has changed, and true once the
// child has appended and flushed a fourth record. Its view of the physical record count then goes
// from 3 to 4.
TEST_F(MultiProcessTest, AWritersChangeIsDetectedByTheOtherProcess) {
  Program reader(dir_.Directory());
  EXPECT_FALSE(reader.Table().ReadLock());
  EXPECT_EQ(reader.Table().DataFile().PhysicalRecordCount(), 3u);
  reader.Table().ReadUnlock();
  auto writer = Child({[](Program& p) { p.Append(4); return 'w'; }});
  ASSERT_EQ(writer->Next(), 'w');
  EXPECT_TRUE(reader.Table().ReadLock());
  EXPECT_EQ(reader.Table().DataFile().PhysicalRecordCount(), 4u);
  reader.Table().ReadUnlock();
}

TEST_F(MultiProcessTest, RecordAndTableLocksExcludeEachOtherAcrossProcesses) {
  // The child locks record 3 and then gives back its read lock, so only the record lock is left.
  // Step three expects its own LockRecord(1) to be refused while this process holds the table
  // lock. Step four expects semaphore 7 to be refused while this process holds it.
  auto other = Child({[](Program& p) { p.Table().LockRecord(3); p.Table().ReadUnlock(); return 'l'; },
                      [](Program& p) { p.Table().UnlockRecord(3); return 'u'; },
                      [](Program& p) { return Ok(CodeOf([&] { p.Table().LockRecord(1); }) == KORALT_RECLOCKFAILED); },
                      [](Program& p) { return Ok(p.Table().LockSemaphore(7)); }});
  Program mine(dir_.Directory());
  ASSERT_EQ(other->Next(), 'l');
  // Record 3 is held by the child, and the same record lock also blocks taking the whole table.
  EXPECT_EQ(CodeOf([&] { mine.Table().LockRecord(3); }), KORALT_RECLOCKFAILED);
  EXPECT_EQ(CodeOf([&] { mine.Table().LockTable(); }), KORALT_LOCKED);
  mine.Table().LockRecord(2);  // another record is free
  mine.Table().UnlockRecord(2);
  ASSERT_EQ(other->Next(), 'u');
  mine.Table().LockTable();
  EXPECT_EQ(other->Next(), 'y');  // the table lock keeps the child's record lock out
  mine.Table().UnlockTable();
  // Semaphore numbers 0 and 1025 are both refused, while 7 is granted.
  EXPECT_FALSE(mine.Table().LockSemaphore(0));
  EXPECT_FALSE(mine.Table().LockSemaphore(1025));
  EXPECT_TRUE(mine.Table().LockSemaphore(7));
  EXPECT_EQ(other->Next(), 'n');
}

// The child creates and closes "added", then opens it shared, which adds the name to the
// directory's lock list. This process sees the new name only after RefreshList, and it is the last
// entry.
TEST_F(MultiProcessTest, TableNameListIsPickedUpAfterAnotherProcessAddsATable) {
  Program mine(dir_.Directory());
  auto before = mine.dir->Locks()->TableNames();
  auto other = Child({[](Program& p) {
    TDataTable& t = p.dir->CreateTable("added", Numbers());
    p.dir->CloseTable(t);
    p.dir->OpenTable("added");  // a shared open takes a slot in the list
    return 'c';
  }});
  ASSERT_EQ(other->Next(), 'c');
  mine.dir->Locks()->RefreshList();
  auto after = mine.dir->Locks()->TableNames();
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(), "added");
}

// Only the child has "numbers" open; this process never calls Table(). While the child holds the
// table open, delete and rename fail with KORALT_OSEACCES and change nothing. After the child
// closes it, both succeed.
TEST_F(MultiProcessTest, DeleteAndRenameWaitUntilNoProcessHasTheTableOpen) {
  auto user = Child({[](Program& p) {
                       p.dir->CloseTable(p.Table());
                       return 'c';
                     }});
  Program mine(dir_.Directory());
  EXPECT_EQ(CodeOf([&] { mine.dir->DeleteTable("numbers"); }), KORALT_OSEACCES);
  EXPECT_EQ(CodeOf([&] { mine.dir->RenameTable("numbers", "moved"); }), KORALT_OSEACCES);
  EXPECT_TRUE(mine.dir->TableExists("numbers"));
  EXPECT_FALSE(mine.dir->TableExists("moved"));
  ASSERT_EQ(user->Next(), 'c');
  mine.dir->RenameTable("numbers", "moved");
  mine.dir->DeleteTable("moved");
  EXPECT_FALSE(mine.dir->TableExists("moved"));
}

// With a lock file that can only be read, locking in the lock file is off,
// but record and semaphore locks in the (writable) data files still keep
// two processes apart.
TEST_F(MultiProcessTest, ReadOnlyLockFileStillLeavesRecordLocksExclusive) {
  // The lock file is made read-only before either program opens the directory, so both see it as a
  // read-only directory. The path is built by plain concatenation, so Directory() has to end with
  // a separator.
  ASSERT_EQ(::chmod((dir_.Directory() + "koralt.lck").c_str(), 0444), 0);
  auto other = Child({[](Program& p) {
                        p.Table().LockRecord(1);
                        // Reports 'y' only if the semaphore was taken and the child also sees the
                        // directory as read-only.
                        return Ok(p.Table().LockSemaphore(5) && p.dir->ReadOnlyDirectory());
                      },
                      [](Program& p) {
                        p.Table().UnlockRecord(1);
                        return Ok(p.Table().UnlockSemaphore(5));
                      }});
  ASSERT_EQ(other->Next(), 'y');
  Program mine(dir_.Directory());
  ASSERT_TRUE(mine.dir->ReadOnlyDirectory());
  EXPECT_TRUE(mine.Table().ReadOnly);
  // Record 1 and semaphore 5 are held by the child and the table lock is refused, while record 2
  // is still free. After the child releases both, this process takes them.
  EXPECT_EQ(CodeOf([&] { mine.Table().LockRecord(1); }), KORALT_RECLOCKFAILED);
  EXPECT_FALSE(mine.Table().LockSemaphore(5));
  EXPECT_EQ(CodeOf([&] { mine.Table().LockTable(); }), KORALT_LOCKED);
  mine.Table().LockRecord(2);
  mine.Table().UnlockRecord(2);
  ASSERT_EQ(other->Next(), 'y');
  mine.Table().LockRecord(1);
  EXPECT_TRUE(mine.Table().LockSemaphore(5));
}

// A process that holds the read lock (as a record lock leaves it) takes the
// write lock at once, and the two together keep every other process out
// until both are given back.
TEST_F(MultiProcessTest, WriteLockOverTheProcesssOwnReadLock) {
  // Step one expects a read lock to be refused while this process holds both read and write locks.
  // Step two expects a write lock to be refused while this process holds only the read lock. Step
  // three expects every lock to go through once everything is released.
  auto other = Child({[](Program& p) { return Ok(CodeOf([&] { p.Table().ReadLock(); }) == KORALT_READLOCK); },
                      [](Program& p) { return Ok(CodeOf([&] { p.Table().WriteLock(); }) == KORALT_WRITELOCK); },
                      [](Program& p) {
                        p.Table().ReadLock();
                        p.Table().ReadUnlock();
                        p.Table().WriteLock();
                        p.Table().WriteUnlock();
                        return 'y';
                      }});
  Program mine(dir_.Directory());
  mine.Table().ReadLock();
  mine.Table().WriteLock();  // before: waited for its own read lock
  EXPECT_EQ(other->Next(), 'y');  // no reader gets in
  mine.Table().WriteUnlock();
  EXPECT_TRUE(mine.Table().HoldsReadLock());
  EXPECT_EQ(other->Next(), 'y');  // the read lock still keeps writers out
  // Given back in the other order: the read lock first.
  mine.Table().WriteLock();
  // The read lock is given back while the write lock is still held. HoldsReadLock reports false at
  // once, and the write lock alone keeps the table until WriteUnlock.
  mine.Table().ReadUnlock();
  EXPECT_FALSE(mine.Table().HoldsReadLock());
  mine.Table().WriteUnlock();
  EXPECT_EQ(other->Next(), 'y');
}

}  // namespace
}  // namespace koralt
