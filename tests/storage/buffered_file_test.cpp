#include "storage/files/buffered_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "cache_fixture.h"
#include "storage/files/table_journal.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::FakeOwner;
using testing::UnitFile;

using testing::CodeOf;

class BufferedFileTest : public ::testing::Test {
protected:
  std::unique_ptr<UnitFile> MakeFile(std::uint32_t max_buffers, std::uint32_t units_on_disk) {
    auto file = std::make_unique<UnitFile>(engine_, dir_.Path("units.dat"), &owner_, max_buffers);
    file->Create();
    file->FillOnDisk(units_on_disk);
    file->ResetStatistics();
    return file;
  }

  // Gets, checks and releases unit n.
  void Touch(UnitFile& file, std::uint32_t n, bool read_ahead = false) {
    TBuffer* b = file.GetBuffer(nullptr, n, read_ahead);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Number, n);
    EXPECT_EQ(b->Data()[0], static_cast<std::uint8_t>(n));
    file.ReleaseBuffer(b);
  }

  // Dirties units 2-4, 7, 9 and 10 and writes them back through `journal`
  // with 9 pinned (so it must wait): the others go out in one write that
  // leaves the units between as they were. Returns the pinned unit.
  TBuffer* FlushNearbyDirtyUnits(UnitFile& file, TTableJournal& journal) {
    for (std::uint32_t n : {2u, 3u, 4u, 7u, 9u, 10u}) MakeDirty(file, n, 0xA0);
    TBuffer* pinned = file.GetBuffer(nullptr, 9, false);
    file.JournalDirtyUnits(false, 0);
    journal.WritePending();
    EXPECT_TRUE(file.FlushBuffers());
    EXPECT_EQ(file.Statistics().WriteRuns, 1u);
    for (std::uint32_t n = 1; n <= 10; ++n) {
      const bool changed = n == 2 || n == 3 || n == 4 || n == 7 || n == 10;
      EXPECT_EQ(file.OnDisk(n), changed ? 0xA0 : n) << n;
    }
    return pinned;
  }

  // Runs `body` on a new file of 10 units with a journal attached, once
  // with a durable journal and once without.
  void ForDurableAndNot(const std::function<void(UnitFile&, TTableJournal&, bool)>& body) {
    for (const bool durable : {true, false}) {
      SCOPED_TRACE(durable ? "durable" : "not durable");
      auto file = MakeFile(16, 10);
      TTableJournal journal(dir_.Path("units.jnl"), "units");
      journal.Attach(file.get(), nullptr, nullptr);
      journal.SetDurable(durable);
      body(*file, journal, durable);
      journal.Detach();
    }
  }

  void MakeDirty(UnitFile& file, std::uint32_t n, std::uint8_t value) {
    TBuffer* b = file.GetBuffer(nullptr, n, false);
    std::uint8_t bytes[UnitFile::kUnit];
    std::memset(bytes, value, sizeof bytes);
    b->Put(bytes, sizeof bytes);
    file.ReleaseBuffer(b);
  }

  TDataEngine engine_;
  FakeOwner owner_;
  testing::TestDirectory dir_;
};

TEST_F(BufferedFileTest, UnitPastTheEndIsCreatedWithoutReadingAndBeyondIsCorrupt) {
  auto file = MakeFile(8, 3);
  TBuffer* fresh = file->GetBuffer(nullptr, 4, false);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(file->UnitCount(), 4u);
  EXPECT_EQ(file->Statistics().ReadCalls, 0u);
  EXPECT_EQ(fresh->Data()[0], 0);
  file->ReleaseBuffer(fresh);
  EXPECT_EQ(CodeOf([&] { file->GetBuffer(nullptr, 6, false); }), KORALT_FILECORRUPT);
  EXPECT_EQ(CodeOf([&] { file->GetBuffer(nullptr, 0, false); }), KORALT_FILECORRUPT);
  Touch(*file, 2);  // the cache still works afterwards
}

