// The two parts of a recorded statement, held so that recording one costs no
// heap block of its own in the common case: a transaction of many statements
// records each of them with its change summaries, and every value then kept
// apart would be allocated and later freed one by one.
// - `StatementText`: the SQL text, immutable and shared by its copies, so
//   that a statement run again and again refers to one copy of its text.
// - `StatementParams`: the encoded bindings, kept in place up to a few dozen
//   bytes (the header and a couple of small values) and on the heap beyond,
//   or viewed where a caller lent them for its call (`ParamsLoan`).
// Both compare by content. Pure values: no I/O; a shared text may be read
// from several threads, as any const value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/domain/inline_bytes.hpp"

namespace tessoradb::runtime {

class StatementText {
 public:
  StatementText() noexcept = default;
  // Implicit: statements are written with their text.
  StatementText(std::string text);
  StatementText(const char* text) : StatementText(std::string(text)) {}
  explicit StatementText(std::string_view text) : StatementText(std::string(text)) {}

  StatementText(const StatementText& other) noexcept : text_(other.text_) { hold(); }
  StatementText(StatementText&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  StatementText& operator=(const StatementText& other) noexcept {
    // Read first: `let_go` empties this, which may be `other`.
    Shared* const held = other.text_;
    other.hold();
    let_go();
    text_ = held;
    return *this;
  }
  StatementText& operator=(StatementText&& other) noexcept {
    if (this != &other) {
      let_go();
      text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
  }
  ~StatementText() { let_go(); }

  const std::string& str() const noexcept { return text_ ? text_->text : empty_text(); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }
  std::size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return str().empty(); }
  const char* data() const noexcept { return str().data(); }

  // Copies of one text are equal without a look inside.
  friend bool operator==(const StatementText& a, const StatementText& b) noexcept {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const StatementText& a, const std::string& b) noexcept {
    return a.str() == b;
  }
  friend bool operator==(const StatementText& a, std::string_view b) noexcept {
    return std::string_view(a.str()) == b;
  }
  friend bool operator==(const StatementText& a, const char* b) noexcept {
    return std::string_view(a.str()) == std::string_view(b);
  }
  // The text as it is, for messages and test output.
  friend std::ostream& operator<<(std::ostream& out, const StatementText& text);

 private:
  // The text and its count of holders, in one block. One pointer rather
  // than a `std::shared_ptr`'s two: a recipe holds a text for every
  // statement it records (public_call_cost_bench BM_TransactionOfInserts).
  struct Shared {
    std::atomic<std::size_t> references{1};
    const std::string text;
  };

  static const std::string& empty_text() noexcept;
  void hold() const noexcept {
    if (text_) text_->references.fetch_add(1, std::memory_order_relaxed);
  }
  void let_go() noexcept;

  // Null for the empty text.
  Shared* text_ = nullptr;
};

// Encoded bindings a caller lends for one call: a statement recorded during
// the call may view them rather than copy them (a large value's bytes are
// then not written a second time), and when the call ends `settle` gives
// every statement still recorded a copy of its own. Shared by its lender
// and the statements viewing it; the last of them frees it.
//
// The bytes may be lent as several runs (`lend_runs`): a large value's
// bytes stay where the host has them, between the encoding's other bytes,
// which the loan keeps. Every run but the last is a multiple of 3 bytes
// long, so that the base64 texts of the runs, joined, are the text of the
// whole: a record writer encodes them run by run and never joins them.
class ParamsLoan {
 public:
  using Run = std::span<const std::uint8_t>;

  // The lender's share; `let_go` ends it.
  static ParamsLoan* lend(std::span<const std::uint8_t> bytes);
  // The same over `runs` (each but the last a multiple of 3 bytes long),
  // which may view `kept`: the loan keeps it until it is freed.
  static ParamsLoan* lend_runs(std::vector<Run> runs, std::vector<std::uint8_t> kept);

