// A disk that fails: every write, flush or truncation of a change, one at a
// time, fails with EIO. The change is reported, the table's files are byte
// for byte as before it (in this process and after a reopen), no journal is
// left, and the table goes on working. A transaction's commit that fails
// can be rolled back, retried, or abandoned by a dying process: every
// table is as before the commit, or holds the whole commit.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "engine/maintenance/table_maintenance.h"
#include "modify_fixture.h"
#include "platform/fault_injection.h"
#include "storage/files/table_journal.h"

namespace koralt::testing {
namespace {

constexpr std::uint8_t kAllOps = 7;
// Far beyond the operations of any change here: counts without failing.
constexpr std::uint64_t kNever = 1'000'000;

struct Files {
  std::vector<std::uint8_t> Data, Index, Blob;
  bool operator==(const Files&) const = default;
};

Files ReadFiles(const TestDirectory& dir, const std::string& table = "people") {
  return {FileBytes(dir.Path(table + ".dat")), FileBytes(dir.Path(table + ".idx")),
          FileBytes(dir.Path(table + ".blb"))};
}

void WriteFiles(const TestDirectory& dir, const Files& files, const std::string& table = "people") {
  auto put = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(dir.Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  put(table + ".dat", files.Data);
  put(table + ".idx", files.Index);
  put(table + ".blb", files.Blob);
}

std::vector<std::string> Leftovers(const TestDirectory& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string ext = entry.path().extension().string();
    if (ext == kJournalExtension || ext == kTransJournalExtension) found.push_back(entry.path().filename().string());
  }
  return found;
}

// What a forked child opens: an engine of its own (its own descriptors and
// locks, as another program would have) and the test's directory in it.
TDataEngine& Activated(TDataEngine& engine) {
  engine.Activate();
  return engine;
}
struct ChildEngine {
  explicit ChildEngine(const std::string& directory) : Dir(Session.OpenDataDir("db", directory)) {}
  TDataEngine Engine;
  TDataSession Session{Activated(Engine)};
  TDataDirectory& Dir;
};

struct FaultGuard {
  ~FaultGuard() { platform::DisarmFault(); }
};

enum class Change { AppendWithMemo, ModifyMemo, Delete, AppendWithMemoBytes };

struct ChangeCase {
  Change What;
  bool ForceFlush;
};

std::string CaseName(const ::testing::TestParamInfo<ChangeCase>& info) {
  static const char* names[] = {"AppendWithMemo", "ModifyMemo", "Delete", "AppendWithMemoBytes"};
  return std::string(names[static_cast<int>(info.param.What)]) + (info.param.ForceFlush ? "Flushed" : "Unflushed");
}

class JournalFault : public ModifyTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
  void Fill(int count) {
    TDataCursor& c = Open();
    for (int i = 0; i < count; ++i) {
      Append(c, "p" + std::to_string(100 + i), static_cast<std::int16_t>(i % 90),
             i % 3 == 0 ? "memo number " + std::to_string(i) + std::string(200, 'x') : "");
    }
    cursors_.clear();
  }

