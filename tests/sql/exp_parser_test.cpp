/*
 * Checks the expression parser on its own: each text is tokenized and parsed with a set of option
 * bits, and either the tree dumped in prefix form or the exact error message is compared. The
 * table covers tokens and literals, precedence, the option-gated predicates, parameters,
 * aggregates and '*', and the argument syntax of the built-in functions. Further tests cover CAST
 * type sizes, parameter collection and rollback, the nesting limit, marked text, custom functions
 * and error context fields. Others cover the flattened byte form and its handling of damaged
 * buffers, and the token pool's recycling. Pool counts taken before and after catch lost or
 * twice-returned nodes.
 */
#include <gtest/gtest.h>

#include "sql/exp_parser.h"
#include "exp_support.h"
#include "platform/charcase.h"

namespace koralt::sql::testing {
namespace {

// Options is the bit set given to ParseExpression; the cases show 1 admits aggregates, 2 the '*'
// symbol, 4 the extended predicates and 8 parameters.
struct ParseCase {
  const char* Name;
  const char* Text;
  std::uint8_t Options;
  const char* Expected;  // the tree, or the exact message
};

// Returns the dump of the tree, with ' | ' and the next token's text appended when input is left
// over, or the error message alone if parsing fails. The appended token is how 'a = b = c' shows
// that only one comparison is taken.
std::string Parse(const std::string& text, std::uint8_t options, std::vector<TExpToken*>* params = nullptr) {
  TExpressionParser parser;
  parser.ContextName = "filter expression";
  parser.Parameters = params;
  std::string result;
  const std::string message = MessageOf([&] {
    parser.SetText(text);
    // ParseExpression starts from the current token, so one NextToken is needed after SetText; the
    // marked-text test relies on this to start parsing mid-text.
    parser.NextToken();
    TExpPtr tree = parser.ParseExpression(options);
    result = Dump(*tree);
    if (parser.TokenKind() != token::End) result += " | " + parser.TokenText();
  });
  return message.empty() ? result : message;
}

class ParserCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserCases, GivesTheTreeOrTheExactMessage) {
  const ParseCase& c = GetParam();
  // The pool count must match on the error path too, where the parser has to give back every node
  // it had built.
  const std::int64_t before = ExpTokenPool().Outstanding();
  EXPECT_EQ(Parse(c.Text, c.Options), c.Expected) << c.Text;
  EXPECT_EQ(ExpTokenPool().Outstanding(), before) << "nodes lost or returned twice: " << c.Text;
}

// Every option bit: 1 + 2 + 4 + 8 + 16.
constexpr std::uint8_t kAll = 31;

// 2147483647 is the largest 32-bit integer, so 2147483648 becomes a largeint, and twenty nines
// exceed 64 bits and become float 1E20. #4294967361 is 2^32 + 65 and would read as 'A' if cut to
// 32 bits; the range error shows the full value is checked. AND binds tighter than OR, and NOT
// covers the whole comparison. -a*b negates a alone, and a || b + c groups as (a || b) + c. An
// empty string literal is NULL, while #0 is an empty string.
const ParseCase kParseCases[] = {
    // Tokens and literals.
    {"LessEqualWithBlank", "a < = b", 0, "(< = a b)"},
    {"NotEqualIsTwoTokens", "a<>b", 0, "(< > a b)"},
    {"OneComparisonTail", "a = b = c", 0, "(= a b) | ="},
    {"IntegerLimit", "2147483647", 0, "2147483647"},
    {"LargeIntBeyond", "2147483648", 0, "largeint:2147483648"},
    {"FloatBeyond64Bits", "99999999999999999999", 0, "float:1E20"},
    {"RealNumber", "1.5e3", 0, "float:1500"},
    {"LeadingPoint", ".25", 0, "float:0.25"},
    {"TwoPointsRefused", "1.2.3", 0, "Constant '1.2.3' is not a valid number  in filter expression"},
    {"BareExponentRefused", "1E", 0, "Constant '1E' is not a valid number  in filter expression"},
    {"PlusIsAnOperatorAfterDigits", "1+2", 0, "(+ 1 2)"},
    {"EmptyStringIsNull", "''", 0, "NULL"},
    {"DoubledQuote", "'it''s'", 0, "'it's'"},
    {"CharacterZeroIsEmpty", "#0", 0, "''"},
    {"CharacterConstant", "#65", 0, "'A'"},
    {"CharacterOutOfRange", "#256", 0,
     "Character constants (#) must be within the range of 0 to 255 in filter expression"},
    {"CharacterWrapsNot", "#4294967361", 0,
     "Character constants (#) must be within the range of 0 to 255 in filter expression"},
    {"LoneNumberSign", "#", 0, "Character constants (#) must be within the range of 0 to 255 in filter expression"},
    {"BracketedName", "[first name] = 1", 0, "(= first name 1)"},
    {"BracketedKeywordIsAName", "[NOT]", 0, "NOT"},
    {"DoubleQuotedName", "\"a \"\"b\"\" ''c''\"", 0, "a \"b\" 'c'"},
    {"ArabicLetters", "\xD3\xE1\xC7\xE3!$@ = 1", 0, "(= \xD3\xE1\xC7\xE3!$@ 1)"},
    {"Comment", "/* x */ a /* y */ = 1", 0, "(= a 1)"},
    {"CorrelationName", "t.a = 1", 0, "(= t.a 1)"},
    {"CorrelationStarRefused", "t.*", 0, "* (all columns) symbol is not allowed in filter expression"},
    {"CorrelationStar", "t.*", 2, "t.*"},
    {"CorrelationWithoutName", "t.(", 0,
     "Symbol or string expression expected after table correlation name separator '.', instead found '(' in filter "
     "expression"},
    {"UnterminatedString", "a = 'abc", 0, "Missing single quote after 'abc' in filter expression"},
    {"UnterminatedName", "\"abc", 0, "Missing double quote after 'abc' in filter expression"},
    {"UnterminatedBracket", "[abc", 0, "Missing right bracket after 'abc' in filter expression"},
    {"UnterminatedComment", "a /* b", 0, "Missing ending comment slash and asterisk in filter expression"},
    {"EndOfText", "a =", 0, "Unknown or unexpected symbol '' found in filter expression"},
    // Precedence.
    {"AndBeforeOr", "a OR b AND c", 0, "(OR a (AND b c))"},
    {"NotBindsToComparison", "NOT a = 1 AND b", 0, "(AND (NOT (= a 1)) b)"},
    {"UnaryMinusOnPrimary", "-a*b", 0, "(* (- a) b)"},
    {"DoubledMinusRefused", "--1", 0, "Unknown or unexpected symbol '-' found in filter expression"},
    {"MinusBeforeParenthesis", "-(-1)", 0, "(- (- 1))"},
    {"Concatenation", "a || b + c", 0, "(+ (|| a b) c)"},
    {"SingleBar", "a | b", 0,
     "Second concatenation symbol '|' expected after first concatentation symbol, instead found 'b' in filter "
     "expression"},
    {"ModOperator", "a MOD 2 * 3", 0, "(* (MOD a 2) 3)"},
    {"RightParenthesis", "(a = 1", 0, "Right parentheses expected, instead found '' in filter expression"},
    // Extended predicates and options.
    {"IsNull", "x IS NULL", 4, "(IS NULL x NULL)"},
    {"IsNotNull", "x IS NOT NULL", 4, "(IS NOT NULL x NULL)"},
    {"IsWithoutNull", "x IS 1", 4, "Unknown or unexpected symbol '1' found in filter expression"},
    {"PredicatesRefused", "x LIKE 'a'", 0,
     "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression"},
    {"Like", "x LIKE 'a%' ESCAPE '!'", 4, "(LIKE x 'a%' '!')"},
    {"NotLike", "x NOT LIKE 'a'", 4, "(NOT LIKE x 'a')"},
    {"Between", "x BETWEEN 1 AND 2", 4, "(BETWEEN x 1 2)"},
    {"BetweenWithoutAnd", "x NOT BETWEEN 1 OR 2", 4,
     "Expected AND operator in NOT BETWEEN operator, instead found 'OR' in filter expression"},
    {"InList", "x IN (1, 2, 3)", 4, "(IN x 1 2 3)"},
    {"InWithoutParenthesis", "x NOT IN 1", 4,
     "Expected left parentheses for NOT IN operator, instead found '1' in filter expression"},
    {"InUnclosed", "x IN (1, 2", 4, "Expected right parentheses after IN operator, instead found '' in filter expression"},
    {"NotAfterOperand", "x NOT = 1", 4, "Unknown or unexpected symbol '=' in filter expression"},
    {"SubSelectRefused", "x IN (SELECT a FROM t)", 4, "Sub-select queries are not allowed in filter expression"},
    {"ParameterRefused", "x = ?", 4, "Parameters are not allowed in filter expression"},
    {"Parameter", "x = ?", 8, "(= x ?)"},
    {"StarRefused", "*", 0, "* (all columns) symbol is not allowed in filter expression"},
    {"AggregateRefused", "SUM(x)", 0, "Aggregate functions are not allowed in filter expression"},
    {"CountStarNeedsAllColumns", "COUNT(*)", 1, "* (all columns) symbol is not allowed in filter expression"},
    {"CountStar", "COUNT(*)", 3, "(COUNT#23 *)"},
    // Functions.
    {"UnknownFunction", "frob(1)", 0, "Unknown or unexpected function 'frob' found in filter expression"},
    {"Upper", "ucase(a)", 0, "(ucase#30 a)"},
    {"SubstringKeywords", "SUBSTRING(a FROM 2 FOR 3)", 0, "(SUBSTRING#37 a 2 3)"},
    {"SubstringCommas", "SUBSTRING(a, 2)", 0, "(SUBSTRING#37 a 2)"},
    {"SubstringSeparator", "SUBSTRING(a 2)", 0,
     "FROM keyword or comma separator expected after first SUBSTRING function argument, instead found '2' in filter "
     "expression"},
    {"Replace", "REPLACE(a WITH 'b' IN c)", 0, "(REPLACE#38 a 'b' c)"},
    {"ReplaceSecond", "REPLACE(a, 'b' c)", 0,
     "IN keyword or comma separator expected after second REPLACE function argument, instead found 'c' in filter "
     "expression"},
    {"Position", "POSITION('a' IN b)", 0, "(POSITION#39 'a' b)"},
    {"LeftSeparator", "LEFT(a 2)", 0,
     "FOR keyword or comma separator expected after first LEFT function argument, instead found '2' in filter "
     "expression"},
    {"Concat", "CONCAT(a WITH b)", 0, "(CONCAT#48 a b)"},
    {"TrimLeading", "TRIM(LEADING '-' FROM a)", 0, "(TRIM#41 '-' a)"},
    {"TrimBothComma", "TRIM(BOTH 'x', a)", 0, "(TRIM#43 'x' a)"},
    {"TrimWithoutKeyword", "TRIM(a)", 0,
     "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found 'a' in filter expression"},
    {"AllTrimBlank", "ALLTRIM(a)", 0, "(ALLTRIM#43 ' ' a)"},
    {"Extract", "EXTRACT(MONTH FROM d)", 0, "(EXTRACT#51 d)"},
    {"ExtractPart", "EXTRACT(CENTURY FROM d)", 0,
     "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND keyword expected after EXTRACT "
     "keyword, instead found 'CENTURY' in filter expression"},
    {"CastVarchar", "CAST(a AS VARCHAR(10))", 0, "(CAST#49 a 10)"},
    {"CastFloatArguments", "CAST(a, FLOAT(10, 2))", 0, "(CAST#49 a 10 2)"},
    {"CastFloatBare", "CAST(a AS FLOAT)", 0, "(CAST#49 a)"},
    {"CastCharNeedsLength", "CAST(a AS CHAR)", 0,
     "Left parentheses expected after CHAR data type, instead found ')' in filter expression"},
    {"CastDecimalComma", "CAST(a AS DECIMAL(10 2))", 0,
     "Comma expected after first DECIMAL argument, instead found '2' in filter expression"},
    {"CastUnknownType", "CAST(a AS WIDGET)", 0, "SQL data type keyword expected, instead found 'WIDGET' in filter expression"},
    {"ModFunction", "MOD(a, 2)", 0, "(MOD#71 a 2)"},
    {"ModFunctionSeparator", "MOD(a 2)", 0,
     "Comma separator expected after first MOD function argument, instead found '2' in filter expression"},
    {"Power", "POWER(a TO 2)", 0, "(POWER#85 a 2)"},
    {"PiBare", "PI", 0, "(PI#84)"},
    {"PiCall", "PI()", 0, "(PI#84)"},
    {"If", "IF(a = 1 THEN 'x' ELSE 'y')", 0, "(IF#66 (= a 1) 'x' 'y')"},
    {"IfAllowsPredicates", "IF(a LIKE 'x' , 1, 2)", 0, "(IF#66 (LIKE a 'x') 1 2)"},
    {"IfElse", "IF(a THEN 1 2)", 0,
     "ELSE keyword or comma separator expected after second IF function argument, instead found '2' in filter "
     "expression"},
    {"Coalesce", "COALESCE(a, b, 3)", 0, "(COALESCE#67 a b 3)"},
    {"RightParenthesisAfterFunction", "UPPER(a b", 0,
     "Right parentheses expected after UPPER function, instead found 'b' in filter expression"},
    {"Round", "ROUND(a TO 2)", 0, "(ROUND#70 a 2)"},
    {"TruncateComma", "TRUNC(a, 1)", 0, "(TRUNC#92 a 1)"},
    {"RightFor", "RIGHT(a FOR 2)", 0, "(RIGHT#46 a 2)"},
    {"RepeatComma", "REPEAT('x', 3)", 0, "(REPEAT#47 'x' 3)"},
    {"RepeatSeparator", "REPEAT('x' 3)", 0,
     "FOR keyword or comma separator expected after first REPEAT function argument, instead found '3' in filter "
     "expression"},
    {"Occurs", "OCCURS('a' IN b)", 0, "(OCCURS#40 'a' b)"},
    {"ConcatSeparator", "CONCAT(a b)", 0,
     "WITH keyword or comma separator expected after first CONCAT function argument, instead found 'b' in filter "
     "expression"},
    {"CastSeparator", "CAST(a INTEGER)", 0,
     "AS keyword or comma separator expected after first CAST function argument, instead found 'INTEGER' in filter "
     "expression"},
    {"TrimFromSeparator", "TRIM(LEADING 'x' a)", 0,
     "FROM keyword or comma separator expected after second TRIM function argument, instead found 'a' in filter "
     "expression"},
    {"ExtractComma", "EXTRACT(MSECOND, t)", 0, "(EXTRACT#59 t)"},
    {"ExtractSeparator", "EXTRACT(DAY t)", 0,
     "FROM keyword or comma separator expected after second EXTRACT function argument, instead found 't' in filter "
     "expression"},
    {"FromMSecs", "HOURSFROMMSECS(a)", 0, "(HOURSFROMMSECS#62 a)"},
    {"Atan2Separator", "ATAN2(a 1)", 0,
     "Comma separator expected after first ATAN2 function argument, instead found '1' in filter expression"},
    {"PowerSeparator", "POWER(a 2)", 0,
     "TO keyword or comma separator expected after first POWER function argument, instead found '2' in filter "
     "expression"},
    {"RandRange", "RAND(1 RANGE 10)", 0, "(RAND#87 1 10)"},
    {"CeilAndFloor", "CEIL(a) + FLOOR(a) + SIGN(a)", 0, "(+ (+ (CEIL#76 a) (FLOOR#81 a)) (SIGN#88 a))"},
    {"IfNullThen", "IFNULL(a b, c)", 0,
     "THEN keyword or comma separator expected after first IFNULL function argument, instead found 'b' in filter "
     "expression"},
    {"IfNullKeepsOptions", "IFNULL(a LIKE 'x', 1, 2)", 0,
     "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression"},
    {"TextSearch", "TEXTSEARCH('w' IN poem)", 0, "(TEXTSEARCH#93 'w' poem)"},
    {"TextOccursSeparator", "TEXTOCCURS('w' poem)", 0,
     "IN keyword or comma separator expected after first TEXTOCCURS function argument, instead found 'poem' in "
     "filter expression"},
    {"LastAutoInc", "LASTAUTOINC(t)", 0, "(LASTAUTOINC#95 t)"},
    {"IdentCurrent", "IDENT_CURRENT('t')", 0, "(IDENT_CURRENT#96 't')"},
    {"ReplaceWith", "REPLACE(a b)", 0,
     "WITH keyword or comma separator expected after first REPLACE function argument, instead found 'b' in filter "
     "expression"},
    {"PositionSeparator", "POS(a b)", 0,
     "IN keyword or comma separator expected after first POS or POSITION function argument, instead found 'b' in "
     "filter expression"},
    {"OccursSeparator", "OCCURS(a b)", 0,
     "IN keyword or comma separator expected after first OCCURS function argument, instead found 'b' in filter "
     "expression"},
    {"IfThen", "IF(a b)", 0,
     "THEN keyword or comma separator expected after first IF function argument, instead found 'b' in filter "
     "expression"},
    {"CastFloatComma", "CAST(a AS FLOAT(10 2))", 0,
     "Comma expected after first FLOAT argument, instead found '2' in filter expression"},
    {"CastFloatRightParenthesis", "CAST(a AS FLOAT(10, 2 3))", 0,
     "Right parentheses expected after FLOAT data type arguments, instead found '3' in filter expression"},
    {"CastVarcharRightParenthesis", "CAST(a AS VARCHAR(10 2))", 0,
     "Right parentheses expected after VARCHAR data type arguments, instead found '2' in filter expression"},
    {"CastNumericRightParenthesis", "CAST(a AS NUMERIC(10, 2 3))", 0,
     "Right parentheses expected after NUMERIC data type arguments, instead found '3' in filter expression"},
};

INSTANTIATE_TEST_SUITE_P(Expressions, ParserCases, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.Name); });

