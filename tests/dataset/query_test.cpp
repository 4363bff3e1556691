// The query component over the engine: the viewer's three statements,
// parameters, several statements in one text, and what the query leaves
// behind in the data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dataset/koralt_query.h"
#include "dataset_fixture.h"
#include "storage/errors.h"

namespace koralt::testing {
namespace {

// Returns the text of a thrown std::exception, or "(nothing raised)" when the action returns
// normally.
template <typename Fn>
std::string MessageOf(Fn&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// The rows of the fixture: numbers 1 to 6, a Persian word in some poems.
const std::string kDel = "\xCF\xE1";              // heart
const std::string kKhaste = "\xCE\xD3\xCA\xE5";   // weary
const std::string kNonJoiner = "\x9D";

// The rows are written out of number order, and each statement orders them by number. Rows 2, 4
// and 5 contain kDel; in row 4 it is followed by a blank and kKhaste, and in row 2 by kNonJoiner
// and kKhaste.
std::vector<TLyricRow> Fixture() {
  return {
      {4, "a " + kDel + " " + kKhaste + "\r\nb"},
      {1, "first\r\nsecond"},
      {2, kDel + kNonJoiner + kKhaste + " c"},
      {3, "nothing here"},
      {5, kDel + " x"},
      {6, "it's"},
  };
}

using Numbers = std::vector<std::string>;

class Query : public ::testing::Test {
protected:
  void SetUp() override {
    WriteLyricsTable(dir_.Directory(), Fixture());
    query_.SetDatabaseName(dir_.Directory());
  }
  // Walks from First to Eof and collects each row's number as text.
  std::vector<std::string> Walk(TKORALTQuery& q) {
    std::vector<std::string> out;
    for (q.First(); !q.Eof(); q.Next()) out.push_back(q.FieldByName("number").AsString());
    return out;
  }
  // Replaces the whole SQL text, opens the query and returns the numbers of its rows.
  std::vector<std::string> Run(const std::string& sql) {
    query_.SQL().Clear();
    query_.SQL().Add(sql);
    query_.Open();
    return Walk(query_);
  }
  // Name and contents of every file in the data directory.
  std::map<std::string, std::string> DataFiles() {
    // Reads each file in binary mode, so the comparisons are byte for byte.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      files[entry.path().filename().string()] = bytes.str();
    }
    return files;
  }

  TestDirectory dir_;
  TKORALTQuery query_;
};

TEST_F(Query, TheViewersThreeStatementsRunOnTheEngine) {
  EXPECT_EQ(Run("select * from lyrics order by number"), (Numbers{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(query_.RecordCount(), 6);
  query_.Last();
  EXPECT_EQ(query_.RecNo(), 6);
  EXPECT_EQ(query_.FieldByName("poem").AsString(), "it's");
  EXPECT_TRUE(query_.Locate("number", "4"));
  EXPECT_EQ(query_.FieldByName("poem").AsString(), "a " + kDel + " " + kKhaste + "\r\nb");

  EXPECT_EQ(Run("select * from lyrics where poem like '%" + kDel + "%' order by number"), (Numbers{"2", "4", "5"}));
  // Inside a quoted literal, a doubled quote stands for a single apostrophe, so only "it's"
  // matches.
  EXPECT_EQ(Run("select * from lyrics where poem like '%it''s%' order by number"), Numbers{"6"});

  query_.SQL().Clear();
  // Adding the text is enough to create the parameters, named in the order their markers appear.
  query_.SQL().Add("select * from lyrics where (poem like :ss1 or poem like :ss2) order by number");
  ASSERT_EQ(query_.Params().Count(), 2);
  EXPECT_EQ(query_.Params()[0].Name(), "ss1");
  EXPECT_EQ(query_.Params()[1].Name(), "ss2");
  query_.Params()[0].SetAsString("%" + kDel + " " + kKhaste + "%");
  query_.Params()[1].SetAsString("%" + kDel + kNonJoiner + kKhaste + "%");
  query_.Open();
  EXPECT_EQ(Walk(query_), (Numbers{"2", "4"}));
  EXPECT_EQ(query_.RecordCount(), 2);
}

TEST_F(Query, AnEmptyTextParameterIsNullAndMatchesNothing) {
  query_.SQL().Add("select * from lyrics where poem like :p order by number");
  query_.Params()[0].SetAsString("");
  query_.Open();
  EXPECT_TRUE(query_.IsEmpty());
  query_.Close();
  query_.Params()[0].SetAsString("%x   ");  // trailing blanks go
  query_.Open();
  // The empty string is treated as null and matches nothing. "%x   " loses its trailing blanks and
  // becomes "%x", and only row 5 ends in x.
  EXPECT_EQ(Walk(query_), Numbers{"5"});
}

// A ? marker next to :n gives two markers but only one parameter, so Open fails and the query
// stays inactive.
TEST_F(Query, MarkersWithoutParametersAndUntypedParametersAreRefused) {
  query_.SQL().Add("select * from lyrics where number = ? or number = :n");
  query_.Params()[0].SetAsInteger(1);
  const std::string count = MessageOf([&] { query_.Open(); });
  // The full message holds more than this phrase, so only its presence is checked.
  EXPECT_NE(count.find("does not match the number of parameters"), std::string::npos) << count;
  EXPECT_FALSE(query_.Active());

  query_.SQL().Clear();
  query_.SQL().Add("select * from lyrics where number = :n");
  // A parameter with no value set has no type and is refused until SetAsInteger gives it one.
  EXPECT_EQ(MessageOf([&] { query_.Open(); }), "No parameter type for parameter 'n'");
  query_.Params()[0].SetAsInteger(3);
  query_.Open();
  EXPECT_EQ(Walk(query_), Numbers{"3"});
}

TEST_F(Query, StatementsRunInOrderAndTheLastResultIsPresented) {
  int executed = 0;
  query_.AfterExecute = [&](TKORALTViewerDataset&) { ++executed; };
  EXPECT_EQ(Run("select * from lyrics where number < 3;\r\n /* then */ select * from lyrics where number > 4 "
                "order by number"),
            (Numbers{"5", "6"}));
  EXPECT_EQ(executed, 2);
  // AfterExecute runs once for each statement, and RowsAffected adds both results: rows 1 and 2
  // from the first, 5 and 6 from the second.
  EXPECT_EQ(query_.RowsAffected(), 2 + 2);
}

// Even with a handler that sets go_on, the missing table in the second statement ends Open with an
// error, and nothing from the first statement is left open, prepared or attached.
TEST_F(Query, AFailingLastStatementLeavesNoCursorOfAnEarlierOne) {
  query_.OnQueryError = [](TKORALTQuery&, const std::exception&, bool& go_on) { go_on = true; };
  query_.SQL().Add("select * from lyrics; select * from quatrains");
  EXPECT_EQ(MessageOf([&] { query_.Open(); }), "Error creating table handle");
  EXPECT_FALSE(query_.Active());
  EXPECT_FALSE(query_.Prepared());
  EXPECT_EQ(query_.Database(), nullptr);
}

TEST_F(Query, ChangingTheTextClosesAndKeepsSurvivingValues) {
  query_.SQL().Add("select * from lyrics where number = :a or number = :b order by number");
  query_.Params()[0].SetAsInteger(1);
  query_.Params()[1].SetAsInteger(2);
  query_.Open();
  EXPECT_EQ(Walk(query_), (Numbers{"1", "2"}));
  // One change of the whole text: the surviving name keeps its value.
  query_.SQL().SetText("select * from lyrics where number = :b or number = :c order by number");
  EXPECT_FALSE(query_.Active());
  EXPECT_FALSE(query_.Prepared());
  query_.Params().ParamByName("c").SetAsInteger(6);
  query_.Open();
  // :b keeps its value of 2 through the text change, :a is dropped, and :c is set to 6, so the
  // rows are 2 and 6.
  EXPECT_EQ(Walk(query_), (Numbers{"2", "6"}));
}

// Open needs some SQL text, MaxRowCount -1 returns all 6 rows, and ReadOnly may change only while
// the query is closed.
TEST_F(Query, RulesOfTheQueryProperties) {
  EXPECT_EQ(MessageOf([&] { query_.Open(); }), "No SQL statement available");
  query_.SQL().Add("select * from lyrics order by number");
  query_.SetMaxRowCount(-1);
  query_.Open();
  EXPECT_EQ(query_.RecordCount(), 6);
  EXPECT_EQ(MessageOf([&] { query_.SetReadOnly(true); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(MessageOf([&] { query_.SetDataSource(&query_); }), "Circular data links are not allowed");
  TKORALTQuery detail;
  detail.SetDataSource(&query_);
  // Data links are refused when they would form a cycle, whether the query points at itself or
  // back at a detail that already points at it.
  EXPECT_EQ(MessageOf([&] { query_.SetDataSource(&detail); }), "Circular data links are not allowed");
  query_.Close();
  query_.SetReadOnly(true);
  query_.Open();
  EXPECT_FALSE(query_.CanModify());
}

// The detail's :number takes the master's current number field, so master 1 gives detail 4.
TEST_F(Query, ADetailQueryFollowsItsMaster) {
  query_.SQL().Add("select * from lyrics where number < 3 order by number");
  TKORALTQuery detail;
  detail.SetDatabaseName(dir_.Directory());
  detail.SQL().Add("select * from lyrics where number = :number + 3");
  detail.SetDataSource(&query_);
  query_.Open();
  detail.Open();
  EXPECT_EQ(detail.FieldByName("number").AsString(), "4");
  query_.Next();
  EXPECT_TRUE(detail.Active());
  // The master's Next to 2 brings the detail to 5 without closing it.
  EXPECT_EQ(detail.FieldByName("number").AsString(), "5");
  detail.SetDataSource(nullptr);
}

// The data directory is compared byte for byte before the query runs, while its result is open,
// and after Close.
TEST_F(Query, ResultsNeverLandInTheDataDirectoryAndItsFilesStayAsTheyWere) {
  const auto before = DataFiles();
  EXPECT_EQ(Run("select * from lyrics where poem like '%" + kDel + "%' order by number"), (Numbers{"2", "4", "5"}));
  // Compared as a whole, without printing table files on a failure.
  EXPECT_TRUE(DataFiles() == before);
  query_.Close();
  EXPECT_TRUE(DataFiles() == before);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : before) names.push_back(name);
  // The only files present are the lock file and the table's blob, data and index files.
  EXPECT_EQ(names, (std::vector<std::string>{"koralt.lck", "lyrics.blb", "lyrics.dat", "lyrics.idx"}));
}

}  // namespace
}  // namespace koralt::testing
