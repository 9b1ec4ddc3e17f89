// Message composition: each "{}" of a template is replaced, in order, by the
// text form of the next argument. Integers are written in decimal, texts as
// they are, and any value with a `message()` or `text()` accessor by that
// text. Nothing is quoted, escaped or truncated.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessoradb::runtime {

namespace message_format_detail {

template <class T>
concept HasMessage = requires(const T& value) {
  { value.message() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasText = requires(const T& value) {
  { value.text() } -> std::convertible_to<std::string_view>;
};

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

template <class T>
void append_argument(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>) {
    append_signed(out, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    append_unsigned(out, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, char>) {
    out += value;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (HasMessage<T>) {
    out += std::string_view(value.message());
  } else if constexpr (HasText<T>) {
    out += std::string_view(value.text());
  } else {
    static_assert(sizeof(T) == 0, "no text form for this message argument");
  }
}

// Appends the template up to its next "{}" and returns the rest after it,
// or appends everything and returns an empty view when none is left.
std::string_view append_until_placeholder(std::string& out, std::string_view rest, bool& found);

}  // namespace message_format_detail

// Appends `text` in double quotes with `"` and `\` escaped: how diagnostic
// (debug) forms show texts.
void append_quoted(std::string& out, std::string_view text);

template <class... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  std::string_view rest = pattern;
  [[maybe_unused]] auto substitute = [&](const auto& argument) {
    bool found = false;
    rest = message_format_detail::append_until_placeholder(out, rest, found);
    if (found) message_format_detail::append_argument(out, argument);
  };
  (substitute(args), ...);
  out += rest;
  return out;
}

}  // namespace tessoradb::runtime
