/*
 * Exercises the BLOB file that stores a table's BLOB field values as chains of 512-byte blocks.
 * The fixture activates the engine, validates and creates a table with a memo field and a
 * compressed field, and only then creates the BLOB file, which is bound to that data file. Tests
 * store, reload and drop values through TBlobBuffer references, then check block links, the free
 * list, change numbers, compression, and the errors raised for damaged chains and headers. Block
 * and Poke release each block they fetch.
 */
#include "storage/table/blob_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/table/data_file.h"
#include "storage/records/field_validation.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

class BlobFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.Activate();
    std::vector<TFieldDescriptor> fields(2);
    fields[0].FieldName = "poem";
    fields[0].DataType = FieldType::Blob;
    fields[0].SubType = FieldSubtype::Memo;
    fields[1].FieldName = "packed";
    fields[1].DataType = FieldType::Blob;
    fields[1].Compression = 6;
    // Field numbers start at 1, matching the FieldByNumber(1) and (2) lookups in Value.
    for (int i = 0; i < 2; ++i) fields[static_cast<std::size_t>(i)].FieldNo = static_cast<std::int16_t>(i + 1);
    ValidateFieldDefinitions(fields, "t");
    data_ = std::make_unique<TDataFile>(engine_, false, dir_.Path("t.dat"), "t");
    data_->CreateTable(fields, {});
    OpenBlob(true);
  }

  // Reopening goes through Open instead of CreateFile, so what reached disk is read again.
  void OpenBlob(bool create) {
    blob_ = std::make_unique<TBlobFile>(engine_, false, dir_.Path("t.blb"), *data_);
    if (create) {
      blob_->CreateFile();
    } else {
      blob_->Open(false, false);
    }
  }

  // Bytes are seed + 7 × i cut to 8 bits, so different seeds give different contents of the same
  // length.
  TBlobBuffer Value(int field, std::size_t size, std::uint8_t seed) {
    TBlobBuffer v;
    v.Field = *data_->FieldList().FieldByNumber(field);
    v.Value.resize(size);
    for (std::size_t i = 0; i < size; ++i) v.Value[i] = static_cast<std::uint8_t>(seed + i * 7);
    v.Modified = true;
    return v;
  }

  // Reads the stored value back through a fresh buffer.
  std::vector<std::uint8_t> Reload(const TBlobBuffer& stored) {
    TBlobBuffer v;
    v.Field = stored.Field;
    v.FirstBlock = stored.FirstBlock;
    v.ChangeNumber = stored.ChangeNumber;
    blob_->LoadValue(nullptr, v);
    return v.Value;
  }

  struct BlockView {
    std::int32_t previous, next;
    std::uint16_t used;
    std::int32_t change, total;
  };
  // Each GetBlock is paired with ReleaseBuffer so that no block stays pinned between steps.
  BlockView Block(std::int32_t n) {
    TBlock* b = blob_->GetBlock(nullptr, n);
    BlockView view{b->Previous(), b->Next(), b->Used(), b->ChangeNumber(), b->TotalLength()};
    blob_->ReleaseBuffer(b);
    return view;
  }
  // Writes a little-endian int32 into the cached block and marks it dirty so later loads see the
  // change.
  void Poke(std::int32_t block, std::size_t offset, std::int32_t value) {
    TBlock* b = blob_->GetBlock(nullptr, block);
    le::PutI32(b->Data() + offset, value);
    b->Dirty = true;
    blob_->ReleaseBuffer(b);
  }

  TDataEngine engine_;
  testing::TestDirectory dir_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TBlobFile> blob_;
};

TEST_F(BlobFileTest, ThousandBytesTakeThreeBlocks) {
  auto v = Value(1, 1000, 1);
  blob_->StoreValue(nullptr, v);
  EXPECT_EQ(v.FirstBlock, 1);
  EXPECT_EQ(v.ChangeNumber, 1);
  EXPECT_EQ(data_->LastBlobChangeNumber(), 1);
  // Each 512-byte block carries 494 bytes of the value, so 1000 = 494 + 494 + 12. Only the first
  // block records the total length, and the middle block also carries change number 1.
  auto b1 = Block(1), b2 = Block(2), b3 = Block(3);
  EXPECT_EQ(b1.used, 494);
  EXPECT_EQ(b2.used, 494);
  EXPECT_EQ(b3.used, 12);
  EXPECT_EQ(b1.total, 1000);
  EXPECT_EQ(b2.total, 0);
  EXPECT_EQ(b3.total, 0);
  EXPECT_EQ(b1.next, 2);
  EXPECT_EQ(b3.previous, 2);
  EXPECT_EQ(b3.next, 0);
  EXPECT_EQ(b2.change, 1);
  EXPECT_EQ(Reload(v), v.Value);

  // Written out and read back from disk.
  blob_->FlushBuffers();
  blob_->WriteHeader();
  blob_->Close();
  OpenBlob(false);
  EXPECT_EQ(blob_->UnitCount(), 3u);
  EXPECT_EQ(blob_->PhysicalSize(), 512u + 3 * 512);
  EXPECT_EQ(Reload(v), v.Value);
}

