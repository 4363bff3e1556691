#include "storage/crypto/digest.h"
#include "storage/crypto/digest_batch.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace koralt {

// Every record posted is hashed, so the digest must cost little beyond the
// hashing itself. Nettle's MD5 keeps its whole state in a plain struct on
// the stack; a library digest context that is allocated, set up and
// finished for each record of a few hundred bytes used to cost as much as
// the hashing.
Md5Digest Md5(std::span<const std::uint8_t> bytes) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, bytes.size(), bytes.data());
  Md5Digest digest{};
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}

Md5Digest Md5(std::string_view text) {
  return Md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

inline void PutWord(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A message's last one or two blocks: the bytes after its whole blocks,
// the 0x80 mark, zeros and the length in bits. Returns the block count.
std::size_t PadTail(const std::uint8_t* message, std::size_t length, std::uint8_t (&tail)[128]) {
  const std::size_t whole = length / 64;
  const std::size_t rest = length % 64;
  const std::size_t blocks = rest + 9 <= 64 ? 1 : 2;
  std::memset(tail, 0, sizeof tail);
  std::memcpy(tail, message + whole * 64, rest);
  tail[rest] = 0x80;
  const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  PutWord(tail + 64 * blocks - 8, static_cast<std::uint32_t>(bits));
  PutWord(tail + 64 * blocks - 4, static_cast<std::uint32_t>(bits >> 32));
  return blocks;
}

}  // namespace

#if defined(__SSE2__)

namespace {

// MD5 of eight messages side by side: two groups of four, one message per
// 32-bit lane of a 128-bit register. Each step of MD5 waits for the one
// before, so one digest of a short record leaves the processor mostly
// idle; eight independent ones in the lanes (two chains of steps that the
// processor overlaps) cost little more than one.
constexpr std::size_t kLanes = 8;

// Words j to j + 3 of four 64-byte blocks, turned so that each register
// holds one word of every block.
inline void LoadWords(const std::uint8_t* const block[4], int j, __m128i out[4]) {
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[0] + 4 * j));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[1] + 4 * j));
  const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[2] + 4 * j));
  const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[3] + 4 * j));
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t2 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  out[0] = _mm_unpacklo_epi64(t0, t2);
  out[1] = _mm_unpackhi_epi64(t0, t2);
  out[2] = _mm_unpacklo_epi64(t1, t3);
  out[3] = _mm_unpackhi_epi64(t1, t3);
}

