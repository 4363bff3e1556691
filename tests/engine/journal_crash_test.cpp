// Writers killed with SIGKILL. A child process runs random appends,
// modifies and deletes (with memos, over four indexes) and transactions on
// a shared table, announcing each operation through a pipe before it
// starts and confirming it once it is complete. The parent kills it at a
// random moment (after a random number of completed operations, or at a
// random file write of the child), then opens the table in this process,
// which rolls back what the child left half-done, and checks: the header
// verification passes without a message, every index holds exactly the
// keys of the records, the BLOB chains and free list are sound, and the
// records equal the model after the last completed operation, or after the
// one in flight as well. Seeds are fixed; the number of rounds is the
// program's to choose (KORALT_CRASH_ROUNDS, at least 100 in CI).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/maintenance/table_maintenance.h"
#include "modify_fixture.h"
#include "platform/fault_injection.h"
#include "storage/files/table_journal.h"

namespace koralt::testing {
namespace {

struct Person {
  std::int16_t Age = 0;
  std::string Note;
  bool operator==(const Person&) const = default;
};
using Model = std::map<std::string, Person>;

// One operation as the child announces it: "A code age note", "M code age
// note", "D code", "B" (start a transaction), "C" (commit), "R" (rollback),
// "I" (a commit in between, as a statement's commit interval makes: the
// transaction goes on, and the journal's file is kept for the next one).
struct Op {
  char Kind = 0;
  std::string Code;
  std::int16_t Age = 0;
  std::string Note;
};

std::string Format(const Op& op) {
  std::ostringstream out;
  out << op.Kind;
  if (!op.Code.empty()) out << ' ' << op.Code << ' ' << op.Age << ' ' << (op.Note.empty() ? "-" : op.Note);
  return out.str();
}

Op Parse(const std::string& line) {
  Op op;
  std::istringstream in(line);
  in >> op.Kind;
  int age = 0;
  if (in >> op.Code >> age >> op.Note) {
    op.Age = static_cast<std::int16_t>(age);
    if (op.Note == "-") op.Note.clear();
  }
  return op;
}

void Apply(Model& model, const Op& op) {
  if (op.Kind == 'A' || op.Kind == 'M') model[op.Code] = {op.Age, op.Note};
  if (op.Kind == 'D') model.erase(op.Code);
}

class JournalCrash : public ModifyTest {
protected:
  struct {
    int Rounds = 0;
    int Completed = 0;
    int FlightLanded = 0;  // the operation in flight had reached the files
    int HotJournals = 0;   // the writer died with a journal: the check rolled it back
  } statistics_;

  // The table as a fresh engine in this process finds it (rolling back
  // whatever the killed writer left), checked through and through.
  Model CheckedTable() {
    TDataEngine engine;
    engine.Activate();
    Model model;
    {
      TDataSession session(engine);
      TDataDirectory& dir = session.OpenDataDir("check", tmp_.Directory());
      std::vector<std::string> log;
      EXPECT_TRUE(VerifyTable(dir, "people", {.Log = [&](const std::string& line) { log.push_back(line); },
                                              .Progress = {}}));
      EXPECT_EQ(log.size(), 2U) << (log.size() > 1 ? log[1] : "");
      TDataCursor c(dir);
      c.Open("people");
      ExpectConsistent(c.Table());
      std::vector<std::uint8_t> buffer(c.RecordSize());
      Fields f(c);
      c.SetToBegin();
      while (c.GetNextRecord(buffer.data()) == 0) {
        Person p;
        p.Age = f.Small(buffer, kAge);
        std::uint32_t size = c.OpenBlob(kNote, buffer.data(), TDataCursor::kBlobRead);
        p.Note.resize(size);
        if (size != 0) c.ReadBlob(kNote, buffer.data(), 0, size, reinterpret_cast<std::uint8_t*>(p.Note.data()));
        c.FreeBlob(kNote, buffer.data());
        model[f.Text(buffer, kCode)] = p;
      }
    }
    return model;
  }

