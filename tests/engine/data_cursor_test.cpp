/*
 * Tests of TDataCursor navigation, record numbers, bookmarks, locking and failure handling, built
 * on the CursorTest fixture. Each test usually fills the "items" table through a TableWriter on
 * Theirs(), the second session's table object, and then opens cursors in the first session, so
 * every change arrives as another process's would. A writer's scope must end before the cursor
 * looks, because its destructor flushes the files and drops the write lock. Session settings such
 * as StrictChangeDetection and LockProtocol are set before the cursor is opened or used.
 */
#include "engine/cursor/data_cursor.h"

#include <gtest/gtest.h>

#include <functional>

#include "cursor_fixture.h"

namespace koralt::testing {
namespace {

TEST_F(CursorTest, EmptyTableHasNoRecordAnywhere) {
  TDataCursor& c = Open();
  EXPECT_EQ(c.ActiveIndex(), 0);
  // Buffer fills with 0xAB, so AllZero below shows that the failed read cleared the caller's
  // buffer rather than leaving it untouched.
  auto buffer = Buffer(c);
  c.SetToBegin();
  EXPECT_EQ(c.GetNextRecord(buffer.data()), KORALT_EOF);
  EXPECT_TRUE(AllZero(buffer));
  buffer = Buffer(c);
  EXPECT_EQ(c.GetCurRecord(buffer.data()), KORALT_NOCURRREC);
  EXPECT_TRUE(AllZero(buffer));
  c.SetToEnd();
  EXPECT_EQ(c.GetPriorRecord(nullptr), KORALT_BOF);
  EXPECT_EQ(c.GetRecNo(), 0u);
  EXPECT_EQ(c.GetRecordCount(), 0u);
  EXPECT_EQ(c.GetPhysicalRecordNumber(), 0u);
  EXPECT_FALSE(c.SetToRecNo(1));
  // Filled with 0xFF so that AllZero shows GetBookmark wrote zeros for the missing record.
  std::vector<std::uint8_t> bookmark(c.BookmarkSize(), 0xFF);
  c.GetBookmark(bookmark.data());
  EXPECT_TRUE(AllZero(bookmark));
}

// At either end the cursor keeps the last record it stood on as the place
// to step from, so turning round gives that record again.
TEST_F(CursorTest, SteppingOffAnEndKeepsTheEndRecordAsThePlace) {
  Fill({10, 20, 30});
  TDataCursor& c = Open();
  auto buffer = Buffer(c);
  c.SetToBegin();
  for (std::int32_t n : {10, 20, 30}) {
    ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
    EXPECT_EQ(NOf(c, buffer.data()), n);
  }
  EXPECT_EQ(c.GetNextRecord(buffer.data()), KORALT_EOF);
  EXPECT_TRUE(AllZero(buffer));
  EXPECT_EQ(c.GetNextRecord(nullptr), KORALT_EOF);
  // Unlike the empty table (KORALT_NOCURRREC), a cursor that stepped off the end reports
  // KORALT_EOF for its current record.
  EXPECT_EQ(c.GetCurRecord(nullptr), KORALT_EOF);
  // The kept place is 30, so turning round gives 30 itself rather than 20.
  ASSERT_EQ(c.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);
  ASSERT_EQ(c.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 20);

  c.SetToEnd();
  ASSERT_EQ(c.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);
  // Stands on n = 10; the prior step then leaves by the front, and the next step returns 10 again.
  c.SetToRecNo(1);
  EXPECT_EQ(c.GetPriorRecord(buffer.data()), KORALT_BOF);
  EXPECT_TRUE(AllZero(buffer));
  EXPECT_EQ(c.GetCurRecord(nullptr), KORALT_BOF);
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 10);
}

TEST_F(CursorTest, SetToRecNoStandsOnTheNumberOrBeyondTheEnds) {
  std::vector<std::int32_t> values;
  for (int i = 0; i < 300; ++i) values.push_back((i * 37) % 300);  // a permutation of 0..299
  Fill(values);
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  auto buffer = Buffer(c);

  // Record number 0 puts the cursor before the first record and reports false; the next step then
  // gives the lowest key.
  EXPECT_FALSE(c.SetToRecNo(0));
  EXPECT_TRUE(c.AtBOF());
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 0);