  void Run(TDataCursor& c, Change what) {
    switch (what) {
      case Change::AppendWithMemo:
        Append(c, "newcomer", 44, "a memo long enough for two blocks " + std::string(300, 'y'));
        break;
      case Change::AppendWithMemoBytes: {
        // The memo handed to the append as bytes, not as an open value.
        auto row = NewPerson(c, "newcomer", 44);
        const std::string note = "a memo long enough for two blocks " + std::string(300, 'y');
        const TDataCursor::TBlobBytes bytes{kNote, {reinterpret_cast<const std::uint8_t*>(note.data()), note.size()}};
        c.AppendRecord(row.data(), {&bytes, 1}, true, false, false);
        break;
      }
      case Change::ModifyMemo: {
        auto row = Find(c, "p103");
        ASSERT_EQ(c.GetCurRecord(row.data(), true), 0);
        Fields(c).SetSmall(row, kAge, 77);
        c.OpenBlob(kNote, row.data(), TDataCursor::kBlobWrite);
        const std::string note = "another memo " + std::string(250, 'z');
        c.TruncateBlob(kNote, row.data(), 0);
        c.WriteBlob(kNote, row.data(), 0, static_cast<std::uint32_t>(note.size()),
                    reinterpret_cast<const std::uint8_t*>(note.data()));
        c.ModifyRecord(row.data());
        break;
      }
      case Change::Delete:
        c.DeleteRecord(Find(c, "p106").data());
        break;
    }
  }
};

TEST_P(JournalFault, EveryFailingWriteLeavesTheFilesAsBeforeTheChange) {
  FaultGuard guard;
  session_.ForceBufferFlush = GetParam().ForceFlush;
  Fill(24);
  const Files before = ReadFiles(tmp_);

  // How many operations the change makes when nothing fails.
  {
    TDataCursor& c = Open();
    platform::ArmFault(kNever, kAllOps);
    Run(c, GetParam().What);
    const std::uint64_t ops = platform::FaultOpsCounted();
    platform::DisarmFault();
    ASSERT_GT(ops, 2U);
    cursors_.clear();
  }
  ASSERT_NE(ReadFiles(tmp_), before);

  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    WriteFiles(tmp_, before);
    TDataCursor& c = Open();
    platform::ArmFault(n, kAllOps);
    const std::uint16_t code = CodeOf([&] { Run(c, GetParam().What); });
    const bool fired = platform::FaultFired();
    platform::DisarmFault();
    if (!fired) {
      // Past the change's last operation: it went through.
      EXPECT_EQ(code, 0);
      EXPECT_NE(ReadFiles(tmp_), before);
      ExpectConsistent(c.Table());
      break;
    }
    EXPECT_NE(code, 0);
    EXPECT_EQ(ReadFiles(tmp_), before);
    EXPECT_EQ(Leftovers(tmp_), std::vector<std::string>{});
    ExpectConsistent(c.Table());
    // Another session sees the old table, and the change can be made now.
    TDataCursor& theirs = Open({}, &OtherDir());
    EXPECT_EQ(theirs.GetRecordCount(), 24U);
    ExpectConsistent(theirs.Table());
    cursors_.clear();
    TDataCursor& again = Open();
    Run(again, GetParam().What);
    ExpectConsistent(again.Table());
    cursors_.clear();
    ASSERT_LT(n, 200U);
  }
}

class JournalFaultEmpty : public ModifyTest {};

INSTANTIATE_TEST_SUITE_P(Changes, JournalFault,
                         ::testing::Values(ChangeCase{Change::AppendWithMemo, false},
                                           ChangeCase{Change::ModifyMemo, false}, ChangeCase{Change::Delete, false},
                                           ChangeCase{Change::AppendWithMemo, true},
                                           ChangeCase{Change::ModifyMemo, true}, ChangeCase{Change::Delete, true},
                                           ChangeCase{Change::AppendWithMemoBytes, false},
                                           ChangeCase{Change::AppendWithMemoBytes, true}),
                         CaseName);

// Emptying cuts the files short: what is cut goes to the journal too, so a
// failure anywhere leaves the whole table after a reopen.
TEST_F(JournalFaultEmpty, EveryFailingWriteOfEmptyingLeavesTheTableAfterAReopen) {
  FaultGuard guard;
  TDataCursor& c = Open();
  for (int i = 0; i < 30; ++i) Append(c, "e" + std::to_string(i), 20, i % 2 == 0 ? std::string(300, 'n') : "");
  cursors_.clear();
  const Files before = ReadFiles(tmp_);
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    WriteFiles(tmp_, before);
    platform::ArmFault(n, kAllOps);
    const std::uint16_t code = CodeOf([&] { EmptyTable(*dir_, "people"); });
    const bool fired = platform::FaultFired();
    platform::DisarmFault();
    // A failure in the closing write-back leaves the table object open.
    EXPECT_EQ(CodeOf([&] { dir_->CloseAllTables(); }), 0);
    TDataCursor& reopened = Open({}, &OtherDir());
    if (!fired) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(reopened.GetRecordCount(), 0U);
      break;
    }
    EXPECT_NE(code, 0);
    EXPECT_EQ(reopened.GetRecordCount(), 30U);
    EXPECT_EQ(ReadFiles(tmp_), before);
    ExpectConsistent(reopened.Table());
    cursors_.clear();
    ASSERT_LT(n, 200U);
  }
}

// ---------------------------------------------------------------------------
// Transactions over two tables

enum class AfterFailure { Rollback, Retry, ProcessDies };

