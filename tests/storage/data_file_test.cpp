/*
 * Tests TDataFile, the table's data file. Creating a table writes a 512-byte header and one
 * 768-byte descriptor per field, and the records follow them. The fixture activates an engine and
 * defines three fields: an integer, a 40-character string and a memo BLOB. Most tests read the raw
 * file bytes, patch values at fixed offsets, reopen the table and check which error code, verify
 * message or repair result follows. Records reach the disk only after the buffers are flushed and
 * the header is written, so every helper and test does both, in that order, before it reads the
 * file.
 */
#include "storage/table/data_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/records/field_validation.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

// A length of 0 is left for the types whose size follows from the type itself.
TFieldDescriptor Field(const char* name, FieldType type, std::uint16_t length = 0) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = type;
  f.Length = length;
  return f;
}

std::vector<TFieldDescriptor> ThreeFields() {
  std::vector<TFieldDescriptor> fields = {Field("number", FieldType::Integer),
                                          Field("poem", FieldType::String, 40),
                                          Field("notes", FieldType::Blob)};
  fields[2].SubType = FieldSubtype::Memo;
  // Field numbers start at 1 and are set before validation, which runs under the table name
  // "lyrics".
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
  ValidateFieldDefinitions(fields, "lyrics");
  return fields;
}

class DataFileTest : public ::testing::Test {
protected:
  // Activation sets the engine's size limits, so it runs before every test.
  void SetUp() override { engine_.Activate(); }

  std::unique_ptr<TDataFile> Create(const TTableProperties& properties = {}) {
    // The second argument is passed as false in every test, as Open(false, false) is later.
    auto file = std::make_unique<TDataFile>(engine_, false, Path(), "lyrics");
    file->CreateTable(ThreeFields(), properties);
    return file;
  }
  std::unique_ptr<TDataFile> Reopen() {
    auto file = std::make_unique<TDataFile>(engine_, false, Path(), "lyrics");
    // A fresh TDataFile on the same engine and path reads everything back from disk.
    file->Open(false, false);
    return file;
  }
  std::string Path() const { return dir_.Path("lyrics.dat"); }

