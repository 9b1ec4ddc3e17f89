/*
 * Wraps an OpenSSL digest context: the constructor starts it, `update` feeds it and `finish` takes
 * the 32-byte result.
 */
#include "runtime/storage/streaming_sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace tessoradb::runtime {

struct StreamingSha256::Context {
  EVP_MD_CTX* md = nullptr;
  // Freeing null does nothing, so this also serves a constructor that threw before `md` was set.
  ~Context() { EVP_MD_CTX_free(md); }
};

StreamingSha256::StreamingSha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

// Defaulted here, where `Context` is complete, as the unique_ptr must be able to delete it.
StreamingSha256::~StreamingSha256() = default;

void StreamingSha256::update(std::span<const std::uint8_t> bytes) {
  // SHA-256 itself cannot fail; OpenSSL reports only a broken context.
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

Digest StreamingSha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, out.data(), &length) != 1 || length != out.size()) {
    throw std::bad_alloc();
  }
  return Digest::from_bytes(out);
}

}  // namespace tessoradb::runtime