std::string AfterName(const ::testing::TestParamInfo<AfterFailure>& info) {
  switch (info.param) {
    case AfterFailure::Rollback:
      return "Rollback";
    case AfterFailure::Retry:
      return "Retry";
    case AfterFailure::ProcessDies:
      return "ProcessDies";
  }
  return "?";
}

class CommitFault : public ModifyTest, public ::testing::WithParamInterface<AfterFailure> {
protected:
  void SetUp() override {
    ModifyTest::SetUp();
    TDataTable& created = dir_->CreateTable("others", PeopleStructure());
    dir_->CloseTable(created);
    TDataCursor& a = Open();
    TDataCursor& b = Open({}, nullptr, "others");
    for (int i = 0; i < 12; ++i) {
      Append(a, "a" + std::to_string(i), static_cast<std::int16_t>(i), i % 2 == 0 ? std::string(150, 'm') : "");
      Append(b, "b" + std::to_string(i), static_cast<std::int16_t>(i));
    }
    cursors_.clear();
  }

  // The transaction: changes in both tables.
  void Change(TDataCursor& a, TDataCursor& b) {
    dir_->StartTrans();
    Append(a, "new-a", 50, "inside the transaction " + std::string(200, 'q'));
    Append(b, "new-b", 51);
    b.DeleteRecord(Find(b, "b3").data());
    // Records a few apart, whose old images the commit reads together.
    for (const char* name : {"a1", "a4", "a7", "a10"}) {
      auto row = Find(a, name);
      ASSERT_EQ(a.GetCurRecord(row.data(), true), 0);
      Fields(a).SetSmall(row, kAge, 70);
      a.ModifyRecord(row.data());
    }
  }

  std::uint32_t CountOf(const std::string& table) {
    TDataSession session(engine_);
    TDataDirectory& dir = session.OpenDataDir("check", tmp_.Directory());
    TDataCursor c(dir);
    c.Open(table);
    std::uint32_t count = c.GetRecordCount();
    ExpectConsistent(c.Table());
    return count;
  }
};

