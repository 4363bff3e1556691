// Several processes change one table at once through cursors: appends and
// modifies that race for the same unique keys, editing under both lock
// protocols, and transactions that another process sees whole or not at
// all.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "child_process.h"
#include "modify_fixture.h"

namespace koralt {
namespace {

using testing::ChildProcess;
using testing::CodeOf;
using testing::Fields;
using testing::kAge;
using testing::kCode;

// One program's view of the directory: its own engine, session and cursor.
struct Program {
  // Each Program builds its own engine and session; two retries with a wait of 1 make a lock
  // conflict come back as a lock error quickly, which Writer then retries itself.
  explicit Program(const std::string& directory, TLockProtocol protocol = TLockProtocol::lpPessimistic) {
    engine.Activate();
    session = std::make_unique<TDataSession>(engine);
    session->LockProtocol = protocol;
    session->LockRetryCount = 2;
    session->LockWaitTime = 1;
    dir = &session->OpenDataDir("db", directory);
    cursor = std::make_unique<TDataCursor>(*dir);
    cursor->Open("people");
  }
  // Closes the cursor before the directory, session and engine it was opened through are torn
  // down.
  ~Program() { cursor.reset(); }

  std::vector<std::uint8_t> NewRow(const std::string& code, std::int16_t age) {
    std::vector<std::uint8_t> row(cursor->RecordSize());
    cursor->InitRecord(row.data());
    Fields(*cursor).SetText(row, kCode, code);
    Fields(*cursor).SetSmall(row, kAge, age);
    return row;
  }
  // Returns false both when no record has the code and when reading the found record fails; row is
  // resized to the record size either way.
  bool Find(const std::string& code, std::vector<std::uint8_t>& row) {
    std::vector<std::uint8_t> probe(cursor->RecordSize());
    Fields(*cursor).SetText(probe, kCode, code);
    TKey key = cursor->BuildKeyFor(probe);
    row.assign(cursor->RecordSize(), 0);
    return cursor->SetToBookmark(key.data()) && cursor->GetCurRecord(row.data()) == 0;
  }