  // The child: random operations until it is killed (or `limit` of them).
  [[noreturn]] void Writer(int out, std::uint32_t seed, std::uint64_t kill_at_write, int limit) {
    std::mt19937 random(seed);
    TDataEngine engine;
    // A small cache, so that changes also write units out while they run.
    engine.MaxTableIndexBufferCount = 8;
    engine.MaxTableDataBufferCount = 16;
    engine.MaxTableBlobBufferCount = 8;
    engine.Activate();
    TDataSession session(engine);
    TDataDirectory& dir = session.OpenDataDir("db", tmp_.Directory());
    TDataCursor c(dir);
    c.Open("people");
    std::vector<std::string> codes;
    {
      std::vector<std::uint8_t> buffer(c.RecordSize());
      c.SetToBegin();
      while (c.GetNextRecord(buffer.data()) == 0) codes.push_back(Fields(c).Text(buffer, kCode));
    }
    auto say = [&](const std::string& line) {
      std::string text = line + "\n";
      if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    };
    auto note = [&]() -> std::string {
      switch (random() % 4) {
        case 0:
          return "";
        case 1:
          return "short" + std::to_string(random() % 1000);
        default:
          return std::string(20 + random() % 400, static_cast<char>('a' + random() % 26));
      }
    };
    if (kill_at_write != 0) {
      platform::SetFaultAction([] { ::raise(SIGKILL); });
      platform::ArmFault(kill_at_write, static_cast<std::uint8_t>(platform::FaultOp::Write) |
                                            static_cast<std::uint8_t>(platform::FaultOp::Truncate));
    }
    bool in_transaction = false;
    int in_transaction_ops = 0;
    for (int done = 0; done < limit; ++done) {
      Op op;
      const std::uint32_t pick = random() % 100;
      if (!in_transaction && pick < 8) {
        op.Kind = 'B';
      } else if (in_transaction && (in_transaction_ops >= 6 || pick < 15)) {
        const std::uint32_t end = random() % 8;
        op.Kind = end < 2 ? 'R' : end < 5 ? 'C' : 'I';
      } else if (codes.empty() || pick < 50) {
        op = {'A', "c" + std::to_string(random() % 100000), static_cast<std::int16_t>(random() % 150), note()};
        if (std::find(codes.begin(), codes.end(), op.Code) != codes.end()) op.Kind = 'M';
      } else if (pick < 80) {
        op = {'M', codes[random() % codes.size()], static_cast<std::int16_t>(random() % 150), note()};
      } else {
        op = {'D', codes[random() % codes.size()], 0, ""};
      }
      say(Format(op));
      try {
        switch (op.Kind) {
          case 'B':
            dir.StartTrans();
            in_transaction = true;
            in_transaction_ops = 0;
            break;
          case 'I':
            dir.CommitTrans(false, true);
            dir.StartTrans();
            in_transaction_ops = 0;
            break;
          case 'C':
          case 'R':
            if (op.Kind == 'C') {
              dir.CommitTrans();
            } else {
              dir.RollbackTrans();
            }
            in_transaction = false;
            // The cursor's view of the codes is read again.
            codes.clear();
            {
              std::vector<std::uint8_t> buffer(c.RecordSize());
              c.SetToBegin();
              while (c.GetNextRecord(buffer.data()) == 0) codes.push_back(Fields(c).Text(buffer, kCode));
            }
            break;
          case 'A':
            Append(c, op.Code, op.Age, op.Note);
            codes.push_back(op.Code);
            ++in_transaction_ops;
            break;
          case 'M': {
            auto row = Find(c, op.Code);
            if (c.GetCurRecord(row.data(), true) != 0) throw std::runtime_error("no record " + op.Code);
            Fields(c).SetSmall(row, kAge, op.Age);
            c.OpenBlob(kNote, row.data(), TDataCursor::kBlobWrite);
            c.TruncateBlob(kNote, row.data(), 0);
            if (!op.Note.empty()) {
              c.WriteBlob(kNote, row.data(), 0, static_cast<std::uint32_t>(op.Note.size()),
                          reinterpret_cast<const std::uint8_t*>(op.Note.data()));
            }
            c.ModifyRecord(row.data());
            ++in_transaction_ops;
            break;
          }
          case 'D':
            c.DeleteRecord(Find(c, op.Code).data());
            if (auto it = std::find(codes.begin(), codes.end(), op.Code); it != codes.end()) codes.erase(it);
            ++in_transaction_ops;
            break;
        }
      } catch (const std::exception& e) {
        say(std::string("E ") + e.what());
        ::_exit(5);
      }
      say("K");
    }
    ::_exit(0);
  }

