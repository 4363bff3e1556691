// `koralt sql` running whole scripts: a database built, filled, reshaped,
// checked and written out by statements alone, with the transcript
// compared line by line; and the --echo and --keep-going options.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "koralt/sql_shell.h"
#include "storage/data_engine.h"
#include "test_support.h"

namespace koralt::tool {
namespace {

// Each test runs scripts against the empty "db" directory. TMPDIR points at a private directory,
// so anything the shell writes to the temporary directory stays inside the test's own directory.
class SqlScript : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    ::setenv("TMPDIR", tmp_.Path("private").c_str(), 1);
    std::filesystem::create_directories(tmp_.Path("private"));
    std::filesystem::create_directories(tmp_.Path("db"));
  }
  // Removing TMPDIR keeps later tests from inheriting the private directory.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Prepends the db directory, feeds the script as standard input, clears both streams, and runs
  // with a default terminal. It returns the exit status.
  int Run(std::vector<std::string> args, const std::string& script) {
    args.insert(args.begin(), tmp_.Path("db"));
    std::istringstream in(script);
    out_.str("");
    err_.str("");
    TSqlTerminal terminal;
    return RunSql(engine_, args, in, out_, err_, terminal);
  }

  // The temporary directory written as $T and every time as 0.000 s.
  std::string Normalised(const std::string& text) const {
    // Every timing such as "12.345 s)" becomes "0.000 s)", and every occurrence of the temporary
    // root becomes "$T/". The search restarts from the start after each replacement.
    std::string result = std::regex_replace(text, std::regex(R"([0-9]+\.[0-9]{3} s\))"), "0.000 s)");
    const std::string root = tmp_.Path("");
    for (std::size_t at = result.find(root); at != std::string::npos; at = result.find(root)) {
      result.replace(at, root.size(), "$T/");
    }
    return result;
  }

  // Reads in binary so the CR LF line ends of exported files are compared as written.
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  koralt::testing::TestDirectory tmp_;
  TDataEngine engine_;
  std::ostringstream out_, err_;
};

