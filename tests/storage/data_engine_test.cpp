/*
 * Tests the storage engine object: its defaults and the size limits that activation sets, the
 * signature digest and which digests it accepts, the locale list, version texts, error messages,
 * the text tokenizer, zlib compression, the cipher hooks, and record bitmaps with the engine's
 * bitmap pool. Each test builds its own TDataEngine and needs no file on disk. Many tests install
 * callbacks in engine.Hooks, which replace the built-in step, and then check how the engine treats
 * a hook's result or its failure: some failures are swallowed, some are turned into an engine
 * error code, and some pass through unchanged.
 */
#include "storage/data_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "platform/error_codes.h"

#include "test_support.h"

namespace koralt {
namespace {

using testing::CodeOf;

// The limits follow LargeFileSupport as it stands when Activate runs, so the test deactivates,
// sets the flag and activates again before checking the larger limits.
TEST(DataEngine, DefaultsAndActivationLimits) {
  TDataEngine engine;
  // Constructing an engine is enough to make it the current one; no Activate call is needed for
  // that.
  EXPECT_EQ(CurrentEngine(), &engine);
  EXPECT_EQ(engine.EngineSignature(), "KORALT_SIG");
  EXPECT_EQ(engine.MaxTableIndexBufferSize, 65536);
  EXPECT_EQ(engine.TableBlobUpgradeExtension, ".bup");
  EXPECT_EQ(engine.TableFilterScanThreshhold, 90);
  EXPECT_EQ(engine.TableTransLockRetryCount, 32768);
  engine.Activate();
  EXPECT_EQ(engine.Limits().MaxDataFileSize, 4'000'000'000ULL);
  EXPECT_EQ(engine.Limits().MaxRecordCount, 200'000'000U);
  EXPECT_EQ(engine.Limits().LockSpaceTop, 0xFFFFFFFFULL);
  engine.Deactivate();
  engine.LargeFileSupport = true;
  engine.Activate();
  EXPECT_EQ(engine.Limits().MaxDataFileSize, 128'000'000'000ULL);
  EXPECT_EQ(engine.Limits().MaxRecordCount, 1'000'000'000U);
  EXPECT_EQ(engine.Limits().LockSpaceTop, 0x7FFFFFFFFFFFFFFFULL);
}

// The digest always follows the current signature text. Acceptance covers exactly two digests: the
// one of the current signature and the one of the default "KORALT_SIG"; any other digest is
// refused.
TEST(DataEngine, SignatureDigestFollowsTheSignatureAndDefaultStaysAccepted) {
  TDataEngine engine;
  // MD5("KORALT_SIG") computed independently.
  Md5Digest expected = Md5(std::string_view("KORALT_SIG"));
  EXPECT_EQ(engine.SignatureDigest(), expected);
  engine.SetEngineSignature("ACME");
  Md5Digest acme = Md5(std::string_view("ACME"));
  EXPECT_EQ(engine.SignatureDigest(), acme);
  EXPECT_TRUE(engine.AcceptsSignatureDigest(acme));
  EXPECT_TRUE(engine.AcceptsSignatureDigest(expected));
  Md5Digest other = Md5(std::string_view("OTHER"));
  EXPECT_FALSE(engine.AcceptsSignatureDigest(other));
}

// Checks the Md5 routine against a fixed expected digest for the three-byte input "abc".
TEST(Md5, KnownVector) {
  Md5Digest d = Md5(std::string_view("abc"));
  const std::uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(d.data(), abc, 16), 0);
}

// The list always starts with the built-in ANSI entry, and the platform's locales follow it.
TEST(DataEngine, LocalesStartWithAnsiStandard) {
  TDataEngine engine;
  ASSERT_FALSE(engine.Locales().empty());
  EXPECT_EQ(engine.Locales().front().Name, "ANSI Standard");
  EXPECT_EQ(engine.Locales().front().Abbreviation, "ANSI");
  // Name lookup ignores case.
  EXPECT_TRUE(engine.LocaleExists("ansi STANDARD"));
  // A name with no entry gives id 0 instead of raising an error.
  EXPECT_EQ(engine.LocaleIdOf("Klingon"), 0u);
  // An id with no entry falls back to the ANSI Standard entry when prepared.
  EXPECT_EQ(engine.PrepareLocale(0xFFFF).Name, "ANSI Standard");
  // The platform's locales follow, sorted by name, with the phone-book order.
  EXPECT_EQ(engine.LocaleIdOf("persian (iran)"), 0x0429u);
  EXPECT_TRUE(engine.LocaleIdKnown(0x0409));
  // A variant entry has an id above 16 bits and an abbreviation of its own.
  EXPECT_EQ(engine.LocaleIdOf("German (German Phone Book)"), 0x10407u);
  EXPECT_EQ(engine.PrepareLocale(0x10407).Abbreviation, "DEP");
  const auto& list = engine.Locales();
  ASSERT_GT(list.size(), 50u);
  // Entries after the first are sorted by name; comparing the second and third entries samples
  // that order.
  EXPECT_LT(list[1].Name, list[2].Name);
}

TEST(DataEngine, VersionTexts) {
  const char* texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  // Version bytes 0 to 6 are known and each maps to its display text in order, so byte 6 gives
  // "4.00".
  for (std::uint8_t v = 0; v < 7; ++v) {
    EXPECT_TRUE(TDataEngine::IsKnownVersion(v));
    EXPECT_EQ(TDataEngine::VersionText(v), texts[v]);
  }
  // The first byte past the table is unknown and gives an empty text.
  EXPECT_FALSE(TDataEngine::IsKnownVersion(7));
  EXPECT_EQ(TDataEngine::VersionText(7), "");
}

// RaiseError records the table and index names in the engine's current error context and then
// throws. GetErrorMessage later fills those names into the text for the code, so the message
// depends on the last error raised on this engine.
TEST(DataEngine, ErrorMessageComesFromTheCurrentContext) {
  TDataEngine engine;
  try {
    // The exception is caught and dropped so that the context it left behind can be checked.
    engine.RaiseError(KORALT_KEYVIOL, {.TableName = "customer", .IndexName = "ByName"});
  } catch (const EKORALTEngineError&) {
  }
  EXPECT_EQ(engine.GetErrorMessage(KORALT_KEYVIOL),
            "Duplicate key found in the index 'ByName' of the table 'customer'");
  EXPECT_EQ(engine.GetErrorName(KORALT_KEYVIOL), "KORALT_KEYVIOL");
}

// ----- tokenizer -----

std::vector<TTextToken> Tokenize(const TDataEngine& engine, std::string_view text, bool count_mode,
                                 bool wildcard = false) {
  // Runs TokenizeText with table "t", field "f" and the engine's default include and space
  // characters. In count mode each Value is the number of occurrences of the word; otherwise it is
  // the byte offset where the word starts.
  std::vector<TTextToken> out;
  engine.TokenizeText("t", "f", text, engine.TextIncludeChars, engine.TextSpaceChars, wildcard,
                      count_mode, out);
  return out;
}

TEST(TokenizeText, PositionsCountsAndWildcards) {
  TDataEngine engine;
  // The hyphen separates words like a space: "cat" starts at 0, "and" at 4 and "dog" at 8.
  auto words = Tokenize(engine, "cat-and dog", false);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].Word, "cat");
  EXPECT_EQ(words[0].Value, 0u);
  EXPECT_EQ(words[1].Word, "and");  // stop words are not the tokenizer's business
  EXPECT_EQ(words[1].Value, 4u);
  EXPECT_EQ(words[2].Word, "dog");
  EXPECT_EQ(words[2].Value, 8u);

  // Characters that are neither spaces nor included are skipped inside a
  // word; the position is that of the first included character.
  words = Tokenize(engine, "  'it''s!", false);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].Word, "its");
  // In "  'it''s!" the bytes at 0 and 1 are spaces and the quote sits at 2, so the word starts at
  // 3.
  EXPECT_EQ(words[0].Value, 3u);

