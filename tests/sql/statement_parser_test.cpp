/*
 * Checks the SQL statement parser by turning each parsed query tree into a compact one-line
 * description and comparing it, or the exact error message, with table-driven cases for SELECT,
 * data-change and definition statements. Parse prepares each text in a fresh TQueryStatement over
 * the fixture's engine. When Prepare fails, Parse also checks that the statement is left
 * unprepared with no markers. Every case also compares the expression-node pool's outstanding
 * count before and after, so a node leaked or returned twice fails the case. Separate tests cover
 * re-preparing, the error type and code, very deep nesting, and binding parameter values from a
 * record laid out as TParamRecord builds it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "exp_support.h"
#include "platform/byte_order.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"
#include "storage/records/field_types.h"

namespace koralt::sql::testing {
namespace {

// An in-memory table prints as "mem:" plus its name, with the database dropped. Otherwise a
// non-empty database comes before the table, joined by "|": db\t gives "db|t" and a bracketed path
// gives "/tmp/data|lyrics".
std::string TableText(const TTableName& t) {
  std::string out = t.InMemory ? "mem:" : (t.Database.empty() ? "" : t.Database + "|");
  return out + t.Table;
}

// The separator goes before every part except the first, so one part prints alone and an empty
// vector gives an empty string.
std::string Join(const std::vector<std::string>& parts, const char* sep = ",") {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// A compact, stable description of a parsed query: the kind, then only the
// clauses that are present.
std::string Describe(const TDataQuery& q) {
  // The kind name always comes first. Every later part is appended only when its clause is set, so
  // the order of the pushes below fixes the order of the words in every expected description of
  // the case tables.
  std::vector<std::string> parts{StatementKindName(q.Kind)};
  if (q.Distinct) parts.push_back("distinct");
  if (!q.ResultFields.empty()) {
    std::vector<std::string> items;
    for (const TResultField& f : q.ResultFields) {
      std::string item = f.Text;
      // An aggregate adds its numeric code: count(*) prints "#agg6" and sum "#agg1". A column item
      // adds its name, qualified by any correlation, in braces. An expression such as avg(a+1) has
      // no column name and prints "#expr" instead.
      if (f.Aggregate != agg::None) item += "#agg" + std::to_string(f.Aggregate);
      if (!f.ColumnName.empty()) item += "{" + (f.CorrelationName.empty() ? "" : f.CorrelationName + ".") + f.ColumnName + "}";
      if (f.IsExpression) item += "#expr";
      if (f.HasAlias) item += " as " + f.Alias;
      items.push_back(item);
    }
    parts.push_back("cols=" + Join(items));
  }
  // SelectAll is printed apart from the columns, so "select *" shows both cols=*{*} and star.
  if (q.SelectAll) parts.push_back("star");
  if (q.HasInto) parts.push_back("into=" + TableText(q.Into));
  if (!q.SourceTables.empty()) {
    std::vector<std::string> items;
    for (const TSourceTable& s : q.SourceTables) {
      TTableName t{s.Database, s.InMemory, s.TableName};
      // Each source shows its number and table text. The correlation name follows only when it
      // differs from the table name, so "lyrics l" prints "1:lyrics l" and a bare "t" prints
      // "1:t".
      items.push_back(std::to_string(s.Number) + ":" + TableText(t) + (s.CorrelationName != s.TableName ? " " + s.CorrelationName : ""));
    }
    parts.push_back("from=" + Join(items));
  }
  // The CommaJoin case shows this flag set for a comma-separated FROM as well, with no explicit
  // join entries after it.
  if (q.JoinsPresent) parts.push_back("joined");
  for (const TJoinExpression& j : q.Joins) {
    // Indexed by JoinType, which the cases show as 1 for inner, 2 for left and 3 for right. Index
    // 0 prints "?".
    static const char* kTypes[] = {"?", "inner", "left", "right"};
    // The number after @ is the source number of the joined table, and the ON condition is printed
    // in Dump's prefix form.
    parts.push_back(std::string(kTypes[j.JoinType]) + "@" + std::to_string(j.Table) + " on " + Dump(*j.Condition));
  }
  // Dump writes expressions in prefix form: "a = 1" becomes (= a 1). A sub-select operand appears
  // only as (SELECT); its own tree is printed later under a sub entry.
  if (q.Where) parts.push_back("where=" + Dump(*q.Where));
  if (!q.GroupBy.empty()) {
    std::vector<std::string> items;
    for (const TGroupByField& g : q.GroupBy) {
      // A non-zero ColumnNumber takes precedence over the name, so "group by g, 1" prints "g,#1".
      items.push_back(g.ColumnNumber ? "#" + std::to_string(g.ColumnNumber)
                                     : (g.CorrelationName.empty() ? "" : g.CorrelationName + ".") + g.ColumnName);
    }
    parts.push_back("group=" + Join(items));
  }
  if (q.Having) parts.push_back("having=" + Dump(*q.Having));
  if (!q.OrderBy.empty()) {
    std::vector<std::string> items;
    for (const TOrderByField& o : q.OrderBy) {
      items.push_back((o.ColumnNumber ? "#" + std::to_string(o.ColumnNumber)
                                      : (o.CorrelationName.empty() ? "" : o.CorrelationName + ".") + o.ColumnName) +
                      (o.Descending ? " desc" : ""));
    }
    // NOCASE belongs to the whole ORDER BY, so it is written once, after the list.
    parts.push_back("order=" + Join(items) + (q.OrderByNoCase ? " nocase" : ""));
  }
  // A negative Top means the statement had no TOP clause; zero and above are printed.
  if (q.Top >= 0) parts.push_back("top=" + std::to_string(q.Top));
  if (q.HasLocale) parts.push_back("locale=" + std::to_string(q.LocaleId));
  if (q.HasPassword) parts.push_back("password=" + q.Password);
  if (q.NoJoinOptimize) parts.push_back("nojoinoptimize");
  if (!q.UpdateFields.empty()) {
    std::vector<std::string> items;
    for (const TUpdateField& f : q.UpdateFields) items.push_back(f.ColumnName);
    parts.push_back("columns=" + Join(items));
  }
  if (!q.UpdateValues.empty()) {
    std::vector<std::string> items;
    for (const TUpdateValue& v : q.UpdateValues) items.push_back(Dump(*v.Value));
    parts.push_back("values=" + Join(items));
  }
  if (q.HasCommitInterval) parts.push_back("interval=" + std::to_string(q.CommitInterval));
  if (q.CommitFlush) parts.push_back("flush");
  if (q.Work) parts.push_back("work");
  // Only a non-empty target name prints. The cases show the definition statements with table= and
  // to=, while INSERT, UPDATE and DELETE show their table under from=.
  if (!q.Table.Table.empty()) parts.push_back("table=" + TableText(q.Table));
  if (!q.NewTable.Table.empty()) parts.push_back("to=" + TableText(q.NewTable));
  if (q.IfExists) parts.push_back("ifexists");
  if (q.IfNotExists) parts.push_back("ifnotexists");
  if (q.IndexUnique) parts.push_back("unique");
  // This is the index's NOCASE, apart from the ORDER BY nocase printed with the order list.
  if (q.IndexNoCase) parts.push_back("nocase");
  if (!q.IndexName.empty()) parts.push_back("index=" + q.IndexName);
  // A negative compression means none was given. Otherwise its numeric code prints: the cases show
  // "compress dupbyte" as compress1 and "compress full" as compress3.
  auto key_text = [](const std::vector<TIndexColumn>& columns, std::int32_t compression) {
    std::vector<std::string> items;
    for (const TIndexColumn& c : columns) items.push_back(c.Name + (c.Descending ? " desc" : ""));
    return "(" + Join(items) + ")" + (compression >= 0 ? " compress" + std::to_string(compression) : "");
  };
  if (!q.IndexColumns.empty()) parts.push_back("keys=" + key_text(q.IndexColumns, q.IndexCompression));
  auto column_text = [](const TColumnDefinition& c) {
    // Type, subtype and size print as numbers. The cases show integer as 6/0/4 and memo as 3/22/0,
    // and varchar(20) and char(5) with sizes 21 and 6.
    std::string out = c.Name + ":" + std::to_string(c.DataType) + "/" + std::to_string(c.SubType) + "/" + std::to_string(c.Size);
    if (c.Required) out += " required";
    if (!c.Description.empty()) out += " desc'" + c.Description + "'";
    if (c.HasDefault) out += " default " + c.Default;
    if (c.HasMinimum) out += " min " + c.Minimum;
    if (c.HasMaximum) out += " max " + c.Maximum;
    if (c.CharCase) out += " case" + std::to_string(c.CharCase);
    if (c.Compression >= 0) out += " compress" + std::to_string(c.Compression);
    // A zero Position means no AT clause, which matches the parser refusing AT 0.
    if (c.Position) out += " at" + std::to_string(c.Position);
    return out;
  };
  if (!q.Columns.empty()) {
    std::vector<std::string> items;
    for (const TColumnDefinition& c : q.Columns) items.push_back(column_text(c));
    parts.push_back("defs=" + Join(items, ";"));
  }
  if (q.HasPrimaryKey) {
    parts.push_back("pk=" + q.PrimaryKey.ConstraintName + key_text(q.PrimaryKey.Columns, q.PrimaryKey.Compression));
  }
  for (const TAlterAction& a : q.AlterActions) {
    // Indexed by Action. Slots 1 to 3 are column actions and 4 to 6 are primary-key actions; 0
    // prints "?".
    static const char* kActions[] = {"?", "add", "redefine", "drop", "addpk", "redefinepk", "droppk"};
    std::string text = kActions[a.Action];
    // Actions up to DropColumn concern a column: a drop prints only its name, an add or redefine
    // the full definition. The rest print the key's constraint name and columns, which come out as
    // "()" for a dropped primary key.
    if (a.Action <= alter::DropColumn) {
      text += " " + (a.Action == alter::DropColumn ? a.Column.Name : column_text(a.Column));
    } else {
      text += " " + a.Key.ConstraintName + key_text(a.Key.Columns, a.Key.Compression);
    }
    parts.push_back(text);
  }
  const TTableOptions& o = q.Options;
  // A default-constructed options object is the baseline. Page size, block size, user version and
  // last autoinc are printed only when they differ from it, so a statement that repeats a default
  // value shows nothing for it.
  const TTableOptions d;
  if (o.HasTextIndex) parts.push_back("textindex=" + Join(o.TextIndexColumns));
  if (o.HasStopWords) parts.push_back("stop'" + o.StopWords + "'");
  if (o.HasSpaceChars) parts.push_back("space'" + o.SpaceChars + "'");
  if (o.HasIncludeChars) parts.push_back("include'" + o.IncludeChars + "'");
  if (o.HasDescription) parts.push_back("description'" + o.Description + "'");
  if (o.IndexPageSize != d.IndexPageSize) parts.push_back("page=" + std::to_string(o.IndexPageSize));
  if (o.BlobBlockSize != d.BlobBlockSize) parts.push_back("block=" + std::to_string(o.BlobBlockSize));
  if (o.UserMajor != d.UserMajor || o.UserMinor != d.UserMinor) {
    parts.push_back("version=" + std::to_string(o.UserMajor) + "." + std::to_string(o.UserMinor));
  }
  if (o.LastAutoInc != d.LastAutoInc) parts.push_back("autoinc=" + std::to_string(o.LastAutoInc));
  if (o.NoBackup) parts.push_back("nobackup");
  if (q.ForceIndexRebuild) parts.push_back("forceindexrebuild");
  // Transfer options print only when a file name was parsed, as for EXPORT and IMPORT. The date,
  // time and decimal settings then always print, so an IMPORT without them shows the defaults.
  if (!q.Transfer.FileName.empty()) {
    const TTransferOptions& t = q.Transfer;
    std::string text = "file=" + t.FileName + " delimiter" + std::string(1, t.Delimiter);
    if (t.WithHeaders) text += " headers";
    if (!t.Columns.empty()) text += " columns(" + Join(t.Columns) + ")";
    text += " date'" + t.DateFormat + "' time'" + t.TimeFormat + "' decimal" + std::string(1, t.DecimalSeparator);
    parts.push_back(text);
  }
  // UnionRole 2 marks UNION ALL; any other role prints as plain union. The member's tree recurses
  // through Describe inside brackets.
  for (const auto& member : q.UnionMembers) {
    parts.push_back(std::string(member->UnionRole == 2 ? "union all" : "union") + "[" + Describe(*member) + "]");
  }
  // Each sub-query prints with its role number: INSERT's SELECT shows as sub1 and an IN (select
  // ...) operand as sub2. Its tree recurses through Describe.
  for (const auto& sub : q.SubQueries) {
    parts.push_back("sub" + std::to_string(sub->Role) + "[" + Describe(*sub) + "]");
  }
  return Join(parts, " ");
}

// Holds one engine that every Parse call of a test shares. Each call builds and destroys its own
// statement.
class StatementFixture {
protected:
  // The statement's description, or its exact message.
  std::string Parse(const std::string& text) {
    TQueryStatement statement(engine_);
    std::string result;
    // A non-empty message means Prepare or Describe failed, and any partial description is then
    // thrown away. The marker count is appended only when there are markers, as " params=N".
    const std::string message = MessageOf([&] {
      statement.Prepare(text);
      result = Describe(*statement.Root());
      if (statement.ParamCount() > 0) result += " params=" + std::to_string(statement.ParamCount());
    });
    // A failed Prepare must leave nothing behind: the statement is not prepared and has no
    // markers.
    if (!message.empty()) {
      EXPECT_FALSE(statement.IsPrepared());
      EXPECT_EQ(statement.ParamCount(), 0u);
    }
    return message.empty() ? result : message;
  }

  TDataEngine engine_;
};

// One row of a case table. Name becomes the instance name, so it must be unique within its table
// and use only characters a test name allows.
struct StatementCase {
  const char* Name;
  const char* Text;
  const char* Expected;  // the description, or the exact message
};

class StatementCases : public StatementFixture, public ::testing::TestWithParam<StatementCase> {};

TEST_P(StatementCases, GivesTheQueryTreeOrTheExactMessage) {
  const StatementCase& c = GetParam();
  // Outstanding counts expression nodes taken from the pool and not yet returned. Parse destroys
  // its statement before returning, so the count must be back to its earlier value, whether
  // parsing succeeded or failed midway.
  const std::int64_t before = ExpTokenPool().Outstanding();
  EXPECT_EQ(Parse(c.Text), c.Expected) << c.Text;
  EXPECT_EQ(ExpTokenPool().Outstanding(), before) << "nodes lost or returned twice: " << c.Text;
}

// Expected texts follow Describe's word order. Error cases expect the engine's message verbatim,
// wording and quoted token included, and the quoted token shows the point where parsing stopped:
// '' means the end of the text.
const StatementCase kSelectCases[] = {
    {"ViewerBrowse", "select * from lyrics order by number", "SELECT cols=*{*} star from=1:lyrics order=number"},
    {"ViewerOneWordSearch", "select * from lyrics where poem like '%gol%' order by number",
     "SELECT cols=*{*} star from=1:lyrics where=(LIKE poem '%gol%') order=number"},
    {"ViewerTwoPatternSearch", "select * from lyrics where (poem like ? or poem like ?) order by number",
     "SELECT cols=*{*} star from=1:lyrics where=(OR (LIKE poem ?) (LIKE poem ?)) order=number params=2"},
    {"TrailingSemicolon", "select a from t;", "SELECT cols=a{a} from=1:t"},
    {"SecondStatementRefused", "select a from t; delete from t",
     "End of SELECT statement expected, instead found 'delete'"},
    {"BareAlias", "select number n from lyrics", "SELECT cols=number{number} as n from=1:lyrics"},
    {"AsAliasString", "select a as 'the a' from t", "SELECT cols=a{a} as the a from=1:t"},
    {"QualifiedAliasKeepsItsLastPart", "select a x.y from t", "SELECT cols=a{a} as y from=1:t"},
    {"FromIsNeverAnAlias", "select a from t", "SELECT cols=a{a} from=1:t"},
    {"OrderByNumberDescending", "select a, b from t order by 2 desc, a asc nocase",
     "SELECT cols=a{a},b{b} from=1:t order=#2 desc,a nocase"},
    {"OrderByUnknownNameParses", "select a from t order by zz", "SELECT cols=a{a} from=1:t order=zz"},
    {"Top", "select a from t top 10", "SELECT cols=a{a} from=1:t top=10"},
    {"TopParameterRefused", "select a from t top ?", "Integer value expected after TOP keyword, instead found '?'"},
    {"TopTooLargeRefused", "select a from t top 4294967295",
     "Integer value expected after TOP keyword, instead found '4294967295'"},
    {"DistinctAll", "select all distinct a from t", "SELECT distinct cols=a{a} from=1:t"},
    {"Aggregates", "select count(*), sum(t.a), avg(a+1), runsum(b) from t",
     "SELECT cols=count(*)#agg6{*},sum(t.a)#agg1{t.a},avg(a+1)#agg5#expr,runsum(b)#agg2{b} from=1:t"},
    {"NestedAggregateRefused", "select sum(max(a)) from t", "Aggregate functions cannot be nested"},
    {"AggregateInsideExpressionRefused", "select 1 + sum(a) from t",
     "Aggregate functions cannot be used within expressions"},
    {"ExpressionColumn", "select a * 2 from t", "SELECT cols=a * 2#expr from=1:t"},
    {"SourceColumnEmpty", "select from t", "Source column expression is empty"},
    {"FromMissing", "select a b c", "FROM keyword expected, instead found 'c'"},
    {"GroupByHaving", "select g, count(*) from t group by g, 1 having sum(a) > 1",
     "SELECT cols=g{g},count(*)#agg6{*} from=1:t group=g,#1 having=(> (sum#21 a) 1)"},
    {"HavingCountAll", "select g, count(*) from t group by g having count(*) > 1",
     "SELECT cols=g{g},count(*)#agg6{*} from=1:t group=g having=(> (count#23 *) 1)"},
    {"GroupWithoutBy", "select a from t group a", "BY keyword expected after GROUP keyword, instead found 'a'"},
    {"GroupByBadItem", "select a from t group by 'x'",
     "Column name or column number expected in GROUP BY clause, instead found 'x'"},
    {"OrderByBadItem", "select a from t order by -1",
     "Column name or column number expected in ORDER BY clause, instead found '-'"},
    {"OrderWithoutBy", "select a from t order a", "BY keyword expected after ORDER keyword, instead found 'a'"},
    {"WhereEmpty", "select a from t where order by a", "WHERE clause is empty"},
    {"HavingEmpty", "select a from t group by a having", "HAVING clause is empty"},
    {"CorrelationWithoutAs", "select l.number from lyrics l", "SELECT cols=l.number{l.number} from=1:lyrics l"},
    {"ClauseWordIsNoCorrelation", "select a from t where a = 1", "SELECT cols=a{a} from=1:t where=(= a 1)"},
    {"CorrelationAfterAsMustBeName", "select a from t as 5",
     "Symbol or string expected after AS keyword, instead found '5'"},
    {"DuplicateCorrelation", "select a from t, u t", "Duplicate table correlation name 't' found in source tables"},
    {"DuplicateTableWithoutCorrelation", "select a from t, T",
     "Duplicate table correlation name 'T' found in source tables"},
    {"CommaJoin", "select a from t, u where t.a = u.b", "SELECT cols=a{a} from=1:t,2:u joined where=(= t.a u.b)"},
    {"Joins",
     "select * from a inner join b on a.x = b.x left outer join c on b.y = c.y right join d on d.z = a.z",
     "SELECT cols=*{*} star from=1:a,2:b,3:c,4:d joined inner@2 on (= a.x b.x) left@3 on (= b.y c.y) "
     "right@4 on (= d.z a.z)"},
    {"JoinParentheses", "select * from ((a join b on a.x = b.x) join c on b.y = c.y)",
     "SELECT cols=*{*} star from=1:a,2:b,3:c joined inner@2 on (= a.x b.x) inner@3 on (= b.y c.y)"},
    {"MismatchedJoinParentheses", "select * from (a join b on a.x = b.x", "Mismatched join parentheses"},
    {"FullOuterJoinRefused", "select * from a full outer join b on a.x = b.x",
     "Full outer joins are currently not supported in SQL SELECT statements"},
    {"OnMissing", "select * from a join b where a.x = b.x",
     "ON keyword expected in JOIN clause, instead found 'where'"},
    {"InnerWithoutJoin", "select * from a inner b on a.x = b.x",
     "JOIN keyword expected after INNER keyword, instead found 'b'"},
    {"LeftWithoutJoin", "select * from a left outer b", "JOIN keyword expected after LEFT or OUTER keyword, instead found 'b'"},
    {"RightWithoutJoin", "select * from a right b", "JOIN keyword expected after RIGHT or OUTER keyword, instead found 'b'"},
    {"JoinClauseEmpty", "select * from a join b on where", "JOIN clause is empty"},
    {"DatabaseAndTable", "select a from db\\t", "SELECT cols=a{a} from=1:db|t"},
    {"BracketedPathAndExtension", "select a from [/tmp/data/lyrics.DAT] x", "SELECT cols=a{a} from=1:/tmp/data|lyrics x"},
    {"MemoryTable", "select a from memory\\t", "SELECT cols=a{a} from=1:mem:t"},
    {"MemoryTableQuoted", "select a from \"MEMORY\\t.dat\"", "SELECT cols=a{a} from=1:mem:t"},
    {"TableNameExpected", "select a from 5", "Table name expected, instead found '5'"},
    {"Into", "select a into r from t", "SELECT cols=a{a} into=r from=1:t"},
    {"IntoInSubSelectRefused", "select a from t where a in (select b into r from u)",
     "The INTO clause can only be used with the parent query"},
    {"SubSelectParametersInTextOrder", "select a from t where a = ? and b in (select c from u where d = ?) and e = ?",
     "SELECT cols=a{a} from=1:t where=(AND (AND (= a ?) (IN b (SELECT))) (= e ?)) "
     "sub2[SELECT cols=c{c} from=1:u where=(= d ?)] params=3"},
    {"SubSelectNotIn", "select a from t where a not in (select b from u)",
     "SELECT cols=a{a} from=1:t where=(NOT IN a (SELECT)) sub2[SELECT cols=b{b} from=1:u]"},
    {"Union", "select a from t union select b from u union all select c from v order by 1 top 3",
     "SELECT cols=a{a} from=1:t order=#1 top=3 union[SELECT cols=b{b} from=1:u] union all[SELECT cols=c{c} from=1:v]"},
    {"ParenthesisedUnion", "(select a from t) union (select a from u) order by 1",
     "SELECT cols=a{a} from=1:t order=#1 union[SELECT cols=a{a} from=1:u]"},
    {"OrderByBeforeUnionRefused", "select a from t order by a union select a from u",
     "You cannot use an ORDER BY clause within a query involved in a UNION"},
    {"ParenthesisedSelectUnclosed", "(select a from t", "Right parentheses expected after SELECT statement, instead found ''"},
    {"ParenthesisNeedsSelect", "(delete from t)", "SELECT keyword expected, instead found 'delete'"},
    {"UnionNeedsSelect", "select a from t union delete", "SELECT keyword expected, instead found 'delete'"},
    {"LocaleCodeUnknown", "select a from t locale code 99999",
     "Invalid locale code '99999' specified after CODE keyword"},
    {"LocaleNameUnknown", "select a from t locale 'Nowhere'",
     "Invalid locale constant 'Nowhere' specified after LOCALE keyword"},
    {"Encrypted", "select a from t encrypted with 'secret' nojoinoptimize",
     "SELECT cols=a{a} from=1:t password=secret nojoinoptimize"},
    {"EncryptedWithoutWith", "select a from t encrypted 'x'", "WITH keyword expected after ENCRYPTED keyword, instead found 'x'"},
    {"EncryptedNeedsString", "select a from t encrypted with x",
     "String constant expected after ENCRYPTED WITH keywords, instead found 'x'"},
    {"ClausesOutOfOrder", "select a from t top 1 order by a", "End of SELECT statement expected, instead found 'order'"},
    {"UnknownStatement", "frobnicate t",
     "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found 'frobnicate'"},
    {"EmptyText", "", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found ''"},
    {"ExpressionErrorCarriesContext", "select a from t where a = = 1",
     "Unknown or unexpected symbol '=' found in WHERE clause"},
};

// The name generator turns each case's Name into the test instance's suffix.
INSTANTIATE_TEST_SUITE_P(Select, StatementCases, ::testing::ValuesIn(kSelectCases),
                         [](const ::testing::TestParamInfo<StatementCase>& info) { return std::string(info.param.Name); });

// INSERT, UPDATE and DELETE cases. The table appears as source 1, and any embedded SELECT appears
// as a sub entry with its role number.
const StatementCase kChangeCases[] = {
    {"InsertValues", "insert into t (a, b) values (1, ?)", "INSERT from=1:t columns=a,b values=1,? params=1"},
    {"InsertWithoutColumns", "insert into t values ('x')", "INSERT from=1:t values='x'"},
    {"InsertSelect", "insert into t select a from u where b = ? commit interval 100 flush",
     "INSERT from=1:t interval=100 flush sub1[SELECT cols=a{a} from=1:u where=(= b ?)] params=1"},
    {"InsertParenthesisedSelect", "insert into t (select a from u)", "INSERT from=1:t sub1[SELECT cols=a{a} from=1:u]"},
    {"InsertIntoMissing", "insert t values (1)", "INTO keyword expected, instead found 't'"},
    {"InsertColumnsUnclosed", "insert into t (a values (1)",
     "Right parentheses expected after list of table columns, instead found 'values'"},
    {"InsertColumnCorrelationRefused", "insert into t (t.a) values (1)", "Invalid use of table correlation name 't' column name"},
    {"InsertColumnNotAName", "insert into t (1) values (1)", "Column name expected, instead found '1'"},
    {"InsertColumnEmpty", "insert into t () values (1)", "Table column name is empty"},
    {"ValuesWithoutParenthesis", "insert into t values 1", "Left parentheses expected after VALUES keyword, instead found '1'"},
    {"ValuesUnclosed", "insert into t values (1, 2", "Right parentheses expected after list of values, instead found ''"},
    {"ValueEmpty", "insert into t values (1, )", "Value expression is empty"},
    {"NeitherValuesNorSelect", "insert into t (a) delete", "VALUES or SELECT  keyword expected, instead found 'delete'"},
    {"CommitWithoutInterval", "insert into t values (1) commit 5",
     "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '5'"},
    {"CommitIntervalNotInteger", "insert into t values (1) commit interval x",
     "Integer value expected after INTERVAL keyword, instead found 'x'"},
    {"Update", "update t set a = a + 1, b = ? where c = 2 commit flush nojoinoptimize",
     "UPDATE from=1:t where=(= c 2) nojoinoptimize columns=a,b values=(+ a 1),? flush params=1"},
    {"UpdateWithFrom", "update t x set a = 1 from t x, u where x.k = u.k",
     "UPDATE from=1:t x,2:u joined where=(= x.k u.k) columns=a values=1"},
    {"UpdateFromOtherTableRefused", "update t set a = 1 from u",
     "The first source table specified in FROM clause must match the table being updated in the UPDATE statement"},
    {"UpdateSetMissing", "update t a = 1", "SET keyword expected, instead found '='"},
    {"UpdateAssignmentMissing", "update t set a 1", "Assignment (=) operator expected after column name, instead found '1'"},
    {"Delete", "delete from t where a in (select b from u) commit interval 10",
     "DELETE from=1:t where=(IN a (SELECT)) interval=10 sub2[SELECT cols=b{b} from=1:u]"},
    {"DeleteFromMissing", "delete t", "FROM keyword expected, instead found 't'"},
    {"DeleteTwoStatements", "delete from t; select", "End of DELETE statement expected, instead found 'select'"},
};

// Same naming as the SELECT suite, under the Change prefix.
INSTANTIATE_TEST_SUITE_P(Change, StatementCases, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<StatementCase>& info) { return std::string(info.param.Name); });

// Definition and utility statements. Column types, subtypes, sizes and compressions are compared
// as the numbers Describe prints.
const StatementCase kDefinitionCases[] = {
    {"CreateTable",
     "create table if not exists lyrics (number integer description 'n' not null default 0 min 0 max 99999 "
     "compress 3, poem memo, name varchar(20) charcase upper, constraint pk primary key (number desc) compress full) "
     "description 'poems' index page size 1024 blob block size 1024 user major version 2 user minor version 3 last autoinc 7",
     "CREATE TABLE table=lyrics ifnotexists defs=number:6/0/4 required desc'n' default 0 min 0 max 99999 compress3;"
     "poem:3/22/0;name:1/0/21 case1 pk=pk(number desc) compress3 description'poems' page=1024 block=1024 "
     "version=2.3 autoinc=7"},
    {"CreateTableTextIndex", "create table t (a char(5) nullable default 'x') text index (a) stop words 'the a' "
     "space chars ' ' include chars 'xyz'",
     "CREATE TABLE table=t defs=a:1/31/6 default x textindex=a stop'the a' space' ' include'xyz'"},
    {"CreateTableDefaultWords", "create table t (d date default current_date, b boolean default true)",
     "CREATE TABLE table=t defs=d:2/0/4 default current_date;b:4/0/2 default true"},
    {"CreateTableUnclosed", "create table t (a integer", "Right parentheses expected after CREATE TABLE statement, instead found ''"},
    {"CreateTableNoColumns", "create table t a integer", "Left parentheses expected before list of table columns, instead found 'a'"},
    {"NotWithoutNull", "create table t (a integer not 5)", "NULL keyword expected after NOT keyword, instead found '5'"},
    {"DefaultNotConstant", "create table t (a integer default b)",
     "Default expression expected after DEFAULT keyword, instead found 'b'"},
    {"CompressOutOfRange", "create table t (a blob compress 10)",
     "Integer value between 0 and 9 expected after COMPRESS keyword, instead found '10'"},
    {"CharCaseWord", "create table t (a char(2) charcase title)",
     "UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found 'title'"},
    {"PrimaryWithoutKey", "create table t (a integer, primary (a))",
     "KEY keyword expected after PRIMARY keyword, instead found '('"},
    {"KeyCompressionWord", "create table t (a integer, primary key (a) compress some)",
     "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found 'some'"},
    {"StopWordsEmpty", "create table t (a integer) stop words ''", "Stop words are empty"},
    {"PageSizeTooLarge", "create table t (a integer) index page size 99999999999",
     "Integer value expected after SIZE keyword, instead found '99999999999'"},
    {"UserWithoutMajor", "create table t (a integer) user version 2",
     "MAJOR or MINOR keyword expected after USER keyword, instead found 'version'"},
    {"LastWithoutAutoinc", "create table t (a integer) last 5", "AUTOINC keyword expected after LAST keyword, instead found '5'"},
    {"IfWithoutNot", "create table if exists t (a integer)", "NOT keyword expected after IF keyword, instead found 'exists'"},
    {"CreateIndex", "create unique nocase index if not exists byname on t (name desc, b) compress dupbyte",
     "CREATE INDEX table=t ifnotexists unique nocase index=byname keys=(name desc,b) compress1"},
    {"CreateWhat", "create view v", "TABLE, INDEX, UNIQUE, or NOCASE keyword expected, instead found 'view'"},
    {"CreateIndexOnMissing", "create index i t (a)", "ON keyword expected after index name, instead found 't'"},
    {"IndexColumnEmpty", "create index i on t ()", "Index column name is empty"},
    {"AlterTable",
     "alter table if exists t add column c integer at 2, redefine d varchar(9), drop e, "
     "add constraint pk primary key (c), drop primary key nobackup",
     "ALTER TABLE table=t ifexists add c:6/0/4 at2 redefine d:1/0/10 drop e addpk pk(c) droppk () nobackup"},
    {"AlterAtZero", "alter table t add c integer at 0", "AT column position must be greater than or equal to 1"},
    {"AlterWhat", "alter table t rename c", "ADD, DROP, or REDEFINE keyword expected, instead found 'rename'"},
    {"AlterOptionsOnly", "alter table t description 'd'", "ALTER TABLE table=t description'd'"},
    {"EmptyTable", "empty table if exists t", "EMPTY TABLE table=t ifexists"},
    {"OptimizeTable", "optimize table t on byname nobackup", "OPTIMIZE TABLE table=t index=byname nobackup"},
    {"OptimizeOnMissingName", "optimize table t on 5", "Index name expected after ON keyword, instead found '5'"},
    {"VerifyTable", "verify table memory\\t", "VERIFY TABLE table=mem:t"},
    {"RepairTable", "repair table t forceindexrebuild", "REPAIR TABLE table=t forceindexrebuild"},
    {"UpgradeTable", "upgrade table t;", "UPGRADE TABLE table=t"},
    {"TableWordMissing", "verify t", "TABLE keyword expected, instead found 't'"},
    {"DropTable", "drop table if exists db\\t", "DROP TABLE table=db|t ifexists"},
    {"DropIndex", "drop index t.byname", "DROP INDEX table=t index=byname"},
    {"DropIndexEmpty", "drop index", "Index name expression is empty"},
    {"DropWhat", "drop view v", "TABLE or INDEX keyword expected, instead found 'view'"},
    {"RenameTable", "rename table t to u", "RENAME TABLE table=t to=u"},
    {"RenameWithoutTo", "rename table t u", "TO keyword expected, instead found 'u'"},
    {"ExportTable",
     "export table t to \"out.csv\" delimiter ';' with headers columns (a, b) date 'dd.mm.yyyy' time 'hh:mm' decimal ','",
     "EXPORT TABLE table=t file=out.csv delimiter; headers columns(a,b) date'dd.mm.yyyy' time'hh:mm' decimal,"},
    {"ImportTable", "import table t from [in.txt] delimiter ','",
     "IMPORT TABLE table=t file=in.txt delimiter, date'yyyy-mm-dd' time'hh:mm:ss.zzz ampm' decimal."},
    {"ExportFileIsNoString", "export table t to 'out.csv' delimiter ','", "File name expected after TO keyword, instead found 'out.csv'"},
    {"ImportFromMissing", "import table t in x", "FROM keyword expected, instead found 'in'"},
    {"DelimiterMissing", "export table t to f", "DELIMITER keyword expected, instead found ''"},
    {"DelimiterEmpty", "export table t to f delimiter ''", "Delimiter is empty"},
    {"DelimiterTooLong", "export table t to f delimiter ';;'",
     "Character constant expected after DELIMITER keyword, instead found ';;'"},
    {"DelimiterAbsent", "export table t to f delimiter", "Delimiter expression expected after DELIMITER keyword, instead found ''"},
    {"WithWithoutHeaders", "export table t to f delimiter ',' with names",
     "HEADERS keyword expected after the WITH keyword, instead found 'names'"},
    {"DateFormatNotString", "export table t to f delimiter ',' date x", "Date format expression expected, instead found 'x'"},
    {"DecimalEmpty", "export table t to f delimiter ',' decimal ''", "Decimal separator is empty"},
    {"StartTransaction", "start transaction", "START TRANSACTION"},
    {"StartWhat", "start work", "TRANSACTION keyword expected, instead found 'work'"},
    {"RollbackWork", "rollback work;", "ROLLBACK work"},
    {"CommitFlush", "commit work flush", "COMMIT flush work"},
    {"CommitTrailing", "commit now", "End of COMMIT statement expected, instead found 'now'"},
};

// Same naming as the other suites, under the Definition prefix.
INSTANTIATE_TEST_SUITE_P(Definition, StatementCases, ::testing::ValuesIn(kDefinitionCases),
                         [](const ::testing::TestParamInfo<StatementCase>& info) { return std::string(info.param.Name); });

// Fixture for the single tests, with the same engine and Parse helper as the case tables.
class StatementParser : public StatementFixture, public ::testing::Test {};

TEST_F(StatementParser, ReportsKindTableAndSelectAll) {
  TQueryStatement statement(engine_);
  // Options set on the statement before Prepare are copied onto the root query.
  statement.RequestLive = true;
  statement.MaxRowCount = 5;
  statement.Prepare("select * from lyrics order by number");
  EXPECT_EQ(statement.Kind(), stmt::Select);
  EXPECT_TRUE(statement.SelectAll());
  EXPECT_EQ(statement.TableName(), "lyrics");
  EXPECT_TRUE(statement.Root()->RequestLive);
  EXPECT_EQ(statement.Root()->MaxRows, 5);
  // A second Prepare on the same statement replaces kind and table name. RequestLive still reads
  // true, while MaxRows reads -1 for this DROP statement.
  statement.Prepare("drop table other");
  EXPECT_EQ(statement.Kind(), stmt::DropTable);
  EXPECT_EQ(statement.TableName(), "other");
  EXPECT_TRUE(statement.Root()->RequestLive);
  EXPECT_EQ(statement.Root()->MaxRows, -1);
}

TEST_F(StatementParser, RePrepareDiscardsTheOldTreeAndMarkers) {
  // Counted before the block, so the statement's destructor at its closing brace is part of the
  // check.
  const std::int64_t before = ExpTokenPool().Outstanding();
  {
    TQueryStatement statement(engine_);
    // Two markers, one of them inside the sub-select, are both counted on the statement.
    statement.Prepare("select a from t where a = ? and b in (select c from u where d = ?)");
    EXPECT_EQ(statement.ParamCount(), 2u);
    statement.Prepare("select a from t where a = ?");
    EXPECT_EQ(statement.ParamCount(), 1u);
    // A failing Prepare after a successful one also drops the earlier tree and markers. The
    // statement can then be prepared again as if new.
    EXPECT_NE(MessageOf([&] { statement.Prepare("select a from t where a = ? and"); }), "");
    EXPECT_FALSE(statement.IsPrepared());
    EXPECT_EQ(statement.ParamCount(), 0u);
    statement.Prepare("select a from t where a = ?");
    EXPECT_EQ(statement.ParamCount(), 1u);
  }
  EXPECT_EQ(ExpTokenPool().Outstanding(), before);
}

TEST_F(StatementParser, ErrorsAreSqlParseErrorsWithTheMessage) {
  TQueryStatement statement(engine_);
  try {
    statement.Prepare("select a from t where");
    FAIL() << "no error";
  } catch (const EKORALTEngineError& e) {
    // Parse errors carry code 11949, and what() wraps the parser's message in the engine's
    // standard prefix.
    EXPECT_EQ(e.ErrorCode(), 11949);
    EXPECT_STREQ(e.what(), "KORALT Engine Error # 11949 SQL error - 'WHERE clause is empty'");
  }
}

TEST_F(StatementParser, DeeplyNestedSubSelectsAreRefusedNotOverflowed) {
  // Over 2000 nested IN sub-selects, none of them closed. The parser must refuse with a message
  // mentioning nesting instead of recursing until the stack runs out; the unclosed text is never
  // reached.
  std::string text = "select a from t where a in (";
  for (int i = 0; i < 2000; ++i) text += "select a from t where a in (";
  const std::string message = Parse(text);
  EXPECT_NE(message.find("nest"), std::string::npos) << message;
}

// A parameter record as the query component lays it out: per value a
// null-flag byte (1 = has a value) at the offset, then the value.
struct TParamRecord {
  // One descriptor per value, numbered from 1, with the value's size and the offset of its flag
  // byte.
  std::vector<TFieldDescriptor> Fields;
  // The whole record image: flag bytes and values packed back to back with no padding.
  std::vector<std::uint8_t> Bytes;
  // Memo texts, each found through the index stored in its 8-byte reference.
  std::vector<std::string> Blobs;

  // Offset points at the value's flag byte, so the value starts one byte later. A null value keeps
  // its bytes but gets flag 0. For example a 4-byte integer and then a 3-byte string get offsets 0
  // and 5 in a record of 9 bytes.
  void Add(FieldType type, FieldSubtype subtype, const std::vector<std::uint8_t>& value, bool null = false) {
    TFieldDescriptor f;
    f.FieldNo = static_cast<std::int16_t>(Fields.size() + 1);
    f.DataType = type;
    f.SubType = subtype;
    f.PhysicalSize = static_cast<std::uint16_t>(value.size());
    f.Offset = static_cast<std::uint16_t>(Bytes.size());
    Fields.push_back(f);
    Bytes.push_back(null ? 0 : 1);
    Bytes.insert(Bytes.end(), value.begin(), value.end());
  }
  void AddMemo(const std::string& text) {
    // A memo value is an 8-byte reference: the text's length, then its index in Blobs, each a
    // little-endian 32-bit number.
    std::vector<std::uint8_t> ref(8);
    le::PutU32(ref.data(), static_cast<std::uint32_t>(text.size()));
    le::PutU32(ref.data() + 4, static_cast<std::uint32_t>(Blobs.size()));
    Blobs.push_back(text);
    Add(FieldType::Blob, FieldSubtype::Memo, ref);
  }
};

TEST_F(StatementParser, BindsParametersInTextOrderWithTypesNullsAndMemos) {
  TQueryStatement statement(engine_);
  // Markers are numbered in text order, so the sub-select's marker is parameter 1 even though it
  // sits in a nested query.
  statement.Prepare("select a from t where a = ? and b in (select c from u where d = ?) and e like ?");
  ASSERT_EQ(statement.ParamCount(), 3u);
  TParamRecord record;
  std::vector<std::uint8_t> seven(4);
  le::PutU32(seven.data(), 7);
  record.Add(FieldType::Integer, FieldSubtype::None, seven);
  // Flagged null, so the bound parameter must be NULL while still taking the String type from its
  // descriptor.
  record.Add(FieldType::String, FieldSubtype::None, {'x', 'y', 0}, /*null=*/true);
  record.AddMemo("%gol%");
  // Binds by position: descriptor i fills marker i. The memo text comes from Blobs through the
  // index in its reference.
  statement.BindParameters(record.Fields, record.Bytes.data(), record.Bytes.size(), record.Blobs);
  EXPECT_EQ(ValueText(statement.Param(0)), "7");
  EXPECT_TRUE(statement.Param(1).IsNull);
  EXPECT_EQ(statement.Param(1).DataType, dt::String);
  EXPECT_EQ(statement.Param(2).DataType, dt::Blob);
  EXPECT_EQ(statement.Param(2).SubType, st::Memo);
  // The memo parameter exposes the text from Blobs, not the 8 reference bytes.
  EXPECT_EQ(statement.Param(2).StringValue(), "%gol%");
  // The second marker belongs to the sub-select's WHERE.
  const TDataQuery& sub = *statement.Root()->SubQueries.at(0);
  // Binding fills the marker nodes of the tree themselves: the right operand of the sub-select's
  // WHERE is the very object Param(1) returns.
  EXPECT_EQ(sub.Where->Right, &statement.Param(1));
}

