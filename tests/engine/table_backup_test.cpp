/*
 * Exercises backing up a directory's tables into one file and restoring them into another
 * directory. BackUp writes the file at a compression level, ParseBackup splits its bytes into
 * header boundaries and one stream per table file, and RestoreInto writes the streams back into a
 * target directory. Most tests compare byte snapshots of the source and target directories before
 * and after a step. They check that truncated, damaged, hand-built, conflicting or refused backups
 * leave those snapshots unchanged. The fixture's log_ collects every log line and is cleared
 * before each step whose errors are counted.
 */
#include <random>

#include "backup_fixture.h"

namespace koralt::testing {
namespace {

// The parameter is the compression level handed to BackUp.
class BackupLevels : public BackupTest, public ::testing::WithParamInterface<int> {};

TEST_P(BackupLevels, RestoreIntoAnEmptyDirectoryGivesEveryFileByteForByte) {
  ASSERT_TRUE(BackUp(GetParam())) << ::testing::PrintToString(log_);
  auto source = SourceFiles();
  // plain has no BLOB field, so it has no .blb file while people and secret each have one.
  ASSERT_EQ(source.at("plain.dat").size(), 65'536u);
  ASSERT_TRUE(source.count("people.blb") && source.count("secret.blb") && !source.count("plain.blb"));
  ASSERT_TRUE(RestoreInto(*target_, BackupFile())) << log_.back();
  EXPECT_EQ(TargetFiles(), source);
  // Two streams for the table without BLOB fields, three for the others.
  BackupLayout layout = ParseBackup(FileBytes(BackupFile()));
  // people and secret each give .dat, .idx and .blb streams, plain only .dat and .idx, so 3 + 2 +
  // 3 = 8.
  EXPECT_EQ(layout.Streams.size(), 3u + 2u + 3u);
  // The last stream ends exactly at the end of the file, so nothing follows the final table.
  EXPECT_EQ(layout.Streams.back().End, FileBytes(BackupFile()).size());
  // Level 0 stores raw bytes, while levels 1 and 9 mark every stream as compressed.
  for (const auto& s : layout.Streams) EXPECT_EQ(s.Compressed, GetParam() > 0);
  // The restored tables open and are sound (the enciphered one with its password).
  TDataCursor& c = Open({.Exclusive = true}, target_);
  ExpectConsistent(c.Table());
  EXPECT_EQ(c.GetRecordCount(), 32u);
  Close(c);
  TDataCursor& s = Open({}, target_, "secret");
  EXPECT_EQ(s.GetRecordCount(), 30u);
  Close(s);
}

INSTANTIATE_TEST_SUITE_P(Levels, BackupLevels, ::testing::Values(0, 1, 9),
                         [](const ::testing::TestParamInfo<int>& info) { return "Level" + std::to_string(info.param); });

// At level 0 each stream lies between Start and End as the file's exact bytes, in the order of the
// list below. Its name is preceded by a one-byte length: for "people.dat" the byte at NameAt is 10
// and the name fills NameAt+1 to NameAt+10.
TEST_F(BackupTest, RawBackupHoldsEachFileByteForByteAfterItsSize) {
  ASSERT_TRUE(BackUp(0));
  auto bytes = FileBytes(BackupFile());
  BackupLayout layout = ParseBackup(bytes);
  const std::vector<std::string> files = {"people.dat", "people.idx", "people.blb", "plain.dat",
                                          "plain.idx",  "secret.dat", "secret.idx", "secret.blb"};
  ASSERT_EQ(layout.Streams.size(), files.size());
  auto source = SourceFiles();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& s = layout.Streams[i];
    std::vector<std::uint8_t> stored(bytes.begin() + static_cast<std::ptrdiff_t>(s.Start),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(s.End));
    EXPECT_EQ(stored, source.at(files[i])) << files[i];
    EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(s.NameAt) + 1,
                          bytes.begin() + static_cast<std::ptrdiff_t>(s.NameAt) + 1 + bytes[s.NameAt]),
              files[i]);
  }
}

