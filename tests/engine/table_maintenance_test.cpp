// Creating, emptying, deleting, renaming and optimizing tables and adding
// and dropping indexes, on a table with memos, several indexes and
// deleted records.

#include <filesystem>

#include "maintenance_fixture.h"

namespace koralt::testing {
namespace {

// ----- structure validation -----

struct ValidationCase {
  std::string Name;
  std::function<void(TTableStructure&)> Change;
  std::uint16_t Code;
};

class StructureValidation : public MaintenanceTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(StructureValidation, RaisesItsCodeAndCreatesNothing) {
  TTableStructure s = PeopleStructure();
  GetParam().Change(s);
  try {
    CreateTable(*dir_, "other", s);
    if (GetParam().Code != 0) ADD_FAILURE() << "no error";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), GetParam().Code) << e.what();
  }
  EXPECT_EQ(std::filesystem::exists(tmp_.Path("other.dat")), GetParam().Code == 0);
}

TFieldDescriptor IntField(const std::string& name) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = FieldType::Integer;
  return f;
}

TIndexDefinition Index(const std::string& name, std::vector<std::int16_t> fields, bool unique = false) {
  TIndexDefinition d;
  d.Name = name;
  for (std::int16_t f : fields) d.Fields.push_back({f, false});
  d.Unique = unique;
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StructureValidation,
    ::testing::Values(
        ValidationCase{"Sound", [](TTableStructure&) {}, 0},
        ValidationCase{"UnknownLocale", [](TTableStructure& s) { s.Properties.LocaleId = 0x7FFF1234; }, 15878},
        ValidationCase{"NoFields", [](TTableStructure& s) { s.Fields.clear(); s.Indexes.clear(); s.Primary.reset(); s.TextIndexFields.clear(); }, 9492},
        ValidationCase{"TooManyFields",
                       [](TTableStructure& s) {
                         while (s.Fields.size() < 1025) s.Fields.push_back(IntField("f" + std::to_string(s.Fields.size())));
                       },
                       9492},
        ValidationCase{"PageSize1000", [](TTableStructure& s) { s.Properties.IndexPageSize = 1000; }, 9487},
        ValidationCase{"ThirtyOneIndexes",
                       [](TTableStructure& s) {
                         s.Indexes.clear();
                         for (int i = 0; i < 31; ++i) s.Indexes.push_back(Index("i" + std::to_string(i), {kAge}));
                       },
                       9487},
        ValidationCase{"BlockSize60Rounds", [](TTableStructure& s) { s.Properties.BlobBlockSize = 60; }, 0},
        ValidationCase{"BlockSizeTooLarge", [](TTableStructure& s) { s.Properties.BlobBlockSize = 70000; }, 9498},
        ValidationCase{"FieldNamedRecordId", [](TTableStructure& s) { s.Fields.push_back(IntField("recordid")); }, 10038},
        ValidationCase{"FieldNameRepeated", [](TTableStructure& s) { s.Fields.push_back(IntField("AGE")); }, 10038},
        ValidationCase{"FieldNameStartsWithDigit", [](TTableStructure& s) { s.Fields.push_back(IntField("9a")); }, 10038},
        ValidationCase{"StringWithoutLength", [](TTableStructure& s) { s.Fields[1].Length = 0; }, 10000},
        ValidationCase{"CompressionOnInteger", [](TTableStructure& s) { s.Fields[2].Compression = 3; }, 10000},
        ValidationCase{"BadDefault", [](TTableStructure& s) { s.Fields[2].DefaultValue = "abc"; }, 10006},
        ValidationCase{"IndexNameStartsWithDigit", [](TTableStructure& s) { s.Indexes[0].Name = "1x"; }, 10022},
        ValidationCase{"IndexNameRepeated", [](TTableStructure& s) { s.Indexes[1].Name = "BYID"; }, 10027},
        ValidationCase{"IndexOnUnknownField", [](TTableStructure& s) { s.Indexes[0].Fields = {{40, false}}; }, 10023},
        ValidationCase{"IndexOnMemo", [](TTableStructure& s) { s.Indexes[0].Fields = {{kNote, false}}; }, 12292},
        ValidationCase{"KeyTooLong",
                       [](TTableStructure& s) {
                         s.Fields[1].Length = 400;
                         s.Properties.IndexPageSize = 1024;
                       },
                       10026}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.Name; });

