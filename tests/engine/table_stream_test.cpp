/*
 * Tests for saving a cursor's view to a byte stream, loading streams into tables, and copying
 * tables into other directories. A stream is built from a 26-byte header (signature digest, a
 * 64-bit version and a 16-bit field count). Then come one entry per field (type, size, scale, name
 * length, name) and, for each record, a flag byte before every value, with BLOBs as a 32-bit
 * length plus their bytes. StreamBuilder writes such streams by hand so that each malformed case
 * can be cut or bent at a known offset. The LoadCases table drives StreamErrors, which checks the
 * error, its context texts and that no table file changed. The copy tests compare values, record
 * ids and index layout between source and destination, and check that refused or failed copies
 * leave every file byte-identical.
 */
#include <bit>
#include <filesystem>
#include <random>

#include "engine/transfer/table_stream.h"
#include "maintenance_fixture.h"
#include "storage/records/bcd.h"
#include "storage/records/text_formats.h"

namespace koralt::testing {
namespace {

// Leaves Length at 0 for fixed-size types; only String, Bytes and Bcd callers pass one.
TFieldDescriptor MakeField(const char* name, FieldType type, std::uint16_t length = 0,
                           FieldSubtype sub = FieldSubtype::None) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = type;
  f.SubType = sub;
  f.Length = length;
  return f;
}

// Every kind of value whose stream form is unusual: strings and bytes of a
// physical size above 255, decimals, timestamps, memos and compressed BLOBs.
TTableStructure WideStructure() {
  TTableStructure s;
  TFieldDescriptor bcd = MakeField("amount", FieldType::Bcd, 20);
  bcd.Scale = 2;
  TFieldDescriptor picture = MakeField("picture", FieldType::Blob, 0, FieldSubtype::Graphic);
  picture.Compression = 6;
  s.Fields = {MakeField("n", FieldType::Integer),
              MakeField("v255", FieldType::String, 255),
              MakeField("v300", FieldType::String, 300),
              MakeField("b256", FieldType::Bytes, 256),
              bcd,
              MakeField("stamp", FieldType::Timestamp),
              MakeField("memo", FieldType::Blob, 0, FieldSubtype::Memo),
              picture};
  return s;
}

// A record's values by field: the physical bytes, or a BLOB's contents;
// nothing for NULL.
using RecordValues = std::vector<std::optional<std::vector<std::uint8_t>>>;

class StreamTest : public MaintenanceTest {
protected:
  // Builds a deterministic table: the mt19937 seed 7 makes the random bytes repeat run to run.
  // Each record i stores i in n. In each record one of v255, v300 and b256 is left NULL (i % 4 of
  // 1, 2 or 3 picks which; 0 fills all three). Each BLOB grows by 50 bytes per record: record 23
  // writes "value 23" plus 1150 'q'.
  void MakeWide(const std::string& name, int records) {
    CreateTable(*dir_, name, WideStructure());
    TDataCursor& c = Open({.Exclusive = true}, nullptr, name);
    std::vector<std::uint8_t> b(c.RecordSize());
    const TFieldList& list = c.Table().DataFile().FieldList();
    std::mt19937 random(7);
    for (int i = 0; i < records; ++i) {
      c.InitRecord(b.data());
      auto set = [&](int no, const std::vector<std::uint8_t>& v) { WriteField(*list.FieldByNumber(no), b, v, 0); };
      std::uint8_t n[4];
      // Little-endian four bytes of i, as the Integer field's physical form.
      le::PutI32(n, i);
      set(1, {n, n + 4});
      // 200 + i characters; at most 223 for 24 records, so it stays within the 255-character
      // field.
      if (i % 4 != 1) WriteFieldText(*list.FieldByNumber(2), b, std::string(200 + i, static_cast<char>('a' + i % 26)), 0);
      if (i % 4 != 2) WriteFieldText(*list.FieldByNumber(3), b, std::string(290, 'x') + std::to_string(i), 0);
      if (i % 4 != 3) {
        std::vector<std::uint8_t> bytes(256);
        for (auto& x : bytes) x = static_cast<std::uint8_t>(random());
        set(4, bytes);
      }
      TBcd amount = CurrencyToBcd(static_cast<std::int64_t>(i) * 12345 - 50000, 2);
      set(5, {amount.begin(), amount.end()});
      std::uint8_t stamp[8];
      le::PutF64(stamp, EncodeTimestamp(*EncodeDate(2024, 1 + i % 12, 1 + i % 28), i * 1000));
      set(6, {stamp, stamp + 8});
      for (int no : {7, 8}) {
        // Skips a BLOB when (i + field number) is divisible by 3, e.g. i = 2 leaves the memo (2 +
        // 7 = 9) NULL but writes the picture (2 + 8 = 10).
        if ((i + no) % 3 == 0) continue;
        std::string text = "value " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 50), 'q');
        // The BLOB must be opened for writing on the record buffer before WriteBlob, and the data
        // is written before AppendRecord takes the buffer.
        c.OpenBlob(no, b.data(), TDataCursor::kBlobWrite);
        c.WriteBlob(no, b.data(), 0, static_cast<std::uint32_t>(text.size()),
                    reinterpret_cast<const std::uint8_t*>(text.data()));
      }
      c.AppendRecord(b.data());
    }
    Close(c);
  }

  // The values of every record of the table in physical order.
  std::vector<RecordValues> ValuesOf(const std::string& name, TDataDirectory* dir = nullptr) {
    TDataCursor& c = Open({.Internal = true}, dir, name);
    std::vector<RecordValues> all;
    std::vector<std::uint8_t> b(c.RecordSize());
    const TFieldList& list = c.Table().DataFile().FieldList();
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0) {
      RecordValues values;
      for (const TFieldDescriptor& f : list.Fields()) {
        // NULL is stored as an empty optional, so a NULL and an empty BLOB compare as different.
        if (IsFieldNull(f, b)) {
          values.emplace_back();
        } else if (f.DataType == FieldType::Blob) {
          // OpenBlob returns the size, which sizes the read; FreeBlob releases it before the next
          // record reuses the buffer.
          std::uint32_t size = c.OpenBlob(f.FieldNo, b.data(), TDataCursor::kBlobRead);
          std::vector<std::uint8_t> v(size);
          c.ReadBlob(f.FieldNo, b.data(), 0, size, v.data());
          c.FreeBlob(f.FieldNo, b.data());
          values.emplace_back(v);
        } else {
          auto bytes = ReadField(f, b).Bytes;
          values.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
      }
      all.push_back(values);
    }
    Close(c);
    return all;
  }

  std::uint32_t CountOf(const std::string& name) {
    TDataCursor& c = Open({}, nullptr, name);
    std::uint32_t n = c.GetRecordCount();
    Close(c);
    return n;
  }
};