  // One round: returns whether the child was killed.
  bool Round(std::uint32_t seed, Model& model) {
    std::mt19937 random(seed);
    const bool kill_at_write = random() % 2 == 0;
    const std::uint64_t at_write = 1 + random() % 120;
    const int after_ops = 1 + static_cast<int>(random() % 25);
    const int delay_us = static_cast<int>(random() % 3000);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      Writer(pipe_fds[1], seed * 7919U + 1U, kill_at_write ? at_write : 0, kill_at_write ? 1000 : after_ops + 50);
    }
    ::close(pipe_fds[1]);
    FILE* in = ::fdopen(pipe_fds[0], "r");
    // The model after the last completed operation, the operations in flight
    // (one, or a whole commit), and the transaction being collected.
    std::vector<Op> in_flight;
    std::vector<Op> transaction;
    bool in_transaction = false;
    int completed = 0;
    bool killed_by_parent = false;
    char line[1024];
    while (::fgets(line, sizeof line, in) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("E ", 0) == 0) ADD_FAILURE() << "the writer failed: " << text;
      if (text == "K") {
        for (const Op& op : in_flight) Apply(model, op);
        in_flight.clear();
        if (++completed == after_ops && !kill_at_write && !killed_by_parent) {
          // Somewhere inside the next operation (the delay only varies where).
          if (delay_us != 0) ::usleep(static_cast<useconds_t>(delay_us));
          ::kill(pid, SIGKILL);
          killed_by_parent = true;
        }
        continue;
      }
      Op op = Parse(text);
      switch (op.Kind) {
        case 'B':
          in_transaction = true;
          transaction.clear();
          break;
        case 'C':
          in_flight = transaction;
          in_transaction = false;
          break;
        case 'I':
          in_flight = transaction;
          transaction.clear();
          break;
        case 'R':
          in_transaction = false;
          transaction.clear();
          break;
        default:
          if (in_transaction) {
            transaction.push_back(op);
          } else {
            in_flight = {op};
          }
      }
    }
    ::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seed " << seed;
    }

    if (LookForJournal(tmp_.Path("people.jnl")) == TJournalLook::Present) ++statistics_.HotJournals;
    const Model found = CheckedTable();
    Model with_flight = model;
    for (const Op& op : in_flight) Apply(with_flight, op);
    ++statistics_.Rounds;
    statistics_.Completed += completed;
    if (!in_flight.empty() && found == with_flight && !(found == model)) ++statistics_.FlightLanded;
    if (found == with_flight) {
      model = with_flight;
    } else {
      EXPECT_EQ(found.size(), model.size()) << "seed " << seed;
      EXPECT_TRUE(found == model) << "seed " << seed << ": the table holds neither the state after the last "
                                  << "completed operation nor that state with the one in flight";
      model = found;
    }
    return killed;
  }
};

TEST_F(JournalCrash, KilledWritersNeverLeaveAHalfWrittenChange) {
  const char* rounds_text = std::getenv("KORALT_CRASH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 110;
  Model model;
  int killed = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    if (Round(static_cast<std::uint32_t>(20261213 + round), model)) ++killed;
  }
  EXPECT_GE(killed, rounds * 9 / 10);
  RecordProperty("kills", killed);
  std::printf("%d kills, %d left a journal to roll back, %d completed operations, %d in flight found whole, "
              "%zu records at the end\n",
              killed, statistics_.HotJournals, statistics_.Completed, statistics_.FlightLanded, model.size());
}

}  // namespace
}  // namespace koralt::testing
