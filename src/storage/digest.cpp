/*
 * Computes MD5 digests through OpenSSL's one-shot EVP_Digest. The text overload passes the
 * string's bytes unchanged to the byte overload, and an OpenSSL failure or a digest of unexpected
 * length throws std::runtime_error.
 */
#include "storage/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace koralt {

Md5Digest Md5(std::span<const std::uint8_t> bytes) {
  Md5Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("MD5 digest unavailable");
  }
  return digest;
}

Md5Digest Md5(std::string_view text) {
  return Md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace koralt
