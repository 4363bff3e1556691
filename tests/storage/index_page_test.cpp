/*
 * Tests how B-tree index page entries are packed: the capacity formulas, the leading and trailing
 * counts from PackCounts with their packed sizes, and whole pages written through TIndexFile and
 * read back after a reopen. PageFileTest builds files from a one-field FakeSchema, adds an index
 * for a chosen compression mode and uniqueness, and fills pages through TPageRef. It then reads
 * raw page bytes to check the layout the tests rely on: the type byte at offset 0, a 16-bit entry
 * count at 1, a 16-bit packed total at 11, and entries from 13. The damage tests overwrite a page
 * in the file, drop the cache, and expect GetPage to fail with KORALT_INDEXCORRUPT.
 */
#include "storage/btree/index_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "index_fixture.h"

namespace koralt {
namespace {

using testing::CodeOf;
using testing::FakeSchema;

// The numbers fit a 13-byte header followed by fixed-size entries. An internal entry with counts
// takes K + 8 bytes, and one without takes K + 4, as a leaf entry does. For example, (4096 - 13) /
// (13 + 8) = 194 and 4083 / 17 = 240.
TEST(PageCapacity, FollowsTheEntrySizes) {
  EXPECT_EQ(InternalCapacity(4096, 13, true), 194u);
  EXPECT_EQ(InternalCapacity(4096, 13, false), 240u);
  EXPECT_EQ(LeafCapacity(4096, 13), 240u);
  EXPECT_EQ(InternalCapacity(1024, 5, true), 77u);  // 1011 / 13
}

// One PackCounts case: the preceding key on the page, the key itself, and the expected counts and
// packed entry size for the given mode and uniqueness.
struct CountCase {
  const char* name;
  KeyCompression mode;
  bool unique;
  std::vector<std::uint8_t> previous;  // empty: first entry of the page
  std::vector<std::uint8_t> key;
  int leading;
  int trailing;
  std::uint32_t size;
};

class PackCountsTest : public ::testing::TestWithParam<CountCase> {};

// A null previous pointer stands for the first entry of a page, so no leading count can be taken
// from a neighbour.
TEST_P(PackCountsTest, LeadingAndTrailingCounts) {
  const CountCase& c = GetParam();
  TPageKeyParams params;
  params.KeyLength = static_cast<std::uint16_t>(c.key.size());
  params.Unique = c.unique;
  params.Compression = c.mode;
  TEntryCounts counts = PackCounts(c.key.data(), c.previous.empty() ? nullptr : c.previous.data(), params);
  EXPECT_EQ(counts.Leading, c.leading);
  EXPECT_EQ(counts.Trailing, c.trailing);
  EXPECT_EQ(PackedEntrySize(counts, params), c.size);
}

// A case prints as its name in test listings and failure messages.
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

// Sizes are the count bytes, plus the key bytes left after the counts, plus a 4-byte reference. In
// both_example, ABD00 after ABC00 shares 2 leading bytes and ends in 2 zeros, giving 2 + 1 + 4 =
// 7. Leading or trailing alone uses one count byte, as in 1 + 2 + 4 and 1 + 3 + 4, and None uses
// none (3 + 4). In nonunique_rest5, the key shares 1 byte; of the 3 bytes before the record ID, 2
// are zero, giving 2 + 5 + 4 = 11. In nonunique_both, the 6 shared bytes already cover all the
// bytes before the record ID, so no trailing zeros are counted.
INSTANTIATE_TEST_SUITE_P(
    Modes, PackCountsTest,
    ::testing::Values(
        CountCase{"both_example", KeyCompression::Both, true, {0x41, 0x42, 0x43, 0, 0}, {0x41, 0x42, 0x44, 0, 0}, 2, 2, 7},
        CountCase{"both_first", KeyCompression::Both, true, {}, {0x41, 0x42, 0x43, 0, 0}, 0, 2, 9},
        CountCase{"none", KeyCompression::None, true, {1, 2, 3}, {1, 2, 3}, 0, 0, 7},
        CountCase{"leading_only", KeyCompression::Leading, true, {1, 2, 0, 0}, {1, 2, 5, 0}, 2, 0, 7},
        CountCase{"trailing_only", KeyCompression::Trailing, true, {1, 2, 0, 0}, {1, 2, 5, 0}, 0, 1, 8},
        CountCase{"all_zero_unique", KeyCompression::Trailing, true, {}, {0, 0, 0, 0}, 0, 4, 5},
        // Non-unique: the last four bytes (the record ID) always stay.
        CountCase{"nonunique_suffix_zero", KeyCompression::Trailing, false, {}, {7, 0, 0, 0, 0, 0, 0}, 0, 2, 10},
        CountCase{"nonunique_both", KeyCompression::Both, false, {7, 1, 0, 0, 0, 0, 9}, {7, 1, 0, 0, 0, 0, 0}, 6, 0, 7},
        CountCase{"nonunique_short_rest", KeyCompression::Both, false, {7, 1, 0, 0, 0, 5, 9}, {7, 1, 0, 0, 0, 5, 0}, 6, 0, 7},
        CountCase{"nonunique_rest5", KeyCompression::Both, false, {7, 1, 0, 0, 0, 0, 0, 0}, {7, 2, 0, 0, 0, 0, 0, 1}, 1, 2, 11}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// The keys share 299 bytes, but the leading count stops at 254. An all-zero 300-byte key with no
// previous entry likewise has its trailing count stop at 254.
TEST(PackCounts, CountsStopAt254) {
  std::vector<std::uint8_t> a(300, 0), b(300, 0);
  b[299] = 1;
  TPageKeyParams params{300, true, false, KeyCompression::Both};
  TEntryCounts counts = PackCounts(b.data(), a.data(), params);
  EXPECT_EQ(counts.Leading, 254);
  EXPECT_EQ(counts.Trailing, 0);
  counts = PackCounts(a.data(), nullptr, params);
  EXPECT_EQ(counts.Trailing, 254);
}

// Fixture for tests that go through a real index file.
class PageFileTest : public testing::IndexFileTest {
protected:
  // Index on a 4-byte bytes field (K = 5 unique, 9 non-unique).
  int AddBytesIndex(TIndexFile& file, KeyCompression mode, bool unique) {
    TIndexDefinition definition;
    definition.Name = "code" + std::to_string(static_cast<int>(mode)) + (unique ? "u" : "n");
    definition.Fields = {{1, false}};
    definition.Unique = unique;
    definition.Compression = mode;
    return file.AddIndex(definition);
  }

  // Reads the page's bytes straight from its position in the file, for checking the on-disk
  // layout.
  std::vector<std::uint8_t> RawPage(TIndexFile& file, std::uint32_t number) {
    std::vector<std::uint8_t> raw(file.PageSize());
    file.Read(file.UnitPosition(number), raw.data(), raw.size(), false);
    return raw;
  }

  // One 4-byte Bytes field, which gives the key lengths stated above.
  FakeSchema schema_{{{"code", FieldType::Bytes, 4}}, 1024};
};

// The two keys of the both_example case are stored on a leaf root, so the page's packed total is
// both_first's 9 plus both_example's 7.
TEST_F(PageFileTest, ModeThreeExampleIsPackedAsWritten) {
  auto file = MakeFile(schema_);
  int slot = AddBytesIndex(*file, KeyCompression::Both, true);
  ASSERT_EQ(file->Descriptor(slot).KeyLength, 5);
  std::uint8_t first[5] = {0x41, 0x42, 0x43, 0, 0};
  std::uint8_t second[5] = {0x41, 0x42, 0x44, 0, 0};
  std::uint32_t number;
  {
    TPageRef page = file->AllocatePage(slot);
    page->SetType(PageType::LeafRoot);
    page->InsertEntry(0, first, 7);
    page->InsertEntry(1, second, 8);
    EXPECT_EQ(page->PackedBytes(), 9u + 7u);
    number = page->Number;
  }
  file->FlushBuffers();
  std::vector<std::uint8_t> raw = RawPage(*file, number);
  // Byte 0 is the type of the LeafRoot page, bytes 1 to 2 hold the entry count, bytes 11 to 12 the
  // packed total, and entries start at 13. The first entry is 00 02, then ABC, then reference 7 in
  // little-endian. The second is 02 02, then D, then reference 8.
  EXPECT_EQ(raw[0], 3);
  EXPECT_EQ(le::U16(raw.data() + 1), 2);
  EXPECT_EQ(le::U16(raw.data() + 11), 16);
  std::vector<std::uint8_t> entries(raw.begin() + 13, raw.begin() + 13 + 16);
  EXPECT_EQ(testing::Hex(entries), "00 02 41 42 43 07 00 00 00 02 02 44 08 00 00 00");
}

// Keys with shared heads, zero tails and equal values in every mode, in
// unique and non-unique indexes, survive a write and a fresh read, and the
// packed total matches what is on disk.
TEST_F(PageFileTest, EveryModeRoundTripsThroughTheFile) {
  auto file = MakeFile(schema_);
  struct Made {
    int slot;
    std::uint32_t page;
    std::vector<std::vector<std::uint8_t>> keys;
  };
  std::vector<Made> made;
  std::mt19937 random(17);
  // Eight indexes: each of the four compression modes, unique and non-unique.
  for (int mode = 0; mode < 4; ++mode) {
    for (bool unique : {true, false}) {
      int slot = AddBytesIndex(*file, static_cast<KeyCompression>(mode), unique);
      std::uint16_t k = static_cast<std::uint16_t>(file->Descriptor(slot).KeyLength);
      Made m{slot, 0, {}};
      TPageRef page = file->AllocatePage(slot);
      page->SetType(PageType::Leaf);
      // key[1] = i / 8 puts the 40 keys in groups of eight with a shared head. key[2] is zero
      // about half the time, which gives zero tails and exact duplicates.
      for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> key(k, 0);
        key[0] = 1;
        key[1] = static_cast<std::uint8_t>(i / 8);
        if (random() % 2) key[2] = static_cast<std::uint8_t>(random() % 3);
        if (!unique) key[k - 1] = static_cast<std::uint8_t>(random() % 2);  // record-ID bytes may be zero
        m.keys.push_back(key);
      }
      // Insert in scrambled order at sorted positions, then remove a few,
      // so that neighbours' counts are recomputed along the way.
      std::vector<std::vector<std::uint8_t>> sorted;
      for (const auto& key : m.keys) {
        auto at = std::upper_bound(sorted.begin(), sorted.end(), key);
        page->InsertEntry(static_cast<std::uint32_t>(at - sorted.begin()), key.data(),
                          static_cast<std::int32_t>(at - sorted.begin()));
        sorted.insert(at, key);
      }
      for (int r = 0; r < 5; ++r) {
        std::uint32_t at = static_cast<std::uint32_t>(random() % sorted.size());
        page->RemoveEntry(at);
        sorted.erase(sorted.begin() + at);
      }
      // References are set once the final order is known, so entry i must read back 1000 + i.
      for (std::uint32_t i = 0; i < page->EntryCount(); ++i) page->SetRefAt(i, static_cast<std::int32_t>(1000 + i));
      m.keys = sorted;
      m.page = page->Number;
      // Each stored leading and trailing pair must equal a fresh computation from the current
      // neighbour, even after inserts and removes shifted entries. Their summed sizes must equal
      // the page's packed total.
      if (page->Compressed()) {
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < page->EntryCount(); ++i) {
          TEntryCounts fresh = PackCounts(page->KeyAt(i), i == 0 ? nullptr : page->KeyAt(i - 1), page->KeyParams());
          EXPECT_EQ(fresh.Leading, page->PackAt(i).Leading);
          EXPECT_EQ(fresh.Trailing, page->PackAt(i).Trailing);
          sum += PackedEntrySize(fresh, page->KeyParams());
        }
        EXPECT_EQ(page->PackedBytes(), sum);
      }
      made.push_back(m);
    }
  }
  // The reopen means every check below is made on pages read from the file rather than those left
  // in memory.
  file = Reopen(std::move(file), schema_);
  for (const Made& m : made) {
    SCOPED_TRACE(file->Descriptor(m.slot).Name);
    TPageRef page = file->GetPage(m.page, m.slot);
    ASSERT_EQ(page->EntryCount(), m.keys.size());
    for (std::uint32_t i = 0; i < page->EntryCount(); ++i) {
      auto key = page->KeySpan(i);
      EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), m.keys[i]) << i;
      EXPECT_EQ(page->RefAt(i), static_cast<std::int32_t>(1000 + i));
    }
    if (page->Compressed()) {
      std::vector<std::uint8_t> raw = RawPage(*file, m.page);
      // The packed total in the on-disk header at offset 11 must match the value the reread page
      // reports.
      EXPECT_EQ(le::U16(raw.data() + 11), page->PackedBytes());
    }
  }
}