TEST_P(CommitFault, AFailedCommitLeavesEveryTableAsBeforeOrWhole) {
  FaultGuard guard;
  const Files people_before = ReadFiles(tmp_), others_before = ReadFiles(tmp_, "others");
  std::uint64_t ops = 0;
  {
    TDataCursor& a = Open();
    TDataCursor& b = Open({}, nullptr, "others");
    Change(a, b);
    platform::ArmFault(kNever, kAllOps);
    dir_->CommitTrans();
    ops = platform::FaultOpsCounted();
    platform::DisarmFault();
    cursors_.clear();
  }
  ASSERT_GT(ops, 4U);
  const Files people_after = ReadFiles(tmp_), others_after = ReadFiles(tmp_, "others");

  for (std::uint64_t n = 1; n <= ops; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    WriteFiles(tmp_, people_before);
    WriteFiles(tmp_, others_before, "others");
    if (GetParam() == AfterFailure::ProcessDies) {
      pid_t pid = ::fork();
      if (pid == 0) {
        int status = 1;
        try {
          ChildEngine child(tmp_.Directory());
          TDataDirectory& dir = child.Dir;
          TDataCursor a(dir), b(dir);
          a.Open("people");
          b.Open("others");
          dir_ = &dir;
          Change(a, b);
          platform::ArmFault(n, kAllOps);
          status = CodeOf([&] { dir.CommitTrans(); }) != 0 ? 0 : 2;
        } catch (...) {
          status = 3;
        }
        // Gone without a rollback, as a killed process would be.
        ::_exit(status);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(CountOf("people"), 12U);
      EXPECT_EQ(CountOf("others"), 12U);
      EXPECT_EQ(ReadFiles(tmp_), people_before);
      EXPECT_EQ(ReadFiles(tmp_, "others"), others_before);
      EXPECT_EQ(Leftovers(tmp_), std::vector<std::string>{});
      continue;
    }
    TDataCursor& a = Open();
    TDataCursor& b = Open({}, nullptr, "others");
    Change(a, b);
    platform::ArmFault(n, kAllOps);
    EXPECT_NE(CodeOf([&] { dir_->CommitTrans(); }), 0);
    platform::DisarmFault();
    EXPECT_TRUE(dir_->InTransaction);
    if (GetParam() == AfterFailure::Rollback) {
      dir_->RollbackTrans();
      EXPECT_EQ(ReadFiles(tmp_), people_before);
      EXPECT_EQ(ReadFiles(tmp_, "others"), others_before);
      EXPECT_EQ(a.GetRecordCount(), 12U);
    } else {
      dir_->CommitTrans();
      EXPECT_EQ(a.GetRecordCount(), 13U);
      EXPECT_EQ(b.GetRecordCount(), 12U);
    }
    EXPECT_FALSE(dir_->InTransaction);
    EXPECT_EQ(Leftovers(tmp_), std::vector<std::string>{});
    ExpectConsistent(a.Table());
    ExpectConsistent(b.Table());
    cursors_.clear();
    const std::uint32_t expected_people = GetParam() == AfterFailure::Retry ? 13U : 12U;
    EXPECT_EQ(CountOf("people"), expected_people);
    EXPECT_EQ(CountOf("others"), 12U);
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, CommitFault,
                         ::testing::Values(AfterFailure::Rollback, AfterFailure::Retry, AfterFailure::ProcessDies),
                         AfterName);

// ---------------------------------------------------------------------------
// Journals that must not be applied, and ones that are not finished

class JournalFiles : public ModifyTest {
protected:
  void Put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(tmp_.Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // A hot journal of `table`: a child process dies at the third write of
  // an append.
  std::vector<std::uint8_t> HotJournal(const std::string& table) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ChildEngine child(tmp_.Directory());
      TDataCursor c(child.Dir);
      c.Open(table);
      platform::SetFaultAction([] { ::_exit(0); });
      platform::ArmFault(3, static_cast<std::uint8_t>(platform::FaultOp::Write));
      try {
        Append(c, "doomed", 9, "a memo");
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return FileBytes(tmp_.Path(table + kJournalExtension));
  }

  // A writer dies half-way through its write-back: the reader's next look
  // rolls the journal back before it reads, and sees the table as it was.
  void ExpectReaderRollsBackAHotJournal(TDataCursor& reader) {
    const Files before = ReadFiles(tmp_);
    HotJournal("people");
    reader.Refresh();
    EXPECT_EQ(reader.GetRecordCount(), 0U);
    EXPECT_EQ(ReadFiles(tmp_), before);
    EXPECT_FALSE(std::filesystem::exists(tmp_.Path("people.jnl")));
  }
};

TEST_F(JournalFiles, AHotJournalIsRolledBackByTheNextOpener) {
  {
    TDataCursor& c = Open();
    Append(c, "ali", 30, "kept");
    cursors_.clear();
  }
  const Files before = ReadFiles(tmp_);
  const auto journal = HotJournal("people");
  ASSERT_GT(journal.size(), 40U);
  EXPECT_NE(ReadFiles(tmp_), before);
  TDataCursor& c = Open();
  EXPECT_EQ(c.GetRecordCount(), 1U);
  EXPECT_EQ(ReadFiles(tmp_), before);
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("people.jnl")));
  ExpectConsistent(c.Table());
  cursors_.clear();
  std::vector<std::string> log;
  EXPECT_TRUE(VerifyTable(*dir_, "people", {.Log = [&](const std::string& line) { log.push_back(line); }, .Progress = {}}));
  // Only the lines that open and close the report.
  EXPECT_EQ(log.size(), 2U);
}

TEST_F(JournalFiles, AReaderThatFindsAHotJournalRollsItBackFirst) {
  TDataCursor& reader = Open({}, &OtherDir());
  EXPECT_EQ(reader.GetRecordCount(), 0U);
  ExpectReaderRollsBackAHotJournal(reader);
}

// A reader spares the look for a journal while the directory's entries
// stay as they were: one made since is still found.
TEST_F(JournalFiles, AReaderFindsAHotJournalMadeAfterItsDirectoryLongStoodStill) {
  TDataCursor& reader = Open({}, &OtherDir());
  EXPECT_EQ(reader.GetRecordCount(), 0U);
  timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.Directory().c_str(), times, 0), 0);
  // These looks find none, the directory's time an hour back.
  reader.Refresh();
  EXPECT_EQ(reader.GetRecordCount(), 0U);
  ExpectReaderRollsBackAHotJournal(reader);
}

