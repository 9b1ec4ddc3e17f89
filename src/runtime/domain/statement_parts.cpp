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

StatementParams& StatementParams::operator=(const StatementParams& other) {
  if (this != &other) *this = StatementParams(other);
  return *this;
}

}  // namespace tessoradb::runtime