TEST_F(BlobFileTest, ShrinkingFreesTrailingBlocksAndGrowingReusesThemFirst) {
  auto v = Value(1, 1000, 1);
  blob_->StoreValue(nullptr, v);
  v.Value.resize(100);
  blob_->StoreValue(nullptr, v);
  EXPECT_EQ(v.FirstBlock, 1);
  EXPECT_EQ(Block(1).next, 0);
  EXPECT_EQ(blob_->FirstFreeBlock(), 3);  // 2 freed first, then 3 on top
  EXPECT_EQ(Block(3).next, 2);
  EXPECT_EQ(Reload(v), v.Value);

  auto other = Value(1, 600, 9);
  blob_->StoreValue(nullptr, other);  // two blocks, both from the free list
  // Blocks are taken from the head of the free list, so the new chain starts at 3 and goes on to 2
  // without the file growing.
  EXPECT_EQ(other.FirstBlock, 3);
  EXPECT_EQ(Block(3).next, 2);
  EXPECT_EQ(blob_->FirstFreeBlock(), 0);
  EXPECT_EQ(blob_->UnitCount(), 3u);
  EXPECT_EQ(Reload(other), other.Value);
  EXPECT_EQ(Reload(v), v.Value);
}

TEST_F(BlobFileTest, EmptyValueDropsTheChainAndClearsTheReference) {
  auto v = Value(1, 700, 3);
  blob_->StoreValue(nullptr, v);
  v.Value.clear();
  blob_->StoreValue(nullptr, v);
  EXPECT_EQ(v.FirstBlock, 0);
  // Both blocks of the 700-byte chain are freed, and block 2 ends up at the head of the list.
  EXPECT_EQ(blob_->FirstFreeBlock(), 2);
  std::vector<std::uint8_t> record(data_->RecordLength(), 0xEE);
  // A first block of 0 is written as zero in the field's first byte of a record filled with 0xEE,
  // and it reads back as no chain.
  WriteBlobReference(v.Field, record, {v.FirstBlock, v.ChangeNumber});
  EXPECT_EQ(record[v.Field.Offset], 0);
  auto ref = ReadBlobReference(v.Field, record);
  EXPECT_EQ(ref.FirstBlock, 0);
}

TEST_F(BlobFileTest, CompressedFieldStoresTheZlibStream) {
  auto v = Value(2, 5000, 0);
  std::fill(v.Value.begin(), v.Value.end(), 'q');
  blob_->StoreValue(nullptr, v);
  auto first = Block(v.FirstBlock);
  // 5000 identical bytes compress to fewer than 100, and the total then counts the compressed
  // stream, which fits in the one block.
  EXPECT_LT(first.total, 100);
  EXPECT_EQ(first.total, first.used);
  TBlock* b = blob_->GetBlock(nullptr, v.FirstBlock);
  // The first data byte after the block header must be the leading byte of a zlib stream.
  EXPECT_EQ(b->Data()[kBlockHeaderSize], 0x78);
  blob_->ReleaseBuffer(b);
  EXPECT_EQ(Reload(v), v.Value);
}

TEST_F(BlobFileTest, CompressedValueSpanningBlocksRoundTrips) {
  // Bytes that do not compress: the stream is longer than the value and
  // takes several blocks.
  auto v = Value(2, 3000, 0);
  std::uint32_t x = 12345;
  // Pseudo-random bytes from a fixed-seed generator barely compress.
  for (auto& b : v.Value) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  blob_->StoreValue(nullptr, v);
  auto first = Block(v.FirstBlock);
  EXPECT_GT(first.total, 3000);
  EXPECT_NE(first.next, 0);
  EXPECT_EQ(Reload(v), v.Value);
}

