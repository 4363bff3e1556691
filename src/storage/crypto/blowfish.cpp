#include "storage/crypto/blowfish.h"

// The library marks its low-level Blowfish calls deprecated in favour of its
// provider interface, which cannot hand out the keyed tables.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORALT_BLOWFISH_WIDE 1
#endif

namespace koralt::blowfish {
namespace {

constexpr std::size_t kVectorAt = 0;
constexpr std::size_t kChainAt = 8;
constexpr std::size_t kSBoxesAt = 16;
constexpr std::size_t kPArrayAt = kSBoxesAt + 4 * 256 * 4;
constexpr int kRounds = 16;
static_assert(kPArrayAt + (kRounds + 2) * 4 == kContextSize);

// The widest vector path allowed (see LimitVectorWidth).
std::atomic<int> widest_allowed{2};

[[maybe_unused]] bool Allowed(int width) { return widest_allowed.load(std::memory_order_relaxed) >= width; }

inline std::uint32_t Entry(const std::uint8_t* table, std::size_t index) {
  std::uint32_t value;
  std::memcpy(&value, table + index * 4, 4);
  return value;
}

inline std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void PutBigEndian32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The round function over the context's S-boxes. Each box is indexed by one
// byte from its own base, so the byte is the whole address offset.
inline std::uint32_t F(const std::uint8_t* s, std::uint32_t x) {
  constexpr std::size_t kBox = 256 * 4;
  std::uint32_t a = Entry(s, x >> 24);
  std::uint32_t b = Entry(s + kBox, (x >> 16) & 0xFF);
  std::uint32_t c = Entry(s + 2 * kBox, (x >> 8) & 0xFF);
  std::uint32_t d = Entry(s + 3 * kBox, x & 0xFF);
  return ((a + b) ^ c) + d;
}

void Encipher(const std::uint8_t* context, std::uint32_t& left, std::uint32_t& right) {
  const std::uint8_t* s = context + kSBoxesAt;
  const std::uint8_t* p = context + kPArrayAt;
  std::uint32_t l = left;
  std::uint32_t r = right;
  for (int i = 0; i < kRounds; i += 2) {
    l ^= Entry(p, i);
    r ^= F(s, l);
    r ^= Entry(p, i + 1);
    l ^= F(s, r);
  }
  l ^= Entry(p, kRounds);
  r ^= Entry(p, kRounds + 1);
  left = r;
  right = l;
}

void Decipher(const std::uint8_t* context, std::uint32_t& left, std::uint32_t& right) {
  const std::uint8_t* s = context + kSBoxesAt;
  const std::uint8_t* p = context + kPArrayAt;
  std::uint32_t l = left;
  std::uint32_t r = right;
  for (int i = kRounds + 1; i > 1; i -= 2) {
    l ^= Entry(p, i);
    r ^= F(s, l);
    r ^= Entry(p, i - 1);
    l ^= F(s, r);
  }
  l ^= Entry(p, 1);
  r ^= Entry(p, 0);
  left = r;
  right = l;
}

// `Lanes` blocks deciphered side by side: the same rounds as Decipher, with
// independent lanes whose table loads the processor can overlap.
template <int Lanes>
void DecipherLanes(const std::uint8_t* context, std::uint32_t (&l)[Lanes], std::uint32_t (&r)[Lanes]) {
  const std::uint8_t* s = context + kSBoxesAt;
  const std::uint8_t* p = context + kPArrayAt;
  for (int i = kRounds + 1; i > 1; i -= 2) {
    const std::uint32_t a = Entry(p, i);
    const std::uint32_t b = Entry(p, i - 1);
#pragma GCC unroll 8
    for (int k = 0; k < Lanes; ++k) {
      l[k] ^= a;
      r[k] ^= F(s, l[k]) ^ b;
      l[k] ^= F(s, r[k]);
    }
  }
  const std::uint32_t p1 = Entry(p, 1);
  const std::uint32_t p0 = Entry(p, 0);
#pragma GCC unroll 8
  for (int k = 0; k < Lanes; ++k) {
    const std::uint32_t left = r[k] ^ p0;
    r[k] = l[k] ^ p1;
    l[k] = left;
  }
}

// 32 blocks deciphered at once (l and r hold their halves), the widest step
// of the block-parallel paths below. Processors with 512-bit vectors look up
// the four S-boxes for 16 blocks with one gather each, in two interleaved
// groups so that one group's lookups wait while the other's run; others
// take four scalar groups of 8.
constexpr int kWideLanes = 32;

#if KORALT_BLOWFISH_WIDE
// The compiler's own gather wrappers start from an undefined vector, which
// some versions report as uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define KORALT_BLOWFISH_F16(x)                                                                                 \
  _mm512_add_epi32(                                                                                            \
      _mm512_xor_si512(                                                                                        \
          _mm512_add_epi32(_mm512_i32gather_epi32(_mm512_srli_epi32(x, 24), s, 4),                            \
                           _mm512_i32gather_epi32(_mm512_and_si512(_mm512_srli_epi32(x, 16), byte), s + 256, 4)), \
          _mm512_i32gather_epi32(_mm512_and_si512(_mm512_srli_epi32(x, 8), byte), s + 512, 4)),               \
      _mm512_i32gather_epi32(_mm512_and_si512(x, byte), s + 768, 4))

__attribute__((target("avx512f"))) void DecipherWideVector(const std::uint8_t* context,
                                                            std::uint32_t (&l)[kWideLanes],
                                                            std::uint32_t (&r)[kWideLanes]) {
  // The gathers address each box in entries of 4 bytes from its base.
  const int* s = reinterpret_cast<const int*>(context + kSBoxesAt);
  const std::uint8_t* p = context + kPArrayAt;
  const __m512i byte = _mm512_set1_epi32(0xFF);
  __m512i l0 = _mm512_loadu_si512(l);
  __m512i r0 = _mm512_loadu_si512(r);
  __m512i l1 = _mm512_loadu_si512(l + 16);
  __m512i r1 = _mm512_loadu_si512(r + 16);
  for (int i = kRounds + 1; i > 1; i -= 2) {
    const __m512i a = _mm512_set1_epi32(static_cast<int>(Entry(p, i)));
    const __m512i b = _mm512_set1_epi32(static_cast<int>(Entry(p, i - 1)));
    l0 = _mm512_xor_si512(l0, a);
    l1 = _mm512_xor_si512(l1, a);
    r0 = _mm512_xor_si512(r0, _mm512_xor_si512(KORALT_BLOWFISH_F16(l0), b));
    r1 = _mm512_xor_si512(r1, _mm512_xor_si512(KORALT_BLOWFISH_F16(l1), b));
    l0 = _mm512_xor_si512(l0, KORALT_BLOWFISH_F16(r0));
    l1 = _mm512_xor_si512(l1, KORALT_BLOWFISH_F16(r1));
  }
  const __m512i p0 = _mm512_set1_epi32(static_cast<int>(Entry(p, 0)));
  const __m512i p1 = _mm512_set1_epi32(static_cast<int>(Entry(p, 1)));
  _mm512_storeu_si512(l, _mm512_xor_si512(r0, p0));
  _mm512_storeu_si512(r, _mm512_xor_si512(l0, p1));
  _mm512_storeu_si512(l + 16, _mm512_xor_si512(r1, p0));
  _mm512_storeu_si512(r + 16, _mm512_xor_si512(l1, p1));
}

// CBC decryption in place of `groups` runs of kRunBlocks blocks lying one
// after another from `b`, the vector path without copying blocks in and
// out: the blocks are loaded eight to a register, their halves put in order
// and split into left and right lanes by byte shuffles and permutes, and
// each result is XORed with the ciphertext block before it, taken from the
// same loaded registers shifted by one block. Two streams of 16 blocks run
// side by side, so that while one stream waits for its S-box gathers the
// other's are under way (that already keeps the load ports busy: four
// streams are no faster, one is half as fast). `carry` holds the
// ciphertext before the first block and ends with the last block's. When
// `per_unit` is not 0 the blocks form units of that many blocks, the first
// block starting a unit, and a block that starts a unit is XORed with
// `vector` instead.
constexpr int kRunStreams = 2;
constexpr std::size_t kRunBlocks = 16 * kRunStreams;

__attribute__((target("avx512f,avx512bw"))) void DecryptRunVector(const std::uint8_t* context, std::uint8_t* b,
                                                                   std::size_t groups, std::uint8_t* carry,
                                                                   const std::uint8_t* vector,
                                                                   std::size_t per_unit) {
  constexpr int kRegisters = 2 * kRunStreams;
  std::size_t phase = 0;  // of the next block within its unit
  const int* s = reinterpret_cast<const int*>(context + kSBoxesAt);
  const std::uint8_t* p = context + kPArrayAt;
  const __m512i byte = _mm512_set1_epi32(0xFF);
  // Each 32-bit half is stored most significant byte first.
  const __m512i swap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  std::uint64_t word;
  std::memcpy(&word, vector, kBlockSize);
  const __m512i start = _mm512_set1_epi64(static_cast<long long>(word));
  std::memcpy(&word, carry, kBlockSize);
  __m512i before = _mm512_set1_epi64(static_cast<long long>(word));
  for (std::size_t g = 0; g < groups; ++g, b += kRunBlocks * kBlockSize) {
    __m512i l[kRunStreams];
    __m512i r[kRunStreams];
#pragma GCC unroll 8
    for (int k = 0; k < kRunStreams; ++k) {
      const __m512i x = _mm512_shuffle_epi8(_mm512_loadu_si512(b + 128 * k), swap);
      const __m512i y = _mm512_shuffle_epi8(_mm512_loadu_si512(b + 128 * k + 64), swap);
      l[k] = _mm512_permutex2var_epi32(x, even, y);
      r[k] = _mm512_permutex2var_epi32(x, odd, y);
    }
    for (int i = kRounds + 1; i > 1; i -= 2) {
      const __m512i x = _mm512_set1_epi32(static_cast<int>(Entry(p, i)));
      const __m512i y = _mm512_set1_epi32(static_cast<int>(Entry(p, i - 1)));
#pragma GCC unroll 8
      for (int k = 0; k < kRunStreams; ++k) l[k] = _mm512_xor_si512(l[k], x);
#pragma GCC unroll 8
      for (int k = 0; k < kRunStreams; ++k) r[k] = _mm512_ternarylogic_epi32(r[k], KORALT_BLOWFISH_F16(l[k]), y, 0x96);
#pragma GCC unroll 8
      for (int k = 0; k < kRunStreams; ++k) l[k] = _mm512_xor_si512(l[k], KORALT_BLOWFISH_F16(r[k]));
    }
    const __m512i p0 = _mm512_set1_epi32(static_cast<int>(Entry(p, 0)));
    const __m512i p1 = _mm512_set1_epi32(static_cast<int>(Entry(p, 1)));
    std::uint64_t starts = 0;
    if (per_unit != 0) {
      for (std::size_t k = (per_unit - phase) % per_unit; k < kRunBlocks; k += per_unit) starts |= 1ULL << k;
      phase = (phase + kRunBlocks) % per_unit;
    }
    // Loaded again rather than kept: the registers are needed above.
    __m512i c[kRegisters];
#pragma GCC unroll 8
    for (int k = 0; k < kRegisters; ++k) c[k] = _mm512_loadu_si512(b + 64 * k);
#pragma GCC unroll 8
    for (int k = 0; k < kRunStreams; ++k) {
      const __m512i left = _mm512_xor_si512(r[k], p0);
      const __m512i right = _mm512_xor_si512(l[k], p1);
      __m512i prev0 = _mm512_alignr_epi64(c[2 * k], k == 0 ? before : c[2 * k - 1], 7);
      __m512i prev1 = _mm512_alignr_epi64(c[2 * k + 1], c[2 * k], 7);
      prev0 = _mm512_mask_blend_epi64(static_cast<__mmask8>(starts >> (16 * k)), prev0, start);
      prev1 = _mm512_mask_blend_epi64(static_cast<__mmask8>(starts >> (16 * k + 8)), prev1, start);
      const __m512i o0 = _mm512_shuffle_epi8(_mm512_permutex2var_epi32(left, low, right), swap);
      const __m512i o1 = _mm512_shuffle_epi8(_mm512_permutex2var_epi32(left, high, right), swap);
      _mm512_storeu_si512(b + 128 * k, _mm512_xor_si512(o0, prev0));
      _mm512_storeu_si512(b + 128 * k + 64, _mm512_xor_si512(o1, prev1));
    }
    before = c[kRegisters - 1];
  }
  // The last ciphertext block is the top one of the last register.
  alignas(64) std::uint8_t last[64];
  _mm512_store_si512(last, before);
  std::memcpy(carry, last + 56, kBlockSize);
}

#undef KORALT_BLOWFISH_F16
#pragma GCC diagnostic pop

bool HasWideVectors() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

// The run path also shuffles bytes within the 512-bit registers.
bool HasWideShuffles() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

// The same run path for processors with 256-bit vectors only: four streams
// of 8 blocks, each S-box lookup a gather of 8 entries.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define KORALT_BLOWFISH_F8(x)                                                                                   \
  _mm256_add_epi32(                                                                                             \
      _mm256_xor_si256(                                                                                         \
          _mm256_add_epi32(_mm256_i32gather_epi32(s, _mm256_srli_epi32(x, 24), 4),                             \
                           _mm256_i32gather_epi32(s + 256, _mm256_and_si256(_mm256_srli_epi32(x, 16), byte), 4)), \
          _mm256_i32gather_epi32(s + 512, _mm256_and_si256(_mm256_srli_epi32(x, 8), byte), 4)),                \
      _mm256_i32gather_epi32(s + 768, _mm256_and_si256(x, byte), 4))

constexpr int kHalfRunStreams = 4;
constexpr std::size_t kHalfRunBlocks = 8 * kHalfRunStreams;

__attribute__((target("avx2"))) void DecryptRunHalfVector(const std::uint8_t* context, std::uint8_t* b,
                                                           std::size_t groups, std::uint8_t* carry,
                                                           const std::uint8_t* vector, std::size_t per_unit) {
  constexpr int kRegisters = 2 * kHalfRunStreams;
  std::size_t phase = 0;  // of the next block within its unit
  const int* s = reinterpret_cast<const int*>(context + kSBoxesAt);
  const std::uint8_t* p = context + kPArrayAt;
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                        11, 10, 9, 8, 15, 14, 13, 12);
  // Four blocks' halves as lefts then rights, and back.
  const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i join = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i bits = _mm256_setr_epi64x(1, 2, 4, 8);
  std::uint64_t word;
  std::memcpy(&word, vector, kBlockSize);
  const __m256i start = _mm256_set1_epi64x(static_cast<long long>(word));
  std::memcpy(&word, carry, kBlockSize);
  __m256i before = _mm256_set1_epi64x(static_cast<long long>(word));
  for (std::size_t g = 0; g < groups; ++g, b += kHalfRunBlocks * kBlockSize) {
    __m256i l[kHalfRunStreams];
    __m256i r[kHalfRunStreams];
#pragma GCC unroll 8
    for (int k = 0; k < kHalfRunStreams; ++k) {
      const __m256i* at = reinterpret_cast<const __m256i*>(b + 64 * k);
      const __m256i x = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_loadu_si256(at), swap), split);
      const __m256i y = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_loadu_si256(at + 1), swap), split);
      l[k] = _mm256_permute2x128_si256(x, y, 0x20);
      r[k] = _mm256_permute2x128_si256(x, y, 0x31);
    }
    for (int i = kRounds + 1; i > 1; i -= 2) {
      const __m256i x = _mm256_set1_epi32(static_cast<int>(Entry(p, i)));
      const __m256i y = _mm256_set1_epi32(static_cast<int>(Entry(p, i - 1)));
#pragma GCC unroll 8
      for (int k = 0; k < kHalfRunStreams; ++k) l[k] = _mm256_xor_si256(l[k], x);
#pragma GCC unroll 8
      for (int k = 0; k < kHalfRunStreams; ++k) {
        r[k] = _mm256_xor_si256(r[k], _mm256_xor_si256(KORALT_BLOWFISH_F8(l[k]), y));
      }
#pragma GCC unroll 8
      for (int k = 0; k < kHalfRunStreams; ++k) l[k] = _mm256_xor_si256(l[k], KORALT_BLOWFISH_F8(r[k]));
    }
    const __m256i p0 = _mm256_set1_epi32(static_cast<int>(Entry(p, 0)));
    const __m256i p1 = _mm256_set1_epi32(static_cast<int>(Entry(p, 1)));
    std::uint64_t starts = 0;
    if (per_unit != 0) {
      for (std::size_t k = (per_unit - phase) % per_unit; k < kHalfRunBlocks; k += per_unit) starts |= 1ULL << k;
      phase = (phase + kHalfRunBlocks) % per_unit;
    }
    __m256i c[kRegisters];