  std::size_t size() const noexcept {
    return view_.load(std::memory_order_acquire) == &joined_view_ ? joined_.size() : size_;
  }
  // The bytes as runs in order, one run once they were joined or copied.
  std::span<const Run> runs() const noexcept { return *view_.load(std::memory_order_acquire); }
  // The bytes in one piece: runs are joined into a copy of the loan's own
  // the first time (a reader that needs them whole; the record writers do
  // not). Without memory for it, empty bytes, which no reader takes for
  // bindings.
  std::span<const std::uint8_t> bytes() const noexcept;
  // Whether a statement views these bytes beside the lender.
  bool viewed() const noexcept { return references_.load(std::memory_order_acquire) > 1; }
  // Called by the lender before the lent bytes may change or go: when a
  // statement still views them (one recorded in a transaction left open),
  // the loan copies them, and every viewer reads the copy from then on.
  // Without memory for the copy the viewers are left with empty bytes,
  // which no reader takes for bindings; false then. Viewers on other
  // threads must not read during the call.
  bool settle() noexcept;

  void hold() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  void let_go() noexcept;

 private:
  ParamsLoan(std::vector<Run> runs, std::vector<std::uint8_t> kept) noexcept;
  ~ParamsLoan() { delete[] copy_; }

  // Makes the copy the one run readers see; false without memory for it.
  bool join() const noexcept;

  std::atomic<std::size_t> references_{1};
  const std::vector<Run> lent_;
  const std::vector<std::uint8_t> kept_;
  const std::span<const Run> lent_view_;
  std::size_t size_;
  // What readers see: `lent_view_`, or `joined_view_` over the copy.
  mutable std::atomic<const std::span<const Run>*> view_;
  mutable std::mutex joining_;
  mutable std::uint8_t* copy_ = nullptr;
  mutable Run joined_;
  mutable std::span<const Run> joined_view_;
};

// The lender's side of a `ParamsLoan`, settled and let go when it ends;
// empty until `lend`.
class LentParams {
 public:
  LentParams() noexcept = default;
  explicit LentParams(std::span<const std::uint8_t> bytes) { lend(bytes); }
  ~LentParams() { end(); }
  LentParams(const LentParams&) = delete;
  LentParams& operator=(const LentParams&) = delete;

  // Lends `bytes`, ending the loan made before, if any.
  ParamsLoan& lend(std::span<const std::uint8_t> bytes) {
    end();
    loan_ = ParamsLoan::lend(bytes);
    return *loan_;
  }
  // Takes over the lender's share of `loan`, ending the loan made before.
  ParamsLoan& adopt(ParamsLoan& loan) noexcept {
    end();
    loan_ = &loan;
    return loan;
  }
  // Settles the loan and lets it go; the lender is empty again.
  void end() noexcept {
    if (loan_ == nullptr) return;
    loan_->settle();
    std::exchange(loan_, nullptr)->let_go();
  }
  bool lending() const noexcept { return loan_ != nullptr; }
  ParamsLoan& loan() const noexcept { return *loan_; }