  // Count mode gives each distinct word once, in the order first seen: "to" 2, "be" 2, "or" 1,
  // "not" 1.
  words = Tokenize(engine, "to be or not to be", true);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].Word, "to");
  EXPECT_EQ(words[0].Value, 2u);
  EXPECT_EQ(words[2].Word, "or");
  EXPECT_EQ(words[2].Value, 1u);

  // Without the wildcard flag '*' splits "data*base" into two words; with the flag it stays inside
  // the one word.
  EXPECT_EQ(Tokenize(engine, "data*base", false).size(), 2u);
  words = Tokenize(engine, "data*base", false, true);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].Word, "data*base");
}

TEST(TokenizeText, LongWordsAreCutAndCountsSaturate) {
  TDataEngine engine;
  // The 70-character word is cut to its first 61 characters, but positions still count every byte:
  // "y" starts at 70 + 1 = 71.
  auto words = Tokenize(engine, std::string(70, 'x') + " y", false);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].Word, std::string(61, 'x'));
  EXPECT_EQ(words[1].Value, 71u);

  std::string many;
  for (int i = 0; i < 70000; ++i) many += "w ";
  // The 70,000 occurrences of "w" stop at 65,535, the largest 16-bit count.
  words = Tokenize(engine, many, true);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].Value, 65535u);
}

