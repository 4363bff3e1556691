// The maintenance commands of the tool, run in-process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "koralt/table_maintain.h"
#include "tool_table_fixture.h"

namespace koralt::tool {
namespace {

// Table t has three records, a primary key on number and the secondary index byTitle. Physical
// record 1 is listed as deleted, so two records are live.
class KoraltMaintainTest : public ToolTableTest {
protected:
  void SetUp() override {
    LoadT(R"j({
      "fields": [{"name": "number", "type": "INTEGER", "required": true},
                 {"name": "poem", "type": "MEMO"},
                 {"name": "title", "type": "VARCHAR(12)"}],
      "primary": {"fields": ["number"]},
      "indexes": [{"name": "byTitle", "fields": ["title"]}],
      "records": [{"number": 3, "poem": "three", "title": "c"},
                  {"number": 1, "poem": "one", "title": "a"},
                  {"number": 2, "poem": "two", "title": "b"}],
      "deleted": [1]
    })j");
  }

  // Runs a maintenance command on t, with options after the directory and table name, and returns
  // its exit status. out_ is cleared first so each command's output is checked alone.
  int Run(const std::string& command, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {dir_.string(), "t"};
    args.insert(args.end(), options.begin(), options.end());
    out_.str("");
    return RunMaintenance(engine_, command, args, out_, nullptr);
  }

  std::ostringstream out_;
};

TEST_F(KoraltMaintainTest, InfoShowsHeaderFieldsAndIndexes) {
  EXPECT_EQ(Run("info"), 0);
  std::string text = out_.str();
  // "records in use      2" is the three loaded records less the one deleted.
  for (const char* part : {"records in use      2", "number", "INTEGER", "NOT NULL", "poem", "MEMO", "VARCHAR(12)",
                           "Primary", "byTitle", "(title)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST_F(KoraltMaintainTest, VerifyExitsZeroOnlyForASoundTable) {
  EXPECT_EQ(Run("verify"), 0);
  EXPECT_NE(out_.str().find("Verification of table t started at "), std::string::npos);
  // Damage the live record count in the header.
  {
    std::fstream f(dir_ / "t.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(41);
    // Writing 9 makes the header's live count disagree with the two records actually live.
    f.put(9);
  }
  EXPECT_EQ(Run("verify"), 1);
  EXPECT_NE(out_.str().find("Live record count not correct"), std::string::npos);
  // Repair reports the same problem as fixed, and the verify that follows passes again.
  EXPECT_EQ(Run("repair"), 0);
  EXPECT_NE(out_.str().find("Live record count not correct, error fixed"), std::string::npos);
  EXPECT_EQ(Run("verify"), 0);
  EXPECT_EQ(Run("repair", {"--force-index-rebuild"}), 0);
  // An unknown repair option is a usage error and exits with 2.
  EXPECT_EQ(Run("repair", {"--bogus"}), 2);
}

TEST_F(KoraltMaintainTest, OptimizeAndUpgrade) {
  // With --no-backup no t.dbk is made, and the count written is the two live records.
  EXPECT_EQ(Run("optimize", {"--index", "byTitle", "--no-backup"}), 0);
  EXPECT_EQ(out_.str(), "2 records written\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.dbk"));
  // Without --no-backup, optimize leaves a t.dbk copy beside the table.
  EXPECT_EQ(Run("optimize"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "t.dbk"));
  EXPECT_EQ(Run("upgrade"), 0);
  EXPECT_EQ(out_.str(), "t is already at the highest table version of 4.00, upgrade aborted\n");
  {
    std::fstream f(dir_ / "t.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    // After this header byte is changed, upgrade reports the table as newer than the engine. The
    // byte comparison below checks that upgrade then wrote nothing.
    f.put(7);
  }
  // Reads the whole data file as raw bytes, so any change upgrade made would show in the
  // comparison.
  auto bytes = [&] {
    std::ifstream in(dir_ / "t.dat", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string before = bytes();
  EXPECT_EQ(Run("upgrade"), 0);
  EXPECT_EQ(out_.str(), "t is already at a higher table version then the current engine version, upgrade aborted\n");
  EXPECT_EQ(bytes(), before);
}

}  // namespace
}  // namespace koralt::tool
