/*
 * Checks the planning helpers on statements that are only prepared and never opened against a
 * database. The fixture prepares its one statement_ for each text and returns the root query. Each
 * test passes that query, or parts of its WHERE tree, to one helper and compares the answer with
 * fixed values. Every Query call prepares the same statement again, so each test is finished with
 * one returned query before it asks for the next.
 */
#include <gtest/gtest.h>

#include "exp_support.h"
#include "sql/select/select_plan.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"

namespace koralt::sql::testing {
namespace {

class SelectPlan : public ::testing::Test {
protected:
  TQueryStatement& Prepare(const std::string& text, bool live = false) {
    // RequestLive is set before Prepare so that the prepared query carries it into ResultIsLive.
    statement_.RequestLive = live;
    statement_.Prepare(text);
    return statement_;
  }
  const TDataQuery& Query(const std::string& text, bool live = false) { return *Prepare(text, live).Root(); }

  // Names as the select list gives them (no `*` items).
  std::vector<std::string> Names(const std::string& text) {
    // Each seed pairs a field's base column name with its alias, or with its column name when
    // there is no alias; NameResultColumns then makes the names distinct.
    const TDataQuery& q = Query(text);
    std::vector<TColumnNameSeed> seeds;
    for (const TResultField& f : q.ResultFields) {
      seeds.push_back({BaseColumnName(f), f.HasAlias ? f.Alias : f.ColumnName});
    }
    return NameResultColumns(seeds);
  }

  TDataEngine engine_;
  TQueryStatement statement_{engine_};
};

TEST_F(SelectPlan, NamesResultColumnsByTheirRules) {
  using V = std::vector<std::string>;
  // Suffixes don't follow position alone: of two a's the first is renamed, but of two count(*)s
  // the second is. RecordID and recordhash used as aliases are renamed even when they appear once,
  // and A clashes with a regardless of case.
  EXPECT_EQ(Names("select a, a from t"), (V{"a_1", "a"}));
  EXPECT_EQ(Names("select count(*), count(*) from t"), (V{"Count Of *", "Count Of *_1"}));
  EXPECT_EQ(Names("select sum(a) from t"), (V{"Sum Of a"}));
  EXPECT_EQ(Names("select a + 1 from t"), (V{"Expression"}));
  EXPECT_EQ(Names("select avg(a * 2), runsum(b), min(c), max(d) from t"),
            (V{"Average Of Expr", "Running Sum Of b", "Min Of c", "Max Of d"}));
  EXPECT_EQ(Names("select a + 1, b * 2, c - 3 from t"), (V{"Expression", "Expression_1", "Expression_2"}));
  EXPECT_EQ(Names("select a as RecordID, b recordhash from t"), (V{"RecordID_1", "recordhash_1"}));
  EXPECT_EQ(Names("select x as A, a from t"), (V{"A_1", "a"}));
}

TEST_F(SelectPlan, LongNamesKeepTheirEndsAndStayWithinSixtyCharacters) {
  // A 70-character alias keeps its last 60 characters. A 60-character name that needs _1 first
  // drops its last two characters, giving 58 z's followed by _1.
  const std::string long_alias(70, 'q');
  const std::string tail = long_alias.substr(10);
  EXPECT_EQ(Names("select a as " + long_alias + " from t"), std::vector<std::string>{tail});
  const std::string base(60, 'z');
  const auto names = NameResultColumns({{base, base}, {base, base}});
  EXPECT_EQ(names[0], std::string(58, 'z') + "_1");
  EXPECT_EQ(names[1], base);
  EXPECT_LE(names[0].size(), kMaxColumnName);
}

TEST_F(SelectPlan, SplitsWhereAtTopLevelAndOnly) {
  const TDataQuery& q = Query("select * from lyrics where (poem like ? or poem like ?) and number > 3 and not (a = 1 and b = 2)");
  // Only the top-level ANDs are split. The bracketed OR and the NOT over an AND each stay one
  // part, and a null tree gives no parts.
  const auto parts = SplitWhere(q.Where.get());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Dump(*parts[0]), "(OR (LIKE poem ?) (LIKE poem ?))");
  EXPECT_EQ(Dump(*parts[1]), "(> number 3)");
  EXPECT_EQ(Dump(*parts[2]), "(NOT (AND (= a 1) (= b 2)))");
  const TDataQuery& viewer = Query("select * from lyrics where (poem like ? or poem like ?) order by number");
  EXPECT_EQ(SplitWhere(viewer.Where.get()).size(), 1u) << "an OR is one part: either pattern may match";
  EXPECT_TRUE(SplitWhere(nullptr).empty());
}

TEST_F(SelectPlan, FindsCorrelationNamesAndNullSupplyingTables) {
  const TDataQuery& q = Query("select * from a left join b on a.id = b.id right join c on c.k = a.k join d on d.x = a.x "
                              "where b.x = 5 and a.y in (select z.y from z)");
  // With a, b, c and d numbered from 1, the left join makes b (2) null-supplying. The right join
  // makes the tables before it, a (1) and b (2), null-supplying, and the inner join with d adds
  // none.
  EXPECT_EQ(NullSupplyingTables(q), (std::set<std::int32_t>{1, 2}));
  const auto parts = SplitWhere(q.Where.get());
  ASSERT_EQ(parts.size(), 2u);
  // Correlation names come back upper-cased.
  EXPECT_EQ(CorrelationNamesOf(*parts[0]), std::set<std::string>{"B"});
  EXPECT_EQ(CorrelationNamesOf(*parts[1]), std::set<std::string>{"A"}) << "the sub-select's own names stay inside it";
  EXPECT_TRUE(NullSupplyingTables(Query("select * from a join b on a.id = b.id")).empty());
}

// One row of the live decision table: the query text, whether a live result was requested, whether
// an index matches the ORDER BY, and the expected answer.
struct LiveCase {
  const char* Name;
  const char* Text;
  bool RequestLive;
  bool OrderByIndexMatch;
  bool Live;
};

class LiveCases : public SelectPlan, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveCases, FollowTheDecisionTable) {
  const LiveCase& c = GetParam();
  TLiveConditions conditions;
  // The index match is supplied directly instead of being found from a real table.
  conditions.OrderByIndexMatch = c.OrderByIndexMatch;
  EXPECT_EQ(ResultIsLive(Query(c.Text, c.RequestLive), conditions), c.Live) << c.Text;
}

