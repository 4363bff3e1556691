// The fill's scan of the driving table (records and memo blocks read in
// runs, the checks decided before the rows are produced) and the single
// index search a unique-key equality becomes: the rows must be those of a
// plain row-by-row evaluation, whatever the memos' chains look like, whatever
// the cache holds that the file does not, and whatever other sessions and
// processes changed between two executions.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include "select_fixture.h"

namespace koralt::sql::testing {
namespace {

// Runs `work` in a forked child with an engine of its own (its own file
// descriptors and locks, as another program would have); true when the
// child finished it without an exception.
bool InAnotherProcess(const std::function<void(TDataSession&)>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int status = 1;
    try {
      TDataEngine engine;
      engine.Activate();
      TDataSession session(engine);
      work(session);
      status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = -1;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SelectScan : public SelectDatabase {
protected:
  void SetUp() override {
    SelectDatabase::SetUp();
    std::mt19937 random(11);
    std::vector<std::pair<int, std::string>> poems;
    for (int n = 1; n <= 400; ++n) {
      poems.push_back({n, MakePoem(random, n)});
      texts_[n] = poems.back().second;
    }
    MakeLyrics(poems);
  }

  // Words from a small list; every 9th poem is long enough to need a chain
  // of several blocks.
  static std::string MakePoem(std::mt19937& random, int n) {
    static const char* const words[] = {"rose", "wine", "bread", "verse", "moon", "clay", "cup", "dawn"};
    std::string poem;
    const std::size_t length = n % 9 == 0 ? 1500 + random() % 800 : 40 + random() % 120;
    while (poem.size() < length) {
      if (!poem.empty()) poem += (random() % 5 == 0) ? "\r\n" : " ";
      poem += words[random() % 8];
    }
    return poem;
  }

  // Rewrites every `step`th poem with a new text of another length, so its
  // chain moves (freed blocks reused, new ones at the end).
  void Rewrite(int step, unsigned seed) {
    std::mt19937 random(seed);
    TDataCursor cursor(*dir_);
    cursor.Open("lyrics");
    std::vector<std::uint8_t> record(cursor.RecordSize());
    ForEveryStepth(cursor, record, step, [&](int n) {
      const std::string text = MakePoem(random, n + 1) + " zeal";
      cursor.OpenBlob(2, record.data(), TDataCursor::kBlobWrite);
      cursor.TruncateBlob(2, record.data(), 0);
      cursor.WriteBlob(2, record.data(), 0, static_cast<std::uint32_t>(text.size()),
                       reinterpret_cast<const std::uint8_t*>(text.data()));
      cursor.ModifyRecord(record.data());
      texts_[n] = text;
    });
    cursor.Close();
  }

  // Calls `visit` with the number of every poem whose number is a multiple
  // of `step`, the cursor standing on it and its image in `record`.
  static void ForEveryStepth(TDataCursor& cursor, std::vector<std::uint8_t>& record, int step,
                             const std::function<void(int)>& visit) {
    const TFieldDescriptor& number = *cursor.Table().DataFile().FieldList().FieldByNumber(1);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      const int n = le::I32(ReadField(number, record).Bytes.data());
      if (n % step == 0) visit(n);
    }
  }

  // The rows a LIKE '%word%' (or any of the words) must give, by number.
  std::vector<std::string> Expected(const std::vector<std::string>& words) const {
    std::vector<std::string> rows;
    for (const auto& [n, text] : texts_) {
      for (const std::string& w : words) {
        if (text.find(w) != std::string::npos) {
          rows.push_back(std::to_string(n) + "|" + text);
          break;
        }
      }
    }
    return rows;
  }

  std::vector<std::string> Lookup(const std::string& sql, const std::vector<std::optional<std::int32_t>>& keys) {
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->Prepare(sql);
    statement_->Open(*dir_);
    std::vector<std::string> all;
    for (const auto& key : keys) {
      if (key) {
        statement_->Param(0).SetInteger(*key);
      } else {
        statement_->Param(0).SetNull();
      }
      for (std::string& row : Rows(*statement_->Execute())) all.push_back(std::move(row));
      all.push_back("--");
    }
    return all;
  }

  // The same statement with a progress callback: the fill then tests and
  // reads row by row as it walks, the plainest way to the rows.
  std::vector<std::string> RunRowByRow(const std::string& sql, const std::vector<Cell>& params = {}) {
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->OnProgress = [](int, bool&) {};
    statement_->Prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i) statement_->Param(i).SetString(*params[i]);
    statement_->Open(*dir_);
    return Rows(*statement_->Execute());
  }

  // Deletes every `step`th poem and appends poems with lower numbers, so
  // that freed records are taken again and the physical order is not the
  // order of the numbers; one poem is left NULL.
  void Shuffle(int step) {
    TDataCursor cursor(*dir_);
    cursor.Open("lyrics");
    const TFieldDescriptor& number = *cursor.Table().DataFile().FieldList().FieldByNumber(1);
    std::vector<std::uint8_t> record(cursor.RecordSize());
    ForEveryStepth(cursor, record, step, [&](int n) {
      cursor.DeleteRecord(record.data());
      texts_.erase(n);
    });
    std::mt19937 random(21);
    for (int n = -1; n >= -30; --n) {
      cursor.InitRecord(record.data());
      std::uint8_t bytes[4];
      le::PutI32(bytes, n);
      WriteField(number, record, bytes, 0);
      if (n != -7) {
        const std::string text = MakePoem(random, -n) + (n % 3 == 0 ? " zeal" : "");
        cursor.OpenBlob(2, record.data(), TDataCursor::kBlobWrite);
        cursor.WriteBlob(2, record.data(), 0, static_cast<std::uint32_t>(text.size()),
                         reinterpret_cast<const std::uint8_t*>(text.data()));
        texts_[n] = text;
      }
      cursor.AppendRecord(record.data(), false);
    }
    cursor.Close();
  }

  // Through a cursor of `directory`: poem `change` gets `text`, poem
  // `remove` goes and poem `add` comes with `text`.
  // Replaces the poem of record `number`, nothing else.
  static void RewritePoem(TDataDirectory& directory, int number, const std::string& text) {
    TDataCursor cursor(directory);
    cursor.Open("lyrics");
    const TFieldDescriptor& field = *cursor.Table().DataFile().FieldList().FieldByNumber(1);
    std::vector<std::uint8_t> record(cursor.RecordSize());
    cursor.InitRecord(record.data());
    std::uint8_t bytes[4];
    le::PutI32(bytes, number);
    WriteField(field, record, bytes, 0);
    // Runs in a child process: a missing record fails its exit status.
    if (!cursor.Find(record.data(), 1) || cursor.GetCurRecord(record.data()) != 0) {
      throw std::runtime_error("no record to rewrite");
    }
    cursor.OpenBlob(2, record.data(), TDataCursor::kBlobWrite);
    cursor.TruncateBlob(2, record.data(), 0);
    cursor.WriteBlob(2, record.data(), 0, static_cast<std::uint32_t>(text.size()),
                     reinterpret_cast<const std::uint8_t*>(text.data()));
    cursor.ModifyRecord(record.data());
    cursor.Close();
  }

  static void ChangePoems(TDataDirectory& directory, int change, int remove, int add, const std::string& text) {
    TDataCursor cursor(directory);
    cursor.Open("lyrics");
    const TFieldDescriptor& number = *cursor.Table().DataFile().FieldList().FieldByNumber(1);
    std::vector<std::uint8_t> record(cursor.RecordSize());
    std::vector<std::uint8_t> key(cursor.RecordSize());
    auto find = [&](int n) {
      cursor.InitRecord(key.data());
      std::uint8_t bytes[4];
      le::PutI32(bytes, n);
      WriteField(number, key, bytes, 0);
      return cursor.Find(key.data(), 1) && cursor.GetCurRecord(record.data()) == 0;
    };
    if (find(change)) {
      cursor.OpenBlob(2, record.data(), TDataCursor::kBlobWrite);
      cursor.TruncateBlob(2, record.data(), 0);
      cursor.WriteBlob(2, record.data(), 0, static_cast<std::uint32_t>(text.size()),
                       reinterpret_cast<const std::uint8_t*>(text.data()));
      cursor.ModifyRecord(record.data());
    }
    if (find(remove)) cursor.DeleteRecord(record.data());
    cursor.InitRecord(record.data());
    std::uint8_t bytes[4];
    le::PutI32(bytes, add);
    WriteField(number, record, bytes, 0);
    cursor.OpenBlob(2, record.data(), TDataCursor::kBlobWrite);
    cursor.WriteBlob(2, record.data(), 0, static_cast<std::uint32_t>(text.size()),
                     reinterpret_cast<const std::uint8_t*>(text.data()));
    cursor.AppendRecord(record.data());
    cursor.Close();
  }

  // Executes the prepared statement once for each key; the rows of all
  // executions with "--" after each.
  std::vector<std::string> Execute(const std::vector<std::int32_t>& keys) {
    std::vector<std::string> all;
    for (std::int32_t key : keys) {
      statement_->Param(0).SetInteger(key);
      for (std::string& row : Rows(*statement_->Execute())) all.push_back(std::move(row));
      all.push_back("--");
    }
    return all;
  }

  std::map<int, std::string> texts_;
};

TEST_F(SelectScan, LiteralSearchOverLongAndMovedMemosGivesEveryHit) {
  Rewrite(7, 3);
  const std::vector<std::string> expected = Expected({"zeal"});
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Run("select * from lyrics where poem like '%zeal%' order by number"), expected);
  EXPECT_EQ(Run("select * from lyrics where poem like '%dawn\r\nclay%' order by number"), Expected({"dawn\r\nclay"}));
  // Row by row (TOP stops early) the first rows are the same.
  const std::vector<std::string> top = Run("select * from lyrics where poem like '%zeal%' order by number top 5");
  EXPECT_EQ(top, std::vector<std::string>(expected.begin(), expected.begin() + 5));
}

TEST_F(SelectScan, OrSearchWithParametersAndAnotherConditionGivesEveryHit) {
  Rewrite(5, 4);
  std::vector<std::string> expected;
  for (const std::string& row : Expected({"zeal", "cup\r\n"})) {
    if (std::stoi(row.substr(0, row.find('|'))) > 100) expected.push_back(row);
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Run("select * from lyrics where number > 100 and (poem like ? or poem like ?) order by number",
                {"%zeal%", "%cup\r\n%"}),
            expected);
}

// The rows the scan keeps as it decides them are produced in the order of
// the driving cursor, with the memo the search loaded: the same rows in the
// same order as a fill that reads and tests every row as it walks.
TEST_F(SelectScan, RowsKeptByTheScanMatchARowByRowWalk) {
  Rewrite(4, 6);
  Shuffle(11);
  const std::vector<std::string> statements = {
      "select * from lyrics where poem like '%zeal%' order by number",
      "select * from lyrics where poem like '%zeal%' order by number desc",
      "select * from lyrics where poem like '%zeal%'",
      "select poem, number from lyrics where poem like '%moon%' or poem like '%cup%' order by number",
      "select number, poem from lyrics where poem not like '%wine%' order by number",
      "select number from lyrics where poem like '%rose%' and number > 50",
      "select number, poem from lyrics where (poem like '%dawn%' or number < -20) and poem like '%clay%' "
      "order by number desc",
      "select * from lyrics where number = 8 and poem like '%zeal%'",
      "select count(*), min(number), max(number) from lyrics where poem like '%zeal%'",
      "select l.number, m.poem from lyrics l, lyrics m where l.poem like '%zeal%' and m.number = l.number + 1 "
      "order by l.number",
      "select distinct poem from lyrics where poem like 'rose%' or poem like '%zeal'",
  };
  for (const std::string& sql : statements) {
    const std::vector<std::string> scanned = Run(sql);
    EXPECT_EQ(scanned, RunRowByRow(sql)) << sql;
    EXPECT_FALSE(scanned.empty()) << sql;
  }
  const std::vector<std::string> expected = Expected({"zeal"});
  EXPECT_EQ(Run("select * from lyrics where poem like '%zeal%' order by number"), expected);
  EXPECT_EQ(Run("select * from lyrics where poem like ? or poem like ? order by number", {"%zeal%", "%zeal%"}),
            expected);
}

// A memo's text ends at its first zero byte: LIKE finds nothing after it,
// whether the scan decides the rows or the walk tests them one by one.
TEST_F(SelectScan, SearchEndsAtTheMemosFirstZeroByte) {
  MakeTable("notes", {{"number", FieldType::Integer}, {"poem", FieldType::Blob, 0, FieldSubtype::Memo}}, 1, {},
            {{"1", std::string("rose\0wine", 9)},
             {"2", "wine and rose"},
             {"3", std::string("\0wine", 5)},
             {"4", std::string("cake\0\0", 6)},
             {"5", Null}});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"poem like '%wine%'", {"2"}},
      {"poem like '%rose%'", {"1", "2"}},
      {"poem like '%ose%' or poem like '%cake%'", {"1", "2", "4"}},
      {"poem like '%e'", {"1", "2", "4"}},
      {"poem like 'wine%'", {"2"}},
  };
  for (const auto& [where, numbers] : cases) {
    const std::string sql = "select number from notes where " + where + " order by number";
    EXPECT_EQ(Run(sql), numbers) << sql;
    EXPECT_EQ(RunRowByRow(sql), numbers) << sql;
  }
  const std::string negated = "select number from notes where poem not like '%wine%' order by number";
  EXPECT_EQ(Run(negated), RunRowByRow(negated));
  EXPECT_EQ(Run("select number from notes where poem like ? or poem like ? order by number", {"%wine%", "%cake%"}),
            (std::vector<std::string>{"2", "4"}));
}

