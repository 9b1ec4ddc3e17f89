// UTF-8 validation shared by every decoder that accepts text from bytes, and
// the scalar-at-a-time reading and writing of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tessoradb::runtime {

// Length of the valid UTF-8 sequence starting at `bytes[0]` (1 to 4), or 0 if
// the bytes there do not begin a well-formed scalar (overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are refused).
std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes) noexcept;

// Whether all the bytes form well-formed UTF-8.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
// The text of a refusal of `what` for bytes that are not UTF-8.
std::string not_utf8_text(std::string_view what);

// The text with each maximal run of bytes that does not begin a well-formed
// sequence replaced by one U+FFFD; valid text comes back unchanged.
std::string repaired_utf8(std::string text);

// The bytes as text, each maximal subpart of an ill-formed sequence (the
// longest start of a well-formed sequence that the bytes hold, or else one
// byte) replaced by one U+FFFD, as Unicode recommends for a host's view of
// foreign text; valid text comes back unchanged.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// The scalar at byte `at` of `text` (`at` < size) and its length in bytes;
// bytes that do not begin a well-formed sequence read as U+FFFD, one byte
// long, so a walk over any text always moves forward.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t at) noexcept;
// Appends the scalar `point` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t point);

}  // namespace tessoradb::runtime
