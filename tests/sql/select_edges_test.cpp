// Limits and edges of SELECT: the 1024-column limits, ties keeping the
// order rows were read in, the remaining messages of binding and joining.

#include "select_fixture.h"

namespace koralt::sql::testing {
namespace {

using ::testing::ElementsAre;

// Each test gets the same fixture tables as the parameterised cases. It adds a helper that turns a
// failing statement into its bare message.
class SelectEdges : public SelectDatabase {
protected:
  void SetUp() override {
    SelectDatabase::SetUp();
    MakeFixture();
  }

  // The message of the statement's failure ("" when it runs).
  std::string MessageOf(const std::string& sql) {
    // A statement that fails with an engine error must still leave no private files and no open
    // cursors. Any other exception type passes through to the test.
    try {
      Run(sql);
    } catch (const EKORALTEngineError& e) {
      EXPECT_TRUE(PrivateFiles().empty()) << sql;
      EXPECT_TRUE(dir_->Cursors().empty()) << sql;
      const std::string text = e.what();
      const std::string head = "KORALT Engine Error # 11949 SQL error - '";
      // The rfind at position 0 is a starts-with test. With the head present, the message is cut
      // out between the head and the closing quote: "...SQL error - 'X'" gives X. Without the
      // head, the whole text is returned.
      return text.rfind(head, 0) == 0 ? text.substr(head.size(), text.size() - head.size() - 1) : text;
    }
    // An empty string means the statement ran. statement_ then still holds the finished statement
    // for further checks.
    return "";
  }

  // Joins count copies of item with ", ". Repeated("id", 3) gives "id, id, id", and a count of 1
  // or less still gives one item.
  static std::string Repeated(const std::string& item, int count) {
    std::string list = item;
    for (int i = 1; i < count; ++i) list += ", " + item;
    return list;
  }
};

// Going one column past the limit fails in each of the three clauses, while exactly 1024 result
// columns still run.
TEST_F(SelectEdges, ColumnLimitsAreOneThousandTwentyFour) {
  EXPECT_EQ(MessageOf("select " + Repeated("id", 1025) + " from emp"),
            "Maximum number of columns (1024) in result set exceeded");
  EXPECT_EQ(MessageOf("select id from emp order by " + Repeated("1", 1025)),
            "Maximum number of columns (1024) in ORDER BY clause exceeded");
  EXPECT_EQ(MessageOf("select id, count(*) from emp group by " + Repeated("1", 1025)),
            "Maximum number of columns (1024) in GROUP BY clause exceeded");
  EXPECT_EQ(MessageOf("select " + Repeated("id", 1024) + " from emp where id = 10"), "");
  // statement_ is the one left by the successful Run inside MessageOf. Only emp row 10 passes the
  // WHERE.
  EXPECT_EQ(statement_->ResultRowCount(), 1);
}

TEST_F(SelectEdges, MoreMessages) {
  EXPECT_EQ(MessageOf("select e.id from emp e, dept d, proj p where e.id + d.id = p.emp"),
            "The join condition cannot contain multiple table correlation names in either the left or right operand "
            "in WHERE clause");
  EXPECT_EQ(MessageOf("select lastautoinc(nosuch) from emp"), "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
  EXPECT_EQ(MessageOf("select note from emp order by note"), "Invalid BLOB column 'note' specified in ORDER BY clause");
  EXPECT_EQ(MessageOf("select dept, count(*) from emp group by dept having count(*)"),
            "HAVING clause must be a boolean expression");
  EXPECT_EQ(MessageOf("select e.id from emp e join dept d on e.id"), "JOIN clause must be a boolean expression");
  EXPECT_EQ(MessageOf("select e.id from emp e join dept d on x.id = e.dept"),
            "Table correlation name 'x' referenced in JOIN clause is not defined in the FROM clause");
  // With a table name as its argument the function runs, while an unknown name fails above.
  EXPECT_EQ(MessageOf("select lastautoinc(emp) from emp where id = 10"), "");
}

// salary * 0 gives 0 for every row with a salary, so Ann, Bob, Cy and Di tie. They keep the order
// they were read in, and Ed's NULL sorts first. In the descending case NULL sorts last and the tie
// Cy, Ed keeps its read order.
TEST_F(SelectEdges, EqualKeysKeepTheOrderTheRowsWereReadIn) {
  EXPECT_THAT(Run("select name, salary * 0 from emp order by 2"),
              ElementsAre("Ed|NULL", "Ann|0", "Bob|0", "Cy|0", "Di|0"));
  EXPECT_THAT(Run("select name, dept from emp order by 2 desc"),
              ElementsAre("Cy|2", "Ed|2", "Ann|1", "Bob|1", "Di|NULL"));
}

// Markers are numbered in text order through the sub-select and the union member: 0 is salary >
// 350, 1 is the department name, 2 is the dept id. Only Ann is in Sales with a salary above 350,
// and dept 3 adds Empty.
TEST_F(SelectEdges, SubSelectsAndUnionMembersTakeTheirMarkersInTextOrder) {
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare(
      "select name from emp where salary > ? and dept in (select id from dept where name = ?) "
      "union select name from dept where id = ?");
  ASSERT_EQ(statement_->ParamCount(), 3u);
  statement_->Param(0).SetInteger(350);
  statement_->Param(1).SetString("Sales");
  statement_->Param(2).SetInteger(3);
  statement_->Open(*dir_);
  // Rows(...) reads the result of the prepared statement, with every parameter set before Open and
  // Execute.
  EXPECT_THAT(Rows(*statement_->Execute()), ElementsAre("Ann", "Empty"));
}

// Among non-NULL depts the index gives 10 and 11 (dept 1) before 12 (dept 2). TOP 3 stops after
// 12.
TEST_F(SelectEdges, AnOrderByIndexKeepsItsOrderAndTopStopsEarly) {
  // Ordered by the index on dept: read in that order, TOP ends the reading.
  EXPECT_THAT(Run("select id, dept from emp where dept is not null order by dept top 3"),
              ElementsAre("10|1", "11|1", "12|2"));
}

}  // namespace
}  // namespace koralt::sql::testing