// Under a table locale LIKE compares characters by the locale (an accent
// does not count), which a search of the bytes cannot do.
TEST_F(SelectScan, SearchUnderATableLocaleComparesByTheLocale) {
  MakeTable("cafes", {{"number", FieldType::Integer}, {"poem", FieldType::Blob, 0, FieldSubtype::Memo}}, 1, {},
            {{"1", "caf\xE9 au lait"}, {"2", "tea"}, {"3", "cafe noir"}, {"4", "Cafe"}}, 0x0409);
  for (const char* where : {"poem like '%cafe%'", "poem like '%cafe%' or poem like '%milk%'"}) {
    const std::string sql = std::string("select number from cafes where ") + where + " order by number";
    EXPECT_EQ(Run(sql), (std::vector<std::string>{"1", "3"})) << sql;
    EXPECT_EQ(RunRowByRow(sql), (std::vector<std::string>{"1", "3"})) << sql;
  }
}

TEST_F(SelectScan, SearchInsideATransactionSeesChangesNotYetWritten) {
  dir_->StartTrans();
  Rewrite(3, 5);
  EXPECT_EQ(Run("select * from lyrics where poem like '%zeal%' order by number"), Expected({"zeal"}));
  statement_.reset();
  dir_->RollbackTrans();
}

TEST_F(SelectScan, ReexecutedKeyEqualityFindsEachRowOnce) {
  const std::vector<std::string> rows =
      Lookup("select * from lyrics where number = ?", {17, 400, 401, std::nullopt, 1, 17});
  EXPECT_EQ(rows, (std::vector<std::string>{"17|" + texts_[17], "--", "400|" + texts_[400], "--", "--", "--",
                                            "1|" + texts_[1], "--", "17|" + texts_[17], "--"}));
}

