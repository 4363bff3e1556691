// Altering the "people" table (memos, several indexes, deleted records):
// fields added, dropped, moved and retyped, indexes changed, names changed
// in place, and the data-loss callback asked where values do not fit.

#include <filesystem>

#include "engine/maintenance/table_alter_convert.h"
#include "storage/records/record_defaults.h"
#include "maintenance_fixture.h"

namespace koralt::testing {
namespace {

// One call of the data-loss callback: its cause and the context name it gave (a field or an
// index). Comparing by value lets a test state the whole list of reports as one vector.
struct Loss {
  TDataLossCause Cause;
  std::string Context;
  bool operator==(const Loss&) const = default;
};

// Prints the cause as its integer so gtest can show a mismatching Loss.
std::ostream& operator<<(std::ostream& out, const Loss& l) {
  return out << static_cast<int>(l.Cause) << ":" << l.Context;
}

// Only name, type and length are set; every other member keeps its default, so callers add
// DefaultValue or SubType themselves.
TFieldDescriptor NewField(const std::string& name, FieldType type, std::uint16_t length = 0) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = type;
  f.Length = length;
  return f;
}

class AlterTest : public MaintenanceTest {
protected:
  // Every live record as field name -> text (memos by their text), by
  // RecordID.
  using Row = std::map<std::string, std::string>;
  // Reads from the start until GetNextRecord returns nonzero and keys each row by its RecordID.
  // Before-and-after comparisons therefore match records by ID and not by position.
  std::map<std::int32_t, Row> Rows(const std::string& table = "people") {
    TDataCursor& c = Open({}, nullptr, table);
    std::map<std::int32_t, Row> rows;
    // One buffer, sized by the cursor's RecordSize, is reused for every record.
    std::vector<std::uint8_t> buffer(c.RecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == 0) {
      Row row;
      for (const TFieldDescriptor& f : c.Table().DataFile().FieldList().Fields()) {
        if (f.DataType == FieldType::Blob) {
          // OpenBlob gives the stored size, and only a nonzero size is read. Each opened BLOB is
          // freed before the next field, so an empty memo comes back as "".
          std::uint32_t size = c.OpenBlob(f.FieldNo, buffer.data(), TDataCursor::kBlobRead);
          std::string text(size, '\0');
          if (size > 0) c.ReadBlob(f.FieldNo, buffer.data(), 0, size, reinterpret_cast<std::uint8_t*>(text.data()));
          c.FreeBlob(f.FieldNo, buffer.data());
          row[f.FieldName] = text;
        } else {
          row[f.FieldName] = maintenance::ValueText(f, buffer);
        }
      }
      rows[RecordIdOf(buffer)] = row;
    }
    Close(c);
    return rows;
  }

  // Every file of the directory with its bytes (the lock file aside: its
  // slots record who opened what).
  std::map<std::string, std::vector<std::uint8_t>> Files() const {
    // Comparing two of these maps shows whether any file in the directory was added, removed or
    // changed.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.Directory())) {
      if (entry.path().filename() == "koralt.lck") continue;
      files[entry.path().filename().string()] = FileBytes(entry.path().string());
    }
    return files;
  }

  // Keeps collecting across AlterTable calls until a test clears it, as the unique-index test does
  // between its two runs.
  std::vector<Loss> losses_;
  // Records each loss; sets StopAsking at report `stop_asking_at` and
  // leaves Continue false at report `stop_at` (0: never).
  TDataLossCallback Recorder(std::size_t stop_asking_at = 0, std::size_t stop_at = 0) {
    // The counts are compared after push_back, so they are 1-based: with Recorder(3), stop_asking
    // is set on the third report, and with Recorder(0, 3), go_on is cleared on the third. A 0
    // never matches because the size is at least 1 by then.
    return [this, stop_asking_at, stop_at](TDataLossCause cause, const std::string& context, bool& go_on,
                                           bool& stop_asking) {
      losses_.push_back({cause, context});
      if (losses_.size() == stop_asking_at) stop_asking = true;
      if (losses_.size() == stop_at) go_on = false;
    };
  }
};

