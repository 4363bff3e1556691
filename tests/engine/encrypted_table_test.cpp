// Tables with a password: created, closed, reopened through the session's
// passwords, and compared byte by byte with the same table without one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/table/blob_file.h"
#include "storage/table/blob_run.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"
#include "storage/table/table_password.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

constexpr const char* kPassword = "  Kuze-ye Kuzegar  ";  // trimmed to the words
constexpr const char* kTrimmed = "Kuze-ye Kuzegar";
constexpr std::uint32_t kPageSize = 1024;
constexpr std::uint32_t kBlockSize = 128;
constexpr int kRecords = 300;

TTableStructure Structure(bool encrypted) {
  TTableStructure s;
  TFieldDescriptor n;
  n.FieldName = "n";
  n.DataType = FieldType::Integer;
  TFieldDescriptor name;
  name.FieldName = "name";
  name.DataType = FieldType::String;
  name.Length = 20;
  TFieldDescriptor poem;
  poem.FieldName = "poem";
  poem.DataType = FieldType::Blob;
  poem.SubType = FieldSubtype::Memo;
  poem.Compression = 6;
  s.Fields = {n, name, poem};
  TIndexDefinition by_name;
  by_name.Name = "byName";
  by_name.Fields = {{2, false}};
  s.Indexes = {by_name};
  s.Properties.IndexPageSize = kPageSize;
  s.Properties.BlobBlockSize = kBlockSize;
  s.Properties.Encrypted = encrypted;
  if (encrypted) s.Password = kPassword;
  return s;
}

std::string NameOf(int i) { return "line " + std::to_string(i * 7 % kRecords); }

std::string PoemOf(int i) {
  std::string poem;
  for (int k = 0; k <= i % 5; ++k) poem += "verse " + std::to_string(i) + " of a quatrain, said again\n";
  return poem;
}

// Adds the records straight through the table's files, as a writer does.
void Fill(TDataTable& table) {
  table.WriteLock();
  TDataFile& data = table.DataFile();
  const TFieldList& fields = data.FieldList();
  for (int i = 0; i < kRecords; ++i) {
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    std::uint8_t bytes[4];
    le::PutI32(bytes, i);
    WriteField(*fields.FieldByNumber(1), image, bytes, 0);
    WriteFieldText(*fields.FieldByNumber(2), image, NameOf(i), 0);
    TBlobBuffer poem;
    poem.Field = *fields.FieldByNumber(3);
    std::string text = PoemOf(i);
    poem.Value.assign(text.begin(), text.end());
    poem.Modified = true;
    table.BlobFile()->StoreValue(nullptr, poem);
    WriteBlobReference(poem.Field, image, {poem.FirstBlock, poem.ChangeNumber});
    SetRecordId(image, data.AdvanceRecordId());
    StoreRecordHash(image);
    TRecord* record = data.AllocateRecord(nullptr);
    std::int32_t physical = static_cast<std::int32_t>(record->Number);
    record->CopyIn(image.data());
    record->SetRecordId(RecordIdOf(image));
    record->SetRecordHash(RecordHashOf(image));
    data.ReleaseBuffer(record);
    TIndexFile& index = table.IndexFile();
    for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
      TBTree tree(index, slot, data.LocaleId());
      tree.Insert(BuildKey(index.Descriptor(slot), fields, data.LocaleId(), image), physical);
    }
  }
  table.IndexFile().MarkHeaderDirty();
  table.FlushTable();
  table.WriteUnlock();
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class EncryptedTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    std::filesystem::create_directories(tmp_.Path("plain"));
    std::filesystem::create_directories(tmp_.Path("secret"));
    for (bool encrypted : {false, true}) {
      TDataDirectory& dir = Dir(session_, encrypted);
      TDataTable& table = dir.CreateTable("items", Structure(encrypted));
      Fill(table);
      dir.CloseTable(table);
    }
  }

  TDataDirectory& Dir(TDataSession& session, bool encrypted) {
    return session.OpenDataDir(encrypted ? "secret" : "plain", tmp_.Path(encrypted ? "secret" : "plain"));
  }

  std::string PathOf(bool encrypted, const std::string& extension) {
    return tmp_.Path(encrypted ? "secret" : "plain") + "/items" + extension;
  }

  // Every record in index order, n and name, read through a cursor.
  // With `check_poems`, each record's memo must be the one written for it.
  std::vector<std::pair<std::int32_t, std::string>> ReadAll(TDataSession& session, bool check_poems = true) {
    TDataCursor cursor(Dir(session, true));
    cursor.Open("items");
    cursor.SetIndexName("byName");
    std::vector<std::pair<std::int32_t, std::string>> rows;
    std::vector<std::uint8_t> buffer(cursor.RecordSize());
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      rows.emplace_back(le::I32(ReadField(*fields.FieldByNumber(1), buffer).Bytes.data()),
                        ReadFieldText(*fields.FieldByNumber(2), buffer));
      TBlobReference ref = ReadBlobReference(*fields.FieldByNumber(3), buffer);
      TBlobBuffer poem;
      poem.Field = *fields.FieldByNumber(3);
      poem.FirstBlock = ref.FirstBlock;
      poem.ChangeNumber = ref.ChangeNumber;
      cursor.Table().BlobFile()->LoadValue(nullptr, poem);
      if (check_poems) {
        EXPECT_EQ(std::string(poem.Value.begin(), poem.Value.end()), PoemOf(rows.back().first));
      }
    }
    return rows;
  }

  std::uint16_t OpenCode(TDataSession& session) {
    return CodeOf([&] {
      TDataCursor cursor(Dir(session, true));
      cursor.Open("items");
    });
  }

  testing::TestDirectory tmp_;
  TDataEngine engine_;
  TDataSession session_{engine_};
  TDataSession other_{engine_};
};