#pragma GCC unroll 8
    for (int k = 0; k < kRegisters; ++k) c[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * k));
#pragma GCC unroll 8
    for (int k = 0; k < kHalfRunStreams; ++k) {
      const __m256i left = _mm256_xor_si256(r[k], p0);
      const __m256i right = _mm256_xor_si256(l[k], p1);
      const __m256i o[2] = {
          _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(left, right, 0x20), join), swap),
          _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(left, right, 0x31), join), swap)};
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const int n = 2 * k + h;
        // The block before each: the top one of the register before, then
        // this register's first three.
        const __m256i top = _mm256_permute4x64_epi64(n == 0 ? before : c[n - 1], 0xFF);
        __m256i prev = _mm256_blend_epi32(_mm256_permute4x64_epi64(c[n], 0x90), top, 0x03);
        const __m256i nibble = _mm256_set1_epi64x(static_cast<long long>((starts >> (4 * n)) & 0xF));
        const __m256i first = _mm256_cmpeq_epi64(_mm256_and_si256(nibble, bits), bits);
        prev = _mm256_blendv_epi8(prev, start, first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 32 * n), _mm256_xor_si256(o[h], prev));
      }
    }
    before = c[kRegisters - 1];
  }
  alignas(32) std::uint8_t last[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(last), before);
  std::memcpy(carry, last + 24, kBlockSize);
}
#undef KORALT_BLOWFISH_F8
#pragma GCC diagnostic pop

