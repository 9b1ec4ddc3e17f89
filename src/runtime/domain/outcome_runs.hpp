// A transaction's list of statement outcomes held as runs of equal ones: each
// distinct outcome once, in order, and for every entry the place of its
// outcome among them. Nearly every statement of a long transaction ends the
// same way (its INSERTs, say, each stepped to the end inside the
// transaction), so an entry costs four bytes instead of a whole outcome, and
// recording one writes four bytes into fresh memory instead of thirty-two
// (public_call_cost_bench BM_TransactionOfInserts).
//
// Only an entry equal to the one before it joins that one's run: the runs'
// places never decrease along the list, so taking the last entry back drops
// its outcome exactly when no entry is left in its run.
//
// Pure values: no I/O; used by one thread at a time, as any value.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/domain/execution_outcome.hpp"

namespace tessoradb::runtime {

class OutcomeRuns {
 public:
  // What an entry takes in the list.
  static constexpr std::size_t kEntryBytes = sizeof(std::uint32_t);

  OutcomeRuns() noexcept = default;
  // Copies of the outcomes, in order.
  explicit OutcomeRuns(std::span<const StatementOutcome> outcomes) {
    reserve(outcomes.size());
    for (const StatementOutcome& outcome : outcomes) push_back(outcome);
  }

  std::size_t size() const noexcept { return runs_.size(); }
  bool empty() const noexcept { return runs_.empty(); }
  const StatementOutcome& operator[](std::size_t entry) const noexcept {
    return distinct_[runs_[entry]];
  }
  const StatementOutcome& back() const noexcept { return distinct_.back(); }

  // Entry by entry, in order.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StatementOutcome;
    using difference_type = std::ptrdiff_t;
    using pointer = const StatementOutcome*;
    using reference = const StatementOutcome&;

    iterator() noexcept = default;
    iterator(const OutcomeRuns* list, std::size_t entry) noexcept : list_(list), entry_(entry) {}
    reference operator*() const noexcept { return (*list_)[entry_]; }
    pointer operator->() const noexcept { return &**this; }
    iterator& operator++() noexcept {
      ++entry_;
      return *this;
    }
    iterator operator++(int) noexcept { return iterator(list_, entry_++); }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.entry_ == b.entry_;
    }

   private:
    const OutcomeRuns* list_ = nullptr;
    std::size_t entry_ = 0;
  };
  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, size()); }

  // The distinct outcomes in order, and for each entry the index of its
  // outcome among them (`runs()[entry]`), never decreasing.
  std::span<const StatementOutcome> distinct() const noexcept { return distinct_; }
  const std::uint32_t* runs() const noexcept { return runs_.data(); }
  // How many entries end with the last one's outcome.
  std::size_t last_run_length() const noexcept {
    std::size_t length = 0;
    for (std::size_t entry = runs_.size(); entry > 0 && runs_[entry - 1] == runs_.back(); --entry) {
      ++length;
    }
    return length;
  }

  // Appends `outcome`. May throw std::bad_alloc, changing nothing.
  void push_back(StatementOutcome outcome) {
    if (!distinct_.empty() && distinct_.back() == outcome) {
      runs_.push_back(static_cast<std::uint32_t>(distinct_.size() - 1));
      return;
    }
    assert(distinct_.size() < std::numeric_limits<std::uint32_t>::max());
    distinct_.push_back(std::move(outcome));
    try {
      runs_.push_back(static_cast<std::uint32_t>(distinct_.size() - 1));
    } catch (...) {
      distinct_.pop_back();
      throw;
    }
  }
  // Takes the last entry back; the list is not empty.
  void pop_back() noexcept {
    const std::uint32_t run = runs_.back();
    runs_.pop_back();
    if (runs_.empty() || runs_.back() != run) distinct_.pop_back();
  }
  void clear() noexcept {
    runs_.clear();
    distinct_.clear();
  }

  // Room for `entries` entries without the list of runs growing (the
  // distinct outcomes are few). May throw std::bad_alloc, changing nothing.
  void reserve(std::size_t entries) { runs_.reserve(entries); }
  std::size_t capacity() const noexcept { return runs_.capacity(); }
  // Where the entries' room lies, for a caller that advises the kernel about
  // fresh memory or faults it in ahead.
  std::span<const std::byte> room() const noexcept {
    return std::as_bytes(std::span(runs_.data(), runs_.capacity()));
  }

  // Entry by entry.
  friend bool operator==(const OutcomeRuns& a, const OutcomeRuns& b) noexcept {
    return a.distinct_ == b.distinct_ && a.runs_ == b.runs_;
  }

 private:
  std::vector<StatementOutcome> distinct_;
  std::vector<std::uint32_t> runs_;
};
static_assert(std::is_nothrow_move_constructible_v<OutcomeRuns>);

}  // namespace tessoradb::runtime