// Values loaded through runs of blocks are those LoadValue gives. The plain
// table's run maps its file only while the table's read lock keeps every
// writer out (and reads it otherwise); the enciphered table's blocks are
// always read and deciphered.
TEST_F(EncryptedTableTest, ValuesLoadedInRunsMatchAndAreMappedOnlyUnderTheLock) {
  for (bool encrypted : {false, true}) {
    TDataCursor cursor(Dir(session_, encrypted));
    cursor.Open("items");
    TDataTable& table = cursor.Table();
    const TFieldList& fields = table.DataFile().FieldList();
    for (bool locked : {false, true}) {
      if (locked) table.ReadLock();
      EXPECT_EQ(table.FilesHeldSteady(), locked) << encrypted;
      TBlobRun run;
      bool mapped = false;
      int count = 0;
      std::vector<std::uint8_t> buffer(cursor.RecordSize());
      // The poem of the record in `buffer`, loaded through `run`.
      const auto load_poem = [&] {
        const TBlobReference ref = ReadBlobReference(*fields.FieldByNumber(3), buffer);
        TBlobBuffer poem;
        poem.Field = *fields.FieldByNumber(3);
        poem.FirstBlock = ref.FirstBlock;
        poem.ChangeNumber = ref.ChangeNumber;
        LoadBlobValue(*table.BlobFile(), nullptr, poem, run);
        return poem;
      };
      cursor.SetToBegin();
      while (cursor.GetNextRecord(buffer.data()) == 0) {
        const TBlobBuffer poem = load_poem();
        mapped = mapped || !run.View.Empty();
        const std::int32_t n = le::I32(ReadField(*fields.FieldByNumber(1), buffer).Bytes.data());
        EXPECT_EQ(std::string(poem.Value.begin(), poem.Value.end()), PoemOf(n)) << n;
        ++count;
      }
      EXPECT_EQ(count, kRecords);
      EXPECT_EQ(mapped, locked && !encrypted) << encrypted << locked;
      // Without the lock a run still mapped is given up before it is used.
      if (locked) table.ReadUnlock();
      if (mapped) {
        cursor.SetToBegin();
        ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
        const TBlobBuffer poem = load_poem();
        EXPECT_TRUE(run.View.Empty());
        EXPECT_FALSE(poem.Value.empty());
      }
    }
  }
}

TEST_F(EncryptedTableTest, ReopensWithThePasswordAndReadsEveryRecord) {
  // The creating session learnt the trimmed password.
  ASSERT_NE(session_.FindPasswordByName(kTrimmed), nullptr);
  auto rows = ReadAll(session_);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRecords));
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].second, rows[i].second);
  for (const auto& [n, name] : rows) EXPECT_EQ(name, NameOf(n));
  // A second session that is given the password reads the same.
  other_.AddPassword(kTrimmed);
  EXPECT_EQ(ReadAll(other_), rows);
}

