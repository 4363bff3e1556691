#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "cursor_fixture.h"

namespace koralt::testing {
namespace {

// The cursor against a sorted copy of the rows: where it stands (the kept
// place at either end) and which ends it stands beyond.
struct Model {
  std::vector<Row> Rows;
  std::size_t Place = 0;
  bool Bof = true;
  bool Eof = false;

  std::uint16_t Next() {
    if (Rows.empty()) return KORALT_EOF;
    if (Bof) {
      Place = 0;
    } else if (Place + 1 < Rows.size()) {
      ++Place;
    } else {
      Eof = true;
      return KORALT_EOF;
    }
    Bof = Eof = false;
    return 0;
  }
  std::uint16_t Prior() {
    if (Rows.empty()) return KORALT_BOF;
    if (Eof) {
      Place = Rows.size() - 1;
    } else if (Place > 0) {
      --Place;
    } else {
      Bof = true;
      return KORALT_BOF;
    }
    Bof = Eof = false;
    return 0;
  }
  bool ToRecNo(std::size_t k) {
    Bof = k == 0;
    Eof = k > Rows.size();
    Place = Bof ? 0 : (Eof ? Rows.size() - 1 : k - 1);
    return !Bof && !Eof;
  }
};

TEST_F(CursorTest, RandomWalkAgreesWithASortedModel) {
  std::mt19937 random(4711);
  std::vector<std::int32_t> values(3000);
  for (auto& v : values) v = static_cast<std::int32_t>(random() % 400) - 200;  // many equal keys
  Model model;
  model.Rows = Fill(values);
  {
    TableWriter writer(Theirs());
    std::shuffle(model.Rows.begin(), model.Rows.end(), random);
    for (int i = 0; i < 500; ++i) {
      writer.Delete(model.Rows.back().Physical);
      model.Rows.pop_back();
    }
  }
  std::sort(model.Rows.begin(), model.Rows.end(),
            [](const Row& a, const Row& b) { return a.N != b.N ? a.N < b.N : a.Id < b.Id; });
  const std::size_t count = model.Rows.size();

  TDataCursor& c = Open();
  c.SetIndexName("byN");
  ASSERT_EQ(c.GetRecordCount(), count);
  auto buffer = Buffer(c);

  c.SetToBegin();
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(c.GetNextRecord(buffer.data()), 0) << i;
    ASSERT_EQ(RecordIdOf(buffer), model.Rows[i].Id) << i;
    ASSERT_EQ(c.GetRecNo(), i + 1);
  }
  ASSERT_EQ(c.GetNextRecord(nullptr), KORALT_EOF);
  c.SetToEnd();
  for (std::size_t i = count; i-- > 0;) {
    ASSERT_EQ(c.GetPriorRecord(buffer.data()), 0) << i;
    ASSERT_EQ(RecordIdOf(buffer), model.Rows[i].Id) << i;
  }
  ASSERT_EQ(c.GetPriorRecord(nullptr), KORALT_BOF);

  c.SetToBegin();
  model.ToRecNo(0);
  std::vector<std::uint8_t> bookmark(c.BookmarkSize());
  std::size_t bookmarked = count;  // none yet
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(random() % 10);
    if (op < 4) {
      ASSERT_EQ(c.GetNextRecord(buffer.data()), model.Next());
    } else if (op < 7) {
      ASSERT_EQ(c.GetPriorRecord(buffer.data()), model.Prior());
    } else if (op == 7) {
      const std::size_t k = random() % (count + 2);
      ASSERT_EQ(c.SetToRecNo(static_cast<std::uint32_t>(k)), model.ToRecNo(k)) << k;
    } else if (op == 8 && !model.Bof && !model.Eof) {
      c.GetBookmark(bookmark.data());
      bookmarked = model.Place;
    } else if (op == 9 && bookmarked < count) {
      ASSERT_TRUE(c.SetToBookmark(bookmark.data()));
      model.Place = bookmarked;
      model.Bof = model.Eof = false;
    }
    const std::uint16_t expected = model.Bof ? KORALT_BOF : (model.Eof ? KORALT_EOF : 0);
    ASSERT_EQ(c.GetCurRecord(buffer.data()), expected);
    if (expected == 0) {
      ASSERT_EQ(RecordIdOf(buffer), model.Rows[model.Place].Id);
      ASSERT_EQ(NOf(c, buffer.data()), model.Rows[model.Place].N);
      ASSERT_EQ(c.GetRecNo(), model.Place + 1);
      ASSERT_EQ(c.GetPhysicalRecordNumber(), model.Rows[model.Place].Physical);
    }
  }
}

