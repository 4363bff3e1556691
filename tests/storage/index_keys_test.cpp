/*
 * Tests how key bytes are built and compared: the per-type encoding of single values, full index
 * keys with null flags and the record-ID suffix, bytewise and prefix comparison, case-insensitive
 * and descending fields, locale collation, bound keys for prefix ranges, text-index word keys, and
 * picking an existing index to serve a wanted definition. Keys built by BuildKey are compared
 * through a TKeyComparer made from the same descriptor, field list and locale, since the
 * comparer's rules must match how the bytes were laid out. Schemas are made in memory with
 * FakeSchema; most tests also create an index file, because descriptors come from AddIndex.
 */
#include "storage/btree/index_keys.h"

#include <gtest/gtest.h>

#include <set>

#include "index_fixture.h"
#include "storage/records/bcd.h"

namespace koralt {
namespace {

using testing::FakeSchema;
using testing::Hex;
using testing::NewRecord;

// Encodes one field value alone, without a null flag or record ID, into exactly KeySizeOf(field)
// bytes, ascending and with locale 0, and returns the bytes as spaced hex.
std::string KeyHex(const TFieldDescriptor& field, bool is_null, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> out(KeySizeOf(field));
  EncodeKeyValue(field, is_null, value, false, 0, out.data());
  return Hex(out);
}

// The sign bit is flipped and the bytes are big-endian, so -1 encodes as 7F FF FF FF and sorts
// before 0 when keys are compared as bytes.
TEST(KeyValues, IntegersSortBytewise) {
  TFieldDescriptor field = *FakeSchema({{"n", FieldType::Integer}}).FieldList().FieldByNumber(1);
  std::vector<std::string> keys;
  for (std::int32_t v : {-1, 0, 1}) {
    std::uint8_t bytes[4];
    le::PutI32(bytes, v);
    keys.push_back(KeyHex(field, false, bytes));
  }
  // Spaced hex of equal length sorts as the bytes do, so is_sorted on the strings checks the byte
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"7F FF FF FF", "80 00 00 00", "80 00 00 01"}));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // On its own, a null value encodes like 0; in a full key, the flag byte in front (see the
  // null-field test) keeps the two apart.
  EXPECT_EQ(KeyHex(field, true, {}), "80 00 00 00");
}

// -0.0 and 0.0 must encode identically, or equal values would land at different places in an
// index.
TEST(KeyValues, FloatZerosAreEqualAndNegativesSortFirst) {
  TFieldDescriptor field = *FakeSchema({{"f", FieldType::Float}}).FieldList().FieldByNumber(1);
  std::vector<std::string> keys;
  for (double v : {-2.0, -0.0, 0.0, 3.5}) {
    std::uint8_t bytes[8];
    le::PutF64(bytes, v);
    keys.push_back(KeyHex(field, false, bytes));
  }
  EXPECT_EQ(keys[1], "80 00 00 00 00 00 00 00");
  EXPECT_EQ(keys[2], keys[1]);
  EXPECT_LT(keys[0], keys[1]);
  EXPECT_GT(keys[3], keys[2]);
}