struct BadJournal {
  const char* Name;
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> Make;
  bool Applied;  // an unfinished journal is discarded; the others stay
};

TEST_F(JournalFiles, DamagedOrForeignJournalsAreNeverApplied) {
  TDataTable& created = dir_->CreateTable("others", PeopleStructure());
  dir_->CloseTable(created);
  // Real journals, taken away (and their files put back by hand).
  const Files others_before = ReadFiles(tmp_, "others");
  const auto others_journal = HotJournal("others");
  std::filesystem::remove(tmp_.Path("others.jnl"));
  WriteFiles(tmp_, others_before, "others");
  const Files before = ReadFiles(tmp_);
  const auto real = HotJournal("people");
  std::filesystem::remove(tmp_.Path("people.jnl"));
  WriteFiles(tmp_, before);
  const std::vector<BadJournal> cases = {
      {"foreign bytes", [](auto) { return std::vector<std::uint8_t>(64, 'x'); }, false},
      {"another table's journal", [&](auto) { return others_journal; }, false},
      {"flipped header byte",
       [](auto j) {
         j[14] ^= 0x40;
         return j;
       },
       false},
      {"impossible old size",
       [](auto j) {
         // The index file's old size made 512 bytes (shorter than its
         // descriptors), the header's checksum made right.
         for (int i = 20; i < 28; ++i) j[static_cast<std::size_t>(i)] = 0;
         j[21] = 2;
         const std::size_t crc_at = 36 + 1 + 6 + 1;
         le::PutU32(j.data() + crc_at, static_cast<std::uint32_t>(::crc32(0, j.data(), crc_at)));
         return j;
       },
       false},
      {"unfinished header", [](auto j) { return std::vector<std::uint8_t>(j.begin(), j.begin() + 20); }, true},
  };
  for (const BadJournal& bad : cases) {
    SCOPED_TRACE(bad.Name);
    Put("people.jnl", bad.Make(real));
    if (bad.Applied) {
      TDataCursor& c = Open();
      EXPECT_EQ(c.GetRecordCount(), 0U);
      EXPECT_FALSE(std::filesystem::exists(tmp_.Path("people.jnl")));
    } else {
      EXPECT_EQ(CodeOf([&] { Open(); }), KORALT_HEADERCORRUPT);
      EXPECT_TRUE(std::filesystem::exists(tmp_.Path("people.jnl")));
      EXPECT_EQ(ReadFiles(tmp_), before);
      std::filesystem::remove(tmp_.Path("people.jnl"));
    }
    cursors_.clear();
  }
}

// ---------------------------------------------------------------------------
// Journals kept between the commits of a statement

// A spent journal (an epoch that committed, its file kept for the next
// one) holds nothing to put back: an opener and a reader pass it by, and a
// writer deletes it before it makes its own.
TEST_F(JournalFiles, ASpentJournalIsNeverAppliedAndTheNextWriterDeletesIt) {
  {
    TDataCursor& c = Open();
    Append(c, "ali", 30, "kept");
    cursors_.clear();
  }
  const Files before = ReadFiles(tmp_);
  auto spent = HotJournal("people");
  std::filesystem::remove(tmp_.Path("people.jnl"));
  WriteFiles(tmp_, before);
  ASSERT_GT(spent.size(), 40U);
  std::fill(spent.begin(), spent.begin() + 8, std::uint8_t{0});
  Put("people.jnl", spent);
  EXPECT_EQ(LookForJournal(tmp_.Path("people.jnl")), TJournalLook::Spent);

  TDataCursor& reader = Open({}, &OtherDir());
  EXPECT_EQ(reader.GetRecordCount(), 1U);
  EXPECT_EQ(ReadFiles(tmp_), before);
  EXPECT_TRUE(std::filesystem::exists(tmp_.Path("people.jnl")));
  TDataCursor& writer = Open();
  Append(writer, "reza", 41, "");
  EXPECT_EQ(Leftovers(tmp_), std::vector<std::string>{});
  reader.Refresh();
  EXPECT_EQ(reader.GetRecordCount(), 2U);
  ExpectConsistent(writer.Table());
}

