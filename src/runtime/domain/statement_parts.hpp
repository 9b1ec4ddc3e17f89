// The two parts of a recorded statement, held so that recording one costs no
// heap block of its own in the common case: a transaction of many statements
// records each of them with its change summaries, and every value then kept
// apart would be allocated and later freed one by one.
// - `StatementText`: the SQL text, immutable and shared by its copies, so
//   that a statement run again and again refers to one copy of its text.
// - `StatementParams`: the encoded bindings, kept in place up to a few dozen
//   bytes (the header and a couple of small values) and on the heap beyond.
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
#include <span>
#include <string>
#include <string_view>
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

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return size() == 0; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size(); }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_.bytes(); }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const StatementParams& a, const StatementParams& b) noexcept {
    return equal_bytes(a.bytes(), b.bytes());
  }
  friend bool operator==(const StatementParams& a, const std::vector<std::uint8_t>& b) noexcept {
    return equal_bytes(a.bytes(), b);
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

  using Bytes = InlineBytes<std::uint8_t, kInline, std::uint32_t>;
  explicit StatementParams(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}

  Bytes bytes_;
};
static_assert(sizeof(StatementParams) == 24);

}  // namespace tessoradb::runtime
