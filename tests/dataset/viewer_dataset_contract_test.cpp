// The rules the viewer relies on, written once for every implementation of
// its query interface: record numbers, when AfterScroll runs and when it does
// not, the end flags, Locate, fields by name, parameters, failures.
//
// Each implementation enters the suite as one line of the instantiation at
// the end: a name and a function that makes the table `lyrics` (fields
// `number` and `poem`) with the given rows and a closed query whose database
// is the place that table lives in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dataset/koralt_query.h"
#include "dataset/memory_query.h"
#include "dataset_fixture.h"
#include "dataset/viewer_dataset.h"
#include "storage/errors.h"

namespace koralt {
namespace {

using TLyric = std::pair<std::string, std::string>;  // number, poem

// A query and whatever holds the table it reads (a directory on disk, say),
// kept for as long as the query lives.
struct TQueryUnderTest {
  std::shared_ptr<void> Table;
  std::unique_ptr<TKORALTViewerDataset> Query;
};

struct TImplementation {
  const char* Name;
  TQueryUnderTest (*Make)(const std::vector<TLyric>& rows);
};

void PrintTo(const TImplementation& implementation, std::ostream* out) {
  *out << implementation.Name;
}

TQueryUnderTest MemoryQueryOver(const std::vector<TLyric>& rows) {
  TMemoryTable lyrics;
  lyrics.FieldNames = {"number", "poem"};
  for (const auto& [number, poem] : rows) lyrics.Rows.push_back({number, poem});
  auto database = std::make_shared<TMemoryDatabase>();
  database->AddTable("lyrics", std::move(lyrics));
  TQueryUnderTest made{database, std::make_unique<TKORALTMemoryQuery>(database)};
  made.Query->SetDatabaseName("/data/");
  return made;
}

// The engine's query over "lyrics" written to a directory of its own.
// One directory per table (a test may make several), removed with the query.
TQueryUnderTest EngineQueryOver(const std::vector<TLyric>& rows) {
  static int made_count = 0;
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("koralt-contract-" + std::to_string(::getpid()) + "-" + std::to_string(++made_count));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  std::shared_ptr<void> directory(new std::filesystem::path(path), [](void* p) {
    auto* held = static_cast<std::filesystem::path*>(p);
    std::error_code ec;
    std::filesystem::remove_all(*held, ec);
    delete held;
  });
  std::vector<TLyricRow> lyrics;
  for (const auto& [number, poem] : rows) lyrics.push_back({std::stoi(number), poem});
  const std::string dir = path.string() + "/";
  testing::WriteLyricsTable(dir, lyrics);
  TQueryUnderTest made{directory, std::make_unique<TKORALTQuery>()};
  made.Query->SetDatabaseName(dir);
  return made;
}

// Rows numbered 10, 20, ... `count` * 10, stored in descending order so that
// ORDER BY has work to do; poem n reads "poem n".
std::vector<TLyric> Numbered(int count) {
  std::vector<TLyric> rows;
  for (int i = count; i >= 1; --i) rows.push_back({std::to_string(i * 10), "poem " + std::to_string(i * 10)});
  return rows;
}

const char* const kBrowse = "select * from lyrics order by number";

class ViewerDatasetContract : public ::testing::TestWithParam<TImplementation> {
protected:
  // Opens `sql` over `rows` in a fresh query (the previous one is gone);
  // `scrolls` counts its AfterScroll events from 0.
  TKORALTViewerDataset& Open(const std::vector<TLyric>& rows, const std::string& sql = kBrowse) {
    Prepare(rows, sql);
    query_.Query->Open();
    return *query_.Query;
  }
  // The same without opening, for parameters and failures.
  TKORALTViewerDataset& Prepare(const std::vector<TLyric>& rows, const std::string& sql) {
    query_ = GetParam().Make(rows);
    scrolls = 0;
    query_.Query->SQL().Add(sql);
    query_.Query->AfterScroll = [this](TKORALTViewerDataset&) { ++scrolls; };
    return *query_.Query;
  }
  std::string Number() const { return query_.Query->FieldByName("number").AsString(); }

