/*
 * Seals a byte string into a single buffer and opens it again, with a nonce computed from the
 * content. Opening cuts out the same nonce, ciphertext and tag that sealing laid down. With no
 * name to derive the nonce from, it can compare nonces only after decryption, unlike
 * `decode_piece`.
 */
#include "runtime/domain/wire/sealing.hpp"

#include <algorithm>

#include "runtime/domain/wire/aes_gcm.hpp"

namespace tessoradb::runtime::wire {
namespace {

std::unexpected<WireError> corrupt(std::string text) {
  return std::unexpected(WireError::wrong_key_or_corrupt(std::move(text)));
}

}  // namespace

WireResult<std::vector<std::uint8_t>> seal(KeyBytes key, std::span<const std::uint8_t> plaintext) {
  const Nonce nonce = content_nonce(key, plaintext);
  // For 100 bytes of plaintext this is 128: the nonce at 0, the ciphertext at 12 and the tag at
  // 112.
  std::vector<std::uint8_t> sealed(plaintext.size() + aes_gcm::kOverheadBytes);
  const std::span<std::uint8_t> out(sealed);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  if (!aes_gcm::encrypt(key, nonce, plaintext, out.subspan(kNonceBytes, plaintext.size()),
                        out.last<aes_gcm::kTagBytes>())) {
    return std::unexpected(WireError::crypto());
  }
  return sealed;
}

WireResult<std::vector<std::uint8_t>> open_sealed(KeyBytes key,
                                                  std::span<const std::uint8_t> sealed) {
  // Keeps the subtraction below from wrapping. Exactly 28 bytes are accepted, which is what
  // sealing an empty string gives.
  if (sealed.size() < aes_gcm::kOverheadBytes) return corrupt("ciphertext is truncated");
  const auto nonce = sealed.first<kNonceBytes>();
  const auto ciphertext = sealed.subspan(kNonceBytes, sealed.size() - aes_gcm::kOverheadBytes);
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  switch (aes_gcm::decrypt(key, nonce, ciphertext, sealed.last<aes_gcm::kTagBytes>(), plaintext)) {
    case aes_gcm::Opened::Authentic: break;
    case aes_gcm::Opened::NotAuthentic: return corrupt("authentication failed");
    case aes_gcm::Opened::Failed: return std::unexpected(WireError::crypto());
  }
  // Only now is the plaintext known, and with it the nonce it must carry.
  const Nonce expected = content_nonce(key, plaintext);
  if (!std::equal(nonce.begin(), nonce.end(), expected.begin())) {
    return corrupt("nonce is not canonical");
  }
  return plaintext;
}

}  // namespace tessoradb::runtime::wire
