// Verify and repair against a table damaged in each way they look for:
// verify reports it and changes nothing, repair mends it, a second verify
// is clean, and no live value is lost.

#include <filesystem>

#include "maintenance_fixture.h"

namespace koralt::testing {
namespace {

// A sound table must pass verify with exactly two log lines, step names at their start,
// byte-identical files, and a non-forced repair with no findings.
TEST_F(MaintenanceTest, VerifyOfASoundTableLogsOnlyStartAndEndAndWritesNothing) {
  Fill();
  auto data = FileBytes(File(".dat"));
  auto index = FileBytes(File(".idx"));
  auto blob = FileBytes(File(".blb"));
  std::vector<std::string> steps;
  TMaintenanceCallbacks callbacks = Logged();
  // A step is recorded only when its percent is 0, so each step is listed once, however many
  // progress updates follow.
  callbacks.Progress = [&](const std::string& step, int percent) {
    if (percent == 0) steps.push_back(step);
  };
  EXPECT_TRUE(VerifyTable(*dir_, "people", callbacks));
  ASSERT_EQ(log_.size(), 2U);
  // rfind(prefix, 0) returning 0 means the line begins with the prefix; the time that follows it
  // differs from run to run.
  EXPECT_EQ(log_[0].rfind("Verification of table people started at ", 0), 0U) << log_[0];
  EXPECT_EQ(log_[1].rfind("Verification of table people completed at ", 0), 0U) << log_[1];
  EXPECT_EQ(steps, (std::vector<std::string>{"Verifying headers", "Verifying record and BLOB data"}));
  // The byte comparisons of all three files show that verify wrote nothing to any of them.
  EXPECT_EQ(FileBytes(File(".dat")), data);
  EXPECT_EQ(FileBytes(File(".idx")), index);
  EXPECT_EQ(FileBytes(File(".blb")), blob);
  // The verify lines are cleared here so that the repair's output is checked on its own.
  log_.clear();
  EXPECT_TRUE(RepairTable(*dir_, "people", false, Logged()));
  EXPECT_TRUE(Findings().empty());
}

// A damage done with the table open through its own files.
struct DamageCase {
  // Used by the instantiation's name generator as the test-name suffix, so each name must be
  // unique and a valid identifier.
  std::string Name;
  // Runs on the table opened exclusively through a cursor, before the cursor is closed.
  std::function<void(TDataTable&)> Damage;
  // The exact findings verify must log, in order.
  std::vector<std::string> VerifyLines;
  // The exact findings repair must log, in order; index faults log two lines, a start line and a
  // fixed line.
  std::vector<std::string> RepairLines;
  // When true, the Age and Id of every code must survive repair; every case shown keeps the
  // default.
  bool KeepsEveryValue = true;
};

// The first live record with a memo.
std::uint32_t RecordWithMemo(TDataTable& t, TBlobReference& ref) {
  // The note field's descriptor gives the offset and layout that ReadBlobReference decodes from
  // each record image.
  const TFieldDescriptor& note = *t.DataFile().FieldList().FieldByNumber(kNote);
  // Records are scanned in LiveRecords order, and the first one whose memo spans more than one
  // block wins, not merely the first one with any memo.
  for (auto& [number, image] : LiveRecords(t)) {
    ref = ReadBlobReference(note, image);
    // A record qualifies only when the byte at the note's offset is nonzero and the reference has
    // a positive first block.
    if (image[note.Offset] != 0 && ref.FirstBlock > 0) {
      TBlock* b = t.BlobFile()->GetBlock(nullptr, ref.FirstBlock);
      // A nonzero Next means the chain continues past its first block; the block is released
      // before returning on both paths.
      bool long_chain = b->Next() != 0;
      t.BlobFile()->ReleaseBuffer(b);
      if (long_chain) return number;
    }
  }
  // 0 is returned when no live record has a multi-block memo; callers assert on it.
  return 0;
}

// Finds the same record as RecordWithMemo, runs the change on its first BLOB block, and marks the
// buffer Dirty before releasing it.
void WithFirstBlock(TDataTable& t, const std::function<void(TBlock&)>& change) {
  TBlobReference ref;
  std::uint32_t r = RecordWithMemo(t, ref);
  // If the assertion fails, this void helper returns here without touching any block.
  ASSERT_NE(r, 0U);
  TBlock* b = t.BlobFile()->GetBlock(nullptr, ref.FirstBlock);
  change(*b);
  b->Dirty = true;
  t.BlobFile()->ReleaseBuffer(b);
}

class DamagedTable : public MaintenanceTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedTable, VerifyReportsRepairMendsAndASecondVerifyIsClean) {
  Fill();
  // Age and Id per code, taken before damage, for the final comparison.
  auto before = Values();
  {
    // The table is damaged under an exclusive open and closed again before any bytes are read.
    TDataCursor& c = Open({.Exclusive = true});
    GetParam().Damage(c.Table());
    Close(c);
  }
  // These are the damaged bytes: verify must leave them as they are, and repair's backups must
  // equal them.
  auto data = FileBytes(File(".dat"));
  auto index = FileBytes(File(".idx"));
  auto blob = FileBytes(File(".blb"));
  EXPECT_FALSE(VerifyTable(*dir_, "people", Logged()));
  EXPECT_EQ(Findings(), GetParam().VerifyLines);
  EXPECT_EQ(FileBytes(File(".dat")), data);
  EXPECT_EQ(FileBytes(File(".idx")), index);
  EXPECT_EQ(FileBytes(File(".blb")), blob);