// CAST records the target's data type, subtype and storage size on the root node. CHARACTER(5) and
// VARCHAR(20) take one byte more than their length (6 and 21), and DECIMAL(10,2) takes 34. INTEGER
// IDENTITY and AUTOINC both give an AutoInc integer, BIT is a two-byte boolean, and the blob types
// have size 0.
TEST(ExpressionParser, CastTypeNamesSetTypeSubtypeAndSize) {
  struct TypeCase {
    const char* Type;
    std::uint8_t DataType;
    std::uint8_t SubType;
    std::int32_t Size;
  };
  const TypeCase cases[] = {
      {"SMALLINT", dt::SmallInt, 0, 2},          {"WORD", dt::Word, 0, 2},
      {"INT", dt::Integer, 0, 4},                {"INTEGER IDENTITY", dt::Integer, st::AutoInc, 4},
      {"AUTOINC", dt::Integer, st::AutoInc, 4},  {"LARGEINT", dt::LargeInt, 0, 8},
      {"DECIMAL(10,2)", dt::Bcd, 0, 34},         {"FLOAT(10)", dt::Float, 0, 8},
      {"MONEY", dt::Float, st::Money, 8},        {"CHARACTER(5)", dt::String, st::FixedChar, 6},
      {"VARCHAR(20)", dt::String, 0, 21},        {"GUID", dt::String, st::Guid, 39},
      {"VARBINARY(4)", dt::Bytes, 0, 4},         {"DATE", dt::Date, 0, 4},
      {"TIME", dt::Time, 0, 4},                  {"TIMESTAMP", dt::Timestamp, 0, 8},
      {"BIT", dt::Boolean, 0, 2},                {"LONGVARBINARY", dt::Blob, 0, 0},
      {"MEMO", dt::Blob, st::Memo, 0},           {"GRAPHIC", dt::Blob, st::Graphic, 0},
  };
  for (const TypeCase& c : cases) {
    TExpressionParser parser;
    parser.SetText(std::string("CAST(a AS ") + c.Type + ")");
    parser.NextToken();
    TExpPtr tree = parser.ParseExpression(0);
    // End shows that the whole type clause, IDENTITY included, was consumed.
    EXPECT_EQ(parser.TokenKind(), token::End) << c.Type;
    EXPECT_EQ(tree->DataType, c.DataType) << c.Type;
    EXPECT_EQ(tree->SubType, c.SubType) << c.Type;
    EXPECT_EQ(tree->Size, c.Size) << c.Type;
  }
}

