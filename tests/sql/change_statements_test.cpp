// INSERT, UPDATE, DELETE and the transaction statements: the table contents
// after each statement, the rows affected, the commit intervals and the
// refusals with their messages.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "engine/child_process.h"
#include "platform/error_codes.h"
#include "select_fixture.h"
#include "sql/change/change_transaction.h"
#include "storage/errors.h"

namespace koralt::sql::testing {
namespace {

// Builds on the SelectDatabase fixture and adds the empty table nums. Its SmallInt, Word and
// Integer columns give the out-of-range refusals below.
class ChangeStatements : public SelectDatabase {
protected:
  void SetUp() override {
    SelectDatabase::SetUp();
    MakeFixture();
    MakeTable("nums", {{"s", FieldType::SmallInt}, {"w", FieldType::Word}, {"i", FieldType::Integer}}, std::nullopt,
              {}, {});
  }

  // Prepares, opens and executes; the rows affected.
  std::int64_t Exec(const std::string& sql, TDataDirectory* directory = nullptr) {
    // Each call replaces statement_, so Refusal can still close a statement that threw. The row
    // count is read before Close.
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->Prepare(sql);
    statement_->Open(directory != nullptr ? *directory : *dir_);
    statement_->Execute();
    const std::int64_t rows = statement_->ResultRowCount();
    statement_->Close();
    return rows;
  }

  // The message of the SQL error `sql` raises (empty when it runs).
  std::string Refusal(const std::string& sql) {
    try {
      Exec(sql);
    } catch (const EKORALTEngineError& e) {
      if (statement_) statement_->Close();
      // Only error 11949 carries SQL text; any other engine error is reported as "code N", e.g. a
      // key violation as "code 9729".
      if (e.ErrorCode() != 11949) return "code " + std::to_string(e.ErrorCode());
      // "SQL error - '<text>'"
      const std::string& m = e.ErrorMessage();
      const std::string head = "SQL error - '";
      if (m.rfind(head, 0) != 0 || m.back() != '\'') return m;
      // "SQL error - 'X'" becomes X. A message without that prefix and a closing quote is returned
      // whole.
      return m.substr(head.size(), m.size() - head.size() - 1);
    }
    return "";
  }

  // The table's rows in primary index order, read through a cursor of
  // `directory` (default: the test's own).
  std::vector<std::string> Table(const std::string& name, TDataDirectory* directory = nullptr) {
    TDataCursor cursor(directory != nullptr ? *directory : *dir_);
    cursor.Open(name);
    std::vector<std::string> rows = Rows(cursor);
    cursor.Close();
    return rows;
  }

  // A second session on the same files: what another user sees.
  TDataDirectory& Other() {
    // Made once and kept. A retry count and wait time of 1 make a lock held by the test's own
    // session fail at once instead of waiting. The second session has its own private directory,
    // priv/, and opens the same data directory under the alias "db".
    if (!other_session_) {
      other_session_ = std::make_unique<TDataSession>(engine_);
      other_session_->LockRetryCount = 1;
      other_session_->LockWaitTime = 1;
      other_session_->SetPrivateDir(private_.Directory() + "priv/");
      other_dir_ = &other_session_->OpenDataDir("db", data_.Directory());
    }
    return *other_dir_;
  }

  void TearDown() override {
    // The statement goes first, then any transaction a failed test left open is rolled back, then
    // the second session, and only then the base fixture.
    statement_.reset();
    if (dir_->InTransaction) dir_->RollbackTrans();
    other_session_.reset();
    SelectDatabase::TearDown();
  }