// The memo goes into the one-row result straight from where it was read:
// chains of several blocks, NULL, emptied and cut short at a zero byte
// alike, wherever the column stands in the row, each result record hashed
// as it was finally stored; a second memo column takes the general way.
TEST_F(SelectScan, ReexecutedKeyEqualityCopiesEveryKindOfMemo) {
  RewritePoem(*dir_, 20, "");
  RewritePoem(*dir_, 21, std::string("\0tail", 5));
  RewritePoem(*dir_, 22, std::string("head\0tail", 9));
  ASSERT_GT(texts_[27].size(), 1000U);
  const std::vector<std::optional<std::int32_t>> keys = {27, 20, 21, 22, 17, 27};
  const std::string t27 = texts_[27], t17 = texts_[17];
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"select * from lyrics where number = ?",
       {"27|" + t27, "--", "20|NULL", "--", "21|NULL", "--", "22|head", "--", "17|" + t17, "--", "27|" + t27, "--"}},
      {"select poem, number from lyrics where number = ?",
       {t27 + "|27", "--", "NULL|20", "--", "NULL|21", "--", "head|22", "--", t17 + "|17", "--", t27 + "|27", "--"}},
      {"select poem, number, poem from lyrics where number = ?",
       {t27 + "|27|" + t27, "--", "NULL|20|NULL", "--", "NULL|21|NULL", "--", "head|22|head", "--",
        t17 + "|17|" + t17, "--", t27 + "|27|" + t27, "--"}},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(Lookup(sql, keys), expected) << sql;
    TDataCursor& result = *statement_->Execute();
    std::vector<std::uint8_t> record(result.RecordSize());
    result.SetToBegin();
    ASSERT_EQ(result.GetNextRecord(record.data()), 0) << sql;
    EXPECT_EQ(RecordHashOf(record), ComputeRecordHash(record)) << sql;
    EXPECT_EQ(result.OpenBlobCount(), 0U) << sql;
  }
}

