// SELECT results on the fixture database of related tables, each compared
// with the rows expected in order, and the messages of statements that
// cannot run (which leave no result files and no open cursors behind).

#include "select_fixture.h"

namespace koralt::sql::testing {
namespace {

// Each parameter of the suite holds a Name that becomes the test's name, the SQL to run, and the
// rows expected in their exact order. Each row has its columns joined by "|" and a NULL written as
// "NULL".
struct SelectCase {
  const char* Name;
  const char* Sql;
  std::vector<std::string> Rows;
};

// gtest finds this overload when it prints a failing parameter. The failure message then shows the
// SQL text instead of the struct's raw bytes.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.Sql; }

// gtest makes a new fixture for every parameter, so each case runs on its own database.
class SelectCases : public SelectDatabase, public ::testing::WithParamInterface<SelectCase> {
protected:
  void SetUp() override {
    SelectDatabase::SetUp();
    // The fixture's tables are built after the base set-up, in every case's own fixture. The emp,
    // dept and proj tables are the ones the SQL reads.
    MakeFixture();
  }
};

// A case passes only if three things hold: the rows match in order and count, the statement
// reports the same row count, and ending the statement leaves nothing behind.
TEST_P(SelectCases, ReturnsTheExpectedRowsInOrder) {
  const SelectCase& c = GetParam();
  EXPECT_EQ(Run(c.Sql), c.Rows);
  // The count comes from the statement and not from the rows read. A result whose reported size
  // differs from its rows fails here even when the rows compare equal.
  EXPECT_EQ(statement_->ResultRowCount(), static_cast<std::int64_t>(c.Rows.size()));
  // The statement must be destroyed before the next two checks. While it lives, its result files
  // and cursors are still expected to exist.
  statement_.reset();
  EXPECT_TRUE(PrivateFiles().empty());
  EXPECT_TRUE(dir_->Cursors().empty());
}

const SelectCase kCases[] = {
    {"Columns", "select id, name from emp order by id", {"10|Ann", "11|Bob", "12|Cy", "13|Di", "14|Ed"}},
    {"DescendingNullsLast", "select name, salary from emp order by salary desc",
     {"Cy|700", "Ann|500", "Di|400", "Bob|300", "Ed|NULL"}},
    {"WhereOnUnindexed", "select name from emp where salary > 400 order by name", {"Ann", "Cy"}},
    {"IsNull", "select name from emp where dept is null", {"Di"}},
    {"IndexedEquality", "select name from emp where dept = 2", {"Cy", "Ed"}},
    {"Between", "select id from emp where salary between 300 and 500", {"10", "11", "13"}},
    {"LikePrefix", "select name from emp where name like 'A%'", {"Ann"}},
    {"NotLikeMemo", "select id from emp where note not like '%tea%'", {"11", "13", "14"}},
    {"OrStaysOnePart", "select id from emp where dept = 1 or salary = 700", {"10", "11", "12"}},
    {"NotOverOr", "select id from emp where not (dept = 1 or dept is null)", {"12", "14"}},
    {"InList", "select id from emp where id in (11, 13, 99)", {"11", "13"}},
    {"Expression", "select name, salary * 2 as pay from emp where id = 10", {"Ann|1000"}},
    {"CommaJoin", "select e.id, e.name, d.name from emp e, dept d where e.dept = d.id order by e.id",
     {"10|Ann|Sales", "11|Bob|Sales", "12|Cy|Research", "14|Ed|Research"}},
    {"InnerJoin", "select e.name, d.name from emp e inner join dept d on e.dept = d.id order by 2, 1",
     {"Cy|Research", "Ed|Research", "Ann|Sales", "Bob|Sales"}},
    {"LeftJoin", "select d.id, d.name, e.name from dept d left outer join emp e on e.dept = d.id order by 1, 3",
     {"1|Sales|Ann", "1|Sales|Bob", "2|Research|Cy", "2|Research|Ed", "3|Empty|NULL"}},
    {"LeftJoinWhereOnInner",
     "select d.name, e.name from dept d left join emp e on e.dept = d.id where e.salary > 400",
     {"Sales|Ann", "Research|Cy"}},
    {"LeftJoinWhereIsNull", "select d.name from dept d left join emp e on e.dept = d.id where e.id is null",
     {"Empty"}},
    {"RightJoin", "select e.name, d.name from emp e right join dept d on e.dept = d.id order by 2, 1",
     {"NULL|Empty", "Cy|Research", "Ed|Research", "Ann|Sales", "Bob|Sales"}},
    {"ThreeTables",
     "select e.name, p.code, d.name from emp e join proj p on p.emp = e.id join dept d on d.id = e.dept order by 2",
     {"Ann|P1|Sales", "Cy|P2|Research", "Ann|P3|Sales"}},
    {"HashJoinOnUnindexedColumn",
     "select d.name, e.name from dept d, emp e where e.salary = d.id * 100 + 200 order by 1",
     {"Empty|Ann", "Research|Di", "Sales|Bob"}},
    {"HashLeftJoin", "select d.name, p.code from dept d left join proj p on p.hours = d.id * 2 order by 1, 2",
     {"Empty|NULL", "Research|P3", "Sales|P2"}},
    // `=` holds for two NULLs, in every way a join can be carried out.
    {"NullKeysPairThroughAnIndex", "select e.name, f.name from emp e inner join emp f on f.dept = e.dept where e.id = 13",
     {"Di|Di"}},
    {"NullKeysPairThroughAHash", "select e.name, f.name from emp e, emp f where f.salary = e.salary and e.id = 14",
     {"Ed|Ed"}},
    {"NullKeysPairInALeftJoin",
     "select e.name, f.name from emp e left join emp f on f.dept = e.dept where e.dept is null", {"Di|Di"}},
    {"NullKeysPairInAHashLeftJoin",
     "select e.name, f.name from emp e left join emp f on f.salary = e.salary where e.salary is null", {"Ed|Ed"}},
    {"NullKeysPairAsInAnOr",
     "select e.name, f.name from emp e, emp f where (f.dept = e.dept or 1 = 0) and e.id = 13", {"Di|Di"}},
    {"GroupBy", "select dept, count(*), sum(salary) from emp group by dept", {"NULL|1|400", "1|2|800", "2|2|700"}},
    {"Having", "select dept, count(*) from emp group by dept having count(*) > 1", {"1|2", "2|2"}},
    {"HavingOnGroupColumn", "select dept, max(salary) from emp group by dept having dept >= 2", {"2|700"}},
    {"Average", "select avg(salary) from emp", {"475"}},
    {"AverageOfNothingIsNull", "select avg(salary) from emp where id > 100", {"NULL"}},
    {"CountAll", "select count(*) from emp", {"5"}},
    {"CountWithPerRowCheck", "select count(*) from emp where note like '%tea%'", {"2"}},
    {"CountWithFilter", "select count(*) from emp where dept = 1", {"2"}},
    {"CountColumnSkipsNull", "select count(salary) from emp", {"4"}},
    {"MinScanned", "select min(salary) from emp", {"300"}},
    {"MinFromIndexSkipsNull", "select min(dept) from emp", {"1"}},
    {"MaxFromIndex", "select max(dept) from emp", {"2"}},
    {"MaxWithWhere", "select max(salary) from emp where dept = 1", {"500"}},
    {"AllAggregates", "select count(*), min(name), max(name), sum(hours) from proj, emp where proj.emp = emp.id",
     {"3|Ann|Cy|7.5"}},
    {"RunningSum", "select code, runsum(hours) from proj group by code",
     {"P1|1.5", "P2|3.5", "P3|7.5", "P4|15.5"}},
    {"Distinct", "select distinct dept from emp order by dept", {"NULL", "1", "2"}},
    {"DistinctMemo", "select distinct note from emp where note is not null or id = 11", {"likes tea", "NULL", "tea and cake", "cake"}},
    {"TopFromIndexOrder", "select name from emp order by name desc top 2", {"Ed", "Di"}},
    {"TopOverFullOrder", "select name, salary from emp order by salary top 2", {"Ed|NULL", "Bob|300"}},
    {"TopWithoutOrder", "select id from emp top 3", {"10", "11", "12"}},
    {"TopWithDistinct", "select distinct dept from emp order by dept top 2", {"NULL", "1"}},
    {"TopWithGroupBy", "select dept, sum(salary) from emp group by dept order by 2 desc top 1", {"1|800"}},
    {"TopZero", "select * from emp top 0", {}},
    {"Union", "select dept from emp union select id from dept", {"1", "2", "NULL", "3"}},
    {"UnionAll", "select dept from emp where dept = 1 union all select id from dept where id = 1", {"1", "1", "1"}},
    {"UnionRemovesDuplicatesOfTheFirstQuery", "select dept from emp where dept = 1 union select id from dept where id = 3",
     {"1", "3"}},
    {"UnionOrdered", "select name from emp where id < 12 union select name from dept order by 1 desc",
     {"Sales", "Research", "Empty", "Bob", "Ann"}},
    {"InSelect", "select name from emp where dept in (select id from dept where name = 'Sales')", {"Ann", "Bob"}},
    {"InEmptySelect", "select name from emp where dept in (select id from dept where id > 10)", {}},
    {"NotInEmptySelect", "select name from emp where dept not in (select id from dept where id > 10)",
     {"Ann", "Bob", "Cy", "Di", "Ed"}},
    {"InSelectRunsOncePerExecution",
     "select name from emp where dept in (select id from dept) and id not in (select emp from proj)", {"Bob", "Ed"}},
    {"InSelectOfOtherType", "select code from proj where emp in (select id from emp where salary >= 500)",
     {"P1", "P2", "P3"}},
};

// The generator names each instance after the case's Name, giving names such as
// Fixture/SelectCases.ReturnsTheExpectedRowsInOrder/Average. gtest requires these names to be
// unique and built from letters, digits and underscores, so every Name uses only letters.
INSTANTIATE_TEST_SUITE_P(Fixture, SelectCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace koralt::sql::testing
