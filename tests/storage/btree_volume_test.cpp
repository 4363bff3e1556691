// B-trees under volume: many thousands of keys inserted and deleted in
// random order, for every compression mode, unique and not, with ascending
// and descending fields, on the smallest and the largest page size. After
// each phase every structural invariant is checked and the whole tree is
// compared with an ordered model.

#include <gtest/gtest.h>

#include <random>
#include <map>

#include "index_fixture.h"
#include "storage/btree/btree.h"

namespace koralt {
namespace {

using testing::FakeSchema;
using testing::NewRecord;
using testing::SetInt;
using testing::SetText;

struct VolumeCase {
  const char* name;
  KeyCompression mode;
  bool unique;
  std::uint32_t page_size;
  int keys;  // inserted in the first phase
};

class BTreeVolumeTest : public testing::IndexFileTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(BTreeVolumeTest, InvariantsHoldAfterEveryPhase) {
  const VolumeCase& c = GetParam();
  FakeSchema schema({{"number", FieldType::Integer}, {"word", FieldType::String, 12}}, c.page_size);
  auto file = MakeFile(schema);
  TIndexDefinition d;
  d.Name = "mixed";
  // The unique index sorts by number ascending then word descending; the
  // other by word ascending then number descending, with many equal keys.
  d.Fields = c.unique ? std::vector<TIndexKeyField>{{1, false}, {2, true}}
                      : std::vector<TIndexKeyField>{{2, false}, {1, true}};
  d.Unique = c.unique;
  d.Compression = c.mode;
  int slot = file->AddIndex(d);
  TBTree tree(*file, slot, 0);

  std::mt19937 random(c.page_size * 7 + static_cast<unsigned>(c.mode));
  // The model orders keys the way the index does (descending fields too).
  TKeyComparer comparer(file->Descriptor(slot), schema.FieldList(), 0, false);
  auto less = [&](const TKey& a, const TKey& b) { return comparer.Compare(a.data(), b.data()) < 0; };
  std::map<TKey, std::int32_t, decltype(less)> model(less);
  std::int32_t next_id = 1;
  auto key_for = [&](std::int32_t id) {
    auto record = NewRecord(schema, id);
    std::uint32_t number = random() % (c.unique ? 10'000'000u : 500u);
    SetInt(schema, record, 1, number);
    SetText(schema, record, 2, std::string(1 + random() % 8, static_cast<char>('a' + random() % 6)));
    return BuildKey(file->Descriptor(slot), schema.FieldList(), 0, record);
  };
  auto insert = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::int32_t id = next_id++;
      TKey key = key_for(id);
      if (model.count(key)) continue;  // a repeat of a unique key
      tree.Insert(key, id);
      model.emplace(std::move(key), id);
    }
  };
  auto erase = [&](std::size_t count) {
    std::vector<TKey> keys;
    for (const auto& entry : model) keys.push_back(entry.first);
    std::shuffle(keys.begin(), keys.end(), random);
    keys.resize(std::min(count, keys.size()));
    for (const TKey& key : keys) {
      ASSERT_TRUE(tree.Delete(key));
      model.erase(key);
    }
  };
  auto check = [&](const char* phase) {
    std::vector<std::string> problems = tree.Check();
    ASSERT_TRUE(problems.empty()) << phase << ": " << problems.front();
    ASSERT_EQ(tree.EntryCount(), static_cast<std::int64_t>(model.size())) << phase;
    TTreePath path;
    auto it = model.begin();
    for (bool more = tree.First(path); more; more = tree.Next(path), ++it) {
      ASSERT_NE(it, model.end()) << phase;
      TTreeEntry entry = tree.EntryAt(path);
      ASSERT_EQ(entry.Key, it->first) << phase;
      ASSERT_EQ(entry.Record, it->second) << phase;
    }
    ASSERT_EQ(it, model.end()) << phase;
    // Positions agree with the model at a spread of places.
    std::int64_t n = static_cast<std::int64_t>(model.size());
    for (std::int64_t p = 1; p <= n; p += 1 + n / 17) {
      TFindResult at = tree.FindByPosition(p);
      ASSERT_TRUE(at.Found) << phase;
      ASSERT_EQ(tree.PositionOf(at.Path), p) << phase;
    }
  };

  insert(c.keys);
  check("first inserts");
  erase(model.size() / 2);
  check("half deleted");
  insert(c.keys / 2);
  check("refilled");
  erase(model.size());
  check("emptied");
  EXPECT_EQ(file->RootPage(slot), 0);
}

// A case prints as its name in test listings and failure messages.
void PrintTo(const VolumeCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Modes, BTreeVolumeTest,
    ::testing::Values(VolumeCase{"none_unique_1k", KeyCompression::None, true, 1024, 15000},
                      VolumeCase{"leading_nonunique_1k", KeyCompression::Leading, false, 1024, 15000},
                      VolumeCase{"trailing_unique_1k", KeyCompression::Trailing, true, 1024, 15000},
                      VolumeCase{"both_nonunique_1k", KeyCompression::Both, false, 1024, 15000},
                      VolumeCase{"none_nonunique_16k", KeyCompression::None, false, 16384, 12000},
                      VolumeCase{"leading_unique_16k", KeyCompression::Leading, true, 16384, 12000},
                      VolumeCase{"trailing_nonunique_16k", KeyCompression::Trailing, false, 16384, 12000},
                      VolumeCase{"both_unique_16k", KeyCompression::Both, true, 16384, 12000}),
    [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace koralt