// The log callback feeds log_ and the progress callback records each step with its percent. The
// started and completed lines carry a time, so only their prefixes are checked (rfind at 0 means
// "starts with").
TEST_F(BackupTest, LogAndProgressTellEachStepWithTheirOwnTexts) {
  std::vector<std::pair<std::string, int>> progress;
  TMaintenanceCallbacks callbacks{[this](const std::string& line) { log_.push_back(line); },
                                  [&](const std::string& step, int percent) { progress.emplace_back(step, percent); }};
  session_.ProgressSteps = 4;
  ASSERT_TRUE(Backup(*dir_, BackupFile(), "", {"plain.dat"}, 0, callbacks));
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_.front().rfind("Backup of database " + tmp_.Directory() + " started at ", 0), 0u);
  EXPECT_EQ(log_.back().rfind("Backup of database " + tmp_.Directory() + " completed at ", 0), 0u);
  std::vector<std::string> middle(log_.begin() + 1, log_.end() - 1);
  // The index file's size depends on the table, so it is read from disk rather than written into
  // the expected text.
  auto index_size = std::filesystem::file_size(tmp_.Path("plain.idx"));
  EXPECT_EQ(middle, (std::vector<std::string>{"Backup file " + BackupFile() + " created", "Starting backup of table plain",
                                              "Backing up table plain (data) 65536 bytes",
                                              "Backing up table plain (index) " + std::to_string(index_size) + " bytes",
                                              "Backup of table plain completed"}));
  // One piece for each file: only the 100 at its end.
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, int>>{{"plain (data)", 100}, {"plain (indexes)", 100}}));

  log_.clear();
  progress.clear();
  // " PLAIN " still selects table plain, so surrounding spaces and letter case are ignored when
  // names are matched.
  ASSERT_TRUE(Restore(*target_, BackupFile(), {" PLAIN "}, callbacks));
  middle.assign(log_.begin() + 1, log_.end() - 1);
  EXPECT_EQ(middle, (std::vector<std::string>{"Backup file " + BackupFile() + " read", "Starting restore of table plain",
                                              "Restoring table plain (data) 65536 bytes",
                                              "Restoring table plain (indexes) " + std::to_string(index_size) + " bytes",
                                              "Restore of table plain completed"}));
  EXPECT_EQ(progress.back(), (std::pair<std::string, int>{"plain (indexes)", 100}));
}

TEST_F(BackupTest, BackupInfoReadsTheHeader) {
  // The header time must fall between the times taken just before and just after the backup, with
  // 1/86400 of slack on each side.
  double before = HeaderWriteTime(CurrentTimestamp());
  ASSERT_TRUE(BackUp(6));
  TBackupInfo info;
  ASSERT_TRUE(BackupInfo(engine_, BackupFile(), info));
  EXPECT_EQ(info.Version, 40100);
  EXPECT_EQ(info.Description, "nightly");
  EXPECT_EQ(info.TableNames, (std::vector<std::string>{"people", "plain", "secret"}));
  EXPECT_GE(info.DateTime, before - 1.0 / 86400);
  EXPECT_LE(info.DateTime, HeaderWriteTime(CurrentTimestamp()) + 1.0 / 86400);

  auto bytes = FileBytes(BackupFile());
  // Flipping a bit of byte 3 changes the signature at the start of the file: BackupInfo answers
  // false, while ReadBackupInfo throws KORALT_BADSIGNATURE.
  bytes[3] ^= 0x55;
  WriteBytes(BackupFile("foreign.bkp"), bytes);
  EXPECT_FALSE(BackupInfo(engine_, BackupFile("foreign.bkp"), info));
  EXPECT_EQ(CodeOf([&] { ReadBackupInfo(engine_, BackupFile("foreign.bkp")); }), KORALT_BADSIGNATURE);
  // A table count the file cannot hold is refused before anything is read for it.
  bytes = FileBytes(BackupFile());
  // 0x7FFFFFFF is written over the 32-bit table count, which ParseBackup places at Boundaries[3].
  le::PutU32(&bytes[ParseBackup(bytes).Boundaries[3]], 0x7FFFFFFF);
  WriteBytes(BackupFile("count.bkp"), bytes);
  EXPECT_EQ(CodeOf([&] { ReadBackupInfo(engine_, BackupFile("count.bkp")); }), KORALT_BADBACKUPSIG);
  // A file that does not exist also gives false instead of throwing.
  EXPECT_FALSE(BackupInfo(engine_, BackupFile("missing.bkp"), info));
}