// ----- create, empty, delete, rename -----

TEST_F(MaintenanceTest, CreateRefusesAnExistingTableUnlessOverwriteIsAsked) {
  Fill(10);
  try {
    CreateTable(*dir_, "people", PeopleStructure());
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_TABLEEXISTS);
  }
  EXPECT_EQ(Values().size(), 8U);
  // A structure that fails its checks leaves the old table whole.
  TTableStructure bad = PeopleStructure();
  bad.Fields[1].Length = 0;
  EXPECT_THROW(CreateTable(*dir_, "people", bad, true), EKORALTEngineError);
  EXPECT_EQ(Values().size(), 8U);
  CreateTable(*dir_, "people", PeopleStructure(), true);
  EXPECT_TRUE(Values().empty());
  EXPECT_FALSE(std::filesystem::exists(File(".dbk")));
  EXPECT_FALSE(std::filesystem::exists(File(kSwapJournalExtension)));
  ExpectSound();
}

TEST_F(MaintenanceTest, EmptyKeepsTheStructureAndTheTextParameters) {
  {
    TDataCursor& c = Open({.Exclusive = true});
    TTextIndexParams params = c.Table().IndexFile().ReadTextParams();
    params.StopWords = {"ZEBRA"};
    c.Table().IndexFile().WriteTextParams(params);
    Close(c);
  }
  Fill(10);
  EmptyTable(*dir_, "people");
  EXPECT_TRUE(Values().empty());
  TDataCursor& c = Open({.Exclusive = true});
  EXPECT_EQ(c.Table().IndexFile().ReadTextParams().StopWords, std::vector<std::string>{"ZEBRA"});
  EXPECT_EQ(c.Table().IndexFile().SecondaryCount(), 2U);
  Append(c, "new", 3, "after emptying");
  ExpectConsistent(c.Table());
  Close(c);
}

TEST_F(MaintenanceTest, RenameRefusesAnExistingTargetAndMovesAllFiles) {
  Fill(10);
  auto before = Values();
  std::ofstream(tmp_.Path("taken.blb")) << "stray";
  try {
    RenameTable(*dir_, "people", "taken");
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_TABLEEXISTS);
  }
  EXPECT_EQ(Values(), before);
  RenameTable(*dir_, "people", "folk");
  EXPECT_FALSE(dir_->TableExists("people"));
  for (const char* ext : {".dat", ".idx", ".blb"}) EXPECT_TRUE(std::filesystem::exists(tmp_.Path(std::string("folk") + ext)));
  RenameTable(*dir_, "folk", "people");
  EXPECT_EQ(Values(), before);
  DeleteTable(*dir_, "people");
  EXPECT_FALSE(dir_->TableExists("people"));
  EXPECT_FALSE(std::filesystem::exists(File(".blb")));
}

TEST_F(MaintenanceTest, MaintenanceIsRefusedInsideATransaction) {
  dir_->StartTrans();
  try {
    OptimizeTable(*dir_, "people", "", true);
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_INTRANS);
  }
  dir_->RollbackTrans();
}

// ----- optimize -----

TEST_F(MaintenanceTest, OptimizeRewritesInIndexOrderWithoutDeletedRecords) {
  Fill();
  auto before = Values();
  std::int32_t last_id = 0, last_auto = 0;
  {
    TDataCursor& c = Open();
    last_id = c.Table().DataFile().LastRecordId();
    last_auto = c.Table().DataFile().LastAutoInc();
    Close(c);
  }
  std::vector<int> percents;
  TMaintenanceCallbacks progress{{}, [&](const std::string&, int p) { percents.push_back(p); }};
  EXPECT_EQ(OptimizeTable(*dir_, "people", "byAge", false, progress), before.size());
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(Values(), before);
  for (const char* ext : {".dbk", ".ibk", ".bbk"}) EXPECT_TRUE(std::filesystem::exists(File(ext))) << ext;
  EXPECT_FALSE(std::filesystem::exists(File(kSwapJournalExtension)));
  TDataCursor& c = Open({.Exclusive = true, .Internal = true});
  TDataFile& data = c.Table().DataFile();
  EXPECT_EQ(data.PhysicalRecordCount(), before.size());
  EXPECT_EQ(data.FirstFreeRecord(), 0);
  EXPECT_EQ(data.LastRecordId(), last_id);
  EXPECT_EQ(data.LastAutoInc(), last_auto);
  // Physical order is the order of the chosen index.
  std::vector<std::uint8_t> buffer(c.RecordSize());
  std::int16_t previous = -1;
  c.SetToBegin();
  while (c.GetNextRecord(buffer.data()) == 0) {
    std::int16_t age = Fields(c).Small(buffer, kAge);
    EXPECT_LE(previous, age);
    previous = age;
  }
  ExpectConsistent(c.Table());
  Close(c);
}