TEST_F(BufferedFileTest, ReplacesTheLeastRecentlyUsedUnpinnedCleanBuffer) {
  auto file = MakeFile(3, 10);
  Touch(*file, 1);
  Touch(*file, 2);
  Touch(*file, 3);
  Touch(*file, 1);  // 1 is now the most recent; 2 the least
  EXPECT_EQ(file->RecentlyUsedOrder(), (std::vector<std::uint32_t>{1, 3, 2}));
  Touch(*file, 4);
  EXPECT_FALSE(file->IsCached(2));
  EXPECT_EQ(file->RecentlyUsedOrder(), (std::vector<std::uint32_t>{4, 1, 3}));
  TBuffer* pinned = file->GetBuffer(nullptr, 3, false);  // least recent would be 3
  Touch(*file, 5);
  EXPECT_TRUE(file->IsCached(3));
  EXPECT_FALSE(file->IsCached(1));
  file->ReleaseBuffer(pinned);
  EXPECT_EQ(file->CachedCount(), 3u);
  EXPECT_EQ(file->Statistics().PhysicalReads, 5u);
  EXPECT_EQ(file->Statistics().Hits, 2u);  // the second visit to 1 and the pin of 3
}

// A walk that still holds a unit when the table is found changed (and the
// cache dropped) keeps a valid buffer until it lets it go.
TEST_F(BufferedFileTest, DroppingTheCacheKeepsPinnedBuffersAliveUntilReleased) {
  auto file = MakeFile(4, 3);
  TBuffer* held = file->GetBuffer(nullptr, 2, false);
  Touch(*file, 3);
  file->DropBuffers();
  EXPECT_EQ(file->CachedCount(), 0U);
  EXPECT_EQ(held->Number, 2U);
  EXPECT_EQ(held->Data()[0], 2);
  TBuffer* fresh = file->GetBuffer(nullptr, 2, false);
  EXPECT_NE(fresh, held);
  file->ReleaseBuffer(held);
  file->ReleaseBuffer(fresh);
  Touch(*file, 2);
}

TEST_F(BufferedFileTest, HitsBeyondTheProbeDepthAreFoundBySearch) {
  auto file = MakeFile(16, 10);
  for (std::uint32_t n = 1; n <= 10; ++n) Touch(*file, n);
  auto reads = file->Statistics().PhysicalReads;
  for (std::uint32_t n = 1; n <= 10; ++n) Touch(*file, n);
  EXPECT_EQ(file->Statistics().PhysicalReads, reads);
  EXPECT_EQ(file->Statistics().Hits, 10u);
}

TEST_F(BufferedFileTest, WritesConsecutiveDirtyUnitsInOneRun) {
  auto file = MakeFile(16, 10);
  for (std::uint32_t n : {2u, 3u, 4u, 7u, 9u, 10u}) MakeDirty(*file, n, 0xA0);
  TBuffer* pinned = file->GetBuffer(nullptr, 9, false);  // pinned: must wait
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(file->Statistics().WriteRuns, 3u);  // 2-4, 7, 10
  EXPECT_EQ(file->OnDisk(3), 0xA0);
  EXPECT_EQ(file->OnDisk(9), 9);
  EXPECT_EQ(file->OnDisk(10), 0xA0);
  EXPECT_TRUE(owner_.changed);
  file->ReleaseBuffer(pinned);
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(file->OnDisk(9), 0xA0);
  EXPECT_FALSE(file->FlushBuffers());
}