TEST_F(BackupTest, ForeignSignatureIsLoggedAndChangesNothing) {
  ASSERT_TRUE(BackUp(0));
  // Restoring plain first gives the target a state that the refused restore must leave exactly as
  // it is.
  ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"plain"}));
  auto before = TargetFiles();
  auto bytes = FileBytes(BackupFile());
  bytes[0] ^= 1;
  WriteBytes(BackupFile(), bytes);
  log_.clear();
  EXPECT_FALSE(RestoreInto(*target_, BackupFile()));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("Error during restore of database " + tmp_.Path("target") + "/ - KORALT Engine Error # 12036"),
            std::string::npos)
      << Errors()[0];
  EXPECT_EQ(TargetFiles(), before);
}

// A backup cut at any place where one field or stream meets the next, or
// in the middle of a stream, is refused and leaves the tables already in
// the target exactly as they were.
TEST_F(BackupTest, CutBackupIsRefusedAtEverySectionBoundary) {
  // Each level starts from a fresh target that holds plain and people from that same backup,
  // acting as the older tables.
  for (int level : {0, 6}) {
    ASSERT_TRUE(BackUp(level));
    auto whole = FileBytes(BackupFile());
    BackupLayout layout = ParseBackup(whole);
    // The target holds older versions of the tables.
    std::filesystem::remove_all(tmp_.Path("target"));
    std::filesystem::create_directories(tmp_.Path("target"));
    ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"plain", "people"}));
    auto before = TargetFiles();
    std::vector<std::uint64_t> cuts = layout.Boundaries;
    // Besides every boundary, each stream is cut at its midpoint (Start 100 and End 300 give a cut
    // at 200), and the whole file is cut one byte short.
    for (const auto& s : layout.Streams) cuts.push_back((s.Start + s.End) / 2);
    cuts.push_back(whole.size() - 1);
    for (std::uint64_t cut : cuts) {
      // A cut at or past the size would leave the file whole, so it is skipped.
      if (cut >= whole.size()) continue;
      WriteBytes(BackupFile("cut.bkp"), std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
      log_.clear();
      EXPECT_FALSE(RestoreInto(*target_, BackupFile("cut.bkp"))) << "level " << level << " cut at " << cut;
      EXPECT_EQ(Errors().size(), 1u);
      EXPECT_EQ(TargetFiles(), before) << "level " << level << " cut at " << cut;
    }
  }
}

// Changed bytes: the restore either refuses and changes nothing, or (where
// the change falls on bytes nothing depends on: the description, the date,
// a level byte) restores every file exactly.
TEST_F(BackupTest, DamagedBackupIsRefusedOrRestoresExactly) {
  auto source = SourceFiles();
  // A fixed seed makes the damaged places the same on every run.
  std::mt19937 random(2026);
  for (int level : {0, 6}) {
    ASSERT_TRUE(BackUp(level));
    auto whole = FileBytes(BackupFile());
    BackupLayout layout = ParseBackup(whole);
    std::filesystem::remove_all(tmp_.Path("target"));
    std::filesystem::create_directories(tmp_.Path("target"));
    ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"plain"}));
    auto before = TargetFiles();
    // Raw file bytes carry no check of their own: only what frames them is damaged there.
    std::vector<std::uint64_t> places;
    // 24 random places fall inside the header, before HeaderEnd.
    for (int i = 0; i < 24; ++i) places.push_back(random() % layout.HeaderEnd);
    for (const auto& s : layout.Streams) {
      // The name's length and a character of it, the size's lowest and
      // highest bytes, the BLOB field count before a data file's size.
      for (std::uint64_t at : {s.NameAt, s.NameAt + 1, s.SizeAt, s.SizeAt + 7, s.SizeAt - 4}) places.push_back(at);
      for (const auto& [from, to] : s.Chunks) {
        // One byte is damaged inside each chunk, and one byte is damaged either 4 bytes or 1 byte
        // before the chunk's start.
        places.push_back(from + random() % (to - from));
        places.push_back(random() % 2 == 0 ? from - 4 : from - 1);
      }
    }
    for (std::uint64_t at : places) {
      auto bytes = whole;
      // XOR with 0xFF flips every bit of the chosen byte, so the byte is always different from
      // before.
      bytes[at] ^= 0xFF;
      WriteBytes(BackupFile("damaged.bkp"), bytes);
      log_.clear();
      bool restored = RestoreInto(*target_, BackupFile("damaged.bkp"));
      auto after = TargetFiles();
      // A restore that succeeds may only write files that exist in the source, each one exactly,
      // and a refused restore must leave the target unchanged.
      if (restored) {
        for (const auto& [name, content] : after) {
          ASSERT_TRUE(source.count(name)) << name << " byte " << at;
          EXPECT_EQ(content, source.at(name)) << name << " byte " << at;
        }
      } else {
        EXPECT_EQ(after, before) << "level " << level << " byte " << at;
      }
      // A successful restore replaced plain, so the target is rebuilt to the older state before
      // the next place is tried.
      if (restored) {
        // Back to the older state for the next round.
        std::filesystem::remove_all(tmp_.Path("target"));
        std::filesystem::create_directories(tmp_.Path("target"));
        ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"plain"}));
      }
    }
  }
}

