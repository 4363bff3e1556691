// The dataset over a table cursor: events and their order, record numbers,
// counts, locate, fields, filters and record changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset_fixture.h"
#include "storage/errors.h"

namespace koralt::testing {
namespace {

// Each test gets its own directory and dataset. The event handlers append their names to events in
// the order they fire, and Take hands those back.
class DataSetCore : public ::testing::Test {
protected:
  // A closed dataset over "lyrics" holding `count` numbered rows; every
  // event it fires is recorded in `events`.
  TTableDataSet& Make(int count) {
    // The table is written before the dataset is opened, and the directory path serves as the
    // dataset's database name.
    WriteLyricsTable(dir_.Directory(), NumberedRows(count));
    data_.SetDatabaseName(dir_.Directory());
    // Each handler captures a string literal, whose static lifetime keeps the pointer valid for as
    // long as the handler lives.
    auto record = [this](const char* name) {
      return [this, name](TKORALTViewerDataset&) { events.push_back(name); };
    };
    data_.BeforeOpen = record("BeforeOpen");
    data_.AfterOpen = record("AfterOpen");
    data_.BeforeClose = record("BeforeClose");
    data_.AfterClose = record("AfterClose");
    data_.BeforeScroll = record("BeforeScroll");
    data_.AfterScroll = record("AfterScroll");
    data_.BeforeInsert = record("BeforeInsert");
    data_.AfterInsert = record("AfterInsert");
    data_.BeforeEdit = record("BeforeEdit");
    data_.AfterEdit = record("AfterEdit");
    data_.BeforePost = record("BeforePost");
    data_.AfterPost = record("AfterPost");
    data_.BeforeDelete = record("BeforeDelete");
    data_.AfterDelete = record("AfterDelete");
    data_.BeforeCancel = record("BeforeCancel");
    data_.AfterCancel = record("AfterCancel");
    return data_;
  }
  // std::exchange empties events, so each check sees only the events fired since the previous
  // Take.
  std::vector<std::string> Take() { return std::exchange(events, {}); }
  std::string Number() { return data_.FieldByName("number").AsString(); }