bool HasHalfVectors() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Deciphers the longest prefix of `blocks` blocks from `b` that a vector
// path takes (see DecryptRunVector) and returns its count of blocks; 0 when
// the processor has none.
std::size_t DecryptRun(const std::uint8_t* context, std::uint8_t* b, std::size_t blocks, std::uint8_t* carry,
                       const std::uint8_t* vector, std::size_t per_unit) {
#if KORALT_BLOWFISH_WIDE
  if (HasWideShuffles() && Allowed(2)) {
    const std::size_t groups = blocks / kRunBlocks;
    if (groups > 0) DecryptRunVector(context, b, groups, carry, vector, per_unit);
    return groups * kRunBlocks;
  }
  if (HasHalfVectors() && Allowed(1)) {
    const std::size_t groups = blocks / kHalfRunBlocks;
    if (groups > 0) DecryptRunHalfVector(context, b, groups, carry, vector, per_unit);
    return groups * kHalfRunBlocks;
  }
#else
  (void)context, (void)b, (void)blocks, (void)carry, (void)vector, (void)per_unit;
#endif
  return 0;
}

void DecipherWide(const std::uint8_t* context, std::uint32_t (&l)[kWideLanes], std::uint32_t (&r)[kWideLanes]) {
#if KORALT_BLOWFISH_WIDE
  if (HasWideVectors() && Allowed(2)) {
    DecipherWideVector(context, l, r);
    return;
  }
#endif
  for (int group = 0; group < kWideLanes; group += 8) {
    std::uint32_t gl[8];
    std::uint32_t gr[8];
    std::memcpy(gl, l + group, sizeof gl);
    std::memcpy(gr, r + group, sizeof gr);
    DecipherLanes<8>(context, gl, gr);
    std::memcpy(l + group, gl, sizeof gl);
    std::memcpy(r + group, gr, sizeof gr);
  }
}