  // 301 is one past the 300 records, so the cursor goes beyond the end and a prior step gives the
  // highest key, 299.
  EXPECT_FALSE(c.SetToRecNo(301));
  EXPECT_TRUE(c.AtEOF());
  ASSERT_EQ(c.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 299);

  for (std::uint32_t k : {1u, 2u, 77u, 78u, 150u, 299u, 300u}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(c.SetToRecNo(k));
    EXPECT_EQ(c.GetRecNo(), k);
    ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
    // Each n from 0 to 299 occurs once, so the k-th record in byN order holds n = k - 1. For
    // example, k = 78 gives n = 77.
    EXPECT_EQ(NOf(c, buffer.data()), static_cast<std::int32_t>(k - 1));
  }
  EXPECT_EQ(c.GetRecordCount(), 300u);
}

TEST_F(CursorTest, EqualKeysAreVisitedInRecordIdOrderWithDistinctBookmarks) {
  std::vector<Row> rows;
  {
    TableWriter writer(Theirs());
    for (int i = 0; i < 4; ++i) rows.push_back(writer.Insert(5));
    writer.Insert(1);
    // Free the first slot so that the next record, with the highest id,
    // takes the lowest physical number.
    writer.Delete(rows[0].Physical);
    rows.erase(rows.begin());
    rows.push_back(writer.Insert(5));
  }
  // Id order and physical order now disagree, so the visit order checked below shows that ties
  // follow RecordID and not the physical number.
  ASSERT_LT(rows.back().Physical, rows.front().Physical);
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  auto buffer = Buffer(c);
  // Record 1 is the single n = 1 record, so the equal keys take numbers 2 to 5. This is why the
  // check further on expects i + 2.
  c.SetToRecNo(1);  // n = 1
  std::vector<std::vector<std::uint8_t>> bookmarks;
  for (const Row& row : rows) {
    ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
    EXPECT_EQ(RecordIdOf(buffer), row.Id);
    EXPECT_EQ(c.GetPhysicalRecordNumber(), row.Physical);
    bookmarks.emplace_back(c.BookmarkSize());
    c.GetBookmark(bookmarks.back().data());
  }
  for (std::size_t i = 1; i < bookmarks.size(); ++i) {
    // Bookmarks of equal keys still order as the walk does, although the last one holds the lowest
    // physical number.
    EXPECT_EQ(c.CompareBookmarks(bookmarks[i - 1].data(), bookmarks[i].data()), -1);
    EXPECT_EQ(c.CompareBookmarks(bookmarks[i].data(), bookmarks[i - 1].data()), 1);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(c.SetToBookmark(bookmarks[i].data()));
    ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
    EXPECT_EQ(RecordIdOf(buffer), rows[i].Id);
    EXPECT_EQ(c.GetRecNo(), i + 2);
    EXPECT_EQ(c.CompareBookmarks(bookmarks[i].data(), bookmarks[i].data()), 0);
  }
}

TEST_F(CursorTest, SetIndexNameKeepsTheRecordAndRefusesUnknownNames) {
  Fill({30, 10, 20});
  TDataCursor& c = Open();
  auto buffer = Buffer(c);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);  // id 1, n 30
  // The name is matched regardless of case and reported as stored. n = 30 is the largest of the
  // three values, so it becomes record 3 in byN order.
  c.SetIndexName("BYN");
  EXPECT_EQ(c.ActiveIndex(), 1);
  EXPECT_EQ(c.IndexName(), "byN");
  EXPECT_EQ(c.KeyLength(), 9);
  EXPECT_EQ(c.GetRecNo(), 3u);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);

  for (const char* name : {"missing", "Sys Text"}) {
    SCOPED_TRACE(name);
    // A refused name records itself in the error context and leaves the index and the record
    // number as they were.
    EXPECT_EQ(CodeOf([&] { c.SetIndexName(name); }), KORALT_INVALIDINDEXNAME);
    EXPECT_EQ(CurrentErrorContext().Texts.IndexName, name);
    EXPECT_EQ(c.IndexName(), "byN");
    EXPECT_EQ(c.GetRecNo(), 3u);
  }
  c.SetIndexName("");  // the primary index
  EXPECT_EQ(c.ActiveIndex(), 0);
  // In RecordID order the same record, id 1, is first.
  EXPECT_EQ(c.GetRecNo(), 1u);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);
}

