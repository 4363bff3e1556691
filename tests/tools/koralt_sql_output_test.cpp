// The pieces of `koralt sql` that do not run statements: argument parsing,
// cutting input into statements, error positions and the three output
// modes over a cursor of a loaded table.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "koralt/sql_output.h"
#include "koralt/sql_shell.h"
#include "koralt/table_load.h"
#include "test_support.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

// ----- arguments -----

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  // Every field after problem holds what the parse should leave in TSqlOptions. nullopt means that
  // option was never set.
  std::string problem{};  // empty: accepted
  std::string directory{};
  std::optional<std::string> statement{};
  std::optional<TOutputMode> mode{};
  std::optional<bool> header{};
};

class SqlArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Each case checks that options are understood wherever they stand: before, between or after the
// directory and the statement.
TEST_P(SqlArguments, AreReadWhereverOptionsStand) {
  const ArgumentCase& c = GetParam();
  TSqlOptions options;
  EXPECT_EQ(ParseSqlArguments(c.args, options), c.problem);
  // A rejected argument list leaves nothing to check beyond its message.
  if (!c.problem.empty()) return;
  EXPECT_EQ(options.Directory, c.directory);
  EXPECT_EQ(options.Statement, c.statement);
  EXPECT_EQ(options.Mode, c.mode);
  EXPECT_EQ(options.Header, c.header);
}

// The lambda makes each case's name the test's name, so a failing case names itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlArguments,
    ::testing::Values(
        ArgumentCase{"DirectoryOnly", {"db"}, "", "db", std::nullopt, std::nullopt, std::nullopt},
        ArgumentCase{"OptionsFirst", {"--csv", "--no-header", "db", "select 1"}, "", "db", "select 1",
                     TOutputMode::Csv, false},
        ArgumentCase{"OptionsBetween", {"db", "--json", "select 1"}, "", "db", "select 1", TOutputMode::Json,
                     std::nullopt},
        ArgumentCase{"OptionsLast", {"db", "select 1", "--table", "--header"}, "", "db", "select 1",
                     TOutputMode::Table, true},
        ArgumentCase{"LastModeWins", {"--csv", "db", "--json"}, "", "db", std::nullopt, TOutputMode::Json,
                     std::nullopt},
        ArgumentCase{"DoubleDashEndsOptions", {"db", "--", "--csv"}, "", "db", "--csv", std::nullopt,
                     std::nullopt},
        ArgumentCase{"NoDirectory", {"--csv"}, "the directory is missing"},
        ArgumentCase{"UnknownOption", {"db", "--tsv"}, "unknown option --tsv"},
        ArgumentCase{"PasswordWithoutValue", {"db", "--password"}, "--password needs a value"},
        ArgumentCase{"StatementInPieces", {"db", "select", "*"}, "give the statement as one argument (quote it)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqlArguments, PasswordsAreCollected) {
  TSqlOptions options;
  // --password can be repeated. Each value is kept in order, with its spaces intact, and options
  // may surround the directory.
  ASSERT_EQ(ParseSqlArguments({"--password", "a b", "db", "--password", "x"}, options), "");
  EXPECT_EQ(options.Passwords, (std::vector<std::string>{"a b", "x"}));
  EXPECT_EQ(options.Directory, "db");
}

// ----- cutting input into statements -----

std::vector<TInputStatement> Split(const std::vector<std::string>& lines, bool with_rest = true) {
  // Split feeds the input one line at a time and takes every complete statement after each Feed.
  // When with_rest is set, it finally takes the unterminated remainder through Rest; with false,
  // that remainder is dropped.
  TStatementSplitter splitter;
  std::vector<TInputStatement> out;
  for (const std::string& line : lines) {
    splitter.Feed(line);
    while (auto s = splitter.Next()) out.push_back(*s);
  }
  if (with_rest) {
    if (auto rest = splitter.Rest()) out.push_back(*rest);
  }
  return out;
}

TEST(StatementSplitter, CutsAtSemicolonsOutsideQuotesAndComments) {
  const auto statements = Split({"select 1 from t; select ';' from [a;b]", "where x = \"q;\" /* ; */ ;",
                                 "  select 'it''s;' from t;"});
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].Text, "select 1 from t");
  // A statement's text starts right after the previous semicolon, so it keeps that leading space.
  // Lines are joined with "\n", and the ending semicolon is dropped.
  EXPECT_EQ(statements[1].Text, " select ';' from [a;b]\nwhere x = \"q;\" /* ; */ ");
  EXPECT_EQ(statements[2].Text, "\n  select 'it''s;' from t");
  EXPECT_EQ(statements[1].Line, 1);
  // Line and Column are 1-based and mark where the text begins. "select 1 from t;" is 16
  // characters, so the second statement starts at column 17.
  EXPECT_EQ(statements[1].Column, 17);
  EXPECT_EQ(statements[2].Line, 2);
}