// A change that another table object of the same files commits is seen
// through the enciphered headers: the BLOB file's alone (a value stored,
// nothing else touched), then the index file's (an entry added). The
// reader's headers then equal the writer's and the new value reads back.
TEST_F(EncryptedTableTest, AnotherWritersChangesAreSeenThroughEncipheredHeaders) {
  other_.AddPassword(kTrimmed);
  TDataCursor writer(Dir(session_, true));
  writer.Open("items");
  TDataCursor reader(Dir(other_, true));
  reader.Open("items");
  TDataTable& w = writer.Table();
  TDataTable& r = reader.Table();
  ASSERT_NE(&w, &r);
  r.ReadLock();
  r.ReadUnlock();
  EXPECT_FALSE(r.ReadLock());
  r.ReadUnlock();

  TBlobBuffer poem;
  poem.Field = *w.DataFile().FieldList().FieldByNumber(3);
  const std::string text = "a verse stored by the other writer\n";
  poem.Value.assign(text.begin(), text.end());
  poem.Modified = true;
  const std::int32_t index_count = w.IndexFile().Header().ChangeCount;
  w.WriteLock();
  w.BlobFile()->StoreValue(nullptr, poem);
  w.FlushTable();
  w.WriteUnlock();
  ASSERT_EQ(w.IndexFile().Header().ChangeCount, index_count);
  ASSERT_NE(r.BlobFile()->ChangeCounter(), w.BlobFile()->ChangeCounter());

  EXPECT_TRUE(r.ReadLock());
  EXPECT_EQ(r.BlobFile()->HeaderImage(), w.BlobFile()->HeaderImage());
  TBlobBuffer back;
  back.Field = poem.Field;
  back.FirstBlock = poem.FirstBlock;
  back.ChangeNumber = poem.ChangeNumber;
  r.BlobFile()->LoadValue(nullptr, back);
  EXPECT_EQ(std::string(back.Value.begin(), back.Value.end()), text);
  r.ReadUnlock();
  EXPECT_FALSE(r.ReadLock());
  r.ReadUnlock();

  TIndexFile& index = w.IndexFile();
  const TFieldList& fields = w.DataFile().FieldList();
  std::vector<std::uint8_t> image(w.DataFile().RecordLength(), 0);
  WriteFieldText(*fields.FieldByNumber(2), image, "aaa first of all", 0);
  w.WriteLock();
  TBTree(index, 1, w.DataFile().LocaleId()).Insert(BuildKey(index.Descriptor(1), fields, w.DataFile().LocaleId(), image), 1);
  index.MarkHeaderDirty();
  w.FlushTable();
  w.WriteUnlock();
  ASSERT_NE(r.IndexFile().Header().ChangeCount, index.Header().ChangeCount);
  EXPECT_TRUE(r.ReadLock());
  EXPECT_EQ(r.IndexFile().Header().ChangeCount, index.Header().ChangeCount);
  EXPECT_EQ(TBTree(r.IndexFile(), 1, r.DataFile().LocaleId()).EntryCount(), kRecords + 1);
  r.ReadUnlock();
}