TEST_F(StreamTest, SavedStreamLoadsIntoAnEmptyTableWithEveryValueEqual) {
  MakeWide("wide", 24);
  CreateTable(*dir_, "copy", WideStructure());
  std::vector<int> saved_progress, loaded_progress;
  // With five progress steps, saving reports the five values checked below.
  session_.ProgressSteps = 5;
  std::vector<std::uint8_t> stream;
  {
    TDataCursor& c = Open({}, nullptr, "wide");
    stream = SaveToStream(c, [&](int p) { saved_progress.push_back(p); });
    // Saving walks the cursor and leaves it at end of file.
    EXPECT_TRUE(c.AtEOF());
    Close(c);
  }
  // The size bytes are the low 8 bits: 256, 301 and 256 give 0, 45 and 0.
  EXPECT_EQ(stream[26 + 1], 4);
  // The second entry starts at 26 + 4 + 1 (n's fixed bytes plus its one-letter name); one more
  // byte reaches v255's size byte.
  EXPECT_EQ(stream[26 + 4 + 1 + 1], 0);
  {
    TDataCursor& c = Open({}, nullptr, "copy");
    LoadFromStream(c, stream, [&](int p) { loaded_progress.push_back(p); });
    // On the last record appended.
    std::vector<std::uint8_t> b(c.RecordSize());
    // After loading, the current record is the last appended, whose n is 23 for records 0 to 23.
    ASSERT_EQ(c.GetCurRecord(b.data()), 0);
    EXPECT_EQ(le::I32(ReadField(*c.Table().DataFile().FieldList().FieldByNumber(1), b).Bytes.data()), 23);
    ExpectConsistent(c.Table());
    Close(c);
  }
  EXPECT_EQ(ValuesOf("copy"), ValuesOf("wide"));
  EXPECT_EQ(saved_progress, (std::vector<int>{20, 41, 62, 83, 100}));
  ASSERT_FALSE(loaded_progress.empty());
  EXPECT_EQ(loaded_progress.back(), 100);
  // Steps of at least the session's step, then the 100 of the end.
  for (std::size_t i = 1; i + 1 < loaded_progress.size(); ++i) {
    // The first and last gaps are left out: only the steps between are held to at least 20.
    EXPECT_GE(loaded_progress[i] - loaded_progress[i - 1], 20);
  }
}