TEST_F(CursorTest, StrictCursorSeesAnotherProcessInsertBeforeItsRecord) {
  session_.StrictChangeDetection = true;
  Fill({10, 20, 30});
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  auto buffer = Buffer(c);
  ASSERT_TRUE(c.SetToRecNo(2));
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  const std::int32_t id = RecordIdOf(buffer);
  {
    TableWriter writer(Theirs());
    writer.Insert(5);
  }
  // The inserted n = 5 sorts before 20, so the record keeps its id but moves from number 2 to 3,
  // and the count grows to 4.
  EXPECT_EQ(c.GetRecNo(), 3u);
  EXPECT_EQ(c.GetRecordCount(), 4u);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(RecordIdOf(buffer), id);
  EXPECT_FALSE(c.Table().HoldsReadLock());  // the bracket gave it back
}

// Another process deletes the record the cursor stands on (n = 20, between
// 10 and 30): the next operation goes on from where the record was.
TEST_F(CursorTest, AnotherProcessDeletingTheCurrentRecord) {
  struct Case {
    const char* Name;
    bool Strict;
    // Pointer to the navigation method under test, so that each case runs through the same steps.
    std::uint16_t (TDataCursor::*Op)(std::uint8_t*);
    std::int32_t Expected;
  };
  const Case cases[] = {
      {"next, strict", true, &TDataCursor::GetNextRecord, 30},
      {"prior, strict", true, &TDataCursor::GetPriorRecord, 10},
      {"next, lazy", false, &TDataCursor::GetNextRecord, 30},
      {"prior, lazy", false, &TDataCursor::GetPriorRecord, 10},
  };
  std::vector<Row> rows = Fill({10, 20, 30, 40});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    session_.StrictChangeDetection = test.Strict;
    TDataCursor& c = Open();
    c.SetIndexName("byN");
    auto buffer = Buffer(c);
    ASSERT_TRUE(c.SetToRecNo(2));
    {
      TableWriter writer(Theirs());
      writer.Delete(rows[1].Physical);
    }
    // Without strict detection the change is noticed when a read misses
    // the cache; dropping it here stands for the cache having moved on.
    if (!test.Strict) c.Table().DiscardBuffers();
    // The deleted record sat between 10 and 30, so next lands on 30 and prior on 10.
    ASSERT_EQ((c.*test.Op)(buffer.data()), 0);
    EXPECT_EQ(NOf(c, buffer.data()), test.Expected);
    {
      TableWriter writer(Theirs());
      // Putting 20 back gives the next case the same four values; rows[1] is replaced because the
      // record may get another physical number.
      rows[1] = writer.Insert(20);
    }
    c.Close();
  }
  session_.StrictChangeDetection = true;
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  auto buffer = Buffer(c);
  ASSERT_TRUE(c.SetToRecNo(2));
  {
    TableWriter writer(Theirs());
    writer.Delete(rows[1].Physical);
  }
  // With 20 gone, the current record becomes the following one, 30, which is now number 2.
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);
  EXPECT_EQ(c.GetRecNo(), 2u);
}