  TDataEngine engine;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* dir = nullptr;
  std::unique_ptr<TDataCursor> cursor;
};

// The errors that attempt() in Writer retries rather than reports.
bool IsLockError(std::uint16_t code) {
  return code == KORALT_RECLOCKFAILED || code == KORALT_WRITELOCK || code == KORALT_READLOCK;
}

// The work of one writer process: its own records, races for shared codes
// and modifies of its own records. What it saw goes to `report`: the
// shared codes it won, its records' final ages, and every error that is
// neither a lock error nor the duplicate key of a lost race.
void Writer(const std::string& directory, int number, int operations, const std::string& report) {
  // The report is opened before the try block so an exception can still be written to it.
  std::ofstream out(report);
  try {
    Program p(directory);
    std::map<std::string, int> ages;
    int unexpected = 0;
    // Up to 200 tries per action; a key violation in a shared-code race is a lost race and returns
    // false without being counted; any other non-lock error, or 200 failures in a row, counts as
    // unexpected.
    auto attempt = [&](const std::function<void()>& action, bool key_race) {
      for (int tries = 0; tries < 200; ++tries) {
        std::uint16_t code = CodeOf(action);
        if (code == 0) return true;
        if (key_race && code == KORALT_KEYVIOL) return false;
        if (!IsLockError(code)) {
          out << "error " << code << "\n";
          ++unexpected;
          return false;
        }
      }
      out << "error gave up\n";
      ++unexpected;
      return false;
    };
    for (int j = 0; j < operations; ++j) {
      // Own codes are unique to each process, e.g. process 2 at step 5 appends "w2-5" with age 5.
      const std::string own = "w" + std::to_string(number) + "-" + std::to_string(j);
      if (attempt([&] {
            auto row = p.NewRow(own, static_cast<std::int16_t>(j % 100));
            p.cursor->AppendRecord(row.data());
          },
                  false)) {
        ages[own] = j % 100;
      }
      // Steps 0, 3, 6 and so on race for "s0", "s1" and so on; every writer uses the same shared
      // codes, so each one is contested by all processes and only one append can win.
      if (j % 3 == 0) {
        const std::string shared = "s" + std::to_string(j / 3);
        if (attempt([&] {
              auto row = p.NewRow(shared, 1);
              p.cursor->AppendRecord(row.data());
            },
                    true)) {
          out << "won " << shared << "\n";
        }
      }
      if (j % 2 == 1 && !ages.empty()) {
        // For odd j this targets the record appended at step j / 2, already tried earlier, e.g. j
        // = 7 edits "w<number>-3".
        const std::string target = "w" + std::to_string(number) + "-" + std::to_string(j / 2);
        // A failed append leaves no record to modify; this is the last step of the iteration, so
        // continue only skips the modify.
        if (ages.count(target) == 0) continue;
        // Ages stay in 0..149, e.g. 3 becomes 10 and 145 becomes 2.
        const int age = (ages[target] + 7) % 150;
        if (attempt([&] {
              std::vector<std::uint8_t> row;
              if (!p.Find(target, row)) RaiseTableError(KORALT_RECNOTFOUND, "people");
              // Raised as table errors so that they are neither lock errors nor retried, and are
              // counted as unexpected.
              if (p.cursor->GetCurRecord(row.data(), true) != 0) RaiseTableError(KORALT_NOCURRREC, "people");
              Fields(*p.cursor).SetSmall(row, kAge, static_cast<std::int16_t>(age));
              try {
                p.cursor->ModifyRecord(row.data());
              } catch (...) {
                // Drops the pending edit before rethrowing so the next try starts with no edit
                // open on the cursor.
                p.cursor->CancelRecord();
                throw;
              }
            },
                    false)) {
          ages[target] = age;
        }
      }
    }
    // Final ages of own records only, one line each; the parent checks every one against the
    // table.
    for (const auto& [code, age] : ages) out << "age " << code << " " << age << "\n";
    out << "unexpected " << unexpected << "\n";
  } catch (const std::exception& e) {
    // A Writer that throws still reports one unexpected error so the parent's check fails.
    out << "error " << e.what() << "\nunexpected 1\n";
  }
}

class MultiProcessModifyTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    session_ = std::make_unique<TDataSession>(engine_);
    TDataDirectory& dir = session_->OpenDataDir("db", tmp_.Directory());
    // The table is created once and the session dropped, so the parent holds nothing open while
    // the children run.
    dir.CloseTable(dir.CreateTable("people", testing::PeopleStructure(1024)));
    session_.reset();
  }

  testing::TestDirectory tmp_;
  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
};

TEST_F(MultiProcessModifyTest, ConcurrentWritersKeepEveryRecordOnceAndEveryIndexSound) {
  constexpr int kProcesses = 4;
  constexpr int kOperations = 60;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child runs Writer and leaves with _exit, so it does not return into the test runner's
      // own code.
      Writer(tmp_.Directory(), i, kOperations, tmp_.Path("report-" + std::to_string(i)));
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Every child must have exited normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, int> expected_ages;
  std::map<std::string, int> winners;
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream in(tmp_.Path("report-" + std::to_string(i)));
    std::string line;
    bool finished = false;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind, code;
      words >> kind;
      // Counts the winners of each shared code across all reports; a code more than one process
      // claims fails below.
      if (kind == "won") {
        words >> code;
        ++winners[code];
      } else if (kind == "age") {
        int age = 0;
        words >> code >> age;
        expected_ages[code] = age;
      } else if (kind == "unexpected") {
        int count = -1;
        words >> count;
        EXPECT_EQ(count, 0) << "process " << i;
        finished = true;
      } else {
        // Error lines, and anything else unknown, fail the test along with the line that was
        // reported.
        ADD_FAILURE() << "process " << i << ": " << line;
      }
    }
    EXPECT_TRUE(finished) << "process " << i;
  }
  // Every own append must have succeeded: 4 processes times 60 steps gives 240 codes.
  EXPECT_EQ(expected_ages.size(), static_cast<std::size_t>(kProcesses * kOperations));
  for (const auto& [code, count] : winners) EXPECT_EQ(count, 1) << code << " won more than once";

  Program p(tmp_.Directory());
  std::map<std::string, int> seen;
  std::vector<std::uint8_t> row(p.cursor->RecordSize());
  p.cursor->SetToBegin();
  // A full scan must see each code once; the total is the own records plus one record per shared
  // code that had a winner.
  while (p.cursor->GetNextRecord(row.data()) == 0) {
    const std::string code = Fields(*p.cursor).Text(row, kCode);
    EXPECT_EQ(seen.count(code), 0U) << code;
    seen[code] = Fields(*p.cursor).Small(row, kAge);
  }
  EXPECT_EQ(seen.size(), expected_ages.size() + winners.size());
  EXPECT_EQ(p.cursor->GetRecordCount(), seen.size());
  for (const auto& [code, age] : expected_ages) EXPECT_EQ(seen[code], age) << code;
  for (const auto& [code, count] : winners) EXPECT_EQ(seen.count(code), 1U) << code;
  testing::ExpectConsistent(p.cursor->Table());
}