// Uncompressed entries are read back one stored entry at a time, whatever
// their size: keys of one to thirteen bytes make leaf entries of 6 to 18
// bytes and internal ones of 6 to 22, on both sides of the sizes copied
// inline, with and without subtree counts.
TEST_F(PageFileTest, UncompressedEntriesOfEverySizeRoundTripThroughTheFile) {
  // The index adds one byte to the field, so field sizes 1 to 13 give keys of 2 to 14 bytes.
  for (std::uint16_t size = 1; size <= 13; ++size) {
    for (bool counts : {true, false}) {
      SCOPED_TRACE("field size " + std::to_string(size) + (counts ? " with counts" : " without counts"));
      FakeSchema schema{{{"code", FieldType::Bytes, size}}, 1024};
      auto file = MakeFile(schema);
      TIndexDefinition definition;
      definition.Name = "code";
      definition.Fields = {{1, false}};
      definition.Unique = true;
      definition.NoRecordCounts = !counts;
      const int slot = file->AddIndex(definition);
      const std::uint16_t k = static_cast<std::uint16_t>(file->Descriptor(slot).KeyLength);
      // key[1] = i keeps the 30 keys ascending in insertion order. The other bytes vary with i, so
      // a misplaced byte shows up.
      auto key_of = [&](std::uint32_t i) {
        std::vector<std::uint8_t> key(k, 0);
        key[0] = 1;
        for (std::uint16_t b = 1; b < k; ++b) key[b] = static_cast<std::uint8_t>(i * 7 + b);
        if (k > 1) key[1] = static_cast<std::uint8_t>(i);  // ascending
        return key;
      };
      constexpr std::uint32_t kEntries = 30;
      std::uint32_t leaf_number = 0;
      std::uint32_t internal_number = 0;
      {
        TPageRef leaf = file->AllocatePage(slot);
        leaf->SetType(PageType::Leaf);
        TPageRef internal = file->AllocatePage(slot);
        internal->SetType(PageType::Internal);
        for (std::uint32_t i = 0; i < kEntries; ++i) {
          leaf->InsertEntry(i, key_of(i).data(), static_cast<std::int32_t>(1000 + i));
          // Internal entries get distinct references and counts, so a shifted field would be
          // caught; without counts, 0 is passed.
          internal->InsertEntry(i, key_of(i).data(), static_cast<std::int32_t>(2000 + i),
                                counts ? static_cast<std::int32_t>(3000 + i) : 0);
        }
        leaf_number = leaf->Number;
        internal_number = internal->Number;
      }
      file = Reopen(std::move(file), schema);
      TPageRef leaf = file->GetPage(leaf_number, slot);
      TPageRef internal = file->GetPage(internal_number, slot);
      ASSERT_EQ(leaf->EntryCount(), kEntries);
      ASSERT_EQ(internal->EntryCount(), kEntries);
      for (std::uint32_t i = 0; i < kEntries; ++i) {
        const std::vector<std::uint8_t> key = key_of(i);
        auto leaf_key = leaf->KeySpan(i);
        auto internal_key = internal->KeySpan(i);
        EXPECT_EQ(std::vector<std::uint8_t>(leaf_key.begin(), leaf_key.end()), key) << i;
        EXPECT_EQ(std::vector<std::uint8_t>(internal_key.begin(), internal_key.end()), key) << i;
        EXPECT_EQ(leaf->RefAt(i), static_cast<std::int32_t>(1000 + i));
        EXPECT_EQ(internal->RefAt(i), static_cast<std::int32_t>(2000 + i));
        if (counts) {
          EXPECT_EQ(internal->CountAt(i), static_cast<std::int32_t>(3000 + i));
        }
      }
      // The bytes of a slot that the stored entry does not fill read as
      // zero, also when the page's memory held other entries before: the
      // leaf's counts are dirtied in memory, the cache dropped unwritten,
      // and the pages read again into the recycled buffers.
      for (std::uint32_t i = 0; i < kEntries; ++i) leaf->SetCountAt(i, -1);
      leaf.Reset();
      internal.Reset();
      // The dirtied leaf is discarded, not written, so the file still holds the leaf without
      // counts.
      file->DropBuffers();
      leaf = file->GetPage(leaf_number, slot);
      internal = file->GetPage(internal_number, slot);
      for (std::uint32_t i = 0; i < kEntries; ++i) {
        EXPECT_EQ(leaf->CountAt(i), 0) << i;
        EXPECT_EQ(leaf->PackAt(i).Leading + leaf->PackAt(i).Trailing, 0) << i;
        EXPECT_EQ(internal->PackAt(i).Leading + internal->PackAt(i).Trailing, 0) << i;
        if (!counts) {
          EXPECT_EQ(internal->CountAt(i), 0) << i;
        }
        EXPECT_EQ(leaf->RefAt(i), static_cast<std::int32_t>(1000 + i));
      }
    }
  }
}

