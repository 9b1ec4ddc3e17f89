/*
 * Manages the shared storage behind recorded statements: a counted block for SQL text, and a
 * counted loan over binding bytes that a caller still owns. The holder that drops the last share
 * deletes the block. A loan first shows the caller's runs; join copies them into one piece under a
 * mutex and switches the view atomically, and both bytes and settle go through it. The lender has
 * to settle before its bytes change or go.
 */
#include "runtime/domain/statement_parts.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

namespace tessoradb::runtime {

StatementText::StatementText(std::string text) {
  // Empty text allocates nothing and stays a null pointer, which str answers with empty_text.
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

ParamsLoan::ParamsLoan(std::vector<Run> runs, std::vector<std::uint8_t> kept) noexcept
    : lent_(std::move(runs)),
      kept_(std::move(kept)),
      lent_view_(lent_),
      size_(0),
      view_(&lent_view_),
      joined_view_(&joined_, 1) {
  for (const Run run : lent_) size_ += run.size();
}

ParamsLoan* ParamsLoan::lend(std::span<const std::uint8_t> bytes) {
  return new ParamsLoan({bytes}, {});
}

ParamsLoan* ParamsLoan::lend_runs(std::vector<Run> runs, std::vector<std::uint8_t> kept) {
  return new ParamsLoan(std::move(runs), std::move(kept));
}

bool ParamsLoan::join() const noexcept {
  const std::lock_guard lock(joining_);
  // Joined before, or left empty when that found no memory.
  if (view_.load(std::memory_order_relaxed) == &joined_view_) return copy_ != nullptr;
  // At least one byte is asked for, so that a non-null copy_ marks success even when the size is
  // 0.
  copy_ = new (std::nothrow) std::uint8_t[size_ == 0 ? 1 : size_];
  if (copy_ == nullptr) {
    joined_ = {};
    view_.store(&joined_view_, std::memory_order_release);
    return false;
  }
  std::size_t at = 0;
  for (const Run run : *view_.load(std::memory_order_relaxed)) {
    if (!run.empty()) std::memcpy(copy_ + at, run.data(), run.size());
    at += run.size();
  }
  joined_ = {copy_, size_};
  // Stored last and with release: a reader that loads this view with acquire also sees joined_ and
  // the copied bytes.
  view_.store(&joined_view_, std::memory_order_release);
  return true;
}

std::span<const std::uint8_t> ParamsLoan::bytes() const noexcept {
  const std::span<const Run> now = runs();
  if (now.size() == 1) return now.front();
  if (now.empty()) return {};
  join();
  // One run is there even if join failed; it is empty then.
  return runs().front();
}

bool ParamsLoan::settle() noexcept {
  // With no viewer beside the lender nobody will read the bytes later, and an earlier copy already
  // replaces them.
  if (copy_ != nullptr || !viewed()) return true;
  return join();
}

bool StatementParams::equal_runs(std::span<const ParamsLoan::Run> a,
                                 std::span<const ParamsLoan::Run> b) noexcept {
  std::size_t a_size = 0;
  std::size_t b_size = 0;
  for (const ParamsLoan::Run run : a) a_size += run.size();
  for (const ParamsLoan::Run run : b) b_size += run.size();
  if (a_size != b_size) return false;
  // Walks both lists at once, comparing as much as the shorter of the two
  // current runs holds.
  ParamsLoan::Run left;
  ParamsLoan::Run right;
  while (true) {
    // Empty runs are skipped here. Runs of 3 and 5 bytes against 6 and 2 are compared in steps of
    // 3, 3 and 2.
    while (left.empty() && !a.empty()) {
      left = a.front();
      a = a.subspan(1);
    }
    while (right.empty() && !b.empty()) {
      right = b.front();
      b = b.subspan(1);
    }
    if (left.empty() || right.empty()) return left.empty() && right.empty();
    const std::size_t length = std::min(left.size(), right.size());
    if (std::memcmp(left.data(), right.data(), length) != 0) return false;
    left = left.subspan(length);
    right = right.subspan(length);
  }
}

void ParamsLoan::let_go() noexcept {
  // The last holder deletes: every other holder's reads happen before.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::ostream& operator<<(std::ostream& out, const StatementText& text) {
  return out << text.str();
}

}  // namespace tessoradb::runtime