  std::unique_ptr<TDataSession> other_session_;
  TDataDirectory* other_dir_ = nullptr;
};

// The fixture's emp rows in id order, written as id|name|dept|salary|note.
const std::vector<std::string> kEmp = {"10|Ann|1|500|likes tea", "11|Bob|1|300|NULL", "12|Cy|2|700|tea and cake",
                                       "13|Di|NULL|400|cake", "14|Ed|2|NULL|NULL"};

// ---------------------------------------------------------------------------
// One statement on the fixture: the rows affected and the table after it.

struct StatementCase {
  const char* Name;
  const char* Sql;
  std::int64_t Rows;
  const char* Table;
  std::vector<std::string> Contents;
};

class ChangeStatementCases : public ChangeStatements, public ::testing::WithParamInterface<StatementCase> {};

TEST_P(ChangeStatementCases, ChangeTheTableAndCountTheRows) {
  const StatementCase& c = GetParam();
  EXPECT_EQ(Exec(c.Sql), c.Rows);
  EXPECT_EQ(Table(c.Table), c.Contents);
  // After every case no private files remain and no transaction is left open, so the statement's
  // own transaction has ended.
  EXPECT_TRUE(PrivateFiles().empty());
  EXPECT_FALSE(dir_->InTransaction);
}

// Some cases guard against rows being met twice. A table that selects into itself adds 4 rows, not
// more. Raising every id by 10 still changes 5 rows. dept rows 1 and 2 each match two emp rows but
// get a single '!' and count once each. The join delete removes the 2 joined dept rows. Moving
// dept along the index that the WHERE walks changes 4 rows, skipping Di, whose dept is NULL.
const StatementCase kStatementCases[] = {
    {"InsertAllColumns", "insert into emp values (15, 'Fay', 3, 250, 'hello')", 1, "emp",
     {kEmp[0], kEmp[1], kEmp[2], kEmp[3], kEmp[4], "15|Fay|3|250|hello"}},
    {"InsertColumnListInAnyOrder", "insert into emp (name, id) values ('Gus', 9)", 1, "emp",
     {"9|Gus|NULL|NULL|NULL", kEmp[0], kEmp[1], kEmp[2], kEmp[3], kEmp[4]}},
    {"InsertExpressionsAndNull", "insert into emp values (2 * 3, UPPER('x') || 'y', NULL, 7 - 10, NULL)", 1, "emp",
     {"6|Xy|NULL|-3|NULL", kEmp[0], kEmp[1], kEmp[2], kEmp[3], kEmp[4]}},
    {"InsertConvertsNumbers", "insert into dept (id, name) values (4.0, 'Four')", 1, "dept",
     {"1|Sales", "2|Research", "3|Empty", "4|Four"}},
    {"InsertDateLiteral", "insert into proj (code, due) values ('P9', '2021-05-06')", 1, "proj",
     {"P1|10|1.5|738000", "P2|12|2|NULL", "P3|10|4|738100", "P4|99|8|738200", "P9|NULL|NULL|737916"}},
    {"InsertSelect", "insert into dept select id + 10, name from emp where dept = 2", 2, "dept",
     {"1|Sales", "2|Research", "3|Empty", "22|Cy", "24|Ed"}},
    {"InsertSelectWithColumnList", "insert into emp (id, note) select id + 100, name from dept", 3, "emp",
     {kEmp[0], kEmp[1], kEmp[2], kEmp[3], kEmp[4], "101|NULL|NULL|NULL|Sales", "102|NULL|NULL|NULL|Research",
      "103|NULL|NULL|NULL|Empty"}},
    {"InsertSelectFromItselfReadsTheRowsAsBefore", "insert into proj select code, emp + 100, hours, due from proj", 4,
     "proj",
     {"P1|10|1.5|738000", "P2|12|2|NULL", "P3|10|4|738100", "P4|99|8|738200", "P1|110|1.5|738000", "P2|112|2|NULL",
      "P3|110|4|738100", "P4|199|8|738200"}},
    {"UpdateWhere", "update emp set salary = salary + 1 where dept = 1", 2, "emp",
     {"10|Ann|1|501|likes tea", "11|Bob|1|301|NULL", kEmp[2], kEmp[3], kEmp[4]}},
    {"UpdateTheKeyOfTheIndexItWalks", "update emp set dept = dept + 1 where dept >= 1", 4, "emp",
     {"10|Ann|2|500|likes tea", "11|Bob|2|300|NULL", "12|Cy|3|700|tea and cake", kEmp[3], "14|Ed|3|NULL|NULL"}},
    {"UpdateThePrimaryKeyEveryRowOnce", "update emp set id = id + 10", 5, "emp",
     {"20|Ann|1|500|likes tea", "21|Bob|1|300|NULL", "22|Cy|2|700|tea and cake", "23|Di|NULL|400|cake",
      "24|Ed|2|NULL|NULL"}},
    {"UpdateValuesSeeTheRowAsRead", "update emp set salary = dept, dept = salary where id = 10", 1, "emp",
     {"10|Ann|500|1|likes tea", kEmp[1], kEmp[2], kEmp[3], kEmp[4]}},
    {"UpdateMemo", "update emp set note = name || ' wrote' where id in (11, 13)", 2, "emp",
     {kEmp[0], "11|Bob|1|300|Bob wrote", kEmp[2], "13|Di|NULL|400|Di wrote", kEmp[4]}},
    {"UpdateMemoToNull", "update emp set note = NULL where note LIKE '%tea%'", 2, "emp",
     {"10|Ann|1|500|NULL", kEmp[1], "12|Cy|2|700|NULL", kEmp[3], kEmp[4]}},
    {"UpdateFromJoinedTable", "update emp set name = dept.name from emp, dept where emp.dept = dept.id", 4, "emp",
     {"10|Sales|1|500|likes tea", "11|Sales|1|300|NULL", "12|Research|2|700|tea and cake", kEmp[3],
      "14|Research|2|NULL|NULL"}},
    {"UpdateFromInnerJoin", "update emp set salary = 0 from emp inner join dept on emp.dept = dept.id where dept.name = 'Sales'",
     2, "emp", {"10|Ann|1|0|likes tea", "11|Bob|1|0|NULL", kEmp[2], kEmp[3], kEmp[4]}},
    {"UpdateRowMatchedTwiceOnce", "update dept set name = name || '!' from dept, emp where dept.id = emp.dept", 2,
     "dept", {"1|Sales!", "2|Research!", "3|Empty"}},
    {"UpdateNothing", "update emp set salary = 1 where id > 100", 0, "emp", kEmp},
    {"UpdateWithCorrelationName", "update emp e set salary = e.salary * 2 where e.id = 12", 1, "emp",
     {kEmp[0], kEmp[1], "12|Cy|2|1400|tea and cake", kEmp[3], kEmp[4]}},
    {"DeleteAll", "delete from emp", 5, "emp", {}},
    {"DeleteWhereOr", "delete from emp where dept is null or salary < 400", 2, "emp", {kEmp[0], kEmp[2], kEmp[4]}},
    {"DeleteWhereSubSelect", "delete from emp where dept in (select id from dept where name = 'Research')", 2, "emp",
     {kEmp[0], kEmp[1], kEmp[3]}},
    {"DeleteOverIndex", "delete from emp where dept >= 1 and dept <= 2", 4, "emp", {kEmp[3]}},
    {"DeleteOverIndexEveryDuplicate", "delete from emp where dept = 1", 2, "emp", {kEmp[2], kEmp[3], kEmp[4]}},
    {"UpdateOverIndexWithAnotherTest", "update emp set salary = 1 where dept = 2 and name = 'Ed'", 1, "emp",
     {kEmp[0], kEmp[1], kEmp[2], kEmp[3], "14|Ed|2|1|NULL"}},
    {"DeleteJoinedRowOnce", "delete from dept, emp where dept.id = emp.dept", 2, "dept", {"3|Empty"}},
    {"DeleteWithoutPrimaryKey", "delete from proj where emp = 10", 2, "proj", {"P2|12|2|NULL", "P4|99|8|738200"}},
};

// Each case's Name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Statements, ChangeStatementCases, ::testing::ValuesIn(kStatementCases),
                         [](const ::testing::TestParamInfo<StatementCase>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Refusals: the message, and nothing written.

struct RefusalCase {
  const char* Name;
  const char* Sql;
  const char* Message;
};

class ChangeRefusals : public ChangeStatements, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ChangeRefusals, RefuseWithTheirMessageAndWriteNothing) {
  const RefusalCase& c = GetParam();
  EXPECT_EQ(Refusal(c.Sql), c.Message);
  EXPECT_EQ(Table("emp"), kEmp);
  EXPECT_EQ(Table("dept"), (std::vector<std::string>{"1|Sales", "2|Research", "3|Empty"}));
  EXPECT_TRUE(Table("nums").empty());
  EXPECT_FALSE(dir_->InTransaction);
  EXPECT_TRUE(PrivateFiles().empty());
  // After a refusal all three tables are unchanged, no transaction is open, no private files exist
  // and no cursor is left open in the directory.
  EXPECT_TRUE(dir_->Cursors().empty());
}

// Messages differ in whether names are quoted, as the engine gives them. A commit interval of 0 is
// refused. KeyViolationPassesOn is not an SQL error, so Refusal reports its code.
const RefusalCase kRefusals[] = {
    {"FewerValuesThanColumns", "insert into emp values (1, 'x')",
     "The number of values must match the number of table columns"},
    {"MoreValuesThanListed", "insert into dept (id) values (1, 'x')",
     "The number of values must match the number of table columns"},
    {"SelectWithFewerColumns", "insert into dept select id from emp",
     "The number of values must match the number of table columns"},
    {"SelectWithMoreColumns", "insert into dept select id, name, salary from emp",
     "The number of values must match the number of table columns"},
    {"UnknownInsertColumn", "insert into dept (id, nope) values (1, 'x')",
     "Invalid column name 'nope' or table correlation name '' specified in table columns"},
    {"UnknownUpdateColumn", "update dept set nope = 1",
     "Invalid column name 'nope' or table correlation name '' specified in table columns"},
    {"TextIntoIntegerColumn", "insert into emp (id) values ('abc')",
     "Type mismatch between column 'id' and constant 'abc' in insert values"},
    {"NumberIntoTextColumn", "update emp set name = 1",
     "Type mismatch between column 'name' and constant '1' in update values"},
    {"BadDateLiteral", "insert into proj (code, due) values ('P9', 'soon')",
     "Date, time, or timestamp expression expected, instead found 'soon' in insert values"},
    {"ColumnInInsertValues", "insert into dept values (id, 'x')", "Internal error: Column 'id' specified illegally"},
    {"SmallIntOverflow", "insert into nums (s) values (70000)",
     "Type mismatch between column s and constant value 70000 in INSERT statement"},
    {"NegativeWord", "insert into nums (w) values (0 - 1)",
     "Type mismatch between column w and constant value -1 in INSERT statement"},
    {"FloatBeyondInteger", "insert into nums (i) values (1e20)",
     "Type mismatch between column i and constant value 1E20 in INSERT statement"},
    {"UpdateOverflow", "update emp set salary = salary * 1e7 where id = 12",
     "Type mismatch between column salary and constant value 7000000000 in UPDATE statement"},
    {"SelectedValueOverflow", "insert into nums (s) select salary * 1000 from emp where id = 10",
     "Type mismatch between column s and constant value 500000 in INSERT statement"},
    {"CommitIntervalZero", "update emp set salary = 1 commit interval 0",
     "Integer value expected after INTERVAL keyword, instead found '0'"},
    {"RightJoinInUpdate", "update emp set salary = 1 from emp right outer join dept on emp.dept = dept.id",
     "RIGHT OUTER joins cannot be used in UPDATE statements"},
    {"CommitWithoutTransaction", "commit", "Transaction not in progress for database 'db'"},
    {"RollbackWithoutTransaction", "rollback", "Transaction not in progress for database 'db'"},
    {"KeyViolationPassesOn", "update emp set id = 10 where id = 11", "code 9729"},
};

INSTANTIATE_TEST_SUITE_P(Statements, ChangeRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Transactions.

TEST_F(ChangeStatements, StartTransactionTwiceIsRefused) {
  EXPECT_EQ(Exec("start transaction"), 0);
  EXPECT_TRUE(dir_->InTransaction);
  EXPECT_EQ(Refusal("start transaction"), "Transaction already in progress for database 'db'");
  EXPECT_EQ(Exec("commit"), 0);
  EXPECT_FALSE(dir_->InTransaction);
}

TEST_F(ChangeStatements, RollbackUndoesAndCommitKeeps) {
  Exec("start transaction");
  // Ids 10, 11 and 12 are below 13: three rows.
  EXPECT_EQ(Exec("delete from emp where id < 13"), 3);
  EXPECT_EQ(Table("emp").size(), 2U);
  Exec("rollback work");
  EXPECT_EQ(Table("emp"), kEmp);
  Exec("start transaction");
  EXPECT_EQ(Exec("insert into dept values (4, 'New')"), 1);
  Exec("commit flush");
  // Only after "commit flush" does the second session see the new row.
  EXPECT_EQ(Table("dept", &Other()), (std::vector<std::string>{"1|Sales", "2|Research", "3|Empty", "4|New"}));
}

TEST_F(ChangeStatements, InsideATransactionWithoutIntervalNothingIsCommitted) {
  Exec("start transaction");
  // Every row changed is reported, although none is committed yet.
  EXPECT_EQ(Exec("update emp set salary = 1"), 5);
  // The emp ids 10 to 14 become five new dept rows with no clash against 1 to 3. The other session
  // sees 3 dept rows until the commit and 8 after it.
  EXPECT_EQ(Exec("insert into dept select id, name from emp"), 5);
  EXPECT_TRUE(dir_->InTransaction);
  EXPECT_EQ(Table("emp", &Other()), kEmp);
  EXPECT_EQ(Table("dept", &Other()).size(), 3U);
  Exec("commit");
  EXPECT_EQ(Table("emp", &Other())[0], "10|Ann|1|1|likes tea");
  EXPECT_EQ(Table("dept", &Other()).size(), 8U);
}

TEST_F(ChangeStatements, InsideATransactionTheIntervalCommitsEveryNRows) {
  Exec("start transaction");
  EXPECT_EQ(Exec("update emp set salary = 1 commit interval 2"), 5);
  EXPECT_TRUE(dir_->InTransaction);
  // Rows 1 to 4 were committed at 2 and 4; the fifth waits.
  std::vector<std::string> seen = Table("emp", &Other());
  int changed = 0;
  // A row counts when its salary is now 1 after a dept of 1, 2 or NULL. None of the fixture's
  // salaries is 1, so only updated rows match.
  for (const std::string& row : seen) changed += row.find("|1|1|") != std::string::npos || row.find("|2|1|") != std::string::npos || row.find("|NULL|1|") != std::string::npos;
  EXPECT_EQ(changed, 4);
  Exec("rollback");
  seen = Table("emp");
  changed = 0;
  for (const std::string& row : seen) changed += row.find("|1|1|") != std::string::npos || row.find("|2|1|") != std::string::npos || row.find("|NULL|1|") != std::string::npos;
  // Rollback takes back only the fifth row; rows committed at the intervals stay changed even in
  // the test's own session.
  EXPECT_EQ(changed, 4);
}

TEST_F(ChangeStatements, AFailurePartWayKeepsTheCommittedIntervals) {
  // dept + 100 gives 101 twice: the second row violates the primary key.
  try {
    Exec("insert into dept select dept + 100, name from emp where dept is not null commit interval 1");
    FAIL() << "ran";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 9729);
  }
  // Interval 1 committed Ann's row, 101, before Bob's second 101 failed, so it stays; Bob's row is
  // gone.
  EXPECT_EQ(Table("dept"), (std::vector<std::string>{"1|Sales", "2|Research", "3|Empty", "101|Ann"}));
  EXPECT_FALSE(dir_->InTransaction);
  // Without an interval the whole statement goes back.
  EXPECT_THROW(Exec("insert into dept select dept + 200, name from emp where dept is not null"), EKORALTEngineError);
  EXPECT_EQ(Table("dept").size(), 4U);
  EXPECT_FALSE(dir_->InTransaction);
}

TEST_F(ChangeStatements, AnAbortFromProgressRollsBackTheStatement) {
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare("update emp set salary = 0");
  // Abort is set on the first progress report, so no row counts as changed and the table stays as
  // it was.
  statement_->OnProgress = [](int, bool& abort) { abort = true; };
  statement_->Open(*dir_);
  statement_->Execute();
  EXPECT_EQ(statement_->ResultRowCount(), 0);
  statement_->Close();
  EXPECT_EQ(Table("emp"), kEmp);
  EXPECT_FALSE(dir_->InTransaction);
}

TEST_F(ChangeStatements, APreparedInsertRunsAgainWithNewParameters) {
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare("insert into dept values (?, ?)");
  statement_->Open(*dir_);
  for (int i = 4; i <= 6; ++i) {
    statement_->Param(0).SetInteger(i);
    statement_->Param(1).SetString("D" + std::to_string(i));
    statement_->Execute();
    EXPECT_EQ(statement_->ResultRowCount(), 1);
  }
  // A string that is not a number for id fails at Execute; the three rows from the earlier
  // executions stay.
  statement_->Param(0).SetString("x");
  statement_->Param(1).SetString("bad");
  try {
    statement_->Execute();
    FAIL() << "ran";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorMessage(), "SQL error - 'Type mismatch between column id and constant value x in INSERT statement'");
  }
  statement_->Close();
  EXPECT_EQ(Table("dept"), (std::vector<std::string>{"1|Sales", "2|Research", "3|Empty", "4|D4", "5|D5", "6|D6"}));
}

TEST_F(ChangeStatements, ALargeUpdateCommitsAtTheDefaultIntervalAndChangesEveryRowOnce) {
  // A buffer size of 100 gives DefaultInterval a small interval, so the update commits many times
  // on the way.
  engine_.MaxTableDataBufferSize = 100;  // a handful of rows per commit
  for (int i = 20; i < 220; ++i) {
    Exec("insert into emp (id, dept, salary) values (" + std::to_string(i) + ", " + std::to_string(i % 7) + ", 0)");
  }
  // The WHERE walks the index on dept while the update moves every row
  // further along it: each row still moves exactly once.
  EXPECT_EQ(Exec("update emp set salary = salary + 1, dept = dept + 7 where dept >= 0"), 204);
  EXPECT_EQ(Run("select count(*) from emp where dept >= 7 and dept <= 13"), (std::vector<std::string>{"204"}));
  // Only the new rows had salary 0, now 1; the fixture salaries moved from 500 to 501 and so on,
  // and Ed's stays NULL.
  EXPECT_EQ(Exec("delete from emp where salary = 1"), 200);
  EXPECT_EQ(Table("emp"), (std::vector<std::string>{"10|Ann|8|501|likes tea", "11|Bob|8|301|NULL",
                                                    "12|Cy|9|701|tea and cake", kEmp[3], "14|Ed|9|NULL|NULL"}));
}

// A prepared UPDATE or DELETE keeps its cursors open between executions:
// rows added by other statements in the meantime are changed like the
// rest.
TEST_F(ChangeStatements, APreparedChangeRunsAgainOverRowsAddedSinceItOpened) {
  for (const char* sql : {"update emp set salary = 1 where id >= ?", "delete from emp where id >= ?"}) {
    SCOPED_TRACE(sql);
    TQueryStatement change(engine_);
    change.Prepare(sql);
    change.Open(*dir_);
    change.Param(0).SetInteger(14);
    change.Execute();
    // With parameter 14 only Ed's row matches. With 30 the three rows inserted after the statement
    // opened match. The delete pass removes Ed, so the final table lacks kEmp[4].
    EXPECT_EQ(change.ResultRowCount(), 1);
    for (int i = 30; i < 33; ++i) Exec("insert into emp (id, salary) values (" + std::to_string(i) + ", 0)");
    change.Param(0).SetInteger(30);
    change.Execute();
    EXPECT_EQ(change.ResultRowCount(), 3);
    change.Close();
    // Each matching row was either set to salary 1 or deleted, so none is left at 0.
    EXPECT_EQ(Run("select count(*) from emp where id >= 30 and salary = 0"), (std::vector<std::string>{"0"}));
    Exec("delete from emp where id >= 30");
  }
  EXPECT_EQ(Table("emp"), (std::vector<std::string>{kEmp[0], kEmp[1], kEmp[2], kEmp[3]}));
}

// Each statement closes its cursors while the transaction keeps the table
// open with changes not yet on disk: opening it again must not take the
// header for damage.
TEST_F(ChangeStatements, StatementsInOneTransactionOpenTheTableAgain) {
  for (const char* end : {"rollback", "commit"}) {
    SCOPED_TRACE(end);
    Exec("start transaction");
    EXPECT_EQ(Exec("insert into dept values (4, 'a')"), 1);
    EXPECT_EQ(Exec("insert into dept values (5, 'b')"), 1);
    EXPECT_EQ(Exec("update dept set name = 'c' where id >= 4"), 2);
    EXPECT_EQ(Table("dept").size(), 5U);
    Exec(end);
  }
  // The rollback pass left nothing behind, and the commit pass kept 4 and 5 renamed to 'c'.
  EXPECT_EQ(Table("dept"), (std::vector<std::string>{"1|Sales", "2|Research", "3|Empty", "4|c", "5|c"}));
  // Cursors alone, in physical order and on the primary index.
  for (bool internal : {false, true}) {
    dir_->StartTrans();
    for (int i = 0; i < 2; ++i) {
      TDataCursor cursor(*dir_);
      TCursorOpenOptions options;
      options.Internal = internal;
      ASSERT_NO_THROW(cursor.Open("dept", options));
      std::vector<std::uint8_t> record(cursor.RecordSize());
      cursor.InitRecord(record.data());
      std::uint8_t id[4];
      le::PutI32(id, 10 + i + (internal ? 10 : 0));
      WriteField(*cursor.Table().DataFile().FieldList().FieldByNumber(1), record, {id, 4}, 0);
      cursor.AppendRecord(record.data(), false);
      cursor.Close();
    }
    dir_->CommitTrans();
  }
  EXPECT_EQ(Table("dept").size(), 9U);
}

TEST(ImplicitTransaction, TheDefaultIntervalIsAtLeastOneAndNeverOverflows) {
  TDataEngine engine;
  engine.MaxTableDataBufferSize = 32768;
  engine.MaxTableDataBufferCount = 8192;
  // From a buffer size of 32768 and a size of 32 the interval is 2048. Size 2 stops at the buffer
  // count, 8192. Size 32768 with a 10000 buffer rounds up to 1, as does a count of 0. The largest
  // int32 buffer size still gives 8192.
  EXPECT_EQ(TImplicitTransaction::DefaultInterval(engine, 32), 2048);
  EXPECT_EQ(TImplicitTransaction::DefaultInterval(engine, 2), 8192);
  engine.MaxTableDataBufferSize = 10000;
  EXPECT_EQ(TImplicitTransaction::DefaultInterval(engine, 32768), 1);
  engine.MaxTableDataBufferSize = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(TImplicitTransaction::DefaultInterval(engine, 1), 8192);
  engine.MaxTableDataBufferCount = 0;
  EXPECT_EQ(TImplicitTransaction::DefaultInterval(engine, 32), 1);
}

// ---------------------------------------------------------------------------
// The table lock of a statement that changes rows in its own transaction.

using koralt::testing::CodeOf;

// What the statement's own table object holds and what another session
// meets at the target while the statement runs, seen from the progress
// callback, which the search calls before the changes begin.
struct LocksSeen {
  bool OwnTableLocked = false;
  // 0xFFFF marks a probe that never ran. Otherwise each field holds CodeOf's result, where 0 means
  // the lock was taken, as OtherCanLockTable reads it.
  std::uint16_t OtherTableLock = 0xFFFF;
  std::uint16_t OtherRecordLock = 0xFFFF;
};

class StatementTableLock : public ChangeStatements {
protected:
  // Runs `sql` on the test's directory; the locks seen at the first
  // progress report. The record probed is the last one, which no
  // statement below changes.
  LocksSeen SeenDuring(const std::string& sql, bool abort = false) {
    TDataCursor own(*dir_);
    own.Open("emp");
    TDataCursor other(Other());
    other.Open("emp");
    LocksSeen seen;
    bool first = true;
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->Prepare(sql);
    statement_->OnProgress = [&](int, bool& stop) {
      // stop is set on every report, so with abort true the statement stops at the first one. Only
      // the first report probes the locks.
      stop = abort;
      if (!first) return;
      first = false;
      seen.OwnTableLocked = own.Table().TableLocked();
      TDataTable& table = other.Table();
      seen.OtherTableLock = CodeOf([&] {
        table.LockTable();
        table.UnlockTable();
      });
      seen.OtherRecordLock = CodeOf([&] {
        table.LockRecord(5);
        table.UnlockRecord(5);
      });
      // A record lock is asked for under the table's read lock, which
      // would hold up the statement's commit; a cursor gives it back at
      // the end of its read.
      if (table.HoldsReadLock()) table.ReadUnlock();
    };
    statement_->Open(*dir_);
    // On failure both cursors and the statement are closed before rethrowing, so the caller's
    // checks meet no lock or cursor left over.
    try {
      statement_->Execute();
    } catch (...) {
      statement_->Close();
      own.Close();
      other.Close();
      throw;
    }
    statement_->Close();
    own.Close();
    other.Close();
    return seen;
  }