// Between executions the marker may change its type as well as its value:
// each execution answers for the value it has then.
TEST_F(SelectScan, ReexecutedKeyEqualityFollowsTheMarkersType) {
  for (const char* sql : {"select number from lyrics where number = ?", "select number from lyrics where ? = number"}) {
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->Prepare(sql);
    statement_->Open(*dir_);
    std::vector<std::string> all;
    const std::vector<std::function<void(TExpToken&)>> values = {
        [](TExpToken& p) { p.SetInteger(17); },     [](TExpToken& p) { p.SetInteger(30); },
        [](TExpToken& p) { p.SetLargeInt(31); },    [](TExpToken& p) { p.SetInteger(32); },
        [](TExpToken& p) { p.SetFloat(33.5); },     [](TExpToken& p) { p.SetNull(); },
        [](TExpToken& p) { p.SetSmallInt(34); },    [](TExpToken& p) { p.SetInteger(35); },
        [](TExpToken& p) { p.SetInteger(5000); },   [](TExpToken& p) { p.SetInteger(36); },
    };
    for (const auto& set : values) {
      set(statement_->Param(0));
      for (std::string& row : Rows(*statement_->Execute())) all.push_back(std::move(row));
      all.push_back("--");
    }
    EXPECT_EQ(all, (std::vector<std::string>{"17", "--", "30", "--", "31", "--", "32", "--", "--", "--", "34", "--",
                                             "35", "--", "--", "36", "--"}))
        << sql;
  }
}