TEST(StatementSplitter, WaitsForTheSemicolonAcrossLines) {
  TStatementSplitter splitter;
  EXPECT_FALSE(splitter.Pending());
  splitter.Feed("select *");
  // Pending is true while fed text has not yet come back as a statement.
  EXPECT_TRUE(splitter.Pending());
  EXPECT_FALSE(splitter.Next());
  splitter.Feed("from t");
  EXPECT_FALSE(splitter.Next());
  splitter.Feed(";");
  const auto s = splitter.Next();
  ASSERT_TRUE(s);
  // A newline follows each fed line, so the text ends in "\n" before the semicolon on the third
  // line.
  EXPECT_EQ(s->Text, "select *\nfrom t\n");
  EXPECT_FALSE(splitter.Pending());
}

TEST(StatementSplitter, EmptyStatementsAreDroppedAndTheLastNeedsNoSemicolon) {
  // ";;", blanks and a comment-only piece give no statements. The last line has no semicolon and
  // comes back through Rest, carrying the newline that joined it.
  const auto statements = Split({";;  ; /* nothing */ ;", "select 2 from t"});
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0].Text, "\nselect 2 from t");
  // Rest returns nothing when only a comment and blanks remain.
  EXPECT_TRUE(Split({"/* only a comment */", "   "}).empty());
}

TEST(StatementSplitter, AnOpenQuoteKeepsTheStatementOpen) {
  // The quote opened on the first line closes on the second, so the first semicolon is quoted.
  // Without Rest nothing follows the last semicolon.
  const auto statements = Split({"select 'a;", "b' from t; select 3 from t;"}, false);
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0].Text, "select 'a;\nb' from t");
  EXPECT_EQ(statements[1].Text, " select 3 from t");
}

TEST(StatementSplitter, ColumnsCountCharactersNotBytes) {
  // Two Persian letters of two UTF-8 bytes each before the second statement.
  const auto statements = Split({"select '\xd8\xa7\xd8\xa8' from t; select 1 from t;"});
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[1].Line, 1);
  // Counting characters: "select '" is 8, the two letters bring it to 10, and "' from t;" ends at
  // 19, so the statement starts at column 20. Counted in bytes it would be 22.
  EXPECT_EQ(statements[1].Column, 20);
}

TEST(ErrorPosition, CountsLinesAndColumnsFromTheStatementsStart) {
  int line = 0, column = 0;
  PositionOf("select\n  x from", 9, 1, 1, line, column);
  EXPECT_EQ(line, 2);
  EXPECT_EQ(column, 3);
  // On the statement's first line the column is shifted by its starting column: 10 + 7 = 17, and
  // the line stays 4.
  PositionOf("select x", 7, 4, 10, line, column);  // the statement began at line 4, column 10
  EXPECT_EQ(line, 4);
  EXPECT_EQ(column, 17);
}

// ----- output -----

TEST(CsvField, QuotesWhatRfc4180Requires) {
  // A field is quoted only when it holds a comma, a double quote, a line break or a leading blank.
  // Inner quotes are doubled, and an empty field stays bare.
  EXPECT_EQ(CsvField("plain"), "plain");
  EXPECT_EQ(CsvField(""), "");
  EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("two\r\nlines"), "\"two\r\nlines\"");
  EXPECT_EQ(CsvField(" padded"), "\" padded\"");
}

TEST(DisplayWidth, CountsCharactersAndSkipsCombiningMarks) {
  // Width counts code points rather than bytes: 8 bytes give 4 letters. A combining mark adds no
  // width, so beh with a fatha is 1.
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"), 4u);  // four Arabic letters
  EXPECT_EQ(DisplayWidth("\xd8\xa8\xd9\x8e"), 1u);                  // beh with a fatha
}