  log_.clear();
  // Repair returns false whenever it logged a finding, even when every finding was fixed.
  EXPECT_FALSE(RepairTable(*dir_, "people", false, Logged()));
  EXPECT_EQ(Findings(), GetParam().RepairLines);
  // What repair changed can be undone from its copies.
  EXPECT_EQ(FileBytes(File(".dbk")), data);
  EXPECT_EQ(FileBytes(File(".ibk")), index);

  log_.clear();
  // On failure, the findings of the second verify are printed.
  EXPECT_TRUE(VerifyTable(*dir_, "people", Logged())) << ::testing::PrintToString(Findings());
  ExpectSound();
  if (GetParam().KeepsEveryValue) {
    auto after = Values();
    ASSERT_EQ(after.size(), before.size());
    for (auto& [code, v] : before) {
      EXPECT_EQ(after[code].Age, v.Age) << code;
      EXPECT_EQ(after[code].Id, v.Id) << code;
    }
  }
}

// In repair, this line gains ", starting to fix indexes" and is followed by "Invalid indexes
// fixed".
const std::string kMismatch = "Indexes do not match record data and are invalid";

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedTable,
    ::testing::Values(
        DamageCase{"LiveCount",
                   [](TDataTable& t) { t.DataFile().SetRecordsInUse(999); },
                   {"Live record count not correct"},
                   {"Live record count not correct, error fixed"}},
        DamageCase{"NextRecordId",
                   [](TDataTable& t) { t.DataFile().SetLastRecordId(3); },
                   {"Invalid next available record ID"},
                   {"Invalid next available record ID, error fixed"}},
        DamageCase{"NextAutoInc",
                   [](TDataTable& t) { t.DataFile().SetLastAutoInc(2); },
                   {"Invalid next available AutoInc value"},
                   {"Invalid next available AutoInc value, error fixed"}},
        DamageCase{"MissingIndexEntry",
                   [](TDataTable& t) {
                     // The sixth entry of index 2 is deleted, which assumes at least six entries;
                     // its record is then missing from that index.
                     auto entries = EntriesOf(t, 2);
                     TBTree(t.IndexFile(), 2, 0).Delete(entries[5].Key);
                   },
                   {kMismatch},
                   {kMismatch + ", starting to fix indexes", "Invalid indexes fixed"}},
        DamageCase{"EntryForADeletedRecord",
                   [](TDataTable& t) {
                     auto entries = EntriesOf(t, 2);
                     TKey key = entries[0].Key;
                     // XOR with 0x55 changes the last key byte, so the copy differs from the first
                     // key; it is inserted pointing at record 1.
                     key.back() ^= 0x55;
                     TBTree(t.IndexFile(), 2, 0).Insert(key, 1);
                   },
                   {kMismatch},
                   {kMismatch + ", starting to fix indexes", "Invalid indexes fixed"}},
        DamageCase{"RecordIdZeroWithStaleHeader",
                   [](TDataTable& t) {
                     // Physical record 2 gets ID 0, and the header's last ID is set to 10; verify
                     // logs three findings in this order: the record, the index mismatch, then the
                     // header.
                     TRecord* r = t.DataFile().GetRecord(nullptr, 2);
                     r->SetRecordId(0);
                     t.DataFile().ReleaseBuffer(r);
                     t.DataFile().SetLastRecordId(10);
                   },
                   {"Logical record ID for physical record # 2 is invalid", kMismatch,
                    "Invalid next available record ID"},
                   {"Logical record ID for physical record # 2 is invalid, error fixed",
                    kMismatch + ", starting to fix indexes", "Invalid indexes fixed",
                    "Invalid next available record ID, error fixed"}},
        DamageCase{"DuplicateRecordId",
                   [](TDataTable& t) {
                     // Record 7 takes record 4's ID, so two records share one ID, and record 7 is
                     // the one reported.
                     TRecord* r = t.DataFile().GetRecord(nullptr, 4);
                     std::int32_t id = r->RecordId();
                     t.DataFile().ReleaseBuffer(r);
                     r = t.DataFile().GetRecord(nullptr, 7);
                     r->SetRecordId(id);
                     t.DataFile().ReleaseBuffer(r);
                   },
                   {"Logical record ID for physical record # 7 is invalid", kMismatch},
                   {"Logical record ID for physical record # 7 is invalid, error fixed",
                    kMismatch + ", starting to fix indexes", "Invalid indexes fixed"}},
        DamageCase{"FreeListLinksALiveRecord",
                   [](TDataTable& t) { t.DataFile().SetFirstFreeRecord(2); },
                   {"Invalid list of deleted records"},
                   {"Invalid list of deleted records, error fixed"}},
        DamageCase{"TextParameters",
                   [](TDataTable& t) { t.IndexFile().SetDataRoot(kTextSlot, t.IndexFile().RootPage(kPrimarySlot)); },
                   {"Invalid or corrupt text indexing parameters in index", kMismatch},
                   {"Invalid or corrupt text indexing parameters in index, error fixed",
                    kMismatch + ", starting to fix indexes", "Invalid indexes fixed"}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.Name; });

// BLOB chain faults: the record keeps its other values; the memo is cut
// or dropped.
struct BlobCase {
  // Used as the test-name suffix.
  std::string Name;
  // Applied to the first block of the chosen memo's chain.
  std::function<void(TBlock&)> Damage;
  // A prefix; the physical record number is appended, e.g. record 12 gives "...physical record #
  // 12".
  std::string Line;
};

class DamagedBlob : public MaintenanceTest, public ::testing::WithParamInterface<BlobCase> {};

TEST_P(DamagedBlob, IsReportedAndMended) {
  Fill();
  auto before = Values();
  std::uint32_t record = 0;
  {
    TDataCursor& c = Open({.Exclusive = true});
    TBlobReference ref;
    // The record number is found first; WithFirstBlock calls RecordWithMemo again on the unchanged
    // table and reaches the same record.
    record = RecordWithMemo(c.Table(), ref);
    WithFirstBlock(c.Table(), GetParam().Damage);
    Close(c);
  }
  const std::string line = GetParam().Line + std::to_string(record);
  EXPECT_FALSE(VerifyTable(*dir_, "people", Logged()));
  ASSERT_FALSE(Findings().empty());
  // Only the first finding is checked, since index findings may follow it.
  EXPECT_EQ(Findings()[0], line);
  log_.clear();
  EXPECT_FALSE(RepairTable(*dir_, "people", false, Logged()));
  ASSERT_FALSE(Findings().empty());
  EXPECT_EQ(Findings()[0], line + ", error fixed");
  log_.clear();
  // The text index may have lost words of the mended memo: a second repair
  // brings it in line, and then all is clean.
  RepairTable(*dir_, "people");
  EXPECT_TRUE(VerifyTable(*dir_, "people", Logged())) << ::testing::PrintToString(Findings());
  // The blocks the mended chain no longer reaches are free again.
  ExpectSound();
  auto after = Values();
  ASSERT_EQ(after.size(), before.size());
  // Only Age is compared, since the memo itself may have been cut or dropped.
  for (auto& [code, v] : before) EXPECT_EQ(after[code].Age, v.Age);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, DamagedBlob,
    ::testing::Values(BlobCase{"WrongChangeNumber", [](TBlock& b) { b.SetChangeNumber(b.ChangeNumber() + 1000); },
                               "Invalid BLOB offset in BLOB file for physical record # "},
                      BlobCase{"TotalZero", [](TBlock& b) { b.SetTotalLength(0); },
                               "BLOB size mismatch in BLOB file for physical record # "},
                      BlobCase{"NextOutOfRange", [](TBlock& b) { b.SetNext(100000); },
                               "Invalid intra-block pointer in BLOB file for physical record # "},
                      BlobCase{"Loop", [](TBlock& b) { b.SetNext(static_cast<std::int32_t>(b.Number)); },
                               "Recursive intra-block pointer in BLOB file for physical record # "}),
    [](const ::testing::TestParamInfo<BlobCase>& info) { return info.param.Name; });

TEST_F(MaintenanceTest, RepairKeepsTheFirstOfTwoRecordsWithOnePrimaryKey) {
  Fill();
  std::uint32_t first = 0, second = 0;
  std::string code;
  {
    TDataCursor& c = Open({.Exclusive = true});
    // The first two live records in LiveRecords order are taken, so at least two are needed.
    auto records = LiveRecords(c.Table());
    auto it = records.begin();
    first = it->first;
    second = (++it)->first;
    const TFieldDescriptor& f = *c.Table().DataFile().FieldList().FieldByNumber(kCode);
    code = ReadFieldText(f, records.begin()->second);
    TRecord* r = c.Table().DataFile().GetRecord(nullptr, second);
    std::span<std::uint8_t> image(r->Data(), r->Size());
    // Record two is given record one's code, which yields two records with one primary key.
    WriteFieldText(f, image, code, 0);
    StoreRecordHash(image);
    r->Dirty = true;
    c.Table().DataFile().ReleaseBuffer(r);
    Close(c);
  }
  // With the third argument true, repair rebuilds the indexes; the later record with the clashing
  // key is deleted.
  EXPECT_FALSE(RepairTable(*dir_, "people", true, Logged()));
  EXPECT_EQ(Findings(), std::vector<std::string>{"Error rebuilding index keys for physical record # " +
                                                 std::to_string(second) + ", error fixed but physical record deleted"});
  EXPECT_TRUE(std::filesystem::exists(File(".dbk")));
  auto after = Values();
  ASSERT_TRUE(after.count(code));
  {
    TDataCursor& c = Open();
    // Find leaves the cursor on the surviving record, whose physical number must be the first one.
    auto buffer = Find(c, code);
    EXPECT_EQ(c.GetPhysicalRecordNumber(), first);
    Close(c);
  }
  EXPECT_TRUE(VerifyTable(*dir_, "people"));
  ExpectSound();
}

TEST_F(MaintenanceTest, VerifyEndsPromptlyOnAHugeRecordCount) {
  Fill(10);
  // A large value is written at byte 29 of the data file.
  Patch(File(".dat"), 29, I32(2000000000));
  EXPECT_FALSE(VerifyTable(*dir_, "people", Logged()));
  // Fewer than ten log lines are expected despite the large value written.
  EXPECT_LT(log_.size(), 10U) << ::testing::PrintToString(log_);
}

TEST_F(MaintenanceTest, ForcedRebuildOfASoundTableLogsNoMismatch) {
  Fill();
  auto before = Values();
  std::vector<std::string> steps;
  TMaintenanceCallbacks callbacks = Logged();
  callbacks.Progress = [&](const std::string& step, int percent) {
    if (percent == 0) steps.push_back(step);
  };
  EXPECT_TRUE(RepairTable(*dir_, "people", true, callbacks));
  EXPECT_TRUE(Findings().empty());
  // The last step that started must be the index rebuild.
  EXPECT_EQ(steps.back(), "Rebuilding indexes");
  EXPECT_EQ(Values(), before);
  ExpectSound();
}

}  // namespace
}  // namespace koralt::testing

