/*
 * Turns literals written in tests into byte vectors, either character by character or from pairs
 * of hexadecimal digits, throwing on malformed hexadecimal.
 */
#include "support/test_support.hpp"

#include <stdexcept>

namespace tessoradb::test {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
  };
  std::vector<std::uint8_t> out;
  // -1 means no half-read byte: in "1f", '1' sets high to 1, then 'f' yields 1 * 16 + 15 = 31.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits");
  return out;
}

}  // namespace tessoradb::test