// Both build a comparison with the NULL constant on the right; only the operator text, IS NULL or
// =, differs.
TEST(ExpressionParser, IsNullAndEqualsNullBuildTheSameTreeApartFromTheText) {
  EXPECT_EQ(Parse("x IS NULL", 4), "(IS NULL x NULL)");
  EXPECT_EQ(Parse("x = NULL", 4), "(= x NULL)");
}

// Each '?' is appended in text order as a pointer to its own node. The first is the right operand
// of a = ?, then come IN arguments 1 and 2, argument 0 being b.
TEST(ExpressionParser, ParametersAreAppendedInOrderAndTakenBackOnFailure) {
  std::vector<TExpToken*> params;
  TExpressionParser parser;
  parser.Parameters = &params;
  parser.SetText("a = ? AND b IN (?, ?)");
  parser.NextToken();
  TExpPtr tree = parser.ParseExpression(kAll);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], tree->Left->Right);
  EXPECT_EQ(params[1], tree->Right->Args[1]);
  EXPECT_EQ(params[2], tree->Right->Args[2]);
  // params holds raw pointers into the tree, so they are dropped together with it before the
  // vector is reused.
  tree.reset();
  params.clear();

  const std::int64_t before = ExpTokenPool().Outstanding();
  // This text fails after one '?' was collected; the parser must take that marker back along with
  // its node, leaving both the vector and the pool count as before.
  EXPECT_NE(Parse("a = ? AND (", kAll, &params), "");
  EXPECT_TRUE(params.empty()) << "a failed parse must not leave markers to nodes it gave back";
  EXPECT_EQ(ExpTokenPool().Outstanding(), before);
}

