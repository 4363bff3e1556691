// Canned results written straight into their files at the fill: the same
// rows in the same order as before, files that form a sound table (records
// with their RecordID and RecordHash, every index complete, no stray BLOB
// blocks), and results refilled by executing again.

#include <algorithm>
#include <filesystem>
#include <set>

#include "engine/maintenance/table_maintenance.h"
#include "storage/files/held_image.h"
#include "select_fixture.h"

namespace koralt::sql::testing {
namespace {

using ::testing::ElementsAreArray;

// Past the first 256 rows a result's rows are written straight into its files.
constexpr int kPoems = 600;

std::optional<std::string> PoemOf(int n) {
  if (n % 7 == 0) return std::nullopt;
  if (n % 5 == 0) return std::string(1500, static_cast<char>('a' + n % 26)) + " long " + std::to_string(n);
  if (n % 3 == 0) return std::string("the same words");
  return "poem " + std::to_string(n);
}

class SelectBulk : public SelectDatabase {
protected:
  void SetUp() override {
    SelectDatabase::SetUp();
    std::vector<std::vector<Cell>> rows;
    // Stored in descending order, so that ascending results come from the index.
    for (int n = kPoems; n >= 1; --n) rows.push_back({std::to_string(n), PoemOf(n)});
    MakeTable("lyrics", {{"number", FieldType::Integer}, {"poem", FieldType::Blob, 0, FieldSubtype::Memo}}, 1, {},
              rows);
  }

  static std::vector<std::string> Expected(int from, int to, bool descending) {
    std::vector<std::string> rows;
    for (int n = from; n <= to; ++n) rows.push_back(std::to_string(n) + "|" + PoemOf(n).value_or("NULL"));
    if (descending) std::reverse(rows.begin(), rows.end());
    return rows;
  }

  bool Verified(const std::string& table) {
    log_.clear();
    TMaintenanceCallbacks callbacks;
    callbacks.Log = [this](const std::string& line) { log_ += line + "\n"; };
    return VerifyTable(*dir_, table, callbacks);
  }

  TDataCursor& Execute(const std::string& sql, std::int32_t max_rows = -1) {
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->MaxRowCount = max_rows;
    statement_->Prepare(sql);
    statement_->Open(*dir_);
    return *statement_->Execute();
  }

  // The files of the open statement's result, as they are now, copied into
  // the data directory as the table `name`.
  void SnapshotResult(TDataCursor& cursor, const std::string& name) {
    cursor.Table().FlushTable();
    cursor.Table().WriteHeldFiles();
    for (const std::string* ext :
         {&engine_.TableDataExtension, &engine_.TableIndexExtension, &engine_.TableBlobExtension}) {
      std::filesystem::copy_file(private_.Directory() + "priv/" + statement_->ResultTableName() + *ext,
                                 data_.Directory() + name + *ext, std::filesystem::copy_options::overwrite_existing);
    }
  }

