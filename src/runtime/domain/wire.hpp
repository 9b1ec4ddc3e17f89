// Byte-level primitives of everything stored remotely: SHA-256 names,
// HMAC-SHA-256, the piece envelope (zstd, optionally sealed with
// AES-256-GCM), sealing of other byte strings, key identities and canonical
// Base64. Pure: no state beyond a per-call compression context, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tessoradb::runtime::wire {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 of the bytes.
Sha256 sha256(std::span<const std::uint8_t> bytes);
// The SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// 32 bytes as 64 lowercase hexadecimal characters, high nibble first.
std::string lower_hex(std::span<const std::uint8_t, 32> bytes);
// HMAC-SHA-256 (RFC 2104) under a 32-byte key.
Sha256 hmac_sha256(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message);

}  // namespace tessoradb::runtime::wire
