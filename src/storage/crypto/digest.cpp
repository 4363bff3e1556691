#include "storage/crypto/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace koralt {
namespace {

// The MD5 implementation is fetched once and each thread keeps one digest
// context: every record posted is hashed, and fetching per call costs more
// than hashing a record.
struct TMd5Context {
  EVP_MD* Md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* Context = EVP_MD_CTX_new();
  ~TMd5Context() {
    EVP_MD_CTX_free(Context);
    EVP_MD_free(Md);
  }
};

}  // namespace

Md5Digest Md5(std::span<const std::uint8_t> bytes) {
  thread_local TMd5Context md5;
  Md5Digest digest{};
  unsigned int length = 0;
  if (md5.Md == nullptr || md5.Context == nullptr || EVP_DigestInit_ex2(md5.Context, md5.Md, nullptr) != 1 ||
      EVP_DigestUpdate(md5.Context, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(md5.Context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("MD5 digest unavailable");
  }
  return digest;
}

Md5Digest Md5(std::string_view text) {
  return Md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace koralt