  std::vector<std::uint8_t> FileBytes() const {
    std::ifstream in(Path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void PutFileBytes(const std::vector<std::uint8_t>& bytes) const {
    // Truncates the file and rewrites it whole, so a shortened byte vector shortens the file.
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Appends `count` records numbered by their RecordID.
  void AddRecords(TDataFile& file, int count) {
    for (int i = 0; i < count; ++i) {
      // AllocateRecord reuses a freed record if there is one and appends otherwise; each record
      // gets the next ID from AdvanceRecordId.
      TRecord* r = file.AllocateRecord(nullptr);
      r->SetRecordId(file.AdvanceRecordId());
      file.ReleaseBuffer(r);
    }
    file.FlushBuffers();
    file.WriteHeader();
  }

  TDataEngine engine_;
  testing::TestDirectory dir_;
};

TEST_F(DataFileTest, HeaderAndDescriptorsAreWrittenAtTheirOffsets) {
  TTableProperties props;
  props.LocaleId = 0;
  props.UserMajorVersion = 3;
  props.UserMinorVersion = 7;
  props.Description = "Quatrains";
  props.IndexPageSize = 2048;
  props.BlobBlockSize = 1024;
  props.LastAutoInc = -1;
  auto file = Create(props);
  // The records begin right after the header and the three 768-byte descriptors.
  EXPECT_EQ(file->FirstUnitPosition(), 512u + 3 * 768);  // 2,816
  file->Close();

  auto bytes = FileBytes();
  // With no records, the file is exactly the header plus the descriptors.
  ASSERT_EQ(bytes.size(), 2816u);
  // Byte 8 holds the version byte; 6 is the highest known version.
  EXPECT_EQ(bytes[8], 6);
  Md5Digest sig = Md5(std::string_view("KORALT_SIG"));
  // Bytes 9 to 24 hold the MD5 digest of the engine signature.
  EXPECT_EQ(std::memcmp(bytes.data() + 9, sig.data(), 16), 0);
  EXPECT_EQ(le::I32(&bytes[25]), 0);    // no free record
  EXPECT_EQ(le::I32(&bytes[29]), 1);    // next record number
  EXPECT_EQ(le::I32(&bytes[37]), 0);    // -1 stores 0
  // 25 + (4+1) + (41+1) + (8+1) = 81 -> 88
  EXPECT_EQ(le::U16(&bytes[45]), 88);
  // The field count is at 47 (3), the BLOB field count at 49 (1), the BLOB block size at 51 and
  // the index page size at 59.
  EXPECT_EQ(le::U16(&bytes[47]), 3);
  EXPECT_EQ(le::U16(&bytes[49]), 1);
  EXPECT_EQ(le::I32(&bytes[51]), 1024);
  EXPECT_EQ(le::I32(&bytes[59]), 2048);
  // The description is read as a short string from its 100-byte place.
  EXPECT_EQ(le::ShortString(&bytes[71], 100), "Quatrains");
  // Byte 172 is the encrypted flag, 0 here, and 189 holds the locale id, 0 here. The user major
  // and minor versions are at 193 and 195.
  EXPECT_EQ(bytes[172], 0);
  EXPECT_EQ(le::U32(&bytes[189]), 0u);
  EXPECT_EQ(le::U16(&bytes[193]), 3);
  EXPECT_EQ(le::U16(&bytes[195]), 7);
  EXPECT_EQ(bytes[197], 1);  // written while its changes were pending
  // Every byte after the used fields, up to the end of the header, is zero.
  EXPECT_TRUE(std::all_of(bytes.begin() + 198, bytes.begin() + 512, [](std::uint8_t b) { return b == 0; }));
  // Second descriptor: number 2, name "poem", type 1, length 40, offset 30.
  const std::uint8_t* d = &bytes[512 + 768];
  // In a descriptor the number is at 0, the name at 2, the type at 164, the length at 166, the
  // physical size at 169 (40 + 1 = 41) and the offset at 172. The string starts at 30, after 25
  // leading bytes and the integer's 4 + 1.
  EXPECT_EQ(le::U16(d), 2);
  EXPECT_EQ(le::ShortString(d + 2, 60), "poem");
  EXPECT_EQ(d[164], 1);
  EXPECT_EQ(le::U16(d + 166), 40);
  EXPECT_EQ(le::U16(d + 169), 41);
  EXPECT_EQ(le::U16(d + 172), 30);

  // Reopening reads the same definitions back. FieldByName ignores case, so "NOTES" finds the memo
  // field.
  auto reopened = Reopen();
  EXPECT_EQ(reopened->FieldCount(), 3);
  EXPECT_EQ(reopened->FieldList().FieldByName("NOTES")->SubType, FieldSubtype::Memo);
  EXPECT_EQ(reopened->Description(), "Quatrains");
  EXPECT_EQ(reopened->UserMajorVersion(), 3);
  EXPECT_NO_THROW(reopened->QuickCheck());
}

TEST_F(DataFileTest, LastWriteTimeUsesTheOldEpochLessAnOffset) {
  // HeaderWriteTime turns a timestamp into the value stored in the header. The check allows from
  // one day before the current date to two days after it.
  double noon = EncodeTimestamp(*EncodeDate(2003, 1, 1), 12 * 3600 * 1000);
  EXPECT_DOUBLE_EQ(HeaderWriteTime(noon), -655971.5);
  auto file = Create();
  double stored_days = file->LastWriteTime();  // days since 1899-12-30
  double today = CurrentDate() - 693594.0;
  EXPECT_GE(stored_days, today - 1);
  EXPECT_LE(stored_days, today + 2);
}

TEST_F(DataFileTest, FreeListReusesTheMostRecentlyDeletedFirst) {
  // Freeing puts a record at the head of the free list. After 5 and then 9 are freed, the head is
  // 9, 9 links to 5, and 5 links to 0, which ends the list. A freed record has state 1.
  auto file = Create();
  AddRecords(*file, 10);
  file->FreeRecord(nullptr, 5);
  file->FreeRecord(nullptr, 9);
  EXPECT_EQ(file->FirstFreeRecord(), 9);
  EXPECT_EQ(file->RecordsInUse(), 8);
  TRecord* r9 = file->GetRecord(nullptr, 9);
  EXPECT_EQ(r9->State(), 1);
  EXPECT_EQ(r9->FreeLink(), 5);
  file->ReleaseBuffer(r9);
  TRecord* r5 = file->GetRecord(nullptr, 5);
  EXPECT_EQ(r5->FreeLink(), 0);
  file->ReleaseBuffer(r5);

  std::vector<std::uint32_t> taken;
  // Allocation takes the head first: 9, then 5, and once the list is empty it appends record 11.
  // Each allocated record has state 0 and carries its own number at Data() + 1.
  for (int i = 0; i < 3; ++i) {
    TRecord* r = file->AllocateRecord(nullptr);
    taken.push_back(r->Number);
    EXPECT_EQ(r->State(), 0);
    EXPECT_EQ(le::I32(r->Data() + 1), static_cast<std::int32_t>(r->Number));
    file->ReleaseBuffer(r);
  }
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{9, 5, 11}));
  EXPECT_EQ(file->PhysicalRecordCount(), 11u);
  EXPECT_EQ(file->RecordsInUse(), 11);
  file->FlushBuffers();
  file->WriteHeader();
  // Eleven records of 88 bytes each follow the 2,816 bytes of header and descriptors.
  EXPECT_EQ(FileBytes().size(), 2816u + 11 * 88);
}

TEST_F(DataFileTest, FreeListPointingAtALiveRecordIsCorruption) {
  // The planted head points at live record 2. Allocation refuses with KORALT_FILECORRUPT instead
  // of reusing the record, and the record keeps its state 0.
  auto file = Create();
  AddRecords(*file, 3);
  file->Close();
  auto bytes = FileBytes();
  le::PutI32(&bytes[25], 2);  // head names record 2, which is in use
  PutFileBytes(bytes);
  auto reopened = Reopen();
  EXPECT_EQ(CodeOf([&] { reopened->AllocateRecord(nullptr); }), KORALT_FILECORRUPT);
  TRecord* r2 = reopened->GetRecord(nullptr, 2);
  EXPECT_EQ(r2->State(), 0);  // untouched
  reopened->ReleaseBuffer(r2);
}

TEST_F(DataFileTest, VersionAndSignatureChecks) {
  Create()->Close();
  auto bytes = FileBytes();
  struct Case {
    std::uint8_t version;
    std::uint16_t code;
  } cases[] = {{5, KORALT_OLDVERSION}, {0, KORALT_OLDVERSION}, {7, KORALT_BADSIGNATURE}, {255, KORALT_BADSIGNATURE}};
  for (const auto& c : cases) {
    auto copy = bytes;
    copy[8] = c.version;
    PutFileBytes(copy);
    EXPECT_EQ(CodeOf([&] { Reopen(); }), c.code) << int(c.version);
    EXPECT_EQ(engine_.RegisteredFileCount(false), 0u);  // closed again on failure
  }
  // Puts back the default-signature file, which the last step reopens under "OTHER".
  PutFileBytes(bytes);

  // A table made under a custom signature opens only under it (or the default).
  std::filesystem::remove(Path());
  // The file is removed first so that Create writes a new table under the "ACME" digest.
  engine_.SetEngineSignature("ACME");
  Create()->Close();
  EXPECT_NO_THROW(Reopen());
  engine_.SetEngineSignature("OTHER");
  EXPECT_EQ(CodeOf([&] { Reopen(); }), KORALT_BADSIGNATURE);
  // A table with the default signature opens under any signature.
  PutFileBytes(bytes);
  EXPECT_NO_THROW(Reopen());
}

TEST_F(DataFileTest, FailedDefinitionLeavesNoFileBehind) {
  // An encrypted table with no cipher context fails with KORALT_NOTSUFFTABLERIGHTS. CreateTable
  // deletes the partly written file and unregisters it.
  TTableProperties props;
  props.Encrypted = true;  // but no cipher context to encipher the descriptors with
  auto file = std::make_unique<TDataFile>(engine_, false, Path(), "lyrics");
  EXPECT_EQ(CodeOf([&] { file->CreateTable(ThreeFields(), props); }), KORALT_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_EQ(engine_.RegisteredFileCount(false), 0u);
}

TEST_F(DataFileTest, EncryptedHeaderIsReadableButTheDescriptorsAreNot) {
  // The block hook flips bits and is its own inverse, so the same function both enciphers and
  // deciphers.
  auto flip = [](std::vector<std::uint8_t>&, std::span<std::uint8_t, 8> block) {
    for (auto& b : block) b ^= 0x5A;
  };
  engine_.Hooks.OnEncryptBlock = flip;
  engine_.Hooks.OnDecryptBlock = flip;
  TTableProperties props;
  props.Encrypted = true;
  props.PasswordCheck.fill(0xAB);
  auto file = std::make_unique<TDataFile>(engine_, false, Path(), "lyrics");
  file->SetCipherContext({1});
  file->CreateTable(ThreeFields(), props);
  file->Close();
  auto bytes = FileBytes();
  // The header stays readable: the encrypted flag at 172, the password check from 173 on, and the
  // counts. The descriptor names pass through the block hook, so they no longer read as plain
  // text.
  EXPECT_EQ(bytes[172], 1);
  EXPECT_EQ(bytes[173], 0xAB);
  EXPECT_EQ(le::U16(&bytes[47]), 3);
  EXPECT_NE(le::ShortString(&bytes[512 + 768 + 2], 60), "poem");
  // Without a cipher context the reopen fails; with the same context the names decipher again.
  EXPECT_EQ(CodeOf([&] { Reopen(); }), KORALT_NOTSUFFTABLERIGHTS);
  auto keyed = std::make_unique<TDataFile>(engine_, false, Path(), "lyrics");
  keyed->SetCipherContext({1});
  keyed->Open(false, false);
  EXPECT_EQ(keyed->FieldList().FieldByNumber(2)->FieldName, "poem");
}

TEST_F(DataFileTest, HalfARecordFailsTheQuickCheckAndRepairCutsItOff) {
  auto file = Create();
  AddRecords(*file, 10);
  file->Close();
  auto bytes = FileBytes();
  // The 44 extra bytes are half of an 88-byte record.
  bytes.resize(bytes.size() + 44);  // 10.5 records
  PutFileBytes(bytes);
  auto damaged = Reopen();
  EXPECT_EQ(CodeOf([&] { damaged->QuickCheck(); }), KORALT_HEADERCORRUPT);
  std::vector<std::string> messages;
  // VerifyHeader(false) only reports the fault; VerifyHeader(true) mends it and adds ", error
  // fixed". The repair drops the partial record, which leaves 10 records and 2,816 + 880 bytes.
  // The test writes the header and descriptors before it checks again.
  EXPECT_FALSE(damaged->VerifyHeader(false, messages));
  EXPECT_EQ(messages, (std::vector<std::string>{"Physical records not aligned on even record size boundaries"}));
  messages.clear();
  EXPECT_FALSE(damaged->VerifyHeader(true, messages));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Physical records not aligned on even record size boundaries, error fixed"}));
  EXPECT_EQ(damaged->PhysicalRecordCount(), 10u);
  EXPECT_EQ(damaged->PhysicalSize(), 2816u + 880);
  damaged->WriteHeader();
  damaged->WriteDescriptors();
  EXPECT_NO_THROW(damaged->QuickCheck());
}

// What the quick check refuses although every value read from the file
// looks usable: a name length byte that claims more than the 60 characters
// of its place (the name reads cut), a stored physical size or scale other
// than the one derived from type, length and scale, and a BLOB field count
// that is not the number of BLOB fields.
TEST_F(DataFileTest, QuickCheckRefusesOverlongNamesAndStoredSizesThatDisagree) {
  auto file = Create();
  AddRecords(*file, 2);
  file->Close();
  const auto pristine = FileBytes();
  // Offsets in the second descriptor: +2 is the name's length byte, +169 the physical size (41 is
  // correct), and +171 the scale. Offset 49 in the header is the BLOB field count.
  const std::size_t second = 512 + 768;
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"name length 61", second + 2, 61},
      {"name length 255", second + 2, 255},
      {"physical size one short", second + 169, 40},
      {"physical size one long", second + 169, 42},
      {"physical scale on a string", second + 171, 2},
      {"no BLOB field counted", 49, 0},
      {"two BLOB fields counted", 49, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = pristine;
    bytes[c.offset] = c.value;
    PutFileBytes(bytes);
    auto damaged = Reopen();
    EXPECT_EQ(CodeOf([&] { damaged->QuickCheck(); }), KORALT_HEADERCORRUPT);
  }
  auto bytes = pristine;
  // A length byte of 200 makes the name read as its first 60 characters. The name is still
  // reported as too long, and after repair and rewriting the file passes the quick check with
  // those 60 characters kept.
  bytes[second + 2] = 200;
  PutFileBytes(bytes);
  auto damaged = Reopen();
  ASSERT_EQ(damaged->FieldList().FieldByNumber(2)->FieldName.size(), 60u);
  std::vector<std::string> messages;
  EXPECT_FALSE(damaged->VerifyHeader(false, messages));
  ASSERT_EQ(messages.size(), 1u);
  // Only the first 42 characters are compared; the rest of the message depends on the cut name.
  EXPECT_EQ(messages[0].substr(0, 42), "Invalid field name (too long) for field po");
  messages.clear();
  damaged->VerifyHeader(true, messages);
  damaged->WriteHeader();
  damaged->WriteDescriptors();
  damaged->Close();
  auto mended = Reopen();
  EXPECT_NO_THROW(mended->QuickCheck());
  EXPECT_EQ(mended->FieldList().FieldByNumber(2)->FieldName.size(), 60u);
}

// The records were written with the header's record length. A descriptor
// whose length was damaged makes the fields sum to another length; taking
// that one would cut every record as a partial one. Such a header cannot be
// fixed, and the repair leaves layout and records alone.
TEST_F(DataFileTest, RepairNeverCutsRecordsWhenDescriptorsAndRecordLengthDisagree) {
  auto file = Create();
  AddRecords(*file, 10);
  file->Close();
  const auto pristine = FileBytes();
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint16_t value;
    std::vector<std::string> verify;
  };
  // A length of 300 stays within the 512-character limit, so only the offset of the next field and
  // the record length are reported. A length of 600 also breaks the limit. A record length of 96
  // also disagrees with the file size and the record count.
  const std::vector<Case> cases = {
      {"string length 40 read as 300", 512 + 768 + 166, 300,
       {"Invalid field offset for field notes in table header", "Invalid physical record length in table header"}},
      {"string length 40 read as 600", 512 + 768 + 166, 600,
       {"Invalid field length for field poem in table header (600)",
        "Invalid field offset for field notes in table header", "Invalid physical record length in table header"}},
      {"record length 88 read as 96", 45, 96,
       {"Invalid physical record length in table header",
        "Physical records not aligned on even record size boundaries", "Physical record count not correct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = pristine;
    le::PutU16(&bytes[c.offset], c.value);
    PutFileBytes(bytes);
    auto damaged = Reopen();
    std::vector<std::string> messages;
    EXPECT_FALSE(damaged->VerifyHeader(false, messages));
    EXPECT_EQ(messages, c.verify);
    messages.clear();
    EXPECT_FALSE(damaged->VerifyHeader(true, messages));
    std::vector<std::string> repaired;
    // The repair marks every fault as one that cannot be fixed, and it leaves every record byte as
    // it was. Each stored record length stays as it was read, 96 or 88, and the next record number
    // stays at 11.
    for (const std::string& m : c.verify) repaired.push_back(m + ", error cannot be fixed");
    EXPECT_EQ(messages, repaired);
    damaged->WriteHeader();
    damaged->WriteDescriptors();
    damaged->Close();
    auto after = FileBytes();
    ASSERT_EQ(after.size(), pristine.size());  // not a byte of the records cut
    EXPECT_TRUE(std::equal(after.begin() + 2816, after.end(), pristine.begin() + 2816));
    EXPECT_EQ(le::U16(&after[45]), c.value == 96 ? 96 : 88);
    EXPECT_EQ(le::I32(&after[29]), 11);
  }
}

TEST_F(DataFileTest, VerifyReportsDescriptorFaultsInOrderAndRepairMendsThem) {
  Create()->Close();
  auto bytes = FileBytes();
  // The faults planted here: a name that starts with a digit, a string length of 600, an offset of
  // 31 where 30 belongs, a text of "abc" at 378 in the BLOB descriptor (which a BLOB allows), a
  // BLOB count of 0 and a free pointer of 7 with no records.
  std::uint8_t* second = &bytes[512 + 768];
  le::PutShortString(second + 2, 60, "9poem");  // bad first character
  le::PutU16(second + 166, 600);              // string length over 512
  le::PutU16(second + 172, 31);               // wrong offset
  std::uint8_t* third = &bytes[512 + 2 * 768];
  le::PutShortString(third + 378, 100, "abc");  // fine for a BLOB: any text
  le::PutU16(&bytes[49], 0);                    // BLOB count wrong
  le::PutI32(&bytes[25], 7);                    // free pointer beyond 0 records
  PutFileBytes(bytes);
  auto damaged = Reopen();
  std::vector<std::string> messages;
  EXPECT_FALSE(damaged->VerifyHeader(false, messages));
  // The descriptor faults are listed first, in field order, and the header faults after them.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Invalid field name (first character) for field 9poem in table header",
                          "Invalid field length for field 9poem in table header (600)",
                          "Invalid field offset for field 9poem in table header",
                          "Invalid field offset for field notes in table header",
                          "Invalid physical record length in table header",
                          "Invalid next free record pointer",
                          "Invalid BLOB field count in table header",
                      }));
  messages.clear();
  damaged->VerifyHeader(true, messages);
  EXPECT_EQ(messages[0], "Invalid field name (first character) for field 9poem in table header, error fixed");
  // Later messages name the field as it has been mended so far.
  EXPECT_EQ(messages[1], "Invalid field length for field _9poem in table header (600), error fixed");
  // The repair prefixes "_" to the name and sets the length to 512, so a second verify that
  // repairs nothing passes.
  EXPECT_EQ(damaged->FieldList().FieldByNumber(2)->FieldName, "_9poem");
  EXPECT_EQ(damaged->FieldList().FieldByNumber(2)->Length, 512);
  messages.clear();
  EXPECT_TRUE(damaged->VerifyHeader(false, messages)) << messages.front();
}

