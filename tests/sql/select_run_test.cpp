// Running statements: result column names, the caller's maximum row count,
// progress with abort, parameters, live against canned results, the
// exclusive naming of result tables, INTO, and what re-preparing undoes.

#include <fstream>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "select_fixture.h"

namespace koralt::sql::testing {
namespace {

using ::testing::ElementsAre;

// Each test starts from the fixture's dept, emp and proj tables.
class SelectRun : public SelectDatabase {
protected:
  void SetUp() override {
    SelectDatabase::SetUp();
    MakeFixture();
  }

  // Runs once, then reads the names from the cursor that a second Execute returns.
  std::vector<std::string> NamesOf(const std::string& sql) {
    Run(sql);
    return ColumnNames(*statement_->Execute());
  }
};

TEST_F(SelectRun, NamesResultColumnsAfterTheirSources) {
  EXPECT_THAT(NamesOf("select name, name from emp"), ElementsAre("name_1", "name"));
  EXPECT_THAT(NamesOf("select count(*), count(*) from emp"), ElementsAre("Count Of *", "Count Of *_1"));
  EXPECT_THAT(NamesOf("select sum(salary), avg(salary + 1) from emp"), ElementsAre("Sum Of salary", "Average Of Expr"));
  EXPECT_THAT(NamesOf("select salary + 1, id as RecordID from emp"), ElementsAre("Expression", "RecordID_1"));
  // The * expansion puts emp's own name first, so it takes _1 and d.name keeps the plain name.
  EXPECT_THAT(NamesOf("select e.*, d.name from emp e, dept d where d.id = e.dept"),
              ElementsAre("id", "name_1", "dept", "salary", "note", "name"));
}

TEST_F(SelectRun, MaximumRowCountOfNYieldsNRows) {
  // A fresh statement is made for each n, and n of 0 gives an empty result, not an unlimited one.
  for (int n : {0, 1, 3}) {
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->MaxRowCount = n;
    statement_->Prepare("select id from emp order by id");
    statement_->Open(*dir_);
    EXPECT_EQ(Rows(*statement_->Execute()).size(), static_cast<std::size_t>(n)) << n;
    EXPECT_EQ(statement_->ResultRowCount(), n);
  }
  // The maximum stops the reading: the first two rows read, in the
  // result's order (TOP alone would pick from every row).
  statement_->MaxRowCount = 2;
  statement_->Prepare("select name, salary from emp order by salary desc top 3");
  statement_->Open(*dir_);
  // emp stores Ann 500, Bob 300 and Cy 700 in that order, so Cy's 700 is never read and never
  // reaches the sort.
  EXPECT_THAT(Rows(*statement_->Execute()), ElementsAre("Ann|500", "Bob|300"));
}

TEST_F(SelectRun, ProgressReachesOneHundredAndAbortKeepsTheRowsSoFar) {
  statement_ = std::make_unique<TQueryStatement>(engine_);
  std::vector<int> seen;
  // The callback receives the percent done and an abort flag it may set.
  statement_->OnProgress = [&](int percent, bool&) { seen.push_back(percent); };
  statement_->Prepare("select id from emp");
  statement_->Open(*dir_);
  EXPECT_EQ(Rows(*statement_->Execute()).size(), 5u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  seen.clear();
  statement_->OnProgress = [&](int percent, bool& abort) {
    seen.push_back(percent);
    // Aborting at 40 percent leaves only Ann's row, id 10, and the last percent reported is below
    // 100.
    abort = percent >= 40;
  };
  // Executing again reruns the opened statement with the new callback, with no new Prepare or
  // Open.
  EXPECT_THAT(Rows(*statement_->Execute()), ElementsAre("10"));
  EXPECT_NE(seen.back(), 100);
}

TEST_F(SelectRun, ParametersTakeTheirValuesAtEachExecutionAndUnsetOnesAreNull) {
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare("select name from emp where id = ? or dept = ?");
  ASSERT_EQ(statement_->ParamCount(), 2u);
  statement_->Open(*dir_);
  statement_->Param(0).SetInteger(12);
  // Parameter 1 is never set, so it is NULL and dept = ? matches Di's NULL dept as well as Cy's id
  // 12.
  EXPECT_THAT(Rows(*statement_->Execute()), ElementsAre("Cy", "Di"));  // NULL = NULL holds
  statement_->Param(0).SetInteger(10);
  // id 10 picks Ann, and dept 2 picks Cy and Ed.
  statement_->Param(1).SetInteger(2);
  EXPECT_THAT(Rows(*statement_->Execute()), ElementsAre("Ann", "Cy", "Ed"));
  statement_.reset();
  // Destroying the statement removes its result tables.
  EXPECT_TRUE(PrivateFiles().empty());
}

TEST_F(SelectRun, LiveResultsAreTheTableCursorOnlyWhenNothingNeedsCopying) {
  struct Case {
    const char* Sql;
    bool Live;
  };
  // A live result is a cursor on emp itself with no result table name. A filter or an ORDER BY on
  // the indexed dept allows it; ordering by salary, DISTINCT, a join, TOP or a column subset makes
  // a copy.
  const Case cases[] = {
      {"select * from emp where dept = 1", true},
      {"select * from emp order by dept", true},
      {"select * from emp order by salary", false},
      {"select distinct * from emp", false},
      {"select * from emp, dept", false},
      {"select * from emp top 2", false},
      {"select id from emp", false},
  };
  for (const Case& c : cases) {
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->RequestLive = true;
    statement_->Prepare(c.Sql);
    statement_->Open(*dir_);
    TDataCursor* cursor = statement_->Execute();
    EXPECT_EQ(statement_->ResultTableName().empty(), c.Live) << c.Sql;
    EXPECT_EQ(cursor->TableName() == "emp", c.Live) << c.Sql;
  }
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->RequestLive = true;
  statement_->Prepare("select * from emp where dept = 1 order by dept");
  statement_->Open(*dir_);
  EXPECT_THAT(Rows(*statement_->Execute()), ElementsAre("10|Ann|1|500|likes tea", "11|Bob|1|300|NULL"));
  EXPECT_EQ(statement_->ResultRowCount(), 2);
  // Without the request the same query is canned.
  statement_->RequestLive = false;
  statement_->Prepare("select * from emp where dept = 1 order by dept");
  statement_->Open(*dir_);
  EXPECT_NE(statement_->Execute()->TableName(), "emp");
}

TEST_F(SelectRun, ResultNamesAreClaimedExclusively) {
  // Result table names start with the first five digits of the thread id followed by a number.
  // With prefix0.dat already present, the statement claims prefix1 instead.
  const std::string prefix = std::to_string(platform::CurrentThreadId()).substr(0, 5);
  const std::string taken = private_.Directory() + "priv/" + prefix + "0.dat";
  { std::ofstream(taken) << "someone else's"; }
  Run("select id from emp");
  EXPECT_EQ(statement_->ResultTableName(), prefix + "1");
  statement_.reset();
  std::ifstream in(taken);
  std::string text;
  std::getline(in, text);
  // The other file is untouched and is the only one left after the statement goes.
  EXPECT_EQ(text, "someone else's");
  EXPECT_THAT(PrivateFiles(), ElementsAre(prefix + "0.dat"));
}

TEST_F(SelectRun, IntoKeepsItsTable) {
  // INTO writes emp_copy into the data directory, and the table outlives the statement.
  Run("select id, name into emp_copy from emp where dept = 1");
  statement_.reset();
  ASSERT_TRUE(dir_->TableExists("emp_copy"));
  EXPECT_THAT(Run("select * from emp_copy"), ElementsAre("10|Ann", "11|Bob"));
  // An existing table is never replaced.
  EXPECT_EQ(koralt::testing::CodeOf([&] { Run("select id into emp_copy from emp"); }), KORALT_TABLEEXISTS);
  EXPECT_TRUE(dir_->Cursors().empty());
  EXPECT_THAT(Run("select * from emp_copy"), ElementsAre("10|Ann", "11|Bob"));
}

TEST_F(SelectRun, PreparingAgainOrClosingLetsEverythingGo) {
  Run("select * from emp e, dept d where e.dept = d.id");
  EXPECT_TRUE(statement_->IsOpen());
  EXPECT_FALSE(dir_->Cursors().empty());
  // Preparing new text ends the old result: the statement is no longer open, and its files and
  // cursors are gone before Open is called again.
  statement_->Prepare("select * from dept");
  EXPECT_FALSE(statement_->IsOpen());
  EXPECT_TRUE(PrivateFiles().empty());
  EXPECT_TRUE(dir_->Cursors().empty());
  statement_->Open(*dir_);
  statement_->Execute();
  // Close alone releases the same things.
  statement_->Close();
  EXPECT_TRUE(PrivateFiles().empty());
  EXPECT_TRUE(dir_->Cursors().empty());
}

}  // namespace
}  // namespace koralt::sql::testing

namespace koralt::sql::testing {
namespace {

TEST_F(SelectRun, AStatementOutlivingItsSessionLeavesNoFilesAndTouchesNothingGone) {
  // A second session opens the same data and private directories as the fixture's own session.
  auto session = std::make_unique<TDataSession>(engine_);
  session->SetPrivateDir(private_.Directory() + "priv/");
  TDataDirectory& dir = session->OpenDataDir("db", data_.Directory());
  auto statement = std::make_unique<TQueryStatement>(engine_);
  statement->Prepare("select e.name, d.name from emp e, dept d where e.dept = d.id");
  statement->Open(dir);
  // Four rows, because Di's NULL dept matches no department.
  EXPECT_EQ(Rows(*statement->Execute()).size(), 4u);
  EXPECT_FALSE(PrivateFiles().empty());
  // The session is destroyed before the statement that used its directory, and destroying the
  // statement must still remove its result file.
  session.reset();
  statement.reset();
  EXPECT_TRUE(PrivateFiles().empty());
}

}  // namespace
}  // namespace koralt::sql::testing
