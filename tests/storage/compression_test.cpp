// The compression hooks and the compressed copy stream of engine files.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/crypto/digest.h"
#include "storage/files/engine_file.h"
#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

// Deterministic for a given seed; the compressible form repeats a 9-character text, shifting each
// character by 0, 1 or 2 from one 4096-byte block to the next, while the other form is raw
// Mersenne Twister output cut to bytes.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed, bool compressible) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = compressible ? static_cast<std::uint8_t>("quatrain "[i % 9] + (i / 4096) % 3)
                            : static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Compress and decompress

class CompressionTest : public ::testing::Test {
protected:
  TDataEngine engine_;
};

class CompressionLevel : public CompressionTest, public ::testing::WithParamInterface<int> {};

TEST_P(CompressionLevel, RoundTripsAsAZlibStream) {
  // Size 0 is included to show that even empty input yields a zlib header of at least 2 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{200'000}}) {
    auto input = Pattern(size, 7, true);
    auto packed = engine_.Compress(input, GetParam());
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(packed[0], 0x78);                        // deflate, 32K window
    EXPECT_EQ((packed[0] * 256 + packed[1]) % 31, 0);  // RFC 1950 header check
    // What zlib's own one-call helper makes of it.
    std::vector<std::uint8_t> unpacked(size);
    // Passed as the output capacity and overwritten by uncompress with the length it produced.
    uLongf length = static_cast<uLongf>(size);
    ASSERT_EQ(uncompress(unpacked.data(), &length, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
    EXPECT_EQ(length, size);
    EXPECT_EQ(unpacked, input);
    EXPECT_EQ(engine_.Decompress(packed), input);
  }
}

// The range excludes its end, so this runs levels 1 to 9, each named by its level.
INSTANTIATE_TEST_SUITE_P(Levels, CompressionLevel, ::testing::Range(1, 10),
                         [](const ::testing::TestParamInfo<int>& info) { return "Level" + std::to_string(info.param); });

// The three damaged inputs are a stream cut in half, one byte inverted in the middle and 300
// constant bytes; empty input is refused as well, and level 10 lies outside zlib's 0 to 9, so
// compressing with it gives the compress error.
TEST_F(CompressionTest, DamagedOrTruncatedStreamsGiveTheUncompressError) {
  auto packed = engine_.Compress(Pattern(10'000, 3, false), 6);
  auto truncated = packed;
  truncated.resize(packed.size() / 2);
  auto flipped = packed;
  flipped[flipped.size() / 2] ^= 0xFF;
  std::vector<std::uint8_t> garbage(300, 0xAB);
  for (const auto* input : {&truncated, &flipped, &garbage}) {
    EXPECT_EQ(CodeOf([&] { engine_.Decompress(*input); }), KORALT_UNCOMPRESS);
  }
  EXPECT_EQ(CodeOf([&] { engine_.Decompress({}); }), KORALT_UNCOMPRESS);
  EXPECT_EQ(CodeOf([&] { engine_.Compress(packed, 10); }), KORALT_COMPRESS);
}

TEST_F(CompressionTest, OutputPastTheLimitIsRefusedWithoutTakingTheMemory) {
  // 16 MB of zeros pack into about 16 KB; a limit of 1 MB stops inflating
  // at the limit instead of growing to the full size.
  std::vector<std::uint8_t> zeros(16 << 20, 0);
  // 16 << 20 is 16,777,216 bytes.
  auto packed = engine_.Compress(zeros, 9);
  EXPECT_LT(packed.size(), 20'000u);
  EXPECT_EQ(CodeOf([&] { engine_.Decompress(packed, 1 << 20); }), KORALT_UNCOMPRESS);
  // Exactly at the limit is fine.
  EXPECT_EQ(engine_.Decompress(packed, zeros.size()).size(), zeros.size());
  // One byte under the true size is already refused, so the limit is an inclusive bound on the
  // output length.
  EXPECT_EQ(CodeOf([&] { engine_.Decompress(packed, zeros.size() - 1); }), KORALT_UNCOMPRESS);
}

TEST_F(CompressionTest, HookFailuresBecomeTheCompressionErrors) {
  // Each hook raises something other than the compression codes: an engine error with another
  // code, and a standard bad_alloc; both must come out as KORALT_COMPRESS or KORALT_UNCOMPRESS.
  engine_.Hooks.OnCompress = [](std::span<const std::uint8_t>, int) -> std::vector<std::uint8_t> {
    RaiseError(KORALT_READERR);
  };
  engine_.Hooks.OnDecompress = [](std::span<const std::uint8_t>) -> std::vector<std::uint8_t> {
    throw std::bad_alloc();
  };
  std::vector<std::uint8_t> some(10, 1);
  EXPECT_EQ(CodeOf([&] { engine_.Compress(some, 1); }), KORALT_COMPRESS);
  EXPECT_EQ(CodeOf([&] { engine_.Decompress(some); }), KORALT_UNCOMPRESS);
  // A hook's output is held to the same limit.
  engine_.Hooks.OnDecompress = [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(100); };
  EXPECT_EQ(CodeOf([&] { engine_.Decompress(some, 99); }), KORALT_UNCOMPRESS);
  EXPECT_EQ(engine_.Decompress(some, 100).size(), 100u);
}

// ---------------------------------------------------------------------------
// Copy streams

TCopyOptions AtLevel(int level) {
  // Only the level is set, and every other option keeps its default.
  TCopyOptions options;
  options.Level = level;
  return options;
}

class CopyStreamTest : public ::testing::Test {
protected:
  void SetUp() override { engine_.Activate(); }

  // An engine file in memory holding `bytes`, open.
  std::unique_ptr<TEngineFile> MemoryFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto file = std::make_unique<TEngineFile>(engine_, true, name, "t");
    file->Create();
    if (!bytes.empty()) file->Write(0, bytes.data(), bytes.size());
    return file;
  }

  std::vector<std::uint8_t> Contents(TEngineFile& file) {
    // Sized to the file's physical length; an empty file skips the read so no zero-length read is
    // made.
    std::vector<std::uint8_t> bytes(file.PhysicalSize());
    if (!bytes.empty()) file.Read(0, bytes.data(), bytes.size(), false);
    return bytes;
  }

  std::vector<std::uint8_t> ContentsOf(const std::string& name) {
    TEngineFile file(engine_, true, name, "t");
    file.Open(false, true);
    return Contents(file);
  }

  std::vector<std::uint8_t> Restored(const std::string& copy) {
    // The target starts with two stray bytes, so a restore that fails to replace the whole
    // contents leaves them showing.
    auto target = MemoryFile("restored-" + copy, {0xEE, 0xEE});
    target->RestoreFromFile(copy);
    return Contents(*target);
  }

  // Chunk lengths of a compressed stream, after the marker and level.
  static std::vector<std::int32_t> ChunkLengths(const std::vector<std::uint8_t>& stream) {
    std::vector<std::int32_t> lengths;
    // 17 is the 16-byte MD5 marker plus the level byte; each chunk is then a 4-byte little-endian
    // signed length followed by that many bytes, and the final check proves the chunks tile the
    // stream with nothing left over.
    std::size_t at = 17;
    while (at + 4 <= stream.size()) {
      std::int32_t length = le::I32(stream.data() + at);
      lengths.push_back(length);
      at += 4 + static_cast<std::size_t>(length);
    }
    EXPECT_EQ(at, stream.size());
    return lengths;
  }

  TDataEngine engine_;
};

TEST_F(CopyStreamTest, EmptySourceCompressedIsTheMarkerAndLevelOnly) {
  // An empty source gives a 17-byte compressed stream but an empty raw copy, and both restore to
  // nothing.
  auto source = MemoryFile("empty", {});
  source->CopyToFile("empty.copy", AtLevel(6));
  auto stream = ContentsOf("empty.copy");
  ASSERT_EQ(stream.size(), 17u);
  Md5Digest marker = Md5("KORALT_COMP");
  EXPECT_TRUE(std::equal(marker.begin(), marker.end(), stream.begin()));
  EXPECT_EQ(stream[16], 6);
  EXPECT_TRUE(Restored("empty.copy").empty());
  source->CopyToFile("empty.raw");
  EXPECT_TRUE(ContentsOf("empty.raw").empty());
  EXPECT_TRUE(Restored("empty.raw").empty());
}

TEST_F(CopyStreamTest, CompressedCopyHasOneChunkPerPieceAndRestoresExactly) {
  // Three full pieces and a short one.
  auto bytes = Pattern(3 * 65'536 + 3'392, 11, true);
  auto source = MemoryFile("src", bytes);
  std::vector<int> progress;
  // The reports shown below follow from the bytes copied after each piece: 65,536 of 200,000 is
  // 32.8 percent and reports 32, 131,072 reports 65, 196,608 reports 98, and the end reports 100.
  source->CopyToFile("src.copy", {.Level = 1, .Progress = [&](int p) { progress.push_back(p); }, .ProgressStep = 30});
  auto stream = ContentsOf("src.copy");
  EXPECT_EQ(stream[16], 1);
  auto lengths = ChunkLengths(stream);
  ASSERT_EQ(lengths.size(), 4u);
  std::size_t at = 17;
  std::vector<std::size_t> pieces;
  for (std::int32_t length : lengths) {
    std::span<const std::uint8_t> chunk(stream.data() + at + 4, static_cast<std::size_t>(length));
    pieces.push_back(engine_.Decompress(chunk).size());
    at += 4 + static_cast<std::size_t>(length);
  }
  EXPECT_EQ(pieces, (std::vector<std::size_t>{65'536, 65'536, 65'536, 3'392}));
  EXPECT_EQ(Restored("src.copy"), bytes);
  // Progress at least 30 points apart, then 100.
  EXPECT_EQ(progress, (std::vector<int>{32, 65, 98, 100}));
}

TEST_F(CopyStreamTest, SourceOfWholePiecesEndsWithoutAnEmptyChunk) {
  // Exactly 131,072 bytes, so the last piece is full and the stream ends after the second chunk
  // with no zero-length one.
  auto bytes = Pattern(2 * 65'536, 5, false);
  auto source = MemoryFile("whole", bytes);
  source->CopyToFile("whole.copy", AtLevel(9));
  EXPECT_EQ(ChunkLengths(ContentsOf("whole.copy")).size(), 2u);
  EXPECT_EQ(Restored("whole.copy"), bytes);
}

TEST_F(CopyStreamTest, RawCopyIsTheBytesAndIsReadAsRaw) {
  auto bytes = Pattern(70'000, 9, false);
  auto source = MemoryFile("raw", bytes);
  source->CopyToFile("raw.copy");
  EXPECT_EQ(ContentsOf("raw.copy"), bytes);
  EXPECT_EQ(Restored("raw.copy"), bytes);
  // A raw copy shorter than the marker is raw too.
  auto tiny = MemoryFile("tiny", {1, 2, 3});
  // An empty option set also makes a raw copy; at 3 bytes it is shorter than the 16-byte marker,
  // so restore reads it as raw data.
  tiny->CopyToFile("tiny.copy", {});
  EXPECT_EQ(Restored("tiny.copy"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(CopyStreamTest, CopiesFollowEachOtherInsideAnOpenFile) {
  auto first = Pattern(100'000, 1, true);
  auto second = Pattern(10, 2, false);
  auto a = MemoryFile("a", first);
  auto b = MemoryFile("b", second);
  auto empty = MemoryFile("e", {});
  for (int level : {0, 4}) {
    // The archive starts with a 3-byte header, so the first copy begins at offset 3, and each
    // CopyIntoFile returns the offset where the next copy may start.
    auto archive = MemoryFile("archive" + std::to_string(level), {'H', 'D', 'R'});
    std::uint64_t at = a->CopyIntoFile(*archive, 3, AtLevel(level));
    at = empty->CopyIntoFile(*archive, at, AtLevel(level));
    std::uint64_t end = b->CopyIntoFile(*archive, at, AtLevel(level));
    EXPECT_EQ(end, archive->PhysicalSize());
    auto out = MemoryFile("out" + std::to_string(level), {9, 9, 9});
    // The caller states the expected size; the return value is the offset just past this copy,
    // which in the next line is the start of the empty copy.
    std::uint64_t next = out->RestoreFromOpenFile(*archive, 3, first.size());
    EXPECT_EQ(Contents(*out), first);
    // Skipping the empty copy with a stated size of 0 must land exactly where `b`'s copy began.
    next = TEngineFile::SkipCopiedFile(*archive, next, 0);
    EXPECT_EQ(next, at);
    EXPECT_EQ(out->RestoreFromOpenFile(*archive, next, second.size()), end);
    EXPECT_EQ(Contents(*out), second);
  }
}

class DamagedStreamTest : public CopyStreamTest {
protected:
  // A compressed copy of 100,000 bytes with its first chunk length replaced.
  std::vector<std::uint8_t> StreamWithFirstLength(std::int32_t length) {
    // The first chunk length sits at offset 17; the copy file is deleted before returning, so the
    // next call writes it anew.
    auto source = MemoryFile("src", Pattern(100'000, 4, true));
    source->CopyToFile("src.copy", AtLevel(6));
    auto stream = ContentsOf("src.copy");
    engine_.DeleteFile("src.copy", true);
    le::PutI32(stream.data() + 17, length);
    return stream;
  }

  std::uint16_t RestoreCode(const std::vector<std::uint8_t>& stream) {
    // The stream is written to a file under that name and closed, so Restored can open it by name.
    MemoryFile("bad.copy", stream)->Close();
    return CodeOf([&] { Restored("bad.copy"); });
  }
};

TEST_F(DamagedStreamTest, HugeChunkLengthIsRefusedBeforeAllocating) {
  EXPECT_EQ(RestoreCode(StreamWithFirstLength(0x7FFFFFFF)), KORALT_UNCOMPRESS);
  // compressBound(65,536) is the most deflate can need for one full piece, so a length one larger
  // cannot be valid and must be refused before a buffer of that size is taken.
  EXPECT_EQ(RestoreCode(StreamWithFirstLength(static_cast<std::int32_t>(compressBound(65'536)) + 1)),
            KORALT_UNCOMPRESS);
}

TEST_F(DamagedStreamTest, ChunkCutShortOrGarbledGivesTheUncompressError) {
  auto source = MemoryFile("src2", Pattern(100'000, 4, true));
  source->CopyToFile("good.copy", AtLevel(6));
  auto good = ContentsOf("good.copy");
  auto cut = good;
  cut.resize(good.size() - 5);
  EXPECT_EQ(RestoreCode(cut), KORALT_UNCOMPRESS);
  auto garbled = good;
  // Byte 10 of the first chunk's data, past its 4-byte length.
  garbled[17 + 4 + 10] ^= 0x55;
  EXPECT_EQ(RestoreCode(garbled), KORALT_UNCOMPRESS);
}

TEST_F(DamagedStreamTest, ChunkThatInflatesPastOnePieceIsRefused) {
  Md5Digest marker = Md5("KORALT_COMP");
  // Built by hand: marker, level 6, and a single chunk that inflates to 65,537 bytes, one more
  // than a piece.
  std::vector<std::uint8_t> stream(marker.begin(), marker.end());
  stream.push_back(6);
  auto packed = engine_.Compress(std::vector<std::uint8_t>(65'537, 'x'), 6);
  std::uint8_t length[4];
  le::PutI32(length, static_cast<std::int32_t>(packed.size()));
  stream.insert(stream.end(), length, length + 4);
  stream.insert(stream.end(), packed.begin(), packed.end());
  EXPECT_EQ(RestoreCode(stream), KORALT_UNCOMPRESS);
}

TEST_F(DamagedStreamTest, NegativeLengthIsPassedOverAndZeroEndsAWholeCopy) {
  Md5Digest marker = Md5("KORALT_COMP");
  std::vector<std::uint8_t> stream(marker.begin(), marker.end());
  stream.push_back(6);
  auto put = [&](std::int32_t value) {
    std::uint8_t bytes[4];
    le::PutI32(bytes, value);
    stream.insert(stream.end(), bytes, bytes + 4);
  };
  auto packed = engine_.Compress(std::vector<std::uint8_t>(10, 'x'), 6);
  // The negative length is passed over before the real chunk, and the zero after it ends the copy,
  // so the 3 trailing bytes are never read.
  put(-5);
  put(static_cast<std::int32_t>(packed.size()));
  stream.insert(stream.end(), packed.begin(), packed.end());
  put(0);
  stream.insert(stream.end(), {1, 2, 3});  // after the end: never read
  MemoryFile("neg.copy", stream)->Close();
  EXPECT_EQ(Restored("neg.copy"), std::vector<std::uint8_t>(10, 'x'));
}

TEST_F(DamagedStreamTest, CopyInsideAFileMustMatchItsStatedSize) {
  auto archive = MemoryFile("archive", {});
  auto source = MemoryFile("src3", Pattern(1'000, 8, true));
  std::uint64_t end = source->CopyIntoFile(*archive, 0, AtLevel(6));
  auto out = MemoryFile("out", {});
  // More bytes than stated: damage. Fewer: the archive ends inside the copy.
  EXPECT_EQ(CodeOf([&] { out->RestoreFromOpenFile(*archive, 0, 999); }), KORALT_UNCOMPRESS);
  EXPECT_EQ(CodeOf([&] { TEngineFile::SkipCopiedFile(*archive, 0, 1'001); }), KORALT_READERR);
  EXPECT_EQ(TEngineFile::SkipCopiedFile(*archive, 0, 1'000), end);
  auto raw = MemoryFile("rawarchive", {});
  source->CopyIntoFile(*raw, 0, {});
  // A raw copy carries no chunk framing, so an overstated size shows up only as a read past the
  // end of the archive.
  EXPECT_EQ(CodeOf([&] { out->RestoreFromOpenFile(*raw, 0, 1'001); }), KORALT_READERR);
}

}  // namespace
}  // namespace koralt