TEST_F(CursorTest, RefreshPicksUpChangesOfAnotherProcess) {
  Fill({10, 20});
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  ASSERT_TRUE(c.SetToRecNo(2));
  {
    TableWriter writer(Theirs());
    writer.Insert(1);
    writer.Insert(2);
  }
  // Without strict detection, Refresh is what brings in the two inserts. Both sort before 20, so
  // 20 moves from number 2 to 2 + 2 = 4.
  c.Refresh();
  EXPECT_EQ(c.GetRecordCount(), 4u);
  EXPECT_EQ(c.GetRecNo(), 4u);
  auto buffer = Buffer(c);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 20);
}

TEST_F(CursorTest, SetToCursorFollowsAnotherCursorAcrossIndexes) {
  Fill({30, 10, 20});
  TDataCursor& by_id = Open();
  TDataCursor& by_n = Open();
  by_n.SetIndexName("byN");
  auto buffer = Buffer(by_n);
  // In id order the values are 30, 10, 20; in byN order they are 10, 20, 30, so the same record is
  // number 2 there.
  by_id.SetToRecNo(3);  // n = 20
  by_n.SetToCursor(by_id);
  EXPECT_EQ(by_n.GetRecNo(), 2u);
  ASSERT_EQ(by_n.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(by_n, buffer.data()), 20);

  // A record of another table with a key this order lacks.
  TDataTable& copy = dir_->CreateTable("copy", ItemsStructure());
  {
    TableWriter writer(copy);
    writer.Insert(15);
  }
  dir_->CloseTable(copy);
  // A null directory means the fixture's own directory, dir_.
  TDataCursor& other = Open({}, nullptr, "copy");
  other.SetIndexName("byN");
  other.SetToRecNo(1);
  // The other cursor's record, n = 15, is not in this table, so the move is refused.
  EXPECT_EQ(CodeOf([&] { by_n.SetToCursor(other); }), KORALT_RECNOTFOUND);
  ASSERT_EQ(by_n.GetCurRecord(buffer.data()), 0);  // stands on the place reached
  EXPECT_EQ(NOf(by_n, buffer.data()), 20);
}

TEST_F(CursorTest, SetToBookmarkOfAGoneRecordTakesTheNearestFollowing) {
  std::vector<Row> rows = Fill({10, 20, 30});
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  c.SetToRecNo(2);
  std::vector<std::uint8_t> bookmark(c.BookmarkSize());
  c.GetBookmark(bookmark.data());
  {
    TableWriter writer(Theirs());
    writer.Delete(rows[1].Physical);
  }
  // Refresh makes the cursor see the delete before the bookmark is used.
  c.Refresh();
  c.SetToRecNo(1);
  // The bookmarked record is gone: the call reports false yet moves on to the following key, 30.
  EXPECT_FALSE(c.SetToBookmark(bookmark.data()));
  auto buffer = Buffer(c);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);
  c.SetToRecNo(1);
  // With true as the second argument the call reports success for the same landing, record number
  // 2.
  EXPECT_TRUE(c.SetToBookmark(bookmark.data(), true));
  EXPECT_EQ(c.GetRecNo(), 2u);
}

TEST_F(CursorTest, LockingForEditComparesTheRecordHash) {
  std::vector<Row> rows = Fill({10, 20});
  // Each pass writes a new n (11, then 12), so the stored RecordHash always differs from the one
  // the cursor read.
  std::int32_t changed_n = 10;
  for (TLockProtocol protocol : {TLockProtocol::lpPessimistic, TLockProtocol::lpOptimistic}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    session_.LockProtocol = protocol;
    TDataCursor& c = Open();
    const bool pessimistic = protocol == TLockProtocol::lpPessimistic;
    c.SetToRecNo(1);
    auto buffer = Buffer(c);
    ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
    ASSERT_EQ(c.GetCurRecord(buffer.data(), true), 0);
    EXPECT_EQ(c.OldRecord(), c.CurrentRecord());
    EXPECT_EQ(c.Table().IsRecordLocked(rows[0].Physical), pessimistic);
    // Dropped here so that the check after the failed edit read shows that call leaves no lock.
    if (pessimistic) c.Table().UnlockRecord(rows[0].Physical);

    {
      TableWriter writer(Theirs());
      writer.Update(rows[0].Physical, ++changed_n);
    }
    // The cursor must read the record again to see the new hash.
    c.Table().DiscardBuffers();
    // The hash no longer matches the record read earlier; the edit read fails and releases the
    // record lock and the read lock.
    EXPECT_EQ(CodeOf([&] { c.GetCurRecord(buffer.data(), true); }), KORALT_KEYORRECDELETED);
    EXPECT_FALSE(c.Table().IsRecordLocked(rows[0].Physical));
    EXPECT_FALSE(c.Table().HoldsReadLock());
    c.Close();
  }
}

