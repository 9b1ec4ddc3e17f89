// The bucket's two mutable cells: the head, which names the current published
// revision, and the floor, which names the oldest revision still retained.
// Each cell is read and replaced whole, so its bytes are its identity: the
// head is written in its one canonical-JSON form and the floor as the bare
// 64 digest characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

// Cleaning while a garbage collection holds the bucket.
enum class HeadState : std::uint8_t {
  Open = 0,
  Cleaning = 1,
};

// "open" or "cleaning".
std::string_view head_state_text(HeadState state) noexcept;

struct Head {
  Digest revision;
  // Tenure counter; on the wire at most 2^63 - 1.
  std::uint64_t epoch = 0;
  HeadState state = HeadState::Open;
  // The ancestry proof object of `revision`, when the head names one.
  std::optional<Digest> ancestry_proof;

  bool operator==(const Head&) const = default;
};

namespace wire_records {

// The head record; "ancestry_proof" is written only when present. Refuses an
// epoch above 2^63 - 1.
WireResult<std::vector<std::uint8_t>> encode_head(const Head& head);

// Refusals: the canonical reader's; not an object of exactly its members; a
// state that is not a non-empty string or not a known state; the digest
// reader's for the revision and the ancestry proof; an epoch that is not a
// non-negative integer.
WireResult<Head> decode_head(std::span<const std::uint8_t> bytes);

// The 64 ASCII characters of the digest; no quotes, no line end.
std::vector<std::uint8_t> encode_floor(const Digest& revision);

// Refusals: bytes that are not UTF-8, then any text that is not exactly a
// lowercase SHA-256 digest.
WireResult<Digest> decode_floor(std::span<const std::uint8_t> bytes);

}  // namespace wire_records
}  // namespace tessoradb::runtime