// ----- dropping, adding, moving -----

TEST_F(AlterTest, DroppingAFieldIsReportedOncePerRecordUntilStopAsking) {
  Fill();
  auto before = Rows();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  DropStructureField(s, "age");
  // Once stop_asking is set on the third report, no further reports come, so exactly three
  // dlFieldDeletion entries are expected.
  EXPECT_EQ(AlterTable(*dir_, "people", s, false, Recorder(3)), TAlterOutcome::Rewritten);
  EXPECT_EQ(losses_, std::vector<Loss>(3, Loss{TDataLossCause::dlFieldDeletion, "age"}));
  auto after = Rows();
  ASSERT_EQ(after.size(), before.size());
  // Each old row minus its "age" entry must equal the new row with the same ID.
  for (auto& [id, row] : before) {
    row.erase("age");
    EXPECT_EQ(after[id], row) << id;
  }
  TDataCursor& c = Open({.Exclusive = true});
  EXPECT_EQ(c.Table().IndexFile().SecondaryCount(), 1U) << "the index on age goes with it";
  // The rewrite copies only live records, so the physical count equals the number of rows read
  // before.
  EXPECT_EQ(c.Table().DataFile().PhysicalRecordCount(), before.size());
  ExpectConsistent(c.Table());
  Close(c);
  for (const char* ext : {".dbk", ".ibk", ".bbk"}) EXPECT_TRUE(std::filesystem::exists(File(ext))) << ext;
  EXPECT_TRUE(VerifyTable(*dir_, "people"));
}

TEST_F(AlterTest, StoppingAtTheThirdReportLeavesEveryFileAsItWas) {
  Fill();
  auto files = Files();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  DropStructureField(s, "age");
  // The third report clears go_on, so AlterTable returns Stopped; the byte snapshot shows that no
  // file was changed, added or left behind.
  EXPECT_EQ(AlterTable(*dir_, "people", s, true, Recorder(0, 3)), TAlterOutcome::Stopped);
  EXPECT_EQ(losses_.size(), 3U);
  EXPECT_EQ(Files(), files);
}

TEST_F(AlterTest, AFieldAddedInFrontLeavesEveryValueUnderItsName) {
  Fill();
  auto before = Rows();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  TFieldDescriptor extra = NewField("extra", FieldType::Integer);
  extra.DefaultValue = "7";
  // At position 1 the new field goes in front of the others, so every old field number rises by
  // one, and the index keys must follow.
  InsertStructureField(s, extra, 1);
  EXPECT_EQ(AlterTable(*dir_, "people", s, true, Recorder()), TAlterOutcome::Rewritten);
  EXPECT_TRUE(losses_.empty());
  auto after = Rows();
  ASSERT_EQ(after.size(), before.size());
  for (auto& [id, row] : before) {
    // Every existing record receives the DefaultValue "7" in the new field.
    row["extra"] = "7";
    EXPECT_EQ(after[id], row) << id;
  }
  TDataCursor& c = Open({.Exclusive = true});
  // The indexes follow their fields to their new numbers.
  EXPECT_EQ(c.Table().IndexFile().Descriptor(kPrimarySlot).KeyFields(), std::vector<std::int16_t>{kCode + 1});
  EXPECT_EQ(c.Table().IndexFile().Descriptor(kTextSlot).KeyFields(), std::vector<std::int16_t>{kNote + 1});
  ExpectConsistent(c.Table());
  Close(c);
}