  // Whether another session can take the table lock now (and gives it back).
  bool OtherCanLockTable() {
    TDataCursor other(Other());
    other.Open("emp");
    const std::uint16_t code = CodeOf([&] {
      other.Table().LockTable();
      other.Table().UnlockTable();
    });
    other.Close();
    return code == 0;
  }
};

TEST_F(StatementTableLock, AnotherSessionMeetsTheWholeTableLockedWhileUpdateOrDeleteRuns) {
  for (const char* sql : {"update emp set salary = salary + 1 where id < 13", "delete from emp where id = 11"}) {
    SCOPED_TRACE(sql);
    const LocksSeen seen = SeenDuring(sql);
    // A statement in its own transaction locks the whole table: the other session gets
    // KORALT_LOCKED for the table and KORALT_RECLOCKFAILED for record 5, which is never changed.
    // Once the statement is closed the table can be locked again.
    EXPECT_TRUE(seen.OwnTableLocked);
    // The same refusals a held record lock gives, for every record.
    EXPECT_EQ(seen.OtherTableLock, KORALT_LOCKED);
    EXPECT_EQ(seen.OtherRecordLock, KORALT_RECLOCKFAILED);
    EXPECT_TRUE(OtherCanLockTable());
  }
  // The update raised ids 10 to 12, then the delete removed Bob.
  EXPECT_EQ(Table("emp"), (std::vector<std::string>{"10|Ann|1|501|likes tea", "12|Cy|2|701|tea and cake", kEmp[3],
                                                    kEmp[4]}));
}

TEST_F(StatementTableLock, ACallersTransactionKeepsRecordLocks) {
  Exec("start transaction");
  const LocksSeen seen = SeenDuring("update emp set salary = 1 where id = 10");
  // Inside the caller's transaction the statement takes record locks. At the first report, before
  // any change, the other session can still take the table lock and record 5.
  EXPECT_FALSE(seen.OwnTableLocked);
  EXPECT_EQ(seen.OtherTableLock, 0);
  EXPECT_EQ(seen.OtherRecordLock, 0);
  // The changed record stays locked until the caller's transaction ends.
  EXPECT_FALSE(OtherCanLockTable());
  Exec("rollback");
  EXPECT_TRUE(OtherCanLockTable());
  EXPECT_EQ(Table("emp"), kEmp);
}

TEST_F(StatementTableLock, AFailedOrAbortedStatementLeavesNoLockBehind) {
  // The second row changed takes the first one's primary key.
  EXPECT_EQ(CodeOf([&] { SeenDuring("update emp set id = 10"); }), KORALT_KEYVIOL);
  EXPECT_TRUE(OtherCanLockTable());
  EXPECT_EQ(Table("emp"), kEmp);
  const LocksSeen seen = SeenDuring("delete from emp", true);
  EXPECT_TRUE(seen.OwnTableLocked);
  EXPECT_TRUE(OtherCanLockTable());
  EXPECT_EQ(Table("emp"), kEmp);
}

TEST_F(StatementTableLock, HeldRecordLocksLeaveTheStatementWithRecordLocks) {
  // Held by another cursor of the statement's own directory, then by
  // another session: the statement changes the other rows as before.
  for (TDataDirectory* holder : {dir_, &Other()}) {
    // A record lock on record 5 is held first by a cursor of the statement's own directory, then
    // by the other session. Either way the statement uses record locks, changes id 10, and is
    // refused for id 14.
    TDataCursor cursor(*holder);
    cursor.Open("emp");
    cursor.Table().LockRecord(5);
    // This gives back the read lock the record lock was asked for under, as in SeenDuring.
    if (cursor.Table().HoldsReadLock()) cursor.Table().ReadUnlock();
    const LocksSeen seen = SeenDuring("update emp set salary = 9 where id = 10");
    EXPECT_FALSE(seen.OwnTableLocked);
    EXPECT_EQ(Refusal("update emp set salary = 9 where id = 14"), "code " + std::to_string(KORALT_RECLOCKFAILED));
    cursor.Table().UnlockRecord(5);
    cursor.Close();
  }
  EXPECT_TRUE(OtherCanLockTable());
  EXPECT_EQ(Table("emp"), (std::vector<std::string>{"10|Ann|1|9|likes tea", kEmp[1], kEmp[2], kEmp[3], kEmp[4]}));
}

TEST_F(StatementTableLock, AnotherProcessMeetsTheTableLockedOnlyWhileTheStatementRuns) {
  // Another program on the same directory, with its own engine, files and
  // locks: 'L' when it meets the table lock and every record locked, 'F'
  // when it can take both.
  const std::string directory = data_.Directory();
  // Runs in another process, with its own engine and session, on the same data directory. It
  // reports 'L' for the table lock and every record refused, 'F' for both taken, and '?' for
  // anything else.
  auto probe = [directory]() -> char {
    TDataEngine engine;
    engine.Activate();
    TDataSession session(engine);
    session.LockRetryCount = 1;
    session.LockWaitTime = 1;
    TDataDirectory& dir = session.OpenDataDir("db", directory);
    TDataTable& table = dir.OpenTable("emp");
    const std::uint16_t table_lock = CodeOf([&] {
      table.LockTable();
      table.UnlockTable();
    });
    const std::uint16_t record_lock = CodeOf([&] {
      table.LockRecord(5);
      table.UnlockRecord(5);
    });
    dir.CloseTable(table);
    if (table_lock == KORALT_LOCKED && record_lock == KORALT_RECLOCKFAILED) return 'L';
    return table_lock == 0 && record_lock == 0 ? 'F' : '?';
  };
  koralt::testing::ChildProcess other({probe, probe});
  char during = 0;
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare("update emp set salary = 1 where id = 10");
  statement_->OnProgress = [&](int, bool&) {
    // The first progress report takes the other process's first answer while the statement runs;
    // the second is taken after Close.
    if (during == 0) during = other.Next();
  };
  statement_->Open(*dir_);
  statement_->Execute();
  statement_->Close();
  EXPECT_EQ(during, 'L');
  EXPECT_EQ(other.Next(), 'F');
  EXPECT_EQ(Table("emp")[0], "10|Ann|1|1|likes tea");
}

}  // namespace
}  // namespace koralt::sql::testing