// A page read from the file is searched where its entries lie; the first
// change of any kind must start from exactly those entries, and the page
// written back must hold the change and nothing else.
TEST_F(PageFileTest, PagesReadFromTheFileTakeEveryKindOfChange) {
  struct TEntry {
    std::uint8_t Key;
    std::int32_t Ref;
    std::int32_t Count;
  };
  using TModel = std::vector<TEntry>;
  struct TChange {
    const char* Name;
    std::function<void(TPage&, TPage&, TModel&, TModel&)> Apply;  // page, its sibling, their models
  };
  // Keys are ordered by their second byte. The page holds 10 to 80 and the sibling holds 200 and
  // 201.
  auto key_of = [](std::uint8_t first) { return std::vector<std::uint8_t>{1, first, 0, 0, 0}; };
  // Each change is applied to both the page and its model, and the reopened file must match the
  // models exactly.
  const std::vector<TChange> changes = {
      {"insert", [&](TPage& p, TPage&, TModel& m, TModel&) {
         p.InsertEntry(2, key_of(25).data(), 77, 7);
         m.insert(m.begin() + 2, {25, 77, 7});
       }},
      {"remove", [](TPage& p, TPage&, TModel& m, TModel&) {
         p.RemoveEntry(1);
         m.erase(m.begin() + 1);
       }},
      {"set reference and count", [](TPage& p, TPage&, TModel& m, TModel&) {
         p.SetRefAt(3, 99);
         p.SetCountAt(3, 9);
         m[3].Ref = 99;
         m[3].Count = 9;
       }},
      {"set key", [&](TPage& p, TPage&, TModel& m, TModel&) {
         p.SetKeyAt(0, key_of(5).data());
         m[0].Key = 5;
       }},
      {"move tail", [](TPage& p, TPage& q, TModel& m, TModel& n) {
         // The last four entries, 50 to 80, go to the front of the sibling, ahead of 200 and 201.
         p.MoveTailTo(q, 4);
         n.insert(n.begin(), m.begin() + 4, m.end());
         m.erase(m.begin() + 4, m.end());
       }},
      {"move head", [](TPage& p, TPage& q, TModel& m, TModel& n) {
         // The first two entries are appended after the sibling's own entries.
         p.MoveHeadTo(q, 2);
         n.insert(n.end(), m.begin(), m.begin() + 2);
         m.erase(m.begin(), m.begin() + 2);
       }},
      {"root", [](TPage& p, TPage&, TModel&, TModel&) {
         p.SetType(p.IsLeaf() ? PageType::LeafRoot : PageType::InternalRoot);
       }},
      {"links only", [](TPage& p, TPage&, TModel&, TModel&) { p.SetNext(42); }},
  };
  for (PageType type : {PageType::Leaf, PageType::Internal}) {
    for (const TChange& change : changes) {
      SCOPED_TRACE(std::string(change.Name) + (type == PageType::Leaf ? " on a leaf" : " on an internal page"));
      auto file = MakeFile(schema_);
      const int slot = AddBytesIndex(*file, KeyCompression::None, true);
      const bool leaf = type == PageType::Leaf;
      TModel model;
      TModel sibling_model;
      // Refs are 100 to 107. An internal page has counts 200 to 207, and a leaf has 0.
      for (std::uint8_t i = 0; i < 8; ++i) {
        model.push_back({static_cast<std::uint8_t>(10 * (i + 1)), 100 + i, leaf ? 0 : 200 + i});
      }
      for (std::uint8_t i = 0; i < 2; ++i) {
        sibling_model.push_back({static_cast<std::uint8_t>(200 + i), 300 + i, leaf ? 0 : 400 + i});
      }
      std::uint32_t numbers[2] = {};
      {
        TPageRef pages[2] = {file->AllocatePage(slot), file->AllocatePage(slot)};
        const TModel* models[2] = {&model, &sibling_model};
        for (int p = 0; p < 2; ++p) {
          pages[p]->SetType(type);
          for (std::uint32_t i = 0; i < models[p]->size(); ++i) {
            const TEntry& e = (*models[p])[i];
            pages[p]->InsertEntry(i, key_of(e.Key).data(), e.Ref, e.Count);
          }
          numbers[p] = pages[p]->Number;
        }
      }
      file = Reopen(std::move(file), schema_);
      {
        TPageRef page = file->GetPage(numbers[0], slot);
        TPageRef sibling = file->GetPage(numbers[1], slot);
        // Searched first, as a lookup does, then changed.
        ASSERT_EQ(page->KeySpan(7)[1], 80);
        if (!leaf) {
          // The eight counts sum to 200 * 8 + (0 + 1 + ... + 7) = 1628.
          ASSERT_EQ(page->CountsBefore(8), 200 * 8 + 28);
        }
        change.Apply(*page, *sibling, model, sibling_model);
      }
      file = Reopen(std::move(file), schema_);
      const std::pair<std::uint32_t, const TModel*> expected[2] = {{numbers[0], &model}, {numbers[1], &sibling_model}};
      for (const auto& [number, entries] : expected) {
        TPageRef page = file->GetPage(number, slot);
        ASSERT_EQ(page->EntryCount(), entries->size());
        std::int64_t total = 0;
        for (std::uint32_t i = 0; i < entries->size(); ++i) {
          const TEntry& e = (*entries)[i];
          const std::vector<std::uint8_t> key = key_of(e.Key);
          EXPECT_EQ(std::vector<std::uint8_t>(page->KeySpan(i).begin(), page->KeySpan(i).end()), key) << i;
          EXPECT_EQ(page->RefAt(i), e.Ref) << i;
          // A leaf stores no counts.
          EXPECT_EQ(page->CountAt(i), leaf ? 0 : e.Count) << i;
          total += e.Count;
        }
        // A leaf's total is its entry count, since each entry counts one record. An internal
        // page's total is the sum of its entries' counts.
        EXPECT_EQ(page->Total(), leaf ? static_cast<std::int64_t>(entries->size()) : total);
      }
      // Only the links-only change sets the next link. Every other page must keep 0.
      EXPECT_EQ(file->GetPage(numbers[0], slot)->Next(), std::string(change.Name) == "links only" ? 42 : 0);
    }
  }
}

