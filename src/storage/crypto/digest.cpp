#include "storage/crypto/digest.h"

#include <cstring>

#include "platform/byte_order.h"

namespace koralt {
namespace {

// MD5 as RFC 1321 defines it, computed here rather than through a library
// call: every record posted is hashed, and for a record of a few hundred
// bytes setting up and finishing a library digest context costs as much
// as the hashing itself.

constexpr std::uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr std::uint32_t RotateLeft(std::uint32_t value, int count) {
  return (value << count) | (value >> (32 - count));
}

struct F {
  static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); }
};
struct G {
  static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (d & (b ^ c)); }
};
struct H {
  static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; }
};
struct I {
  static std::uint32_t Mix(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (b | ~d); }
};

template <typename Round>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t added,
                 int shift) {
  a = b + RotateLeft(a + Round::Mix(b, c, d) + added, shift);
}

// One 64-byte block into the state: the 64 steps written out, each with
// its message word, constant and shift.
void Transform(std::uint32_t state[4], const std::uint8_t* block) {
  std::uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = le::U32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  Step<F>(a, b, c, d, words[0] + kSines[0], 7);
  Step<F>(d, a, b, c, words[1] + kSines[1], 12);
  Step<F>(c, d, a, b, words[2] + kSines[2], 17);
  Step<F>(b, c, d, a, words[3] + kSines[3], 22);
  Step<F>(a, b, c, d, words[4] + kSines[4], 7);
  Step<F>(d, a, b, c, words[5] + kSines[5], 12);
  Step<F>(c, d, a, b, words[6] + kSines[6], 17);
  Step<F>(b, c, d, a, words[7] + kSines[7], 22);
  Step<F>(a, b, c, d, words[8] + kSines[8], 7);
  Step<F>(d, a, b, c, words[9] + kSines[9], 12);
  Step<F>(c, d, a, b, words[10] + kSines[10], 17);
  Step<F>(b, c, d, a, words[11] + kSines[11], 22);
  Step<F>(a, b, c, d, words[12] + kSines[12], 7);
  Step<F>(d, a, b, c, words[13] + kSines[13], 12);
  Step<F>(c, d, a, b, words[14] + kSines[14], 17);
  Step<F>(b, c, d, a, words[15] + kSines[15], 22);
  Step<G>(a, b, c, d, words[1] + kSines[16], 5);
  Step<G>(d, a, b, c, words[6] + kSines[17], 9);
  Step<G>(c, d, a, b, words[11] + kSines[18], 14);
  Step<G>(b, c, d, a, words[0] + kSines[19], 20);
  Step<G>(a, b, c, d, words[5] + kSines[20], 5);
  Step<G>(d, a, b, c, words[10] + kSines[21], 9);
  Step<G>(c, d, a, b, words[15] + kSines[22], 14);
  Step<G>(b, c, d, a, words[4] + kSines[23], 20);
  Step<G>(a, b, c, d, words[9] + kSines[24], 5);
  Step<G>(d, a, b, c, words[14] + kSines[25], 9);
  Step<G>(c, d, a, b, words[3] + kSines[26], 14);
  Step<G>(b, c, d, a, words[8] + kSines[27], 20);
  Step<G>(a, b, c, d, words[13] + kSines[28], 5);
  Step<G>(d, a, b, c, words[2] + kSines[29], 9);
  Step<G>(c, d, a, b, words[7] + kSines[30], 14);
  Step<G>(b, c, d, a, words[12] + kSines[31], 20);
  Step<H>(a, b, c, d, words[5] + kSines[32], 4);
  Step<H>(d, a, b, c, words[8] + kSines[33], 11);
  Step<H>(c, d, a, b, words[11] + kSines[34], 16);
  Step<H>(b, c, d, a, words[14] + kSines[35], 23);
  Step<H>(a, b, c, d, words[1] + kSines[36], 4);
  Step<H>(d, a, b, c, words[4] + kSines[37], 11);
  Step<H>(c, d, a, b, words[7] + kSines[38], 16);
  Step<H>(b, c, d, a, words[10] + kSines[39], 23);
  Step<H>(a, b, c, d, words[13] + kSines[40], 4);
  Step<H>(d, a, b, c, words[0] + kSines[41], 11);
  Step<H>(c, d, a, b, words[3] + kSines[42], 16);
  Step<H>(b, c, d, a, words[6] + kSines[43], 23);
  Step<H>(a, b, c, d, words[9] + kSines[44], 4);
  Step<H>(d, a, b, c, words[12] + kSines[45], 11);
  Step<H>(c, d, a, b, words[15] + kSines[46], 16);
  Step<H>(b, c, d, a, words[2] + kSines[47], 23);
  Step<I>(a, b, c, d, words[0] + kSines[48], 6);
  Step<I>(d, a, b, c, words[7] + kSines[49], 10);
  Step<I>(c, d, a, b, words[14] + kSines[50], 15);
  Step<I>(b, c, d, a, words[5] + kSines[51], 21);
  Step<I>(a, b, c, d, words[12] + kSines[52], 6);
  Step<I>(d, a, b, c, words[3] + kSines[53], 10);
  Step<I>(c, d, a, b, words[10] + kSines[54], 15);
  Step<I>(b, c, d, a, words[1] + kSines[55], 21);
  Step<I>(a, b, c, d, words[8] + kSines[56], 6);
  Step<I>(d, a, b, c, words[15] + kSines[57], 10);
  Step<I>(c, d, a, b, words[6] + kSines[58], 15);
  Step<I>(b, c, d, a, words[13] + kSines[59], 21);
  Step<I>(a, b, c, d, words[4] + kSines[60], 6);
  Step<I>(d, a, b, c, words[11] + kSines[61], 10);
  Step<I>(c, d, a, b, words[2] + kSines[62], 15);
  Step<I>(b, c, d, a, words[9] + kSines[63], 21);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

Md5Digest Md5(std::span<const std::uint8_t> bytes) {
  std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) Transform(state, bytes.data() + at);
  // The tail, the 0x80 marker, zeros and the length in bits fill one or two
  // final blocks.
  std::uint8_t last[128] = {};
  const std::size_t rest = bytes.size() - whole;
  if (rest != 0) std::memcpy(last, bytes.data() + whole, rest);
  last[rest] = 0x80;
  const std::size_t tail = rest < 56 ? 64 : 128;
  le::PutU64(last + tail - 8, static_cast<std::uint64_t>(bytes.size()) * 8);
  Transform(state, last);
  if (tail == 128) Transform(state, last + 64);
  Md5Digest digest{};
  for (int i = 0; i < 4; ++i) le::PutU32(digest.data() + 4 * i, state[i]);
  return digest;
}

Md5Digest Md5(std::string_view text) {
  return Md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace koralt