  std::string log_;
};

TEST_F(SelectBulk, ResultRowsComeInTheirOrder) {
  EXPECT_THAT(Run("select * from lyrics order by number"), ElementsAreArray(Expected(1, kPoems, false)));
  EXPECT_EQ(statement_->ResultRowCount(), kPoems);
  EXPECT_THAT(Run("select * from lyrics where number > 250 order by number desc"),
              ElementsAreArray(Expected(251, kPoems, true)));
  EXPECT_THAT(Run("select * from lyrics where number > 550 order by number desc"),
              ElementsAreArray(Expected(551, kPoems, true)));
  // Without ORDER BY: the order of the source's primary index.
  EXPECT_THAT(Run("select * from lyrics"), ElementsAreArray(Expected(1, kPoems, false)));
}

TEST_F(SelectBulk, TheFilesOfATemporaryResultAreASoundTable) {
  SnapshotResult(Execute("select number, poem from lyrics where number <= 500 order by number desc"), "snapshot");
  EXPECT_TRUE(Verified("snapshot")) << log_;
  statement_.reset();
  EXPECT_TRUE(PrivateFiles().empty());
  EXPECT_THAT(Run("select * from snapshot"), ElementsAreArray(Expected(1, 500, true)));
}

TEST_F(SelectBulk, AnIntoTableIsSound) {
  Run("select * into copy from lyrics where number > 20 order by number desc");
  statement_.reset();
  EXPECT_TRUE(Verified("copy")) << log_;
  EXPECT_THAT(Run("select * from copy"), ElementsAreArray(Expected(21, kPoems, true)));
}

TEST_F(SelectBulk, DistinctLeavesNoBlocksOfTheRowsItDrops) {
  Run("select distinct poem into poems from lyrics");
  const std::int64_t rows = statement_->ResultRowCount();
  statement_.reset();
  std::set<std::string> distinct;
  for (int n = 1; n <= kPoems; ++n) distinct.insert(PoemOf(n).value_or("NULL"));
  EXPECT_EQ(rows, static_cast<std::int64_t>(distinct.size()));
  EXPECT_TRUE(Verified("poems")) << log_;
}

TEST_F(SelectBulk, ExecutingAgainRefillsTheResult) {
  // A small result is emptied record by record (its free records are taken
  // again), a large one made anew.
  for (const int last : {100, kPoems}) {
    statement_ = std::make_unique<TQueryStatement>(engine_);
    statement_->Prepare("select * from lyrics where number <= " + std::to_string(last) + " order by number");
    statement_->Open(*dir_);
    TDataCursor* cursor = nullptr;
    for (int run = 0; run < 3; ++run) {
      cursor = statement_->Execute();
      EXPECT_THAT(Rows(*cursor), ElementsAreArray(Expected(1, last, false))) << last << " " << run;
    }
    SnapshotResult(*cursor, "again");
    EXPECT_TRUE(Verified("again")) << last << "\n" << log_;
    statement_.reset();
    EXPECT_TRUE(PrivateFiles().empty());
  }
}

TEST_F(SelectBulk, AResultKeptInMemoryLeavesASoundEmptyTableOnDisk) {
  TDataCursor& cursor = Execute("select * from lyrics order by number");
  EXPECT_TRUE(cursor.Table().DataFile().Held());
  // The files on disk are the new table as created, never half a result.
  for (const std::string* ext :
       {&engine_.TableDataExtension, &engine_.TableIndexExtension, &engine_.TableBlobExtension}) {
    std::filesystem::copy_file(private_.Directory() + "priv/" + statement_->ResultTableName() + *ext,
                               data_.Directory() + "on_disk" + *ext);
  }
  EXPECT_THAT(Rows(cursor), ElementsAreArray(Expected(1, kPoems, false)));
  EXPECT_TRUE(Verified("on_disk")) << log_;
  EXPECT_TRUE(Run("select * from on_disk").empty());
  statement_.reset();
  EXPECT_TRUE(PrivateFiles().empty());
}

TEST_F(SelectBulk, ExecutingAgainWithOtherRowCountsReadsTheNewRows) {
  // Each execution refills the result kept in memory: fewer rows than
  // before (the memos of the old rows, some over several blocks, must not
  // show through), more again, and a one-row result emptied in place.
  statement_ = std::make_unique<TQueryStatement>(engine_);
  statement_->Prepare("select * from lyrics where number <= ? and number >= ? order by number desc");
  statement_->Open(*dir_);
  for (const auto& [last, first] : std::vector<std::pair<int, int>>{
           {kPoems, 1}, {300, 1}, {kPoems, 401}, {35, 35}, {40, 40}, {kPoems, 1}}) {
    statement_->Param(0).SetInteger(last);
    statement_->Param(1).SetInteger(first);
    TDataCursor* cursor = statement_->Execute();
    EXPECT_THAT(Rows(*cursor), ElementsAreArray(Expected(first, last, true))) << first << ".." << last;
  }
  SnapshotResult(*statement_->Execute(), "last");
  EXPECT_TRUE(Verified("last")) << log_;
  statement_.reset();
  EXPECT_TRUE(PrivateFiles().empty());
  EXPECT_THAT(Run("select * from last"), ElementsAreArray(Expected(1, kPoems, true)));
}

// A result kept in memory has its units built where they lie in it; a
// value longer than the room asked for at once takes more, and where the
// memory runs out (the budget taken by others) the units go on in a
// buffer of their own and the result on disk, whole either way.
TEST_F(SelectBulk, LongValuesAndAFullBudgetLeaveTheResultWhole) {
  constexpr int kRows = 320;
  const auto poem = [](int n) -> std::string {
    if (n == 290) return std::string(1'500'000, 'x') + " end";
    if (n == 300) return std::string(700'000, 'y') + " end";
    return "poem " + std::to_string(n) + std::string(static_cast<std::size_t>(n % 11) * 60, '.');
  };
  std::vector<std::vector<Cell>> rows;
  for (int n = 1; n <= kRows; ++n) rows.push_back({std::to_string(n), poem(n)});
  MakeTable("long", {{"number", FieldType::Integer}, {"poem", FieldType::Blob, 0, FieldSubtype::Memo}}, 1, {}, rows);
  std::vector<std::string> expected;
  for (int n = 1; n <= kRows; ++n) expected.push_back(std::to_string(n) + "|" + poem(n));

  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded);
    THeldImage::DropSpares();
    THeldImage other;
    if (crowded) {
      // Room for the result's first units, not for its long values.
      ASSERT_TRUE(other.Start());
      const std::uint8_t byte = 1;
      ASSERT_TRUE(other.Write(THeldImage::kBudget - THeldImage::InUse() - (1 << 20), &byte, 1));
    }
    TDataCursor& cursor = Execute("select * from long order by number");
    EXPECT_EQ(cursor.Table().BlobFile()->Held(), !crowded);
    EXPECT_THAT(Rows(cursor), ElementsAreArray(expected));
    SnapshotResult(cursor, "long_copy");
    EXPECT_TRUE(Verified("long_copy")) << log_;
    statement_.reset();
    EXPECT_TRUE(PrivateFiles().empty());
    other.Release();
  }
  THeldImage::DropSpares();
}

TEST_F(SelectBulk, TopAndTheMaximumRowCountStopTheFill) {
  EXPECT_THAT(Run("select * from lyrics order by number top 4"), ElementsAreArray(Expected(1, 4, false)));
  TDataCursor& cursor = Execute("select * from lyrics order by number desc", 3);
  // The maximum stops the reading: the first three rows read (in the
  // source index's order), in the result's order.
  EXPECT_THAT(Rows(cursor), ElementsAreArray(Expected(1, 3, true)));
  SnapshotResult(cursor, "stopped");
  EXPECT_TRUE(Verified("stopped")) << log_;
}

TEST_F(SelectBulk, AResultIsReadWithItsValuesInRunsOfBlocks) {
  TDataCursor& cursor = Execute("select * from lyrics order by number");
  const TBlobFile& blobs = *cursor.Table().BlobFile();
  const std::uint64_t before = blobs.Statistics().ReadCalls;
  EXPECT_THAT(Rows(cursor), ElementsAreArray(Expected(1, kPoems, false)));
  // Some 800 blocks; read one by one they would take as many reads.
  EXPECT_LT(blobs.Statistics().ReadCalls - before, 80u);

  // A value changed through the cursor lives in the cache: reading ahead
  // over its blocks never puts the file's older bytes in its place.
  std::vector<std::uint8_t> record(cursor.RecordSize());
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  const std::string changed = "changed " + std::string(700, 'z');
  cursor.OpenBlob(2, record.data(), TDataCursor::kBlobWrite);
  cursor.WriteBlob(2, record.data(), 0, static_cast<std::uint32_t>(changed.size()),
                   reinterpret_cast<const std::uint8_t*>(changed.data()));
  cursor.ModifyRecord(record.data(), true);
  std::vector<std::string> expected = Expected(1, kPoems, false);
  expected[0] = "1|" + changed;
  EXPECT_THAT(Rows(cursor), ElementsAreArray(expected));
}

}  // namespace
}  // namespace koralt::sql::testing