TEST_F(CursorTest, PhysicalOrderWalksTheRecordsBitmap) {
  session_.StrictChangeDetection = true;
  std::vector<Row> rows = Fill(std::vector<std::int32_t>(20, 7));
  {
    TableWriter writer(Theirs());
    writer.Delete(3);
    writer.Delete(7);
  }
  TDataCursor& c = Open({.Internal = true});
  EXPECT_EQ(c.ActiveIndex(), TDataCursor::kPhysicalOrder);
  EXPECT_EQ(c.IndexName(), "");
  EXPECT_EQ(c.BookmarkSize(), 4);
  auto walk = [&](bool forward) {
    std::vector<std::uint32_t> seen;
    if (forward) {
      c.SetToBegin();
    } else {
      c.SetToEnd();
    }
    for (int guard = 0; guard < 100; ++guard) {
      std::uint16_t code = forward ? c.GetNextRecord(nullptr) : c.GetPriorRecord(nullptr);
      if (code != 0) {
        EXPECT_EQ(code, forward ? KORALT_EOF : KORALT_BOF);
        break;
      }
      EXPECT_EQ(c.GetRecNo(), 0u);
      seen.push_back(c.GetPhysicalRecordNumber());
    }
    return seen;
  };
  // The walk that reads no records steps over the same ones.
  auto numbers = [&] {
    std::vector<std::uint32_t> seen;
    c.SetToBegin();
    for (std::uint32_t n = c.NextRecordNumber(); n != 0 && seen.size() < 100; n = c.NextRecordNumber()) {
      EXPECT_EQ(c.GetPhysicalRecordNumber(), n);
      seen.push_back(n);
    }
    EXPECT_TRUE(c.AtEOF());
    return seen;
  };
  std::vector<std::uint32_t> all = {1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  EXPECT_EQ(walk(true), all);
  EXPECT_EQ(numbers(), all);
  EXPECT_EQ(c.GetRecordCount(), 18u);

  c.RecordsBitmap().Exclude(5);
  c.RecordsBitmap().Exclude(6);
  c.RecordsBitmapChanged();
  std::vector<std::uint32_t> subset = {1, 2, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  EXPECT_EQ(walk(true), subset);
  EXPECT_EQ(walk(false), std::vector<std::uint32_t>(subset.rbegin(), subset.rend()));
  EXPECT_EQ(c.GetRecordCount(), 16u);
  EXPECT_EQ(numbers(), subset);

  EXPECT_TRUE(c.SetToRecNo(4));
  EXPECT_EQ(c.GetPhysicalRecordNumber(), 8u);
  EXPECT_FALSE(c.SetToRecNo(17));
  EXPECT_TRUE(c.AtEOF());

  c.SetToRecNo(4);
  std::uint8_t at8[4], at9[4];
  c.GetBookmark(at8);
  c.GetNextRecord(nullptr);
  c.GetBookmark(at9);
  EXPECT_EQ(le::U32(at8), 8u);
  EXPECT_EQ(c.CompareBookmarks(at8, at9), -1);
  c.SetToBegin();
  EXPECT_TRUE(c.SetToBookmark(at8));
  EXPECT_EQ(c.GetPhysicalRecordNumber(), 8u);

  // A record of the set deleted by another process is passed over.
  {
    TableWriter writer(Theirs());
    writer.Delete(9);
  }
  auto buffer = Buffer(c);
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(c.GetPhysicalRecordNumber(), 10u);
  EXPECT_EQ(RecordIdOf(buffer), rows[9].Id);
  EXPECT_FALSE(c.RecordsBitmap().Test(9));

  // Leaving physical order for an index keeps the record.
  c.SetIndexName("byN");
  EXPECT_EQ(c.GetPhysicalRecordNumber(), 10u);
  EXPECT_EQ(c.GetRecNo(), 7u);  // equal keys: 1, 2, 4, 5, 6 and 8 come before it
  std::vector<std::uint32_t> in_index;
  c.SetToBegin();
  while (c.GetNextRecord(nullptr) == 0 && in_index.size() < 100) in_index.push_back(c.GetPhysicalRecordNumber());
  EXPECT_EQ(in_index.size(), 17u);  // 20 less the three deleted
  EXPECT_EQ(numbers(), in_index);
  // A record read in the middle of the walk is the one it stands on.
  c.SetToBegin();
  c.NextRecordNumber();
  const std::uint32_t second = c.NextRecordNumber();
  EXPECT_EQ(second, in_index[1]);
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(RecordIdOf(buffer), rows[second - 1].Id);
}

TEST_F(CursorTest, ReadAheadCountsConsecutiveRecordsOfTheWalk) {
  std::vector<std::int32_t> values;
  for (int i = 0; i < 200; ++i) values.push_back(i);
  Fill(values);
  TDataCursor& c = Open();
  c.SetIndexName("byN");
  TDataFile& data = c.Table().DataFile();
  ASSERT_TRUE(c.SetToRecNo(10));
  EXPECT_EQ(c.ReadAheadCount(data, 10, 1), 1u);  // one record at a time unless raised
  c.SetReadAhead(8);
  EXPECT_EQ(c.ReadAheadCount(data, 10, 1), 8u);
  EXPECT_EQ(c.ReadAheadCount(data, 10, 2), 8u);
  EXPECT_EQ(c.ReadAheadCount(data, 11, 1), 1u);  // not the record the cursor stands on
  EXPECT_EQ(c.ReadAheadCount(c.Table().IndexFile(), 10, 1), 1u);
  c.SetReadAhead(1000);
  TPageRef leaf = c.Table().IndexFile().GetPage(static_cast<std::uint32_t>(c.CurrentPage()), 1);
  EXPECT_EQ(c.ReadAheadCount(data, 10, 1), leaf->EntryCount() - c.CurrentSlot() + 1);
  EXPECT_EQ(c.ReadAheadCount(data, 10, 2), c.CurrentSlot());

  TDataCursor& physical = Open({.Internal = true});
  physical.RecordsBitmap().Exclude(13);
  physical.RecordsBitmapChanged();
  physical.SetReadAhead(8);
  ASSERT_TRUE(physical.SetToRecNo(10));
  EXPECT_EQ(physical.ReadAheadCount(data, 10, 1), 3u);  // 10, 11, 12
  EXPECT_EQ(physical.ReadAheadCount(data, 10, 2), 8u);  // 10 down to 3
  EXPECT_EQ(physical.ReadAheadCount(data, 3, 2), 3u);   // 3, 2, 1
}

// A cursor reading ahead takes records from runs read past the cache. A
// run must not outlive what it copied: a change of this process still in
// the cache, one written and dropped from it, and one another writer made
// after the read bracket ended are all seen.
TEST_F(CursorTest, ReadAheadRunsSeeEveryChange) {
  std::vector<std::int32_t> values;
  for (int i = 0; i < 300; ++i) values.push_back(i);
  std::vector<Row> rows = Fill(values);
  other_dir().CloseTable(Theirs());
  other_tables_.clear();
  {
    TDataCursor& c = Open({.Exclusive = true});
    c.SetReadAhead(100);
    auto buffer = Buffer(c);
    c.SetToBegin();
    std::size_t at = 0;
    // Steps on to row `i` (from the row after the last one read).
    auto step_to = [&](std::size_t i) {
      for (; at <= i; ++at) ASSERT_EQ(c.GetNextRecord(buffer.data()), 0) << at;
    };
    ASSERT_NO_FATAL_FAILURE(step_to(1));
    EXPECT_EQ(NOf(c, buffer.data()), 1);
    TDataFile& data = c.Table().DataFile();
    auto change = [&](std::size_t i, std::int32_t n) {
      TRecord* record = data.GetRecord(nullptr, rows[i].Physical);
      std::vector<std::uint8_t> image(record->Data(), record->Data() + record->Size());
      WriteN(data.FieldList(), image, n);
      record->CopyIn(image.data());
      data.ReleaseBuffer(record);
    };
    // Changed in the cache only.
    change(5, 1005);
    ASSERT_NO_FATAL_FAILURE(step_to(5));
    EXPECT_EQ(NOf(c, buffer.data()), 1005);
    // Written to the file and gone from the cache.
    change(7, 1007);
    data.FlushBuffers();
    data.DropBuffers();
    ASSERT_NO_FATAL_FAILURE(step_to(7));
    EXPECT_EQ(NOf(c, buffer.data()), 1007);
    c.Close();
  }
  // A shared cursor takes runs while a bracket holds the read lock (taken
  // as the bracket begins, with strict change detection); another writer's
  // change between two brackets is seen.
  session_.StrictChangeDetection = true;
  TDataCursor& c = Open();
  c.SetReadAhead(100);
  auto buffer = Buffer(c);
  auto expected = [&](std::size_t i) { return i == 5 ? 1005 : i == 7 ? 1007 : i == 160 ? 2160 : rows[i].N; };
  {
    TDataCursor::TReadGuard bracket(c);
    c.SetToBegin();
    for (std::size_t i = 0; i <= 150; ++i) {
      ASSERT_EQ(c.GetNextRecord(buffer.data()), 0) << i;
      EXPECT_EQ(NOf(c, buffer.data()), expected(i)) << i;
    }
  }
  {
    TableWriter writer(Theirs());
    writer.Update(rows[160].Physical, 2160);
  }
  for (std::size_t i = 151; i < rows.size(); ++i) {
    ASSERT_EQ(c.GetNextRecord(buffer.data()), 0) << i;
    EXPECT_EQ(RecordIdOf(buffer), rows[i].Id) << i;
    EXPECT_EQ(NOf(c, buffer.data()), expected(i)) << i;
  }
  EXPECT_EQ(c.GetNextRecord(buffer.data()), KORALT_EOF);
}

TEST_F(CursorTest, MissingIndexFileGetsTheDefaultPrimaryIndexBack) {
  std::vector<Row> rows = Fill({50, 40, 30, 20, 10, 0});
  {
    TableWriter writer(Theirs());
    writer.Delete(rows[2].Physical);
  }
  rows.erase(rows.begin() + 2);
  other_dir().CloseTable(Theirs());
  other_tables_.clear();
  std::filesystem::remove(tmp_.Path("items.idx"));

  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);  // built on the first open, read from the file on the second
    TDataCursor& c = Open();
    EXPECT_EQ(c.Table().IndexWasMissing, open == 0);
    EXPECT_EQ(c.GetRecordCount(), rows.size());
    auto buffer = Buffer(c);
    for (const Row& row : rows) {
      ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
      EXPECT_EQ(RecordIdOf(buffer), row.Id);
      EXPECT_EQ(c.GetPhysicalRecordNumber(), row.Physical);
    }
    EXPECT_EQ(c.GetNextRecord(nullptr), KORALT_EOF);
    EXPECT_TRUE(TBTree(c.Table().IndexFile(), 0, 0).Check().empty());
    EXPECT_EQ(CodeOf([&] { c.SetIndexName("byN"); }), KORALT_INVALIDINDEXNAME);
    c.Close();
  }
}