TEST_F(StreamTest, EmptyViewGivesTheHeaderAloneAndLoadsNothing) {
  MakeWide("wide", 0);
  // Open with default options, so save and load both run on the same cursor.
  TDataCursor& c = Open({}, nullptr, "wide");
  auto stream = SaveToStream(c);
  std::size_t entries = 0;
  // Each header entry takes four fixed bytes plus its name, so an empty table's stream is just
  // these entries after the 26-byte prefix.
  for (const TFieldDescriptor& f : WideStructure().Fields) entries += 4 + f.FieldName.size();
  EXPECT_EQ(stream.size(), 26 + entries);
  std::vector<int> progress;
  LoadFromStream(c, stream, [&](int p) { progress.push_back(p); });
  // A header with no records still reports a single 100.
  EXPECT_EQ(progress, std::vector<int>{100});
  // An empty stream loads without error and also reports 100.
  LoadFromStream(c, {}, [&](int p) { progress.push_back(p); });
  EXPECT_EQ(progress, (std::vector<int>{100, 100}));
  EXPECT_EQ(c.GetRecordCount(), 0u);
  Close(c);
}

// Streams built by hand over the table "nums" (a INTEGER, s CHAR(10), m MEMO, w WORD).
class StreamBuilder {
public:
  // The signature digest comes first; its 16 bytes plus the 8-byte version and the 2-byte count
  // give the 26-byte prefix that the cut offsets in LoadCases count from.
  explicit StreamBuilder(const TDataEngine& engine, std::uint16_t count)
      : bytes_(engine.SignatureDigest().begin(), engine.SignatureDigest().end()) {
    U64(40100);
    // The count is written as given, so a case can state fewer or more entries than it then adds.
    U16(count);
  }
  // The entry's four fixed bytes are type, size, scale and name length, then the name; a name
  // longer than 255 would wrap in the length byte.
  StreamBuilder& Entry(FieldType type, std::uint8_t size, const std::string& name, std::uint8_t scale = 0) {
    bytes_.push_back(static_cast<std::uint8_t>(type));
    bytes_.push_back(size);
    bytes_.push_back(scale);
    bytes_.push_back(static_cast<std::uint8_t>(name.size()));
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    return *this;
  }
  StreamBuilder& Byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  StreamBuilder& U16(std::uint16_t v) { return Raw(v, 2); }
  StreamBuilder& U32(std::uint32_t v) { return Raw(v, 4); }
  StreamBuilder& U64(std::uint64_t v) { return Raw(v, 8); }
  // Pads with zero bytes or truncates to exactly size bytes, e.g. "one" padded to 11 for the
  // CHAR(10) field.
  StreamBuilder& Text(const std::string& t, std::size_t size) {
    std::string padded = t;
    padded.resize(size, '\0');
    bytes_.insert(bytes_.end(), padded.begin(), padded.end());
    return *this;
  }
  // One record of nums: a, s, m (text), w.
  StreamBuilder& Record(std::int32_t a, const std::string& s, const std::string& m, std::uint16_t w) {
    Byte(1).U32(static_cast<std::uint32_t>(a));
    Byte(1).Text(s, 11);
    // The memo is its 32-bit length followed by its bytes, with no padding.
    Byte(1).U32(static_cast<std::uint32_t>(m.size())).Text(m, m.size());
    return Byte(1).U16(w);
  }
  StreamBuilder& NumsHeader() {
    return Entry(FieldType::Integer, 4, "a").Entry(FieldType::String, 11, "s").Entry(FieldType::Blob, 8, "m").Entry(
        FieldType::Word, 2, "w");
  }
  std::vector<std::uint8_t> Bytes() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }

private:
  // Little-endian: the low byte is written first, so U16(1025) gives 0x01 then 0x04.
  StreamBuilder& Raw(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

struct LoadCase {
  std::string Name;
  std::function<std::vector<std::uint8_t>(const TDataEngine&)> Stream;
  std::uint16_t Code;
  // Compared only when Code is KORALT_LOADSTREAMERROR.
  std::string Message;  // MessageText of 11312, or the FieldName of 9985
  std::string Field;
  std::uint32_t Appended;  // records in the table afterwards
};

// Four fields with two records; the cut cases truncate this stream at chosen offsets.
std::vector<std::uint8_t> TwoRecords(const TDataEngine& e) {
  return StreamBuilder(e, 4).NumsHeader().Record(1, "one", "first memo", 7).Record(2, "two", "second", 8).Bytes();
}
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> b, std::size_t size) {
  b.resize(size);
  return b;
}
// Where the second record of TwoRecords starts.
std::size_t SecondRecord(const TDataEngine& e) {
  return StreamBuilder(e, 4).NumsHeader().Record(1, "one", "first memo", 7).Size();
}

const std::vector<LoadCase>& LoadCases() {
  // Built once and kept for the life of the process, since INSTANTIATE_TEST_SUITE_P holds
  // references into it.
  static const std::vector<LoadCase> cases = {
      {"ForeignSignature", [](const TDataEngine& e) { auto b = TwoRecords(e); b[5] ^= 1; return b; }, 11312,
       "Invalid signature in stream data", "", 0},
      {"FifteenBytes", [](const TDataEngine& e) { return Cut(TwoRecords(e), 15); }, 11312,
       "Invalid signature in stream data", "", 0},
      {"VersionMissing", [](const TDataEngine& e) { return Cut(TwoRecords(e), 20); }, 11312,
       "Invalid engine version number in stream data", "", 0},
      {"CountMissing", [](const TDataEngine& e) { return Cut(TwoRecords(e), 25); }, 11312,
       "Invalid field count in stream data", "", 0},
      {"Count1025", [](const TDataEngine& e) { auto b = TwoRecords(e); b[24] = 1; b[25] = 4; return b; }, 11312,
       "Invalid field count in stream data", "", 0},
      {"NoFieldsButBytes", [](const TDataEngine& e) { return StreamBuilder(e, 0).Byte(1).Bytes(); }, 11312,
       "Invalid field count in stream data", "", 0},
      {"EntryCut", [](const TDataEngine& e) { return Cut(TwoRecords(e), 26 + 5 + 3); }, 11312,
       "Invalid field definitions in stream data", "", 0},
      {"UnknownField", [](const TDataEngine& e) { return StreamBuilder(e, 1).Entry(FieldType::Integer, 4, "zz").Bytes(); },
       9985, "zz", "zz", 0},
      {"FieldTwice",
       [](const TDataEngine& e) {
         // The second name differs from the first only in case; the error names the first.
         return StreamBuilder(e, 2).Entry(FieldType::Integer, 4, "a").Entry(FieldType::Integer, 4, "A").Bytes();
       },
       11312, "Invalid field definitions in stream data", "a", 0},
      {"StringOfAnotherSize",
       [](const TDataEngine& e) {
         // Size 21 does not match the table's 11-byte CHAR(10).
         return StreamBuilder(e, 1).Entry(FieldType::String, 21, "s").Byte(1).Text("x", 21).Bytes();
       },
       11312, "Invalid field definitions in stream data", "s", 0},
      {"FixedTypeWithWrongSize",
       [](const TDataEngine& e) { return StreamBuilder(e, 1).Entry(FieldType::Integer, 8, "a").Byte(1).U64(5).Bytes(); },
       11312, "Invalid field definitions in stream data", "a", 0},
      {"FlagMissing", [](const TDataEngine& e) { return Cut(TwoRecords(e), SecondRecord(e) + 5); }, 11312,
       "Invalid NULL byte in stream data", "s", 0},
      {"ValueCut", [](const TDataEngine& e) { return Cut(TwoRecords(e), SecondRecord(e) + 3); }, 11312,
       "Invalid data value in stream data", "a", 0},
      {"BlobSizeCut", [](const TDataEngine& e) { return Cut(TwoRecords(e), SecondRecord(e) + 5 + 12 + 1 + 2); },
       11312, "Invalid BLOB field size in stream data", "m", 0},
      {"BlobDataCut", [](const TDataEngine& e) { return Cut(TwoRecords(e), SecondRecord(e) + 5 + 12 + 1 + 4 + 3); },
       11312, "Invalid BLOB data value in stream data", "m", 0},
      {"BlobLengthBeyondTheStream",
       [](const TDataEngine& e) {
         // The stated length of 0x80000000 far exceeds the 3 bytes that follow.
         return StreamBuilder(e, 1).Entry(FieldType::Blob, 8, "m").Byte(1).U32(0x80000000u).Text("abc", 3).Bytes();
       },
       11312, "Invalid BLOB data value in stream data", "m", 0},
      {"BlobEntryForAnInteger",
       [](const TDataEngine& e) { return StreamBuilder(e, 1).Entry(FieldType::Blob, 8, "a").Byte(1).U32(4).U32(5).Bytes(); },
       11312, "Invalid data value in stream data", "a", 0},
      {"IntegerEntryForAMemo",
       [](const TDataEngine& e) { return StreamBuilder(e, 1).Entry(FieldType::Integer, 4, "m").Byte(1).U32(4).Bytes(); },
       11312, "Invalid data value in stream data", "m", 0},
      {"WordOutOfRange",
       [](const TDataEngine& e) {
         // The count of 1 makes these two one-field records; the second holds 70000, above a
         // WORD's 0 to 65535.
         return StreamBuilder(e, 1).Entry(FieldType::Integer, 4, "w").Byte(1).U32(5).Byte(1).U32(70000).Bytes();
       },
       11312, "Invalid data value in stream data", "w", 0},
      {"StringIntoAnInteger",
       [](const TDataEngine& e) { return StreamBuilder(e, 1).Entry(FieldType::String, 4, "a").Byte(1).Text("12", 4).Bytes(); },
       11312, "Invalid data value in stream data", "a", 0},
  };
  return cases;
}