// Builds a backup of one table section by hand.
std::vector<std::uint8_t> CraftedBackup(const TDataEngine& engine, const std::string& table,
                                        const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files,
                                        std::uint32_t blob_fields) {
  // The layout is: the engine's signature digest, a u64 of 40100, a u64 of 0, an empty description
  // and a u32 table count of 1. Then comes the table name, and for each file its name, the BLOB
  // field count (first file only), a u64 size and the raw bytes. Every name has a one-byte length
  // prefix, and all integers are little-endian.
  std::vector<std::uint8_t> b(engine.SignatureDigest().begin(), engine.SignatureDigest().end());
  auto u64 = [&](std::uint64_t v) {
    std::uint8_t x[8];
    le::PutU64(x, v);
    b.insert(b.end(), x, x + 8);
  };
  auto u32 = [&](std::uint32_t v) {
    std::uint8_t x[4];
    le::PutU32(x, v);
    b.insert(b.end(), x, x + 4);
  };
  auto name = [&](const std::string& n) {
    b.push_back(static_cast<std::uint8_t>(n.size()));
    b.insert(b.end(), n.begin(), n.end());
  };
  u64(40100);
  u64(0);
  name("");
  u32(1);
  name(table);
  for (std::size_t k = 0; k < files.size(); ++k) {
    name(files[k].first);
    if (k == 0) u32(blob_fields);
    u64(files[k].second.size());
    b.insert(b.end(), files[k].second.begin(), files[k].second.end());
  }
  return b;
}

TEST_F(BackupTest, NamesFromTheFileNeverLeaveTheDirectoryNorTouchAnotherTable) {
  auto source = SourceFiles();
  const auto& dat = source.at("plain.dat");
  const auto& idx = source.at("plain.idx");
  ASSERT_TRUE(BackUp(0, {"people"}));
  ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"people"}));
  auto before = TargetFiles();
  struct Case {
    std::string Table, Data, Index;
  };
  // The cases cover names that climb out of the directory, use a subdirectory or a drive prefix,
  // or belong to another table, plus a table named "..".
  const std::vector<Case> cases = {
      {"plain", "plain.dat", "../plain.idx"},  {"plain", "plain.dat", "people.idx"},
      {"plain", "../plain.dat", "plain.idx"},  {"plain", "sub/plain.dat", "sub/plain.idx"},
      {"plain", "plain.dat", "c:plain.idx"},   {"plain", "plain.dat", ".."},
      {"plain", "people.dat", "people.idx"},   {"..", "...dat", "...idx"},
  };
  for (const Case& c : cases) {
    WriteBytes(BackupFile("crafted.bkp"), CraftedBackup(engine_, c.Table, {{c.Data, dat}, {c.Index, idx}}, 0));
    log_.clear();
    // The selection lists every table name used in the cases, so each refusal comes from the names
    // inside the file and not from the selection.
    EXPECT_FALSE(RestoreInto(*target_, BackupFile("crafted.bkp"), {"plain", "people", "..", "sub/plain"}))
        << c.Data << " " << c.Index;
    EXPECT_EQ(TargetFiles(), before) << c.Data << " " << c.Index;
    // No stray plain.idx.x may appear in the source directory either.
    EXPECT_FALSE(std::filesystem::exists(tmp_.Path("plain.idx.x")));
    EXPECT_EQ(SourceFiles(), source) << c.Data << " " << c.Index;
  }
  // The same files under proper names restore.
  WriteBytes(BackupFile("crafted.bkp"), CraftedBackup(engine_, "plain", {{"plain.dat", dat}, {"plain.idx", idx}}, 0));
  EXPECT_TRUE(RestoreInto(*target_, BackupFile("crafted.bkp"), {"plain"})) << ::testing::PrintToString(log_);
  EXPECT_EQ(FileBytes(tmp_.Path("target/plain.dat")), dat);
}