TEST_F(StatementParser, RefusesAParameterCountThatDiffersFromTheMarkers) {
  TQueryStatement statement(engine_);
  statement.Prepare("select a from t where a = ? or b = ?");
  TParamRecord record;
  record.Add(FieldType::Integer, FieldSubtype::None, {1, 0, 0, 0});
  // One value for two markers is refused with a message giving both counts, and neither marker
  // gets a value.
  EXPECT_EQ(MessageOf([&] { statement.BindParameters(record.Fields, record.Bytes.data(), record.Bytes.size()); }),
            "The number of parameter values (1) does not match the number of parameters (2) in SQL statement");
  // Unbound markers stay NULL.
  EXPECT_TRUE(statement.Param(0).IsNull);
  EXPECT_TRUE(statement.Param(1).IsNull);
  // A value that would lie beyond the record is refused, not read.
  record.Add(FieldType::Integer, FieldSubtype::None, {2, 0, 0, 0});
  // With two values the count now matches, but the length passed is one byte short. The second
  // integer would end one byte past the record, so binding must fail with some message.
  EXPECT_NE(MessageOf([&] { statement.BindParameters(record.Fields, record.Bytes.data(), record.Bytes.size() - 1); }), "");
}

}  // namespace
}  // namespace koralt::sql::testing