class StreamErrors : public StreamTest, public ::testing::WithParamInterface<LoadCase> {
protected:
  // Each case loads into a fresh nums table with no index, so a rejected load can be checked byte
  // for byte.
  void SetUp() override {
    StreamTest::SetUp();
    TTableStructure s;
    s.Fields = {MakeField("a", FieldType::Integer), MakeField("s", FieldType::String, 10),
                MakeField("m", FieldType::Blob, 0, FieldSubtype::Memo), MakeField("w", FieldType::Word)};
    CreateTable(*dir_, "nums", s);
  }
};

TEST_P(StreamErrors, RaiseTheirErrorAndAppendNothing) {
  const LoadCase& c = GetParam();
  auto files = [&] {
    return std::vector<std::vector<std::uint8_t>>{FileBytes(tmp_.Path("nums.dat")), FileBytes(tmp_.Path("nums.idx")),
                                                  FileBytes(tmp_.Path("nums.blb"))};
  };
  auto before = files();
  TDataCursor& cursor = Open({}, nullptr, "nums");
  try {
    LoadFromStream(cursor, c.Stream(engine_));
    ADD_FAILURE() << "no error";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), c.Code) << e.what();
    // Only load-stream errors carry the message text held in the case.
    if (c.Code == KORALT_LOADSTREAMERROR) {
      EXPECT_EQ(e.Context().Texts.MessageText, c.Message);
    }
    EXPECT_EQ(e.Context().Texts.FieldName, c.Field);
    EXPECT_EQ(e.Context().Texts.TableName, "nums");
  }
  // No BLOB may stay open after the failure.
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  EXPECT_EQ(cursor.GetRecordCount(), c.Appended);
  Close(cursor);
  // The data, index and BLOB files must match their state before the load, byte for byte.
  EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamErrors, ::testing::ValuesIn(LoadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.Name; });

