// The backup commands of the tool, run in-process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "koralt/backup_commands.h"
#include "koralt/table_load.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

// Reads the whole file so that restored files can be compared with the originals byte for byte.
std::vector<char> Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KoraltBackupTest : public ::testing::Test {
protected:
  // The engine is activated before LoadTable uses it. "poems" has a primary key, a MEMO field and
  // record 2 deleted, so it gets a BLOB file. "plain" has only a CHAR field and gets none.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("koralt-backup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "db");
    engine_.Activate();
    LoadTable(engine_, (root_ / "db").string(), "poems", json::parse(R"j({
      "fields": [{"name": "number", "type": "INTEGER", "required": true}, {"name": "poem", "type": "MEMO"}],
      "primary": {"fields": ["number"]},
      "records": [{"number": 1, "poem": "one"}, {"number": 2, "poem": "two"}, {"number": 3, "poem": "three"}],
      "deleted": [2]
    })j"));
    LoadTable(engine_, (root_ / "db").string(), "plain", json::parse(R"j({
      "fields": [{"name": "c", "type": "CHAR(4)"}], "records": [{"c": "abcd"}]
    })j"));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Clears the captured output so each check sees only this command's text. The result is the
  // command's exit code: the tests expect 0 on success, 1 for a failed operation and 2 for bad
  // usage.
  int Run(const std::string& command, const std::vector<std::string>& args) {
    out_.str("");
    return RunBackupCommand(engine_, command, args, out_, nullptr);
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  std::filesystem::path root_;
  TDataEngine engine_;
  std::ostringstream out_;
};

TEST_F(KoraltBackupTest, BackupOfAllTablesRestoresEveryFileIntoANewDirectory) {
  const std::string description = "\xd8\xb4\xd8\xa8\xd8\xa7\xd9\x86\xd9\x87";  // Persian, in UTF-8
  ASSERT_EQ(Run("backup", {Path("db"), Path("all.bkp"), "--compress=9", "--description", description}), 0)
      << out_.str();
  EXPECT_NE(out_.str().find("Backing up table plain (data)"), std::string::npos);
  EXPECT_NE(out_.str().find("Backing up table poems (BLOBs)"), std::string::npos);

  ASSERT_EQ(Run("backup-info", {Path("all.bkp")}), 0);
  std::string info = out_.str();
  EXPECT_NE(info.find("version      4.01\n"), std::string::npos) << info;
  EXPECT_NE(info.find("description  " + description + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("tables       2\n  plain\n  poems\n"), std::string::npos) << info;

  // The target directory does not exist yet, so restore must create it, nested parts included.
  ASSERT_EQ(Run("restore", {Path("all.bkp"), Path("new/place")}), 0) << out_.str();
  for (const char* file : {"poems.dat", "poems.idx", "poems.blb", "plain.dat", "plain.idx"}) {
    EXPECT_EQ(Bytes(root_ / "new/place" / file), Bytes(root_ / "db" / file)) << file;
  }
  // No BLOB file appears for a table that had none.
  EXPECT_FALSE(std::filesystem::exists(root_ / "new/place/plain.blb"));
}

TEST_F(KoraltBackupTest, NamedTablesOnly) {
  // Table names after the paths limit which tables are backed up or restored. --compress with no
  // level is accepted.
  ASSERT_EQ(Run("backup", {Path("db"), Path("one.bkp"), "poems", "--compress"}), 0) << out_.str();
  ASSERT_EQ(Run("backup-info", {Path("one.bkp")}), 0);
  EXPECT_NE(out_.str().find("tables       1\n  poems\n"), std::string::npos) << out_.str();
  ASSERT_EQ(Run("backup", {Path("db"), Path("both.bkp")}), 0);
  ASSERT_EQ(Run("restore", {Path("both.bkp"), Path("out"), "plain"}), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ / "out/plain.dat"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "out/poems.dat"));
}

TEST_F(KoraltBackupTest, FailuresAndUsageErrors) {
  // An unknown table makes the backup fail with 1 and leaves no partial backup file behind.
  EXPECT_EQ(Run("backup", {Path("db"), Path("x.bkp"), "missing"}), 1);
  EXPECT_NE(out_.str().find("Error during backup of database "), std::string::npos) << out_.str();
  EXPECT_FALSE(std::filesystem::exists(root_ / "x.bkp"));
  // A compression level of 12 is refused as a usage error, as are missing path arguments.
  EXPECT_EQ(Run("backup", {Path("db"), Path("x.bkp"), "--compress=12"}), 2);
  EXPECT_EQ(Run("backup", {Path("db")}), 2);
  EXPECT_EQ(Run("restore", {Path("x.bkp")}), 2);
  EXPECT_EQ(Run("backup-info", {}), 2);
  // A file that is not a backup makes restore fail, and the output must contain the text 12036.
  std::ofstream(Path("foreign.bkp")) << "not a backup file at all";
  EXPECT_EQ(Run("restore", {Path("foreign.bkp"), Path("db"), "poems"}), 1);
  EXPECT_NE(out_.str().find("12036"), std::string::npos) << out_.str();
}

TEST(BackupTexts, VersionAndDate) {
  // 40100 gives 4.01 and 40000 gives 4.00, but 41234 keeps all four digits after the point.
  EXPECT_EQ(BackupVersionText(40100), "4.01");
  EXPECT_EQ(BackupVersionText(40000), "4.00");
  EXPECT_EQ(BackupVersionText(41234), "4.1234");
  // The argument counts days from 1899-12-30, with the fraction as time of day, so .5 is noon. A
  // value far outside the calendar gives a placeholder text.
  EXPECT_EQ(BackupDateText(0), "1899-12-30 00:00:00");
  EXPECT_EQ(BackupDateText(45000.5), "2023-03-15 12:00:00");
  EXPECT_EQ(BackupDateText(1e300), "(not a date)");
}

}  // namespace
}  // namespace koralt::tool