TEST(KeyValues, EachTypeHasItsForm) {
  FakeSchema schema({{"s", FieldType::SmallInt},
                     {"w", FieldType::Word},
                     {"l", FieldType::LargeInt},
                     {"b", FieldType::Bcd},
                     {"t", FieldType::String, 5},
                     {"y", FieldType::Bytes, 3}});
  auto record = NewRecord(schema, 1);
  testing::SetInt(schema, record, 1, -2);
  testing::SetInt(schema, record, 2, 0x1234);
  testing::SetInt(schema, record, 3, 5);
  std::uint8_t bcd[34];
  CurrencyToBcd(-15000, 2, bcd);  // -1.5
  WriteField(*schema.FieldList().FieldByNumber(4), record, std::span<const std::uint8_t>(bcd, 34), 0);
  testing::SetText(schema, record, 5, "ab");
  std::uint8_t raw[3] = {9, 8, 7};
  WriteField(*schema.FieldList().FieldByNumber(6), record, raw, 0);
  auto hex = [&](int field) {
    const TFieldDescriptor& f = *schema.FieldList().FieldByNumber(field);
    TFieldRead read = ReadField(f, record);
    return KeyHex(f, read.IsNull, read.Bytes);
  };
  // SmallInt -2 with the sign bit flipped gives 7F FE; a Word is unsigned and keeps its bytes,
  // big-endian.
  EXPECT_EQ(hex(1), "7F FE");
  EXPECT_EQ(hex(2), "12 34");
  EXPECT_EQ(hex(3), "80 00 00 00 00 00 00 05");
  // The BCD value is keyed as a LargeInt scaled by 10,000: -1.5 becomes -15000, sign-flipped like
  // the other integers.
  EXPECT_EQ(hex(4), "7F FF FF FF FF FF C5 68");  // -15000 as largeint
  // A 5-character string takes 6 bytes, padded with zero bytes after "ab".
  EXPECT_EQ(hex(5), "61 62 00 00 00 00");
  EXPECT_EQ(hex(6), "09 08 07");
}

class KeyTest : public testing::IndexFileTest {
protected:
  // Field 1 is a 10-character string, field 2 an integer and field 3 a memo BLOB.
  FakeSchema schema_{{{"name", FieldType::String, 10}, {"age", FieldType::Integer}, {"memo", FieldType::Blob, 0, FieldSubtype::Memo}}};
};

TEST_F(KeyTest, NullFieldsAndTheRecordIdSuffix) {
  auto file = MakeFile(schema_);
  TIndexDefinition d;
  d.Name = "byage";
  d.Fields = {{2, false}};
  int slot = file->AddIndex(d);
  auto record = NewRecord(schema_, 5);
  TKey null_key = BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, record);
  // Null flag 00, then the value bytes, which are those of 0, then record ID 5 with its sign bit
  // flipped. A set value gets flag 01, so null keys sort first.
  EXPECT_EQ(Hex(null_key), "00 80 00 00 00 80 00 00 05");
  testing::SetInt(schema_, record, 2, 30);
  TKey id5 = BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, record);
  SetRecordId(record, 9);
  TKey id9 = BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, record);
  TKeyComparer comparer(file->Descriptor(slot), schema_.FieldList(), 0, false);
  EXPECT_LT(comparer.Compare(null_key.data(), id5.data()), 0);  // NULL first
  EXPECT_LT(comparer.Compare(id5.data(), id9.data()), 0);       // same value: by ID
  // The limit of 5 covers the flag byte and the 4 value bytes, so the record ID is left out and
  // the two keys compare equal.
  EXPECT_EQ(comparer.Compare(id5.data(), id9.data(), 5), 0);    // a prefix ignores the ID
}