// SetUp loads verses into the temporary directory, opens that directory as "db" through a session,
// and opens a cursor on the table. Every test here writes from that cursor.
class ResultOutput : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    // Text is given as Unicode and stored as Windows-1256.
    // The Farsi yeh of the last poem is stored as the code page's Arabic yeh.
    LoadTable(engine_, tmp_.Directory(), "verses", json::parse(R"j({
      "fields": [
        {"name": "number", "type": "INTEGER"},
        {"name": "word", "type": "VARCHAR(20)"},
        {"name": "price", "type": "DECIMAL(10,2)"},
        {"name": "ok", "type": "BOOLEAN"},
        {"name": "poem", "type": "MEMO"}
      ],
      "primary": {"fields": ["number"]},
      "records": [
        {"number": 1, "word": "\u0633\u0644\u0627\u0645", "price": "12.50", "ok": true,
         "poem": "first line\r\nsecond, \"quoted\""},
        {"number": 20, "word": null, "price": null, "ok": false, "poem": null},
        {"number": 300, "word": "a,b", "price": "-3.00", "ok": null, "poem": "\u0645\u06cc"}
      ]
    })j"));
    directory_ = &session_.OpenDataDir("db", tmp_.Directory());
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->Open("verses");
  }
  void TearDown() override { cursor_.reset(); }

  // Writes the whole cursor in the given mode, checks the returned row count (3 unless told
  // otherwise), and returns the text.
  std::string Written(TOutputMode mode, bool header, std::int64_t expected_rows = 3) {
    std::ostringstream out;
    EXPECT_EQ(WriteResult(*cursor_, mode, header, out), expected_rows);
    return out.str();
  }

  koralt::testing::TestDirectory tmp_;
  TDataEngine engine_;
  // session_ is built from engine_, which is declared before it and so is already constructed.
  TDataSession session_{engine_};
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(ResultOutput, TableIsAlignedWithNumbersToTheRight) {
  // Each column is padded to the display width of its widest entry, header included. Numbers sit
  // to the right and text to the left, and the last column gets no padding. NULL is blank, the
  // memo's CR LF shows as \n, and decimals lose trailing zeros: 12.50 becomes 12.5 and -3.00
  // becomes -3.
  EXPECT_EQ(Written(TOutputMode::Table, true),
            " number | word | price | ok    | poem\n"
            "--------+------+-------+-------+------------------------------\n"
            "      1 | \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 |  12.5 | true  | first line\\nsecond, \"quoted\"\n"
            "     20 |      |       | false |\n"
            "    300 | a,b  |    -3 |       | \xd9\x85\xd9\x8a\n");
}

TEST_F(ResultOutput, TableWithoutHeader) {
  // Without a header, widths come from the values alone: number is 4 wide for " 300" rather than 7
  // for " number".
  EXPECT_EQ(Written(TOutputMode::Table, false),
            "   1 | \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 | 12.5 | true  | first line\\nsecond, \"quoted\"\n"
            "  20 |      |      | false |\n"
            " 300 | a,b  |   -3 |       | \xd9\x85\xd9\x8a\n");
}

TEST_F(ResultOutput, CsvQuotesAndLeavesNullEmpty) {
  // CSV lines end in CR LF, and fields are quoted as CsvField does. NULL is an empty field, and
  // the memo's CR LF stays raw inside its quotes.
  EXPECT_EQ(Written(TOutputMode::Csv, true),
            "number,word,price,ok,poem\r\n"
            "1,\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85,12.5,true,\"first line\r\nsecond, \"\"quoted\"\"\"\r\n"
            "20,,,false,\r\n"
            "300,\"a,b\",-3,,\xd9\x85\xd9\x8a\r\n");
  // With the header left out, the first line is the first row.
  EXPECT_EQ(Written(TOutputMode::Csv, false).substr(0, 2), "1,");
}

TEST_F(ResultOutput, JsonLinesKeepTypesAndNull) {
  // One object per row. Numbers and booleans are unquoted, NULL is null, and strings are
  // JSON-escaped. No header line is written even though header is true.
  EXPECT_EQ(Written(TOutputMode::Json, true),
            "{\"number\":1,\"word\":\"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\",\"price\":12.5,\"ok\":true,"
            "\"poem\":\"first line\\r\\nsecond, \\\"quoted\\\"\"}\n"
            "{\"number\":20,\"word\":null,\"price\":null,\"ok\":false,\"poem\":null}\n"
            "{\"number\":300,\"word\":\"a,b\",\"price\":-3,\"ok\":null,\"poem\":\"\xd9\x85\xd9\x8a\"}\n");
}

TEST_F(ResultOutput, AnEmptyResultHasItsHeaderOnly) {
  // The cursor is made before the table exists and is opened only after LoadTable.
  TDataCursor empty(*directory_);
  LoadTable(engine_, tmp_.Directory(), "nothing",
            json::parse(R"j({"fields": [{"name": "a", "type": "INTEGER"}], "records": []})j"));
  empty.Open("nothing");
  std::ostringstream table, csv, lines;
  EXPECT_EQ(WriteResult(empty, TOutputMode::Table, true, table), 0);
  EXPECT_EQ(WriteResult(empty, TOutputMode::Csv, true, csv), 0);
  EXPECT_EQ(WriteResult(empty, TOutputMode::Json, true, lines), 0);
  // With no rows, table mode still prints the header and its rule: column "a" plus one space each
  // side gives three dashes. CSV gives the header line only, and JSON lines give nothing.
  EXPECT_EQ(table.str(), " a\n---\n");
  EXPECT_EQ(csv.str(), "a\r\n");
  EXPECT_EQ(lines.str(), "");
}

}  // namespace
}  // namespace koralt::tool
