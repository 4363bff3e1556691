#pragma once

// The engine's built-in table cipher: Blowfish (16 rounds) in CBC mode over
// 8-byte blocks, each block taken as two 32-bit halves read and written most
// significant byte first.
//
// A context is a plain byte image of 4,184 bytes, because the engine hands
// it through the replaceable cipher hooks like any other context:
//
//   offset    0   8  initial vector (all zero)
//   offset    8   8  chaining value
//   offset   16 4096  the four S-boxes, 256 entries of 4 bytes each
//   offset 4112   72  the P-array, 18 entries of 4 bytes each
//
// The S and P entries are in the host's byte order; the context lives only in
// memory and is never written to a file. The published initial tables and the
// key schedule come from the system's crypto library; the rounds run here on
// the context image (the library's own block function works only on its own
// key structure, which would have to be copied for every 8 bytes).
//
// Thread safety: a context holds the chaining state, so one context is used
// by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace koralt::blowfish {

inline constexpr std::size_t kContextSize = 4184;
inline constexpr std::size_t kBlockSize = 8;

// A context keyed with `key` (at least 1 byte; bytes past the 72nd have no
// effect, as in the published schedule) and a zero initial vector.
// REQUIRES: !key.empty() (std::invalid_argument otherwise).
std::vector<std::uint8_t> NewContext(std::span<const std::uint8_t> key);

// One CBC step in place: block := E(block XOR chain); chain := block.
// REQUIRES: context.size() == kContextSize (std::invalid_argument otherwise).
void EncryptBlock(std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block);
// The inverse step: remember the ciphertext; block := D(block) XOR chain;
// chain := the remembered ciphertext.
void DecryptBlock(std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block);
// chain := initial vector.
void Reset(std::vector<std::uint8_t>& context);

// The whole 8-byte blocks of `bytes`, in order, through the steps above; the
// same result as one EncryptBlock or DecryptBlock call per block. Deciphering
// works on up to 32 blocks at a time (CBC decryption does not depend on the
// previous block's result, so their rounds overlap; processors with 512-bit
// or 256-bit vectors look the S-boxes up for 16 or 8 blocks at once); a
// shorter tail is left as it is and the chaining value is not reset.
void EncryptBlocks(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes);
void DecryptBlocks(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes);

// Consecutive units of `unit_size` bytes, each deciphered by itself from
// the initial vector as DecryptBlocks after Reset would (a tail shorter
// than 8 bytes in each unit left as it is), with the blocks of neighbouring
// units deciphered side by side. The chaining value ends reset.
// REQUIRES: unit_size > 0.
void DecryptUnits(std::vector<std::uint8_t>& context, std::span<std::uint8_t> bytes, std::size_t unit_size);

// The widest vector path deciphering may take, as far as the processor has
// it: 2 for 512-bit vectors, 1 for 256-bit ones, 0 for none. All give the
// same bytes; tests use this to check the narrower paths on any processor.
// Applies to the whole process.
void LimitVectorWidth(int widest);

// The bare cipher on one block, without chaining (for checks against the
// published ECB vectors).
void EncipherEcb(const std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block);
void DecipherEcb(const std::vector<std::uint8_t>& context, std::span<std::uint8_t, 8> block);

}  // namespace koralt::blowfish
