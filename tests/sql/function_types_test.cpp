/*
 * Each case parses and type-checks one expression against the test columns and compares the root's
 * data type, subtype, size and scale, joined by slashes, with the expected text. The expected
 * sizes count one byte past the characters: VARCHAR(12) gives 13, 'ab' repeated 3 times gives 7,
 * and two 20-byte strings concatenated give 39. Cases are named by Name, both in test names and
 * when gtest prints a parameter.
 */
#include <gtest/gtest.h>

#include "function_support.h"

namespace koralt::sql::testing {
namespace {

// Name must be unique and usable in a test name, since the instantiation uses it as the suffix.
struct TypeCase {
  const char* Name;
  const char* Text;
  const char* Type;  // "type/subtype/size/scale" after checking
};

// gtest calls this to print a parameter, so a failure shows only the case name.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.Name; }

class FunctionTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FunctionTypes, AreSetByTypeChecking) {
  const TypeCase& c = GetParam();
  TColumns columns;
  TCheckOptions options = columns.CheckOptions();
  // Only WrapBooleans differs from the options the columns give by default.
  options.WrapBooleans = false;
  TExpPtr tree = ParseChecked(c.Text, options);
  // For example, UPPER(s) yields "1/0/20/0": type 1, subtype 0, size 20, scale 0.
  const std::string type = std::to_string(tree->DataType) + "/" + std::to_string(tree->SubType) + "/" +
                           std::to_string(tree->Size) + "/" + std::to_string(tree->Scale);
  EXPECT_EQ(type, c.Type) << c.Text;
}

// Columns: strings have size 20 (the memo m 20 too), BCD c scale 2.
const TypeCase kTypeCases[] = {
    {"UpperKeepsSize", "UPPER(s)", "1/0/20/0"},
    {"UpperOfMemo", "UPPER(m)", "3/22/20/0"},
    {"SubstringOfMemo", "SUBSTRING(m FROM 2)", "3/22/20/0"},
    {"TrimTakesTheString", "TRIM(BOTH 'x' FROM s)", "1/0/20/0"},
    {"RepeatConstantCount", "REPEAT('ab' FOR 3)", "1/0/7/0"},
    {"RepeatNegativeCount", "REPEAT('ab' FOR 0)", "1/0/1/0"},
    {"RepeatHugeCountIsCapped", "REPEAT(s FOR 2000000000)", "1/0/16777217/0"},
    {"RepeatColumnCount", "REPEAT(s FOR i)", "1/0/20/0"},
    {"RepeatOfMemo", "REPEAT(m FOR 2)", "3/22/39/0"},
    {"Concat", "CONCAT(s WITH s)", "1/0/39/0"},
    {"ConcatMemo", "CONCAT(s WITH m)", "3/22/39/0"},
    {"Length", "LENGTH(s)", "6/0/4/0"},
    {"Pos", "POS('a' IN s)", "6/0/4/0"},
    {"CastVarchar", "CAST(i AS VARCHAR(12))", "1/0/13/0"},
    {"CastChar", "CAST(i AS CHAR(12))", "1/31/13/0"},
    {"CastGuid", "CAST(s AS GUID)", "1/50/39/0"},
    {"CastBytes", "CAST(bs AS BYTES(3))", "9/0/3/0"},
    {"CastDecimalScale", "CAST(i AS DECIMAL(10, 2))", "8/0/34/2"},
    {"CastDecimalPrecisionOnly", "CAST(i AS DECIMAL(10))", "8/0/34/0"},
    {"CastMoney", "CAST(i AS MONEY)", "7/21/8/0"},
    {"CastAutoInc", "CAST(i AS INTEGER IDENTITY)", "6/29/4/0"},
    {"CastMemo", "CAST(s AS MEMO)", "3/22/20/0"},
    {"CastDate", "CAST(s AS DATE)", "2/0/4/0"},
    {"CoalesceSkipsUntypedNull", "COALESCE(NULL, 1)", "6/0/4/0"},
    {"CoalesceLargestString", "COALESCE(s, 'abcdefghijklmnopqrstuvwxyz')", "1/0/27/0"},
    {"CoalesceMemoTakesFirstSize", "COALESCE(s, m, 'abcdefghijklmnopqrstuvwxyz')", "1/0/20/0"},
    {"IfTakesThenType", "IF(b THEN si ELSE l)", "5/0/2/0"},
    {"IfSkipsUntypedNull", "IF(b THEN NULL ELSE c)", "8/0/34/2"},
    {"IfNullTakesThenType", "IFNULL(n THEN f ELSE 1)", "7/0/8/0"},
    {"AbsKeepsType", "ABS(c)", "8/0/34/2"},
    {"RoundKeepsType", "ROUND(f TO 1)", "7/0/8/0"},
    {"ModOfLargeInt", "MOD(i, l)", "18/0/8/0"},
    {"Ceiling", "CEILING(f)", "18/0/8/0"},
    {"Sqrt", "SQRT(i)", "7/0/8/0"},
    {"Sign", "SIGN(f)", "6/0/4/0"},
    {"Extract", "EXTRACT(YEAR FROM d)", "6/0/4/0"},
    {"YearsFromMSecs", "YEARSFROMMSECS(l)", "6/0/4/0"},
    {"TextSearch", "TEXTSEARCH('a' IN s)", "4/0/2/0"},
    {"TextOccurs", "TEXTOCCURS('a' IN s)", "12/0/2/0"},
    {"LastAutoInc", "LASTAUTOINC('t')", "6/0/4/0"},
    {"SumOfSmallInt", "SUM(si)", "6/0/4/0"},
    {"SumOfInteger", "SUM(i)", "18/0/8/0"},
    {"SumOfBcd", "SUM(c)", "8/0/34/2"},
    {"AvgOfWord", "AVG(w)", "7/0/8/0"},
    {"AvgOfTime", "AVG(t)", "10/0/4/0"},
    {"MaxOfString", "MAX(s)", "1/0/20/0"},
    {"Count", "COUNT(s)", "6/0/4/0"},
};

INSTANTIATE_TEST_SUITE_P(Functions, FunctionTypes, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace koralt::sql::testing
