// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no associated data:
// the one cipher under everything this system seals. Internal to the wire
// module; callers use `seal`, `open_sealed` and the piece envelope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime::wire::aes_gcm {

inline constexpr std::size_t kTagBytes = 16;
using Tag = std::array<std::uint8_t, kTagBytes>;
// Nonce and tag around every ciphertext.
inline constexpr std::size_t kOverheadBytes = kNonceBytes + kTagBytes;

// Encrypts `plaintext` into `ciphertext` (same length; the two may be the very
// same bytes, for sealing in place) and writes the tag. False when OpenSSL
// fails, which includes inputs above GCM's length limit.
[[nodiscard]] bool encrypt(KeyBytes key, std::span<const std::uint8_t, kNonceBytes> nonce,
                           std::span<const std::uint8_t> plaintext,
                           std::span<std::uint8_t> ciphertext,
                           std::span<std::uint8_t, kTagBytes> tag);

enum class Opened : std::uint8_t {
  Authentic,
  // The tag does not match: wrong key, wrong nonce or altered bytes.
  NotAuthentic,
  // OpenSSL failed before it could judge the tag.
  Failed,
};

// Decrypts `ciphertext` into `plaintext` (same length) and checks the tag.
// Unless the result is `Authentic`, the plaintext bytes must be discarded.
[[nodiscard]] Opened decrypt(KeyBytes key, std::span<const std::uint8_t, kNonceBytes> nonce,
                             std::span<const std::uint8_t> ciphertext,
                             std::span<const std::uint8_t, kTagBytes> tag,
                             std::span<std::uint8_t> plaintext);

}  // namespace tessoradb::runtime::wire::aes_gcm