TEST_F(DataFileTest, RecordIdsFollowTheLargestIntegerWithOne) {
  // NextCounterValue adds one, and after the largest 32-bit signed value it starts again at 1.
  EXPECT_EQ(NextCounterValue(0), 1);
  EXPECT_EQ(NextCounterValue(9), 10);
  EXPECT_EQ(NextCounterValue(2147483646), 2147483647);
  EXPECT_EQ(NextCounterValue(2147483647), 1);  // 0 is never a live record's ID
  auto file = Create();
  // NextRecordId only reports the next ID; AdvanceRecordId also stores it, so the IDs go
  // 2147483647 and then 1.
  file->SetLastRecordId(2147483646);
  EXPECT_EQ(file->NextRecordId(), 2147483647);
  EXPECT_EQ(file->AdvanceRecordId(), 2147483647);
  EXPECT_EQ(file->NextRecordId(), 1);
  EXPECT_EQ(file->AdvanceRecordId(), 1);
  EXPECT_EQ(file->LastRecordId(), 1);
}

TEST_F(DataFileTest, EmptyingKeepsTheBlobChangeNumber) {
  // InitEmpty drops the records and the record IDs and shrinks the file to header plus
  // descriptors, but the BLOB change number stays at 2.
  auto file = Create();
  AddRecords(*file, 4);
  file->NextBlobChangeNumber();
  file->NextBlobChangeNumber();
  file->InitEmpty();
  EXPECT_EQ(file->PhysicalRecordCount(), 0u);
  EXPECT_EQ(file->RecordsInUse(), 0);
  EXPECT_EQ(file->LastRecordId(), 0);
  EXPECT_EQ(file->LastBlobChangeNumber(), 2);
  EXPECT_EQ(file->PhysicalSize(), 2816u);
}