// The data header stays readable; every other unit of the three files is
// enciphered by itself from the zero vector, and deciphers to the unit of the
// same table without a password.
TEST_F(EncryptedTableTest, DataHeaderStaysClearAndEveryOtherUnitIsEnciphered) {
  auto context = engine_.InitCrypto(Md5(kTrimmed), 16);
  auto plain = FileBytes(PathOf(false, ".dat"));
  auto secret = FileBytes(PathOf(true, ".dat"));
  ASSERT_EQ(plain.size(), secret.size());
  // Header: equal except the write time (63-70), the flag (172) and the check (173-188).
  for (std::size_t i = 0; i < 512; ++i) {
    if ((i >= 63 && i < 71) || (i >= 172 && i < 189)) continue;
    ASSERT_EQ(plain[i], secret[i]) << "data header byte " << i;
  }
  EXPECT_EQ(secret[172], 1);
  EXPECT_EQ(plain[172], 0);
  std::vector<std::uint8_t> check(secret.begin() + 173, secret.begin() + 189);
  TPasswordCheck expected = MakePasswordCheckValue(engine_, context, Md5(kTrimmed));
  EXPECT_TRUE(std::equal(check.begin(), check.end(), expected.begin()));

  std::size_t units = 0;
  // Compares the unit at [at, at + size) of both files.
  auto compare = [&](const std::vector<std::uint8_t>& p, const std::vector<std::uint8_t>& s, std::size_t at,
                     std::size_t size, const std::string& what) {
    ASSERT_LE(at + size, s.size()) << what;
    std::vector<std::uint8_t> clear(p.begin() + static_cast<std::ptrdiff_t>(at),
                                    p.begin() + static_cast<std::ptrdiff_t>(at + size));
    std::vector<std::uint8_t> unit(s.begin() + static_cast<std::ptrdiff_t>(at),
                                   s.begin() + static_cast<std::ptrdiff_t>(at + size));
    EXPECT_NE(unit, clear) << what;
    engine_.DecryptBuffer(context, unit);
    EXPECT_EQ(unit, clear) << what;
    ++units;
  };
  std::size_t fields = le::U16(&plain[47]);
  std::size_t record_length = le::U16(&plain[45]);
  std::size_t records = static_cast<std::size_t>(le::I32(&plain[29]) - 1);
  ASSERT_EQ(records, static_cast<std::size_t>(kRecords));
  compare(plain, secret, 512, fields * 768, "field descriptors");
  std::size_t first = 512 + fields * 768;
  ASSERT_EQ(plain.size(), first + records * record_length);
  for (std::size_t r = 0; r < records; ++r) {
    compare(plain, secret, first + r * record_length, record_length, "record " + std::to_string(r + 1));
  }

  auto plain_index = FileBytes(PathOf(false, ".idx"));
  auto secret_index = FileBytes(PathOf(true, ".idx"));
  ASSERT_EQ(plain_index.size(), secret_index.size());
  compare(plain_index, secret_index, 0, 512, "index header");
  compare(plain_index, secret_index, 512, 24'576, "index descriptors");
  std::size_t pages = (plain_index.size() - 25'088) / kPageSize;
  EXPECT_GT(pages, 4u);
  for (std::size_t p = 0; p < pages; ++p) {
    compare(plain_index, secret_index, 25'088 + p * kPageSize, kPageSize, "index page " + std::to_string(p + 1));
  }

  auto plain_blob = FileBytes(PathOf(false, ".blb"));
  auto secret_blob = FileBytes(PathOf(true, ".blb"));
  ASSERT_EQ(plain_blob.size(), secret_blob.size());
  compare(plain_blob, secret_blob, 0, 512, "BLOB header");
  std::size_t blocks = (plain_blob.size() - 512) / kBlockSize;
  EXPECT_GE(blocks, static_cast<std::size_t>(kRecords));
  for (std::size_t b = 0; b < blocks; ++b) {
    compare(plain_blob, secret_blob, 512 + b * kBlockSize, kBlockSize, "BLOB block " + std::to_string(b + 1));
  }
  EXPECT_EQ(units, 1 + records + 2 + pages + 1 + blocks);
}

TEST_F(EncryptedTableTest, WithoutTheRightPasswordTheTableStaysClosed) {
  // No password at all, and no one to ask.
  try {
    TDataCursor cursor(Dir(other_, true));
    cursor.Open("items");
    FAIL() << "opened without a password";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_NOTSUFFTABLERIGHTS);
    EXPECT_STREQ(e.what(),
                 "KORALT Engine Error # 10498 Insufficient rights to the table 'items', a password is required");
  }
  // A wrong one (passwords are compared with their case) does not fit.
  other_.AddPassword("kuze-ye kuzegar");
  EXPECT_EQ(OpenCode(other_), KORALT_NOTSUFFTABLERIGHTS);
  // Nothing was written by the failed opens.
  auto before = FileBytes(PathOf(true, ".dat"));
  EXPECT_EQ(OpenCode(other_), KORALT_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(FileBytes(PathOf(true, ".dat")), before);
  // Asked, the session's handler supplies the right one.
  int asked = 0;
  other_.OnPassword = [&](TDataSession& s) {
    ++asked;
    s.AddPassword(kTrimmed);
    return true;
  };
  EXPECT_EQ(OpenCode(other_), 0);
  EXPECT_EQ(asked, 1);
}

// Session passwords are trimmed as the table's was when it was created:
// added, found and removed by their text without the blanks around it.
TEST_F(EncryptedTableTest, SessionPasswordsAreTrimmedLikeTheTablesPassword) {
  other_.AddPassword("   ");
  EXPECT_EQ(other_.PasswordsAdded(), 0u);
  other_.AddPassword(kPassword);  // with its blanks
  ASSERT_NE(other_.FindPasswordByName(kTrimmed), nullptr);
  EXPECT_EQ(other_.FindPasswordByName(kTrimmed)->Text, kTrimmed);
  EXPECT_EQ(other_.FindPasswordByName(" Kuze-ye Kuzegar"), other_.FindPasswordByName(kTrimmed));
  other_.AddPassword(kTrimmed);  // the same password: not added twice
  EXPECT_EQ(other_.PasswordsAdded(), 1u);
  EXPECT_EQ(OpenCode(other_), 0);
  other_.DelPassword("Kuze-ye Kuzegar   ");
  EXPECT_EQ(other_.FindPasswordByName(kTrimmed), nullptr);
}

TEST_F(EncryptedTableTest, HandlerThatAddsNothingEndsTheSearch) {
  int asked = 0;
  other_.OnPassword = [&](TDataSession&) {
    // Answers yes without adding anything; a loop that trusted the answer
    // would never end. The count stops a faulty engine after a few rounds.
    return ++asked < 5;
  };
  EXPECT_EQ(OpenCode(other_), KORALT_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 1);
  // A handler that keeps adding wrong passwords is asked once per password.
  asked = 0;
  other_.OnPassword = [&](TDataSession& s) {
    s.AddPassword("wrong " + std::to_string(++asked));
    return asked < 3;
  };
  EXPECT_EQ(OpenCode(other_), KORALT_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 3);
}

TEST_F(EncryptedTableTest, NewTableNeedsAPasswordOfOneTo128Characters) {
  TDataDirectory& dir = Dir(session_, true);
  for (const std::string& password : {std::string(), std::string("    "), std::string(129, 'x')}) {
    TTableStructure s = Structure(true);
    s.Password = password;
    try {
      dir.CreateTable("other", s);
      FAIL() << "created with '" << password << "'";
    } catch (const EKORALTEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KORALT_INVALIDPASSWORD);
      EXPECT_STREQ(e.what(), "KORALT Engine Error # 10015 Password provided for the table 'other' is invalid");
    }
    EXPECT_FALSE(dir.TableExists("other"));
  }
  TTableStructure s = Structure(true);
  s.Password = " " + std::string(128, 'x') + " ";
  dir.CloseTable(dir.CreateTable("other", s));
  other_.AddPassword(std::string(128, 'x'));
  TDataCursor cursor(Dir(other_, true));
  cursor.Open("other");
  EXPECT_EQ(cursor.GetRecordCount(), 0u);
}

// Deciphered damage is only damage: reading a table whose enciphered units
// were changed gives data or an engine error, never a crash.
TEST_F(EncryptedTableTest, DamagedEncipheredUnitsNeverCrashAReader) {
  for (const char* extension : {".idx", ".dat"}) {
    auto original = FileBytes(PathOf(true, extension));
    for (std::size_t at : {std::size_t{512}, std::size_t{600}, std::size_t{25'100}, std::size_t{27'000}, original.size() - 40}) {
      if (at >= original.size()) continue;
      auto damaged = original;
      for (std::size_t i = at; i < std::min(at + 16, damaged.size()); ++i) damaged[i] ^= 0xA5;
      {
        std::ofstream out(PathOf(true, extension), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
      }
      TDataSession reader(engine_);
      reader.AddPassword(kTrimmed);
      std::uint16_t code = CodeOf([&] { ReadAll(reader, false); });
      EXPECT_NE(code, 11047) << extension << " at " << at;
      // The start of a descriptor area or of the first page deciphers to
      // nonsense that the checks catch.
      if (at == 512) {
        EXPECT_EQ(code, KORALT_HEADERCORRUPT) << extension;
      }
      if (std::string(extension) == ".idx" && at == 25'100) {
        EXPECT_EQ(code, KORALT_INDEXCORRUPT);
      }
    }
    std::ofstream out(PathOf(true, extension), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
  }
}

}  // namespace
}  // namespace koralt
