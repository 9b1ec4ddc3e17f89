#include "runtime/domain/statement_parts.hpp"

#include <algorithm>
#include <cstring>
#include <new>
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

ParamsLoan* ParamsLoan::lend(std::span<const std::uint8_t> bytes) {
  return new ParamsLoan(bytes);
}

bool ParamsLoan::settle() noexcept {
  if (copy_ != nullptr || !viewed()) return true;
  copy_ = new (std::nothrow) std::uint8_t[size_ == 0 ? 1 : size_];
  if (copy_ == nullptr) {
    size_ = 0;
    data_.store(nullptr, std::memory_order_release);
    return false;
  }
  const std::uint8_t* lent = data_.load(std::memory_order_relaxed);
  if (size_ != 0) std::memcpy(copy_, lent, size_);
  data_.store(copy_, std::memory_order_release);
  return true;
}

void ParamsLoan::let_go() noexcept {
  // The last holder deletes: every other holder's reads happen before.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::ostream& operator<<(std::ostream& out, const StatementText& text) {
  return out << text.str();
}

}  // namespace tessoradb::runtime