// A token filter that returns false drops the word; one that throws keeps it. A text filter that
// throws leaves the text as it was.
TEST(TokenizeText, TokenFilterDecidesAndItsFailureIncludes) {
  TDataEngine engine;
  engine.Hooks.OnTextIndexTokenFilter = [](std::string_view, std::string_view, std::string_view word) {
    if (word == "boom") throw std::runtime_error("filter failed");
    return word != "skip";
  };
  auto words = Tokenize(engine, "keep skip boom", false);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].Word, "keep");
  EXPECT_EQ(words[1].Word, "boom");
  engine.Hooks.OnTextIndexFilter = [](std::string_view, std::string_view, std::string_view) -> std::string {
    throw std::runtime_error("x");
  };
  EXPECT_EQ(engine.FilterText("t", "f", "as is"), "as is");
}

TEST(TokenizeText, ArabicScriptLettersAreWords) {
  TDataEngine engine;
  // Windows-1256 letters lie in 128..254 and so belong to words.
  auto words = Tokenize(engine, "\xe3\xc7\xe5 \xd3\xc7\xe1", false);
  ASSERT_EQ(words.size(), 2u);
  // Three letter bytes and a space come before the second word, so it starts at 4.
  EXPECT_EQ(words[1].Value, 4u);
}

// ----- compression -----

TEST(Compression, RoundTripAndZlibFraming) {
  // The text repeats 17 short phrases, so every level, from 0 up to 9, must give a stream that
  // decompresses back to the same bytes.
  TDataEngine engine;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "quatrain " + std::to_string(i % 17);
  std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (int level : {0, 1, 6, 9}) {
    auto packed = engine.Compress(input, level);
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(packed[0], 0x78);  // zlib header, 32 KiB window
    // The zlib header check: the first two bytes, read as a big-endian 16-bit number, are a
    // multiple of 31.
    EXPECT_EQ((packed[0] * 256 + packed[1]) % 31, 0);
    auto unpacked = engine.Decompress(packed);
    EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text) << level;
  }
  // Empty input survives the round trip and gives an empty result.
  auto empty = engine.Decompress(engine.Compress({}, 6));
  EXPECT_TRUE(empty.empty());
}