// Each input must end in the parser's own 'nested too deeply' error: 100000 parentheses, a
// 200001-term sum, 100000 nested UPPER calls and 50000 '-(' pairs. The pool count afterwards shows
// that every partial node is returned.
TEST(ExpressionParser, DeepNestingFailsWithTheParsersError) {
  const std::int64_t before = ExpTokenPool().Outstanding();
  const std::string parens(100000, '(');
  EXPECT_EQ(Parse(parens + "1", 0), "Expression nested too deeply at '(' in filter expression");
  std::string sum = "1";
  for (int i = 0; i < 200000; ++i) sum += "+1";
  // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, so the token it
  // quotes is not checked.
  EXPECT_EQ(Parse(sum, 0).rfind("Expression nested too deeply at '", 0), 0u);
  std::string calls;
  for (int i = 0; i < 100000; ++i) calls += "UPPER(";
  EXPECT_EQ(Parse(calls + "a", 0).rfind("Expression nested too deeply", 0), 0u);
  std::string nots;
  for (int i = 0; i < 50000; ++i) nots += "-(";
  EXPECT_EQ(Parse(nots + "1", 0).rfind("Expression nested too deeply", 0), 0u);
  EXPECT_EQ(ExpTokenPool().Outstanding(), before);
}

// Three NextToken calls pass 'x' and ',' and stop on 'a', where Mark records the start, and
// parsing stops at the next ','. MarkedText returns the text from 'a' to the end of 'b' with the
// line break removed, giving 'a + b'.
TEST(ExpressionParser, MarkedTextDropsLineBreaks) {
  TExpressionParser parser;
  parser.SetText("x,\r\n a +\n b , y");
  parser.NextToken();
  parser.NextToken();
  parser.NextToken();
  parser.Mark();
  TExpPtr tree = parser.ParseExpression(0);
  EXPECT_EQ(parser.MarkedText(), "a + b");
}

// CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP parse straight to typed constants. A GUID's
// value differs each time, so only the dump's length, 40 characters, is checked.
TEST(ExpressionParser, CurrentValuesAreConstantsOfTheirTypes) {
  EXPECT_EQ(Parse("CURRENT_DATE", 0).rfind("date:", 0), 0u);
  EXPECT_EQ(Parse("CURRENT_TIME()", 0).rfind("time:", 0), 0u);
  EXPECT_EQ(Parse("CURRENT_TIMESTAMP", 0).rfind("timestamp:", 0), 0u);
  const std::string guid = Parse("CURRENT_GUID", 0);
  EXPECT_EQ(guid.size(), 40u) << guid;
}

// For a function name the parser lacks, it asks FindCustomFunction, which fills in the result type
// and parameter count; with a count of two, the parser reads two comma-separated arguments.
TEST(ExpressionParser, CustomFunctionsReadTheirArguments) {
  TExpressionParser parser;
  parser.ContextName = "filter expression";
  parser.FindCustomFunction = [](std::string_view name, TCustomFunctionInfo& info) {
    if (!platform::SameText1256(name, "twice")) return false;
    info.ResultType = dt::Integer;
    info.ParameterCount = 2;
    return true;
  };
  parser.SetText("twice(1, 2)");
  parser.NextToken();
  TExpPtr tree = parser.ParseExpression(0);
  EXPECT_EQ(Dump(*tree), "(twice#97 1 2)");
  parser.SetText("twice(1 2)");
  parser.NextToken();
  // Without the comma, the separator error names the function in upper case, whatever case the
  // text used.
  EXPECT_EQ(MessageOf([&] { parser.ParseExpression(0); }),
            "Comma separator expected after TWICE function argument, instead found '2' in filter expression");
}