// With encryption on, the plain LeafRoot type value 3 must not appear at byte 0 on disk. The file
// header read raw from offset 0 is checked at byte 8 as well.
TEST_F(PageFileTest, EncryptedPagesAreEncipheredOnDiskAndReadBack) {
  schema_.encrypted = true;
  auto file = MakeFile(schema_);
  int slot = AddBytesIndex(*file, KeyCompression::None, true);
  std::uint8_t key[5] = {1, 'a', 'b', 'c', 'd'};
  std::uint32_t number;
  {
    TPageRef page = file->AllocatePage(slot);
    page->SetType(PageType::LeafRoot);
    page->InsertEntry(0, key, 42);
    number = page->Number;
  }
  file->SetRootPage(slot, static_cast<std::int32_t>(number));
  file = Reopen(std::move(file), schema_);
  std::vector<std::uint8_t> raw = RawPage(*file, number);
  EXPECT_NE(raw[0], 3);  // the type byte is enciphered too
  std::uint8_t header[512];
  file->Read(0, header, sizeof header, false);
  EXPECT_NE(header[8], 6);
  // Reading through the file deciphers the page and the index descriptor: the type, the reference,
  // and the name AddBytesIndex builds for mode 0, unique.
  TPageRef page = file->GetPage(number, slot);
  EXPECT_EQ(page->Type(), PageType::LeafRoot);
  EXPECT_EQ(page->RefAt(0), 42);
  EXPECT_EQ(file->Descriptor(slot).Name, "code0u");
}

