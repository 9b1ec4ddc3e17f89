// Sealing of byte strings other than pieces (recipe lists): the 12-byte
// nonce, the AES-256-GCM ciphertext (as long as the plaintext) and the
// 16-byte tag, with no associated data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::wire {

// The plaintext sealed under its `content_nonce`: plaintext length + 28
// bytes, equal for equal plaintexts under one key. Failure: `Crypto`.
WireResult<std::vector<std::uint8_t>> seal(KeyBytes key, std::span<const std::uint8_t> plaintext);

// The plaintext of a sealed byte string. Refusals (`WrongKeyOrCorrupt`):
// fewer than 28 bytes; a tag that does not authenticate; an authentic value
// whose nonce is not the deterministic nonce of its plaintext (sealed by
// anything but `seal`).
WireResult<std::vector<std::uint8_t>> open_sealed(KeyBytes key,
                                                  std::span<const std::uint8_t> sealed);

}  // namespace tessoradb::runtime::wire