TEST_F(DataFileTest, AnotherWritersHeaderChangeIsSeen) {
  auto writer = Create();
  writer->Close();
  auto a = Reopen();
  auto b = std::make_unique<TDataFile>(engine_, false, Path(), "lyrics");
  b->Open(false, false);
  // RereadHeader returns false while the header on disk is unchanged. After another TDataFile on
  // the same path adds records, it returns true and loads the new counts.
  EXPECT_FALSE(b->RereadHeader());
  AddRecords(*a, 2);
  EXPECT_TRUE(b->RereadHeader());
  EXPECT_EQ(b->PhysicalRecordCount(), 2u);
}

// Cached records, blocks and pages are cut to the sizes of the header they
// were read under; a header that changes any of them is damage.
TEST_F(DataFileTest, AnotherWriterCannotChangeTheLayoutUnderAnOpenTable) {
  Create()->Close();
  const auto pristine = FileBytes();
  struct Case {
    const char* what;
    std::size_t offset;
    std::int32_t value;
    int width;
  };
  const Case cases[] = {
      {"BLOB block size grown", 51, 4096, 4},  {"BLOB block size zero", 51, 0, 4},
      {"index page size", 59, 8192, 4},        {"record length", 45, 96, 2},
      {"field count", 47, 2, 2},               {"BLOB field count", 49, 0, 2},
      {"encrypted flag", 172, 1, 1},           {"locale", 189, 1065, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the pristine file and opens a reader. Then the header is rewritten
    // with its first four bytes changed and one layout value altered. RereadHeader raises
    // KORALT_HEADERCORRUPT, and the reader keeps its old block size of 512 and record length of
    // 88.
    PutFileBytes(pristine);
    auto reader = Reopen();
    auto bytes = pristine;
    le::PutI32(&bytes[0], le::I32(&bytes[0]) + 5);  // another writer's header
    if (c.width == 4) le::PutI32(&bytes[c.offset], c.value);
    if (c.width == 2) le::PutU16(&bytes[c.offset], static_cast<std::uint16_t>(c.value));
    if (c.width == 1) bytes[c.offset] = static_cast<std::uint8_t>(c.value);
    PutFileBytes(bytes);
    EXPECT_EQ(CodeOf([&] { reader->RereadHeader(); }), KORALT_HEADERCORRUPT);
    EXPECT_EQ(reader->BlobBlockSize(), 512u);  // the old header stays
    EXPECT_EQ(reader->RecordLength(), 88);
  }
}

TEST_F(DataFileTest, BlockAndPageSizesOutsideTheirRangesAreRefusedAtOpen) {
  Create()->Close();
  const auto pristine = FileBytes();
  struct Case {
    const char* what;
    std::size_t offset;
    std::int32_t value;
    std::uint16_t code;
  };
  // BLOB block sizes of 64 and 65,536 open; 0, 56, 100 and 65,544 are refused. A page size of
  // 1,024 opens; 0, 1,000 and 16,392 are refused. A code of 0 means the open succeeded.
  const Case cases[] = {
      {"block size 0", 51, 0, KORALT_HEADERCORRUPT},        {"block size 56", 51, 56, KORALT_HEADERCORRUPT},
      {"block size 100", 51, 100, KORALT_HEADERCORRUPT},    {"block size 65,544", 51, 65544, KORALT_HEADERCORRUPT},
      {"block size 64", 51, 64, 0},                         {"block size 65,536", 51, 65536, 0},
      {"page size 0", 59, 0, KORALT_HEADERCORRUPT},         {"page size 1,000", 59, 1000, KORALT_HEADERCORRUPT},
      {"page size 16,392", 59, 16392, KORALT_HEADERCORRUPT}, {"page size 1,024", 59, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = pristine;
    le::PutI32(&bytes[c.offset], c.value);
    PutFileBytes(bytes);
    EXPECT_EQ(CodeOf([&] { Reopen(); }), c.code);
  }
}

TEST_F(DataFileTest, AFileTooShortForItsHeaderOrDescriptorsIsAReadError) {
  Create()->Close();
  const auto pristine = FileBytes();
  // A file is cut at 0, 100 or 511 bytes, inside the header, or 10 bytes into the second
  // descriptor. Each cut raises KORALT_READERR.
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{511}, std::size_t{512 + 768 + 10}}) {
    SCOPED_TRACE(size);
    auto bytes = pristine;
    bytes.resize(size);
    PutFileBytes(bytes);
    EXPECT_EQ(CodeOf([&] { Reopen(); }), KORALT_READERR);
  }
}