// A key without collated or descending parts compares as its bytes do,
// eight at a time: a difference at any place, on either side of a word
// boundary, and in a word's high or low bits decides, and a prefix shorter
// than the first difference compares equal.
TEST_F(KeyTest, BytewiseKeysCompareAsTheirBytesAtEveryPlace) {
  // The key is 12 bytes for the name (flag plus 11), 5 for the age and 4 for the ID, 21 in all, so
  // it spans more than two 8-byte words.
  auto file = MakeFile(schema_);
  TIndexDefinition d;
  d.Name = "bynameage";
  d.Fields = {{1, false}, {2, false}};
  int slot = file->AddIndex(d);
  auto record = NewRecord(schema_, 0x01020304);
  testing::SetText(schema_, record, 1, "quatrain");
  testing::SetInt(schema_, record, 2, 1120);
  const TKey base = BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, record);
  TKeyComparer comparer(file->Descriptor(slot), schema_.FieldList(), 0, false);
  ASSERT_EQ(comparer.KeyLength(), base.size());
  ASSERT_GT(base.size(), 16u);
  EXPECT_EQ(comparer.Compare(base.data(), base.data()), 0);
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      if (value == base[at]) continue;
      TKey other = base;
      other[at] = value;
      // Bytes after the difference pull the other way, and must not count.
      for (std::size_t k = at + 1; k < other.size(); ++k) other[k] = value > base[at] ? 0x00 : 0xFF;
      // The first differing byte alone decides, whatever the bytes after it hold.
      const int expected = value > base[at] ? -1 : 1;
      const auto limit = static_cast<std::uint32_t>(at);
      EXPECT_EQ(comparer.Compare(base.data(), other.data()), expected) << "at " << at << " value " << int{value};
      EXPECT_EQ(comparer.Compare(other.data(), base.data()), -expected) << "at " << at << " value " << int{value};
      // A limit equal to the position of the difference stops just before it, so the keys compare
      // equal; one byte more includes the difference.
      EXPECT_EQ(comparer.Compare(base.data(), other.data(), limit), 0) << "at " << at;
      EXPECT_EQ(comparer.Compare(base.data(), other.data(), limit + 1), expected) << "at " << at;
    }
  }
}

// Keys built for a case-insensitive index must be equal for "ABC" and "abc"; the Exact find and
// the unique-key refusal both depend on that.
TEST_F(KeyTest, CaseInsensitiveIndexFindsAnyCase) {
  auto file = MakeFile(schema_);
  TIndexDefinition d;
  d.Name = "byname";
  d.Fields = {{1, false}};
  d.CaseInsensitive = true;
  d.Unique = true;
  int slot = file->AddIndex(d);
  auto upper = NewRecord(schema_, 1);
  testing::SetText(schema_, upper, 1, "ABC");
  auto lower = NewRecord(schema_, 2);
  testing::SetText(schema_, lower, 1, "abc");
  TBTree tree(*file, slot, 0);
  tree.Insert(BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, upper), 1);
  TKey search = BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, lower);
  TFindResult found = tree.Find(search, FindMode::Exact);
  ASSERT_TRUE(found.Found);
  EXPECT_EQ(tree.EntryAt(found.Path).Record, 1);
  // The index is unique, so inserting the same key for record 2 is a key violation.
  EXPECT_EQ(testing::CodeOf([&] { tree.Insert(search, 2); }), KORALT_KEYVIOL);
}

// Age is descending while name stays ascending, and the record ID still breaks ties in ascending
// order.
TEST_F(KeyTest, DescendingFieldsReverseTheirOrderOnly) {
  auto file = MakeFile(schema_);
  TIndexDefinition d;
  d.Name = "mixed";
  d.Fields = {{1, false}, {2, true}};
  int slot = file->AddIndex(d);
  TKeyComparer comparer(file->Descriptor(slot), schema_.FieldList(), 0, false);
  auto key = [&](const char* name, int age, int id) {
    auto record = NewRecord(schema_, id);
    testing::SetText(schema_, record, 1, name);
    testing::SetInt(schema_, record, 2, age);
    return BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, record);
  };
  EXPECT_LT(comparer.Compare(key("a", 1, 1).data(), key("b", 9, 1).data()), 0);
  // Same name, so the descending age decides, and 1 sorts after 9.
  EXPECT_GT(comparer.Compare(key("a", 1, 1).data(), key("a", 9, 1).data()), 0);
  EXPECT_LT(comparer.Compare(key("a", 9, 2).data(), key("a", 9, 3).data()), 0);
}