TEST_F(AlterTest, FieldsSwappedInPlaceKeepTheirValues) {
  Fill(12);
  auto before = Rows();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  std::swap(s.Fields[2], s.Fields[3]);  // age and born
  // After the swap, age sits at born's old number, so index keys on kAge are pointed at kBorn.
  // Rows compares by name, so the values still match.
  for (TIndexDefinition& d : s.Indexes) {
    for (TIndexKeyField& k : d.Fields) {
      if (k.FieldNo == kAge) k.FieldNo = kBorn;
    }
  }
  EXPECT_EQ(AlterTable(*dir_, "people", s, true), TAlterOutcome::Rewritten);
  EXPECT_EQ(Rows(), before);
  ExpectSound();
}

TEST_F(AlterTest, AnOriginUsedTwiceIsRefused) {
  Fill(5);
  auto files = Files();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  // Two fields now name kAge as their origin, which AlterTable refuses with KORALT_INVALIDFLDTYPE
  // before touching any file.
  s.Fields[3].TableFieldNo = kAge;
  try {
    AlterTable(*dir_, "people", s, true);
    // Reached only if AlterTable did not throw.
    ADD_FAILURE();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_INVALIDFLDTYPE);
  }
  EXPECT_EQ(Files(), files);
}

// ----- retyping -----

struct RetypeCase {
  // Values are the text forms stored before the change, and Expected is the text read back
  // afterward, where "" means empty. Reports is the number of dlFieldConversion reports expected.
  std::string Name;
  TFieldDescriptor From;
  std::vector<std::string> Values;  // stored through the text forms
  TFieldDescriptor To;
  std::vector<std::string> Expected;
  std::size_t Reports;
};

class AlterRetype : public AlterTest, public ::testing::WithParamInterface<RetypeCase> {};

// Builds a table "vals" with integer key k as field 1 and the primary key, and the field under
// test renamed "v" as field 2.
TEST_P(AlterRetype, ValuesConvertAndWhatDoesNotFitIsReported) {
  const RetypeCase& p = GetParam();
  TTableStructure s;
  TFieldDescriptor key = NewField("k", FieldType::Integer);
  s.Fields = {key, p.From};
  s.Fields[1].FieldName = "v";
  TIndexDefinition primary;
  primary.Fields = {{1, false}};
  s.Primary = primary;
  s.Properties.BlobBlockSize = 64;
  CreateTable(*dir_, "vals", s);
  {
    TDataCursor& c = Open({.Exclusive = true}, nullptr, "vals");
    const TFieldList& fields = c.Table().DataFile().FieldList();
    // Record i gets key i. Values are then read in RecordID order, which the Expected lists follow
    // as append order.
    for (std::size_t i = 0; i < p.Values.size(); ++i) {
      std::vector<std::uint8_t> buffer(c.RecordSize());
      c.InitRecord(buffer.data());
      Fields(c).SetInt(buffer, 1, static_cast<std::int32_t>(i));
      const TFieldDescriptor& v = *fields.FieldByNumber(2);
      if (v.DataType == FieldType::Blob) {
        c.OpenBlob(2, buffer.data(), TDataCursor::kBlobWrite);
        c.WriteBlob(2, buffer.data(), 0, static_cast<std::uint32_t>(p.Values[i].size()),
                    reinterpret_cast<const std::uint8_t*>(p.Values[i].data()));
      } else if (v.DataType == FieldType::String) {
        Fields(c).SetText(buffer, 2, p.Values[i]);
      } else if (!p.Values[i].empty()) {
        auto bytes = EncodeValueText(v, p.Values[i], TCurrentValues{});
        ASSERT_TRUE(bytes.has_value()) << p.Values[i];
        WriteField(v, buffer, *bytes, 0);
      }
      c.AppendRecord(buffer.data());
    }
    Close(c);
  }
  TTableStructure altered = AlterableStructureOf(*dir_, "vals");
  TFieldDescriptor to = p.To;
  to.FieldName = "v";
  // Origin 2 makes the new "v" a conversion of the old field, not a new empty one.
  to.TableFieldNo = 2;
  altered.Fields[1] = to;
  EXPECT_EQ(AlterTable(*dir_, "vals", altered, true, Recorder()), TAlterOutcome::Rewritten);
  EXPECT_EQ(losses_, std::vector<Loss>(p.Reports, Loss{TDataLossCause::dlFieldConversion, "v"}));
  auto rows = Rows("vals");
  std::vector<std::string> got;
  // Only "v" is compared.
  for (auto& [id, row] : rows) got.push_back(row["v"]);
  EXPECT_EQ(got, p.Expected);
}

