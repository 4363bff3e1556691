#include "storage/btree/btree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "index_fixture.h"

namespace koralt {
namespace {

using testing::CodeOf;
using testing::FakeSchema;
using testing::NewRecord;

// Keys of 61 bytes (a 60-byte bytes field) on 1,024-byte pages: about 14
// entries to a leaf and 13 to an internal page, so a few thousand keys make
// trees of three and four levels.
class BTreeTest : public testing::IndexFileTest {
protected:
  int AddIndex(TIndexFile& file, KeyCompression mode, bool unique, bool counts) {
    TIndexDefinition d;
    d.Name = "code";
    d.Fields = {{1, false}};
    d.Unique = unique;
    d.Compression = mode;
    d.NoRecordCounts = !counts;
    return file.AddIndex(d);
  }

  // A key whose head is shared by many others and whose tail is often zero,
  // so that every compression mode has something to do.
  TKey MakeKey(TIndexFile& file, int slot, std::uint32_t value, std::int32_t id) {
    auto record = NewRecord(schema_, id);
    std::uint8_t bytes[60] = {};
    bytes[0] = static_cast<std::uint8_t>(value >> 16);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value);
    if (value % 3 == 0) std::memset(bytes + 3, static_cast<int>(value % 251), 20);
    WriteField(*schema_.FieldList().FieldByNumber(1), record, bytes, 0);
    return BuildKey(file.Descriptor(slot), schema_.FieldList(), 0, record);
  }

  FakeSchema schema_{{{"code", FieldType::Bytes, 60}}, 1024};
};

void ExpectMatchesModel(TBTree& tree, const std::map<TKey, std::int32_t>& model) {
  std::vector<std::string> problems = tree.Check();
  ASSERT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(tree.EntryCount(), static_cast<std::int64_t>(model.size()));
  TTreePath path;
  auto it = model.begin();
  std::int64_t position = 1;
  for (bool more = tree.First(path); more; more = tree.Next(path), ++it, ++position) {
    ASSERT_NE(it, model.end());
    TTreeEntry entry = tree.EntryAt(path);
    ASSERT_EQ(entry.Key, it->first);
    ASSERT_EQ(entry.Record, it->second);
    if (position % 7 == 1) {
      TFindResult found = tree.Find(it->first, FindMode::Exact);
      ASSERT_TRUE(found.Found);
      if (tree.HasCounts()) {
        ASSERT_EQ(found.Position, position);
        TFindResult at = tree.FindByPosition(position);
        ASSERT_TRUE(at.Found);
        ASSERT_EQ(tree.EntryAt(at.Path).Key, it->first);
      }
      ASSERT_EQ(tree.PositionOf(found.Path), position);
    }
  }
  EXPECT_EQ(it, model.end());
  // And backwards.
  auto back = model.rbegin();
  for (bool more = tree.Last(path); more; more = tree.Prior(path), ++back) {
    ASSERT_NE(back, model.rend());
    ASSERT_EQ(tree.EntryAt(path).Key, back->first);
  }
  EXPECT_EQ(back, model.rend());
}

struct TreeCase {
  const char* name;
  KeyCompression mode;
  bool unique;
  bool counts;
};

class RandomTreeTest : public BTreeTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(RandomTreeTest, AgreesWithAnOrderedModelThroughSplitsAndMerges) {
  const TreeCase& c = GetParam();
  auto file = MakeFile(schema_);
  int slot = AddIndex(*file, c.mode, c.unique, c.counts);
  auto tree = std::make_unique<TBTree>(*file, slot, 0);
  std::map<TKey, std::int32_t> model;
  std::mt19937 random(1234);
  std::int32_t next_id = 1;
  std::size_t peak = 0;
  auto insert_some = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::uint32_t value = random() % 3000;
      std::int32_t id = next_id++;
      TKey key = MakeKey(*file, slot, value, id);
      if (model.count(key)) {
        ASSERT_EQ(CodeOf([&] { tree->Insert(key, id); }), KORALT_KEYVIOL);
        continue;
      }
      tree->Insert(key, id);
      model.emplace(key, id);
    }
  };
  auto delete_some = [&](int count) {
    for (int i = 0; i < count && !model.empty(); ++i) {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      ASSERT_TRUE(tree->Delete(it->first));
      model.erase(it);
    }
  };
  for (int round = 0; round < 30; ++round) {
    insert_some(120);
    delete_some(round < 20 ? 60 : 200);
    peak = std::max(peak, model.size());
    ExpectMatchesModel(*tree, model);
    if (HasFatalFailure()) return;
    if (round % 10 == 9) {
      tree.reset();
      file = Reopen(std::move(file), schema_);
      tree = std::make_unique<TBTree>(*file, slot, 0);
      ExpectMatchesModel(*tree, model);
    }
  }
  EXPECT_GT(peak, 700u);
  TKey missing = MakeKey(*file, slot, 999999, 1);
  EXPECT_FALSE(tree->Delete(missing));
  delete_some(static_cast<int>(model.size()));
  EXPECT_EQ(file->RootPage(slot), 0);
  EXPECT_EQ(tree->EntryCount(), 0);
  // Every page went back to the free list.
  std::uint32_t free_pages = 0;
  for (std::int32_t p = file->Header().FreePage; p != 0; ++free_pages) {
    TPageRef page = file->GetPage(static_cast<std::uint32_t>(p), TPage::kNoSlot);
    p = page->Next();
    ASSERT_LE(free_pages, file->PageCount());
  }
  EXPECT_EQ(free_pages, file->PageCount());
}

