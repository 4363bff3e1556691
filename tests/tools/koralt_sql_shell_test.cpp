// `koralt sql` end to end, in process: each output mode, the exit status of
// batch and interactive runs, and error messages with their position.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "koralt/sql_shell.h"
#include "koralt/table_load.h"
#include "storage/locks/lock_protocol.h"
#include "test_support.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

// Each test uses lyrics, loaded in number order 2, 1, 3, with a multi-line memo, one with quotes
// and a comma, and one NULL.
class SqlShell : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    // Canned results go to the temporary directory; keep this test's apart.
    ::setenv("TMPDIR", tmp_.Path("private").c_str(), 1);
    std::filesystem::create_directories(tmp_.Path("private"));
    LoadTable(engine_, tmp_.Path("data"), "lyrics", json::parse(R"j({
      "fields": [{"name": "number", "type": "INTEGER"}, {"name": "poem", "type": "MEMO"}],
      "primary": {"fields": ["number"]},
      "records": [
        {"number": 2, "poem": "\u062f\u0644, \"gol\""},
        {"number": 1, "poem": "first\r\nsecond"},
        {"number": 3, "poem": null}
      ]
    })j"));
  }
  // After each test the private temporary directory may hold only the directory lock file. Any
  // other entry is a result file that was not removed.
  void TearDown() override {
    // Only the directory's lock file may stay.
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.Path("private"))) {
      EXPECT_EQ(entry.path().filename().string(), TDataDirectoryLocks::kLockFileName) << "result file left behind";
    }
    ::unsetenv("TMPDIR");
  }

  // Runs the command with `args` (the directory is put first) and `input`
  // on standard input.
  int Run(std::vector<std::string> args, const std::string& input = "", bool interactive = false) {
    args.insert(args.begin(), tmp_.Path("data"));
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    TSqlTerminal terminal;
    terminal.InputIsTerminal = interactive;
    terminal.AddHistory = [&](const std::string& entry) { history_.push_back(entry); };
    return RunSql(engine_, args, in, out_, err_, terminal);
  }

  koralt::testing::TestDirectory tmp_;
  TDataEngine engine_;
  std::ostringstream out_, err_;
  std::vector<std::string> history_;
};

// Ordering by number fixes the row order, whatever the order of loading.
const char* kBrowse = "select * from lyrics order by number";

TEST_F(SqlShell, CsvWithHeaderAndRowCountOnStandardError) {
  // The statement is given as an argument. Stats go to standard error and must match "(3 rows,
  // N.NNN s)".
  EXPECT_EQ(Run({"--csv", kBrowse}), 0);
  EXPECT_EQ(out_.str(),
            "number,poem\r\n"
            "1,\"first\r\nsecond\"\r\n"
            "2,\"\xd8\xaf\xd9\x84, \"\"gol\"\"\"\r\n"
            "3,\r\n");
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex(R"(\(3 rows, [0-9]+\.[0-9]{3} s\)\n)"))) << err_.str();
}

TEST_F(SqlShell, JsonLines) {
  // Options may follow the statement. --no-stats leaves standard error empty.
  EXPECT_EQ(Run({kBrowse, "--json", "--no-stats"}), 0);
  EXPECT_EQ(out_.str(),
            "{\"number\":1,\"poem\":\"first\\r\\nsecond\"}\n"
            "{\"number\":2,\"poem\":\"\xd8\xaf\xd9\x84, \\\"gol\\\"\"}\n"
            "{\"number\":3,\"poem\":null}\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SqlShell, AlignedTableWithStatsBelow) {
  EXPECT_EQ(Run({"--table", "select number from lyrics where number > 1 order by number"}), 0);
  const std::string text = out_.str();
  // In table mode the stats follow the data on standard output, so the text before the first '('
  // is the data alone.
  EXPECT_EQ(text.substr(0, text.find('(')), " number\n--------\n      2\n      3\n");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\(2 rows, [0-9.]+ s\)\n$)"))) << text;
}

TEST_F(SqlShell, HeaderCanBeLeftOut) {
  EXPECT_EQ(Run({"--csv", "--no-header", "--no-stats", "select number from lyrics where number = 2"}), 0);
  EXPECT_EQ(out_.str(), "2\r\n");
}

