// Lowercase hexadecimal: the one spelling of every digest, transaction id and
// stored name this system writes. One table and one reader, so that no two
// places can come to disagree on what a hex digit is.
#pragma once

namespace tessoradb::runtime::lower_hex {

inline constexpr char kDigits[] = "0123456789abcdef";

// The value of a lowercase hex digit; -1 for any other character, upper case
// included, since a name spelled otherwise is another name.
constexpr int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace tessoradb::runtime::lower_hex
