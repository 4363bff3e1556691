/*
 * Runs every template through FunctionResult, once per argument or once per pair of arguments, and
 * counts each result as a value or a message. With 31 arguments, a two-argument template gives 961
 * calls. The test also checks that the pool of expression nodes holds as many outstanding nodes at
 * the end as at the start.
 */
#include <gtest/gtest.h>

#include "function_support.h"

namespace koralt::sql::testing {
namespace {

// Every function with every kind of argument, including the degenerate
// ones: each call gives a value or an engine error with a message, never a
// crash, a hang or a lost pool node, and folding the constant parts first
// never changes the value.
TEST(FunctionSweep, EveryFunctionTakesEveryKindOfArgument) {
  // The arguments are the test columns, an untyped NULL, and literals at type limits, plus empty,
  // plain and date-like strings.
  const std::vector<std::string> args = {
      "i",  "n",  "s",   "e",   "f",          "d",          "t",          "ts",           "b",
      "nb", "si", "w",   "l",   "m",          "c",          "mn",         "bs",           "NULL",
      "#0", "''", "0",   "-1",  "2147483647", "9223372036854775807", "1e308", "-1e308", "1.5",
      "'x'", "'2003-01-31'", "'10:30:00.5'", "'2003-01-31 10:30'"};
  const std::vector<std::string> templates = {
      "UPPER(%1)", "LOWER(%1)", "SUBSTRING(%1 FROM %2)", "SUBSTRING(%1 FROM %2 FOR %2)", "REPLACE(%1 WITH %2 IN %1)",
      "REPLACE(%2 WITH %1 IN s)", "POS(%1 IN %2)", "OCCURS(%1 IN %2)", "TRIM(BOTH %1 FROM %2)", "LTRIM(%1)",
      "LENGTH(%1)", "LEFT(%1 FOR %2)", "RIGHT(%1 FOR %2)", "REPEAT(%1 FOR %2)", "CONCAT(%1 WITH %2)",
      "CAST(%1 AS VARCHAR(3))", "CAST(%1 AS SMALLINT)", "CAST(%1 AS WORD)", "CAST(%1 AS INTEGER)",
      "CAST(%1 AS LARGEINT)", "CAST(%1 AS FLOAT)", "CAST(%1 AS DECIMAL(10,2))", "CAST(%1 AS BOOLEAN)",
      "CAST(%1 AS DATE)", "CAST(%1 AS TIME)", "CAST(%1 AS TIMESTAMP)", "CAST(%1 AS BYTES(3))", "CAST(%1 AS MEMO)",
      "CAST(%1 AS BLOB)", "CAST(%1 AS GUID)", "EXTRACT(WEEK FROM %1)", "EXTRACT(DAYOFYEAR FROM %1)",
      "YEARSFROMMSECS(%1)", "MSECSFROMMSECS(%1)", "IF(%1 THEN %2 ELSE %2)", "IF(b THEN %1 ELSE %2)",
      "IFNULL(%1 THEN %2 ELSE %1)", "COALESCE(%1, %2)", "ABS(%1)", "ROUND(%1 TO %2)", "TRUNCATE(%1 TO %2)",
      "MOD(%1, %2)", "ACOS(%1)", "COT(%1)", "EXP(%1)", "LOG(%1)", "SQRT(%1)", "ATAN2(%1, %2)", "CEILING(%1)",
      "FLOOR(%1)", "POWER(%1 TO %2)", "SIGN(%1)", "TEXTSEARCH(%1 IN %2)", "TEXTOCCURS(%1 IN m)",
      "LASTAUTOINC(%1)", "SUM(%1)", "AVG(%1)", "MIN(%1)", "COUNT(%1)"};
  // Replaces every occurrence, since some templates use a placeholder twice: "REPLACE(%1 WITH %2
  // IN %1)" with s and 'x' becomes "REPLACE(s WITH 'x' IN s)".
  auto fill = [](std::string text, const std::string& a, const std::string& b) {
    for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1")) text.replace(at, 2, a);
    for (std::size_t at = text.find("%2"); at != std::string::npos; at = text.find("%2")) text.replace(at, 2, b);
    return text;
  };
  // A node that is taken from the pool and never released shows up as a difference from this
  // count.
  const std::int64_t before = ExpTokenPool().Outstanding();
  std::size_t values = 0, messages = 0;
  for (const std::string& t : templates) {
    const bool two = t.find("%2") != std::string::npos;
    for (const std::string& a : args) {
      // One-argument templates run the inner loop once and never use args[k].
      for (std::size_t k = 0; k < (two ? args.size() : 1); ++k) {
        const std::string text = fill(t, a, args[k]);
        std::string result;
        try {
          result = FunctionResult(text);
        } catch (const std::exception& error) {
          ADD_FAILURE() << text << " raised " << error.what();
          continue;
        }
        // FunctionResult appends " but rewritten " when the folded copy evaluates to a different
        // text. An empty result would mean neither a value nor a message came back.
        EXPECT_EQ(result.find(" but rewritten "), std::string::npos) << text << ": " << result;
        EXPECT_FALSE(result.empty()) << text;
        (result.find(" in filter expression") != std::string::npos ? messages : values) += 1;
      }
    }
  }
  EXPECT_EQ(ExpTokenPool().Outstanding(), before);
  // Both lower bounds make sure the sweep reaches the success paths as well as the error paths,
  // each more than a thousand times.
  EXPECT_GT(values, 1000u);
  EXPECT_GT(messages, 1000u);
}

}  // namespace
}  // namespace koralt::sql::testing