// Both comparers are given the same keys; only the locale passed to each differs.
TEST_F(KeyTest, LocaleCollationDiffersFromCodeOrder) {
  FakeSchema english({{"name", FieldType::String, 10}}, 4096, 0x0409);
  auto file = MakeFile(english, "english.idx");
  TIndexDefinition d;
  d.Name = "byname";
  d.Fields = {{1, false}};
  d.Unique = true;
  int slot = file->AddIndex(d);
  auto key = [&](const char* name) {
    auto record = NewRecord(english, 1);
    testing::SetText(english, record, 1, name);
    return BuildKey(file->Descriptor(slot), english.FieldList(), 0x0409, record);
  };
  TKeyComparer by_locale(file->Descriptor(slot), english.FieldList(), 0x0409, false);
  TKeyComparer by_code(file->Descriptor(slot), english.FieldList(), 0, false);
  TKey apple = key("apple"), banana = key("Banana"), resume = key("r\xE9sum\xE9"), plain = key("resume");
  // In code order "apple" sorts after "Banana" because every uppercase letter precedes every
  // lowercase one.
  EXPECT_GT(by_code.Compare(apple.data(), banana.data()), 0);
  EXPECT_LT(by_locale.Compare(apple.data(), banana.data()), 0);
  EXPECT_EQ(by_locale.Compare(resume.data(), plain.data()), 0);  // non-spacing marks ignored
  EXPECT_NE(by_locale.Compare(key("abc").data(), key("ABC").data()), 0);  // case is not
  // A locale's collation table must map the 256 byte values one-to-one, with 0 kept at 0; locale 0
  // maps each byte to itself.
  const auto& order = platform::CollationOrder(0x0409);
  EXPECT_EQ(order[0], 0);
  std::set<std::uint8_t> all(order.begin(), order.end());
  EXPECT_EQ(all.size(), 256u);
  EXPECT_EQ(platform::CollationOrder(0)[200], 200);
}

// BoundKey keeps the first bytes of a key and fills the rest with the smallest (or largest) bytes
// in each part's own order, giving the ends of the range of keys that share the prefix.
TEST_F(KeyTest, BoundKeysFillBeyondThePrefix) {
  auto file = MakeFile(schema_);
  TIndexDefinition d;
  d.Name = "pair";
  d.Fields = {{1, false}, {2, true}};
  int slot = file->AddIndex(d);
  TKeyComparer comparer(file->Descriptor(slot), schema_.FieldList(), 0, false);
  auto record = NewRecord(schema_, 3);
  testing::SetText(schema_, record, 1, "ab");
  TKey full = BuildKey(file->Descriptor(slot), schema_.FieldList(), 0, record);
  const auto& order = platform::CollationOrder(0);
  // Prefix: flag and "ab" of the name (3 bytes).
  TKey low = comparer.BoundKey(full, 3, false, order);
  // The upper bound fills with the opposite bytes.
  TKey high = comparer.BoundKey(full, 3, true, order);
  // The low bound fills the name with 00, the descending age with FF and the record ID with 00, so
  // each part takes its lowest value in its own order.
  EXPECT_EQ(Hex(low), "01 61 62 00 00 00 00 00 00 00 00 00 FF FF FF FF FF 00 00 00 00");
  EXPECT_EQ(Hex(high), "01 61 62 FF FF FF FF FF FF FF FF FF 00 00 00 00 00 FF FF FF FF");
  // The bounds enclose the real key, so a range search from low to high will meet it.
  EXPECT_LE(comparer.Compare(low.data(), full.data()), 0);
  EXPECT_GE(comparer.Compare(high.data(), full.data()), 0);
}