TFieldDescriptor Typed(FieldType type, std::uint16_t length = 0, FieldSubtype sub = FieldSubtype::None) {
  TFieldDescriptor f = NewField("v", type, length);
  f.SubType = sub;
  return f;
}

// IntegerToSmallInt: 70000 and -40000 do not fit, so they become empty with two reports, while the
// stored empty stays empty without a report. FloatToInteger: 1.9 becomes 1 and -2.5 becomes -2,
// and 1E20 is out of range, giving one report. TextShortened cuts "abcdef" to "abcd" with no
// report. DateToTime has no time to keep, so it is reported. MemoToText carries no memo text over,
// and only the non-empty memo is reported.
INSTANTIATE_TEST_SUITE_P(
    Conversions, AlterRetype,
    ::testing::Values(
        RetypeCase{"IntegerToSmallIntOutOfRange", Typed(FieldType::Integer), {"1", "70000", "-5", "-40000", ""},
                   Typed(FieldType::SmallInt), {"1", "", "-5", "", ""}, 2},
        RetypeCase{"TextToInteger", Typed(FieldType::String, 10), {"12", "abc", "-7"}, Typed(FieldType::Integer),
                   {"12", "", "-7"}, 1},
        RetypeCase{"SmallIntToText", Typed(FieldType::SmallInt), {"5", "-3"}, Typed(FieldType::String, 6),
                   {"5", "-3"}, 0},
        RetypeCase{"FloatToInteger", Typed(FieldType::Float), {"1.9", "-2.5", "1E20"}, Typed(FieldType::Integer),
                   {"1", "-2", ""}, 1},
        RetypeCase{"IntegerToWordNegative", Typed(FieldType::Integer), {"65535", "-1"}, Typed(FieldType::Word),
                   {"65535", ""}, 1},
        RetypeCase{"IntegerToBcd", Typed(FieldType::Integer), {"12", "-3"}, Typed(FieldType::Bcd), {"12", "-3"}, 0},
        RetypeCase{"TextShortened", Typed(FieldType::String, 10), {"abcdef", "xy"}, Typed(FieldType::String, 4),
                   {"abcd", "xy"}, 0},
        RetypeCase{"DateToTimestamp", Typed(FieldType::Date), {"2024-02-29"}, Typed(FieldType::Timestamp),
                   {"2024-02-29 00:00"}, 0},
        RetypeCase{"TimestampToTime", Typed(FieldType::Timestamp), {"2024-02-29 10:30"}, Typed(FieldType::Time),
                   {"10:30"}, 0},
        RetypeCase{"DateToTime", Typed(FieldType::Date), {"2024-02-29"}, Typed(FieldType::Time), {""}, 1},
        RetypeCase{"MemoToText", Typed(FieldType::Blob, 0, FieldSubtype::Memo), {"long text", ""},
                   Typed(FieldType::String, 20), {"", ""}, 1},
        RetypeCase{"TextToMemo", Typed(FieldType::String, 20), {"some words", ""},
                   Typed(FieldType::Blob, 0, FieldSubtype::Memo), {"some words", ""}, 0}),
    [](const ::testing::TestParamInfo<RetypeCase>& info) { return info.param.Name; });

// ----- constraints and keys -----

