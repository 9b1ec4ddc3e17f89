// SHA-256 names, HMAC-SHA-256 under a 32-byte key, the deterministic nonces
// derived from it and the public identity of an encryption key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessoradb::runtime::wire {

using Sha256 = std::array<std::uint8_t, 32>;

// An encryption key: exactly 32 bytes, used as the AES-256 key and as the
// HMAC key alike. The configured bytes are the key; nothing is derived.
using KeyBytes = std::span<const std::uint8_t, 32>;
// An encryption key held by value (a configured key kept with the state
// that uses it); `KeyBytes` views one.
using EncryptionKey = std::array<std::uint8_t, 32>;

// The AES-256-GCM nonce of every sealed value.
inline constexpr std::size_t kNonceBytes = 12;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// The SHA-256 of the bytes.
Sha256 sha256(std::span<const std::uint8_t> bytes);

// The SHA-256 of each message, into `digests` (as many as messages). Where
// the processor allows, many messages of one length are hashed side by side,
// one per vector lane, which outruns the processor's own SHA instructions;
// the others go through those instructions two at a time, whatever their
// lengths. The digests are those `sha256` gives.
void sha256_each(std::span<const std::span<const std::uint8_t>> messages,
                 std::span<Sha256> digests);

// SHA-256 over bytes that arrive in pieces, for files read in chunks. The
// result equals `sha256` of the concatenated bytes.
class StreamingSha256 {
 public:
  // Allocation failure of the hashing context is std::bad_alloc.
  StreamingSha256();
  ~StreamingSha256();
  StreamingSha256(const StreamingSha256&) = delete;
  StreamingSha256& operator=(const StreamingSha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Ends the stream; no update may follow.
  Sha256 finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};
// The SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// 32 bytes as 64 lowercase hexadecimal characters, high nibble first.
std::string lower_hex(std::span<const std::uint8_t, 32> bytes);
// HMAC-SHA-256 (RFC 2104) under a 32-byte key.
Sha256 hmac_sha256(KeyBytes key, std::span<const std::uint8_t> message);

// The first 12 bytes of `hmac_sha256(key, message)`.
Nonce deterministic_nonce(KeyBytes key, std::span<const std::uint8_t> message);

// The nonce under which `plaintext` is sealed: the deterministic nonce of the
// 64 ASCII characters of its `sha256_hex`. Equal plaintexts under one key get
// equal nonces, so they seal to equal bytes, and a sealed piece's nonce can be
// checked from its name alone before anything is decrypted.
Nonce content_nonce(KeyBytes key, std::span<const std::uint8_t> plaintext);

// Whether the text is a digest name: exactly 64 characters of 0-9 and a-f.
bool is_lower_sha256_hex(std::string_view text) noexcept;

// The key's public identity: `lower_hex` of the HMAC, under the key, of the
// ASCII text "tessoradb-encryption-key-id-v1". Names the key in revisions
// and branch identities without revealing it.
std::string encryption_key_id(KeyBytes key);

}  // namespace tessoradb::runtime::wire
