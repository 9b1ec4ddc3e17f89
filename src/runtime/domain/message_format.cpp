/*
 * Appends the parts of a message to the caller's string: quoted texts, decimal integers and the
 * template text between placeholders.
 */
#include "runtime/domain/message_format.hpp"

#include <charconv>

namespace tessoradb::runtime {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace tessoradb::runtime

namespace tessoradb::runtime::message_format_detail {

void append_unsigned(std::string& out, std::uint64_t value) {
  // The longest value takes 20 characters, so `to_chars` cannot run out of room and its error code
  // needs no look.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

std::string_view append_until_placeholder(std::string& out, std::string_view rest, bool& found) {
  const std::size_t at = rest.find("{}");
  if (at == std::string_view::npos) {
    found = false;
    out += rest;
    return {};
  }
  found = true;
  out += rest.substr(0, at);
  // Skips both braces: "a{}b" appends "a" and returns "b".
  return rest.substr(at + 2);
}

}  // namespace tessoradb::runtime::message_format_detail
