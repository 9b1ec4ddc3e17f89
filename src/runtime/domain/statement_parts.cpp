#include "runtime/domain/statement_parts.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

namespace tessoradb::runtime {

StatementText::StatementText(std::string text) {
  if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
}

const std::string& StatementText::empty_text() noexcept {
  static const std::string kEmpty;
  return kEmpty;
}

std::ostream& operator<<(std::ostream& out, const StatementText& text) {
  return out << text.str();
}

StatementParams::StatementParams(std::span<const std::uint8_t> bytes) : inline_{} {
  if (bytes.size() > kInline) {
    heap_ = new std::uint8_t[bytes.size()];
    std::memcpy(heap_, bytes.data(), bytes.size());
  } else if (!bytes.empty()) {
    std::memcpy(inline_, bytes.data(), bytes.size());
  }
  size_ = bytes.size();
}

StatementParams::StatementParams(StatementParams&& other) noexcept : inline_{} {
  if (other.on_heap()) {
    heap_ = std::exchange(other.heap_, nullptr);
  } else {
    std::memcpy(inline_, other.inline_, kInline);
  }
  size_ = std::exchange(other.size_, 0);
}

StatementParams& StatementParams::operator=(const StatementParams& other) {
  if (this != &other) *this = StatementParams(other);
  return *this;
}

StatementParams& StatementParams::operator=(StatementParams&& other) noexcept {
  if (this == &other) return *this;
  release();
  if (other.on_heap()) {
    heap_ = std::exchange(other.heap_, nullptr);
  } else {
    std::memcpy(inline_, other.inline_, kInline);
  }
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void StatementParams::release() noexcept {
  if (on_heap()) delete[] heap_;
  size_ = 0;
}

bool StatementParams::equal_bytes(std::span<const std::uint8_t> a,
                                  std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace tessoradb::runtime
