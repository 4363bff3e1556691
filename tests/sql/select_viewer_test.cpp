// The three statements the quatrain viewer runs, on a real table.

#include "select_fixture.h"

namespace koralt::sql::testing {
namespace {

using ::testing::ElementsAre;

class SelectViewer : public SelectDatabase {
protected:
  void SetUp() override {
    SelectDatabase::SetUp();
    // Inserted out of number order (3, 1, 2, 4), so only the ORDER BY can give 1 to 4. Poem 3
    // holds a bare newline inside its memo.
    MakeLyrics({{3, "the rose\nand the wine"}, {1, "wine and bread"}, {2, "a book of verse"}, {4, "bread"}});
  }
};

TEST_F(SelectViewer, BrowseReturnsEveryPoemOrderedByNumberAndLeavesNoFiles) {
  EXPECT_THAT(Run("select * from lyrics order by number"),
              ElementsAre("1|wine and bread", "2|a book of verse", "3|the rose\nand the wine", "4|bread"));
  EXPECT_EQ(statement_->ResultRowCount(), 4);
  EXPECT_EQ(ColumnNames(*statement_->Execute()), (std::vector<std::string>{"number", "poem"}));
  // While the result is open, the private directory holds exactly three files. Close must remove
  // every one of them and leave the directory with no open cursors.
  EXPECT_EQ(PrivateFiles().size(), 3u) << ::testing::PrintToString(PrivateFiles());
  statement_->Close();
  EXPECT_TRUE(PrivateFiles().empty()) << ::testing::PrintToString(PrivateFiles());
  EXPECT_TRUE(dir_->Cursors().empty());
}

TEST_F(SelectViewer, LiteralPatternSearchFindsThePhraseInTheMemo) {
  EXPECT_THAT(Run("select * from lyrics where poem like '%wine%' order by number"),
              ElementsAre("1|wine and bread", "3|the rose\nand the wine"));
  // A pattern that matches no memo gives an empty result, not an error.
  EXPECT_THAT(Run("select * from lyrics where poem like '%nothing%' order by number"), ElementsAre());
}

TEST_F(SelectViewer, TwoPatternSearchReturnsTheUnionOfBothPatterns) {
  // Poems 1 and 4 match only %bread% and poem 3 only %rose%. The result is their union in number
  // order.
  EXPECT_THAT(Run("select * from lyrics where (poem like ? or poem like ?) order by number", {"%rose%", "%bread%"}),
              ElementsAre("1|wine and bread", "3|the rose\nand the wine", "4|bread"));
}

TEST_F(SelectViewer, ReexecutingTakesNewParameterValues) {
  Run("select * from lyrics where (poem like ? or poem like ?) order by number", {"%rose%", "%bread%"});
  statement_->Param(0).SetString("%book%");
  // A NULL second pattern matches no row here, so only the %book% hit remains.
  statement_->Param(1).SetNull();
  EXPECT_THAT(Rows(*statement_->Execute()), ElementsAre("2|a book of verse"));
  EXPECT_EQ(statement_->ResultRowCount(), 1);
  // Destroying the statement without an explicit Close also removes its private files.
  statement_.reset();
  EXPECT_TRUE(PrivateFiles().empty());
}

}  // namespace
}  // namespace koralt::sql::testing
