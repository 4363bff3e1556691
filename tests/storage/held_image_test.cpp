// Files kept in memory until they are closed: what is read is what was
// written, the disk keeps the file as it was when keeping began until the
// bytes are written out (on demand or past the budget), and the file goes
// with its last handle.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/files/engine_file.h"
#include "storage/files/held_image.h"
#include "test_support.h"

namespace koralt {
namespace {

// Each byte is seed + 7·i, cut to 8 bits, so runs taken at different offsets do not compare equal
// by chance.
std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Reads the whole file straight from disk, outside the engine, to show what has really been
// written.
std::vector<std::uint8_t> OnDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HeldImageTest, ReadsWhatWasWrittenAndZerosWhereNothingWas) {
  THeldImage image;
  ASSERT_TRUE(image.Start());
  const auto first = Bytes(1000, 1);
  ASSERT_TRUE(image.Write(0, first.data(), first.size()));
  // This cuts the image to 100 bytes; the later write at 500 must not bring back bytes 100..499 of
  // the first write.
  ASSERT_TRUE(image.Truncate(100));
  // Written past the end: the bytes between read as zeros, not as what the
  // truncation cut off.
  const auto second = Bytes(10, 50);
  ASSERT_TRUE(image.Write(500, second.data(), second.size()));
  EXPECT_EQ(image.Size(), 510u);
  std::vector<std::uint8_t> read(600, 0xEE);
  // Read stops at Size, giving 510 of the 600 bytes asked for.
  EXPECT_EQ(image.Read(0, read.data(), read.size()), 510u);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 100, read.begin()));
  EXPECT_TRUE(std::all_of(read.begin() + 100, read.begin() + 500, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), read.begin() + 500));
  EXPECT_EQ(image.Read(510, read.data(), 1), 0u);
  // A truncation that lengthens reads as zeros too.
  ASSERT_TRUE(image.Truncate(520));
  // From 505 up to the new size of 520 only 15 bytes exist, and the last 10 of them are the added
  // zeros.
  EXPECT_EQ(image.Read(505, read.data(), 100), 15u);
  EXPECT_TRUE(std::all_of(read.begin() + 5, read.begin() + 15, [](std::uint8_t b) { return b == 0; }));
}

