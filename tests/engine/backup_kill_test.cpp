// A restore killed (SIGKILL) while it writes the staged tables, and at every
// step of switching them in. Afterwards, once each table has been opened,
// every table is byte for byte either as it was or as the backup holds it
// (never a mixture of the two), a kill before the switches leaves every
// table as it was, and nothing of the half-done work stays in the directory.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup_fixture.h"
#include "engine/maintenance/table_swap.h"

namespace koralt::testing {
namespace {

int kill_at_call = -1;
int swap_calls = 0;
void KillAtSwapStep(int) {
  if (++swap_calls == kill_at_call) ::raise(SIGKILL);
}

using Files = std::map<std::string, std::vector<std::uint8_t>>;

class BackupKill : public BackupTest {
protected:
  // Restores every table of `file` in a child process that kills itself at
  // the `at`-th progress report (staging) or step of the switches.
  // Returns whether the child was killed.
  bool RestoreKilledAt(const std::string& file, bool while_staging, int at) {
    pid_t pid = ::fork();
    if (pid == 0) {
      TDataEngine engine;
      engine.Activate();
      TDataSession session(engine);
      TDataDirectory& dir = session.OpenDataDir("target", tmp_.Path("target"));
      int calls = 0;
      TMaintenanceCallbacks callbacks;
      if (while_staging) {
        callbacks.Progress = [&](const std::string&, int) {
          if (++calls == at) ::raise(SIGKILL);
        };
      } else {
        kill_at_call = at;
        swap_calls = 0;
        TableSwapStepHook = KillAtSwapStep;
      }
      ::_exit(Restore(dir, file, {"people", "plain", "secret"}, callbacks) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    return WIFSIGNALED(status);
  }

  // Each table's files: `name.dat`, `name.idx`, `name.blb` as present.
  static Files TableFiles(const Files& all, const std::string& table) {
    Files files;
    for (const auto& [name, bytes] : all) {
      if (name.rfind(table + ".", 0) == 0) files[name] = bytes;
    }
    return files;
  }
};

TEST_F(BackupKill, EveryTableIsWholeOldOrWholeNewAfterAKillAtAnyPoint) {
  ASSERT_TRUE(BackUp(0, {"people", "plain", "secret"}, BackupFile("old.bkp")));
  // Newer contents: a record more in two of the tables.
  {
    TDataCursor& c = Open();
    Append(c, "later", 9, "a later note");
    Close(c);
    TDataCursor& p = Open({}, nullptr, "plain");
    std::vector<std::uint8_t> b(p.RecordSize());
    p.InitRecord(b.data());
    WriteFieldText(*p.Table().DataFile().FieldList().FieldByNumber(1), b, "z", 0);
    p.AppendRecord(b.data());
    Close(p);
  }
  ASSERT_TRUE(BackUp(1, {"people", "plain", "secret"}, BackupFile("new.bkp")));
  ASSERT_TRUE(RestoreInto(*target_, BackupFile("new.bkp")));
  const Files fresh = TargetFiles();
  auto reset = [&] {
    std::filesystem::remove_all(tmp_.Path("target"));
    std::filesystem::create_directories(tmp_.Path("target"));
    ASSERT_TRUE(RestoreInto(*target_, BackupFile("old.bkp")));
  };
  reset();
  const Files old = TargetFiles();
  ASSERT_NE(TableFiles(old, "people"), TableFiles(fresh, "people"));
  ASSERT_NE(TableFiles(old, "plain"), TableFiles(fresh, "plain"));

  int killed = 0;
  for (int round = 0; round < 24; ++round) {
    const bool while_staging = round % 2 == 0;
    const int at = 1 + round / 2;
    SCOPED_TRACE((while_staging ? "staging, report " : "switching, step ") + std::to_string(at));
    bool was_killed = RestoreKilledAt(BackupFile("new.bkp"), while_staging, at);
    killed += was_killed ? 1 : 0;
    // Opening each table finishes (or undoes) what the killed process left.
    for (const char* table : {"people", "plain", "secret"}) {
      TDataCursor& c = Open({}, target_, table);
      Close(c);
    }
    const Files after = TargetFiles();
    bool any_new = false;
    for (const char* table : {"people", "plain", "secret"}) {
      Files now = TableFiles(after, table);
      bool is_old = now == TableFiles(old, table);
      bool is_new = now == TableFiles(fresh, table);
      EXPECT_TRUE(is_old || is_new) << table;
      any_new = any_new || (is_new && !is_old);
    }
    if (was_killed && while_staging) {
      EXPECT_FALSE(any_new);
    }
    for (const auto& [name, bytes] : after) {
      bool table_file = name.rfind("people.", 0) == 0 || name.rfind("plain.", 0) == 0 || name.rfind("secret.", 0) == 0;
      EXPECT_TRUE(table_file) << name;
      EXPECT_EQ(name.find(".swp"), std::string::npos) << name;
      EXPECT_EQ(name.find(".drs"), std::string::npos) << name;
    }
    reset();
  }
  EXPECT_GE(killed, 16);
}

}  // namespace
}  // namespace koralt::testing
