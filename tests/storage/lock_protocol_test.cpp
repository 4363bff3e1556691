/*
 * Exercises the directory lock file and the byte-range lock layout. Each test opens one or more
 * TDataDirectoryLocks on a shared temporary directory, so separate objects stand in for separate
 * users. It then takes table read, write and transaction locks and checks which ones are refused
 * and with what error code. Refusals are caught through CodeOf, and SetUp cuts retries and waits
 * so that a refused lock fails at once instead of stalling the test. Other tests write the lock
 * file by hand, make it read-only, or fork a second process to hold a lock.
 */
#include "storage/locks/lock_protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

class LockProtocolTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    // Fail fast: a lock that is taken stays taken within a test.
    engine_.TableReadLockRetryCount = 2;
    engine_.TableWriteLockRetryCount = 2;
    engine_.TableTransLockRetryCount = 2;
    engine_.TableReadLockWaitTime = 1;
    engine_.TableWriteLockWaitTime = 1;
    engine_.TableTransLockWaitTime = 1;
  }

  // Writes one byte so the file exists with content when the directory is scanned for table names.
  void Touch(const std::string& name) { std::ofstream(dir_.Path(name)) << "x"; }

  // Returns the raw lock file, which the tests read as a 32-bit little-endian counter, a 32-bit
  // size, then the table names, each prefixed by a length byte.
  std::vector<std::uint8_t> LockFileBytes() {
    std::ifstream in(dir_.Path("koralt.lck"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Each call gives a separate directory object over the same directory, which is how these tests
  // model several users contending for one lock file; Open runs before any table is looked up.
  std::unique_ptr<TDataDirectoryLocks> OpenDirectory() {
    auto locks = std::make_unique<TDataDirectoryLocks>(engine_, dir_.Directory(), false);
    locks->Open();
    return locks;
  }

  TDataEngine engine_;
  testing::TestDirectory dir_;
};

// Only the slot-1 offsets are checked; the all-tables start is written as a difference so the span
// of 4096 slots of 65,535 bytes stays visible.
TEST_F(LockProtocolTest, LockOffsetsForBothLockSpaces) {
  TLockLayout small(engine_);
  EXPECT_EQ(small.TableRegionStart(1), 4'294'832'129ULL);
  EXPECT_EQ(small.RecordByte(1), 4'294'967'294ULL);
  EXPECT_EQ(small.SemaphoreByte(1), 4'094'967'294ULL);
  EXPECT_EQ(small.TransByte(1), 4'294'901'759ULL);
  EXPECT_EQ(small.AllTablesStart(), 4'294'897'664ULL - 4096ULL * 65535);
  // The large lock space follows LargeFileSupport, which is switched between Deactivate and
  // Activate before a second layout is built from the same engine.
  engine_.Deactivate();
  engine_.LargeFileSupport = true;
  engine_.Activate();
  TLockLayout large(engine_);
  EXPECT_EQ(large.RecordByte(1), 9'223'372'036'854'775'806ULL);
  EXPECT_EQ(large.SemaphoreByte(1), 9'223'372'036'854'775'807ULL - 1'000'000'000ULL - 1);
}

TEST_F(LockProtocolTest, NewLockFileListsTheTablesFoundAndGrowsWithNewOnes) {
  // Two files share the base name beta yet give one list entry, so exactly two names are listed,
  // in order.
  Touch("alpha.dat");
  Touch("beta.dat");
  Touch("beta.idx");
  auto locks = OpenDirectory();
  EXPECT_FALSE(locks->LockingOff());
  EXPECT_EQ(locks->TableNames(), (std::vector<std::string>{"alpha", "beta"}));
  auto bytes = LockFileBytes();
  EXPECT_EQ(le::I32(&bytes[0]), 1);
  // The size counts its own four bytes plus each name with its length byte: 4 + (1 + 5 for alpha)
  // + (1 + 4 for beta) = 15.
  EXPECT_EQ(le::I32(&bytes[4]), 4 + 6 + 5);
  EXPECT_EQ(bytes[8], 5);
  EXPECT_EQ(std::string(bytes.begin() + 9, bytes.begin() + 14), "alpha");

  // Slots are numbered from 1 in list order, so beta, second in the list, is slot 2 and the newly
  // added gamma is slot 3.
  EXPECT_EQ(locks->FindOrAddTable("BETA").Slot(), 2u);  // names compare without case
  EXPECT_EQ(locks->FindOrAddTable("gamma").Slot(), 3u);
  bytes = LockFileBytes();
  EXPECT_EQ(le::I32(&bytes[0]), 2);

  // Another user of the directory picks the new name up from the counter.
  auto other = OpenDirectory();
  EXPECT_EQ(other->TableNames().size(), 3u);
  locks->FindOrAddTable("delta");
  // The other object keeps the list it read at Open until RefreshList reads the file again.
  other->RefreshList();
  EXPECT_EQ(other->TableNames().back(), "delta");
}

// Three directory objects on one table: two readers share, and the writer is refused until every
// reader has let go.
TEST_F(LockProtocolTest, ReadersShareAWriterWaitsForAll) {
  auto a = OpenDirectory();
  auto b = OpenDirectory();
  auto c = OpenDirectory();
  TDataTableLocks& ta = a->FindOrAddTable("t");
  TDataTableLocks& tb = b->FindOrAddTable("t");
  TDataTableLocks& tc = c->FindOrAddTable("t");
  ta.ReadLock();
  tb.ReadLock();
  // WriteLock(true) also takes the directory's transaction byte; when the write lock is refused
  // that byte is released again.
  EXPECT_EQ(CodeOf([&] { tc.WriteLock(true); }), KORALT_WRITELOCK);
  EXPECT_FALSE(tc.Has(TDataTableLocks::HoldsTransByte));  // the byte it took went back
  ta.ReadUnlock();
  // One reader still holds the table, so the write lock is refused a second time.
  EXPECT_EQ(CodeOf([&] { tc.WriteLock(true); }), KORALT_WRITELOCK);
  tb.ReadUnlock();
  tc.WriteLock(true);
  EXPECT_TRUE(tc.Has(TDataTableLocks::WriteLocked));
  // A held write lock keeps every reader out.
  EXPECT_EQ(CodeOf([&] { ta.ReadLock(); }), KORALT_READLOCK);
  // A transaction waits for the writer's transaction byte.
  EXPECT_EQ(CodeOf([&] { a->TransLock(); }), KORALT_TRANSLOCK);
  tc.WriteUnlock(true);
  // Once the writer has let go, the transaction lock succeeds and marks the table object of that
  // directory as holding the byte.
  a->TransLock();
  EXPECT_TRUE(ta.Has(TDataTableLocks::HoldsTransByte));
  // With a's transaction holding the byte, a write lock that asks for it is refused.
  EXPECT_EQ(CodeOf([&] { tb.WriteLock(true); }), KORALT_WRITELOCK);
  tb.WriteLock(false);  // inside a transaction writers do not ask for the byte
  tb.WriteUnlock(false);
  a->TransUnlock();
  EXPECT_FALSE(ta.Has(TDataTableLocks::HoldsTransByte));
}

// A second process holds a read lock on the same table; one pipe lets the parent wait until the
// child has locked, the other keeps the child holding the lock until told to let go.
TEST_F(LockProtocolTest, ReadLockOfAnotherProcessKeepsTheWriterOut) {
  auto mine = OpenDirectory();
  TDataTableLocks& table = mine->FindOrAddTable("t");
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child builds its own engine and directory object, reports 'y' once its read lock is held
  // or 'n' if anything throws, and leaves with _exit so no test teardown runs in the child.
  if (pid == 0) {
    char ok = 'n';
    try {
      TDataEngine engine;
      engine.Activate();
      TDataDirectoryLocks theirs(engine, dir_.Directory(), false);
      theirs.Open();
      theirs.FindOrAddTable("t").ReadLock();
      ok = 'y';
      (void)!::write(to_parent[1], &ok, 1);
      (void)!::read(to_child[0], &ok, 1);
    } catch (...) {
      (void)!::write(to_parent[1], &ok, 1);
    }
    ::_exit(0);
  }
  char state = 0;
  // Blocks until the child reports; the read must return exactly one byte.
  ASSERT_EQ(::read(to_parent[0], &state, 1), 1);
  ASSERT_EQ(state, 'y');
  EXPECT_EQ(CodeOf([&] { table.WriteLock(true); }), KORALT_WRITELOCK);
  table.ReadLock();  // readers share
  table.ReadUnlock();
  // Any byte releases the child; waitpid makes sure it has exited before the write lock is tried
  // again.
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  table.WriteLock(true);  // the child's locks went with it
  table.WriteUnlock(true);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(LockProtocolTest, ReadOnlyLockFileSwitchesLockingOffButNotRecordLocks) {
  // The first open creates the lock file; it is then made read-only so later opens cannot write to
  // it.
  OpenDirectory().reset();
  ::chmod(dir_.Path("koralt.lck").c_str(), 0444);
  auto a = OpenDirectory();
  auto b = OpenDirectory();
  // With locking off, table write locks succeed for both objects without excluding each other.
  EXPECT_TRUE(a->LockingOff());
  a->FindOrAddTable("t").WriteLock(true);
  b->FindOrAddTable("t").WriteLock(true);  // nothing is locked in the lock file

  // Record, whole-table and semaphore locks go to the data file itself, so two handles on t.dat
  // still exclude each other.
  TEngineFile data1(engine_, false, dir_.Path("t.dat"), "t");
  data1.Create();
  data1.Close();
  data1.Open(false, false);
  TEngineFile data2(engine_, false, dir_.Path("t.dat"), "t");
  data2.Open(false, false);
  TLockLayout layout(engine_);
  EXPECT_TRUE(LockRecord(data1, layout, 7));
  EXPECT_FALSE(LockRecord(data2, layout, 7));
  // A whole-table lock is refused while another handle holds any record lock.
  EXPECT_FALSE(LockWholeTable(data2, layout));  // covers every record byte
  EXPECT_TRUE(LockSemaphore(data2, layout, 1));
  EXPECT_FALSE(LockSemaphore(data2, layout, 1025));
  EXPECT_TRUE(UnlockRecord(data1, layout, 7));
  // After record 7 is released the whole-table lock is granted, and it then blocks record locks
  // from the first handle.
  EXPECT_TRUE(LockWholeTable(data2, layout));
  EXPECT_FALSE(LockRecord(data1, layout, 1));
  EXPECT_TRUE(UnlockWholeTable(data2, layout));
  ::chmod(dir_.Path("koralt.lck").c_str(), 0644);
}

TEST_F(LockProtocolTest, The4097thTableIsRefused) {
  // Eight bytes are left for the counter and the size, which are filled in after the names.
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 4096; ++i) {
    std::string name = "t" + std::to_string(i);
    bytes.push_back(static_cast<std::uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
  }
  le::PutI32(bytes.data(), 9);
  // The size counts from its own position to the end of the file, hence the total minus 4.
  le::PutI32(bytes.data() + 4, static_cast<std::int32_t>(bytes.size() - 4));
  std::ofstream(dir_.Path("koralt.lck"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto locks = OpenDirectory();
  // t4095 is the last of the 4096 names, so it sits in slot 4096.
  EXPECT_EQ(locks->FindOrAddTable("t4095").Slot(), 4096u);
  EXPECT_EQ(CodeOf([&] { locks->FindOrAddTable("one_more"); }), KORALT_DATABASEFULL);
  // The failed attempt released the list lock.
  EXPECT_EQ(locks->FindOrAddTable("t0").Slot(), 1u);
}

TEST_F(LockProtocolTest, DamagedListIsRefusedNotTrusted) {
  std::vector<std::uint8_t> bytes = {1, 0, 0, 0, 20, 0, 0, 0, 200, 'a'};
  std::ofstream(dir_.Path("koralt.lck"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Built without OpenDirectory so the exception from Open reaches CodeOf.
  auto locks = std::make_unique<TDataDirectoryLocks>(engine_, dir_.Directory(), false);
  EXPECT_EQ(CodeOf([&] { locks->Open(); }), KORALT_LOCKREADLOCK);
}

TEST_F(LockProtocolTest, MemoryDirectoryLocksThroughTheLockList) {
  // A directory under the Memory/ prefix, opened with the last argument true, keeps locking on,
  // and a write lock in one object refuses a read lock in another.
  TDataDirectoryLocks a(engine_, "Memory/db/", true);
  TDataDirectoryLocks b(engine_, "Memory/db/", true);
  a.Open();
  b.Open();
  EXPECT_FALSE(a.LockingOff());
  a.FindOrAddTable("m").WriteLock(true);
  EXPECT_EQ(CodeOf([&] { b.FindOrAddTable("m").ReadLock(); }), KORALT_READLOCK);
}

}  // namespace
}  // namespace koralt