// Live needs the request. ORDER BY keeps a result live only with a matching index, and DISTINCT,
// either join form, GROUP BY, an all-aggregate list, TOP, UNION or INTO each rule live out.
const LiveCase kLiveCases[] = {
    {"NotRequested", "select * from lyrics", false, false, false},
    {"Requested", "select * from lyrics", true, false, true},
    {"OrderByIndexed", "select * from lyrics order by number", true, true, true},
    {"OrderByNotIndexed", "select * from lyrics order by poem", true, false, false},
    {"Distinct", "select distinct poem from lyrics", true, false, false},
    {"Join", "select * from a join b on a.x = b.x", true, false, false},
    {"CommaJoin", "select * from a, b", true, false, false},
    {"GroupBy", "select number from lyrics group by number", true, false, false},
    {"AllAggregate", "select count(*) from lyrics", true, false, false},
    {"Top", "select * from lyrics top 5", true, false, false},
    {"Union", "select a from t union select a from u", true, false, false},
    {"Into", "select * into r from lyrics", true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Select, LiveCases, ::testing::ValuesIn(kLiveCases),
                         [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.Name); });

TEST_F(SelectPlan, AnswersDirectlyOnlyWhereTheAnswerIsRight) {
  // count(*), min or max over one table get a direct answer. A max filtered on poem, max of the
  // memo poem, two tables, two aggregates or TOP 0 each give None.
  EXPECT_EQ(ChooseDirectAnswer(Query("select count(*) from lyrics"), false, false), TDirectAnswer::Count);
  // A LIKE with a leading % stays a per-row check: the rows must be counted.
  EXPECT_EQ(ChooseDirectAnswer(Query("select count(*) from lyrics where poem like '%x%'"), true, false),
            TDirectAnswer::None);
  EXPECT_EQ(ChooseDirectAnswer(Query("select count(*) from lyrics where number > 5"), false, false), TDirectAnswer::Count);
  EXPECT_EQ(ChooseDirectAnswer(Query("select min(number) from lyrics"), false, true), TDirectAnswer::Min);
  EXPECT_EQ(ChooseDirectAnswer(Query("select max(number) from lyrics"), false, true), TDirectAnswer::Max);
  EXPECT_EQ(ChooseDirectAnswer(Query("select max(number) from lyrics where poem = 'x'"), false, true), TDirectAnswer::None);
  EXPECT_EQ(ChooseDirectAnswer(Query("select max(poem) from lyrics"), false, false), TDirectAnswer::None);
  EXPECT_EQ(ChooseDirectAnswer(Query("select count(*) from a, b"), false, false), TDirectAnswer::None);
  EXPECT_EQ(ChooseDirectAnswer(Query("select count(*), max(number) from lyrics"), false, true), TDirectAnswer::None);
  EXPECT_EQ(ChooseDirectAnswer(Query("select count(*) from lyrics top 0"), false, false), TDirectAnswer::None);
}

TEST_F(SelectPlan, MaximumRowCountKeepsThatManyRows) {
  // -1 on either side means no limit and 0 is a real limit. With both limits set, the smaller
  // wins, so (5, 3) keeps 3 and (2, 3) keeps 2.
  EXPECT_EQ(RowLimit(-1, -1), -1);
  EXPECT_EQ(RowLimit(5, -1), 5);
  EXPECT_EQ(RowLimit(-1, 0), 0);
  EXPECT_EQ(RowLimit(5, 3), 3);
  EXPECT_EQ(RowLimit(2, 3), 2);
}

}  // namespace
}  // namespace koralt::sql::testing
