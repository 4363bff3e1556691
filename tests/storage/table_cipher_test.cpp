// Known answers for the digests and the table cipher, the chaining and tail
// rules of enciphered units, and the cipher hooks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "storage/crypto/blowfish.h"
#include "storage/data_engine.h"
#include "storage/crypto/digest.h"
#include "storage/table/table_password.h"

namespace koralt {
namespace {

// Turns pairs of hex digits into bytes; a final unpaired digit is ignored.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// A fixed-size view of the eight bytes starting at at, the block shape the cipher calls take.
std::span<std::uint8_t, 8> Block(std::vector<std::uint8_t>& bytes, std::size_t at = 0) {
  return std::span<std::uint8_t, 8>(bytes.data() + at, 8);
}

// ---------------------------------------------------------------------------
// MD5: the RFC 1321 test suite.

struct DigestCase {
  const char* text;
  const char* digest;
};

class Md5KnownAnswer : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Md5KnownAnswer, MatchesTheRfcSuite) {
  // The MD5 of the text, in hex, must equal the expected digest.
  EXPECT_EQ(ToHex(Md5(std::string_view(GetParam().text))), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5KnownAnswer,
    ::testing::Values(DigestCase{"", "D41D8CD98F00B204E9800998ECF8427E"},
                      DigestCase{"a", "0CC175B9C0F1B6A831C399E269772661"},
                      DigestCase{"abc", "900150983CD24FB0D6963F7D28E17F72"},
                      DigestCase{"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
                      DigestCase{"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
                      DigestCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                 "D174AB98D277D9F5A5611C2C9F419D9F"},
                      DigestCase{"1234567890123456789012345678901234567890123456789012345678901234567890123456"
                                 "7890",
                                 "57EDF4A22BE3C955AC49DA2E2107B67A"}),
    [](const ::testing::TestParamInfo<DigestCase>& info) {
      // Test names carry the case index and the text length, for example Case2Of3Chars for abc.
      return "Case" + std::to_string(info.index) + "Of" + std::to_string(std::string_view(info.param.text).size()) +
             "Chars";
    });

// ---------------------------------------------------------------------------
// Blowfish: the published ECB vectors (8-byte keys) and the variable key
// length set (key F0E1...77 cut to 1-24 bytes, plaintext FEDCBA9876543210).

struct EcbCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

class BlowfishEcb : public ::testing::TestWithParam<EcbCase> {};

TEST_P(BlowfishEcb, EnciphersAndDeciphersThePublishedVector) {
  // Enciphering with the case's key must give the expected block, and deciphering must bring the
  // plaintext back.
  auto context = blowfish::NewContext(FromHex(GetParam().key));
  // For every key here, whatever its length, the new context is blowfish::kContextSize bytes long.
  ASSERT_EQ(context.size(), blowfish::kContextSize);
  auto block = FromHex(GetParam().plain);
  blowfish::EncipherEcb(context, Block(block));
  EXPECT_EQ(ToHex(block), GetParam().cipher);
  blowfish::DecipherEcb(context, Block(block));
  EXPECT_EQ(ToHex(block), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Published, BlowfishEcb,
    ::testing::Values(EcbCase{"0000000000000000", "0000000000000000", "4EF997456198DD78"},
                      EcbCase{"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
                      EcbCase{"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
                      EcbCase{"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
                      EcbCase{"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
                      EcbCase{"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
                      EcbCase{"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
                      EcbCase{"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
                      EcbCase{"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
                      EcbCase{"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
                      EcbCase{"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
                      EcbCase{"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
                      EcbCase{"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
                      EcbCase{"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
                      EcbCase{"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
                      EcbCase{"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
                      EcbCase{"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
                      EcbCase{"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
                      EcbCase{"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
                      EcbCase{"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
                      EcbCase{"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
                      EcbCase{"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
                      EcbCase{"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
                      EcbCase{"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
                      EcbCase{"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
                      EcbCase{"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
                      EcbCase{"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
                      EcbCase{"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
                      EcbCase{"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
                      EcbCase{"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
                      EcbCase{"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
                      EcbCase{"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
                      EcbCase{"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
                      // Variable key length.
                      EcbCase{"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
                      EcbCase{"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
                      EcbCase{"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
                      EcbCase{"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
                      EcbCase{"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
                      EcbCase{"F0E1D2C3B4A5968778695A4B3C2D1E0F0011", "FEDCBA9876543210", "A4299E27469FF67B"},
                      EcbCase{"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210",
                              "05044B62FA52D080"}),
    [](const ::testing::TestParamInfo<EcbCase>& info) {
      // Names give the key length in bytes, half the number of hex digits.
      return "Vector" + std::to_string(info.index) + "Key" + std::to_string(std::string_view(info.param.key).size() / 2) +
             "Bytes";
    });

// The published CBC vector (key 0123456789ABCDEFF0E1D2C3B4A59687, vector
// FEDCBA9876543210, "7654321 Now is the time for " and zeros to 32 bytes),
// with the initial vector placed in the context: the engine's chaining rule
// is plain CBC.
TEST(BlowfishCbc, ChainingRuleGivesThePublishedCbcVector) {
  auto context = blowfish::NewContext(FromHex("0123456789ABCDEFF0E1D2C3B4A59687"));
  auto iv = FromHex("FEDCBA9876543210");
  // Copying the vector into the start of the context and calling Reset makes the chain start from
  // that vector rather than from zero.
  std::copy(iv.begin(), iv.end(), context.begin());
  blowfish::Reset(context);
  std::string text = "7654321 Now is the time for ";
  // The 28-byte text is padded with zeros to 32 bytes, which is four whole blocks.
  std::vector<std::uint8_t> data(32, 0);
  std::copy(text.begin(), text.end(), data.begin());
  for (std::size_t at = 0; at < data.size(); at += 8) blowfish::EncryptBlock(context, Block(data, at));
  EXPECT_EQ(ToHex(data), "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
  // Reset restarts the chain from the same vector for deciphering.
  blowfish::Reset(context);
  for (std::size_t at = 0; at < data.size(); at += 8) blowfish::DecryptBlock(context, Block(data, at));
  EXPECT_EQ(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(text.size())), text);
}

// Deciphering takes the widest vector path the processor has; each width
// (512-bit, 256-bit, none) must give the same bytes, so the checks below
// run at every width the processor allows.
constexpr int kVectorWidths[] = {2, 1, 0};

class AtEveryVectorWidth {
public:
  // Puts the widest vector path back when the scope ends, even when an ASSERT ends the test early.
  ~AtEveryVectorWidth() { blowfish::LimitVectorWidth(2); }
};

// The whole-buffer paths (deciphering several blocks side by side, up to 32
// at once) give the same bytes as one block step at a time, for every count
// of blocks.
TEST(BlowfishCbc, WholeBufferStepsMatchBlockByBlock) {
  AtEveryVectorWidth restore;
  auto context = blowfish::NewContext(FromHex("0123456789ABCDEFF0E1D2C3B4A59687"));
  std::mt19937 random(77);
  for (int width : kVectorWidths) {
    blowfish::LimitVectorWidth(width);
    // Sizes 0 to 565 cover runs of more than 32 blocks and every tail length from 0 to 7.
    for (std::size_t size = 0; size <= 70 * 8 + 5; ++size) {
      std::vector<std::uint8_t> plain(size);
      for (auto& b : plain) b = static_cast<std::uint8_t>(random());
      auto one_by_one = plain;
      blowfish::Reset(context);
      // Only whole blocks are enciphered; a tail shorter than 8 bytes stays as it is in both
      // paths.
      for (std::size_t at = 0; at + 8 <= size; at += 8) blowfish::EncryptBlock(context, Block(one_by_one, at));
      auto whole = plain;
      blowfish::Reset(context);
      blowfish::EncryptBlocks(context, whole);
      ASSERT_EQ(whole, one_by_one) << size;
      blowfish::Reset(context);
      blowfish::DecryptBlocks(context, whole);
      ASSERT_EQ(whole, plain) << "width " << width << " size " << size;
      // The chain runs on across calls, as it does across blocks.
      auto halves = one_by_one;
      // half is a whole number of blocks near the middle: for size 100, 100 / 16 * 8 = 48, leaving
      // 52 bytes (six blocks and a 4-byte tail) for the second call.
      std::size_t half = size / 16 * 8;
      blowfish::Reset(context);
      blowfish::DecryptBlocks(context, std::span<std::uint8_t>(halves.data(), half));
      // No Reset between the two calls, so the second one chains from the last block of the first.
      blowfish::DecryptBlocks(context, std::span<std::uint8_t>(halves.data() + half, size - half));
      ASSERT_EQ(halves, plain) << "width " << width << " size " << size;
    }
  }
}

// ---------------------------------------------------------------------------
// Buffers through the engine: one chain per buffer from the zero vector, the
// tail shorter than a block left as it is.

class EngineCipherTest : public ::testing::Test {
protected:
  std::vector<std::uint8_t> Context(const std::string& password) {
    // Key length 16 matches the 16-byte MD5 digest of the password.
    return engine_.InitCrypto(Md5(password), 16);
  }
  TDataEngine engine_;
};

TEST_F(EngineCipherTest, ThirteenByteUnitChangesItsFirstBlockOnlyAndComesBack) {
  auto context = Context("secret");
  // 13 bytes are one block plus a 5-byte tail, and only the block is enciphered.
  std::vector<std::uint8_t> unit = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const auto plain = unit;
  engine_.EncryptBuffer(context, unit);
  EXPECT_FALSE(std::equal(unit.begin(), unit.begin() + 8, plain.begin()));
  EXPECT_TRUE(std::equal(unit.begin() + 8, unit.end(), plain.begin() + 8));
  // The first block is E(block XOR zero vector).
  auto expected = plain;
  blowfish::EncipherEcb(context, Block(expected));
  EXPECT_TRUE(std::equal(unit.begin(), unit.begin() + 8, expected.begin()));
  engine_.DecryptBuffer(context, unit);
  EXPECT_EQ(unit, plain);
}

TEST_F(EngineCipherTest, UnitsShorterThanABlockStayAsTheyAre) {
  auto context = Context("secret");
  // Lengths 0 to 7 hold no whole block, so nothing changes.
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> unit(n, 0x5A);
    engine_.EncryptBuffer(context, unit);
    EXPECT_EQ(unit, std::vector<std::uint8_t>(n, 0x5A)) << n;
  }
}

TEST_F(EngineCipherTest, EachUnitStartsItsChainAfreshSoEqualUnitsGiveEqualCiphertext) {
  auto context = Context("secret");
  // Two 64-byte units of identical bytes encipher to identical output, since each EncryptBuffer
  // call starts from the zero vector.
  std::vector<std::uint8_t> a(64, 0x11), b(64, 0x11);
  engine_.EncryptBuffer(context, a);
  engine_.EncryptBuffer(context, b);
  EXPECT_EQ(a, b);
  // Within one unit the chain runs on: equal blocks differ.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, a.begin() + 8));
  // The second block is E(plain XOR first ciphertext).
  std::vector<std::uint8_t> second(8, 0x11);
  // XORs the plain block with the first ciphertext block, then enciphers it as ECB to form the
  // expected second block.
  for (int i = 0; i < 8; ++i) second[static_cast<std::size_t>(i)] ^= a[static_cast<std::size_t>(i)];
  blowfish::EncipherEcb(context, Block(second));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), a.begin() + 8));
}

// Neighbouring units deciphered together give what one DecryptBuffer per
// unit gives: each unit chained from the vector, its tail left alone, a
// shorter last unit a unit of its own; an installed block step sees every
// unit as DecryptBuffer shows it.
TEST_F(EngineCipherTest, RunsOfUnitsDecipherLikeOneBufferAtATime) {
  AtEveryVectorWidth restore;
  auto context = Context("secret");
  std::mt19937 random(5);
  for (int width : kVectorWidths) {
    blowfish::LimitVectorWidth(width);
    // Unit lengths from 8 up to 512 bytes, some of them not whole blocks, so tails appear inside
    // the run.
    for (std::size_t unit : {8u, 13u, 40u, 72u, 125u, 512u}) {
      // One unit, three units, forty and a half units, and 7 bytes: with a unit of 13, 40 × 13 + 6
      // = 526 bytes, and the last 6 bytes form a short unit of their own.
      for (std::size_t size : {unit, 3 * unit, 40 * unit + unit / 2, std::size_t{7}}) {
        std::vector<std::uint8_t> plain(size);
        for (auto& b : plain) b = static_cast<std::uint8_t>(random());
        auto cipher = plain;
        // Each unit is enciphered on its own, the last one cut to whatever is left.
        for (std::size_t at = 0; at < size; at += unit) {
          engine_.EncryptBuffer(context, std::span<std::uint8_t>(cipher).subspan(at, std::min(unit, size - at)));
        }
        auto run = cipher;
        // DecryptUnits takes the whole run and the unit length, and must give back what
        // enciphering unit by unit started from.
        engine_.DecryptUnits(context, run, unit);
        ASSERT_EQ(run, plain) << "width " << width << " unit " << unit << " size " << size;
        // The context is ready for the next unit.
        auto one = std::vector<std::uint8_t>(cipher.begin(),
                                             cipher.begin() + static_cast<std::ptrdiff_t>(std::min(unit, size)));
        engine_.DecryptBuffer(context, one);
        ASSERT_TRUE(std::equal(one.begin(), one.end(), plain.begin())) << unit << " " << size;
      }
    }
  }
  int blocks = 0;
  // With OnDecryptBlock installed, DecryptUnits hands every whole block to the hook: three 20-byte
  // units hold two blocks each plus a 4-byte tail, so the hook runs 6 times.
  engine_.Hooks.OnDecryptBlock = [&](std::vector<std::uint8_t>& c, std::span<std::uint8_t, 8> block) {
    ++blocks;
    blowfish::DecryptBlock(c, block);
  };
  std::vector<std::uint8_t> plain(3 * 20, 0x42);
  auto cipher = plain;
  for (std::size_t at = 0; at < cipher.size(); at += 20) {
    engine_.EncryptBuffer(context, std::span<std::uint8_t>(cipher).subspan(at, 20));
  }
  engine_.DecryptUnits(context, cipher, 20);
  EXPECT_EQ(cipher, plain);
  EXPECT_EQ(blocks, 6);
}

TEST_F(EngineCipherTest, DegenerateKeysWorkAndNeverCrash) {
  std::vector<std::vector<std::uint8_t>> keys = {
      std::vector<std::uint8_t>(16, 0),    std::vector<std::uint8_t>(16, 0xFF), std::vector<std::uint8_t>(16, 0x41),
      std::vector<std::uint8_t>(1, 0),     std::vector<std::uint8_t>(1, 0x7F),  std::vector<std::uint8_t>(56, 0xA5),
      std::vector<std::uint8_t>(128, 0x33)};
  // Keys of 1, 16, 56 and 128 bytes must each change five blocks and bring them back unchanged.
  for (const auto& key : keys) {
    auto context = blowfish::NewContext(key);
    std::vector<std::uint8_t> unit(40);
    for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i);
    const auto plain = unit;
    blowfish::Reset(context);
    for (std::size_t at = 0; at < 40; at += 8) blowfish::EncryptBlock(context, Block(unit, at));
    EXPECT_NE(unit, plain) << key.size();
    blowfish::Reset(context);
    for (std::size_t at = 0; at < 40; at += 8) blowfish::DecryptBlock(context, Block(unit, at));
    EXPECT_EQ(unit, plain) << key.size();
  }
  // Key bytes past the 72nd never reach the P-array.
  std::vector<std::uint8_t> long_key(128);
  for (std::size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<std::uint8_t>(i * 3);
  std::vector<std::uint8_t> prefix(long_key.begin(), long_key.begin() + 72);
  EXPECT_EQ(blowfish::NewContext(long_key), blowfish::NewContext(prefix));
  // An empty key is refused with std::invalid_argument.
  EXPECT_THROW(blowfish::NewContext({}), std::invalid_argument);
  // A context of the wrong shape is refused, not read past its end.
  std::vector<std::uint8_t> wrong(100);
  std::vector<std::uint8_t> block(8);
  EXPECT_THROW(blowfish::EncryptBlock(wrong, Block(block)), std::invalid_argument);
  // Passwords of one character and of 128 characters make working keys.
  for (const std::string& password : {std::string("x"), std::string(128, 'p'), std::string(16, '\0')}) {
    auto context = Context(password);
    // For each password, the check value made with its key is accepted by PasswordFitsCheck with
    // the same context and key.
    auto check = MakePasswordCheckValue(engine_, context, Md5(password));
    EXPECT_TRUE(PasswordFitsCheck(engine_, context, Md5(password), check));
  }
}

TEST_F(EngineCipherTest, PasswordCheckIsTheKeyEncipheredWithItself) {
  auto context = Context("right");
  Md5Digest key = Md5("right");
  // The check value is the MD5 key itself, enciphered by EncryptBuffer under the context made from
  // that key.
  TPasswordCheck check = MakePasswordCheckValue(engine_, context, key);
  std::vector<std::uint8_t> expected(key.begin(), key.end());
  engine_.EncryptBuffer(context, expected);
  EXPECT_EQ(ToHex(check), ToHex(expected));
  EXPECT_TRUE(PasswordFitsCheck(engine_, context, key, check));
  auto wrong = Context("wrong");
  // A different password gives a context and key that do not fit the check.
  EXPECT_FALSE(PasswordFitsCheck(engine_, wrong, Md5("wrong"), check));
  std::vector<std::uint8_t> none;
  // An empty context makes PasswordFitsCheck return false rather than throw.
  EXPECT_FALSE(PasswordFitsCheck(engine_, none, key, check));
}

TEST(TablePasswordText, BlanksAreTrimmedAndTheLengthIsOneTo128) {
  // The result is empty when nothing is left after trimming or when more than 128 characters
  // remain; blanks outside the text do not count toward the limit.
  EXPECT_EQ(TablePasswordText("  pass  "), "pass");
  EXPECT_EQ(TablePasswordText(" " + std::string(128, 'a') + " "), std::string(128, 'a'));
  EXPECT_FALSE(TablePasswordText(""));
  EXPECT_FALSE(TablePasswordText("    "));
  EXPECT_FALSE(TablePasswordText(std::string(129, 'a')));
}

// ---------------------------------------------------------------------------
// Hooks replace the defaults completely; the chain is reset after a failure.

TEST_F(EngineCipherTest, InstalledHooksReplaceTheDefaultsAndResetFollowsAFailingBlock) {
  int resets = 0;
  int blocks = 0;
  // OnCryptoInit replaces context creation: it receives the MD5 key and the length 16, and its
  // one-byte result becomes the context.
  engine_.Hooks.OnCryptoInit = [](const Md5Digest& key, std::uint32_t length) {
    EXPECT_EQ(length, 16u);
    return std::vector<std::uint8_t>{key[0]};
  };
  engine_.Hooks.OnEncryptBlock = [&](std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block) {
    // The hook call for the second block throws; earlier blocks are XORed with the context byte.
    if (++blocks == 2) throw std::runtime_error("hook failed");
    for (auto& b : block) b ^= context[0];
  };
  engine_.Hooks.OnCryptoReset = [&](std::vector<std::uint8_t>&) { ++resets; };
  auto context = Context("k");
  EXPECT_EQ(context, std::vector<std::uint8_t>{Md5("k")[0]});
  std::vector<std::uint8_t> unit(24, 0);
  // The exception leaves EncryptBuffer after OnCryptoReset has run once; the first block has
  // changed and the second is still zero.
  EXPECT_THROW(engine_.EncryptBuffer(context, unit), std::runtime_error);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(unit[0], context[0]);
  EXPECT_EQ(unit[8], 0);
  // Moving the counter past 2 lets all three blocks through; this call runs the reset hook once
  // more, so each EncryptBuffer call here resets exactly once, whether it fails or not.
  blocks = 10;
  engine_.EncryptBuffer(context, unit);
  EXPECT_EQ(resets, 2);
}

}  // namespace
}  // namespace koralt