// Deletes of neighbouring keys one after the other (a statement deleting
// the rows of a key range) find each key in the leaf of the one before.
// Runs that empty leaves, keys passed over between deletes, a key deleted
// again (missing inside the leaf), an earlier key put back between two
// deletes (splitting the leaf) and a second tree object deleting from the
// same index in between all keep the tree equal to the model.
TEST_P(RandomTreeTest, RunsOfNeighbouringDeletesAgreeWithTheModel) {
  const TreeCase& c = GetParam();
  auto file = MakeFile(schema_);
  const int slot = AddIndex(*file, c.mode, c.unique, c.counts);
  TBTree tree(*file, slot, 0);
  TBTree other(*file, slot, 0);
  std::map<TKey, std::int32_t> model;
  std::int32_t next_id = 1;
  std::uint32_t next_value = 0;
  auto insert_new = [&](int count) {
    for (int i = 0; i < count; ++i) {
      TKey key = MakeKey(*file, slot, next_value++, next_id);
      tree.Insert(key, next_id);
      model.emplace(std::move(key), next_id++);
    }
  };
  insert_new(1500);
  std::mt19937 random(77);
  std::vector<TKey> deleted;
  for (int round = 0; round < 24; ++round) {
    // Neighbours, and keys some way on in the same leaf or beyond it.
    constexpr std::size_t kSteps[] = {1, 2, 3, 9, 40};
    const std::size_t step = kSteps[round % 5];
    const std::size_t length = 30 + random() % 200;
    auto it = model.begin();
    std::advance(it, random() % model.size());
    for (std::size_t n = 0; n < length && it != model.end(); ++n) {
      if (n % step != 0) {
        ++it;
        continue;
      }
      const TKey key = it->first;
      it = model.erase(it);
      ASSERT_TRUE(tree.Delete(key));
      deleted.push_back(key);
      switch (n % 7) {
        case 1:
          ASSERT_FALSE(tree.Delete(key));
          break;
        case 3:
          if (deleted.size() >= 3 && model.count(deleted[deleted.size() - 3]) == 0) {
            const TKey back = deleted[deleted.size() - 3];
            tree.Insert(back, next_id);
            model.emplace(back, next_id++);
          }
          break;
        case 5:
          if (it != model.end()) {
            ASSERT_TRUE(other.Delete(it->first));
            it = model.erase(it);
          }
          break;
        default:
          break;
      }
    }
    ExpectMatchesModel(tree, model);
    if (HasFatalFailure()) return;
    insert_new(40);
  }
  // The whole index deleted in key order: every leaf emptied in turn.
  while (!model.empty()) {
    ASSERT_TRUE(tree.Delete(model.begin()->first));
    model.erase(model.begin());
  }
  EXPECT_EQ(file->RootPage(slot), 0);
}