 private:
  ParamsLoan* loan_ = nullptr;
};

class StatementParams {
 public:
  StatementParams() noexcept = default;
  // Implicit: bindings are encoded into a byte vector first.
  StatementParams(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  StatementParams(const std::vector<std::uint8_t>& bytes)
      : StatementParams(std::span<const std::uint8_t>(bytes)) {}
  StatementParams(std::initializer_list<std::uint8_t> bytes)
      : StatementParams(std::span<const std::uint8_t>(bytes.begin(), bytes.size())) {}

  // `length` bytes written in place by `fill(std::span<std::uint8_t>)`,
  // which must not throw: a large binding's bytes are then written once.
  template <class Fill>
  static StatementParams written(std::size_t length, Fill&& fill) {
    return StatementParams(Bytes(length, std::forward<Fill>(fill)));
  }
  // The loan's bytes, viewed rather than copied; copies share the view.
  static StatementParams lent(ParamsLoan& loan) noexcept {
    loan.hold();
    return StatementParams(Bytes::empty_with_word(&loan));
  }

  StatementParams(const StatementParams& other) : bytes_(other.bytes_) { share_loan(other); }
  StatementParams(StatementParams&& other) noexcept = default;
  StatementParams& operator=(const StatementParams& other) {
    if (this != &other) *this = StatementParams(other);
    return *this;
  }
  StatementParams& operator=(StatementParams&& other) noexcept {
    if (this != &other) {
      let_go_loan();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~StatementParams() { let_go_loan(); }

  // The bytes in one piece: lent runs are joined (see `ParamsLoan`).
  const std::uint8_t* data() const noexcept { return bytes().data(); }
  std::size_t size() const noexcept {
    const ParamsLoan* loan = this->loan();
    return loan ? loan->size() : bytes_.bytes().size();
  }
  bool empty() const noexcept { return size() == 0; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size(); }
  std::span<const std::uint8_t> bytes() const noexcept {
    const ParamsLoan* loan = this->loan();
    return loan ? loan->bytes() : bytes_.bytes();
  }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
  // The bytes as runs in order, one unless they were lent in several; each
  // but the last a multiple of 3 bytes long (see `ParamsLoan`).
  template <class Visit>
  void for_each_run(Visit&& visit) const {
    with_runs([&visit](std::span<const ParamsLoan::Run> runs) {
      for (const ParamsLoan::Run run : runs) visit(run);
    });
  }
  // Whether these view bytes lent for a call.
  bool is_lent() const noexcept { return loan() != nullptr; }

  // Run by run: lent runs are never joined to be compared.
  friend bool operator==(const StatementParams& a, const StatementParams& b) noexcept {
    // A recipe writer compares the entries of a long transaction, none lent.
    if (a.loan() == nullptr && b.loan() == nullptr) {
      return equal_bytes(a.bytes_.bytes(), b.bytes_.bytes());
    }
    if (a.loan() == b.loan()) return true;
    return a.with_runs([&b](std::span<const ParamsLoan::Run> left) {
      return b.with_runs(
          [left](std::span<const ParamsLoan::Run> right) { return equal_runs(left, right); });
    });
  }
  friend bool operator==(const StatementParams& a, const std::vector<std::uint8_t>& b) noexcept {
    if (a.loan() == nullptr) return equal_bytes(a.bytes_.bytes(), b);
    const ParamsLoan::Run right(b);
    return a.with_runs([&right](std::span<const ParamsLoan::Run> left) {
      return equal_runs(left, std::span(&right, 1));
    });
  }

 private:
  // Bytes up to this many are held in place: the header and one integer
  // (18 bytes), as nearly every statement of a long transaction binds, and
  // the empty bindings (9) of its change summaries. The object takes 24
  // bytes, a recorded statement 32 (chosen by public_call_cost_bench
  // BM_TransactionOfInserts when a transaction recorded three statements
  // for each INSERT; its change summaries are marks now, but each INSERT's
  // own entry still faults in fresh memory).
  static constexpr std::size_t kInline = 20;

  static bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  static bool equal_runs(std::span<const ParamsLoan::Run> a,
                         std::span<const ParamsLoan::Run> b) noexcept;
  template <class Visit>
  auto with_runs(Visit&& visit) const
      -> std::invoke_result_t<Visit&, std::span<const ParamsLoan::Run>> {
    if (const ParamsLoan* loan = this->loan()) return visit(loan->runs());
    const ParamsLoan::Run whole = bytes_.bytes();
    return visit(std::span<const ParamsLoan::Run>(&whole, 1));
  }

  using Bytes = InlineBytes<std::uint8_t, kInline, std::uint32_t>;
  explicit StatementParams(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}

  // Lent bytes are held as empty bytes carrying their loan.
  ParamsLoan* loan() const noexcept { return static_cast<ParamsLoan*>(bytes_.word()); }
  void share_loan(const StatementParams& other) noexcept {
    if (ParamsLoan* loan = other.loan()) {
      loan->hold();
      bytes_ = Bytes::empty_with_word(loan);
    }
  }
  void let_go_loan() noexcept {
    if (ParamsLoan* loan = this->loan()) {
      bytes_ = Bytes();
      loan->let_go();
    }
  }

  Bytes bytes_;
};
static_assert(sizeof(StatementParams) == 24);

}  // namespace tessoradb::runtime
