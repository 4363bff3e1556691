// `koralt journal`: a journal the engine refuses to apply keeps the table
// shut until the tool discards it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "koralt/table_journal_command.h"
#include "koralt/table_load.h"
#include "koralt/table_maintain.h"
#include "platform/error_codes.h"
#include "storage/errors.h"

namespace koralt::tool {
namespace {

class KoraltJournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps concurrent test runs apart, and remove_all clears whatever an earlier
    // run with the same id left behind.
    dir_ = std::filesystem::temp_directory_path() / ("koralt-journal-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    engine_.Activate();
    LoadTable(engine_, dir_.string(), "t", nlohmann::json::parse(R"j({
      "fields": [{"name": "number", "type": "INTEGER", "required": true}, {"name": "poem", "type": "MEMO"}],
      "primary": {"fields": ["number"]},
      "records": [{"number": 1, "poem": "one"}, {"number": 2, "poem": "two"}]
    })j"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the journal command on table t, with any options placed after the directory and the table
  // name. It clears out_ first so each call's text can be searched on its own, and it returns the
  // command's exit status.
  int Journal(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {dir_.string(), "t"};
    args.insert(args.end(), options.begin(), options.end());
    out_.str("");
    return RunJournalCommand(engine_, args, out_);
  }

  // Gives a single code for either outcome: verify's exit status when it returns, or the engine
  // error code when it throws. A table the engine refuses to open can then be compared with a
  // plain verify result.
  std::uint16_t VerifyCode() {
    std::ostringstream out;
    try {
      return static_cast<std::uint16_t>(RunMaintenance(engine_, "verify", {dir_.string(), "t"}, out, nullptr));
    } catch (const std::exception& e) {
      return ErrorCodeOf(e);
    }
  }

  std::filesystem::path dir_;
  TDataEngine engine_;
  std::ostringstream out_;
};

TEST_F(KoraltJournalTest, AForeignJournalKeepsTheTableShutUntilItIsDiscarded) {
  EXPECT_EQ(Journal(), 0);
  EXPECT_NE(out_.str().find("No journal"), std::string::npos);
  {
    // A 100-byte file of 'j' takes the journal's name, so the engine finds a journal it cannot
    // read.
    std::ofstream junk(dir_ / "t.jnl", std::ios::binary);
    junk << std::string(100, 'j');
  }
  // While the unreadable journal is present, opening the table for verify fails with the
  // header-corrupt code.
  EXPECT_EQ(VerifyCode(), KORALT_HEADERCORRUPT);
  EXPECT_EQ(Journal(), 0);
  EXPECT_NE(out_.str().find("damaged or not a journal"), std::string::npos);
  // Reporting the journal as damaged leaves the file where it is; only --discard removes it.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "t.jnl"));
  EXPECT_EQ(Journal({"--discard"}), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.jnl"));
  EXPECT_EQ(VerifyCode(), 0);
  // Once the journal is gone, --keep exits with 2.
  EXPECT_EQ(Journal({"--keep"}), 2);
}

}  // namespace
}  // namespace koralt::tool
