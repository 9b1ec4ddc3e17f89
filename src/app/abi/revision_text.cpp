/*
 * Converts revision bytes to hexadecimal text and back, two characters to a byte, so that parsing
 * a formatted revision returns the same bytes.
 */
#include "app/abi/revision_text.hpp"

#include "app/abi/abi_errors.hpp"

namespace tessoradb::app::abi {

namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

// The value of one hexadecimal character, or -1.
int digit_value(char character) noexcept {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

}  // namespace

Result<RevisionBytes> parse_revision_text(std::string_view text) {
  RevisionBytes revision{};
  // The exact length is checked first, which keeps both reads in the loop inside the text.
  if (text.size() != 2 * revision.size()) return std::unexpected(revision_text_wrong_length());
  for (std::size_t index = 0; index < revision.size(); ++index) {
    const int high = digit_value(text[2 * index]);
    const int low = digit_value(text[2 * index + 1]);
    // Bytes decoded so far are in a local and are dropped here, so a caller never sees half a
    // revision.
    if (high < 0 || low < 0) return std::unexpected(revision_text_not_hexadecimal());
    // For example, "3f" gives 3 and 15, and 3 << 4 | 15 is 63.
    revision[index] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return revision;
}

std::string format_revision_text(const RevisionBytes& revision) {
  std::string text;
  text.reserve(2 * revision.size());
  for (const std::uint8_t byte : revision) {
    // The high half comes first, as the parser expects: 63 is written as '3' and then 'f'.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace tessoradb::app::abi