  int scrolls = 0;

private:
  TQueryUnderTest query_;
};

TEST_P(ViewerDatasetContract, OpenPresentsTheOrderedRowsAndScrollsOnceUnlessEmpty) {
  TKORALTViewerDataset& q = Open(Numbered(5));
  EXPECT_TRUE(q.Active());
  EXPECT_EQ(q.RecordCount(), 5);
  EXPECT_EQ(q.RecNo(), 1);
  EXPECT_FALSE(q.Eof());
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_EQ(Number(), "10");
  EXPECT_EQ(q.FieldByName("poem").AsString(), "poem 10");
  EXPECT_EQ(scrolls, 1);

  TKORALTViewerDataset& empty = Open(Numbered(5), "select * from lyrics where poem like '%none%'");
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.Eof());
  EXPECT_EQ(empty.RecordCount(), 0);
  EXPECT_EQ(empty.FieldByName("poem").AsString(), "");
  EXPECT_EQ(scrolls, 0);
  empty.Close();
  EXPECT_TRUE(empty.IsEmpty());
}

// Every step of a walk: the move, where it leaves the query, and whether
// AfterScroll ran.
struct TStep {
  const char* Move;
  std::int32_t RecNo;
  bool Eof;
  bool Scrolled;
};

TEST_P(ViewerDatasetContract, MovesStopAtTheEndsAndScrollOnlyWhenTheyMove) {
  TKORALTViewerDataset& q = Open(Numbered(3));
  const TStep walk[] = {
      {"Prior", 1, false, false},  // just opened: already at the beginning
      {"Next", 2, false, true},
      {"Prior", 1, false, true},
      {"Prior", 1, false, true},   // from the first record: the beginning is reached
      {"Prior", 1, false, false},  // and then nothing moves
      {"First", 1, false, true},   // always, even where it stands
      {"First", 1, false, true},
      {"Prior", 1, false, false},  // right after First: nothing
      {"Last", 3, true, true},     // always; the end flag is set
      {"Last", 3, true, true},
      {"Next", 3, true, false},    // right after Last: nothing
      {"Prior", 2, false, true},
      {"Next", 3, false, true},
      {"Next", 3, true, true},     // from the last record: Eof, the record kept
      {"Next", 3, true, false},
      {"Prior", 2, false, true},
  };
  scrolls = 0;
  for (const TStep& step : walk) {
    SCOPED_TRACE(::testing::Message() << step.Move << " to " << step.RecNo);
    const int before = scrolls;
    const std::string move = step.Move;
    if (move == "First") q.First();
    if (move == "Last") q.Last();
    if (move == "Next") q.Next();
    if (move == "Prior") q.Prior();
    EXPECT_EQ(q.RecNo(), step.RecNo);
    EXPECT_EQ(Number(), std::to_string(step.RecNo * 10));
    EXPECT_EQ(q.Eof(), step.Eof);
    EXPECT_EQ(scrolls - before, step.Scrolled ? 1 : 0);
  }
}

TEST_P(ViewerDatasetContract, RecNoWritesMoveOnlyToAnotherRecord) {
  TKORALTViewerDataset& q = Open(Numbered(567));
  q.Last();
  EXPECT_EQ(q.RecNo(), 567);
  scrolls = 0;
  q.SetRecNo(567);  // unchanged: nothing happens
  EXPECT_EQ(scrolls, 0);
  q.SetRecNo(5);
  EXPECT_EQ(Number(), "50");
  EXPECT_EQ(scrolls, 1);
  q.SetRecNo(0);  // below 1: the first record, one event
  EXPECT_EQ(q.RecNo(), 1);
  EXPECT_EQ(scrolls, 2);
  q.SetRecNo(9999);  // beyond the end: the last record
  EXPECT_EQ(q.RecNo(), 567);
  EXPECT_EQ(scrolls, 3);
}

TEST_P(ViewerDatasetContract, NextUntilEofVisitsEveryRecordOnceInOrder) {
  TKORALTViewerDataset& q = Open(Numbered(7));
  std::vector<std::string> seen;
  for (q.First(); !q.Eof(); q.Next()) seen.push_back(Number());
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "20", "30", "40", "50", "60", "70"}));
}

TEST_P(ViewerDatasetContract, LocateMovesAndScrollsOnlyWhenFound) {
  TKORALTViewerDataset& q = Open(Numbered(10));
  q.SetRecNo(4);
  scrolls = 0;
  EXPECT_FALSE(q.Locate("number", "55"));
  EXPECT_EQ(q.RecNo(), 4);
  EXPECT_EQ(scrolls, 0);
  EXPECT_TRUE(q.Locate("number", "70"));
  EXPECT_EQ(q.RecNo(), 7);
  EXPECT_EQ(Number(), "70");
  EXPECT_EQ(scrolls, 1);
}

TEST_P(ViewerDatasetContract, FieldsAreFoundWithoutRegardToCaseAndUnknownOnesNamed) {
  TKORALTViewerDataset& q = Open(Numbered(2));
  EXPECT_EQ(q.FieldByName("NUMBER").AsString(), "10");
  EXPECT_EQ(q.FieldByName("Poem").AsString(), "poem 10");
  try {
    q.FieldByName("verse");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'verse' not found");
  }
}

TEST_P(ViewerDatasetContract, MemoTextKeepsItsLineBreaks) {
  const std::string poem = "\xC8\xC7\xD1\xC7\xE4\r\n\xD3\xCD\xD1\r\n\r\n\xCF\xE1";
  TKORALTViewerDataset& q = Open({{"1", poem}});
  EXPECT_EQ(q.FieldByName("poem").AsString(), poem);
}

TEST_P(ViewerDatasetContract, SearchStatementTakesItsTwoParametersInOrder) {
  TKORALTViewerDataset& q = Prepare(
      Numbered(30), "select * from lyrics where (poem like :ss1 or poem like :ss2) order by number");
  ASSERT_EQ(q.Params().Count(), 2);
  EXPECT_EQ(q.Params()[0].Name(), "ss1");
  EXPECT_EQ(q.Params()[1].Name(), "ss2");
  q.Params()[0].SetAsString("%poem 20%");
  q.Params()[1].SetAsString("%poem 30%");
  q.Open();
  std::vector<std::string> seen;
  for (q.First(); !q.Eof(); q.Next()) seen.push_back(Number());
  EXPECT_EQ(seen, (std::vector<std::string>{"20", "30", "200", "300"}));

  // Changing the text closes the query.
  q.SQL().Clear();
  EXPECT_FALSE(q.Active());
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Params().Count(), 0);
}

TEST_P(ViewerDatasetContract, AMissingTableIsAnEngineFailureAndTheQueryStaysClosed) {
  TKORALTViewerDataset& q = Prepare(Numbered(1), "select * from quatrains order by number");
  EXPECT_THROW(q.Open(), EKORALTEngineError);
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(scrolls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Implementations, ViewerDatasetContract,
    ::testing::Values(TImplementation{"MemoryQuery", &MemoryQueryOver},
                      TImplementation{"EngineQuery", &EngineQueryOver}),
    [](const ::testing::TestParamInfo<TImplementation>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace koralt