TEST_F(AlterTest, ARecordThatBreaksANewConstraintIsReportedAndLeftOut) {
  Fill();
  auto before = Rows();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  // Every record with an age above 20 fails the new check: each gives one dlValidityCheckFail
  // report and is left out of the rewritten table.
  s.Fields[kAge - 1].MaxValue = "20";
  EXPECT_EQ(AlterTable(*dir_, "people", s, true, Recorder()), TAlterOutcome::Rewritten);
  std::size_t over = 0;
  for (auto& [id, row] : before) over += std::stoi(row["age"]) > 20 ? 1 : 0;
  // Guards against Fill producing no age above 20, in which case the test would prove nothing.
  ASSERT_GT(over, 0U);
  EXPECT_EQ(losses_, std::vector<Loss>(over, Loss{TDataLossCause::dlValidityCheckFail, "age"}));
  EXPECT_EQ(Rows().size(), before.size() - over);
  ExpectSound();
}

TEST_F(AlterTest, ANewUniqueIndexOverEqualKeysReportsKeyViolations) {
  Fill();
  auto files = Files();
  auto before = Rows();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  TIndexDefinition unique_age;
  unique_age.Name = "ageUnique";
  unique_age.Fields = {{kAge, false}};
  unique_age.Unique = true;
  s.Indexes.push_back(unique_age);
  // Stopped at the first report: nothing changes.
  EXPECT_EQ(AlterTable(*dir_, "people", s, true, Recorder(0, 1)), TAlterOutcome::Stopped);
  EXPECT_EQ(Files(), files);
  losses_.clear();
  // Let through: the later records with an age already seen are left out,
  // and the old table stays as the backup.
  EXPECT_EQ(AlterTable(*dir_, "people", s, false, Recorder()), TAlterOutcome::Rewritten);
  // The first record of each age stays and every later one is a key violation. For example, ages
  // 5, 5 and 7 give 3 - 2 = 1 report and 2 rows kept.
  std::set<std::string> ages;
  for (auto& [id, row] : before) ages.insert(row["age"]);
  EXPECT_EQ(losses_.size(), before.size() - ages.size());
  for (const Loss& l : losses_) EXPECT_EQ(l, (Loss{TDataLossCause::dlKeyViolation, "ageUnique"}));
  EXPECT_EQ(Rows().size(), ages.size());
  EXPECT_TRUE(std::filesystem::exists(File(".dbk")));
  EXPECT_TRUE(VerifyTable(*dir_, "people"));
  ExpectSound();
}

TEST_F(AlterTest, ANewFieldAndANewPrimaryKeyOverEqualValuesAreChecked) {
  Fill();
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  InsertStructureField(s, NewField("extra", FieldType::Integer));
  TIndexDefinition primary;
  primary.Fields = {{kAge, false}};
  s.Primary = primary;
  // Recorder(1) stops the asking after the first duplicate age, so exactly one report named
  // "Primary" arrives and the rewrite still completes.
  EXPECT_EQ(AlterTable(*dir_, "people", s, true, Recorder(1)), TAlterOutcome::Rewritten);
  ASSERT_EQ(losses_.size(), 1U);
  EXPECT_EQ(losses_[0], (Loss{TDataLossCause::dlKeyViolation, "Primary"}));
  EXPECT_TRUE(VerifyTable(*dir_, "people"));
}

TEST_F(AlterTest, AnIntegerBecomingAutoIncContinuesAboveItsValues) {
  Fill(30);
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  // "id" loses its AutoInc subtype, takes values up to 500, then gets it back.
  s.Fields[kId - 1].SubType = FieldSubtype::None;
  // With the subtype removed, the literal id 500 can be stored.
  AlterTable(*dir_, "people", s, true);
  {
    TDataCursor& c = Open({.Exclusive = true});
    auto buffer = NewPerson(c, "big", 3);
    Fields(c).SetInt(buffer, kId, 500);
    c.AppendRecord(buffer.data());
    Close(c);
  }
  s = AlterableStructureOf(*dir_, "people");
  s.Fields[kId - 1].SubType = FieldSubtype::AutoInc;
  // Rewriting with AutoInc again must start the counter above the highest stored value, so after
  // 500 the next append gets 501.
  EXPECT_EQ(AlterTable(*dir_, "people", s, true), TAlterOutcome::Rewritten);
  TDataCursor& c = Open({.Exclusive = true});
  auto buffer = Append(c, "next", 4);
  EXPECT_EQ(Fields(c).Int(buffer, kId), 501);
  Close(c);
}

