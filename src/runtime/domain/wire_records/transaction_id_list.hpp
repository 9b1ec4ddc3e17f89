// The transaction ids a revision lists, kept compactly. Retained history
// keeps every retained revision's list for as long as the revision stays,
// and one round of a long backlog lists a million ids, so an id this
// system draws (32 lowercase hexadecimal digits) is kept as its 16 bytes,
// and its text is rebuilt where a reader needs it. A list holding any
// other id keeps its texts. Byte order is the texts' order in both forms:
// the digits' values rise with their characters.
//
// Also here: the ids of many lists in byte order (what retained history
// looks ids up in) and the ids met so far by a walk (to find a repeat as
// soon as it is read). Pure: no state, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tessoradb::runtime {

// An id of exactly 32 lowercase hexadecimal digits, as its 16 bytes.
using CompactTransactionId = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kCompactIdDigits = 32;

// The id's 16 bytes, when it is 32 lowercase hexadecimal digits.
std::optional<CompactTransactionId> compact_transaction_id(std::string_view text) noexcept;

class TransactionIdList {
 public:
  // The text of one id: viewed in its list, or rebuilt from its bytes.
  // Views of a temporary are refused, as they would dangle.
  class Text {
   public:
    std::string_view view() const& noexcept {
      return text_ != nullptr ? std::string_view(*text_)
                              : std::string_view(digits_.data(), digits_.size());
    }
    std::string_view view() const&& = delete;
    std::string str() const { return std::string(view()); }
    friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }

   private:
    friend class TransactionIdList;
    std::array<char, kCompactIdDigits> digits_{};
    const std::string* text_ = nullptr;
  };

  class Iterator {
   public:
    using value_type = Text;
    using reference = Text;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    Iterator() = default;
    Text operator*() const noexcept { return (*list_)[at_]; }
    Iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class TransactionIdList;
    Iterator(const TransactionIdList* list, std::size_t at) : list_(list), at_(at) {}
    const TransactionIdList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  // Gathers ids one at a time, in the compact form for as long as every id
  // has it.
  class Builder {
   public:
    void reserve(std::size_t count);
    void add(std::string_view id);
    // The list; none when an id is empty or repeated, or when there are
    // more than 2^32 - 1.
    std::optional<TransactionIdList> finish() &&;

   private:
    std::vector<CompactTransactionId> compact_;
    std::vector<std::string> texts_;
    bool as_texts_ = false;
  };

  TransactionIdList() = default;
  // As the builder's `finish`.
  static std::optional<TransactionIdList> of(std::span<const std::string> ids);

  std::size_t size() const noexcept { return order_.size(); }
  bool empty() const noexcept { return order_.empty(); }
  Text operator[](std::size_t at) const noexcept;
  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, size()}; }
  std::vector<std::string> strings() const;
  // The positions of the ids in their byte order.
  const std::vector<std::uint32_t>& order() const noexcept { return order_; }
  // Whether every id is kept as its 16 bytes (`compact`), else as text.
  bool is_compact() const noexcept { return texts_.empty(); }
  const CompactTransactionId& compact(std::size_t at) const noexcept { return compact_[at]; }
  const std::string& text(std::size_t at) const noexcept { return texts_[at]; }

  bool operator==(const TransactionIdList&) const = default;

 private:
  // Exactly one of the two holds the ids, unless there are none.
  std::vector<CompactTransactionId> compact_;
  std::vector<std::string> texts_;
  std::vector<std::uint32_t> order_;
};

// The ids of several lists in ascending byte order, repeats kept. Ids
// kept as text are viewed in their lists, which must outlive this.
class SortedTransactionIds {
 public:
  SortedTransactionIds() = default;
  static SortedTransactionIds of(const TransactionIdList& list);
  // Both, merged.
  static SortedTransactionIds merged(const SortedTransactionIds& a, const SortedTransactionIds& b);
  // Merges the list's ids in.
  void add(const TransactionIdList& list);

  std::size_t size() const noexcept { return compact_.size() + texts_.size(); }
  bool contains(std::string_view id) const;
  bool has_repeat() const;
  // The smallest id of `list` held here; none when none is. Both are walked
  // once, upward; each step gallops ahead here, which may hold many more
  // ids than the list, or many fewer.
  std::optional<std::string> smallest_shared(const TransactionIdList& list) const;
  // Every id's text, ascending.
  std::vector<std::string> texts() const;

 private:
  std::vector<CompactTransactionId> compact_;
  // Only ids without the compact form.
  std::vector<std::string_view> texts_;
};

// The ids a walk has met so far.
class SeenTransactionIds {
 public:
  // Adds the list's ids; false when one was met before (and then which of
  // the list's ids were added is unsaid).
  bool add(const TransactionIdList& list);

 private:
  struct Hash {
    std::size_t operator()(const CompactTransactionId& id) const noexcept;
  };
  std::unordered_set<CompactTransactionId, Hash> compact_;
  std::unordered_set<std::string> texts_;
};

}  // namespace tessoradb::runtime