// The parser's ErrorCode, DatabaseName and TableName are copied into the thrown
// EKORALTEngineError, and its ContextName ends the message text.
TEST(ExpressionParser, ErrorsCarryTheParsersCodeAndNames) {
  TExpressionParser parser;
  parser.ErrorCode = 11949;
  parser.DatabaseName = "db";
  parser.TableName = "t";
  parser.ContextName = "WHERE clause";
  parser.SetText("a = ");
  parser.NextToken();
  try {
    // 12 is 4 + 8, predicates and parameters; the text ends after '=', so the missing operand is
    // reported as ''.
    parser.ParseExpression(12);
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 11949);
    EXPECT_EQ(e.Context().Texts.DatabaseName, "db");
    EXPECT_EQ(e.Context().Texts.TableName, "t");
    EXPECT_EQ(e.Context().Texts.MessageText, "Unknown or unexpected symbol '' found in WHERE clause");
  }
}

// ---------------------------------------------------------------------------
// Flattened form

TEST(FlattenedForm, RoundTripsEveryNodeKind) {
  // Each tree is flattened to bytes and read back, and EqualTrees and identical dumps must both
  // hold. The texts cover logic, LIKE with ESCAPE, IN lists of mixed types, keyword-argument
  // functions, CAST, a character constant and CURRENT_* constants.
  for (const char* text : {"a = 1 AND NOT (b LIKE 'x%' ESCAPE '!') OR c IN (1, 2.5, 'z')",
                           "SUBSTRING(s FROM 2 FOR 3) || TRIM(BOTH 'x' FROM s) = CAST(i AS VARCHAR(4))",
                           "-i * 3 MOD 2 + #0", "x BETWEEN CURRENT_DATE AND CURRENT_TIMESTAMP"}) {
    TExpressionParser parser;
    parser.SetText(text);
    parser.NextToken();
    TExpPtr tree = parser.ParseExpression(kAll);
    const std::vector<std::uint8_t> flat = FlattenTree(*tree);
    TExpPtr back = UnflattenTree(flat);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_TRUE(EqualTrees(*tree, *back)) << text;
    EXPECT_EQ(Dump(*back), Dump(*tree));
  }
}

