/*
 * Classifies single code points as white space or invisible, and trims white space from both ends
 * of a UTF-8 text. Trimming decodes the text one scalar at a time and asks the white space test
 * about each; the invisible test is a separate lookup in a table of inclusive ranges.
 */
#include "runtime/domain/unicode_text.hpp"

#include <algorithm>
#include <array>

#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The general categories Cc, Cf, Zl and Zp.
constexpr std::array<CodePointRange, 23> kInvisible{{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

}  // namespace

bool is_unicode_white_space(char32_t point) noexcept {
  return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
         point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
         point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
}

bool is_unicode_invisible(char32_t point) noexcept {
  return std::any_of(kInvisible.begin(), kInvisible.end(), [&](const CodePointRange& range) {
    return point >= range.first && point <= range.last;
  });
}

std::string trimmed_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // A malformed byte decodes as U+FFFD, which is not white space, so it stops the trimming and
    // stays in the result.
    const auto [point, length] = decode_utf8_at(text, begin);
    if (!is_unicode_white_space(point)) break;
    begin += length;
  }
  std::size_t end = begin;
  // Walks forward and moves `end` only past scalars that are not white space, so inner spaces
  // survive: "a b " takes `end` to 1, then 3, and the last space leaves it there. An all-white
  // text keeps `end` equal to `begin` and gives an empty string.
  for (std::size_t at = begin; at < text.size();) {
    const auto [point, length] = decode_utf8_at(text, at);
    at += length;
    if (!is_unicode_white_space(point)) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace tessoradb::runtime