TEST_F(StreamTest, AppendFailureKeepsTheRecordsAppendedBefore) {
  TTableStructure s;
  s.Fields = {MakeField("a", FieldType::Integer)};
  // The primary key on a makes the third value, a repeated 1, break it.
  TIndexDefinition primary;
  primary.Fields = {{1, false}};
  s.Primary = primary;
  CreateTable(*dir_, "keyed", s);
  auto stream = StreamBuilder(engine_, 1)
                    .Entry(FieldType::Integer, 4, "a")
                    .Byte(1).U32(1).Byte(1).U32(2).Byte(1).U32(1).Byte(1).U32(3)
                    .Bytes();
  TDataCursor& c = Open({}, nullptr, "keyed");
  EXPECT_EQ(CodeOf([&] { LoadFromStream(c, stream); }), KORALT_KEYVIOL);
  EXPECT_EQ(c.GetRecordCount(), 2u);
  Close(c);
}

// The stream lists fields in another order and letter case ("DAY" for day), and each value's type
// differs from its target field.
TEST_F(StreamTest, ValuesOfAnotherTypeConvertExactlyInAnyOrderAndSubset) {
  TTableStructure s;
  TFieldDescriptor bcd = MakeField("d", FieldType::Bcd, 18);
  bcd.Scale = 2;
  s.Fields = {MakeField("big", FieldType::LargeInt), MakeField("f", FieldType::Float), bcd,
              MakeField("day", FieldType::Date), MakeField("small", FieldType::SmallInt)};
  CreateTable(*dir_, "target", s);
  TBcd amount = CurrencyToBcd(-1234567, 4);  // -123.4567
  std::uint8_t stamp[8];
  le::PutF64(stamp, EncodeTimestamp(*EncodeDate(2020, 2, 29), 3'600'000));
  // The Bcd entry for f has scale 4 and size 34; the padded BCD holds -123.4567.
  auto stream = StreamBuilder(engine_, 5)
                    .Entry(FieldType::Timestamp, 8, "DAY")
                    .Entry(FieldType::Integer, 4, "big")
                    .Entry(FieldType::Bcd, 34, "f", 4)
                    .Entry(FieldType::Float, 8, "d")
                    .Entry(FieldType::Float, 8, "small")
                    .Byte(1)
                    .Text(std::string(reinterpret_cast<const char*>(stamp), 8), 8)
                    .Byte(1)
                    .U32(static_cast<std::uint32_t>(-2'000'000'000))
                    .Byte(1)
                    .Text(std::string(amount.begin(), amount.end()), 34)
                    .Byte(1)
                    .U64(std::bit_cast<std::uint64_t>(2.345))
                    .Byte(1)
                    .U64(std::bit_cast<std::uint64_t>(-7.9))
                    .Bytes();
  TDataCursor& c = Open({}, nullptr, "target");
  LoadFromStream(c, stream);
  std::vector<std::uint8_t> b(c.RecordSize());
  ASSERT_EQ(c.GetCurRecord(b.data()), 0);
  const TFieldList& list = c.Table().DataFile().FieldList();
  auto bytes = [&](int no) { return ReadField(*list.FieldByNumber(no), b).Bytes.data(); };
  // A 32-bit -2,000,000,000 widened to the 64-bit field.
  EXPECT_EQ(le::I64(bytes(1)), -2'000'000'000);
  EXPECT_DOUBLE_EQ(le::F64(bytes(2)), -123.4567);
  EXPECT_EQ(BcdToCurrency(bytes(3)), 23500);  // 2.35, rounded to the field's 2 places
  // The hour in the timestamp is dropped; only the day remains.
  EXPECT_EQ(le::I32(bytes(4)), *EncodeDate(2020, 2, 29));
  EXPECT_EQ(static_cast<std::int16_t>(le::U16(bytes(5))), -7);  // toward zero
  Close(c);
}

class CopyTest : public MaintenanceTest {
protected:
  // Each copy test starts from a filled people table and an empty "other" subdirectory as the
  // destination.
  void SetUp() override {
    MaintenanceTest::SetUp();
    Fill();
    std::filesystem::create_directories(tmp_.Path("other"));
  }
  // Keyed by code, so the comparison does not depend on record order.
  std::map<std::string, PersonValues> ValuesIn(TDataDirectory& dir, const std::string& table) {
    TDataCursor& c = Open({}, &dir, table);
    std::map<std::string, PersonValues> values;
    std::vector<std::uint8_t> buffer(c.RecordSize());
    Fields f(c);
    c.SetToBegin();
    while (c.GetNextRecord(buffer.data()) == 0) {
      values[f.Text(buffer, kCode)] = {f.Int(buffer, kId), f.Small(buffer, kAge), NoteOf(c), RecordIdOf(buffer)};
    }
    Close(c);
    return values;
  }
};

TEST_F(CopyTest, CopyIntoAnotherDatabaseKeepsValuesRecordIdsAndIndexes) {
  auto before = Values();
  std::int32_t last_id = 0, last_auto_inc = 0;
  std::vector<int> progress;
  {
    TDataCursor& c = Open();
    last_id = c.Table().DataFile().LastRecordId();
    last_auto_inc = c.Table().DataFile().LastAutoInc();
    // Passing true here copies the indexes too, checked below.
    CopyTable(c, tmp_.Path("other"), "copied", true, [&](int p) { progress.push_back(p); });
    EXPECT_TRUE(c.AtEOF());
    Close(c);
  }
  EXPECT_EQ(progress.back(), 100);
  TDataDirectory& other = session_.OpenDataDir("other", tmp_.Path("other"));
  EXPECT_EQ(ValuesIn(other, "copied"), before);
  TDataCursor& c = Open({.Exclusive = true}, &other, "copied");
  ExpectConsistent(c.Table());
  EXPECT_EQ(c.Table().DataFile().LastRecordId(), last_id);
  EXPECT_EQ(c.Table().DataFile().LastAutoInc(), last_auto_inc);
  EXPECT_EQ(c.Table().IndexFile().SecondaryCount(), 2u);
  EXPECT_EQ(c.Table().IndexFile().Descriptor(kTextSlot).KeyFields(), std::vector<std::int16_t>{kNote});
  // No backup copy is left in the destination.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("other/copied.dbk")));
  Close(c);
}

TEST_F(CopyTest, FilteredCursorCopiesOnlyItsViewWithoutIndexes) {
  TDataCursor& c = Open();
  c.AddCallbackFilter([](TDataCursor& cursor, std::span<const std::uint8_t> record, std::uintptr_t) {
    // The span is copied into a vector because Small reads from a vector; records with an even age
    // pass.
    return Fields(cursor).Small(std::vector<std::uint8_t>(record.begin(), record.end()), kAge) % 2 == 0;
  }, 0);
  c.ActivateFilter();
  std::int32_t last_id = c.Table().DataFile().LastRecordId();
  // An empty database path puts the copy in the cursor's own directory, where "evens" is read back
  // below.
  CopyTable(c, "", "evens", false);
  Close(c);
  std::map<std::string, PersonValues> expected;
  for (const auto& [code, v] : Values()) {
    if (v.Age % 2 == 0) expected[code] = v;
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ValuesIn(*dir_, "evens"), expected);
  TDataCursor& e = Open({.Exclusive = true}, nullptr, "evens");
  EXPECT_EQ(e.Table().IndexFile().SecondaryCount(), 0u);
  EXPECT_TRUE(e.Table().IndexFile().Descriptor(kTextSlot).KeyFields().empty());
  // The copy's primary key is the record id field.
  EXPECT_EQ(e.Table().IndexFile().Descriptor(kPrimarySlot).KeyFields(), std::vector<std::int16_t>{kRecordIdFieldNo});
  // The last record id is kept even though only part of the records were copied.
  EXPECT_EQ(e.Table().DataFile().LastRecordId(), last_id);
  ExpectConsistent(e.Table());
  Close(e);
}

TEST_F(CopyTest, ExistingTableIsReplacedButNeverTheSourceNorOneInUse) {
  TDataDirectory& other = session_.OpenDataDir("other", tmp_.Path("other"));
  TTableStructure s;
  s.Fields = {MakeField("x", FieldType::Integer)};
  // A one-field table under the destination name, replaced by the copy below.
  CreateTable(other, "copied", s);
  {
    TDataCursor& c = Open();
    CopyTable(c, tmp_.Path("other"), "copied", true);
    Close(c);
  }
  EXPECT_EQ(ValuesIn(other, "copied"), Values());
  auto files = [&] {
    return std::vector<std::vector<std::uint8_t>>{FileBytes(File(".dat")), FileBytes(File(".idx")),
                                                  FileBytes(File(".blb")), FileBytes(tmp_.Path("other/copied.dat"))};
  };
  auto before = files();
  TDataCursor& c = Open();
  // Each spelling names the source's own directory (empty, plain, "./" with a slash, "other/..");
  // with the padded name " people.dat " each is refused.
  for (std::string database : {std::string(""), tmp_.Directory(), tmp_.Path(".") + "/", tmp_.Path("other/..")}) {
    EXPECT_EQ(CodeOf([&] { CopyTable(c, database, " people.dat ", true); }), KORALT_OSEACCES) << database;
  }
  // In use elsewhere: refused and left whole.
  TDataCursor& user = Open({}, &other_.OpenDataDir("other", tmp_.Path("other")), "copied");
  EXPECT_EQ(CodeOf([&] { CopyTable(c, tmp_.Path("other"), "copied", false); }), KORALT_OSEACCES);
  user.Close();
  // The source files and the destination's data file are unchanged after every refused attempt.
  EXPECT_EQ(files(), before);
  Close(c);
}

TEST_F(CopyTest, FailedCopyLeavesTheDestinationAsItWasAndNoStagedFiles) {
  TDataDirectory& other = session_.OpenDataDir("other", tmp_.Path("other"));
  {
    TDataCursor& c = Open();
    CopyTable(c, tmp_.Path("other"), "copied", true);
    Close(c);
  }
  auto before = FileBytes(tmp_.Path("other/copied.dat"));
  auto count = std::distance(std::filesystem::directory_iterator(tmp_.Path("other")), {});
  TDataCursor& c = Open();
  // A progress callback that gives up half-way through the walk.
  auto give_up = [](int percent) {
    // Raising from the callback stops the copy once progress reaches 50 percent.
    if (percent >= 50) RaiseTableError(KORALT_READERR, "people");
  };
  EXPECT_EQ(CodeOf([&] { CopyTable(c, tmp_.Path("other"), "copied", true, give_up); }), KORALT_READERR);
  Close(c);
  (void)other;
  EXPECT_EQ(FileBytes(tmp_.Path("other/copied.dat")), before);
  // The entry count of the destination directory is unchanged, so no partial file is left beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.Path("other")), {}), count);
}

}  // namespace
}  // namespace koralt::testing