// A case prints as its name in test listings and failure messages.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Kinds, RandomTreeTest,
                         ::testing::Values(TreeCase{"plain_unique", KeyCompression::None, true, true},
                                           TreeCase{"both_nonunique", KeyCompression::Both, false, true},
                                           TreeCase{"leading_no_counts", KeyCompression::Leading, true, false},
                                           TreeCase{"trailing_nonunique", KeyCompression::Trailing, false, true}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

// The insert's own descent is the duplicate search of a unique index: a
// key equal to any entry, the first or last of a leaf among them, and also
// after the first entries of leaves were deleted (parent keys then lag
// behind), is refused and leaves the tree as it was; keys between the
// entries, and past the last one, go in.
TEST_F(BTreeTest, AUniqueInsertFindsEveryDuplicateWhereverItSits) {
  auto file = MakeFile(schema_);
  int slot = AddIndex(*file, KeyCompression::None, true, true);
  TBTree tree(*file, slot, 0);
  std::map<TKey, std::int32_t> model;
  std::int32_t id = 1;
  for (std::uint32_t v = 0; v < 1200; v += 2, ++id) {
    TKey key = MakeKey(*file, slot, v, id);
    tree.Insert(key, id);
    model.emplace(key, id);
  }
  for (std::uint32_t v = 0; v < 1200; v += 10) {
    TKey key = MakeKey(*file, slot, v, 0);
    ASSERT_TRUE(tree.Delete(key));
    model.erase(key);
  }
  const std::int64_t count = tree.EntryCount();
  for (const auto& [key, record] : model) {
    ASSERT_EQ(CodeOf([&] { tree.Insert(key, 99999); }), KORALT_KEYVIOL);
  }
  EXPECT_EQ(tree.EntryCount(), count);
  ExpectMatchesModel(tree, model);
  for (std::uint32_t v : {1u, 10u, 599u, 1199u, 1200u, 5000u}) {
    TKey key = MakeKey(*file, slot, v, id);
    tree.Insert(key, id);
    model.emplace(key, id++);
  }
  ExpectMatchesModel(tree, model);
}

TEST_F(BTreeTest, FindModesAndPartialKeys) {
  auto file = MakeFile(schema_);
  int slot = AddIndex(*file, KeyCompression::None, false, true);
  TBTree tree(*file, slot, 0);
  std::vector<TKey> keys;
  for (std::uint32_t v = 0; v < 400; ++v) {
    for (std::int32_t copy = 0; copy < 3; ++copy) {
      TKey key = MakeKey(*file, slot, v * 2, static_cast<std::int32_t>(v * 3 + copy + 1));
      tree.Insert(key, static_cast<std::int32_t>(v));
      keys.push_back(key);
    }
  }
  // Odd values are missing: partial search on the field (61 bytes, no ID).
  TKey probe = MakeKey(*file, slot, 101, 1);
  TFindResult ge = tree.Find(probe, FindMode::FirstGreaterOrEqual, 61);
  ASSERT_TRUE(ge.Found);
  EXPECT_FALSE(ge.Equal);
  EXPECT_EQ(tree.EntryAt(ge.Path).Record, 51);
  EXPECT_EQ(ge.Position, 51 * 3 + 1);
  TFindResult le = tree.Find(probe, FindMode::LastLessOrEqual, 61);
  ASSERT_TRUE(le.Found);
  EXPECT_EQ(tree.EntryAt(le.Path).Record, 50);
  EXPECT_EQ(le.Position, 51 * 3);
  // An existing value: the first of its three entries, wherever pages split.
  TKey present = MakeKey(*file, slot, 200, 999999);
  TFindResult exact = tree.Find(present, FindMode::Exact, 61);
  ASSERT_TRUE(exact.Found);
  EXPECT_EQ(exact.Position, 100 * 3 + 1);
  EXPECT_EQ(tree.EntryAt(exact.Path).Key, keys[300]);
  EXPECT_FALSE(tree.Find(probe, FindMode::Exact, 61).Found);
  // Past both ends.
  TKey after = MakeKey(*file, slot, 5000, 1);
  EXPECT_FALSE(tree.Find(after, FindMode::FirstGreaterOrEqual).Found);
  TKey before(keys[0].size(), 0);
  EXPECT_FALSE(tree.Find(before, FindMode::LastLessOrEqual).Found);
  EXPECT_FALSE(tree.FindByPosition(1201).Found);
  EXPECT_TRUE(tree.FindByPosition(1200).Found);
}

TEST_F(BTreeTest, TheSmallestKeyBecomesTheFirstKeyOnItsWholePath) {
  auto file = MakeFile(schema_);
  int slot = AddIndex(*file, KeyCompression::None, true, true);
  TBTree tree(*file, slot, 0);
  for (std::uint32_t v = 100; v < 1100; ++v) tree.Insert(MakeKey(*file, slot, v, 1), 1);
  TKey smallest = MakeKey(*file, slot, 5, 1);
  tree.Insert(smallest, 2);
  TTreePath path;
  ASSERT_TRUE(tree.First(path));
  ASSERT_GE(path.size(), 3u);
  for (const TTreeLevel& level : path) {
    TPageRef page = file->GetPage(static_cast<std::uint32_t>(level.Page), slot);
    EXPECT_EQ(std::vector<std::uint8_t>(page->KeyAt(0), page->KeyAt(0) + smallest.size()), smallest);
  }
  EXPECT_TRUE(tree.Check().empty());
}

TEST_F(BTreeTest, DeletingTheLastKeyOfAOnePageIndexLeavesNoRoot) {
  auto file = MakeFile(schema_);
  TBTree tree(*file, kPrimarySlot, 0);
  auto record = NewRecord(schema_, 77);
  TKey key = BuildKey(file->Descriptor(kPrimarySlot), schema_.FieldList(), 0, record);
  EXPECT_EQ(testing::Hex(key), "01 80 00 00 4D");
  tree.Insert(key, 1);
  std::int32_t root = file->RootPage(kPrimarySlot);
  {
    TPageRef page = file->GetPage(static_cast<std::uint32_t>(root), kPrimarySlot);
    EXPECT_EQ(page->Type(), PageType::LeafRoot);
  }
  try {
    tree.Insert(key, 2);
    FAIL() << "duplicate accepted";
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_KEYVIOL);
    EXPECT_EQ(e.Context().Texts.IndexName, "Primary");
    EXPECT_EQ(e.Context().Texts.TableName, "people");
  }
  EXPECT_TRUE(tree.Delete(key));
  EXPECT_EQ(file->RootPage(kPrimarySlot), 0);
  EXPECT_EQ(file->Header().FreePage, root);
  TTreePath path;
  EXPECT_FALSE(tree.First(path));
}