// Text keys are built per word from the text index's fields: field 1 (name) and field 3 (memo).
TEST_F(KeyTest, TextKeysSkipStopWordsAndSpaces) {
  auto file = MakeFile(schema_);
  file->DefineTextIndex({1, 3});
  auto record = NewRecord(schema_, 7);
  testing::SetText(schema_, record, 1, "cat cat");
  const TFieldDescriptor& memo = *schema_.FieldList().FieldByNumber(3);
  // A non-zero memo handle marks the memo as present, so BuildTextKeys calls the loader below for
  // its text instead of treating the field as empty.
  std::uint8_t handle[4] = {1, 0, 0, 0};
  WriteField(memo, record, handle, 0);
  TTextIndexParams params = file->ReadTextParams();
  // ReadTextParams gives the engine's default parameters here, since none were stored.
  std::vector<TKey> keys = BuildTextKeys(engine_, "people", file->Descriptor(kTextSlot), schema_.FieldList(), 0,
                                         params, record, [](const TFieldDescriptor&) {
                                           return std::string("The cat, a well-fed animal");
                                         });
  std::set<std::string> words;
  for (const TKey& key : keys) {
    ASSERT_EQ(key.size(), 68u);
    EXPECT_EQ(key[0], 1);
    // Each 68-byte key is laid out as byte 0 set to 1, the field number at byte 2, the word from
    // byte 3 padded with zeros over 61 bytes, and record ID 7 in the last 4 bytes.
    EXPECT_EQ(Hex(std::span(key).subspan(64)), "80 00 00 07");
    std::string word(reinterpret_cast<const char*>(key.data() + 3), 61);
    words.insert(std::to_string(key[2]) + ":" + word.substr(0, word.find('\0')));
  }
  // Words are uppercased and split at spaces, commas and the hyphen; "The" and "a" yield no key,
  // and "cat cat" in one field yields one.
  EXPECT_EQ(words, (std::set<std::string>{"1:CAT", "3:CAT", "3:WELL", "3:FED", "3:ANIMAL"}));
  EXPECT_EQ(keys.size(), 5u);
  // A 61-character word fills the whole word area up to byte 63.
  TKey long_word = TextKey(3, std::string(61, 'Z'), 1);
  EXPECT_EQ(long_word[63], 'Z');
}

// FindServingIndex looks for an existing slot whose fields, per-field direction and case flag
// agree with a wanted descriptor, or returns -1.
TEST_F(KeyTest, ServingIndexFollowsFieldsFlagsAndOrder) {
  auto file = MakeFile(schema_);
  TIndexDefinition by_name;
  by_name.Name = "name_age";
  by_name.Fields = {{1, false}, {2, true}};
  by_name.CaseInsensitive = true;
  file->AddIndex(by_name);
  TIndexDefinition by_age;
  by_age.Name = "age";
  by_age.Fields = {{2, false}};
  file->AddIndex(by_age);
  // Builds only the parts FindServingIndex compares; the index-wide Descending flag is set when
  // any field is descending.
  auto wanted = [](std::vector<std::int16_t> fields, std::vector<std::uint8_t> desc, bool ci) {
    TIndexDescriptor w;
    w.FieldCount = static_cast<std::uint8_t>(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      w.FieldNumbers[i] = fields[i];
      w.FieldDescending[i] = desc[i];
      w.Descending = w.Descending || desc[i] != 0;
    }
    w.CaseInsensitive = ci;
    return w;
  };
  EXPECT_EQ(FindServingIndex(*file, wanted({-1}, {0}, false), true, false), 0);
  // With the last flag set, a definition covering only the leading field of name_age is served by
  // slot 1; without it, none is.
  EXPECT_EQ(FindServingIndex(*file, wanted({1}, {0}, true), false, true), 1);
  EXPECT_EQ(FindServingIndex(*file, wanted({1}, {0}, true), false, false), -1);
  EXPECT_EQ(FindServingIndex(*file, wanted({1}, {0}, false), false, true), -1);  // case flag differs
  EXPECT_EQ(FindServingIndex(*file, wanted({1, 2}, {0, 1}, true), true, false), 1);
  // Same fields, but the age direction differs from name_age's, so no slot serves.
  EXPECT_EQ(FindServingIndex(*file, wanted({1, 2}, {0, 0}, true), true, false), -1);
  // Field 2 is an integer, so the case flag is not required to match.
  EXPECT_EQ(FindServingIndex(*file, wanted({2}, {0}, true), true, true), 2);  // no string: case ignored
}

}  // namespace
}  // namespace koralt