TEST_F(PageFileTest, EntriesThatDoNotFitThePageAreCorrupt) {
  auto file = MakeFile(schema_);
  // Non-unique with Both gives K = 9, with 4 record-ID bytes at the end.
  int slot = AddBytesIndex(*file, KeyCompression::Both, false);
  std::uint32_t number;
  {
    TPageRef page = file->AllocatePage(slot);
    page->SetType(PageType::Leaf);
    number = page->Number;
  }
  file->FlushBuffers();
  struct Damage {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
  };
  // Offsets are raw page bytes over an all-zero page of type 2. The first case claims 3 entries in
  // 4 packed bytes. The second claims a total of 65535. The third puts leading count 2 in an entry
  // with no predecessor, in a total of 13 = 2 + 7 + 4. The fourth has trailing count 6, which
  // exceeds the 5 key bytes before the record ID.
  std::vector<Damage> cases = {
      {"count beyond the packed bytes", {{1, 3}, {11, 4}}},
      {"packed total beyond the page", {{1, 1}, {11, 0xFF}, {12, 0xFF}}},
      {"leading count in the first entry", {{1, 1}, {11, 13}, {13, 2}, {14, 0}}},
      {"trailing count into the suffix", {{1, 1}, {11, 9}, {13, 0}, {14, 6}}},
      {"page type of a data page", {{0, 4}, {1, 1}}},
      {"unknown page type", {{0, 9}}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::vector<std::uint8_t> raw(1024, 0);
    raw[0] = 2;
    for (auto [at, value] : d.bytes) raw[at] = value;
    file->Write(file->UnitPosition(number), raw.data(), raw.size());
    // The cache is dropped so GetPage reads the damaged bytes instead of a buffered copy.
    file->DropBuffers();
    EXPECT_EQ(CodeOf([&] { file->GetPage(number, slot); }), KORALT_INDEXCORRUPT);
  }
  // Page 0, and the page number after the only page this file allocated, are refused as corrupt.
  EXPECT_EQ(CodeOf([&] { file->GetPage(0, slot); }), KORALT_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { file->GetPage(number + 1, slot); }), KORALT_INDEXCORRUPT);
}