// A damaged sibling link ends a walk with KORALT_INDEXCORRUPT instead of a
// loop or a read beyond the file, and the read lock is given back. Two
// leaves that name each other both ways pass the back-link test; the walk
// still ends, bounded by the index's page count.
TEST_F(CursorTest, DamagedLeafLinksRaiseIndexCorrupt) {
  std::vector<std::int32_t> values;
  for (int i = 0; i < 300; ++i) values.push_back(i);
  Fill(values);
  struct Case {
    const char* Name;
    // Damages the leaf level, given the first leaf; true when the walk to
    // test goes backward from the end.
    std::function<bool(TIndexFile&, TPage& first)> Damage;
  };
  const Case cases[] = {
      {"link to itself", [](TIndexFile&, TPage& first) { first.SetNext(static_cast<std::int32_t>(first.Number)); return false; }},
      {"link to the root", [](TIndexFile& index, TPage& first) { first.SetNext(index.RootPage(1)); return false; }},
      {"link beyond the file", [](TIndexFile&, TPage& first) { first.SetNext(99999); return false; }},
      {"two leaves in a circle forward",
       [](TIndexFile& index, TPage& first) {
         TPageRef second = index.GetPage(static_cast<std::uint32_t>(first.Next()), 1);
         second->SetNext(static_cast<std::int32_t>(first.Number));
         first.SetPrior(second.Number());
         return false;
       }},
      {"two leaves in a circle backward",
       [](TIndexFile& index, TPage& first) {
         TPageRef second = index.GetPage(static_cast<std::uint32_t>(first.Next()), 1);
         TPageRef third = index.GetPage(static_cast<std::uint32_t>(second->Next()), 1);
         second->SetPrior(third.Number());
         third->SetNext(second.Number());
         return true;
       }},
  };
  session_.StrictChangeDetection = true;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    TDataCursor& c = Open();
    c.SetIndexName("byN");
    TDataTable& table = c.Table();
    TBTree tree(table.IndexFile(), 1, 0);
    TTreePath path;
    ASSERT_TRUE(tree.First(path));
    ASSERT_GT(path.size(), 1u);
    bool backward;
    {
      TPageRef leaf = table.IndexFile().GetPage(static_cast<std::uint32_t>(path.back().Page), 1);
      backward = test.Damage(table.IndexFile(), *leaf);
    }
    if (backward) {
      c.SetToEnd();
    } else {
      c.SetToBegin();
    }
    EXPECT_EQ(CodeOf([&] {
                for (int i = 0; i < 3000; ++i) {
                  if ((backward ? c.GetPriorRecord(nullptr) : c.GetNextRecord(nullptr)) != 0) break;
                }
              }),
              KORALT_INDEXCORRUPT);
    EXPECT_FALSE(table.HoldsReadLock());
    table.DiscardBuffers();  // forget the damage
    c.Close();
  }
}