// CBC decryption of the blocks at `blocks[0..count)` in place (count at
// most kWideLanes), each chained to the ciphertext that preceded it:
// `previous[k]` for block k, which points into `saved` (this group's
// ciphertext, copied before it is overwritten) or outside the group.
struct TWideGroup {
  std::uint8_t* Blocks[kWideLanes];
  const std::uint8_t* Previous[kWideLanes];
  std::uint8_t Saved[kWideLanes][kBlockSize];
  int Count = 0;
};

void DecryptWideGroup(const std::uint8_t* context, TWideGroup& group) {
  std::uint32_t l[kWideLanes] = {};
  std::uint32_t r[kWideLanes] = {};
  for (int k = 0; k < group.Count; ++k) {
    std::memcpy(group.Saved[k], group.Blocks[k], kBlockSize);
    l[k] = BigEndian32(group.Saved[k]);
    r[k] = BigEndian32(group.Saved[k] + 4);
  }
  DecipherWide(context, l, r);
  for (int k = 0; k < group.Count; ++k) {
    std::uint8_t* out = group.Blocks[k];
    PutBigEndian32(out, l[k]);
    PutBigEndian32(out + 4, r[k]);
    for (std::size_t i = 0; i < kBlockSize; ++i) out[i] ^= group.Previous[k][i];
  }
}