// Large writes go to memory past the processor's cache, from any offset:
// every byte lands, the ones around the write stay.
TEST(HeldImageTest, LargeWritesAtAnyOffsetLandWhole) {
  THeldImage image;
  ASSERT_TRUE(image.Start());
  const auto before = Bytes(4096, 3);
  ASSERT_TRUE(image.Write(0, before.data(), before.size()));
  const auto large = Bytes(1 << 20, 9);
  // For each offset, count = 1 MiB − 3·position, and the write starts at position + 2,048; offset
  // 100, for example, writes 1,048,276 bytes at 2,148. The first 2,048 bytes of the earlier write
  // must survive every round.
  for (std::uint64_t position : {0ULL, 1ULL, 7ULL, 100ULL}) {
    SCOPED_TRACE(position);
    const std::size_t count = large.size() - static_cast<std::size_t>(position) * 3;
    const std::uint64_t at = position + 2048;
    ASSERT_TRUE(image.Write(at, large.data() + position, count));
    std::vector<std::uint8_t> read(at + count);
    ASSERT_EQ(image.Read(0, read.data(), read.size()), read.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2048, read.begin()));
    EXPECT_TRUE(std::equal(large.begin() + static_cast<std::ptrdiff_t>(position),
                           large.begin() + static_cast<std::ptrdiff_t>(position + count),
                           read.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

// kBudget bounds one image and, through the shared InUse count, all images together. Writing at
// kBudget or growing to kBudget + 1 fails, while a write ending exactly at kBudget succeeds. After
// that a second image cannot take even one byte until the first is released.
TEST(HeldImageTest, NoImageGrowsPastTheBudget) {
  THeldImage image;
  ASSERT_TRUE(image.Start());
  const std::uint8_t byte = 1;
  EXPECT_FALSE(image.Write(THeldImage::kBudget, &byte, 1));
  EXPECT_FALSE(image.Truncate(THeldImage::kBudget + 1));
  EXPECT_TRUE(image.Write(THeldImage::kBudget - 1, &byte, 1));
  EXPECT_LE(THeldImage::InUse(), THeldImage::kBudget);
  // A second image finds no room while the first holds it all.
  THeldImage other;
  ASSERT_TRUE(other.Start());
  EXPECT_FALSE(other.Write(0, &byte, 1));
  image.Release();
  EXPECT_TRUE(other.Write(0, &byte, 1));
  EXPECT_LE(THeldImage::InUse(), THeldImage::kBudget);
}

// Bytes built in the room an image gives become its bytes with a write
// from there; the room counts against the budget as the write would.
TEST(HeldImageTest, BytesBuiltInItsRoomAreWrittenWithoutACopy) {
  THeldImage::DropSpares();
  THeldImage image;
  ASSERT_TRUE(image.Start());
  const auto head = Bytes(100, 4);
  ASSERT_TRUE(image.Write(0, head.data(), head.size()));
  const auto built = Bytes(300000, 8);
  // Room(offset, count) returns a pointer into Data() at that offset and claims budget for it, but
  // Size does not change until Write is called with that same pointer.
  std::uint8_t* room = image.Room(4096, built.size());
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room, image.Data() + 4096);
  // Nothing is the image's before the write.
  EXPECT_EQ(image.Size(), 100u);
  std::copy(built.begin(), built.end(), room);
  ASSERT_TRUE(image.Write(4096, room, built.size()));
  EXPECT_EQ(image.Size(), 4096 + built.size());
  std::vector<std::uint8_t> read(image.Size());
  ASSERT_EQ(image.Read(0, read.data(), read.size()), read.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), read.begin()));
  EXPECT_TRUE(std::all_of(read.begin() + 100, read.begin() + 4096, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(built.begin(), built.end(), read.begin() + 4096));

  // A room that would end past kBudget is refused. A room of the whole budget leaves none for
  // another image, through either Room or Write, until this image is released.
  EXPECT_EQ(image.Room(THeldImage::kBudget - 10, 11), nullptr);
  ASSERT_NE(image.Room(0, THeldImage::kBudget), nullptr);
  THeldImage other;
  ASSERT_TRUE(other.Start());
  EXPECT_EQ(other.Room(0, 1), nullptr);
  const std::uint8_t byte = 1;
  EXPECT_FALSE(other.Write(0, &byte, 1));
  image.Release();
  EXPECT_NE(other.Room(0, 1), nullptr);
  other.Release();
  THeldImage::DropSpares();
}

// A destroyed image's pages stay counted in InUse as spares for the next image, which must read
// zeros and not the old 7s. Only DropSpares brings InUse back to where it started.
TEST(HeldImageTest, AnEndedImageKeepsItsPagesOnlyUntilTheSparesAreDropped) {
  THeldImage::DropSpares();
  const std::uint64_t before = THeldImage::InUse();
  const std::vector<std::uint8_t> bytes(1 << 20, 7);
  {
    THeldImage image;
    ASSERT_TRUE(image.Start());
    ASSERT_TRUE(image.Write(0, bytes.data(), bytes.size()));
  }
  // The next image takes the pages over; it sees none of the old bytes.
  EXPECT_GE(THeldImage::InUse(), before + bytes.size());
  {
    THeldImage image;
    ASSERT_TRUE(image.Start());
    EXPECT_EQ(image.Size(), 0U);
    const std::uint8_t byte = 1;
    ASSERT_TRUE(image.Write(100, &byte, 1));
    std::vector<std::uint8_t> read(101, 9);
    ASSERT_EQ(image.Read(0, read.data(), read.size()), 101U);
    EXPECT_TRUE(std::all_of(read.begin(), read.begin() + 100, [](std::uint8_t b) { return b == 0; }));
  }
  THeldImage::DropSpares();
  EXPECT_EQ(THeldImage::InUse(), before);
}

class HeldFileTest : public ::testing::Test {
protected:
  // Writes a 512-byte header, then opens the file again with true as the first argument. The tests
  // below show that such an open lets HoldUntilClosed succeed and makes the file go with its last
  // handle; an open with false does neither.
  void SetUp() override {
    path_ = dir_.Path("t.dat");
    file_ = std::make_unique<TEngineFile>(engine_, false, path_, "t");
    file_->Create();
    file_->Write(0, header_.data(), header_.size());
    file_->Close();
    file_->Open(true, false);
  }

  TDataEngine engine_;
  testing::TestDirectory dir_;
  std::string path_;
  std::unique_ptr<TEngineFile> file_;
  std::vector<std::uint8_t> header_ = Bytes(512, 3);
};

// While the file is held, writes change only the image: its size grows to 5,512, but the disk
// still holds just the 512-byte header. The view at 1,000 starts 488 bytes into units, and a view
// running past the size, 5,500 + 100, comes back empty.
TEST_F(HeldFileTest, TheDiskKeepsTheFileAsItWasUntilWrittenOut) {
  ASSERT_TRUE(file_->HoldUntilClosed());
  EXPECT_TRUE(file_->Held());
  const auto units = Bytes(5000, 9);
  file_->Write(512, units.data(), units.size());
  EXPECT_EQ(file_->PhysicalSize(), 5512u);
  EXPECT_EQ(OnDisk(path_), header_);
  std::vector<std::uint8_t> read(5512);
  file_->Read(0, read.data(), read.size(), false);
  EXPECT_TRUE(std::equal(header_.begin(), header_.end(), read.begin()));
  EXPECT_TRUE(std::equal(units.begin(), units.end(), read.begin() + 512));
  // A view of kept bytes points at them.
  platform::OsFileView view = file_->MapForReading(1000, 100);
  ASSERT_FALSE(view.Empty());
  EXPECT_TRUE(std::equal(units.begin() + 488, units.begin() + 588, view.Data()));
  EXPECT_TRUE(file_->MapForReading(5500, 100).Empty());
  view.Reset();

  // WriteOut puts the truncated 2,000 bytes on disk and ends holding.
  file_->Truncate(2000);
  file_->WriteOut();
  EXPECT_FALSE(file_->Held());
  EXPECT_EQ(OnDisk(path_), std::vector<std::uint8_t>(read.begin(), read.begin() + 2000));
  // Still a file thrown away with its last handle.
  file_->Close();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// kBudget / 1 MiB + 2 chunks is more than the budget can hold, so holding ends partway through.
// Every chunk, including those written while the file was held, ends up on disk after the header.
TEST_F(HeldFileTest, PastTheBudgetTheFileGoesOnOnDisk) {
  ASSERT_TRUE(file_->HoldUntilClosed());
  const auto chunk = Bytes(1 << 20, 5);
  const std::uint64_t chunks = THeldImage::kBudget / chunk.size() + 2;
  for (std::uint64_t i = 0; i < chunks; ++i) file_->Write(512 + i * chunk.size(), chunk.data(), chunk.size());
  EXPECT_FALSE(file_->Held());
  EXPECT_EQ(std::filesystem::file_size(path_), 512 + chunks * chunk.size());
  std::vector<std::uint8_t> read(chunk.size());
  file_->Read(512 + 3 * chunk.size(), read.data(), read.size(), false);
  EXPECT_EQ(read, chunk);
  file_->Read(0, read.data(), 512, false);
  EXPECT_TRUE(std::equal(header_.begin(), header_.end(), read.begin()));
  EXPECT_LE(THeldImage::InUse(), THeldImage::kBudget);
  file_->Close();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// HeldRoom gives room only while the file is held: it returns null before HoldUntilClosed and
// after WriteOut. The built bytes stay off the disk until WriteOut.
TEST_F(HeldFileTest, OnlyAKeptFileGivesRoomToBuildIn) {
  EXPECT_EQ(file_->HeldRoom(512, 100), nullptr);
  ASSERT_TRUE(file_->HoldUntilClosed());
  const auto units = Bytes(2000, 6);
  std::uint8_t* room = file_->HeldRoom(512, units.size());
  ASSERT_NE(room, nullptr);
  std::copy(units.begin(), units.end(), room);
  file_->Write(512, room, units.size());
  std::vector<std::uint8_t> read(2512);
  file_->Read(0, read.data(), read.size(), false);
  EXPECT_TRUE(std::equal(header_.begin(), header_.end(), read.begin()));
  EXPECT_TRUE(std::equal(units.begin(), units.end(), read.begin() + 512));
  EXPECT_EQ(OnDisk(path_), header_);
  file_->WriteOut();
  EXPECT_EQ(file_->HeldRoom(512, 100), nullptr);
  EXPECT_EQ(OnDisk(path_), read);
}

// Reopened with false as the first argument, the file cannot be held, and it is still there after
// its close.
TEST_F(HeldFileTest, AFileNotHeldAloneIsNotKept) {
  file_->Close();
  file_->Open(false, false);
  EXPECT_FALSE(file_->HoldUntilClosed());
  file_->Close();
  EXPECT_TRUE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace koralt
