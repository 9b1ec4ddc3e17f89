#include "runtime/domain/statement_parts.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

namespace tessoradb::runtime {

StatementText::StatementText(std::string text) {
  if (!text.empty()) text_ = new Shared{.text = std::move(text)};
}

void StatementText::let_go() noexcept {
  // The last holder deletes: every other holder's reads happen before.
  if (text_ && text_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete text_;
  text_ = nullptr;
}

const std::string& StatementText::empty_text() noexcept {
  static const std::string kEmpty;
  return kEmpty;
}

std::ostream& operator<<(std::ostream& out, const StatementText& text) {
  return out << text.str();
}

}  // namespace tessoradb::runtime
