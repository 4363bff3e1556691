// Statements that cannot run: each gives its exact message and leaves no
// result table files and no open cursors behind.

#include "select_fixture.h"

namespace koralt::sql::testing {
namespace {

// One refusal: Name becomes the test's name, Sql is run against the fixture, and Message is the
// text expected between the quotes of the engine's error.
struct MessageCase {
  const char* Name;
  const char* Sql;
  const char* Message;
};

// Makes gtest print a failing case as its SQL text.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.Sql; }

class SelectMessages : public SelectDatabase, public ::testing::WithParamInterface<MessageCase> {
protected:
  void SetUp() override {
    // The base SetUp opens dir_, which MakeFixture needs, so it has to run first.
    SelectDatabase::SetUp();
    MakeFixture();
  }
};

TEST_P(SelectMessages, RefusesWithTheExactMessageAndLeavesNothingBehind) {
  const MessageCase& c = GetParam();
  // Counts the expression tokens already out before the run, so the final check shows the
  // statement gave back every token it took once it is destroyed.
  const std::int64_t nodes = ExpTokenPool().Outstanding();
  try {
    // Run may throw from Prepare, Open or Execute; in every case statement_ already holds the new
    // statement, so the checks below have one to inspect.
    Run(c.Sql);
    // Reaching this line means the statement ran, which fails the case; an exception of any other
    // type escapes the catch and also fails it.
    FAIL() << "no error";
  } catch (const EKORALTEngineError& e) {
    // Every case expects the same code, with its message wrapped in the fixed prefix and quotes.
    EXPECT_EQ(e.ErrorCode(), 11949);
    EXPECT_EQ(std::string(e.what()), std::string("KORALT Engine Error # 11949 SQL error - '") + c.Message + "'");
  }
  // After the refusal the statement must not be open, must leave no result files in priv, and must
  // keep no cursors on the directory.
  EXPECT_FALSE(statement_->IsOpen());
  EXPECT_TRUE(PrivateFiles().empty());
  EXPECT_TRUE(dir_->Cursors().empty());
  // Tokens are compared only after the statement is gone.
  statement_.reset();
  EXPECT_EQ(ExpTokenPool().Outstanding(), nodes);
}

// Messages are compared byte for byte, so the double spaces and empty quotes ('') must stay as
// written. ORDER BY 2 on the memo note is refused with the same text as an out-of-range number.
// The too-wide column joins the 20-character name to 600 x's.
const MessageCase kMessages[] = {
    {"UnknownColumn", "select x from emp", "Invalid column name 'x' or table correlation name '' specified in source columns"},
    {"UnknownCorrelationOfColumn", "select q.name from emp",
     "Invalid column name 'name' or table correlation name 'q' specified in source columns"},
    {"WhereCorrelationNotInFrom", "select name from emp e where x.id = e.id",
     "Table correlation name 'x' referenced in WHERE clause is not defined in the FROM clause"},
    {"WhereNotBoolean", "select name from emp where salary + 1", "WHERE clause must be a boolean expression"},
    {"OrderByUnknownName", "select name from emp order by nosuch",
     "Invalid column name 'nosuch' or table correlation name '' specified in ORDER BY clause"},
    {"OrderByNumberOutOfRange", "select name from emp order by 3", "Invalid column number '3' specified in ORDER BY clause"},
    {"OrderByBlobNumber", "select name, note from emp order by 2", "Invalid column number '2' specified in ORDER BY clause"},
    {"GroupByUnknown", "select name, count(*) from emp group by nosuch",
     "Invalid column name 'nosuch' or table correlation name '' specified in GROUP BY clause"},
    {"GroupByBlob", "select note, count(*) from emp group by note", "Invalid BLOB column 'note' specified in GROUP BY clause"},
    {"HavingWithoutGroupBy", "select count(*) from emp having count(*) > 1",
     "A GROUP BY clause must exist in order to use the HAVING clause"},
    {"HavingNotInSourceColumns", "select dept, count(*) from emp group by dept having salary > 1",
     "Expression in HAVING clause not found in source columns"},
    {"MaxOfAllColumns", "select max(*) from emp", "* (all columns) symbol is not allowed in source column expression"},
    {"SumOfAllColumns", "select sum(*) from emp", "* (all columns) symbol is not allowed in source column expression"},
    {"GroupedMinOfAllColumns", "select dept, min(*) from emp group by dept",
     "* (all columns) symbol is not allowed in source column expression"},
    {"SumOfExpressionWithAllColumns", "select sum(1 + *) from emp",
     "* (all columns) symbol is not allowed in source column expression"},
    {"CountOfExpressionWithAllColumns", "select count(salary + *) from emp",
     "* (all columns) symbol is not allowed in source column expression"},
    {"GroupedMaxOfExpressionWithAllColumns", "select dept, max(salary - *) from emp group by dept",
     "* (all columns) symbol is not allowed in source column expression"},
    {"ExpressionWithAllColumns", "select 1 + * from emp", "* (all columns) symbol is not allowed in source column expression"},
    {"FunctionOfTableColumns", "select upper(e.*) from emp e",
     "* (all columns) symbol is not allowed in source column expression"},
    {"HavingOverAllColumnsExpression", "select dept, count(*) from emp group by dept having sum(1 + *) > 1",
     "* (all columns) symbol is not allowed in source column expression"},
    // A sub-select runs before its query and cannot see the outer row.
    {"CorrelatedSubSelectByCorrelationName",
     "select name from emp e where dept in (select d.id from dept d where d.id = e.dept)",
     "Table correlation name 'e' referenced in WHERE clause is not defined in the FROM clause"},
    {"CorrelatedSubSelectByColumnName", "select name from emp where dept in (select id from dept where id = salary)",
     "Invalid column name 'salary' or table correlation name '' specified in WHERE clause"},
    {"CorrelatedSubSelectColumn", "select name from emp e where id in (select e.id from dept)",
     "Invalid column name 'id' or table correlation name 'e' specified in source columns"},
    {"SubSelectOfTwoColumns", "select name from emp where dept in (select id, name from dept)",
     "More than 1 column for sub-select  specified in WHERE clause"},
    {"AggregateWithoutGroupBy", "select name, count(*) from emp",
     "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
    {"UnionColumnCount", "select id from emp union select id, name from dept",
     "The number of columns  in the UNION queries must match"},
    {"UnionAllColumnCount", "select id from emp union all select id, name from dept",
     "The number of columns  in the UNION ALL queries must match"},
    {"UnionBlob", "select note from emp union select name from dept", "You cannot UNION queries containing BLOB columns"},
    {"UnionTypes", "select id from emp union select name from dept",
     "Type mismatch between column expression 'name' and column expression 'id' in the UNION queries"},
    {"ColumnTooWide", "select name || repeat('x', 600) from emp",
     "Column expression 'name || repeat('x', 600)' exceeds the maximum allowable field size"},
};

// Test names come from Name, so each one must be unique and made only of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixture, SelectMessages, ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace koralt::sql::testing