TEST_F(BlobFileTest, CompressedValuePastTheConfiguredCapOrDamagedIsRefused) {
  auto v = Value(2, 5000, 0);
  std::fill(v.Value.begin(), v.Value.end(), 'q');
  blob_->StoreValue(nullptr, v);
  // A cap one below the value's length refuses the load; a cap equal to the length lets it
  // through.
  engine_.MaxUncompressedBlobSize = 4999;
  EXPECT_EQ(CodeOf([&] { Reload(v); }), KORALT_UNCOMPRESS);
  engine_.MaxUncompressedBlobSize = 5000;
  EXPECT_EQ(Reload(v), v.Value);
  // A garbled stream inside an intact chain.
  Poke(v.FirstBlock, kBlockHeaderSize + 4, 0x5A5A5A5A);
  EXPECT_EQ(CodeOf([&] { Reload(v); }), KORALT_UNCOMPRESS);
}

TEST_F(BlobFileTest, ReplacedValueIsDetectedByItsChangeNumber) {
  // A reader that still holds the old reference learns that the value was
  // replaced (the code a dataset retries on), whether the value was posted
  // again, emptied, shortened or grown.
  struct Case {
    const char* what;
    std::size_t new_size;
  };
  const Case cases[] = {{"posted again", 300}, {"emptied", 0}, {"shortened", 10}, {"grown", 2000}};
  // Each case ends by clearing the value, which drops its chain before the next case stores a
  // fresh 1200-byte value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = Value(1, 1200, 5);
    blob_->StoreValue(nullptr, v);
    TBlobBuffer stale = v;
    v.Value.resize(c.new_size);
    v.Modified = true;
    blob_->StoreValue(nullptr, v);
    // After the second store the old reference no longer matches, whatever the new size.
    EXPECT_EQ(CodeOf([&] { Reload(stale); }), KORALT_KEYORRECDELETED);
    v.Value.clear();
    blob_->StoreValue(nullptr, v);
  }
}

TEST_F(BlobFileTest, BrokenChainsRaiseTheirErrors) {
  auto v = Value(1, 1200, 2);
  blob_->StoreValue(nullptr, v);
  struct Case {
    const char* what;
    std::int32_t block;
    std::size_t offset;
    std::int32_t value;
    std::uint16_t code;
  } cases[] = {
      {"loop back to the first block", 2, 4, 1, KORALT_MEMOCORRUPT},
      {"loop onto itself", 2, 4, 2, KORALT_MEMOCORRUPT},
      {"next beyond the file", 2, 4, 99, KORALT_MEMOCORRUPT},
      {"negative next", 2, 4, -5, KORALT_MEMOCORRUPT},
      {"chain ends early", 2, 4, 0, KORALT_ENDOFBLOB},
      {"total beyond any chain", 1, 14, 0x7FFFFFF0, KORALT_MEMOCORRUPT},
      {"negative total", 1, 14, -1, KORALT_MEMOCORRUPT},
      {"total of zero", 1, 14, 0, KORALT_MEMOCORRUPT},  // a stored value is never empty
      {"middle block of another value", 2, 10, 77, KORALT_KEYORRECDELETED},
  };
  // Following the case names, offset 4 is a block's next link and 14 is the first block's total; a
  // foreign value at offset 10 marks the block as another value's. Each damage is saved, applied,
  // checked and undone before the next case.
  for (const auto& c : cases) {
    TBlock* b = blob_->GetBlock(nullptr, c.block);
    std::int32_t saved = le::I32(b->Data() + c.offset);
    blob_->ReleaseBuffer(b);
    Poke(c.block, c.offset, c.value);
    EXPECT_EQ(CodeOf([&] { Reload(v); }), c.code) << c.what;
    Poke(c.block, c.offset, saved);
    EXPECT_EQ(Reload(v), v.Value) << c.what;  // nothing stays pinned after a failure
  }
}

TEST_F(BlobFileTest, DroppingAValueFreesItsBlocksUnderANewChangeNumber) {
  auto v = Value(1, 1200, 5);
  blob_->StoreValue(nullptr, v);
  TBlobBuffer stale = v;
  const std::int32_t first = v.FirstBlock;
  blob_->DropValue(nullptr, v);
  EXPECT_EQ(v.FirstBlock, 0);
  // The freed first block carries a change number different from the stale reference's, and that
  // is how the later load detects the drop.
  EXPECT_NE(Block(first).change, stale.ChangeNumber);
  EXPECT_EQ(CodeOf([&] { Reload(stale); }), KORALT_KEYORRECDELETED);
}