// CBC decryption of `Lanes` blocks at `b` in place, after `chain`.
template <int Lanes>
void DecryptGroup(const std::uint8_t* context, std::uint8_t* chain, std::uint8_t* b) {
  std::uint8_t cipher[Lanes * kBlockSize];
  std::memcpy(cipher, b, sizeof cipher);
  std::uint32_t l[Lanes];
  std::uint32_t r[Lanes];
  for (int k = 0; k < Lanes; ++k) {
    l[k] = BigEndian32(cipher + k * kBlockSize);
    r[k] = BigEndian32(cipher + k * kBlockSize + 4);
  }
  DecipherLanes<Lanes>(context, l, r);
  for (int k = 0; k < Lanes; ++k) {
    std::uint8_t* out = b + k * kBlockSize;
    const std::uint8_t* previous = k == 0 ? chain : cipher + (k - 1) * kBlockSize;
    PutBigEndian32(out, l[k]);
    PutBigEndian32(out + 4, r[k]);
    for (std::size_t i = 0; i < kBlockSize; ++i) out[i] ^= previous[i];
  }
  std::memcpy(chain, cipher + (Lanes - 1) * kBlockSize, kBlockSize);
}

void CheckContext(const std::vector<std::uint8_t>& context) {
  if (context.size() != kContextSize) throw std::invalid_argument("not a Blowfish context");
}

}  // namespace

