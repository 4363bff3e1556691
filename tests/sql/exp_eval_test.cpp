/*
 * Runs filter expressions end to end against the test columns: each text is parsed, type-checked,
 * evaluated, then rewritten and evaluated again, and the value text or exact error message is
 * compared with the table. The cases pin down NULL logic, wrapping integer arithmetic, type
 * promotion, temporal arithmetic, LIKE, IN, BETWEEN and functions. Further tests check what
 * Rewrite folds or turns into prefix string comparisons, name-pattern matching, and evaluator
 * failures. Each table case also checks that the token pool's outstanding count is unchanged.
 */
#include <gtest/gtest.h>

#include "exp_support.h"

namespace koralt::sql::testing {
namespace {

struct EvalCase {
  const char* Name;
  const char* Text;
  const char* Expected;  // the value, or the exact message
};

// Parses (all options), checks against the test columns and evaluates the
// checked tree and its rewritten copy; both must agree.
std::string EvalText(const std::string& text, TRewriteOptions rewrite = {}) {
  // One TColumns feeds the type check and both evaluations, so the original and rewritten trees
  // read the same column values.
  TColumns columns;
  std::string result;
  // MessageOf runs the body and returns the text of any error it raises, or an empty string when
  // it finishes; result is set only when the body finishes.
  const std::string message = MessageOf([&] {
    TExpressionParser parser;
    parser.ContextName = "filter expression";
    parser.SetText(text);
    parser.NextToken();
    // 31 & ~16 is 15, setting option bits 1, 2, 4 and 8. The parser tests show that 4 admits LIKE,
    // BETWEEN, IN and IS NULL and that 8 admits parameters, while bit 16 stays off.
    TExpPtr tree = parser.ParseExpression(31 & ~16);
    TypeCheck(tree, columns.CheckOptions());
    TExpPtr value = Evaluate(*tree, columns.Context());
    // The rewritten tree must evaluate to the same value as the checked one. A disagreement is
    // appended rather than thrown, e.g. 'TRUE but rewritten FALSE', so the failing case shows both
    // values.
    TExpPtr rewritten = Rewrite(*tree, rewrite);
    TExpPtr again = Evaluate(*rewritten, columns.Context());
    result = ValueText(*value);
    if (ValueText(*again) != result) result += " but rewritten " + ValueText(*again);
  });
  return message.empty() ? result : message;
}

class EvalCases : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvalCases, GivesTheValueOrTheExactMessage) {
  const EvalCase& c = GetParam();
  // Outstanding counts pool nodes handed out and not yet returned; the same count after the case
  // catches nodes lost or returned twice on both the value and the error paths.
  const std::int64_t before = ExpTokenPool().Outstanding();
  EXPECT_EQ(EvalText(c.Text), c.Expected) << c.Text;
  EXPECT_EQ(ExpTokenPool().Outstanding(), before) << c.Text;
}

// Column values can be read off the cases: i is 7, f is 2.5 (7 * 2.5 = 17.5), c is 12.5, w is 9,
// si is 5 (5 + 9 = 14), s is 'Abc', and n, nb and e are NULL. Integers wrap in 32 bits: 2147483647
// + 1 gives -2147483648, and 65536 * 65536 = 2^32 wraps to 0. c / 4 = 3.125 shows as 3.13. ts - d
// is twelve hours, 12 * 3600 * 1000 = 43200000 milliseconds.
const EvalCase kEvalCases[] = {
    // NULL logic.
    {"NullEqualsNull", "NULL = NULL", "TRUE"},
    {"NullColumnIsNull", "n IS NULL", "TRUE"},
    {"NullColumnEqualsNullLiteral", "n = NULL", "TRUE"},
    {"NullNotEqualOne", "NULL <> 1", "TRUE"},
    {"OneLessThanNull", "1 < NULL", "FALSE"},
    {"NullColumnLess", "n < 5", "FALSE"},
    {"NullColumnGreaterOrEqual", "n >= 5", "FALSE"},
    {"TwoNullsOrdered", "n <= n", "FALSE"},
    {"NullStringOrdersAsEmpty", "e < 'a'", "TRUE"},
    {"NullStringLessOrEqualEmpty", "e <= s", "TRUE"},
    {"NullStringEqualsNullString", "e = e", "TRUE"},
    {"NullNotEqualString", "e <> 'x'", "TRUE"},
    {"AndWithNull", "nb AND TRUE", "FALSE"},
    {"OrWithNull", "nb OR TRUE", "TRUE"},
    {"NotNullBoolean", "NOT nb", "TRUE"},
    {"BareBoolean", "b", "TRUE"},
    {"NullInNull", "NULL IN (NULL)", "TRUE"},
    {"NullNotInList", "n NOT IN (1, 2)", "TRUE"},
    {"NullBetween", "n BETWEEN 1 AND 9", "FALSE"},
    {"NullNotBetween", "n NOT BETWEEN 1 AND 9", "TRUE"},
    {"NullArithmetic", "n + 1", "NULL"},
    {"NullConcatenation", "'a' || NULL", "'a'"},
    {"NullColumnConcatenation", "e || s", "'Abc'"},
    // Arithmetic.
    {"IntegerDivisionIsFloat", "7 / 2", "float:3.5"},
    {"DivisionByZero", "7 / 0", "NULL"},
    {"ModByZero", "7 MOD 0", "NULL"},
    {"ModMinimumByMinusOne", "mn MOD -1", "0"},
    {"NegateMinimumWraps", "-mn", "-2147483648"},
    {"IntegerOverflowWraps", "2147483647 + 1", "-2147483648"},
    {"MultiplyWraps", "65536 * 65536", "0"},
    {"LargeIntWins", "i + l", "largeint:1099511627783"},
    {"SmallIntAndWordAreInteger", "si + w", "14"},
    {"FloatWins", "i * f", "float:17.5"},
    {"BcdArithmetic", "c + 1", "bcd:13.5"},
    {"BcdDivisionKeepsTheScale", "c / 4", "bcd:3.13"},
    {"FloatBcd", "c * 2.0", "float:25"},
    {"ModOperator", "17 MOD 5", "2"},
    {"NegativeMod", "-17 MOD 5", "-2"},
    {"UnaryPlus", "+w", "word:9"},
    // Comparisons by value across types.
    {"IntegerEqualsFloat", "i = 7.0", "TRUE"},
    {"IntegerNotEqualFraction", "i = 7.5", "FALSE"},
    {"SmallIntBelowLargeConstant", "si < 40000", "TRUE"},
    {"WordAboveMinusOne", "w > -1", "TRUE"},
    {"IntegerBelowHugeFloat", "i < 1e20", "TRUE"},
    {"BcdEqualsFloat", "c = 12.5", "TRUE"},
    {"BcdEqualsInteger", "c > 12", "TRUE"},
    {"BooleanComparison", "b = TRUE", "TRUE"},
    {"BytesEqual", "bs = bs", "TRUE"},
    {"StringsCaseSensitive", "s = 'abc'", "FALSE"},
    {"StringOrder", "s < 'B'", "TRUE"},
    // Temporal literals and arithmetic.
    {"DateLiteral", "d = '2003-1-31'", "TRUE"},
    {"DateLiteralRefused", "d = '31/01/2003'",
     "Date, time, or timestamp expression expected, instead found '31/01/2003' in filter expression"},
    {"TimeLiteralPm", "t < '1:00 PM'", "TRUE"},
    {"TimestampLiteral", "ts = '2003-01-31 12:00:00.000'", "TRUE"},
    {"DateWithTimestamp", "d < ts", "TRUE"},
    {"DatePlusDays", "d + 1", "date:2003-02-01"},
    {"DateMinusDate", "(d + 10) - d", "10"},
    {"TimePlusMilliseconds", "t + 1000", "time:10:30:01"},
    {"TimestampMinusDate", "ts - d", "float:43200000"},
    {"DateBetweenLiterals", "d BETWEEN '2003-01-01' AND '2003-12-31'", "TRUE"},
    // LIKE.
    {"LikePrefix", "s LIKE 'Ab%'", "TRUE"},
    {"LikeIsCaseSensitive", "'Abc' LIKE 'a%'", "FALSE"},
    {"LikeWithUpper", "UPPER('Abc') LIKE UPPER('a%')", "TRUE"},
    {"LikeEscape", "'100%' LIKE '100!%' ESCAPE '!'", "TRUE"},
    {"LikeEscapeLiteral", "'1000' LIKE '100!%' ESCAPE '!'", "FALSE"},
    {"LikeUnderscore", "'a-c' LIKE 'a_c'", "TRUE"},
    {"LikeUnderscoreNeedsOne", "'ac' LIKE 'a_c'", "FALSE"},
    {"LikeDoublePercent", "'a' LIKE 'a%%'", "TRUE"},
    {"LikeTrailingRuns", "'abc' LIKE '%abc%%'", "TRUE"},
    {"LikeTrailingEscape", "'ab!' LIKE 'ab!' ESCAPE '!'", "TRUE"},
    {"LikeNullSubject", "e LIKE '%'", "FALSE"},
    {"NotLikeNullSubject", "e NOT LIKE '%'", "TRUE"},
    {"LikeMemoWholeText", "m LIKE '%poem%'", "TRUE"},
    {"LikeEscapedPrefixNotRewritten", "'10%x' LIKE '10!%%' ESCAPE '!'", "TRUE"},
    {"LikeEscapeInsidePrefix", "'xyzw' LIKE 'x!yz%' ESCAPE '!'", "TRUE"},
    {"LikeMismatchMessage", "i LIKE 'a'", "Type mismatch between LIKE operator and expression 'i' in filter expression"},
    {"LikeEscapeMessage", "s NOT LIKE 'a' ESCAPE 'xy'",
     "ESCAPE clause of NOT LIKE operator must be a character constant, instead found 'xy' in filter expression"},
    // IN and BETWEEN.
    {"InList", "i IN (1, 7)", "TRUE"},
    {"NotInList", "i NOT IN (1, 7)", "FALSE"},
    {"Between", "i BETWEEN 7 AND 8", "TRUE"},
    {"NotBetween", "i NOT BETWEEN 8 AND 9", "TRUE"},
    {"InListMismatch", "i IN (1, 'x')", "Type mismatch between column 'i' and constant 'x' in filter expression"},
    // Type errors.
    {"Mismatch", "i = 'x'", "Type mismatch between column 'i' and constant 'x' in filter expression"},
    {"MismatchExpression", "(i + 1) = s", "Type mismatch between expression '+' and column 's' in filter expression"},
    {"NotOfInteger", "NOT i", "Type mismatch between 'NOT' operator and 'i' in filter expression"},
    {"NegateString", "-s", "Type mismatch between '-' operator and 's' in filter expression"},
    {"OrderingBooleans", "b < b", "Type mismatch between column 'b' and column 'b' in filter expression"},
    {"ModOfFloat", "f MOD 2", "Type mismatch between column 'f' and constant '2' in filter expression"},
    {"UnknownColumn", "zz = 1", "Invalid column name 'zz' or table correlation name '' specified in filter expression"},
    // Functions.
    {"Upper", "UPPER(s)", "'ABC'"},
    {"Lower", "LCASE(s)", "'abc'"},
    {"Length", "LENGTH(s)", "3"},
    {"Substring", "SUBSTRING(s FROM 2 FOR 1)", "'b'"},
    {"SubstringArgumentsStayIntegers", "SUBSTRING(s, 2)", "'bc'"},
    {"Trim", "TRIM(BOTH 'x' FROM 'xxaxx')", "'a'"},
    {"PowerKeepsFraction", "POWER(i TO 0.5)", "float:2.64575131106459"},
    {"Abs", "ABS(-i)", "7"},
    {"CastToVarchar", "CAST(i AS VARCHAR(5))", "'7'"},
    {"CastToDate", "CAST('2003-01-31' AS DATE)", "date:2003-01-31"},
    {"Extract", "EXTRACT(MONTH FROM d)", "1"},
    {"Coalesce", "COALESCE(n, i)", "7"},
    {"IfNull", "IFNULL(n THEN 1 ELSE 2)", "1"},
    {"If", "IF(i > 5, 'big', 'small')", "'big'"},
    {"Position", "POS('c' IN s)", "3"},
};

INSTANTIATE_TEST_SUITE_P(Expressions, EvalCases, ::testing::ValuesIn(kEvalCases),
                         [](const ::testing::TestParamInfo<EvalCase>& info) { return std::string(info.param.Name); });

// Folding narrows a constant to the other side's type only when no value is lost. 2.0 becomes
// integer 2 but 2.5 stays float, and 400 becomes smallint but 40000 stays integer. 12.25 stays BCD
// while 12.125 falls back to float, and 3 * 2 folds to 6.
TEST(Rewrite, FoldingNeverConvertsLossily) {
  TColumns columns;
  TExpressionParser parser;
  for (const auto& [text, folded] : std::vector<std::pair<std::string, std::string>>{
           {"i = 2.5", "(= i float:2.5)"},
           {"i = 2.0", "(= i 2)"},
           {"si < 40000", "(< si 40000)"},
           {"si < 400", "(< si smallint:400)"},
           {"w > -1", "(> w -1)"},
           {"i < 1e20", "(< i float:1E20)"},
           {"d = CAST('2003-01-31 10:00' AS TIMESTAMP)", "(= d timestamp:2003-01-31 10:00)"},
           {"c = 12.25", "(= c bcd:12.25)"},
           {"c = 12.125", "(= c float:12.125)"},
           {"i + 1 = 3 * 2", "(= (+ i 1) 6)"},
           {"SUBSTRING(s FROM 1 + 1 FOR 2) = 'bc'", "(= (SUBSTRING#37 s 2 2) 'bc')"},
       }) {
    parser.SetText(text);
    parser.NextToken();
    TExpPtr tree = parser.ParseExpression(31 & ~16);
    TypeCheck(tree, columns.CheckOptions());
    TExpPtr rewritten = Rewrite(*tree, {});
    EXPECT_EQ(Dump(*rewritten), folded) << text;
  }
}

// Options are positional. From the cases, the first field off lets a trailing '*' in an equality
// constant mark a prefix, so 'Ab*' compares only the two characters 'Ab'. The second field asks
// for a case-insensitive compare.
TEST(Rewrite, StringEqualityAndFixedPrefixLike) {
  TColumns columns;
  TExpressionParser parser;
  auto rewrite = [&](const std::string& text, TRewriteOptions options) {
    parser.SetText(text);
    parser.NextToken();
    TExpPtr tree = parser.ParseExpression(4);
    TypeCheck(tree, columns.CheckOptions());
    TExpPtr rewritten = Rewrite(*tree, options);
    std::string out = Dump(*rewritten);
    if (rewritten->Kind == NodeKind::StringCompare) {
      out += " prefix " + std::to_string(rewritten->PrefixLength) + (rewritten->CaseInsensitive ? " nocase" : "");
    }
    return out;
  };
  EXPECT_EQ(rewrite("s = 'Ab*'", {false, false, 0}), "(= s 'Ab') prefix 2");
  EXPECT_EQ(rewrite("s = 'Ab*'", {true, false, 0}), "(= s 'Ab*') prefix 0");
  EXPECT_EQ(rewrite("s = 'ab'", {true, true, 0}), "(= s 'ab') prefix 0 nocase");
  EXPECT_EQ(rewrite("s = 'ab'", {true, false, 0}), "(= s 'ab')");
  // 'Abc%' becomes equality on a three-character prefix; under NOT LIKE, 'Ab%%' becomes <> on two
  // characters, the trailing run of '%' counting as one.
  EXPECT_EQ(rewrite("s LIKE 'Abc%'", {}), "(= s 'Abc') prefix 3");
  EXPECT_EQ(rewrite("s NOT LIKE 'Ab%%'", {}), "(< > s 'Ab') prefix 2");
  // Left as LIKE: a single character before '%', a '_', a wildcard in the
  // middle, an escape character in the prefix, a table locale.
  EXPECT_EQ(rewrite("s LIKE 'A%'", {}), "(LIKE s 'A%')");
  EXPECT_EQ(rewrite("s LIKE 'A_c%'", {}), "(LIKE s 'A_c%')");
  EXPECT_EQ(rewrite("s LIKE '%bc%'", {}), "(LIKE s '%bc%')");
  EXPECT_EQ(rewrite("s LIKE '10!%%' ESCAPE '!'", {}), "(LIKE s '10!%%' '!')");
  EXPECT_EQ(rewrite("s LIKE 'Abc%'", {true, false, 1065}), "(LIKE s 'Abc%')");
}

// '*' matches any run of characters, and letters match regardless of case ('a.dat' against
// '*.DAT'). An empty pattern matches nothing, and an empty name matches '*' but not '**'.
TEST(NamePattern, MatchesLikeTheFileRegistry) {
  EXPECT_TRUE(MatchNamePattern("a.dat", "*.DAT"));
  EXPECT_TRUE(MatchNamePattern("ab", "a*b"));
  EXPECT_TRUE(MatchNamePattern("axxb", "a*b"));
  EXPECT_FALSE(MatchNamePattern("abc", "a*b"));
  EXPECT_FALSE(MatchNamePattern("", "**"));
  EXPECT_TRUE(MatchNamePattern("", "*"));
  EXPECT_FALSE(MatchNamePattern("a", ""));
  // Two hundred stars ahead of a 'c' that the name lacks. The answer must be false, and trying
  // every way to split 201 characters among 200 stars would not finish, so the matcher has to
  // avoid doing that.
  const std::string many(200, '*');
  EXPECT_FALSE(MatchNamePattern(std::string(200, 'a') + "b", many + "c"));
}

// An empty context gives the evaluator no accessor for column i; that must surface as an engine
// error with code 11949 and the internal-error text.
TEST(Evaluate, ColumnWithoutAccessorIsAnInternalError) {
  TColumns columns;
  TExpressionParser parser;
  parser.SetText("i = 1");
  parser.NextToken();
  TExpPtr tree = parser.ParseExpression(0);
  TypeCheck(tree, columns.CheckOptions());
  try {
    Evaluate(*tree, {});
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 11949);
    EXPECT_EQ(e.Context().Texts.MessageText, "Internal error: Column 'i' specified illegally");
  }
}

// Three more evaluations of the same tree must print the first timestamp, so the value is fixed
// per tree rather than read from the clock on each call. The parser tests show that
// CURRENT_TIMESTAMP parses to a timestamp constant.
TEST(Evaluate, CurrentTimestampHasOneValuePerTree) {
  TExpressionParser parser;
  parser.SetText("CURRENT_TIMESTAMP + 0");
  parser.NextToken();
  TExpPtr tree = parser.ParseExpression(0);
  TColumns columns;
  TypeCheck(tree, columns.CheckOptions());
  const std::string first = ValueText(*Evaluate(*tree, {}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ValueText(*Evaluate(*tree, {})), first);
}

}  // namespace
}  // namespace koralt::sql::testing