// ----- the lighter ways -----

TEST_F(AlterTest, ChangingOnlyAnIndexRebuildsIndexesAndKeepsTheRecords) {
  Fill();
  auto before = Rows();
  auto data = FileBytes(File(".dat"));
  auto blob = FileBytes(File(".blb"));
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  // Indexes[1] of the structure is slot 2 in the index file, as the checks below read it.
  s.Indexes[1].Fields = {{kBorn, false}, {kAge, true}};
  // The stop word and space separator are passed as the last argument and read back through
  // ReadTextParams.
  TTextIndexParams params;
  params.StopWords = {"NOTE"};
  params.SpaceChars.set(' ');
  // Only the indexes change, so the outcome is IndexesRebuilt, and the first 512 bytes of the data
  // file are left out of the byte comparison.
  EXPECT_EQ(AlterTable(*dir_, "people", s, false, {}, {}, params), TAlterOutcome::IndexesRebuilt);
  EXPECT_EQ(Rows(), before);
  // Deleted records and BLOB blocks stay where they were.
  auto tail = [](const std::vector<std::uint8_t>& v) { return std::vector<std::uint8_t>(v.begin() + 512, v.end()); };
  EXPECT_EQ(tail(FileBytes(File(".dat"))), tail(data));
  EXPECT_EQ(FileBytes(File(".blb")), blob);
  EXPECT_TRUE(std::filesystem::exists(File(".ibk")));
  TDataCursor& c = Open({.Exclusive = true});
  EXPECT_EQ(c.Table().IndexFile().Descriptor(2).KeyFields(), (std::vector<std::int16_t>{kBorn, kAge}));
  EXPECT_EQ(c.Table().IndexFile().ReadTextParams().StopWords, std::vector<std::string>{"NOTE"});
  ExpectConsistent(c.Table());
  Close(c);
}

TEST_F(AlterTest, NamesAndDescriptionsAreWrittenInPlace) {
  Fill(10);
  auto before = Rows();
  auto index = FileBytes(File(".idx"));
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  s.Fields[kAge - 1].FieldName = "years";
  s.Fields[kAge - 1].Description = "age in years";
  s.Indexes[1].Name = "byYears";
  s.Properties.Description = "the people";
  s.Properties.UserMajorVersion = 3;
  // Only names, descriptions and the user version change, so AlterTable writes them InPlace and
  // makes no .dbk backup.
  EXPECT_EQ(AlterTable(*dir_, "people", s, false), TAlterOutcome::InPlace);
  EXPECT_FALSE(std::filesystem::exists(File(".dbk")));
  auto after = Rows();
  for (auto& [id, row] : before) {
    // The age values now appear under "years".
    row["years"] = row["age"];
    row.erase("age");
    EXPECT_EQ(after[id], row);
  }
  TDataCursor& c = Open({.Exclusive = true});
  EXPECT_EQ(c.Table().DataFile().FieldList().FieldByNumber(kAge)->Description, "age in years");
  EXPECT_EQ(c.Table().DataFile().Description(), "the people");
  EXPECT_EQ(c.Table().DataFile().UserMajorVersion(), 3);
  EXPECT_EQ(c.Table().IndexFile().SlotByName("byYears"), 2);
  ExpectConsistent(c.Table());
  Close(c);
  EXPECT_TRUE(VerifyTable(*dir_, "people"));
}