TEST_F(BackupTest, NameNotInTheBackupRestoresNothingAndSaysSo) {
  ASSERT_TRUE(BackUp(0, {"plain"}));
  // "people.dat" is taken as table people, which the backup lacks: the call still succeeds,
  // restores nothing and logs the absence.
  EXPECT_TRUE(RestoreInto(*target_, BackupFile(), {"people.dat"}));
  EXPECT_TRUE(TargetFiles().empty());
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Table people is not in the backup file"), log_.end());
}

TEST_F(BackupTest, RestoreReplacesAnOlderTableAndDropsItsStaleBlobFile) {
  ASSERT_TRUE(BackUp(1));
  auto source = SourceFiles();
  // The target holds a "plain" with a BLOB field and a changed "people".
  TTableStructure s;
  // This target plain has a memo field and therefore a .blb file. The backed-up plain has none, so
  // a full restore must remove it for the target to equal the source.
  s.Fields = {Field("c", FieldType::String, 1), Field("m", FieldType::Blob, 0, FieldSubtype::Memo)};
  CreateTable(*target_, "plain", s);
  ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"people"}));
  TDataCursor& c = Open({}, target_);
  Append(c, "zzz", 3, "changed");
  Close(c);
  ASSERT_NE(FileBytes(tmp_.Path("target/people.dat")), source.at("people.dat"));
  ASSERT_TRUE(RestoreInto(*target_, BackupFile()));
  EXPECT_EQ(TargetFiles(), source);
  // Optimize's copies of a table are not a restore's business.
  ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"people"}));
  // OptimizeTable returns the 32 records it kept and leaves people.dbk behind; a later restore of
  // people must not touch it.
  EXPECT_EQ(OptimizeTable(*target_, "people", "", false), 32u);
  auto kept = FileBytes(tmp_.Path("target/people.dbk"));
  ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"people"}));
  EXPECT_EQ(FileBytes(tmp_.Path("target/people.dbk")), kept);
}

TEST_F(BackupTest, TableInUseIsRefusedBeforeAnyTableIsReplaced) {
  ASSERT_TRUE(BackUp(0));
  ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"people", "secret"}));
  {
    TDataCursor& p = Open({}, target_);
    Append(p, "new", 5);
    p.Close();
  }
  TDataCursor& c = Open({}, target_, "secret");
  auto before = TargetFiles();
  log_.clear();
  // "people" comes before "secret" in the backup: it must not have been switched.
  EXPECT_FALSE(RestoreInto(*target_, BackupFile(), {"people", "secret"}));
  EXPECT_EQ(TargetFiles(), before);
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("# " + std::to_string(KORALT_OSEACCES)), std::string::npos) << Errors()[0];
  Close(c);
  // Another session's open, and another process's (the same sharing rules), likewise.
  TDataDirectory& other = other_.OpenDataDir("target", tmp_.Path("target"));
  TDataCursor& o = Open({}, &other, "people");
  EXPECT_FALSE(RestoreInto(*target_, BackupFile(), {"people"}));
  EXPECT_EQ(TargetFiles(), before);
  Close(o);
  EXPECT_TRUE(RestoreInto(*target_, BackupFile(), {"people"}));
}

TEST_F(BackupTest, BackupInsideATransactionIsRefusedAtOnceAndWritesNothing) {
  dir_->StartTrans();
  // A transaction on the source directory refuses the backup with one error. The restore from the
  // missing file also fails, and the output directory stays empty.
  EXPECT_FALSE(BackUp(0));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("# 11314"), std::string::npos) << Errors()[0];
  EXPECT_FALSE(RestoreInto(*dir_, BackupFile()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path("out")));
  dir_->RollbackTrans();
}

