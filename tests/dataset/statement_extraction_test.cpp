/*
 * Checks how ExtractStatement turns one SQL statement into parser text, with each named parameter
 * replaced by a ? marker and its name listed in order. It also checks how TKORALTParams ties
 * parameter items together. The table of cases runs as one parameterized test named after each
 * case. A sequence test walks two statements in a row through the Next offset, and two tests cover
 * shared values, lookup regardless of case, and type derivation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/viewer_dataset.h"

namespace koralt {
namespace {

// Name becomes the generated test's name, so it must keep to letters, digits and underscores.
struct TExtractionCase {
  const char* Name;
  const char* Sql;
  const char* Statement;
  std::vector<std::string> Params;
};

class StatementExtraction : public ::testing::TestWithParam<TExtractionCase> {};

TEST_P(StatementExtraction, GivesTheParserTextAndTheParametersInOrder) {
  const TExtractionCase& c = GetParam();
  TExtractedStatement s = ExtractStatement(c.Sql);
  EXPECT_EQ(s.Text, c.Statement);
  EXPECT_EQ(s.ParamNames, c.Params);
}

// A quoted name :"my ""p""" yields my "p" with its doubled quotes halved, and a bracketed name
// keeps its inner blank. An unterminated comment leaves two blanks: the one before it and the one
// it becomes. After a semicolon nothing more is taken, so :q is never listed.
const TExtractionCase kCases[] = {
    {"ViewerSearch", "select * from lyrics where (poem like :ss1 or poem like :ss2) order by number",
     "select * from lyrics where (poem like ? or poem like ?) order by number", {"ss1", "ss2"}},
    {"ColonInsideQuotes", "select * from t where t1 = '12:30' and a = :a", "select * from t where t1 = '12:30' and a = ?",
     {"a"}},
    {"DoubledQuoteStaysDoubled", "select 'it''s :x' from t where b = :y", "select 'it''s :x' from t where b = ?", {"y"}},
    {"ColonInsideBrackets", "select [a:b] from t", "select [a:b] from t", {}},
    {"QuotedAndBracketedNames", "select * from t where a = :\"my \"\"p\"\"\" and b = :[x y]",
     "select * from t where a = ? and b = ?", {"my \"p\"", "x y"}},
    {"RepeatedNameGivesTwoItems", "select * from t where a = :p or b = :p", "select * from t where a = ? or b = ?",
     {"p", "p"}},
    {"NameCharacters", "select * from t where a = :p_1$@!x", "select * from t where a = ?", {"p_1$@!x"}},
    // A comment is a separator, never glue between two words.
    {"CommentBecomesOneBlank", "select number/*n*/from lyrics", "select number from lyrics", {}},
    {"CommentsInARowOneBlank", "select a/**//* x */b from t", "select a b from t", {}},
    {"UnterminatedCommentRunsToTheEnd", "select a from t /* open", "select a from t  ", {}},
    // A colon that names nothing is copied, so it never becomes a marker
    // without a parameter item.
    {"BareColonStaysAColon", "select * from t where a = : b", "select * from t where a = : b", {}},
    {"LiteralQuestionMarkIsKept", "select * from t where a = ? and b = :p", "select * from t where a = ? and b = ?",
     {"p"}},
    {"SemicolonEndsTheStatement", "select 1 from a; select :q from b", "select 1 from a", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StatementExtraction, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TExtractionCase>& info) { return info.param.Name; });

TEST(StatementExtractionSequence, StatementsFollowOneAnotherPastCommentsAndBlanks) {
  // Two statements with CRLF line ends, blanks and a comment between them; the second has a blank
  // before its own semicolon.
  const std::string sql = "select * from a where x = :x;\r\n  /* the second */ \r\nselect * from b where y = :y ;  ";
  TExtractedStatement first = ExtractStatement(sql);
  EXPECT_EQ(first.Text, "select * from a where x = ?");
  EXPECT_EQ(first.ParamNames, std::vector<std::string>{"x"});
  // Next is the offset just past the first statement; extraction from there skips the blanks and
  // the comment before the second select.
  TExtractedStatement second = ExtractStatement(sql, first.Next);
  EXPECT_EQ(second.Text, "select * from b where y = ? ");
  EXPECT_EQ(second.ParamNames, std::vector<std::string>{"y"});
  // The trailing semicolon and blanks are consumed, so Next reaches the end of the text.
  EXPECT_EQ(second.Next, sql.size());
  EXPECT_EQ(ExtractStatement(sql, second.Next).Text, "");
}

// :p and :P count as one name, so setting item 1 also sets item 0, while :q stays unbound.
// ParameterNamed ignores case and throws where LookupParameter returns null.
TEST(Params, ItemsOfOneNameShareTypeAndValue) {
  TKORALTParams params;
  params.Rebuild("select * from t where a = :p or b = :P or c = :q");
  ASSERT_EQ(params.Count(), 3);
  params[1].SetAsInteger(7);
  EXPECT_EQ(params[0].AsString(), "7");
  EXPECT_EQ(params[0].DataType(), TFieldType::ftInteger);
  EXPECT_TRUE(params[0].Bound());
  EXPECT_FALSE(params[2].Bound());
  EXPECT_EQ(params[2].DataType(), TFieldType::ftUnknown);
  EXPECT_EQ(&params.ParameterNamed("Q"), &params[2]);
  EXPECT_EQ(params.LookupParameter("nothing"), nullptr);
  try {
    params.ParameterNamed("nothing");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'nothing' not found");
  }
}

// SetValue derives a type only while it is ftUnknown, so 2.5 makes ftFloat and a later integer
// leaves it so. An empty string is NULL yet bound, and an empty TParamValue unbinds the item.
TEST(Params, ValueDerivesTheTypeWhileUnknownAndEmptyTextIsNull) {
  TKORALTParams params;
  params.Add("a");
  params.Add("b");
  params.Add("c");
  params[0].SetValue(2.5);
  EXPECT_EQ(params[0].DataType(), TFieldType::ftFloat);
  params[0].SetValue(std::int32_t{3});  // the type stays what it became
  EXPECT_EQ(params[0].DataType(), TFieldType::ftFloat);
  params[1].SetValue(std::int64_t{1} << 40);
  EXPECT_EQ(params[1].DataType(), TFieldType::ftLargeint);
  params[2].SetAsString("");
  EXPECT_TRUE(params[2].IsNull());
  EXPECT_TRUE(params[2].Bound());
  params[2].SetValue(TParamValue{});
  EXPECT_FALSE(params[2].Bound());
}

}  // namespace
}  // namespace koralt