TEST_F(AlterTest, AMemoryTableKeepsItsData) {
  TDataDirectory& memory = session_.OpenDataDir("Memory", "");
  TDataTable& t = memory.CreateTable("m", PeopleStructure());
  memory.CloseTable(t);
  {
    TDataCursor c(memory);
    c.Open("m", {.Exclusive = true});
    for (int i = 0; i < 12; ++i) Append(c, Code(i), static_cast<std::int16_t>(i), i % 2 ? "memo" : "");
    c.Close();
  }
  TTableStructure s = AlterableStructureOf(memory, "m");
  // The 6 fields plus the new one give 7, and all 12 records survive the rewrite.
  InsertStructureField(s, NewField("extra", FieldType::Integer), 2);
  EXPECT_EQ(AlterTable(memory, "m", s, false), TAlterOutcome::Rewritten);
  TDataCursor c(memory);
  c.Open("m", {.Exclusive = true});
  EXPECT_EQ(c.GetRecordCount(), 12U);
  EXPECT_EQ(c.Table().DataFile().FieldList().FieldCount(), 7U);
  ExpectConsistent(c.Table());
  c.Close();
}

TEST_F(AlterTest, AnEncryptedTableKeepsOrChangesItsPassword) {
  TTableStructure s = PeopleStructure();
  s.Properties.Encrypted = true;
  s.Password = "first secret";
  CreateTable(*dir_, "locked", s);
  {
    TDataCursor& c = Open({.Exclusive = true}, nullptr, "locked");
    for (int i = 0; i < 10; ++i) Append(c, Code(i), static_cast<std::int16_t>(i), i % 2 ? "hidden memo" : "");
    Close(c);
  }
  auto before = Rows("locked");
  // Without a password in the structure the table keeps its own.
  TTableStructure altered = AlterableStructureOf(*dir_, "locked");
  InsertStructureField(altered, NewField("extra", FieldType::Integer));
  EXPECT_EQ(AlterTable(*dir_, "locked", altered, true), TAlterOutcome::Rewritten);
  // OptimizeTable returns the number of records it kept, which must equal the count before the
  // change.
  EXPECT_EQ(OptimizeTable(*dir_, "locked", "byAge", true), before.size());
  auto after = Rows("locked");
  ASSERT_EQ(after.size(), before.size());
  // A new password is the session's only for the length of the alteration.
  altered = AlterableStructureOf(*dir_, "locked");
  altered.Password = "second secret";
  EXPECT_EQ(AlterTable(*dir_, "locked", altered, true), TAlterOutcome::Rewritten);
  // Once the alteration ends, the new password is no longer held by the session.
  EXPECT_EQ(session_.FindPasswordByName("second secret"), nullptr);
  session_.DelAllPasswords();
  // With no password known, opening the table throws; adding the new password makes it readable
  // with the same rows.
  EXPECT_THROW(Open({}, nullptr, "locked"), EKORALTEngineError);
  cursors_.clear();
  session_.AddPassword("second secret");
  EXPECT_EQ(Rows("locked"), after);
  TDataCursor& c = Open({.Exclusive = true}, nullptr, "locked");
  ExpectConsistent(c.Table());
  Close(c);
}

TEST_F(AlterTest, RefusedInsideATransactionAndOnATableInUse) {
  Fill(5);
  TTableStructure s = AlterableStructureOf(*dir_, "people");
  dir_->StartTrans();
  // AlterTable throws while a transaction is open, and also while another directory has the table
  // open.
  EXPECT_THROW(AlterTable(*dir_, "people", s, true), EKORALTEngineError);
  dir_->RollbackTrans();
  TDataCursor& reader = Open({}, &OtherDir());
  EXPECT_THROW(AlterTable(*dir_, "people", s, true), EKORALTEngineError);
  Close(reader);
}

}  // namespace
}  // namespace koralt::testing