TEST_F(MaintenanceTest, OptimizeWithoutBackupLeavesNoCopies) {
  Fill();
  auto before = Values();
  OptimizeTable(*dir_, "people", "", true);
  EXPECT_EQ(Values(), before);
  for (const char* ext : {".dbk", ".ibk", ".bbk"}) EXPECT_FALSE(std::filesystem::exists(File(ext))) << ext;
  ExpectSound();
}

TEST_F(MaintenanceTest, OptimizeTwiceGivesTheSameBytes) {
  Fill();
  OptimizeTable(*dir_, "people", "", true);
  auto data = FileBytes(File(".dat"));
  auto index = FileBytes(File(".idx"));
  auto blob = FileBytes(File(".blb"));
  OptimizeTable(*dir_, "people", "", true);
  // The header's change counter and write time may move; the records,
  // index pages and BLOB blocks may not.
  auto tail = [](const std::vector<std::uint8_t>& v) { return std::vector<std::uint8_t>(v.begin() + 512, v.end()); };
  EXPECT_EQ(tail(FileBytes(File(".dat"))), tail(data));
  EXPECT_EQ(FileBytes(File(".idx")).size(), index.size());
  EXPECT_EQ(tail(FileBytes(File(".blb"))), tail(blob));
}

TEST_F(MaintenanceTest, OptimizeGivesTheSameTableWhateverItsWindow) {
  Fill();
  const auto before = Values();
  const std::uint32_t length = Layout().Length;
  const std::vector<std::string> extensions = {".dat", ".idx", ".blb"};
  for (const std::string& ext : extensions) std::filesystem::copy_file(File(ext), File(ext + ".orig"));
  struct TRestoreWindow {
    std::uint32_t Saved = OptimizeWindowBytes;
    ~TRestoreWindow() { OptimizeWindowBytes = Saved; }
  } restore;
  auto tail = [](const std::vector<std::uint8_t>& v) { return std::vector<std::uint8_t>(v.begin() + 512, v.end()); };
  std::vector<std::uint8_t> data, blob;
  // One window for everything, one record at a time, and windows that do
  // not divide the records evenly.
  for (std::uint32_t window : {64u << 20, 1u, 3 * length}) {
    SCOPED_TRACE(window);
    for (const std::string& ext : extensions) {
      std::filesystem::copy_file(File(ext + ".orig"), File(ext), std::filesystem::copy_options::overwrite_existing);
    }
    OptimizeWindowBytes = window;
    EXPECT_EQ(OptimizeTable(*dir_, "people", "byAge", true), before.size());
    EXPECT_EQ(Values(), before);
    ExpectSound();
    if (data.empty()) {
      data = tail(FileBytes(File(".dat")));
      blob = tail(FileBytes(File(".blb")));
    } else {
      EXPECT_EQ(tail(FileBytes(File(".dat"))), data);
      EXPECT_EQ(tail(FileBytes(File(".blb"))), blob);
    }
  }
}

TEST_F(MaintenanceTest, OptimizeThroughAnIndexThatMissesRecordsChangesNothing) {
  Fill();
  {
    // Take one entry out of the age index.
    TDataCursor& c = Open({.Exclusive = true});
    auto entries = EntriesOf(c.Table(), 2);
    TBTree tree(c.Table().IndexFile(), 2, 0);
    ASSERT_TRUE(tree.Delete(entries[3].Key));
    Close(c);
  }
  auto data = FileBytes(File(".dat"));
  try {
    OptimizeTable(*dir_, "people", "byAge", true);
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_INDEXCORRUPT);
  }
  EXPECT_EQ(FileBytes(File(".dat")), data);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.Directory()), {}), 4)
      << "only the table and the lock file remain";
}

