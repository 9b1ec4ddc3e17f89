// Canonical standard Base64 (RFC 4648 alphabet with "+" and "/", padded with
// "="). Every byte string has exactly one accepted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::wire {

std::string standard_base64(std::span<const std::uint8_t> bytes);
// The same text appended to `out`.
void append_standard_base64(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
// The length of the text of `bytes` bytes.
constexpr std::size_t standard_base64_length(std::size_t bytes) noexcept {
  return (bytes + 2) / 3 * 4;
}
// The same text written at `out`, which has room for
// `standard_base64_length(bytes.size())` bytes.
void write_standard_base64(std::span<const std::uint8_t> bytes, std::uint8_t* out) noexcept;

// The bytes of a canonical text: exactly what `standard_base64` produces for
// some byte string. Anything else (missing or misplaced padding, non-zero
// trailing bits, whitespace, line breaks, other alphabets) is
// `InvalidRecord`.
WireResult<std::vector<std::uint8_t>> decode_standard_base64(std::string_view text);

}  // namespace tessoradb::runtime::wire