TEST_F(SelectScan, KeyEqualityWithOtherConditionsAndAnOrder) {
  MakeFixture();
  EXPECT_EQ(Lookup("select name from emp where id = ? and salary > 350 order by name", {10, 11, 12}),
            (std::vector<std::string>{"Ann", "--", "--", "Cy", "--"}));
  EXPECT_EQ(Lookup("select e.name, d.name from emp e, dept d where e.id = ? and e.dept = d.id", {12, 13}),
            (std::vector<std::string>{"Cy|Research", "--", "--"}));
}

TEST_F(SelectScan, KeyEqualityCountsAndChecksOnlyTheRowItFinds) {
  EXPECT_EQ(Lookup("select count(*) from lyrics where number = ?", {17, 401}),
            (std::vector<std::string>{"1", "--", "0", "--"}));
  const std::string word = texts_[17].substr(0, texts_[17].find(' '));
  EXPECT_EQ(Lookup("select number from lyrics where number = ? and poem like '%" + word + "%' and number < 100",
                   {17, 200}),
            (std::vector<std::string>{"17", "--", "--"}));
}

// The statement stays prepared and its source table open while others
// change the table: every execution reads the table as it is then, whether
// the change came from another session of this process (its own table
// object and cache) or from another process.
TEST_F(SelectScan, ReexecutedKeyEqualitySeesChangesMadeBetweenExecutions) {
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare("select * from lyrics where number = ?");
  statement_->Open(*dir_);
  EXPECT_EQ(Execute({17, 30, 401}), (std::vector<std::string>{"17|" + texts_[17], "--", "30|" + texts_[30], "--", "--"}));

  TDataSession other(engine_);
  other.SetPrivateDir(private_.Directory() + "priv/");
  ChangePoems(other.OpenDataDir("db", data_.Directory()), 17, 30, 401, "changed by another session");
  EXPECT_EQ(Execute({17, 30, 401}), (std::vector<std::string>{"17|changed by another session", "--", "--",
                                                              "401|changed by another session", "--"}));

  ASSERT_TRUE(InAnotherProcess([&](TDataSession& session) {
    ChangePoems(session.OpenDataDir("db", data_.Directory()), 401, 17, 402, "changed by another process");
  }));
  EXPECT_EQ(Execute({17, 401, 402}), (std::vector<std::string>{"--", "401|changed by another process", "--",
                                                               "402|changed by another process", "--"}));

  // A change of the memo alone (no key added or removed, the index pages
  // untouched) is seen as well, though only the data and BLOB files hold it.
  ASSERT_TRUE(InAnotherProcess([&](TDataSession& session) {
    RewritePoem(session.OpenDataDir("db", data_.Directory()), 402, "rewritten by another process");
  }));
  EXPECT_EQ(Execute({402, 401}), (std::vector<std::string>{"402|rewritten by another process", "--",
                                                           "401|changed by another process", "--"}));
}

// A search executed again after another process changed the table, grew
// its BLOB file and cut it back (a transaction rolled back), reads the
// table as that process left it: what the scan kept of the file from the
// first execution is never used again.
TEST_F(SelectScan, ReexecutedSearchReadsTheTableAsAnotherProcessLeftIt) {
  Rewrite(7, 3);
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare("select * from lyrics where poem like '%zeal%' order by number");
  statement_->Open(*dir_);
  EXPECT_EQ(Rows(*statement_->Execute()), Expected({"zeal"}));

  const std::string text = "zeal brought by another process";
  ASSERT_TRUE(InAnotherProcess([&](TDataSession& session) {
    TDataDirectory& directory = session.OpenDataDir("db", data_.Directory());
    ChangePoems(directory, 15, 14, 402, text);
    directory.StartTrans();
    for (int n = 500; n < 560; ++n) ChangePoems(directory, 0, 0, n, std::string(3000, 'z') + " zeal");
    directory.RollbackTrans();
  }));
  texts_[15] = text;
  texts_.erase(14);
  texts_[402] = text;
  EXPECT_EQ(Rows(*statement_->Execute()), Expected({"zeal"}));
}

}  // namespace
}  // namespace koralt::sql::testing