TEST_F(BackupTest, FailedBackupLeavesTheEarlierBackupOfThatNameIntact) {
  ASSERT_TRUE(BackUp(0, {"plain"}));
  auto earlier = FileBytes(BackupFile());
  // A table held exclusively elsewhere stops the second one half-way.
  TDataCursor& held = Open({.Exclusive = true}, &OtherDir(), "people");
  log_.clear();
  EXPECT_FALSE(BackUp(0, {"plain", "people"}));
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(FileBytes(BackupFile()), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.Path("out")), {}), 1);
  Close(held);
  // A missing table, a level out of range, and the backup file named as a table's file.
  EXPECT_FALSE(BackUp(0, {"plain", "nothing"}));
  EXPECT_FALSE(BackUp(10));
  auto plain = FileBytes(tmp_.Path("plain.dat"));
  EXPECT_FALSE(BackUp(0, {"plain"}, tmp_.Path("plain.dat")));
  EXPECT_EQ(FileBytes(tmp_.Path("plain.dat")), plain);
  EXPECT_EQ(FileBytes(BackupFile()), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.Path("out")), {}), 1);
}

TEST_F(BackupTest, EnciphersNothingAndNeedsNoPassword) {
  // A session that knows no password backs up and restores the enciphered table.
  TDataDirectory& other = other_.OpenDataDir("db", tmp_.Directory());
  ASSERT_TRUE(Backup(other, BackupFile(), "", {"secret"}, 9, Logged())) << ::testing::PrintToString(log_);
  TDataDirectory& other_target = other_.OpenDataDir("target", tmp_.Path("target"));
  ASSERT_TRUE(Restore(other_target, BackupFile(), {"secret"}, Logged()));
  EXPECT_EQ(FileBytes(tmp_.Path("target/secret.blb")), FileBytes(tmp_.Path("secret.blb")));
}

}  // namespace
}  // namespace koralt::testing

namespace koralt::testing {
namespace {

// A table in the Memory directory goes to a file on disk and is restored both into the disk target
// and, after it is deleted, back into memory. The values read from each side must match.
TEST_F(BackupTest, MemoryDatabaseBacksUpToDiskAndRestoresIntoMemory) {
  TDataDirectory& memory = session_.OpenDataDir("Memory");
  CreateTable(memory, "people", PeopleStructure());
  {
    TDataCursor& c = Open({}, &memory);
    Append(c, "m1", 1, "a memo in memory");
    Append(c, "m2", 2);
    Close(c);
  }
  ASSERT_TRUE(Backup(memory, BackupFile(), "", {"people"}, 6, Logged())) << ::testing::PrintToString(log_);
  ASSERT_TRUE(RestoreInto(*target_, BackupFile(), {"people"})) << ::testing::PrintToString(log_);
  EXPECT_EQ(ValuesIn(*target_).size(), 2u);
  DeleteTable(memory, "people");
  ASSERT_TRUE(RestoreInto(memory, BackupFile(), {"people"})) << ::testing::PrintToString(log_);
  auto values = ValuesIn(memory);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values.at("m1").Note, "a memo in memory");
  EXPECT_EQ(values, ValuesIn(*target_));
}

}  // namespace
}  // namespace koralt::testing

namespace koralt::testing {
namespace {

// A transaction open in another session's directory makes both backup and restore fail with error
// # 10229, and the earlier backup is left intact. Once that transaction rolls back, the backup
// succeeds again.
TEST_F(BackupTest, TransactionOfAnotherUserKeepsBackupAndRestoreOutWith10229) {
  ASSERT_TRUE(BackUp(0, {"plain"}));
  auto earlier = FileBytes(BackupFile());
  TDataDirectory& other = OtherDir();
  other.StartTrans();
  log_.clear();
  EXPECT_FALSE(BackUp(0, {"plain", "people"}));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("# 10229"), std::string::npos) << Errors()[0];
  EXPECT_EQ(FileBytes(BackupFile()), earlier);
  log_.clear();
  EXPECT_FALSE(RestoreInto(*dir_, BackupFile(), {"plain"}));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("# 10229"), std::string::npos) << Errors()[0];
  other.RollbackTrans();
  EXPECT_TRUE(BackUp(0, {"plain"}));
}

}  // namespace
}  // namespace koralt::testing
