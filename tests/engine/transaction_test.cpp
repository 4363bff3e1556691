// Transactions of a directory object: what another session sees before and
// after the end, the locks a transaction keeps, which tables take part.

#include "modify_fixture.h"

namespace koralt {
namespace {

using testing::CodeOf;
using testing::Fields;
using testing::kAge;
using testing::ModifyTest;

// Adds a second cursor, opened lazily in another directory, that reads the table as another
// session sees it.
class TransactionTest : public ModifyTest {
protected:
  // The record count another session reads from the files.
  std::uint32_t TheirCount() {
    // The other cursor is opened on the first call and reused after that.
    if (theirs_ == nullptr) theirs_ = &Open({}, &OtherDir());
    // Refresh makes the count reflect the files as they stand now, not an earlier read.
    theirs_->Refresh();
    return theirs_->GetRecordCount();
  }
  TDataCursor* theirs_ = nullptr;
};

TEST_F(TransactionTest, RolledBackAppendsAreNeverSeenAndLeaveTheOldCount) {
  TDataCursor& c = Open();
  Append(c, "ali", 30, "before");
  EXPECT_EQ(TheirCount(), 1U);
  // File bytes are captured before the transaction so the rollback can be shown to restore them
  // exactly.
  const auto before = testing::Snapshot(tmp_, c.Table());
  dir_->StartTrans();
  EXPECT_TRUE(c.Table().InTransaction());
  Append(c, "babak", 40, "inside");
  Append(c, "cyrus", 50);
  // The own cursor counts its uncommitted appends (3), while the other session still reads 1.
  EXPECT_EQ(c.GetRecordCount(), 3U);
  EXPECT_EQ(TheirCount(), 1U);
  dir_->RollbackTrans();
  EXPECT_FALSE(dir_->InTransaction);
  EXPECT_FALSE(c.Table().InTransaction());
  EXPECT_EQ(c.GetRecordCount(), 1U);
  EXPECT_EQ(TheirCount(), 1U);
  EXPECT_EQ(testing::FileBytes(tmp_.Path("people.dat")), before.Data);
  EXPECT_EQ(testing::FileBytes(tmp_.Path("people.idx")), before.Index);
  // The cursor stands on what the files hold and can go on changing them.
  std::vector<std::uint8_t> buffer(c.RecordSize());
  c.SetToBegin();
  // 0 means a record was read.
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(Fields(c).Text(buffer, testing::kCode), "ali");
  Append(c, "dara", 60);
  // The append after the rollback reaches the files at once, so the other session counts 2.
  EXPECT_EQ(TheirCount(), 2U);
  testing::ExpectConsistent(c.Table());
}

TEST_F(TransactionTest, CommittedChangesAppearWholeAtTheCommit) {
  TDataCursor& c = Open();
  Append(c, "ali", 30);
  EXPECT_EQ(TheirCount(), 1U);
  dir_->StartTrans();
  Append(c, "babak", 40, "a memo");
  auto row = Find(c, "ali");
  // With true, the record is read and locked, which ModifyRecord requires.
  ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
  Fields(c).SetSmall(row, kAge, 31);
  c.ModifyRecord(row.data());
  EXPECT_EQ(TheirCount(), 1U);
  dir_->CommitTrans(true);
  EXPECT_FALSE(dir_->InTransaction);
  EXPECT_EQ(TheirCount(), 2U);
  // After the commit, the other session sees the modified age, the new record and its memo
  // together.
  EXPECT_EQ(Fields(*theirs_).Small(Find(*theirs_, "ali"), kAge), 31);
  Find(*theirs_, "babak");
  EXPECT_EQ(NoteOf(*theirs_), "a memo");
  testing::ExpectConsistent(theirs_->Table());
}

// A statement's commit interval commits and starts again at once: the
// cache keeps the size the transaction grew it to in between, and the last
// commit cuts it back.
TEST_F(TransactionTest, ACommitAnotherFollowsKeepsTheGrownCacheAndTheLastOneTrimsIt) {
  // This limit becomes the data file's MaxBuffers, as the assertion checks.
  engine_.MaxTableDataBufferCount = 4;
  TDataCursor& c = Open();
  const std::size_t limit = c.Table().DataFile().MaxBuffers();
  ASSERT_EQ(limit, 4U);
  dir_->StartTrans();
  // 40 appends grow the cache past its limit of four.
  for (int i = 0; i < 40; ++i) Append(c, "p" + std::to_string(i), 20 + i);
  // The second argument marks a commit that another transaction follows, so the cache keeps its
  // grown size.
  dir_->CommitTrans(false, true);
  EXPECT_FALSE(dir_->InTransaction);
  EXPECT_GT(c.Table().DataFile().CachedCount(), limit);
  EXPECT_EQ(TheirCount(), 40U);
  dir_->StartTrans();
  Append(c, "last", 70);
  // A plain commit trims the cache back to the limit.
  dir_->CommitTrans();
  EXPECT_LE(c.Table().DataFile().CachedCount(), limit);
  EXPECT_EQ(TheirCount(), 41U);
  testing::ExpectConsistent(c.Table());
}

TEST_F(TransactionTest, ARecordPostedInsideStaysLockedUntilTheEnd) {
  TDataCursor& c = Open();
  Append(c, "ali", 30);
  TDataCursor& other = Open({}, &OtherDir());
  dir_->StartTrans();
  auto row = Find(c, "ali");
  ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
  Fields(c).SetSmall(row, kAge, 31);
  c.ModifyRecord(row.data());
  auto seen = Find(other, "ali");
  // The record modified inside the transaction stays locked, so the other session's locking read
  // fails.
  EXPECT_EQ(CodeOf([&] { other.GetCurRecord(seen.data(), true); }), KORALT_RECLOCKFAILED);
  dir_->CommitTrans();
  other.Refresh();
  seen = Find(other, "ali");
  EXPECT_EQ(other.GetCurRecord(seen.data(), true), 0);
  EXPECT_EQ(Fields(other).Small(seen, kAge), 31);
  // Releases the lock taken by the read above.
  other.CancelRecord();
}

TEST_F(TransactionTest, TwoCursorsOfOneDirectoryChangeTheTableInOneTransaction) {
  TDataCursor& a = Open();
  Append(a, "ali", 30);
  Append(a, "babak", 40);
  TDataCursor& b = Open();
  auto seen = Find(b, "babak");
  dir_->StartTrans();
  Append(a, "aaa", 10);  // moves the entries b's position refers to
  ASSERT_EQ(b.GetCurRecord(seen.data(), true), 0);
  Fields(b).SetSmall(seen, kAge, 41);
  b.ModifyRecord(seen.data());
  // Deleting ali leaves ali's removal, aaa, babak and cyrus, so three records are counted after
  // the commit.
  b.DeleteRecord(Find(b, "ali").data());
  Append(a, "cyrus", 50);
  dir_->CommitTrans();
  EXPECT_EQ(TheirCount(), 3U);
  EXPECT_EQ(Fields(*theirs_).Small(Find(*theirs_, "babak"), kAge), 41);
  testing::ExpectConsistent(a.Table());
}

TEST_F(TransactionTest, OneTransactionPerDatabaseAtATime) {
  Open();
  TDataDirectory& theirs = OtherDir();
  dir_->StartTrans();
  // A second directory cannot start while the first one's transaction holds the lock.
  EXPECT_EQ(CodeOf([&] { theirs.StartTrans(); }), KORALT_TRANSLOCK);
  EXPECT_FALSE(theirs.InTransaction);
  dir_->StartTrans();  // already running: nothing happens
  dir_->RollbackTrans();
  theirs.StartTrans();
  EXPECT_TRUE(theirs.InTransaction);
  theirs.CommitTrans();
  dir_->CommitTrans();  // no transaction: nothing happens
  EXPECT_FALSE(dir_->InTransaction);
}

TEST_F(TransactionTest, MaintenanceIsRefusedInsideATransaction) {
  TDataCursor& c = Open();
  c.CheckNoTransaction();
  dir_->StartTrans();
  // CheckNoTransaction passes outside a transaction and raises KORALT_INTRANS inside one.
  EXPECT_EQ(CodeOf([&] { c.CheckNoTransaction(); }), KORALT_INTRANS);
  dir_->RollbackTrans();
  c.CheckNoTransaction();
}

TEST_F(TransactionTest, ATableOpenedDuringTheTransactionJoinsAndStaysOpenUntilItsEnd) {
  dir_->StartTrans();
  {
    // The cursor is destroyed at the end of the scope, yet the table stays open in the directory.
    TDataCursor c(*dir_);
    c.Open("people");
    EXPECT_TRUE(c.Table().InTransaction());
    Append(c, "ali", 30);
  }
  TDataTable* kept = dir_->FindTable("people");
  ASSERT_NE(kept, nullptr);
  // No cursor holds the table any more, but it stays open because it joined the transaction.
  EXPECT_EQ(kept->OpenCount(), 0);
  EXPECT_TRUE(kept->IsOpen());
  dir_->CommitTrans();
  // The commit closes the table, so the directory no longer finds it.
  EXPECT_EQ(dir_->FindTable("people"), nullptr);
  EXPECT_EQ(TheirCount(), 1U);
}

TEST_F(TransactionTest, APhysicalOrderCursorOpenedInsideSeesTheChangesNotYetWritten) {
  TDataCursor& c = Open();
  for (const char* code : {"ali", "babak", "cyrus"}) Append(c, code, 30);
  dir_->StartTrans();
  // Records past the file's end and a deletion, held in the cache only.
  for (const char* code : {"dara", "ehsan", "farid"}) Append(c, code, 40);
  auto row = Find(c, "babak");
  c.DeleteRecord(row.data());
  // An internal cursor reads in physical order and sees cached appends and the deletion.
  TDataCursor& physical = Open({.Internal = true});
  std::vector<std::string> seen;
  std::vector<std::uint8_t> buffer(physical.RecordSize());
  physical.SetToBegin();
  while (physical.GetNextRecord(buffer.data()) == 0) seen.push_back(Fields(physical).Text(buffer, testing::kCode));
  // babak is gone and the three new records follow in physical order.
  EXPECT_EQ(seen, (std::vector<std::string>{"ali", "cyrus", "dara", "ehsan", "farid"}));
  EXPECT_EQ(physical.GetRecordCount(), 5U);
  dir_->RollbackTrans();
}

TEST_F(TransactionTest, TablesOutsideTheTransactionKeepTheirChanges) {
  // An exclusive table with changes of its own made before the start, and
  // a temporary result opened during the transaction.
  TTableStructure plain = testing::PeopleStructure();
  // Both tables are created and closed before any cursor opens them.
  dir_->CloseTable(dir_->CreateTable("mine", plain));
  dir_->CloseTable(dir_->CreateTable("result", plain));
  TDataCursor& exclusive = Open({.Exclusive = true}, nullptr, "mine");
  Append(exclusive, "before", 1);
  dir_->StartTrans();
  EXPECT_TRUE(exclusive.Table().InTransaction());
  TDataCursor& result = Open({.TemporaryResult = true}, nullptr, "result");
  // A temporary result opened during the transaction does not take part in it.
  EXPECT_FALSE(result.Table().InTransaction());
  Append(exclusive, "inside", 2);
  Append(result, "row", 3);
  dir_->RollbackTrans();
  // The exclusive table loses only its change made inside the transaction; the result keeps its
  // row.
  EXPECT_EQ(exclusive.GetRecordCount(), 1U);
  Find(exclusive, "before");
  EXPECT_EQ(result.GetRecordCount(), 1U);
  testing::ExpectConsistent(exclusive.Table());
  testing::ExpectConsistent(result.Table());
}

TEST_F(TransactionTest, ClosingTheDirectoryRollsBack) {
  // Opening and closing a second reference leaves dir_ itself open.
  TDataDirectory& dir = session_.OpenDataDir("db", tmp_.Directory());  // a second reference
  session_.CloseDataDir(dir);
  TDataDirectory& theirs = OtherDir();
  theirs.StartTrans();
  {
    TDataCursor c(theirs);
    c.Open("people");
    Append(c, "ali", 30);
  }
  // Closing the other directory with its transaction open rolls back the append.
  other_.CloseDataDir(theirs);
  TDataCursor& c = Open();
  EXPECT_EQ(c.GetRecordCount(), 0U);
  // The transaction lock went with it.
  dir_->StartTrans();
  EXPECT_TRUE(dir_->InTransaction);
  dir_->RollbackTrans();
}

}  // namespace
}  // namespace koralt
