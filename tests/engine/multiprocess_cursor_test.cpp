// A cursor in this process, a writer in a forked one: the cursor sees the
// writer's change at its next operation.

#include <gtest/gtest.h>

#include "child_process.h"
#include "cursor_fixture.h"
#include "engine/cursor/data_cursor.h"

namespace koralt::testing {
namespace {

// Runs `write` in a child process with an engine of its own.
void InAnotherProcess(const std::string& directory, std::function<void(TableWriter&)> write) {
  ChildProcess child({[directory, write] {
    TDataEngine engine;
    engine.Activate();
    TDataSession session(engine);
    TDataDirectory& dir = session.OpenDataDir("db", directory);
    TDataTable& table = dir.OpenTable("items");
    {
      TableWriter writer(table);
      write(writer);
    }
    dir.CloseTable(table);
    return 'w';
  }});
  ASSERT_EQ(child.Next(), 'w');
}

TEST_F(CursorTest, StrictCursorSeesAnInsertOfAnotherProcessAtItsNextOperation) {
  session_.StrictChangeDetection = true;
  Fill({10, 20, 30});
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  auto buffer = Buffer(c);
  ASSERT_TRUE(c.SetToRecNo(2));
  InAnotherProcess(tmp_.Directory(), [](TableWriter& w) { w.Insert(5); });
  EXPECT_EQ(c.GetRecNo(), 3u);
  EXPECT_EQ(c.GetRecordCount(), 4u);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 20);
}

TEST_F(CursorTest, LazyCursorSeesAnotherProcessAtItsNextCacheMiss) {
  session_.StrictChangeDetection = false;
  std::vector<Row> rows = Fill({10, 20, 30, 40});
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  auto buffer = Buffer(c);
  ASSERT_TRUE(c.SetToRecNo(2));
  std::uint32_t gone = rows[1].Physical;
  InAnotherProcess(tmp_.Directory(), [gone](TableWriter& w) { w.Delete(gone); });
  // The cache has moved on by the time the cursor reads again.
  c.Table().DiscardBuffers();
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);
  EXPECT_EQ(c.GetRecordCount(), 3u);
}

// The cursor waits for a record another process holds; meanwhile that
// process changes the record. Whatever the change detection, the wait ends
// with the read lock taken again and the change seen: the edit is refused
// rather than made on the stale record.
TEST_F(CursorTest, ARecordChangedWhileWaitingForItsLockIsNotReturnedStale) {
  std::vector<Row> rows = Fill({10, 20});
  const std::uint32_t record = rows[0].Physical;
  engine_.TableReadLockRetryCount = 32768;  // the writer holds the table for a moment
  session_.LockRetryCount = 250;
  session_.LockWaitTime = 4;
  std::int32_t next_n = 100;
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lazy");
    session_.StrictChangeDetection = strict;
    const std::int32_t new_n = ++next_n;
    const std::string directory = tmp_.Directory();
    auto engine = std::make_shared<std::unique_ptr<TDataEngine>>();
    auto session = std::make_shared<std::unique_ptr<TDataSession>>();
    auto table = std::make_shared<TDataTable*>(nullptr);
    ChildProcess holder({[=] {
                           *engine = std::make_unique<TDataEngine>();
                           (*engine)->Activate();
                           *session = std::make_unique<TDataSession>(**engine);
                           *table = &(*session)->OpenDataDir("db", directory).OpenTable("items");
                           (*table)->LockRecord(record);
                           (*table)->ReadUnlock();
                           return 'l';
                         },
                         [=] {
                           {
                             TableWriter writer(**table);
                             writer.Update(record, new_n);
                           }
                           (*table)->UnlockRecord(record);
                           return 'u';
                         }});
    ASSERT_EQ(holder.Next(), 'l');
    TDataCursor& c = Open();
    ASSERT_TRUE(c.SetToRecNo(1));
    auto buffer = Buffer(c);
    ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
    holder.Start();  // changes the record while the cursor waits for it
    EXPECT_EQ(CodeOf([&] { c.GetCurRecord(buffer.data(), true); }), KORALT_KEYORRECDELETED);
    ASSERT_EQ(holder.Wait(), 'u');
    EXPECT_FALSE(c.Table().IsRecordLocked(record));
    EXPECT_FALSE(c.Table().HoldsReadLock());
    ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
    EXPECT_EQ(NOf(c, buffer.data()), new_n);
    ASSERT_EQ(c.GetCurRecord(buffer.data(), true), 0);
    EXPECT_TRUE(c.Table().IsRecordLocked(record));
    c.Table().UnlockRecord(record);
    c.Close();
  }
}

}  // namespace
}  // namespace koralt::testing
