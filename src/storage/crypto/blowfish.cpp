#include "storage/crypto/blowfish.h"

// The library marks its low-level Blowfish calls deprecated in favour of its
// provider interface, which cannot hand out the keyed tables.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace koralt::blowfish {
namespace {

constexpr std::size_t kVectorAt = 0;
constexpr std::size_t kChainAt = 8;
constexpr std::size_t kSBoxesAt = 16;
constexpr std::size_t kPArrayAt = kSBoxesAt + 4 * 256 * 4;
constexpr int kRounds = 16;
static_assert(kPArrayAt + (kRounds + 2) * 4 == kContextSize);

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
  std::size_t n = 0;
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
