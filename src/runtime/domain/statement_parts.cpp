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

}  // namespace tessoradb::runtime
