// The piece envelope: the bytes of a piece object in the bucket, carrying one
// 65,536-byte page named by its SHA-256.
//
//   offset 0  format version, always 2
//   offset 1  flags: bit 0 = the payload is a zstd frame, bit 1 = it is sealed
//   offset 2  payload
//
// Writers produce two forms only: plain (02 01, the page's frame) and sealed
// (02 03, the 12-byte nonce, the AES-256-GCM ciphertext of the frame, its
// 16-byte tag). Readers also accept flags 00 (the page itself) and 02 (the
// sealed page, uncompressed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::wire {

inline constexpr std::uint8_t kPieceFormatVersion = 2;
inline constexpr std::uint8_t kPieceCompressed = 0x01;
inline constexpr std::uint8_t kPieceSealed = 0x02;

// 02 01 followed by `compress_page(page)`.
WireResult<std::vector<std::uint8_t>> encode_plain_piece(std::span<const std::uint8_t> page);

// 02 03, the page's `content_nonce` under the key, then the page's frame
// sealed with AES-256-GCM (ciphertext and tag): the frame's length + 30 bytes.
// Deterministic: one page under one key always gives the same bytes.
WireResult<std::vector<std::uint8_t>> encode_sealed_piece(KeyBytes key,
                                                          std::span<const std::uint8_t> page);

struct PieceFlags {
  bool compressed = false;
  bool sealed = false;
};

// Checks the two header bytes only, in this order: no version byte, a
// version other than 2 (`UnsupportedFormat`), no flags byte, flags above 3,
// no payload. The refusals other than the version are `InvalidPiece`.
WireResult<PieceFlags> validate_piece_envelope(std::span<const std::uint8_t> envelope);

// The page a piece carries, checked against its name. Refusals come in a
// fixed order so that a caller can tell them apart: the name, the header, the
// key and nonce (before any decryption), authentication, the frame, the size
// and finally the page's digest. A sealed piece needs the key; a plaintext
// piece refuses one, since a configured key means every piece must be sealed.
WireResult<std::vector<std::uint8_t>> decode_piece(std::string_view name,
                                                   std::span<const std::uint8_t> envelope,
                                                   std::optional<KeyBytes> key);

}  // namespace tessoradb::runtime::wire
