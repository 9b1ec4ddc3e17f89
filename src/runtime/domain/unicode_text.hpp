// Unicode properties of scalars that the library needs when it shows or
// trims text: which scalars are white space, which ones a reader cannot see.
// Texts are UTF-8; invalid bytes read as U+FFFD (see `decode_utf8_at`).
#pragma once

#include <string>
#include <string_view>

namespace tessoradb::runtime {

// Unicode White_Space.
bool is_unicode_white_space(char32_t point) noexcept;
// Whether the scalar is of the general category Cc, Cf, Zl or Zp: control,
// format and separator characters, which print as nothing or move the line.
bool is_unicode_invisible(char32_t point) noexcept;

// `text` without its leading and trailing Unicode white space.
std::string trimmed_unicode_white_space(std::string_view text);

}  // namespace tessoradb::runtime