// A BLOB header that counts far more blocks than the file holds, with a
// first block stating a length to match: the load is refused before it
// allocates anything near that length.
TEST_F(BlobFileTest, ALengthTheFileCannotHoldIsCorruptWithoutAllocatingIt) {
  auto v = Value(1, 300, 9);
  blob_->StoreValue(nullptr, v);
  blob_->FlushBuffers();
  blob_->WriteHeader();
  blob_->Close();
  {
    std::fstream io(dir_.Path("t.blb"), std::ios::binary | std::ios::in | std::ios::out);
    std::uint8_t bytes[4];
    le::PutI32(bytes, 0x7FFFFF00);  // next block number
    io.seekp(29);
    io.write(reinterpret_cast<const char*>(bytes), 4);
    le::PutI32(bytes, 2'000'000'000);  // total length in block 1
    // Block 1 starts right after the 512-byte header, so its total length lies at byte 512 + 14.
    io.seekp(512 + 14);
    io.write(reinterpret_cast<const char*>(bytes), 4);
  }
  OpenBlob(false);
  EXPECT_EQ(CodeOf([&] { Reload(v); }), KORALT_MEMOCORRUPT);
}

TEST_F(BlobFileTest, HeaderVerifyAndRepair) {
  auto v = Value(1, 1000, 1);
  blob_->StoreValue(nullptr, v);
  blob_->FlushBuffers();
  blob_->WriteHeader();
  blob_->Close();
  {
    std::ofstream out(dir_.Path("t.blb"), std::ios::binary | std::ios::app);
    // The seven appended bytes leave the file length off a 512-byte boundary.
    out << "partial";
  }
  OpenBlob(false);
  std::vector<std::string> messages;
  EXPECT_FALSE(blob_->VerifyHeader(false, messages));
  EXPECT_EQ(messages, (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries"}));
  messages.clear();
  // Passing true repairs the file, here by trimming the partial tail back to the header and three
  // blocks.
  blob_->VerifyHeader(true, messages);
  EXPECT_EQ(blob_->PhysicalSize(), 512u + 3 * 512);
  messages.clear();
  EXPECT_TRUE(blob_->VerifyHeader(false, messages));

  blob_->Close();
  {
    // Header offset 25 receives a free pointer of 9 and offset 29 a next block of 7, both beyond
    // the three blocks in the file.
    std::fstream io(dir_.Path("t.blb"), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(25);
    std::uint8_t free_ptr[4];
    le::PutI32(free_ptr, 9);
    io.write(reinterpret_cast<const char*>(free_ptr), 4);
    std::uint8_t next[4];
    le::PutI32(next, 7);
    io.write(reinterpret_cast<const char*>(next), 4);
  }
  OpenBlob(false);
  EXPECT_EQ(CodeOf([&] { blob_->QuickCheck(); }), KORALT_HEADERCORRUPT);
  messages.clear();
  // The repair resets both header fields, after which QuickCheck passes.
  blob_->VerifyHeader(true, messages);
  EXPECT_EQ(messages, (std::vector<std::string>{"Physical BLOB block count not correct, error fixed",
                                                "Invalid free BLOB block pointer in header, error fixed"}));
  EXPECT_EQ(blob_->UnitCount(), 3u);
  EXPECT_NO_THROW(blob_->QuickCheck());
}

TEST_F(BlobFileTest, RandomBlockDamageNeverCrashesALoad) {
  std::vector<TBlobBuffer> values;
  for (int i = 0; i < 6; ++i) {
    // Six values alternate between the memo field and the compressed field, with sizes from 200 to
    // 2200 bytes.
    values.push_back(Value(1 + i % 2, 200 + static_cast<std::size_t>(i) * 400, static_cast<std::uint8_t>(i)));
    blob_->StoreValue(nullptr, values.back());
  }
  std::mt19937 rng(7);
  const std::uint16_t allowed[] = {0, KORALT_MEMOCORRUPT, KORALT_KEYORRECDELETED, KORALT_ENDOFBLOB,
                                   KORALT_UNCOMPRESS, KORALT_INVALIDBLOBLEN};
  for (int round = 0; round < 400; ++round) {
    // Block numbers run from 1 to UnitCount. One bit in the first 22 bytes of the chosen block is
    // flipped, and the damage builds up across rounds.
    std::int32_t block = 1 + static_cast<std::int32_t>(rng() % blob_->UnitCount());
    std::size_t offset = rng() % 22;
    TBlock* b = blob_->GetBlock(nullptr, block);
    b->Data()[offset] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    b->Dirty = true;
    blob_->ReleaseBuffer(b);
    // Each load must either succeed with code 0 or raise one of the listed codes.
    for (const auto& v : values) {
      std::uint16_t code = CodeOf([&] { Reload(v); });
      EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), code), std::end(allowed)) << code;
    }
  }
}

}  // namespace
}  // namespace koralt