// Random damage to real pages of every mode never gets past the checks of
// unpacking: a page either unpacks into entries that lie in the page or is
// reported corrupt.
TEST_F(PageFileTest, FuzzedPagesUnpackOrAreReportedCorrupt) {
  auto file = MakeFile(schema_);
  std::vector<std::pair<int, std::uint32_t>> pages;
  for (int mode = 0; mode < 4; ++mode) {
    for (bool unique : {true, false}) {
      int slot = AddBytesIndex(*file, static_cast<KeyCompression>(mode), unique);
      std::uint16_t k = static_cast<std::uint16_t>(file->Descriptor(slot).KeyLength);
      TPageRef page = file->AllocatePage(slot);
      // Odd modes build leaves and even modes build internal pages, so both layouts are fuzzed.
      // Every page holds 30 entries.
      page->SetType(mode % 2 ? PageType::Leaf : PageType::Internal);
      for (int i = 0; i < 30; ++i) {
        std::vector<std::uint8_t> key(k, 0);
        key[0] = 1;
        key[1] = static_cast<std::uint8_t>(i);
        page->InsertEntry(static_cast<std::uint32_t>(i), key.data(), i + 1, 1);
      }
      pages.emplace_back(slot, page->Number);
    }
  }
  file->FlushBuffers();
  std::mt19937 random(20240611);
  int corrupt = 0, readable = 0;
  for (int round = 0; round < 3000; ++round) {
    auto [slot, number] = pages[random() % pages.size()];
    file->DropBuffers();
    std::vector<std::uint8_t> original = RawPage(*file, number);
    std::vector<std::uint8_t> raw = original;
    // The three kinds of damage are a few flipped bits, one random byte in header bytes 1 to 12,
    // and a page of random bytes.
    switch (random() % 3) {
      case 0:  // a few flipped bits
        for (int f = 0; f < 1 + static_cast<int>(random() % 4); ++f) {
          std::size_t bit = random() % (raw.size() * 8);
          raw[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        break;
      case 1:  // damaged header fields
        raw[1 + random() % 12] = static_cast<std::uint8_t>(random());
        break;
      default:  // random bytes throughout
        for (auto& b : raw) b = static_cast<std::uint8_t>(random());
        break;
    }
    file->Write(file->UnitPosition(number), raw.data(), raw.size());
    file->DropBuffers();
    try {
      TPageRef page = file->GetPage(number, slot);
      // Summing reads every unpacked key byte and reference, so entries that lay outside the page
      // would be touched here.
      std::uint64_t sum = 0;
      for (std::uint32_t i = 0; i < page->EntryCount(); ++i) {
        for (std::uint8_t b : page->KeySpan(i)) sum += b;
        sum += static_cast<std::uint32_t>(page->RefAt(i));
      }
      EXPECT_LT(sum, std::uint64_t{1} << 62);
      ++readable;
    } catch (const EKORALTEngineError& e) {
      // Any error other than index corruption stops the test.
      ASSERT_EQ(e.ErrorCode(), KORALT_INDEXCORRUPT);
      ++corrupt;
    }
    // The intact page is restored, so each round damages only the original bytes.
    file->Write(file->UnitPosition(number), original.data(), original.size());
  }
  // Both outcomes must occur often, so that the checks neither accept all damage nor reject all of
  // it.
  EXPECT_GT(corrupt, 100);
  EXPECT_GT(readable, 100);
}

}  // namespace
}  // namespace koralt