// One block of each of the eight messages; group g's word j is m[g][j].
void CompressLanes(__m128i state[2][4], const __m128i m[2][16]) {
  __m128i a0 = state[0][0], b0 = state[0][1], c0 = state[0][2], d0 = state[0][3];
  __m128i a1 = state[1][0], b1 = state[1][1], c1 = state[1][2], d1 = state[1][3];
  const __m128i ones = _mm_set1_epi32(-1);
#define KORALT_F1(x, y, z) _mm_xor_si128(z, _mm_and_si128(x, _mm_xor_si128(y, z)))
#define KORALT_F2(x, y, z) _mm_xor_si128(y, _mm_and_si128(z, _mm_xor_si128(x, y)))
#define KORALT_F3(x, y, z) _mm_xor_si128(_mm_xor_si128(x, y), z)
#define KORALT_F4(x, y, z) _mm_xor_si128(y, _mm_or_si128(x, _mm_xor_si128(z, ones)))
#define KORALT_ONE(f, w, x, y, z, k, s, i, g)                                                              \
  w = _mm_add_epi32(_mm_add_epi32(w, f(x, y, z)), _mm_add_epi32(m[g][i], k));                            \
  w = _mm_add_epi32(_mm_or_si128(_mm_slli_epi32(w, s), _mm_srli_epi32(w, 32 - s)), x);
#define KORALT_STEP(f, w, x, y, z, constant, s, i)       \
  {                                                     \
    const __m128i k = _mm_set1_epi32(static_cast<int>(constant)); \
    KORALT_ONE(f, w##0, x##0, y##0, z##0, k, s, i, 0)   \
    KORALT_ONE(f, w##1, x##1, y##1, z##1, k, s, i, 1)   \
  }
  KORALT_STEP(KORALT_F1, a, b, c, d, 0xd76aa478U, 7, 0)
  KORALT_STEP(KORALT_F1, d, a, b, c, 0xe8c7b756U, 12, 1)
  KORALT_STEP(KORALT_F1, c, d, a, b, 0x242070dbU, 17, 2)
  KORALT_STEP(KORALT_F1, b, c, d, a, 0xc1bdceeeU, 22, 3)
  KORALT_STEP(KORALT_F1, a, b, c, d, 0xf57c0fafU, 7, 4)
  KORALT_STEP(KORALT_F1, d, a, b, c, 0x4787c62aU, 12, 5)
  KORALT_STEP(KORALT_F1, c, d, a, b, 0xa8304613U, 17, 6)
  KORALT_STEP(KORALT_F1, b, c, d, a, 0xfd469501U, 22, 7)
  KORALT_STEP(KORALT_F1, a, b, c, d, 0x698098d8U, 7, 8)
  KORALT_STEP(KORALT_F1, d, a, b, c, 0x8b44f7afU, 12, 9)
  KORALT_STEP(KORALT_F1, c, d, a, b, 0xffff5bb1U, 17, 10)
  KORALT_STEP(KORALT_F1, b, c, d, a, 0x895cd7beU, 22, 11)
  KORALT_STEP(KORALT_F1, a, b, c, d, 0x6b901122U, 7, 12)
  KORALT_STEP(KORALT_F1, d, a, b, c, 0xfd987193U, 12, 13)
  KORALT_STEP(KORALT_F1, c, d, a, b, 0xa679438eU, 17, 14)
  KORALT_STEP(KORALT_F1, b, c, d, a, 0x49b40821U, 22, 15)
  KORALT_STEP(KORALT_F2, a, b, c, d, 0xf61e2562U, 5, 1)
  KORALT_STEP(KORALT_F2, d, a, b, c, 0xc040b340U, 9, 6)
  KORALT_STEP(KORALT_F2, c, d, a, b, 0x265e5a51U, 14, 11)
  KORALT_STEP(KORALT_F2, b, c, d, a, 0xe9b6c7aaU, 20, 0)
  KORALT_STEP(KORALT_F2, a, b, c, d, 0xd62f105dU, 5, 5)
  KORALT_STEP(KORALT_F2, d, a, b, c, 0x02441453U, 9, 10)
  KORALT_STEP(KORALT_F2, c, d, a, b, 0xd8a1e681U, 14, 15)
  KORALT_STEP(KORALT_F2, b, c, d, a, 0xe7d3fbc8U, 20, 4)
  KORALT_STEP(KORALT_F2, a, b, c, d, 0x21e1cde6U, 5, 9)
  KORALT_STEP(KORALT_F2, d, a, b, c, 0xc33707d6U, 9, 14)
  KORALT_STEP(KORALT_F2, c, d, a, b, 0xf4d50d87U, 14, 3)
  KORALT_STEP(KORALT_F2, b, c, d, a, 0x455a14edU, 20, 8)
  KORALT_STEP(KORALT_F2, a, b, c, d, 0xa9e3e905U, 5, 13)
  KORALT_STEP(KORALT_F2, d, a, b, c, 0xfcefa3f8U, 9, 2)
  KORALT_STEP(KORALT_F2, c, d, a, b, 0x676f02d9U, 14, 7)
  KORALT_STEP(KORALT_F2, b, c, d, a, 0x8d2a4c8aU, 20, 12)
  KORALT_STEP(KORALT_F3, a, b, c, d, 0xfffa3942U, 4, 5)
  KORALT_STEP(KORALT_F3, d, a, b, c, 0x8771f681U, 11, 8)
  KORALT_STEP(KORALT_F3, c, d, a, b, 0x6d9d6122U, 16, 11)
  KORALT_STEP(KORALT_F3, b, c, d, a, 0xfde5380cU, 23, 14)
  KORALT_STEP(KORALT_F3, a, b, c, d, 0xa4beea44U, 4, 1)
  KORALT_STEP(KORALT_F3, d, a, b, c, 0x4bdecfa9U, 11, 4)
  KORALT_STEP(KORALT_F3, c, d, a, b, 0xf6bb4b60U, 16, 7)
  KORALT_STEP(KORALT_F3, b, c, d, a, 0xbebfbc70U, 23, 10)
  KORALT_STEP(KORALT_F3, a, b, c, d, 0x289b7ec6U, 4, 13)
  KORALT_STEP(KORALT_F3, d, a, b, c, 0xeaa127faU, 11, 0)
  KORALT_STEP(KORALT_F3, c, d, a, b, 0xd4ef3085U, 16, 3)
  KORALT_STEP(KORALT_F3, b, c, d, a, 0x04881d05U, 23, 6)
  KORALT_STEP(KORALT_F3, a, b, c, d, 0xd9d4d039U, 4, 9)
  KORALT_STEP(KORALT_F3, d, a, b, c, 0xe6db99e5U, 11, 12)
  KORALT_STEP(KORALT_F3, c, d, a, b, 0x1fa27cf8U, 16, 15)
  KORALT_STEP(KORALT_F3, b, c, d, a, 0xc4ac5665U, 23, 2)
  KORALT_STEP(KORALT_F4, a, b, c, d, 0xf4292244U, 6, 0)
  KORALT_STEP(KORALT_F4, d, a, b, c, 0x432aff97U, 10, 7)
  KORALT_STEP(KORALT_F4, c, d, a, b, 0xab9423a7U, 15, 14)
  KORALT_STEP(KORALT_F4, b, c, d, a, 0xfc93a039U, 21, 5)
  KORALT_STEP(KORALT_F4, a, b, c, d, 0x655b59c3U, 6, 12)
  KORALT_STEP(KORALT_F4, d, a, b, c, 0x8f0ccc92U, 10, 3)
  KORALT_STEP(KORALT_F4, c, d, a, b, 0xffeff47dU, 15, 10)
  KORALT_STEP(KORALT_F4, b, c, d, a, 0x85845dd1U, 21, 1)
  KORALT_STEP(KORALT_F4, a, b, c, d, 0x6fa87e4fU, 6, 8)
  KORALT_STEP(KORALT_F4, d, a, b, c, 0xfe2ce6e0U, 10, 15)
  KORALT_STEP(KORALT_F4, c, d, a, b, 0xa3014314U, 15, 6)
  KORALT_STEP(KORALT_F4, b, c, d, a, 0x4e0811a1U, 21, 13)
  KORALT_STEP(KORALT_F4, a, b, c, d, 0xf7537e82U, 6, 4)
  KORALT_STEP(KORALT_F4, d, a, b, c, 0xbd3af235U, 10, 11)
  KORALT_STEP(KORALT_F4, c, d, a, b, 0x2ad7d2bbU, 15, 2)
  KORALT_STEP(KORALT_F4, b, c, d, a, 0xeb86d391U, 21, 9)
#undef KORALT_STEP
#undef KORALT_ONE
#undef KORALT_F1
#undef KORALT_F2
#undef KORALT_F3
#undef KORALT_F4
  state[0][0] = _mm_add_epi32(state[0][0], a0);
  state[0][1] = _mm_add_epi32(state[0][1], b0);
  state[0][2] = _mm_add_epi32(state[0][2], c0);
  state[0][3] = _mm_add_epi32(state[0][3], d0);
  state[1][0] = _mm_add_epi32(state[1][0], a1);
  state[1][1] = _mm_add_epi32(state[1][1], b1);
  state[1][2] = _mm_add_epi32(state[1][2], c1);
  state[1][3] = _mm_add_epi32(state[1][3], d1);
}

}  // namespace

void Md5Each(const std::uint8_t* data, std::size_t length, std::size_t stride, std::size_t count, std::uint8_t* out,
             std::size_t out_stride) {
  if (count == 0) return;
  const std::size_t whole = length / 64;
  const std::size_t rest = length % 64;
  // Every message's last blocks differ only in its last `rest` bytes: the
  // mark, the zeros and the length are put in place once.
  alignas(16) std::uint8_t tails[kLanes][128];
  std::size_t tail_blocks = 0;
  for (auto& tail : tails) tail_blocks = PadTail(data, length, tail);
  for (std::size_t group = 0; group < count; group += kLanes) {
    const std::size_t lanes = std::min(kLanes, count - group);
    // A group short of messages repeats its last one in the lanes left.
    const std::uint8_t* message[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      message[l] = data + (group + std::min(l, lanes - 1)) * stride;
      // In words of eight bytes and then single ones, without a call per
      // message.
      std::memcpy(tails[l], message[l] + whole * 64, rest);
    }
    __m128i state[2][4];
    for (auto& group_state : state) {
      group_state[0] = _mm_set1_epi32(0x67452301);
      group_state[1] = _mm_set1_epi32(static_cast<int>(0xefcdab89U));
      group_state[2] = _mm_set1_epi32(static_cast<int>(0x98badcfeU));
      group_state[3] = _mm_set1_epi32(0x10325476);
    }
    for (std::size_t block = 0; block < whole + tail_blocks; ++block) {
      __m128i m[2][16];
      for (int g = 0; g < 2; ++g) {
        const std::uint8_t* bytes[4];
        for (int l = 0; l < 4; ++l) {
          const std::size_t lane = static_cast<std::size_t>(4 * g + l);
          bytes[l] = block < whole ? message[lane] + block * 64 : tails[lane] + (block - whole) * 64;
        }
        for (int j = 0; j < 16; j += 4) LoadWords(bytes, j, &m[g][j]);
      }
      CompressLanes(state, m);
    }
    // Turned back: one register per message, its words in order (the
    // processor's words are little-endian, as MD5 writes them).
    for (std::size_t g = 0; g < 2; ++g) {
      const __m128i t0 = _mm_unpacklo_epi32(state[g][0], state[g][1]);
      const __m128i t1 = _mm_unpackhi_epi32(state[g][0], state[g][1]);
      const __m128i t2 = _mm_unpacklo_epi32(state[g][2], state[g][3]);
      const __m128i t3 = _mm_unpackhi_epi32(state[g][2], state[g][3]);
      const __m128i digests[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                                  _mm_unpackhi_epi64(t1, t3)};
      for (std::size_t l = 0; l < 4 && 4 * g + l < lanes; ++l) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (group + 4 * g + l) * out_stride), digests[l]);
      }
    }
  }
}

#else

void Md5Each(const std::uint8_t* data, std::size_t length, std::size_t stride, std::size_t count, std::uint8_t* out,
             std::size_t out_stride) {
  for (std::size_t i = 0; i < count; ++i) {
    const Md5Digest digest = Md5(std::span<const std::uint8_t>(data + i * stride, length));
    std::memcpy(out + i * out_stride, digest.data(), digest.size());
  }
}

#endif

}  // namespace koralt