class DamagedTreeTest : public BTreeTest {
protected:
  // A three-level tree, written out; returns the slot.
  int Build(TIndexFile& file) {
    int slot = AddIndex(file, KeyCompression::Both, false, true);
    TBTree tree(file, slot, 0);
    for (std::uint32_t v = 0; v < 600; ++v) tree.Insert(MakeKey(file, slot, v, static_cast<std::int32_t>(v + 1)), 1);
    file.FlushBuffers();
    file.WriteHeader();
    return slot;
  }
  void Patch(TIndexFile& file, std::uint32_t page, std::size_t offset, std::vector<std::uint8_t> bytes) {
    file.DropBuffers();
    file.Write(file.UnitPosition(page) + offset, bytes.data(), bytes.size());
  }
};

TEST_F(DamagedTreeTest, WrongTypesAndLoopsAreCorrupt) {
  auto file = MakeFile(schema_);
  int slot = Build(*file);
  TBTree tree(*file, slot, 0);
  TKey key = MakeKey(*file, slot, 10, 11);
  const std::uint32_t root = static_cast<std::uint32_t>(file->RootPage(slot));
  std::uint32_t child;
  std::uint32_t grandchild;
  {
    TPageRef page = file->GetPage(root, slot);
    child = static_cast<std::uint32_t>(page->RefAt(0));
    TPageRef below = file->GetPage(child, slot);
    ASSERT_TRUE(below->IsInternal());
    grandchild = static_cast<std::uint32_t>(below->RefAt(0));
  }
  ASSERT_TRUE(tree.Find(key, FindMode::Exact).Found);

  Patch(*file, root, 0, {2});  // the root claims to be a plain leaf
  EXPECT_EQ(CodeOf([&] { tree.Find(key, FindMode::Exact); }), KORALT_INDEXCORRUPT);
  Patch(*file, root, 0, {0});

  Patch(*file, child, 0, {0});  // a second root below the root
  EXPECT_EQ(CodeOf([&] { tree.Find(key, FindMode::Exact); }), KORALT_INDEXCORRUPT);
  EXPECT_FALSE(tree.Check().empty());
  Patch(*file, child, 0, {1});

  // An internal page whose first child is itself: the walk would never end.
  std::uint8_t self[4];
  le::PutI32(self, static_cast<std::int32_t>(child));
  Patch(*file, child, 13 + 61 + 4, {self[0], self[1], self[2], self[3]});
  EXPECT_EQ(CodeOf([&] { tree.Find(key, FindMode::Exact); }), KORALT_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { tree.Insert(key, 5); }), KORALT_INDEXCORRUPT);
  EXPECT_FALSE(tree.Check().empty());

  Patch(*file, child, 13 + 61 + 4, {0xFF, 0xFF, 0, 0});  // a child beyond the file
  EXPECT_EQ(CodeOf([&] { tree.Find(key, FindMode::Exact); }), KORALT_INDEXCORRUPT);

  le::PutI32(self, static_cast<std::int32_t>(grandchild));
  Patch(*file, child, 13 + 61 + 4, {self[0], self[1], self[2], self[3]});
  Patch(*file, child, 1, {0, 0});  // an internal page without entries
  EXPECT_EQ(CodeOf([&] { tree.Find(key, FindMode::Exact); }), KORALT_INDEXCORRUPT);
}

