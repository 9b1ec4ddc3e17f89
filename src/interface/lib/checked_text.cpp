/*
 * Remembers one text per thread while a `CheckedText` lives, putting the previous one back on
 * destruction so that they can nest, and recognises it by address and length, not by content.
 */
#include "interface/lib/checked_text.hpp"

#include <utility>

namespace tessoradb::interface {
namespace {

thread_local std::string_view checked_text;

}  // namespace

CheckedText::CheckedText(std::string_view text) noexcept
    : previous_(std::exchange(checked_text, text)) {}

CheckedText::~CheckedText() {
  checked_text = previous_;
}

bool text_already_checked(const void* data, std::uint64_t length) noexcept {
  return data != nullptr && length != 0 && data == checked_text.data() &&
         length == checked_text.size();
}

}  // namespace tessoradb::interface