TEST_F(DataFileTest, DamagedHeadersNeverCrashTheOpen) {
  auto file = Create();
  AddRecords(*file, 3);
  file->Close();
  const auto pristine = FileBytes();
  // The fixed seed makes the 300 rounds repeat exactly on every run.
  std::mt19937 rng(20261212);
  const std::uint16_t allowed[] = {0, KORALT_HEADERCORRUPT, KORALT_OLDVERSION, KORALT_BADSIGNATURE,
                                   KORALT_NOTSUFFTABLERIGHTS, KORALT_READERR, KORALT_FILECORRUPT,
                                   KORALT_CANNOTLOADLDDRV};
  for (int round = 0; round < 300; ++round) {
    auto bytes = pristine;
    // Every third round truncates the file at a random length. The other rounds flip four bits,
    // inside the header for rounds where round % 3 is 1 and anywhere in the file otherwise.
    if (round % 3 == 0) {
      bytes.resize(rng() % bytes.size());  // truncated
    } else {
      for (int flips = 0; flips < 4; ++flips) {
        std::size_t at = round % 3 == 1 ? rng() % 512 : rng() % bytes.size();
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      bytes[8] = 6;  // keep the version so the deeper checks run
    }
    PutFileBytes(bytes);
    // Opening, the quick check and reading every record that the header claims must either succeed
    // or raise one of the allowed codes.
    std::uint16_t code = CodeOf([&] {
      auto f = Reopen();
      f->QuickCheck();
      for (std::uint32_t r = 1; r <= f->PhysicalRecordCount(); ++r) f->ReleaseBuffer(f->GetRecord(nullptr, r));
    });
    EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), code), std::end(allowed)) << code;
  }
}

}  // namespace
}  // namespace koralt