// An index without record counts gives no record numbers; the cursor still
// walks it and reaches the k-th entry by walking.
TEST_F(CursorTest, IndexWithoutRecordCountsWalksButNumbersNothing) {
  TTableStructure structure = ItemsStructure();
  structure.Indexes[0].NoRecordCounts = true;
  TDataTable& table = dir_->CreateTable("plain", structure);
  {
    TableWriter writer(table);
    for (std::int32_t n : {40, 10, 30, 20}) writer.Insert(n);
  }
  dir_->CloseTable(table);
  TDataCursor& c = Open({}, nullptr, "plain");
  c.SetIndexName("byN");
  auto buffer = Buffer(c);
  for (std::int32_t n : {10, 20, 30, 40}) {
    ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
    EXPECT_EQ(NOf(c, buffer.data()), n);
    EXPECT_EQ(c.GetRecNo(), 0u);
  }
  EXPECT_TRUE(c.SetToRecNo(3));
  ASSERT_EQ(c.GetCurRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 30);
  EXPECT_FALSE(c.SetToRecNo(5));
  EXPECT_TRUE(c.AtEOF());
  EXPECT_EQ(c.GetRecordCount(), 4u);
}

}  // namespace
// GetNextRecord right after SetToBegin returns the record SetToBegin already
// stands on only while nothing changed: a record put before it by this
// cursor, by another cursor of the session or by another process, and a
// change of index between the two, each give the new first record.
TEST_F(CursorTest, FirstRecordAfterSetToBeginSeesChangesBetweenTheTwo) {
  Fill({10, 20, 30});
  TDataCursor& c = Open();
  TDataCursor& other = Open();
  c.SetIndexName("byN");
  auto buffer = Buffer(c);

  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 10);

  c.SetToBegin();
  AppendN(c, 9);
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 9);

  c.SetToBegin();
  AppendN(other, 8);
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 8);

  // Another process's change is looked for at every operation with strict
  // change detection.
  session_.StrictChangeDetection = true;
  c.SetToBegin();
  {
    TableWriter writer(Theirs());
    writer.Insert(7);
  }
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 7);

  // In RecordID order the first record is still the first one filled in.
  c.SetToBegin();
  c.SetIndexName("");
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 10);
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 20);
}