std::vector<std::uint8_t> NewContext(std::span<const std::uint8_t> key) {
  if (key.empty()) throw std::invalid_argument("empty Blowfish key");
  // Only the first 72 key bytes reach the P-array; the library agrees.
  int length = static_cast<int>(std::min<std::size_t>(key.size(), (kRounds + 2) * 4));
  BF_KEY keyed;
  BF_set_key(&keyed, length, key.data());
  std::vector<std::uint8_t> context(kContextSize, 0);
  for (std::size_t i = 0; i < 4 * 256; ++i) {
    std::uint32_t v = keyed.S[i];
    std::memcpy(context.data() + kSBoxesAt + i * 4, &v, 4);
  }
  for (std::size_t i = 0; i < kRounds + 2; ++i) {
    std::uint32_t v = keyed.P[i];
    std::memcpy(context.data() + kPArrayAt + i * 4, &v, 4);
  }
  OPENSSL_cleanse(&keyed, sizeof keyed);
  return context;
}

void EncryptBlock(std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block) {
  CheckContext(context);
  std::uint8_t* chain = context.data() + kChainAt;
  std::uint8_t* b = block.data();
  for (std::size_t i = 0; i < kBlockSize; ++i) b[i] ^= chain[i];
  std::uint32_t l = BigEndian32(b);
  std::uint32_t r = BigEndian32(b + 4);
  Encipher(context.data(), l, r);
  PutBigEndian32(b, l);
  PutBigEndian32(b + 4, r);
  std::memcpy(chain, b, kBlockSize);
}

void DecryptBlock(std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block) {
  CheckContext(context);
  std::uint8_t* chain = context.data() + kChainAt;
  std::uint8_t* b = block.data();
  std::uint8_t cipher[kBlockSize];
  std::memcpy(cipher, b, kBlockSize);
  std::uint32_t l = BigEndian32(b);
  std::uint32_t r = BigEndian32(b + 4);
  Decipher(context.data(), l, r);
  PutBigEndian32(b, l);
  PutBigEndian32(b + 4, r);
  for (std::size_t i = 0; i < kBlockSize; ++i) b[i] ^= chain[i];
  std::memcpy(chain, cipher, kBlockSize);
}

void Reset(std::vector<std::uint8_t>& context) {
  CheckContext(context);
  std::memcpy(context.data() + kChainAt, context.data() + kVectorAt, kBlockSize);
}

void EncryptBlocks(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes) {
  CheckContext(context);
  for (std::size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
    EncryptBlock(context, std::span<std::uint8_t, 8>(bytes.data() + at, kBlockSize));
  }
}