// Nobody else opens an exclusive table's files (not even another cursor of
// this directory), so a delete there locks no byte of the data file: it
// works with and without the cursor's own edit lock and leaves no lock.
TEST_F(CursorTest, ExclusiveDeleteLeavesNoRecordLock) {
  std::vector<Row> rows = Fill({10, 20, 30});
  // The second session's table object is closed first; otherwise an exclusive open would find the
  // files in use.
  other_dir().CloseTable(Theirs());
  other_tables_.clear();
  session_.LockProtocol = TLockProtocol::lpPessimistic;
  TDataCursor& c = Open({.Exclusive = true});
  EXPECT_EQ(CodeOf([&] { Open(); }), KORALT_OSEACCES);
  auto buffer = Buffer(c);
  c.SetToRecNo(1);
  ASSERT_EQ(c.GetCurRecord(buffer.data(), true), 0);
  EXPECT_TRUE(c.Table().IsRecordLocked(rows[0].Physical));
  c.DeleteRecord(buffer.data());
  EXPECT_FALSE(c.Table().IsRecordLocked(rows[0].Physical));
  // With 10 deleted, record 1 is now n = 20.
  c.SetToRecNo(1);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 20);
  c.DeleteRecord(buffer.data());
  EXPECT_FALSE(c.Table().IsRecordLocked(rows[1].Physical));
  EXPECT_EQ(c.GetRecordCount(), 1u);
  c.Close();
  TDataCursor& reader = Open();
  // A new shared cursor sees the single remaining record once the exclusive cursor is closed.
  EXPECT_EQ(reader.GetRecordCount(), 1u);
}

TEST_F(CursorTest, ReadBracketAlwaysGivesTheReadLockBack) {
  session_.StrictChangeDetection = true;
  Fill({1, 2, 3});
  TDataCursor& c = Open();
  {
    TDataCursor::TReadGuard outer(c);
    EXPECT_TRUE(c.Table().HoldsReadLock());
    c.GetNextRecord(nullptr);  // nested: the outer bracket keeps the lock
    EXPECT_TRUE(c.Table().HoldsReadLock());
  }
  EXPECT_FALSE(c.Table().HoldsReadLock());
  // An error raised inside a bracket still ends it with the read lock released.
  EXPECT_EQ(CodeOf([&] {
              TDataCursor::TReadGuard guard(c);
              RaiseTableError(KORALT_INDEXCORRUPT, "items");
            }),
            KORALT_INDEXCORRUPT);
  EXPECT_FALSE(c.Table().HoldsReadLock());
}

TEST_F(CursorTest, FirstOpenChecksTheHeaders) {
  // The index header's first free page beyond the file.
  {
    FilePatch patch(tmp_.Path("items.idx"));
    patch.PutI32(25, 99999);
  }
  TDataCursor cursor(*dir_);
  // A failed open leaves the cursor closed and no table object registered in the directory.
  EXPECT_EQ(CodeOf([&] { cursor.Open("items"); }), KORALT_HEADERCORRUPT);
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_EQ(dir_->FindTable("items"), nullptr);
  // Skipping the header check lets the same damaged file open.
  cursor.Open("items", {.CheckHeaders = false});
  EXPECT_TRUE(cursor.IsOpen());
}

