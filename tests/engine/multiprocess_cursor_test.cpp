// A cursor in this process, a writer in a forked one: the cursor sees the
// writer's change at its next operation.

#include <gtest/gtest.h>

#include "child_process.h"
#include "cursor_fixture.h"
#include "engine/data_cursor.h"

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

}  // namespace
}  // namespace koralt::testing
