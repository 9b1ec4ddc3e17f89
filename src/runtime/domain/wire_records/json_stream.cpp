/*
 * Appends JSON tokens to the caller's buffer, keeping only the state that commas need: the depth,
 * one filled bit for each open container, and whether a name still awaits its value. Value writers
 * call `separate` before their own bytes, while `name` places the comma for the whole member.
 * Nothing is reordered or taken back, so calls must come in output order.
 */
#include "runtime/domain/wire_records/json_stream.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

#include "runtime/domain/wire/base64.hpp"

namespace tessoradb::runtime::wire_records {

void JsonStream::separate() {
  if (after_name_) {
    after_name_ = false;
    return;
  }
  // A value at depth 0 is the root and takes no comma. In [1,2] the 1 finds the bit clear and sets
  // it, and the 2 finds it set and writes the comma.
  if (depth_ > 0) {
    if (filled_[depth_ - 1]) out_.push_back(',');
    filled_[depth_ - 1] = true;
  }
}

void JsonStream::open(char bracket) {
  separate();
  out_.push_back(static_cast<std::uint8_t>(bracket));
  assert(depth_ < filled_.size());
  // The bit is cleared because an earlier sibling at this depth may have left it set.
  filled_[depth_++] = false;
}

void JsonStream::close(char bracket) {
  assert(depth_ > 0 && !after_name_);
  --depth_;
  out_.push_back(static_cast<std::uint8_t>(bracket));
}

void JsonStream::name(std::string_view name) {
  assert(depth_ > 0 && !after_name_);
  // Member names are the writer's own ASCII words, which need no escape.
  assert(std::ranges::all_of(name, [](char c) { return c >= 0x20 && c != '"' && c != '\\'; }));
  // The separator, quotes and colon go out with the name in one append: a
  // record writes a name for nearly every value.
  std::uint8_t framed[kShortName + 4];
  if (name.size() > kShortName) {
    separate();
    out_.push_back('"');
    out_.insert(out_.end(), name.begin(), name.end());
    out_.push_back('"');
    out_.push_back(':');
    after_name_ = true;
    return;
  }
  // The four extra bytes of `framed` hold the comma, two quotes and colon.
  std::size_t length = 0;
  if (filled_[depth_ - 1]) framed[length++] = ',';
  filled_[depth_ - 1] = true;
  framed[length++] = '"';
  std::memcpy(framed + length, name.data(), name.size());
  length += name.size();
  framed[length++] = '"';
  framed[length++] = ':';
  out_.insert(out_.end(), framed, framed + length);
  after_name_ = true;
}

void JsonStream::string(std::string_view text) {
  separate();
  write_json_string(text, out_);
}

bool JsonStream::utf8_string(std::string_view text) {
  separate();
  return write_json_string_if_utf8(text, out_);
}

void JsonStream::base64(std::span<const std::uint8_t> bytes) {
  separate();
  out_.push_back('"');
  if (leaves_out(bytes)) {
    // The offset is taken after the opening quote is out, so it falls between the quotes.
    leave_out(out_.size(), bytes);
  } else {
    wire::append_standard_base64(bytes, out_);
  }
  out_.push_back('"');
}

void JsonStream::integer(std::int64_t value) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out_.insert(out_.end(), digits, written.ptr);
}

void JsonStream::null() {
  separate();
  constexpr std::string_view kNull = "null";
  out_.insert(out_.end(), kNull.begin(), kNull.end());
}

void JsonStream::value(const WireValue& value) {
  separate();
  write_canonical(value, out_);
}

void JsonStream::written(std::span<const std::uint8_t> value) {
  separate();
  out_.insert(out_.end(), value.begin(), value.end());
}

}  // namespace tessoradb::runtime::wire_records