TEST_F(SqlScript, BuildFillReshapeCheckAndExportADatabase) {
  {
    std::ofstream csv(tmp_.Path("quatrains.csv"), std::ios::binary);
    // Rows are out of number order, with a header line and CR LF endings, as the import's WITH
    // HEADERS expects.
    csv << "number,first,rhyme\r\n"
           "3,\"Awake! for Morning\",night\r\n"
           "1,\"Wake! For the Sun\",flight\r\n"
           "2,\"Before the phantom\",sky\r\n";
  }
  const std::string in = tmp_.Path("quatrains.csv");
  const std::string out = tmp_.Path("export.csv");
  const std::string script =
      "/* a new table, filled from a file */\n"
      "CREATE TABLE verses (number INTEGER NOT NULL, first VARCHAR(40), rhyme VARCHAR(10),\n"
      "                     PRIMARY KEY (number)) DESCRIPTION 'Quatrains';\n"
      "IMPORT TABLE verses FROM \"" + in + "\" DELIMITER ',' WITH HEADERS;\n"
      "ALTER TABLE verses ADD book SMALLINT DEFAULT 1 AT 2, REDEFINE rhyme VARCHAR(12) CHARCASE UPPER;\n"
      "CREATE INDEX byRhyme ON verses (rhyme DESC);\n"
      "OPTIMIZE TABLE verses ON byRhyme NOBACKUP;\n"
      "VERIFY TABLE verses;\n"
      "SELECT number, book, rhyme FROM verses ORDER BY rhyme;\n"
      "EXPORT TABLE verses TO \"" + out + "\" DELIMITER ';' WITH HEADERS COLUMNS (number, rhyme, first);\n"
      "DROP INDEX verses.byRhyme;\n"
      "EMPTY TABLE verses;\n";
  // With --table, each statement's stats line goes to standard output after its echo, so standard
  // error stays empty.
  EXPECT_EQ(Run({"--table", "--echo"}, script), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  // The expected transcript echoes each statement, leading comment included, then its result.
  // ALTER adds book with default 1 and upper-cases the existing rhymes, hence FLIGHT. EMPTY
  // reports the three rows it removed.
  EXPECT_EQ(Normalised(out_.str()),
            "/* a new table, filled from a file */\n"
            "CREATE TABLE verses (number INTEGER NOT NULL, first VARCHAR(40), rhyme VARCHAR(10),\n"
            "                     PRIMARY KEY (number)) DESCRIPTION 'Quatrains';\n"
            "(0 rows affected, 0.000 s)\n"
            "IMPORT TABLE verses FROM \"$T/quatrains.csv\" DELIMITER ',' WITH HEADERS;\n"
            "(3 rows affected, 0.000 s)\n"
            "ALTER TABLE verses ADD book SMALLINT DEFAULT 1 AT 2, REDEFINE rhyme VARCHAR(12) CHARCASE UPPER;\n"
            "(0 rows affected, 0.000 s)\n"
            "CREATE INDEX byRhyme ON verses (rhyme DESC);\n"
            "(0 rows affected, 0.000 s)\n"
            "OPTIMIZE TABLE verses ON byRhyme NOBACKUP;\n"
            "(0 rows affected, 0.000 s)\n"
            "VERIFY TABLE verses;\n"
            "(0 rows affected, 0.000 s)\n"
            "SELECT number, book, rhyme FROM verses ORDER BY rhyme;\n"
            " number | book | rhyme\n"
            "--------+------+--------\n"
            "      1 |    1 | FLIGHT\n"
            "      3 |    1 | NIGHT\n"
            "      2 |    1 | SKY\n"
            "(3 rows, 0.000 s)\n"
            "EXPORT TABLE verses TO \"$T/export.csv\" DELIMITER ';' WITH HEADERS COLUMNS (number, rhyme, first);\n"
            "(3 rows affected, 0.000 s)\n"
            "DROP INDEX verses.byRhyme;\n"
            "(0 rows affected, 0.000 s)\n"
            "EMPTY TABLE verses;\n"
            "(3 rows affected, 0.000 s)\n");
  // The export follows the COLUMNS order and the ';' delimiter, and quotes the text fields. Rows
  // come out in number order.
  EXPECT_EQ(ReadFile(out),
            "number;rhyme;first\r\n"
            "1;\"FLIGHT\";\"Wake! For the Sun\"\r\n"
            "2;\"SKY\";\"Before the phantom\"\r\n"
            "3;\"NIGHT\";\"Awake! for Morning\"\r\n");
}

// The second statement fails because no table named nothing exists.
const char* kFailingScript =
    "CREATE TABLE t (a INTEGER);\n"
    "DROP TABLE nothing;\n"
    "CREATE INDEX byA ON t (a);\n";

TEST_F(SqlScript, AScriptStopsAtItsFirstError) {
  // The run exits with 1, and the error names the missing table.
  EXPECT_EQ(Run({"--csv", "--no-stats"}, kFailingScript), 1);
  EXPECT_NE(err_.str().find("nothing"), std::string::npos) << err_.str();
  // The statement after the failing one did not run.
  EXPECT_EQ(Run({"--csv", "--no-stats"}, "DROP INDEX t.byA;\n"), 1);
}

TEST_F(SqlScript, KeepGoingRunsTheRestAndStillFails) {
  // --keep-going runs all three statements but still exits with 1. With --no-stats, the echo is
  // all that reaches standard output.
  EXPECT_EQ(Run({"--csv", "--no-stats", "--keep-going", "--echo"}, kFailingScript), 1);
  EXPECT_EQ(out_.str(),
            "CREATE TABLE t (a INTEGER);\n"
            "DROP TABLE nothing;\n"
            "CREATE INDEX byA ON t (a);\n");
  // The index after the failing statement was made.
  EXPECT_EQ(Run({"--csv", "--no-stats"}, "DROP INDEX t.byA;\n"), 0) << err_.str();
}

TEST_F(SqlScript, RowsAffectedGoToStandardErrorBesideCsvData) {
  EXPECT_EQ(Run({"--csv"}, "CREATE TABLE t (a INTEGER);\nSELECT a FROM t;\n"), 0);
  // In CSV mode standard output holds only data. The stats of both statements go to standard
  // error.
  EXPECT_EQ(out_.str(), "a\r\n");
  EXPECT_EQ(Normalised(err_.str()), "(0 rows affected, 0.000 s)\n(0 rows, 0.000 s)\n");
}

}  // namespace
}  // namespace koralt::tool
