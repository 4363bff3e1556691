#include "storage/crypto/digest.h"

#include <nettle/md5.h>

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

}  // namespace koralt