// A child program that runs steps on the parent's signal.
std::unique_ptr<ChildProcess> Child(const std::string& directory, TLockProtocol protocol,
                                    std::vector<std::function<char(Program&)>> steps) {
  auto program = std::make_shared<std::unique_ptr<Program>>();
  std::vector<ChildProcess::Step> wrapped;
  wrapped.push_back([program, directory, protocol] {
    *program = std::make_unique<Program>(directory, protocol);
    return 'o';
  });
  for (auto& step : steps) wrapped.push_back([program, step] { return step(**program); });
  auto child = std::make_unique<ChildProcess>(std::move(wrapped));
  EXPECT_EQ(child->Next(), 'o');
  return child;
}

// Turns an action's outcome into one character: success, changed or deleted record, record lock
// failure, or anything else.
char Code(const std::function<void()>& action) {
  switch (CodeOf(action)) {
    case 0: return 'y';
    case KORALT_KEYORRECDELETED: return 'c';
    case KORALT_RECLOCKFAILED: return 'l';
    default: return '?';
  }
}

TEST_F(MultiProcessModifyTest, EditorsInTwoProcessesUnderBothProtocols) {
  {
    // Scoped so the seed program has closed before the children open the table.
    Program seed(tmp_.Directory());
    auto row = seed.NewRow("ali", 30);
    seed.cursor->AppendRecord(row.data());
  }
  // Pessimistic: the child's edit lock keeps the parent out until it posts.
  auto child = Child(tmp_.Directory(), TLockProtocol::lpPessimistic,
                     {[](Program& p) {
                        std::vector<std::uint8_t> row;
                        p.Find("ali", row);
                        return Code([&] { p.cursor->GetCurRecord(row.data(), true); });
                      },
                      [](Program& p) {
                        std::vector<std::uint8_t> row(p.cursor->RecordSize());
                        p.cursor->GetCurRecord(row.data());
                        Fields(*p.cursor).SetSmall(row, kAge, 31);
                        return Code([&] { p.cursor->ModifyRecord(row.data()); });
                      }});
  Program mine(tmp_.Directory());
  std::vector<std::uint8_t> row;
  ASSERT_EQ(child->Next(), 'y');
  ASSERT_TRUE(mine.Find("ali", row));
  // The child holds the edit lock from its first step, so both the parent's edit and its delete
  // fail with a record lock error.
  EXPECT_EQ(Code([&] { mine.cursor->GetCurRecord(row.data(), true); }), 'l');
  EXPECT_EQ(Code([&] { mine.cursor->DeleteRecord(row.data()); }), 'l');
  // The child posts age 31 and with that gives up its edit lock.
  ASSERT_EQ(child->Next(), 'y');
  // The record the parent read is out of date now.
  EXPECT_EQ(Code([&] { mine.cursor->DeleteRecord(row.data()); }), 'c');
  mine.cursor->Refresh();
  ASSERT_TRUE(mine.Find("ali", row));
  EXPECT_EQ(Fields(*mine.cursor).Small(row, kAge), 31);

  // Optimistic: both read, the child posts first, the parent's post fails.
  mine.session->LockProtocol = TLockProtocol::lpOptimistic;
  auto optimist = Child(tmp_.Directory(), TLockProtocol::lpOptimistic,
                        {[](Program& p) {
                           std::vector<std::uint8_t> row;
                           p.Find("ali", row);
                           p.cursor->GetCurRecord(row.data(), true);
                           Fields(*p.cursor).SetSmall(row, kAge, 40);
                           return Code([&] { p.cursor->ModifyRecord(row.data()); });
                         }});
  // Under the optimistic protocol the parent's edit takes no lock that stops the child's edit and
  // post.
  ASSERT_EQ(mine.cursor->GetCurRecord(row.data(), true), 0);
  ASSERT_EQ(optimist->Next(), 'y');
  Fields(*mine.cursor).SetSmall(row, kAge, 50);
  // The parent's post finds that the record changed after it was read, and CancelRecord below
  // drops the failed edit.
  EXPECT_EQ(Code([&] { mine.cursor->ModifyRecord(row.data()); }), 'c');
  mine.cursor->CancelRecord();
  mine.cursor->Refresh();
  ASSERT_TRUE(mine.Find("ali", row));
  EXPECT_EQ(Fields(*mine.cursor).Small(row, kAge), 40);
}