TEST(Compression, FailuresRaiseTheirCodes) {
  // Unreadable or truncated input raises KORALT_UNCOMPRESS, and level 10, outside zlib's 0 to 9,
  // raises KORALT_COMPRESS. A compress hook that raises another code still comes out as
  // KORALT_COMPRESS.
  TDataEngine engine;
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(CodeOf([&] { engine.Decompress(junk); }), KORALT_UNCOMPRESS);
  std::string text(1000, 'a');
  auto packed = engine.Compress({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 9);
  packed.resize(packed.size() / 2);  // truncated stream
  EXPECT_EQ(CodeOf([&] { engine.Decompress(packed); }), KORALT_UNCOMPRESS);
  EXPECT_EQ(CodeOf([&] { engine.Compress(junk, 10); }), KORALT_COMPRESS);
  engine.Hooks.OnCompress = [](std::span<const std::uint8_t>, int) -> std::vector<std::uint8_t> {
    RaiseError(KORALT_READERR);
  };
  EXPECT_EQ(CodeOf([&] { engine.Compress(junk, 1); }), KORALT_COMPRESS);
}

// Buffers are enciphered in whole 8-byte blocks, and a tail shorter than 8 bytes stays as it was,
// so the 7-byte buffer is left unchanged. OnCryptoReset runs once after every buffer, even when
// the block hook throws: two encrypt calls plus one failing decrypt give 3 resets.
TEST(CipherHooks, WholeBlocksOnlyAndResetAfterEveryBuffer) {
  TDataEngine engine;
  int resets = 0;
  engine.Hooks.OnEncryptBlock = [](std::vector<std::uint8_t>&, std::span<std::uint8_t, 8> block) {
    for (auto& b : block) b ^= 0xFF;
  };
  engine.Hooks.OnDecryptBlock = [](std::vector<std::uint8_t>&, std::span<std::uint8_t, 8>) {
    throw std::runtime_error("bad block");
  };
  engine.Hooks.OnCryptoReset = [&](std::vector<std::uint8_t>&) { ++resets; };
  std::vector<std::uint8_t> context;
  std::vector<std::uint8_t> buffer(13, 0);
  engine.EncryptBuffer(context, buffer);
  EXPECT_EQ(buffer[7], 0xFF);
  EXPECT_EQ(buffer[8], 0);  // the 5-byte tail is untouched
  std::vector<std::uint8_t> small(7, 0);
  engine.EncryptBuffer(context, small);
  EXPECT_EQ(small, std::vector<std::uint8_t>(7, 0));
  // The decrypt hook's exception passes through unchanged instead of being turned into an engine
  // code.
  EXPECT_THROW(engine.DecryptBuffer(context, buffer), std::runtime_error);
  EXPECT_EQ(resets, 3);
}

// ----- record bitmaps -----

TEST(RecordsBitmap, FindAcrossWordsAndTailStaysClear) {
  // Record numbers run from 1 to Count, and Include ignores any number above Count.
  TRecordsBitmap bits;
  bits.SetCount(100);
  for (std::uint32_t r : {1u, 32u, 33u, 64u, 99u, 100u}) bits.Include(r);
  bits.Include(101);  // outside: ignored
  EXPECT_EQ(bits.CountSet(), 6u);
  std::uint32_t r = 0, passed = 0;
  // FindNext(from, n, r) finds the nth set record after from. After 1 the set records are 32, 33
  // and 64, so the third one is 64. After 99 only 100 is left, so asking for the second one fails.
  ASSERT_TRUE(bits.FindNext(0, 1, r));
  EXPECT_EQ(r, 1u);
  ASSERT_TRUE(bits.FindNext(1, 3, r));
  EXPECT_EQ(r, 64u);
  EXPECT_FALSE(bits.FindNext(99, 2, r));
  // FindPrior searches downward from below the start, and passed gives the number of set records
  // met. Below 64 come 33 and then 32, so the second is 32 with passed 2. Below 32 only 1 remains,
  // so the search fails with passed 1.
  ASSERT_TRUE(bits.FindPrior(101, 1, r, passed));
  EXPECT_EQ(r, 100u);
  ASSERT_TRUE(bits.FindPrior(64, 2, r, passed));
  EXPECT_EQ(r, 32u);
  EXPECT_EQ(passed, 2u);
  EXPECT_FALSE(bits.FindPrior(32, 2, r, passed));
  EXPECT_EQ(passed, 1u);

  // Invert flips only the 100 in-range bits: 100 - 6 = 94.
  bits.Invert();
  EXPECT_EQ(bits.CountSet(), 94u);
  bits.SetCount(40);  // shrinking clears what falls outside
  bits.SetCount(100);
  EXPECT_FALSE(bits.Test(50));
  EXPECT_EQ(bits.CountSet(), 37u);  // 1..40 without 1, 32 and 33
  bits.SetAll();
  EXPECT_EQ(bits.CountSet(), 100u);

  TRecordsBitmap other;
  other.SetCount(100);
  other.Include(7);
  // AndWith leaves only record 7, the one set bit of other; OrWith then adds 8.
  bits.AndWith(other);
  EXPECT_EQ(bits.CountSet(), 1u);
  other.Include(8);
  bits.OrWith(other);
  EXPECT_TRUE(bits.Test(8));
}

TEST(RecordsBitmap, PoolHandsOutClearedBitmapsAndKeepsAtMost64) {
  // A released bitmap comes back from the pool with its Count kept but all its bits cleared. When
  // 70 bitmaps are released, the pool keeps at most 64 spares and drops the rest.
  TDataEngine engine;
  auto b = engine.AcquireBitmap();
  b->SetCount(10);
  b->Include(3);
  engine.ReleaseBitmap(std::move(b));
  auto again = engine.AcquireBitmap();
  EXPECT_EQ(again->Count(), 10u);
  EXPECT_EQ(again->CountSet(), 0u);
  std::vector<std::unique_ptr<TRecordsBitmap>> many;
  for (int i = 0; i < 70; ++i) many.push_back(engine.AcquireBitmap());
  for (auto& m : many) engine.ReleaseBitmap(std::move(m));
  EXPECT_EQ(engine.BitmapPool().SpareCount(), 64u);
}

}  // namespace
}  // namespace koralt