void DecryptBlocks(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes) {
  CheckContext(context);
  std::uint8_t* chain = context.data() + kChainAt;
  const std::size_t blocks = bytes.size() / kBlockSize;
  std::size_t n = DecryptRun(context.data(), bytes.data(), blocks, chain, context.data() + kVectorAt, 0);
  if (blocks - n >= static_cast<std::size_t>(kWideLanes)) {
    // Whole groups of 32; each block chains to the ciphertext before it,
    // the first to the chaining value.
    std::uint8_t carry[kBlockSize];
    std::memcpy(carry, chain, kBlockSize);
    TWideGroup group;
    group.Count = kWideLanes;
    for (; n + kWideLanes <= blocks; n += kWideLanes) {
      for (int k = 0; k < kWideLanes; ++k) {
        group.Blocks[k] = bytes.data() + (n + k) * kBlockSize;
        group.Previous[k] = k == 0 ? carry : group.Saved[k - 1];
      }
      DecryptWideGroup(context.data(), group);
      std::memcpy(carry, group.Saved[kWideLanes - 1], kBlockSize);
    }
    std::memcpy(chain, carry, kBlockSize);
  }
  for (; n + 8 <= blocks; n += 8) DecryptGroup<8>(context.data(), chain, bytes.data() + n * kBlockSize);
  if (n + 4 <= blocks) {
    DecryptGroup<4>(context.data(), chain, bytes.data() + n * kBlockSize);
    n += 4;
  }
  if (n + 2 <= blocks) {
    DecryptGroup<2>(context.data(), chain, bytes.data() + n * kBlockSize);
    n += 2;
  }
  if (n < blocks) DecryptGroup<1>(context.data(), chain, bytes.data() + n * kBlockSize);
}

void DecryptUnits(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes, std::size_t unit_size) {
  CheckContext(context);
  if (unit_size == 0) throw std::invalid_argument("unit size 0");
  const std::uint8_t* vector = context.data() + kVectorAt;
  const std::size_t per_unit = unit_size / kBlockSize;
  const std::size_t units = bytes.size() / unit_size;
  TWideGroup group;
  std::uint8_t carry[kBlockSize] = {};
  std::size_t u = 0;
  std::size_t from = 0;
  // Units of whole blocks lie block after block, so a vector path takes
  // runs of blocks whatever units they span; the rest below.
  if (unit_size % kBlockSize == 0) {
    const std::size_t done = DecryptRun(context.data(), bytes.data(), units * per_unit, carry, vector, per_unit);
    u = done / per_unit;
    from = done % per_unit;
  }
  for (; u < units; ++u, from = 0) {
    std::uint8_t* unit = bytes.data() + u * unit_size;
    for (std::size_t k = from; k < per_unit; ++k) {
      const int j = group.Count++;
      group.Blocks[j] = unit + k * kBlockSize;
      group.Previous[j] = k == 0 ? vector : (j == 0 ? carry : group.Saved[j - 1]);
      if (group.Count == kWideLanes) {
        DecryptWideGroup(context.data(), group);
        std::memcpy(carry, group.Saved[kWideLanes - 1], kBlockSize);
        group.Count = 0;
      }
    }
  }
  if (group.Count > 0) DecryptWideGroup(context.data(), group);
  // A last, shorter unit is a unit of its own.
  const std::size_t rest = bytes.size() - units * unit_size;
  if (rest >= kBlockSize) {
    Reset(context);
    DecryptBlocks(context, bytes.subspan(units * unit_size));
  }
  Reset(context);
}

void LimitVectorWidth(int widest) { widest_allowed.store(widest, std::memory_order_relaxed); }

void EncipherEcb(const std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block) {
  CheckContext(context);
  std::uint32_t l = BigEndian32(block.data());
  std::uint32_t r = BigEndian32(block.data() + 4);
  Encipher(context.data(), l, r);
  PutBigEndian32(block.data(), l);
  PutBigEndian32(block.data() + 4, r);
}

void DecipherEcb(const std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block) {
  CheckContext(context);
  std::uint32_t l = BigEndian32(block.data());
  std::uint32_t r = BigEndian32(block.data() + 4);
  Decipher(context.data(), l, r);
  PutBigEndian32(block.data(), l);
  PutBigEndian32(block.data() + 4, r);
}

}  // namespace koralt::blowfish
