#include "runtime/domain/wire/hashing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <new>

#include "runtime/domain/lower_hex.hpp"

namespace tessoradb::runtime::wire {
namespace {

constexpr std::string_view kKeyIdLabel = "tessoradb-encryption-key-id-v1";
static_assert(kKeyIdLabel.size() == 30);

std::span<const std::uint8_t> ascii_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256 as the default provider implements it, looked up once: naming the
// algorithm on every call has OpenSSL search its provider tables, under a
// lock, for each page a commit hashes. Kept for the life of the process.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// Each thread reuses one digest context, reset by every digest, instead of
// allocating and freeing one per digest.
class ThreadDigestContext {
 public:
  ThreadDigestContext() noexcept : context_(EVP_MD_CTX_new()) {}
  ~ThreadDigestContext() { EVP_MD_CTX_free(context_); }
  ThreadDigestContext(const ThreadDigestContext&) = delete;
  ThreadDigestContext& operator=(const ThreadDigestContext&) = delete;
  EVP_MD_CTX* get() const noexcept { return context_; }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  thread_local ThreadDigestContext context;
  Sha256 digest{};
  unsigned int length = 0;
  // The digest fails only when OpenSSL cannot allocate; that is a panic like
  // any other allocation failure, contained at the boundaries.
  EVP_MD_CTX* md = context.get();
  if (md == nullptr || EVP_DigestInit_ex2(md, sha256_algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(md, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(md, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const Sha256 digest = sha256(bytes);
  return lower_hex(digest);
}

std::string lower_hex(std::span<const std::uint8_t, 32> bytes) {
  std::string text(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = runtime::lower_hex::kDigits[bytes[i] >> 4];
    text[2 * i + 1] = runtime::lower_hex::kDigits[bytes[i] & 0x0f];
  }
  return text;
}

Sha256 hmac_sha256(KeyBytes key, std::span<const std::uint8_t> message) {
  Sha256 mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    throw std::bad_alloc();
  }
  return mac;
}

Nonce deterministic_nonce(KeyBytes key, std::span<const std::uint8_t> message) {
  const Sha256 mac = hmac_sha256(key, message);
  Nonce nonce{};
  std::copy_n(mac.begin(), nonce.size(), nonce.begin());
  return nonce;
}

Nonce content_nonce(KeyBytes key, std::span<const std::uint8_t> plaintext) {
  return deterministic_nonce(key, ascii_bytes(sha256_hex(plaintext)));
}

bool is_lower_sha256_hex(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string encryption_key_id(KeyBytes key) {
  return lower_hex(hmac_sha256(key, ascii_bytes(kKeyIdLabel)));
}

// --- Streaming

struct StreamingSha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

StreamingSha256::StreamingSha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr || EVP_DigestInit_ex2(context_->md, sha256_algorithm(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

StreamingSha256::~StreamingSha256() = default;

void StreamingSha256::update(std::span<const std::uint8_t> bytes) {
  // SHA-256 itself cannot fail; OpenSSL reports only a broken context.
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

Sha256 StreamingSha256::finish() {
  Sha256 out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, out.data(), &length) != 1 || length != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace tessoradb::runtime::wire