TEST_F(MultiProcessModifyTest, AnotherProcessSeesACommittedTransactionWholeAndARolledBackOneNever) {
  auto child = Child(tmp_.Directory(), TLockProtocol::lpPessimistic,
                     {[](Program& p) {
                        // Appends "a" and "b" in a transaction that stays open after the step
                        // returns.
                        p.dir->StartTrans();
                        for (const char* code : {"a", "b"}) {
                          auto row = p.NewRow(code, 1);
                          p.cursor->AppendRecord(row.data());
                        }
                        return 's';
                      },
                      [](Program& p) {
                        p.dir->RollbackTrans();
                        p.dir->StartTrans();
                        for (const char* code : {"c", "d", "e"}) {
                          auto row = p.NewRow(code, 1);
                          p.cursor->AppendRecord(row.data());
                        }
                        return 's';
                      },
                      [](Program& p) {
                        p.dir->CommitTrans();
                        return 'c';
                      }});
  Program mine(tmp_.Directory());
  auto count = [&] {
    mine.cursor->Refresh();
    return mine.cursor->GetRecordCount();
  };
  ASSERT_EQ(child->Next(), 's');
  // Appends inside an open transaction are not visible to another process.
  EXPECT_EQ(count(), 0U);
  // A writer waits for the transaction's end and gives up here.
  mine.engine.TableWriteLockRetryCount = 2;
  auto row = mine.NewRow("x", 1);
  // With only two retries the parent's append gives up while the child's transaction is open.
  EXPECT_EQ(CodeOf([&] { mine.cursor->AppendRecord(row.data()); }), KORALT_WRITELOCK);
  ASSERT_EQ(child->Next(), 's');
  // The first transaction was rolled back and the second is still open, so nothing is visible yet.
  EXPECT_EQ(count(), 0U);
  ASSERT_EQ(child->Next(), 'c');
  // After the commit all three records of the second transaction are visible and none of the
  // rolled-back ones are.
  EXPECT_EQ(count(), 3U);
  std::vector<std::uint8_t> found;
  for (const char* code : {"c", "d", "e"}) EXPECT_TRUE(mine.Find(code, found)) << code;
  for (const char* code : {"a", "b"}) EXPECT_FALSE(mine.Find(code, found)) << code;
  testing::ExpectConsistent(mine.cursor->Table());
}

}  // namespace
}  // namespace koralt