TEST_F(MaintenanceTest, OptimizeAnUnknownIndexRaises) {
  Fill(5);
  try {
    OptimizeTable(*dir_, "people", "nothing", true);
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_INVALIDINDEXNAME);
  }
}

TEST_F(MaintenanceTest, OptimizeKeepsAMemoryTable) {
  TDataDirectory& memory = session_.OpenDataDir("Memory", "");
  TDataTable& t = memory.CreateTable("m", PeopleStructure());
  memory.CloseTable(t);
  {
    TDataCursor c(memory);
    c.Open("m", {.Exclusive = true});
    for (int i = 0; i < 12; ++i) Append(c, Code(i), static_cast<std::int16_t>(i), i % 2 ? "memo" : "");
    c.Close();
  }
  EXPECT_EQ(OptimizeTable(memory, "m", "byAge", false), 12U);
  TDataCursor c(memory);
  c.Open("m", {.Exclusive = true});
  EXPECT_EQ(c.GetRecordCount(), 12U);
  ExpectConsistent(c.Table());
  c.Close();
}

// ----- indexes -----

TEST_F(MaintenanceTest, AddingAUniqueIndexOverDuplicatesLeavesNoIndex) {
  Fill();
  auto index = FileBytes(File(".idx"));
  TIndexDefinition by_age = Index("ageUnique", {kAge}, true);
  try {
    AddSecondaryIndex(*dir_, "people", by_age);
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_KEYVIOL);
  }
  // Not even the header's change counter moves.
  EXPECT_EQ(FileBytes(File(".idx")), index);
  TDataCursor& c = Open();
  EXPECT_EQ(c.Table().IndexFile().SlotByName("ageUnique"), -1);
  Close(c);
  EXPECT_EQ(VerifyTable(*dir_, "people"), true);
}

TEST_F(MaintenanceTest, AddAndDeleteIndexes) {
  Fill();
  auto before = Values();
  AddSecondaryIndex(*dir_, "people", Index("byCodeAge", {kCode, kAge}, true));
  ExpectSound();
  {
    TDataCursor& c = Open();
    c.SetIndexName("byCodeAge");
    EXPECT_EQ(c.GetRecordCount(), before.size());
    Close(c);
  }
  try {
    DeleteIndex(*dir_, "people", "nope");
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_INVALIDINDEXNAME);
  }
  DeleteIndex(*dir_, "people", "byId");
  ExpectSound();
  DeleteAllIndexes(*dir_, "people");
  {
    TDataCursor& c = Open();
    EXPECT_EQ(c.Table().IndexFile().SecondaryCount(), 0U);
    Close(c);
  }
  EXPECT_EQ(Values(), before);
  ExpectSound();
}

TEST_F(MaintenanceTest, AddPrimaryIndexOverRecordsWithoutOne) {
  TTableStructure s = PeopleStructure();
  s.Primary.reset();
  CreateTable(*dir_, "plain", s);
  {
    TDataCursor& c = Open({.Exclusive = true}, nullptr, "plain");
    for (int i = 0; i < 20; ++i) Append(c, Code(i), static_cast<std::int16_t>(i % 5), i % 4 ? "" : "memo");
    Close(c);
  }
  EXPECT_THROW(AddPrimaryIndex(*dir_, "plain", Index("", {kAge}, true)), EKORALTEngineError);
  AddPrimaryIndex(*dir_, "plain", Index("", {kCode}, true));
  TDataCursor& c = Open({.Exclusive = true}, nullptr, "plain");
  EXPECT_EQ(c.GetRecordCount(), 20U);
  ExpectConsistent(c.Table());
  Close(c);
}

}  // namespace
}  // namespace koralt::testing

namespace koralt::testing {
namespace {

TEST_F(MaintenanceTest, CreateWithOverwriteRefusesATableInUse) {
  Fill(10);
  TDataCursor& reader = Open({}, &OtherDir());
  try {
    CreateTable(*dir_, "people", PeopleStructure(), true);
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_OSEACCES);
  }
  EXPECT_EQ(reader.GetRecordCount(), 8U);
  Close(reader);
  EXPECT_EQ(Values().size(), 8U);
  EXPECT_FALSE(std::filesystem::exists(File(kSwapJournalExtension)));
}

}  // namespace
}  // namespace koralt::testing