// With a journal, dirty units a little apart go out with one write that
// rewrites the units between as the file holds them; the journal saves
// what that write changes, so a rollback still puts every byte back.
TEST_F(BufferedFileTest, WithAJournalNearbyDirtyUnitsShareOneWriteThatTheJournalCovers) {
  auto file = MakeFile(16, 10);
  TTableJournal journal(dir_.Path("units.jnl"), "units");
  journal.Attach(file.get(), nullptr, nullptr);
  TBuffer* pinned = FlushNearbyDirtyUnits(*file, journal);
  file->ReleaseBuffer(pinned);
  journal.RollBack();
  for (std::uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(file->OnDisk(n), n) << n;
  journal.Detach();
}

// Saving the dirty units read the units between them already: the joined
// write takes them from that read rather than reading them again (a byte
// changed behind its back in between shows which it used). Once the write
// is done that read is stale, and a later joined write reads the file.
TEST_F(BufferedFileTest, AJoinedWriteTakesTheUnitsBetweenFromWhatTheJournalReadAndOnlyOnce) {
  ForDurableAndNot([&](UnitFile& file, TTableJournal& journal, bool durable) {
    for (std::uint32_t n : {2u, 4u, 6u}) MakeDirty(file, n, 0xA0);
    file.JournalDirtyUnits(false, 0);
    journal.WritePending();
    const std::uint8_t stray[UnitFile::kUnit] = {0xEE};
    file.WriteSaved(file.UnitPosition(3), stray, sizeof stray);
    EXPECT_TRUE(file.FlushBuffers());
    EXPECT_EQ(file.Statistics().WriteRuns, 1u);
    for (std::uint32_t n = 1; n <= 10; ++n) {
      EXPECT_EQ(file.OnDisk(n), n == 2 || n == 4 || n == 6 ? 0xA0 : n) << n;
    }

    // The same epoch writes again: the units between come from the file.
    file.WriteSaved(file.UnitPosition(5), stray, sizeof stray);
    for (std::uint32_t n : {4u, 6u}) MakeDirty(file, n, 0xB0);
    EXPECT_TRUE(file.FlushBuffers());
    EXPECT_EQ(file.Statistics().WriteRuns, 2u);
    for (std::uint32_t n = 1; n <= 10; ++n) {
      const std::uint8_t expected = n == 2 ? 0xA0 : n == 4 || n == 6 ? 0xB0 : n == 5 ? 0xEE : n;
      EXPECT_EQ(file.OnDisk(n), expected) << n;
    }
    journal.RollBack();
    for (std::uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(file.OnDisk(n), n == 5 && !durable ? 0xEE : n) << n;
  });
}

// A transaction that changed old units and appended many: the journal
// saves what the file held when its epoch began (a run reaching past the
// old end up to it) and nothing appended, the rollback cuts the file back,
// and the trim after the commit keeps the most recently used units.
TEST_F(BufferedFileTest, ATransactionThatAppendedIsJournalledUpToTheOldEndAndTrimmedAfter) {
  auto file = MakeFile(4, 10);
  TTableJournal journal(dir_.Path("units.jnl"), "units");
  journal.Attach(file.get(), nullptr, nullptr);
  owner_.in_transaction = true;
  for (std::uint32_t n : {2u, 9u, 10u}) MakeDirty(*file, n, 0xA0);
  for (std::uint32_t n = 11; n <= 60; ++n) MakeDirty(*file, n, 0xB0);
  EXPECT_EQ(file->CachedCount(), 53u);
  EXPECT_EQ(file->Statistics().WriteRuns, 0u);
  owner_.in_transaction = false;  // the commit
  file->JournalDirtyUnits(false, 0);
  journal.WritePending();
  EXPECT_TRUE(file->FlushBuffers());
  for (std::uint32_t n = 1; n <= 60; ++n) {
    const std::uint8_t expected = n > 10 ? 0xB0 : (n == 2 || n == 9 || n == 10 ? 0xA0 : n);
    EXPECT_EQ(file->OnDisk(n), expected) << n;
  }
  file->TrimBuffers();
  EXPECT_EQ(file->CachedCount(), 4u);
  EXPECT_EQ(file->RecentlyUsedOrder(), (std::vector<std::uint32_t>{60, 59, 58, 57}));
  TBuffer* kept = file->GetBuffer(nullptr, 59, false);
  EXPECT_EQ(kept->Data()[0], 0xB0);
  file->ReleaseBuffer(kept);
  const auto reads = file->Statistics().PhysicalReads;
  Touch(*file, 3);  // gone from the cache: read again
  EXPECT_EQ(file->Statistics().PhysicalReads, reads + 1);
  journal.RollBack();
  for (std::uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(file->OnDisk(n), n) << n;
  EXPECT_EQ(file->PhysicalSize(), 10u * UnitFile::kUnit);
  journal.Detach();
}

TEST_F(BufferedFileTest, FullCacheOfDirtyBuffersIsFlushedToMakeRoom) {
  auto file = MakeFile(2, 4);
  MakeDirty(*file, 1, 0xB1);
  MakeDirty(*file, 2, 0xB2);
  Touch(*file, 3);
  EXPECT_EQ(file->OnDisk(1), 0xB1);
  EXPECT_EQ(file->OnDisk(2), 0xB2);
  EXPECT_EQ(file->CachedCount(), 2u);
}

TEST_F(BufferedFileTest, AllPinnedGrowsTheListByItsGrowth) {
  auto file = MakeFile(2, 6);
  std::vector<TBuffer*> pinned;
  for (std::uint32_t n = 1; n <= 3; ++n) pinned.push_back(file->GetBuffer(nullptr, n, false));
  EXPECT_EQ(file->CachedCount(), 3u);
  EXPECT_EQ(file->ListCapacity(), 6u);
  for (TBuffer* b : pinned) file->ReleaseBuffer(b);
  file->TrimBuffers();
  EXPECT_EQ(file->CachedCount(), 2u);
  EXPECT_EQ(file->ListCapacity(), 2u);
}

TEST_F(BufferedFileTest, InsideATransactionNothingIsWrittenAndTheCacheGrows) {
  auto file = MakeFile(2, 8);
  owner_.in_transaction = true;
  for (std::uint32_t n = 1; n <= 8; ++n) MakeDirty(*file, n, 0xC0);
  EXPECT_EQ(file->CachedCount(), 8u);
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(file->OnDisk(n), n);
  owner_.in_transaction = false;
  EXPECT_TRUE(file->FlushBuffers());  // the commit
  EXPECT_EQ(file->Statistics().WriteRuns, 1u);
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(file->OnDisk(n), 0xC0);
}

TEST_F(BufferedFileTest, ReadAheadBringsARunInOneCallAndSparesDirtyBuffers) {
  auto file = MakeFile(16, 12);
  file->read_ahead = 6;
  Touch(*file, 3);  // cached clean
  {
    TBuffer* b = file->GetBuffer(nullptr, 3, false);
    b->Data()[0] = 0x77;  // a stray change without Put: clean, so a refresh may overwrite it
    file->ReleaseBuffer(b);
  }
  MakeDirty(*file, 4, 0xD4);
  auto calls = file->Statistics().ReadCalls;
  Touch(*file, 2, true);  // reads 2..7 with one call
  EXPECT_EQ(file->Statistics().ReadCalls, calls + 1);
  for (std::uint32_t n = 2; n <= 7; ++n) EXPECT_TRUE(file->IsCached(n)) << n;
  EXPECT_FALSE(file->IsCached(8));
  TBuffer* b3 = file->GetBuffer(nullptr, 3, false);
  EXPECT_EQ(b3->Data()[0], 3);  // refreshed
  file->ReleaseBuffer(b3);
  TBuffer* b4 = file->GetBuffer(nullptr, 4, false);
  EXPECT_EQ(b4->Data()[0], 0xD4);  // kept its change
  file->ReleaseBuffer(b4);

  // Backward read-ahead ends at the requested unit and never runs before unit 1.
  file->DropBuffers();
  Touch(*file, 3, false);
  file->DropBuffers();
  TBuffer* back = file->GetBuffer(nullptr, 3, true, ReadDirection::Backward);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(file->IsCached(1));
  EXPECT_FALSE(file->IsCached(4));
  file->ReleaseBuffer(back);
}

TEST_F(BufferedFileTest, ReadAheadIsCappedByTheEndOfTheFile) {
  auto file = MakeFile(16, 5);
  file->read_ahead = 8;
  Touch(*file, 4, true);
  EXPECT_TRUE(file->IsCached(5));
  EXPECT_EQ(file->Statistics().BytesRead, 2u * UnitFile::kUnit);
}

// A flush that runs while units are being distributed from a read must not
// write a dirty buffer that lies inside that read's range.
class FlushDuringReadFile : public UnitFile {
public:
  using UnitFile::UnitFile;
  std::uint32_t ReadAheadCount(TCacheCursor*, std::uint32_t, ReadDirection) override { return 4; }
};

TEST_F(BufferedFileTest, FlushDuringAReadSkipsDirtyBuffersInItsRange) {
  FlushDuringReadFile file(engine_, dir_.Path("units.dat"), &owner_, 2);
  file.Create();
  file.FillOnDisk(6);
  file.ResetStatistics();
  MakeDirty(file, 2, 0xE2);  // dirty, inside the coming read of 1..4
  MakeDirty(file, 6, 0xE6);  // dirty, outside it
  // The cache is full (2 buffers, both dirty), so placing unit 1 flushes.
  TBuffer* b = file.GetBuffer(nullptr, 1, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(file.OnDisk(6), 0xE6);
  EXPECT_EQ(file.OnDisk(2), 2);  // not written during the read
  file.ReleaseBuffer(b);
  TBuffer* b2 = file.GetBuffer(nullptr, 2, false);
  EXPECT_EQ(b2->Data()[0], 0xE2);  // and its change survived the read
  file.ReleaseBuffer(b2);
  file.FlushBuffers();
  EXPECT_EQ(file.OnDisk(2), 0xE2);
}

TEST_F(BufferedFileTest, ChangedTableRestartsTheCursorInsteadOfReading) {
  auto file = MakeFile(4, 4);
  owner_.restart_next_read = true;
  EXPECT_EQ(file->GetBuffer(nullptr, 2, false), nullptr);
  EXPECT_EQ(owner_.prepare_calls, 1);
  owner_.restart_next_read = false;
  owner_.strict = true;  // strict detection checks elsewhere, not before each read
  Touch(*file, 2);
  EXPECT_EQ(owner_.prepare_calls, 1);
}

TEST_F(BufferedFileTest, TruncatedFileGivesReadErrorUnlessChangedExclusively) {
  auto file = MakeFile(4, 4);
  file->SetUnitCount(6);  // header claims more units than the file holds
  EXPECT_EQ(CodeOf([&] { file->GetBuffer(nullptr, 6, false); }), KORALT_READERR);
  owner_.exclusive = true;
  owner_.changed = true;
  // A short read is tolerated, but the unit is still missing: corruption.
  EXPECT_EQ(CodeOf([&] { file->GetBuffer(nullptr, 6, false); }), KORALT_FILECORRUPT);
  Touch(*file, 4);
}

// A run read for a scan sees what GetBuffer would hand out (a change not yet
// written included), reads the file once and leaves the cache as it was.
TEST_F(BufferedFileTest, RunReadSeesCachedChangesWithOneReadAndWithoutFillingTheCache) {
  auto file = MakeFile(8, 12);
  MakeDirty(*file, 5, 0xD5);
  Touch(*file, 7);  // cached clean
  const auto cached = file->CachedCount();
  const auto calls = file->Statistics().ReadCalls;
  std::vector<std::uint8_t> run(10 * UnitFile::kUnit, 0xEE);
  ASSERT_TRUE(file->ReadUnitRun(nullptr, 3, 10, run.data()));
  EXPECT_EQ(file->Statistics().ReadCalls, calls + 1);
  EXPECT_EQ(file->CachedCount(), cached);
  EXPECT_FALSE(file->IsCached(3));
  for (std::uint32_t n = 3; n <= 12; ++n) {
    const std::uint8_t expected = n == 5 ? 0xD5 : static_cast<std::uint8_t>(n);
    for (std::uint32_t i = 0; i < UnitFile::kUnit; ++i) {
      ASSERT_EQ(run[(n - 3) * UnitFile::kUnit + i], expected) << n << " " << i;
    }
  }
  // Every unit cached: no read and no question to the owner.
  const int prepared = owner_.prepare_calls;
  ASSERT_TRUE(file->ReadUnitRun(nullptr, 5, 1, run.data()));
  EXPECT_EQ(run[0], 0xD5);
  EXPECT_EQ(owner_.prepare_calls, prepared);
  EXPECT_EQ(file->Statistics().ReadCalls, calls + 1);
}

TEST_F(BufferedFileTest, RunReadAsksTheOwnerFirstAndChecksItsBounds) {
  auto file = MakeFile(8, 6);
  std::vector<std::uint8_t> run(8 * UnitFile::kUnit);
  owner_.restart_next_read = true;
  EXPECT_FALSE(file->ReadUnitRun(nullptr, 1, 4, run.data()));
  EXPECT_EQ(file->Statistics().ReadCalls, 0u);
  owner_.restart_next_read = false;
  EXPECT_EQ(CodeOf([&] { file->ReadUnitRun(nullptr, 0, 1, run.data()); }), KORALT_FILECORRUPT);
  EXPECT_EQ(CodeOf([&] { file->ReadUnitRun(nullptr, 4, 4, run.data()); }), KORALT_FILECORRUPT);
  EXPECT_EQ(CodeOf([&] { file->ReadUnitRun(nullptr, 7, 1, run.data()); }), KORALT_FILECORRUPT);
  // Units the header counts but the file lacks: a read error, or, when a
  // short file is expected, corruption unless the cache has them.
  file->SetUnitCount(8);
  EXPECT_EQ(CodeOf([&] { file->ReadUnitRun(nullptr, 5, 4, run.data()); }), KORALT_READERR);
  owner_.exclusive = true;
  owner_.changed = true;
  EXPECT_EQ(CodeOf([&] { file->ReadUnitRun(nullptr, 5, 4, run.data()); }), KORALT_FILECORRUPT);
  file->SetUnitCount(6);
  MakeDirty(*file, 7, 0xA7);  // new units, in the cache only
  MakeDirty(*file, 8, 0xA8);
  ASSERT_EQ(file->UnitCount(), 8u);
  ASSERT_TRUE(file->ReadUnitRun(nullptr, 5, 4, run.data()));
  EXPECT_EQ(run[0], 5);
  EXPECT_EQ(run[UnitFile::kUnit], 6);
  EXPECT_EQ(run[2 * UnitFile::kUnit], 0xA7);
  EXPECT_EQ(run[3 * UnitFile::kUnit], 0xA8);
}

// Units come and go in any order: the write-back still finds its runs in
// unit order, and a run read far longer than the cache takes the cached
// units it covers in order, among them units replaced under new numbers.
TEST_F(BufferedFileTest, UnitsReplacedInAnyOrderAreWrittenAndReadInUnitOrder) {
  auto file = MakeFile(8, 200);
  for (std::uint32_t n : {150u, 20u, 90u, 5u, 60u, 130u, 40u, 110u, 75u, 180u}) Touch(*file, n);
  EXPECT_EQ(file->CachedCount(), 8u);
  EXPECT_FALSE(file->IsCached(150));
  for (std::uint32_t n : {10u, 9u, 3u, 8u, 4u, 2u}) MakeDirty(*file, n, 0xB0);
  EXPECT_EQ(file->CachedCount(), 8u);
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(file->Statistics().WriteRuns, 2u);  // 2-4, 8-10
  for (std::uint32_t n = 1; n <= 12; ++n) {
    const bool changed = (n >= 2 && n <= 4) || (n >= 8 && n <= 10);
    EXPECT_EQ(file->OnDisk(n), changed ? 0xB0 : n) << n;
  }
  MakeDirty(*file, 3, 0xC3);
  MakeDirty(*file, 180, 0xC4);  // read again: it had left
  std::vector<std::uint8_t> run(200 * UnitFile::kUnit);
  ASSERT_TRUE(file->ReadUnitRun(nullptr, 1, 200, run.data()));
  for (std::uint32_t n = 1; n <= 200; ++n) {
    std::uint8_t expected = static_cast<std::uint8_t>(n);
    if ((n >= 2 && n <= 4) || (n >= 8 && n <= 10)) expected = 0xB0;
    if (n == 3) expected = 0xC3;
    if (n == 180) expected = 0xC4;
    ASSERT_EQ(run[(n - 1) * UnitFile::kUnit], expected) << n;
  }
  // Emptied and filled again, the cache finds what it holds.
  file->FlushBuffers();
  file->DropBuffers();
  EXPECT_EQ(file->CachedCount(), 0u);
  EXPECT_FALSE(file->IsCached(3));
  for (std::uint32_t n : {7u, 3u, 180u}) MakeDirty(*file, n, 0xD0);
  EXPECT_TRUE(file->IsCached(180));
  EXPECT_TRUE(file->FlushBuffers());
  EXPECT_EQ(file->OnDisk(180), 0xD0);
  EXPECT_EQ(file->OnDisk(7), 0xD0);
}

TEST_F(BufferedFileTest, TableFullWhenTheFileWouldPassTheMaximumSize) {
  engine_.Activate();
  auto file = MakeFile(4, 0);
  // 4,000,000,000 bytes hold exactly 250,000,000 units of 16 bytes.
  file->SetUnitCount(249'999'999);
  TBuffer* last = file->GetBuffer(nullptr, 250'000'000, false);
  file->ReleaseBuffer(last);
  EXPECT_EQ(CodeOf([&] { file->GetBuffer(nullptr, 250'000'001, false); }), KORALT_TABLEFULL);
  file->DropBuffers();
}

TEST_F(BufferedFileTest, DropAndReuseKeepBuffersConsistent) {
  auto file = MakeFile(3, 20);
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t n = 1; n <= 20; n += 3) Touch(*file, n, true);
    file->DropBuffers();
    EXPECT_EQ(file->CachedCount(), 0u);
  }
  MakeDirty(*file, 5, 0x55);
  file->DropBuffers();  // discards the change
  Touch(*file, 5);
}

// A durable journal saves the whole run, so that a write torn by a power
// loss is put right wherever it tore; without flushing only a dying writer
// is guarded against, which cannot make the units between differ, so only
// the dirty runs are saved. Either way a rollback puts every byte back.
TEST_F(BufferedFileTest, OnlyADurableJournalSavesTheUnitsBetweenTheDirtyOnesOfAJoinedWrite) {
  ForDurableAndNot([&](UnitFile& file, TTableJournal& journal, bool durable) {
    TBuffer* pinned = FlushNearbyDirtyUnits(file, journal);
    // What the journal saved shows in a unit between that changes behind
    // its back: only the whole run's copy puts it back.
    const std::uint8_t stray[UnitFile::kUnit] = {0xEE};
    file.WriteSaved(file.UnitPosition(8), stray, sizeof stray);
    file.ReleaseBuffer(pinned);
    journal.RollBack();
    for (std::uint32_t n = 1; n <= 10; ++n) {
      EXPECT_EQ(file.OnDisk(n), n == 8 && !durable ? 0xEE : n) << n;
    }
  });
}

// Units named ahead of a walk by number come in with one read per group of
// neighbours; only the units named enter the cache, a cached one keeps its
// change, and names past the end are passed over.
TEST_F(BufferedFileTest, LoadingNamedUnitsReadsNeighboursTogetherAndCachesOnlyThem) {
  auto file = MakeFile(16, 12);
  MakeDirty(*file, 5, 0xD5);
  const auto calls = file->Statistics().ReadCalls;
  const std::uint32_t units[] = {2, 4, 5, 7, 13};
  EXPECT_TRUE(file->LoadUnits(nullptr, units, std::size(units)));
  EXPECT_EQ(file->Statistics().ReadCalls, calls + 1);
  for (std::uint32_t n = 1; n <= 12; ++n) {
    EXPECT_EQ(file->IsCached(n), n == 2 || n == 4 || n == 5 || n == 7) << n;
  }
  const auto reads = file->Statistics().PhysicalReads;
  Touch(*file, 2);
  Touch(*file, 7);
  EXPECT_EQ(file->Statistics().PhysicalReads, reads);
  TBuffer* b5 = file->GetBuffer(nullptr, 5, false);
  EXPECT_EQ(b5->Data()[0], 0xD5);
  file->ReleaseBuffer(b5);

  // At most half the cache is loaded at once; the owner is asked first.
  file->DropBuffers();
  const std::uint32_t many[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const int asked = owner_.prepare_calls;
  EXPECT_TRUE(file->LoadUnits(nullptr, many, std::size(many)));
  EXPECT_EQ(owner_.prepare_calls, asked + 1);
  EXPECT_EQ(file->CachedCount(), 8u);
  owner_.restart_next_read = true;
  file->DropBuffers();
  EXPECT_FALSE(file->LoadUnits(nullptr, many, std::size(many)));
  EXPECT_EQ(file->CachedCount(), 0u);
}

}  // namespace
}  // namespace koralt