// SetToBegin while the cursor still stands on the first record that the
// last SetToBegin found and GetNextRecord returned stands before it again
// without looking for it, but only while nothing changed: a record put
// before it, the first record changed by another cursor or another
// process, a range and a change of index each give the new first record.
TEST_F(CursorTest, SetToBeginFromTheFirstRecordSeesChangesSinceItWasRead) {
  Fill({10, 20, 30});
  TDataCursor& c = Open();
  TDataCursor& other = Open();
  c.SetIndexName("byN");
  other.SetIndexName("byN");
  auto buffer = Buffer(c);
  const TFieldList& fields = c.Table().DataFile().FieldList();
  auto first = [&] {
    c.SetToBegin();
    EXPECT_EQ(c.GetNextRecord(buffer.data()), 0);
    return NOf(c, buffer.data());
  };

  EXPECT_EQ(first(), 10);
  EXPECT_EQ(first(), 10);
  EXPECT_EQ(first(), 10);
  ASSERT_EQ(c.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(NOf(c, buffer.data()), 20);

  EXPECT_EQ(first(), 10);
  AppendN(c, 9);
  EXPECT_EQ(first(), 9);
  AppendN(other, 8);
  EXPECT_EQ(first(), 8);

  // The first record itself changed by another cursor of the session.
  EXPECT_EQ(first(), 8);
  std::vector<std::uint8_t> record(other.RecordSize());
  other.SetToBegin();
  ASSERT_EQ(other.GetNextRecord(record.data()), 0);
  WriteN(fields, record, 5);
  other.ModifyRecord(record.data());
  EXPECT_EQ(first(), 5);

  // Another process's change is looked for at every operation with strict
  // change detection.
  session_.StrictChangeDetection = true;
  EXPECT_EQ(first(), 5);
  {
    TableWriter writer(Theirs());
    writer.Insert(4);
  }
  EXPECT_EQ(first(), 4);

  // A range leaves the records before it out.
  EXPECT_EQ(first(), 4);
  std::vector<std::uint8_t> low(c.RecordSize(), 0), high(c.RecordSize(), 0);
  WriteN(fields, low, 20);
  WriteN(fields, high, 30);
  c.SetRange(low.data(), 1, high.data(), 1);
  EXPECT_EQ(first(), 20);
  c.ResetRange();

  // In RecordID order the first record is still the first one filled in.
  EXPECT_EQ(first(), 4);
  c.SetIndexName("");
  EXPECT_EQ(first(), 10);
  EXPECT_EQ(first(), 10);
}

}  // namespace koralt::testing