// The commits of a statement in between keep the journal, spent; readers
// of another session read on meanwhile; the last commit, or a rollback,
// deletes it.
TEST_F(JournalFiles, IntervalCommitsKeepTheirJournalSpentUntilTheLastCommit) {
  for (const bool roll_back : {false, true}) {
    SCOPED_TRACE(roll_back ? "rolled back at the end" : "committed at the end");
    TDataCursor& c = Open();
    const std::uint32_t start = c.GetRecordCount();
    TDataCursor& reader = Open({}, &OtherDir());
    dir_->StartTrans();
    for (int round = 0; round < 3; ++round) {
      // Fewer rows each time: the kept file holds records of the earlier,
      // longer epochs past the end of each new one.
      for (int i = 0; i < 12 - 4 * round; ++i) {
        Append(c, "r" + std::to_string(roll_back) + "-" + std::to_string(round) + "-" + std::to_string(i),
               static_cast<std::int16_t>(i), i % 2 == 0 ? std::string(150 + 40 * i, 'm') : "");
      }
      dir_->CommitTrans(false, true);
      EXPECT_EQ(LookForJournal(tmp_.Path("people.jnl")), TJournalLook::Spent);
      dir_->StartTrans();
      reader.Refresh();
      EXPECT_EQ(reader.GetRecordCount(), c.GetRecordCount());
    }
    Append(c, "last" + std::to_string(roll_back), 1, "");
    if (roll_back) {
      dir_->RollbackTrans();
    } else {
      dir_->CommitTrans();
    }
    EXPECT_EQ(Leftovers(tmp_), std::vector<std::string>{});
    c.Refresh();
    EXPECT_EQ(c.GetRecordCount(), start + 24U + (roll_back ? 0U : 1U));
    ExpectConsistent(c.Table());
    cursors_.clear();
  }
}

// A writer killed at every write of a commit that writes over its kept
// journal: the table is as after its earlier commit, or holds the new one.
TEST_F(JournalFiles, AWriterKilledWhileItReusesItsKeptJournalLeavesACommittedState) {
  {
    TDataCursor& c = Open();
    for (int i = 0; i < 20; ++i) Append(c, "p" + std::to_string(i), static_cast<std::int16_t>(i), "");
    cursors_.clear();
  }
  const Files before = ReadFiles(tmp_);
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    WriteFiles(tmp_, before);
    pid_t pid = ::fork();
    if (pid == 0) {
      ChildEngine child(tmp_.Directory());
      TDataDirectory& dir = child.Dir;
      TDataCursor c(dir);
      c.Open("people");
      try {
        dir.StartTrans();
        // The first commit: many changed records and long memos.
        for (int i = 0; i < 20; i += 2) {
          auto row = Find(c, "p" + std::to_string(i));
          Fields(c).SetSmall(row, kAge, 100);
          c.ModifyRecord(row.data());
        }
        for (int i = 0; i < 6; ++i) Append(c, "first" + std::to_string(i), 1, std::string(400, 'f'));
        dir.CommitTrans(false, true);
        dir.StartTrans();
        // The second: a few, written over the first one's journal.
        c.DeleteRecord(Find(c, "p3").data());
        Append(c, "second", 2, "");
        platform::SetFaultAction([] { ::raise(SIGKILL); });
        platform::ArmFault(n, static_cast<std::uint8_t>(platform::FaultOp::Write));
        dir.CommitTrans(false, true);
        platform::DisarmFault();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    TDataCursor& c = Open();
    ExpectConsistent(c.Table());
    // 20 records, 6 appended by the first commit; the second deletes one
    // and appends one.
    EXPECT_EQ(c.GetRecordCount(), 26U);
    auto has = [&](const std::string& code) {
      std::vector<std::uint8_t> probe(c.RecordSize());
      Fields(c).SetText(probe, kCode, code);
      TKey key = c.BuildKeyFor(probe);
      return c.SetToBookmark(key.data());
    };
    const bool second = has("second");
    const bool third_gone = !has("p3");
    EXPECT_EQ(second, third_gone);
    EXPECT_EQ(second, !killed);
    auto p4 = Find(c, "p4");
    EXPECT_EQ(Fields(c).Small(p4, kAge), 100);
    cursors_.clear();
    dir_->CloseAllTables();
    if (!killed) break;
    ASSERT_LT(n, 200U);
  }
}

}  // namespace
}  // namespace koralt::testing