TEST_F(SqlShell, ParseErrorsGiveTheEngineMessageWithLineAndColumn) {
  EXPECT_EQ(Run({"--csv", "select *\nfrom lyrics\norder number"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex(R"(KORALT Engine Error # 11949 .* \(line 3, column 7\)\n)")))
      << err_.str();
}

TEST_F(SqlShell, ErrorsAfterParsingGiveTheMessageAlone) {
  // An error raised after parsing gets no line and column appended.
  EXPECT_EQ(Run({"select nothing from lyrics"}), 1);
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex(R"(KORALT Engine Error # 11949 SQL error - .*nothing.*\n)")))
      << err_.str();
}

TEST_F(SqlShell, BatchInputRunsEachStatementAndStopsAtTheFirstError) {
  const std::string input =
      "select number from lyrics where number = 1;\n"
      "select number\n  from lyrics where number = 3;\n"
      "select ) from lyrics;\n"
      "select number from lyrics where number = 2;\n";
  // The first two statements print 1 and 3. The third fails, and the fourth never runs, so 2 is
  // absent.
  EXPECT_EQ(Run({"--csv", "--no-header", "--no-stats"}, input), 1);
  EXPECT_EQ(out_.str(), "1\r\n3\r\n");
  // The failing statement began on line 4 of the input; its ')' is column 8.
  EXPECT_TRUE(std::regex_search(err_.str(), std::regex(R"(\(line 4, column 8\)\n$)"))) << err_.str();
}

TEST_F(SqlShell, TheLastStatementNeedsNoSemicolon) {
  // A final statement without a semicolon still runs, and the run exits with 0.
  EXPECT_EQ(Run({"--csv", "--no-header", "--no-stats"}, "select number from lyrics where number = 1;\n"
                                                         "select number from lyrics where number = 2"),
            0);
  EXPECT_EQ(out_.str(), "1\r\n2\r\n");
}

TEST_F(SqlShell, InteractiveModePromptsAndGoesOnAfterAnError) {
  const std::string input =
      "select ) from lyrics;\n"
      "select number\n"
      "from lyrics where number = 2;\n";
  // In interactive mode an error does not stop the run, and the exit status is 0. "koralt> " opens
  // each statement and "   ...> " each continuation line; a last prompt and a newline mark the end
  // of input.
  EXPECT_EQ(Run({"--csv", "--no-header", "--no-stats"}, input, true), 0);
  EXPECT_EQ(out_.str(), "koralt> koralt>    ...> 2\r\nkoralt> \n");
  EXPECT_NE(err_.str().find("KORALT Engine Error # 11949"), std::string::npos);
  // History holds whole statements with their semicolons, and a multi-line statement's lines are
  // joined by "\n".
  EXPECT_EQ(history_, (std::vector<std::string>{"select ) from lyrics;", "select number\nfrom lyrics where number = 2;"}));
}

TEST_F(SqlShell, UsageErrorsExitWithTwo) {
  std::istringstream in;
  std::ostringstream out, err;
  // Usage errors exit with 2, even with a default terminal and no input.
  EXPECT_EQ(RunSql(engine_, {"--csv"}, in, out, err, {}), 2);
  EXPECT_NE(err.str().find("the directory is missing"), std::string::npos);
  EXPECT_EQ(RunSql(engine_, {"--bogus", "x"}, in, out, err, {}), 2);
}

TEST_F(SqlShell, AMissingDirectoryIsRefused) {
  std::istringstream in;
  std::ostringstream out, err;
  // A well-formed command naming a missing directory is a run failure, exit 1, not a usage error.
  EXPECT_EQ(RunSql(engine_, {tmp_.Path("nowhere"), kBrowse}, in, out, err, {}), 1);
  EXPECT_NE(err.str().find("is not a directory"), std::string::npos);
}

TEST_F(SqlShell, TextThatTheCodePageCannotHoldIsRefused) {
  // A character outside Windows-1256 is refused, and the message names the code page.
  EXPECT_EQ(Run({"select number from lyrics where poem = '\xf0\x9f\x98\x80'"}), 1);
  EXPECT_NE(err_.str().find("Windows-1256"), std::string::npos);
}

}  // namespace
}  // namespace koralt::tool