// A page listed by two parents makes the index a graph. Walked path by path
// it would be read once per path (a number that grows with the fan-out to
// the power of the depth); whole walks meet a leaf the second time and
// report the index corrupt.
TEST_F(DamagedTreeTest, PagesListedByTwoParentsAreCorruptNotWalkedTwice) {
  for (bool counts : {false, true}) {
    SCOPED_TRACE(counts ? "with counts" : "without counts");
    auto file = MakeFile(schema_, counts ? "counted.idx" : "plain.idx");
    const int slot = AddIndex(*file, KeyCompression::None, true, counts);
    TBTree tree(*file, slot, 0);
    for (std::uint32_t v = 0; v < 600; ++v) tree.Insert(MakeKey(*file, slot, v, static_cast<std::int32_t>(v + 1)), 1);
    ASSERT_EQ(tree.EntryCount(), 600);
    {
      // Every entry of the root leads to the root's first child.
      TPageRef root = file->GetPage(static_cast<std::uint32_t>(file->RootPage(slot)), slot);
      ASSERT_TRUE(root->IsInternal());
      ASSERT_GT(root->EntryCount(), 1u);
      for (std::uint32_t i = 1; i < root->EntryCount(); ++i) root->SetRefAt(i, root->RefAt(0));
    }
    TTreeWalk walk(tree);
    EXPECT_EQ(CodeOf([&] {
                for (bool more = walk.First(); more; more = walk.Next()) {
                }
              }),
              KORALT_INDEXCORRUPT);
    if (!counts) {
      EXPECT_EQ(CodeOf([&] { tree.EntryCount(); }), KORALT_INDEXCORRUPT);
      EXPECT_EQ(CodeOf([&] { tree.FindByPosition(599); }), KORALT_INDEXCORRUPT);
    }
    EXPECT_FALSE(tree.Check().empty());
  }
}

// Random damage anywhere in a tree's pages: every operation either works or
// reports the index corrupt.
TEST_F(DamagedTreeTest, FuzzedTreesOnlyEverReportCorruption) {
  auto file = MakeFile(schema_);
  int slot = Build(*file);
  const std::uint32_t pages = file->PageCount();
  const std::uint64_t size = file->UsedSize();
  std::vector<std::uint8_t> pristine(size);
  file->Read(0, pristine.data(), size, false);
  TIndexHeader header = file->Header();
  std::mt19937 random(4242);
  int failures = 0;
  for (int round = 0; round < 150; ++round) {
    file = std::make_unique<TIndexFile>(engine_, false, dir_.Path("people.idx"), schema_);
    file->Open(false, false);
    std::vector<std::uint8_t> bytes = pristine;
    for (int f = 0; f < 1 + static_cast<int>(random() % 8); ++f) {
      std::uint32_t page = 1 + random() % pages;
      std::size_t offset = random() % 3 ? random() % 40 : random() % 1024;
      bytes[file->UnitPosition(page) + offset] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    file->Write(kFirstIndexPagePosition, bytes.data() + kFirstIndexPagePosition, size - kFirstIndexPagePosition);
    TBTree tree(*file, slot, 0);
    try {
      for (int op = 0; op < 20; ++op) {
        std::uint32_t v = random() % 700;
        TKey key = MakeKey(*file, slot, v, static_cast<std::int32_t>(v + 1));
        switch (op % 4) {
          case 0: tree.Find(key, FindMode::FirstGreaterOrEqual); break;
          case 1: tree.Delete(key); break;
          case 2: tree.Insert(MakeKey(*file, slot, v, 100000 + op), 1); break;
          default: tree.FindByPosition(v); break;
        }
      }
      tree.Check();
    } catch (const EKORALTEngineError& e) {
      ASSERT_TRUE(e.ErrorCode() == KORALT_INDEXCORRUPT || e.ErrorCode() == KORALT_KEYVIOL) << e.what();
      ++failures;
    }
    file->DropBuffers();
    file->Write(0, pristine.data(), size);
    file->Truncate(size);
  }
  EXPECT_GT(failures, 10);
  (void)header;
}

}  // namespace
}  // namespace koralt
