// Optimize and alter killed (SIGKILL) at points chosen by fixed seeds: while
// records are copied or indexes built, and at every step of switching the
// files in. Afterwards the
// table opens, passes verify and holds its records, and nothing of the
// half-done work is left in the directory.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "maintenance_fixture.h"

namespace koralt::testing {
namespace {

int kill_at_step = -1;
void KillAtStep(int step) {
  if (step == kill_at_step) ::raise(SIGKILL);
}

struct KillPoint {
  bool DuringCopy = true;
  int At = 0;
};

class MaintenanceKill : public MaintenanceTest {
protected:
  using Operation = std::function<void(TDataDirectory&, const TMaintenanceCallbacks&, bool without_backup)>;

  bool OptimizeKilledAt(const KillPoint& point, bool without_backup) {
    return KilledAt(point, without_backup, [](TDataDirectory& dir, const TMaintenanceCallbacks& callbacks, bool nb) {
      OptimizeTable(dir, "people", "byAge", nb, callbacks);
    });
  }

  // Runs `operation` in a child process that kills itself at `point`.
  // Returns whether the child was killed (rather than finishing).
  bool KilledAt(const KillPoint& point, bool without_backup, const Operation& operation) {
    pid_t pid = ::fork();
    if (pid == 0) {
      TDataEngine engine;
      engine.Activate();
      TDataSession session(engine);
      session.ProgressSteps = 100;
      TDataDirectory& dir = session.OpenDataDir("db", tmp_.Directory());
      int calls = 0;
      TMaintenanceCallbacks callbacks;
      if (point.DuringCopy) {
        callbacks.Progress = [&](const std::string&, int) {
          if (++calls == point.At) ::raise(SIGKILL);
        };
      } else {
        kill_at_step = point.At;
        TableSwapStepHook = KillAtStep;
      }
      try {
        operation(dir, callbacks, without_backup);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    return WIFSIGNALED(status);
  }

  void ExpectIntact(const std::map<std::string, PersonValues>& before) {
    // The open finishes or undoes what the killed process left.
    EXPECT_EQ(Values(), before);
    log_.clear();
    EXPECT_TRUE(VerifyTable(*dir_, "people", Logged())) << ::testing::PrintToString(Findings());
    std::set<std::string> files = TableFiles();
    for (const std::string& name : files) {
      EXPECT_TRUE(name.rfind("people.", 0) == 0 || name == "koralt.lck") << name;
    }
    EXPECT_EQ(files.count("people.swp"), 0U);
  }

  std::set<std::string> TableFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.Directory())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(MaintenanceKill, TheTableSurvivesAKillAtAnyPoint) {
  Fill(60);
  const auto before = Values();
  std::mt19937 random(20261213);
  int killed = 0;
  for (int round = 0; round < 45; ++round) {
    KillPoint point;
    point.DuringCopy = round % 3 == 0;
    point.At = point.DuringCopy ? 1 + static_cast<int>(random() % 60) : static_cast<int>(random() % 12);
    bool without_backup = random() % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (point.DuringCopy ? " copy " : " switch ") +
                 std::to_string(point.At) + (without_backup ? " without backup" : ""));
    killed += OptimizeKilledAt(point, without_backup) ? 1 : 0;
    ExpectIntact(before);
  }
  EXPECT_GE(killed, 30);
}

// Each round either adds or drops a field at the end (every record copied)
// or turns the age index around (the indexes built anew); the values read
// through the primary index are the same in every version of the table.
TEST_F(MaintenanceKill, AnAlteredTableSurvivesAKillAtAnyPoint) {
  Fill(60);
  const auto before = Values();
  std::mt19937 random(20261214);
  int killed = 0;
  for (int round = 0; round < 36; ++round) {
    const bool copy_records = round % 2 == 0;
    KillPoint point;
    point.DuringCopy = round % 3 == 0;
    point.At = point.DuringCopy ? 1 + static_cast<int>(random() % 60) : static_cast<int>(random() % 12);
    bool without_backup = random() % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (copy_records ? " fields" : " index") +
                 (point.DuringCopy ? " copy " : " switch ") + std::to_string(point.At) +
                 (without_backup ? " without backup" : ""));
    TTableStructure s = AlterableStructureOf(*dir_, "people");
    if (copy_records) {
      if (s.Fields.back().FieldName == "extra") {
        DropStructureField(s, "extra");
      } else {
        TFieldDescriptor extra;
        extra.FieldName = "extra";
        extra.DataType = FieldType::Integer;
        extra.DefaultValue = "5";
        InsertStructureField(s, extra);
      }
    } else {
      s.Indexes[1].Fields[0].Descending = !s.Indexes[1].Fields[0].Descending;
    }
    killed += KilledAt(point, without_backup, [&s](TDataDirectory& dir, const TMaintenanceCallbacks& callbacks, bool nb) {
      AlterTable(dir, "people", s, nb, [](TDataLossCause, const std::string&, bool&, bool& stop) { stop = true; },
                 callbacks);
    }) ? 1 : 0;
    ExpectIntact(before);
  }
  EXPECT_GE(killed, 20);
}

}  // namespace
}  // namespace koralt::testing
