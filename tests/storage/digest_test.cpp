/*
 * Checks the MD5 routines in three ways: known text and digest pairs, agreement with OpenSSL's EVP
 * MD5 for every prefix length of 0 to 700 bytes of seeded random data, and the batch routine
 * Md5Each. For Md5Each, each message's digest must land in its own record, and each one is checked
 * against a single-message Md5 call.
 */
#include "storage/crypto/digest.h"
#include "storage/crypto/digest_batch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace koralt {
namespace {

// Renders a digest as lowercase hex, two characters per byte; the three-byte buffer leaves room
// for the terminator snprintf writes.
std::string Hex(const Md5Digest& digest) {
  std::string text;
  char pair[3];
  for (std::uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(Md5, GivesTheStandardTestSuiteDigests) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Md5(std::string_view(c.text))), c.digest) << '"' << c.text << '"';
}

// Every length around the block and padding boundaries, against the
// system's own MD5.
TEST(Md5, AgreesWithTheSystemDigestForEveryLength) {
  // A fixed seed keeps the data, and so any reported failing length, reproducible from run to run.
  std::mt19937 random(1213);
  std::vector<std::uint8_t> bytes(700);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ASSERT_NE(context, nullptr);
  // The length runs inclusive up to 700, crossing many 64-byte block boundaries and the points
  // where the padding spills into an extra block.
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    Md5Digest expected{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_DigestInit_ex(context, EVP_md5(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(context, bytes.data(), length), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(context, expected.data(), &size), 1);
    ASSERT_EQ(Md5(std::span<const std::uint8_t>(bytes.data(), length)), expected) << "length " << length;
  }
  EVP_MD_CTX_free(context);
}

// Many messages at once, as records: each one's digest lies in front of
// its bytes, and the counts leave groups short of messages.
TEST(Md5, EachOfManyMessagesGetsItsOwnDigest) {
  std::mt19937 random(77);
  for (std::size_t length : {0, 1, 23, 55, 56, 63, 64, 65, 119, 120, 200, 512}) {
    for (std::size_t count : {1, 7, 8, 9, 17}) {
      // Each record holds 16 digest bytes, then the message, then 3 spare bytes, so messages are
      // not block-aligned; for example, length 55 gives stride 74.
      const std::size_t stride = 16 + length + 3;
      std::vector<std::uint8_t> units(stride * count);
      for (std::uint8_t& b : units) b = static_cast<std::uint8_t>(random());
      // Messages are read from offset 16 of each record and digests are written at offset 0, both
      // stepping by the same stride, so outputs never overlap the inputs checked below.
      Md5Each(units.data() + 16, length, stride, count, units.data(), stride);
      for (std::size_t i = 0; i < count; ++i) {
        const Md5Digest expected = Md5(std::span<const std::uint8_t>(units.data() + i * stride + 16, length));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), units.data() + i * stride))
            << "length " << length << ", count " << count << ", message " << i;
      }
    }
  }
}

}  // namespace
}  // namespace koralt