TEST_F(CursorTest, CursorsOfAClosedDirectoryAreClosedNotLeftDangling) {
  Fill({1, 2, 3});
  TDataSession session(engine_);
  TDataDirectory& dir = session.OpenDataDir("db", tmp_.Directory());
  auto open = std::make_unique<TDataCursor>(dir);
  open->Open("items");
  auto never_opened = std::make_unique<TDataCursor>(dir);
  // The session's cursors are closed with the directory, including one that was never opened.
  session.CloseDataDir(dir);  // the last close: the directory object goes
  for (TDataCursor* c : {open.get(), never_opened.get()}) {
    EXPECT_FALSE(c->IsOpen());
    EXPECT_FALSE(c->HasDirectory());
    // After the directory is gone, every use reports KORALT_OSEBADF instead of touching it.
    EXPECT_EQ(CodeOf([&] { c->GetNextRecord(nullptr); }), KORALT_OSEBADF);
    EXPECT_EQ(CodeOf([&] { c->SetToBegin(); }), KORALT_OSEBADF);
    EXPECT_EQ(CodeOf([&] { c->Open("items"); }), KORALT_OSEBADF);
    EXPECT_EQ(CodeOf([&] { c->Directory(); }), KORALT_OSEBADF);
    c->Close();
  }
  // Its table was closed with it: nothing of this process holds it.
  other_dir().CloseTable(Theirs());
  other_tables_.clear();
  // An exclusive open succeeds only because no table object of this process still holds the files.
  TDataTable& table = dir_->OpenTable("items", {.Exclusive = true});
  dir_->CloseTable(table);
  open.reset();  // destroyed after its directory: touches nothing freed
  never_opened.reset();
}

// A navigation that fails part way (here the read lock is refused when the
// record has to be read) gives the cursor back where it stood.
TEST_F(CursorTest, FailedNavigationLeavesTheCursorWhereItWas) {
  std::vector<std::int32_t> values;
  for (std::int32_t n = 1; n <= 30; ++n) values.push_back(n * 10);
  // Values 10, 20, ..., 300, so record k holds n = 10k.
  Fill(values);
  struct Case {
    const char* name;
    std::function<void(TDataCursor&)> move;
  };
  const std::vector<Case> cases = {
      {"SetToRecNo", [](TDataCursor& c) { c.SetToRecNo(25); }},
      {"SetToEnd", [](TDataCursor& c) { c.SetToEnd(); }},
      {"GetNextRecord", [](TDataCursor& c) { c.GetNextRecord(nullptr); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TDataCursor& c = Open();
    // Stands on n = 30, the place every case must come back to.
    ASSERT_TRUE(c.SetToRecNo(3));
    auto before = Buffer(c);
    ASSERT_EQ(c.GetCurRecord(before.data()), 0);
    // The index is in the cache, the records are not; another session
    // holds the write lock.
    c.Table().DataFile().DropBuffers();
    Theirs().WriteLock();
    // The SetUp retry counts bound how long the refused read lock is retried before the move gives
    // up.
    EXPECT_EQ(CodeOf([&] { test.move(c); }), KORALT_READLOCK);
    EXPECT_EQ(c.GetRecNo(), 3u);
    EXPECT_FALSE(c.AtBOF());
    EXPECT_FALSE(c.AtEOF());
    // The record image kept by the cursor is still the one read before the failed move.
    EXPECT_EQ(c.CurrentRecord(), std::vector<std::uint8_t>(before.begin(), before.end()));
    EXPECT_FALSE(c.Table().HoldsReadLock());
    Theirs().WriteUnlock();
    auto after = Buffer(c);
    ASSERT_EQ(c.GetCurRecord(after.data()), 0);
    EXPECT_EQ(NOf(c, after.data()), 30);
    // Once the lock is free the walk goes on from 30 to 40, as if the failed move never happened.
    ASSERT_EQ(c.GetNextRecord(after.data()), 0);
    EXPECT_EQ(NOf(c, after.data()), 40);
    c.Close();
  }
}

}  // namespace
}  // namespace koralt::testing
