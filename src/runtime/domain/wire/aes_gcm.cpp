#include "runtime/domain/wire/aes_gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <memory>

namespace tessoradb::runtime::wire::aes_gcm {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// EVP's update calls take an int length; longer inputs go in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// Runs `update` over `in` slice by slice, writing to the same offsets of
// `out`. GCM is a stream mode, so each slice yields exactly its own length.
template <class Update>
bool update_all(EVP_CIPHER_CTX* context, Update update, std::span<const std::uint8_t> in,
                std::span<std::uint8_t> out) {
  for (std::size_t offset = 0; offset < in.size();) {
    const std::size_t slice = std::min(kMaxSlice, in.size() - offset);
    int written = 0;
    if (update(context, out.data() + offset, &written, in.data() + offset,
               static_cast<int>(slice)) != 1 ||
        static_cast<std::size_t>(written) != slice) {
      return false;
    }
    offset += slice;
  }
  return true;
}

}  // namespace

bool encrypt(KeyBytes key, std::span<const std::uint8_t, kNonceBytes> nonce,
             std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext,
             std::span<std::uint8_t, kTagBytes> tag) {
  assert(ciphertext.size() == plaintext.size());
  const CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  // GCM produces nothing at the end; the scratch only keeps OpenSSL's
  // output pointer valid.
  std::array<std::uint8_t, 16> scratch{};
  int final_bytes = 0;
  // 12 bytes is GCM's default nonce length, so no length control is needed.
  return EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) ==
             1 &&
         update_all(context.get(), EVP_EncryptUpdate, plaintext, ciphertext) &&
         EVP_EncryptFinal_ex(context.get(), scratch.data(), &final_bytes) == 1 &&
         final_bytes == 0 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                             tag.data()) == 1;
}

Opened decrypt(KeyBytes key, std::span<const std::uint8_t, kNonceBytes> nonce,
               std::span<const std::uint8_t> ciphertext,
               std::span<const std::uint8_t, kTagBytes> tag, std::span<std::uint8_t> plaintext) {
  assert(ciphertext.size() == plaintext.size());
  const CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return Opened::Failed;
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  Tag expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !update_all(context.get(), EVP_DecryptUpdate, ciphertext, plaintext) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1) {
    return Opened::Failed;
  }
  std::array<std::uint8_t, 16> scratch{};
  int final_bytes = 0;
  if (EVP_DecryptFinal_ex(context.get(), scratch.data(), &final_bytes) != 1)
    return Opened::NotAuthentic;
  return Opened::Authentic;
}

}  // namespace tessoradb::runtime::wire::aes_gcm
