#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"
#include "storage/files/table_journal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORALT_CRC_FOLD 1
#endif

namespace koralt {
namespace {

// CRC-32 tables for eight bytes a step (the zlib polynomial, reflected).
using TCrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr TCrcTables MakeCrcTables() {
  TCrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (std::size_t s = 1; s < 8; ++s) {
    for (std::size_t i = 0; i < 256; ++i) tables[s][i] = (tables[s - 1][i] >> 8) ^ tables[0][tables[s - 1][i] & 0xFF];
  }
  return tables;
}
constexpr TCrcTables kCrcTables = MakeCrcTables();

// The register form (not inverted) of the CRC, eight bytes a step.
std::uint32_t TableCrc(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
  const auto& t = kCrcTables;
  for (; count >= 8; bytes += 8, count -= 8) {
    const std::uint32_t low = le::U32(bytes) ^ crc;
    const std::uint32_t high = le::U32(bytes + 4);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; count > 0; ++bytes, --count) crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef KORALT_CRC_FOLD

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `value` carried 16 bytes forward onto `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold16(__m128i value, __m128i next, __m128i k3k4) {
  const __m128i low = _mm_clmulepi64_si128(value, k3k4, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(value, k3k4, 0x11), next), low);
}

// The register form of the CRC over `count` bytes, a multiple of 16 and at
// least 64, by folding with carry-less multiplication: four 16-byte lanes
// are carried forward 64 bytes a step, folded into one, and reduced to 32
// bits with a Barrett reduction. The constants are powers of x modulo the
// polynomial (bit-reflected) for the folding distances of 64 and 16 bytes
// and for the last reduction, and the polynomial with its Barrett quotient.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t FoldCrc(const std::uint8_t* bytes, std::size_t count,
                                                                std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

  __m128i x1 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(bytes + 16);
  __m128i x3 = Load(bytes + 32);
  __m128i x4 = Load(bytes + 48);
  bytes += 64;
  count -= 64;
  while (count >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k1k2, 0x11), x5), Load(bytes));
    x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k1k2, 0x11), x6), Load(bytes + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k1k2, 0x11), x7), Load(bytes + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k1k2, 0x11), x8), Load(bytes + 48));
    bytes += 64;
    count -= 64;
  }
  // The four lanes into one, then the remaining 16-byte blocks.
  x1 = Fold16(x1, x2, k3k4);
  x1 = Fold16(x1, x3, k3k4);
  x1 = Fold16(x1, x4, k3k4);
  for (; count >= 16; bytes += 16, count -= 16) x1 = Fold16(x1, Load(bytes), k3k4);
  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k5, 0x00), x2);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), poly, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}

#endif

}  // namespace

// The same checksum as zlib's crc32. A commit saves hundreds of records of
// a hundred bytes or so and index pages of a few kilobytes, where zlib's
// setup for each call costs more than its bytes and its byte tables are
// slow: processors with carry-less multiplication fold 64 bytes a step,
// others go eight bytes a step through tables here (zlib's own code is
// faster over many kilobytes).
std::uint32_t JournalChecksum(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
#ifdef KORALT_CRC_FOLD
  if (count >= 64 && CanFold()) {
    const std::size_t folded = count & ~std::size_t{15};
    crc = FoldCrc(bytes, folded, ~crc);
    return ~TableCrc(bytes + folded, count - folded, crc);
  }
#endif
  if (count < 512) return ~TableCrc(bytes, count, ~crc);
  while (count > 0) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(count, 1U << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes, piece));
    bytes += piece;
    count -= piece;
  }
  return crc;
}

}  // namespace koralt