  std::vector<std::string> events;
  TestDirectory dir_;
  TTableDataSet data_;
};

using Events = std::vector<std::string>;

TEST_F(DataSetCore, OpenAndCloseFireTheirEventsInOrder) {
  TTableDataSet& d = Make(3);
  d.Open();
  EXPECT_EQ(Take(), (Events{"BeforeOpen", "AfterOpen", "AfterScroll"}));
  EXPECT_EQ(d.State(), TDataSetState::dsBrowse);
  EXPECT_TRUE(d.Bof());
  // NumberedRows writes 30, 20, 10 in that order, yet the first record is 10, so records come back
  // ordered by number and not by insertion order.
  EXPECT_EQ(Number(), "10");
  d.Close();
  EXPECT_EQ(Take(), (Events{"BeforeClose", "AfterClose"}));
  EXPECT_EQ(d.State(), TDataSetState::dsInactive);
  // A closed dataset reports empty, with a record count of 0.
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(d.RecordCount(), 0);
}

// With no record to stand on, Open fires no AfterScroll, Eof is set, and a field reads as empty
// text.
TEST_F(DataSetCore, AnEmptyTableOpensWithoutAfterScroll) {
  TTableDataSet& d = Make(0);
  d.Open();
  EXPECT_EQ(Take(), (Events{"BeforeOpen", "AfterOpen"}));
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_TRUE(d.Eof());
  EXPECT_EQ(d.FieldByName("poem").AsString(), "");
}

// Each step gives the move, the events it fires, the number it lands on and the Eof flag
// afterwards.
TEST_F(DataSetCore, ScrollEventsFollowTheMoves) {
  TTableDataSet& d = Make(3);
  d.Open();
  Take();
  const struct {
    const char* Move;
    Events Fired;
    const char* Number;
    bool Eof;
  } steps[] = {
      {"First", {"BeforeScroll", "AfterScroll"}, "10", false},  // even where it stands
      {"Prior", {"BeforeScroll"}, "10", false},                 // at the beginning: nothing more
      {"Last", {"BeforeScroll", "AfterScroll"}, "30", true},
      {"Next", {"BeforeScroll"}, "30", true},                   // at the end: nothing more
      {"Prior", {"BeforeScroll", "AfterScroll"}, "20", false},
      {"Next", {"BeforeScroll", "AfterScroll"}, "30", false},
      {"Next", {"BeforeScroll", "AfterScroll"}, "30", true},    // no record after: the flag
  };
  // BeforeScroll fires on every move. AfterScroll fires when the move changes the record or sets
  // Eof: the first Next on the last record fires both and sets Eof, while a second Next fires only
  // BeforeScroll.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Move);
    const std::string move = step.Move;
    if (move == "First") d.First();
    if (move == "Last") d.Last();
    if (move == "Next") d.Next();
    if (move == "Prior") d.Prior();
    EXPECT_EQ(Take(), step.Fired);
    EXPECT_EQ(Number(), step.Number);
    EXPECT_EQ(d.Eof(), step.Eof);
  }
}

TEST_F(DataSetCore, RecNoReadsAndMovesWithClamping) {
  TTableDataSet& d = Make(567);
  d.Open();
  EXPECT_EQ(d.RecordCount(), 567);
  d.Last();
  EXPECT_EQ(d.RecNo(), 567);
  Take();
  // Setting RecNo to the current position fires no events.
  d.SetRecNo(567);
  EXPECT_EQ(Take(), Events{});
  // RecNo is 1-based, so record 5 of the ordered rows has number 50.
  d.SetRecNo(5);
  EXPECT_EQ(Number(), "50");
  EXPECT_EQ(Take(), (Events{"BeforeScroll", "AfterScroll"}));
  // Out-of-range values are clamped: 0 becomes 1 and 100000 becomes 567, whose number is 5670.
  d.SetRecNo(0);
  EXPECT_EQ(d.RecNo(), 1);
  EXPECT_EQ(Take(), (Events{"BeforeScroll", "AfterScroll"}));
  d.SetRecNo(100000);
  EXPECT_EQ(d.RecNo(), 567);
  EXPECT_EQ(Number(), "5670");
}

// A failed Locate still fires BeforeScroll but keeps the record and fires no AfterScroll, while a
// successful one fires both.
TEST_F(DataSetCore, LocateFindsOrLeavesTheRecordAlone) {
  TTableDataSet& d = Make(10);
  d.Open();
  d.SetRecNo(4);
  Take();
  EXPECT_FALSE(d.Locate("number", "55"));
  EXPECT_EQ(d.RecNo(), 4);
  EXPECT_EQ(Take(), Events{"BeforeScroll"});
  EXPECT_TRUE(d.Locate("number", "70"));
  EXPECT_EQ(d.RecNo(), 7);
  EXPECT_EQ(Number(), "70");
  EXPECT_EQ(Take(), (Events{"BeforeScroll", "AfterScroll"}));
  // After a failed Locate the dataset still steps from where it stood.
  EXPECT_FALSE(d.Locate("number", "5"));
  // From record 7 (number 70), Next lands on 80.
  d.Next();
  EXPECT_EQ(Number(), "80");
}

// Each bad field list raises an EDatabaseError with its own text: a memo field, an empty list, an
// unknown field, and 129 names built below, which is more than the limit.
TEST_F(DataSetCore, LocateRefusesMemoFieldsAndTooManyOrNoFields) {
  TTableDataSet& d = Make(2);
  d.Open();
  const struct {
    std::string Fields;
    const char* Message;
  } cases[] = {
      {"poem", "Blob field 'poem' not allowed in locate or lookup"},
      {"", "No fields specified for locate"},
      {[] {
         // The result is "number" followed by 128 more ";number", 129 names in all.
         std::string many = "number";
         for (int i = 0; i < 128; ++i) many += ";number";
         return many;
       }(),
       "Too many fields for locate"},
      {"verse", "Field 'verse' not found"},
  };
  for (const auto& c : cases) {
    try {
      d.Locate(c.Fields, std::vector<std::string>{"x"});
      ADD_FAILURE() << c.Message;
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

TEST_F(DataSetCore, FieldsAreTypedByTheRecordLayout) {
  const std::string poem(70000, 'x');  // a memo longer than any buffer
  WriteLyricsTable(dir_.Directory(), {{1, "a\r\nb"}, {2, poem}});
  // Make(0) writes no further rows, so the dataset sees the two rows written just above.
  TTableDataSet& d = Make(0);
  d.Open();
  // The field types come from the record layout, and the memo keeps CR LF as well as its full
  // 70000 characters.
  EXPECT_EQ(d.FieldCount(), 2);
  EXPECT_EQ(d.FieldByName("number").DataType(), TFieldType::ftInteger);
  EXPECT_EQ(d.FieldByName("poem").DataType(), TFieldType::ftMemo);
  EXPECT_EQ(d.FieldByName("number").AsInteger(), 1);
  EXPECT_EQ(d.FieldByName("poem").AsString(), "a\r\nb");
  d.Next();
  EXPECT_EQ(d.FieldByName("poem").AsString(), poem);
  EXPECT_FALSE(d.FieldByName("poem").IsNull());
}

// The filter expression takes effect at Open: the first record is 60, and the count is 5 while the
// engine's FilterRecordCounts is on.
TEST_F(DataSetCore, FilterCountsFollowFilterRecordCounts) {
  TTableDataSet& d = Make(10);
  d.SetFilter("number > 50");
  d.SetFiltered(true);
  d.Open();
  EXPECT_EQ(Number(), "60");
  EXPECT_EQ(d.RecordCount(), 5);
  // With the flag off, RecordCount gives the unfiltered 10. The flag lives on the global engine,
  // so it is set back at once.
  TKORALTEngine::Global().FilterRecordCounts = false;
  EXPECT_EQ(d.RecordCount(), 10);
  TKORALTEngine::Global().FilterRecordCounts = true;
  // Switching the filter off moves to the first record of the whole table.
  Take();
  d.SetFiltered(false);
  EXPECT_EQ(Number(), "10");
  EXPECT_EQ(Take(), (Events{"BeforeScroll", "AfterScroll"}));
  EXPECT_EQ(d.RecordCount(), 10);
}

// Filtered with no filter text keeps every record. Installing a handler re-filters and moves to
// the first accepted record, so from Last (60) the dataset goes to 20.
TEST_F(DataSetCore, FilterRecordHandlerDecidesAndChangingItMovesToTheFirst) {
  TTableDataSet& d = Make(6);
  d.Open();
  d.SetFiltered(true);
  d.Last();
  d.SetOnFilterRecord([](TKORALTDataSet& ds, bool& accept) {
    accept = ds.FieldByName("number").AsInteger() % 20 == 0;
  });
  EXPECT_EQ(Number(), "20");
  std::vector<std::string> seen;
  for (d.First(); !d.Eof(); d.Next()) seen.push_back(Number());
  EXPECT_EQ(seen, (std::vector<std::string>{"20", "40", "60"}));
  // The text filter and the handler apply together: number < 50 keeps 10 to 40, the handler keeps
  // 20, 40 and 60, and only 20 and 40 remain, so the count is 2.
  d.SetFilter("number < 50");
  EXPECT_EQ(d.RecordCount(), 2);
}

// An inserted record has RecNo -1 until Post. After Post it takes its place by number, so 25 sits
// between 20 and 30 at RecNo 3.
TEST_F(DataSetCore, InsertEditAndDeleteGoThroughTheCursor) {
  TTableDataSet& d = Make(3);
  d.Open();
  Take();
  d.Insert();
  EXPECT_EQ(d.State(), TDataSetState::dsInsert);
  EXPECT_EQ(d.RecNo(), -1);
  d.FieldByName("number").SetAsInteger(25);
  d.FieldByName("poem").SetAsString("new\r\nverse");
  d.Post();
  EXPECT_EQ(Take(), (Events{"BeforeInsert", "AfterInsert", "BeforePost", "AfterPost"}));
  EXPECT_EQ(d.RecordCount(), 4);
  EXPECT_EQ(d.RecNo(), 3);
  EXPECT_EQ(d.FieldByName("poem").AsString(), "new\r\nverse");

  d.Edit();
  d.FieldByName("poem").SetAsString("changed");
  EXPECT_EQ(d.FieldByName("poem").AsString(), "changed");
  // Cancel drops the edit, so the field reads the posted text again.
  d.Cancel();
  EXPECT_EQ(d.FieldByName("poem").AsString(), "new\r\nverse");
  d.Edit();
  d.FieldByName("poem").SetAsString("changed");
  d.Next();  // a move posts the edit first
  d.Prior();
  EXPECT_EQ(d.FieldByName("poem").AsString(), "changed");

  Take();
  // Deleting 25 fires the delete events and then AfterScroll onto the following record, 30, and
  // the count drops back to 3.
  d.Delete();
  EXPECT_EQ(Take(), (Events{"BeforeDelete", "AfterDelete", "AfterScroll"}));
  EXPECT_EQ(d.RecordCount(), 3);
  EXPECT_EQ(Number(), "30");
  // After Delete the dataset is back in browse state, so writing a field throws.
  try {
    d.FieldByName("number").SetAsInteger(1);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Table is not in edit or insert mode");
  }
}

// ReadOnly is passed through to the cursor's open options, so CanModify is false and both Edit and
// Insert throw.
TEST_F(DataSetCore, AReadOnlyCursorRefusesChanges) {
  TTableDataSet& d = Make(2);
  d.ReadOnly = true;
  d.Open();
  EXPECT_FALSE(d.CanModify());
  EXPECT_THROW(d.Edit(), EDatabaseError);
  EXPECT_THROW(d.Insert(), EDatabaseError);
}

// Two datasets on the same directory share one temporary database, which counts a reference for
// each of them.
TEST_F(DataSetCore, DatasetsOfOnePathShareOneTemporaryDatabaseThatStaysOpen) {
  Make(2);
  TTableDataSet other;
  other.SetDatabaseName(dir_.Directory());
  data_.Open();
  other.Open();
  ASSERT_NE(data_.Database(), nullptr);
  EXPECT_EQ(data_.Database(), other.Database());
  TKORALTDatabase* database = data_.Database();
  EXPECT_TRUE(database->Temporary());
  EXPECT_EQ(database->ReferenceCount(), 2);
  try {
    data_.SetDatabaseName("/elsewhere/");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this operation on an open dataset");
  }
  data_.Close();
  other.Close();
  // Close clears the dataset's Database pointer, while the database itself stays known to the
  // default session.
  EXPECT_EQ(data_.Database(), nullptr);
  // KeepConnections: the directory stays open for the next dataset.
  TKORALTDatabase* kept = TKORALTEngine::Global().DefaultSession().FindDatabase(dir_.Directory());
  ASSERT_EQ(kept, database);
  EXPECT_TRUE(kept->Connected());
  EXPECT_EQ(kept->ReferenceCount(), 0);
  // Closing the database closes the datasets using it.
  data_.Open();
  // Closing the kept database also deactivates the dataset that was opened on it again.
  kept->Close();
  EXPECT_FALSE(data_.Active());
}

// When the named table does not exist, Open throws the engine's error and leaves the dataset
// inactive, with no cursor and no database attached.
TEST_F(DataSetCore, AMissingTableIsTheEnginesErrorAndNoCursorStays) {
  TTableDataSet& d = Make(1);
  d.TableName = "quatrains";
  EXPECT_THROW(d.Open(), EKORALTEngineError);
  EXPECT_FALSE(d.Active());
  EXPECT_EQ(d.Cursor(), nullptr);
  EXPECT_EQ(d.Database(), nullptr);
}

}  // namespace
}  // namespace koralt::testing

namespace koralt::testing {
namespace {

// The first record's poem, "poem 10", is 7 bytes long.
TEST_F(DataSetCore, BlobStreamsReadWriteSeekAndTruncate) {
  TTableDataSet& d = Make(2);
  d.Open();
  {
    auto in = d.CreateBlobStream(d.FieldByName("poem"), TBlobStreamMode::bmRead);
    EXPECT_EQ(in->Size(), 7U);
    // text starts zeroed, so STREQ finds a terminator right after the 5 bytes that were read.
    char text[16] = {};
    in->Seek(2, TSeekOrigin::soBeginning);
    // After seeking to offset 2, only 5 of the 7 bytes remain, so a read of 16 returns 5.
    EXPECT_EQ(in->Read(text, 16), 5U);
    EXPECT_STREQ(text, "em 10");
    EXPECT_THROW(in->Write("x", 1), EDatabaseError);
  }
  try {
    // A write-mode stream needs the dataset in edit or insert state, just like a field write.
    d.CreateBlobStream(d.FieldByName("poem"), TBlobStreamMode::bmWrite);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Table is not in edit or insert mode");
  }
  d.Edit();
  {
    auto out = d.CreateBlobStream(d.FieldByName("poem"), TBlobStreamMode::bmReadWrite);
    // Appending 9 bytes at the end gives 7 + 9 = 16, and truncating at offset 4 then leaves
    // "poem".
    out->Seek(0, TSeekOrigin::soEnd);
    out->Write(" and more", 9);
    EXPECT_EQ(out->Size(), 16U);
    out->Seek(4, TSeekOrigin::soBeginning);
    out->Truncate();
  }
  // The stream is destroyed at the end of the block above, before Post stores the record.
  d.Post();
  EXPECT_EQ(d.FieldByName("poem").AsString(), "poem");
}

}  // namespace
}  // namespace koralt::testing
