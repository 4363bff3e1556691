// The line reader of imports: tokens, their texts, pieces and errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/transfer/import_parser.h"
#include "storage/errors.h"

namespace koralt::sql {
namespace {

using P = TImportParser;

// The tokens of the data, each written as its kind, with the text of a
// value after a colon: "1:abc", "44" (a comma), "13", "10".
std::vector<std::string> Tokens(const std::string& data, char delimiter = ',', bool last_piece = true) {
  // The parser's name "t" is the table name that appears in error messages. Delimiters and line
  // ends come back as their own character codes (44 comma, 59 semicolon, 9 tab, 13, 10), and the
  // end of data comes back as 0.
  TImportParser parser("t", delimiter);
  parser.SetData(data, last_piece);
  std::vector<std::string> out;
  for (;;) {
    const int kind = parser.NextToken();
    std::string item = std::to_string(kind);
    // Only values and the two quoted kinds carry text; in the expected lists these are kinds 1, 3
    // and 4.
    if (kind == P::kValue || kind == P::kSingleQuoted || kind == P::kDoubleQuoted) item += ":" + parser.TokenText();
    out.push_back(item);
    // The end-of-data token is kept as the last item, so every list ends in "0".
    if (kind == P::kEndOfData) return out;
  }
}

// Returns the full what() text of the engine error, or "" when tokenising succeeds.
std::string ErrorOf(const std::string& data, bool last_piece = true) {
  try {
    Tokens(data, ',', last_piece);
  } catch (const EKORALTEngineError& e) {
    return e.what();
  }
  return "";
}

struct TokenCase {
  const char* Name;
  std::string Data;
  char Delimiter;
  std::vector<std::string> Expected;
};

class Tokenising : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenising, SplitsValuesDelimitersAndLineEnds) {
  const TokenCase& c = GetParam();
  // For instance, "a,,c" yields no value between the two commas, and a doubled quote in any value
  // becomes one quote.
  EXPECT_EQ(Tokens(c.Data, c.Delimiter), c.Expected);
}

const TokenCase kTokens[] = {
    {"PlainLine", "a,b\r\n", ',', {"1:a", "44", "1:b", "13", "10", "0"}},
    {"BlanksBeforeSkippedAfterKept", "  a  ,  b", ',', {"1:a  ", "44", "1:b", "0"}},
    {"TwoDelimitersLeaveTheValueOut", "a,,c", ',', {"1:a", "44", "44", "1:c", "0"}},
    {"SingleQuotedWithDoubledQuote", "'it''s'", ',', {"3:it's", "0"}},
    {"DoubleQuotedHoldsDelimiterAndLineEnd", "\"a;b\r\nc\";d", ';', {"4:a;b\r\nc", "59", "1:d", "0"}},
    {"DoubledQuotesInUnquotedValue", "say ''hi'' and \"\"bye\"\"", ',', {"1:say 'hi' and \"bye\"", "0"}},
    {"LoneQuoteInsideUnquotedValue", "5\" pipe,it's", ',', {"1:5\" pipe", "44", "1:it's", "0"}},
    {"OtherQuoteKindInsideQuotes", "\"it's\",'say \"hi\"'", ',', {"4:it's", "44", "3:say \"hi\"", "0"}},
    {"EmptyQuotedValue", "\"\",''", ',', {"4:", "44", "3:", "0"}},
    {"LineFeedAlone", "a\nb", ',', {"1:a", "10", "1:b", "0"}},
    {"TabDelimiter", "a\tb c\t", '\t', {"1:a", "9", "1:b c", "9", "0"}},
    {"HighBytesAreText", "\xC7\xE1\xD3,\xFF", ',', {"1:\xC7\xE1\xD3", "44", "1:\xFF", "0"}},
    {"Empty", "", ',', {"0"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, Tokenising, ::testing::ValuesIn(kTokens),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.Name); });

TEST(ImportParser, ClassifiesTokensAndRemembersTheirStarts) {
  TImportParser parser("t", ',');
  parser.SetData(std::string_view("ab, 'c'"));
  EXPECT_EQ(parser.NextToken(), P::kValue);
  EXPECT_TRUE(parser.IsToken(P::kValue));
  EXPECT_EQ(parser.TokenStart(), 0U);
  // Offset 2 is the comma; the blank at 3 belongs to no token, which is why PreviousTokenStart
  // later reports 2.
  EXPECT_EQ(parser.NextToken(), ',');
  EXPECT_EQ(parser.NextToken(), P::kSingleQuoted);
  EXPECT_EQ(parser.TokenStart(), 5U);  // the text, after the quote
  EXPECT_EQ(parser.PreviousTokenStart(), 2U);
  EXPECT_EQ(parser.NextToken(), P::kEndOfData);
  EXPECT_FALSE(parser.IsToken(P::kValue));
}

TEST(ImportParser, ReportsAnOpenQuoteWithTheRestOfTheDataAndTheLine) {
  EXPECT_EQ(ErrorOf("a\r\nb,'never closed\r\nx"),
            "KORALT Engine Error # 11309 An error occurred during the import into the table 't' - "
            "'Missing single quote after 'never closed\r\nx' in import data at line 2'");
  EXPECT_EQ(ErrorOf("\"open"),
            "KORALT Engine Error # 11309 An error occurred during the import into the table 't' - "
            "'Missing double quote after 'open' in import data at line 1'");
}

TEST(ImportParser, RefusesAByteZeroWhereverItIs) {
  const std::string expected =
      "KORALT Engine Error # 11309 An error occurred during the import into the table 't' - "
      "'Embedded NULL (0x00) found in import data at line 2'";
  for (const std::string& data : {std::string("a\r\nb\0c", 6), std::string("a\r\n'b\0c'", 8),
                                  std::string("a\r\n\0", 4), std::string("a\r\n  \0 ", 6)}) {
    EXPECT_EQ(ErrorOf(data), expected) << testing::PrintToString(data);
    // The same error comes back when more data is promised, so a zero byte is refused even where a
    // token could go on.
    EXPECT_EQ(ErrorOf(data, false), expected) << testing::PrintToString(data);
  }
}

TEST(ImportParser, AskForMoreDataWhereATokenMayGoOnInTheNextPiece) {
  // The value, the open quote, the quote that may be the first of a pair:
  // each gives the end of data without consuming anything.
  for (const char* data : {"a,bc", "a,'b\r\n", "a,'b'", "a,\"b\"\"", "a,  "}) {
    TImportParser parser("t", ',');
    // False says another piece may follow, so a token that reaches the end is left for the next
    // call.
    parser.SetData(std::string_view(data), false);
    EXPECT_EQ(parser.NextToken(), P::kValue) << data;
    EXPECT_EQ(parser.NextToken(), ',') << data;
    EXPECT_EQ(parser.NextToken(), P::kEndOfData) << data;
  }
  // A closed value followed by more is complete.
  EXPECT_EQ(Tokens("'b',", ',', false), (std::vector<std::string>{"3:b", "44", "0"}));
}

TEST(ImportParser, CountsLinesFromTheMarkedLine) {
  TImportParser parser("t", ',');
  const std::string data = "x\r\n'a\r\nb'\r\nc";
  parser.SetData(data);
  parser.MarkLine(0, 10);
  EXPECT_EQ(parser.LineAt(0), 10U);
  EXPECT_EQ(parser.LineAt(3), 11U);
  EXPECT_EQ(parser.LineAt(data.size()), 13U);
}

}  // namespace
}  // namespace koralt::sql