// Damaged buffers must come back as null or as a tree, without crashing, and any nodes built along
// the way must be returned. The pool count is taken after the source tree exists, so only
// unflattening is measured.
TEST(FlattenedForm, MalformedBuffersAreRefusedWithoutLoss) {
  TExpressionParser parser;
  parser.SetText("a = 1 AND b IN (2, 3)");
  parser.NextToken();
  TExpPtr tree = parser.ParseExpression(kAll);
  const std::vector<std::uint8_t> flat = FlattenTree(*tree);
  const std::int64_t before = ExpTokenPool().Outstanding();
  // Every truncation: a cut inside a node is refused; a cut between nodes
  // leaves a smaller sound tree or a refusal, never a crash.
  for (std::size_t n = 0; n < flat.size(); ++n) {
    // Only absence of a crash is checked for each prefix; the result is dropped at once, returning
    // its nodes to the pool.
    TExpPtr part = UnflattenTree(std::span<const std::uint8_t>(flat.data(), n));
  }
  // Dropping only the last byte cuts the final item short, so this length must be refused.
  EXPECT_EQ(UnflattenTree(std::span<const std::uint8_t>(flat.data(), flat.size() - 1)), nullptr);
  // A huge length.
  std::vector<std::uint8_t> huge = flat;
  // The first 32-bit length in the buffer is set to 0x7FFFFFFF, far beyond the bytes present.
  le::PutU32(huge.data(), 0x7FFFFFFF);
  EXPECT_EQ(UnflattenTree(huge), nullptr);
  // Every single byte changed: no crash, and whatever comes back is a tree.
  for (std::size_t i = 0; i < flat.size(); ++i) {
    std::vector<std::uint8_t> bad = flat;
    // XOR with 0xFF changes every bit of one byte, so each position gets a value unlike the
    // original.
    bad[i] ^= 0xFF;
    TExpPtr t = UnflattenTree(bad);
  }
  // A node naming itself as its child.
  std::vector<std::uint8_t> self;
  {
    // The lone node lives only in this block, so it is back in the pool before the final count is
    // compared.
    TExpPtr node = NewToken(NodeKind::Binary, op::Eq, "=");
    self = FlattenTree(*node);
  }
  // The left offset (the 17th item): patch it to 1, the node itself.
  std::size_t pos = 0;
  // Each item is a 4-byte length followed by that many bytes, so sixteen skips reach the
  // seventeenth item, whose data starts 4 bytes later.
  for (int item = 0; item < 16; ++item) pos += 4 + le::U32(self.data() + pos);
  le::PutU32(self.data() + pos + 4, 1);
  EXPECT_EQ(UnflattenTree(self), nullptr);
  EXPECT_EQ(ExpTokenPool().Outstanding(), before);
}

// The pool keeps at most kCapacity spare nodes and hands them out reset. Reserve(5000) on one node
// is rounded up to 5120, yet a later NewToken has empty text and kInitialCapacity.
TEST(TokenPool, KeepsAtMost256NodesAndResetsThem) {
  std::vector<TExpPtr> nodes;
  // Three hundred nodes exceed what the pool keeps, so releasing them must leave exactly kCapacity
  // spares.
  for (int i = 0; i < 300; ++i) nodes.push_back(NewToken());
  nodes[0]->Reserve(5000);
  EXPECT_EQ(nodes[0]->Capacity(), 5120);
  nodes[1]->Text = "x";
  nodes.clear();
  EXPECT_EQ(ExpTokenPool().SpareCount(), TExpTokenStack::kCapacity);
  TExpPtr again = NewToken();
  EXPECT_TRUE(again->Text.empty());
  EXPECT_EQ(again->Capacity(), TExpToken::kInitialCapacity);
}

}  // namespace
}  // namespace koralt::sql::testing
