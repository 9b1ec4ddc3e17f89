// A revision's 32 raw bytes and its 64-character hexadecimal text. Written
// in lowercase; read in either case, with nothing else around the digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app::abi {

using RevisionBytes = std::array<std::uint8_t, 32>;

// The bytes of a text of exactly 64 hexadecimal characters; the text is
// read as bytes (no UTF-8 check).
Result<RevisionBytes> parse_revision_text(std::string_view text);

// The 64 lowercase characters, high four bits first.
std::string format_revision_text(const RevisionBytes& revision);

}  // namespace tessoradb::app::abi