namespace koralt::testing {
namespace {

TEST_F(MaintenanceTest, IndexesBuiltBottomUpOverManyPagesAreSound) {
  // 900 records fill many index pages.
  Fill(900);
  auto before = Values();
  EXPECT_TRUE(RepairTable(*dir_, "people", true));
  {
    TDataCursor& c = Open();
    // Several levels: more entries than one page holds.
    EXPECT_GT(c.Table().IndexFile().PageCount(), 8U);
    c.SetIndexName("byAge");
    EXPECT_EQ(c.GetRecordCount(), before.size());
    // Record 500 of 900 can be reached through the byAge index.
    EXPECT_TRUE(c.SetToRecNo(500));
    Close(c);
  }
  EXPECT_EQ(Values(), before);
  ExpectSound();
  // The trees take appends and deletes afterwards.
  TDataCursor& c = Open({.Exclusive = true});
  // The 50 new codes have ages 0 to 6, repeating.
  for (int i = 0; i < 50; ++i) Append(c, "z" + std::to_string(i), static_cast<std::int16_t>(i % 7));
  // Every third code, i = 0, 3, …, 48, is deleted: 17 deletions among the appended records.
  for (int i = 0; i < 50; i += 3) {
    auto buffer = Find(c, "z" + std::to_string(i));
    c.DeleteRecord(buffer.data());
  }
  ExpectConsistent(c.Table());
  Close(c);
  EXPECT_TRUE(VerifyTable(*dir_, "people"));
}

}  // namespace
}  // namespace koralt::testing
