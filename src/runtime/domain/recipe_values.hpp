// Views over the values an immutable body holds: a plain run (`ValueSpan`),
// the per-statement values of a recipe with change summaries standing in at
// marked places (`RecipeValues`), and such values when they may be absent
// (`OptionalValueSpan`). Read in place; pure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/domain/change_summaries.hpp"

namespace tessoradb::runtime {

// A run of values held inside an immutable body, read in place; equal when
// the values are, in order.
template <class T>
class ValueSpan : public std::span<const T> {
 public:
  using std::span<const T>::span;
  ValueSpan(std::span<const T> values) noexcept : std::span<const T>(values) {}

  friend bool operator==(ValueSpan a, ValueSpan b) { return std::ranges::equal(a, b); }
};

// The values of a recipe, one per statement, read in place: its stored
// values, with the one value every change summary shares at each place
// `marks` holds. Stored values may be held as runs of equal ones
// (`OutcomeRuns`): the stored value of index i is then at `runs[i]`.
// Random access; equal when the values are, in order.
template <class T>
class RecipeValues {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() noexcept = default;
    // A copy of the values: an iterator outlives the view it came from.
    iterator(const RecipeValues& values, std::size_t place) noexcept
        : values_(values), place_(place) {}

    reference operator*() const noexcept { return values_[place_]; }
    pointer operator->() const noexcept { return &**this; }
    reference operator[](difference_type n) const noexcept { return *(*this + n); }
    iterator& operator++() noexcept {
      ++place_;
      return *this;
    }
    iterator operator++(int) noexcept {
      return std::exchange(*this, iterator(values_, place_ + 1));
    }
    iterator& operator--() noexcept {
      --place_;
      return *this;
    }
    iterator operator--(int) noexcept {
      return std::exchange(*this, iterator(values_, place_ - 1));
    }
    iterator& operator+=(difference_type n) noexcept {
      place_ = static_cast<std::size_t>(static_cast<difference_type>(place_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) noexcept { return *this += -n; }
    friend iterator operator+(iterator at, difference_type n) noexcept { return at += n; }
    friend iterator operator+(difference_type n, iterator at) noexcept { return at += n; }
    friend iterator operator-(iterator at, difference_type n) noexcept { return at -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
      return static_cast<difference_type>(a.place_) - static_cast<difference_type>(b.place_);
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.place_ == b.place_;
    }
    friend auto operator<=>(const iterator& a, const iterator& b) noexcept {
      return a.place_ <=> b.place_;
    }

   private:
    RecipeValues values_;
    std::size_t place_ = 0;
  };
  using const_iterator = iterator;
  using value_type = T;
  using size_type = std::size_t;
  using reference = const T&;
  using const_reference = const T&;

  RecipeValues() noexcept = default;
  RecipeValues(std::span<const T> stored) noexcept : stored_(stored.data()), size_(stored.size()) {}
  RecipeValues(const std::vector<T>& stored) noexcept : RecipeValues(std::span<const T>(stored)) {}
  // `size` places; `summaries` holds the value of each `ChangeSummary`, in
  // its order, for the places `marks` holds (none when null).
  RecipeValues(const T* stored, std::size_t size, const SummaryMarks* marks,
               const T* summaries) noexcept
      : stored_(stored), size_(size), marks_(marks), summaries_(summaries) {}
  // As above, the stored values held as runs (none when null).
  RecipeValues(const T* stored, const std::uint32_t* runs, std::size_t size,
               const SummaryMarks* marks, const T* summaries) noexcept
      : stored_(stored), runs_(runs), size_(size), marks_(marks), summaries_(summaries) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t place) const noexcept {
    if (marks_ == nullptr) return stored_at(place);
    if (const std::optional<ChangeSummary> summary = marks_->at(place)) {
      return summaries_[static_cast<std::size_t>(*summary)];
    }
    return stored_at(marks_->stored_before(place));
  }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }
  iterator begin() const noexcept { return iterator(*this, 0); }
  iterator end() const noexcept { return iterator(*this, size_); }
  // The change summary whose value stands at `place`; none for a stored
  // value.
  std::optional<ChangeSummary> summary_at(std::size_t place) const noexcept {
    return marks_ == nullptr ? std::nullopt : marks_->at(place);
  }

  friend bool operator==(const RecipeValues& a, const RecipeValues& b) {
    return std::ranges::equal(a, b);
  }
  friend bool operator==(const RecipeValues& a, std::span<const T> b) {
    return std::ranges::equal(a, b);
  }
  friend bool operator==(const RecipeValues& a, const std::vector<T>& b) {
    return std::ranges::equal(a, b);
  }

 private:
  const T& stored_at(std::size_t index) const noexcept {
    return stored_[runs_ == nullptr ? index : runs_[index]];
  }

  const T* stored_ = nullptr;
  const std::uint32_t* runs_ = nullptr;
  std::size_t size_ = 0;
  const SummaryMarks* marks_ = nullptr;
  const T* summaries_ = nullptr;
};

// `RecipeValues` that may be absent. Unlike an optional, `*` gives the
// values by value, so that `for (... : *recipe.outcomes())` and a reference
// bound to `*recipe.outcomes()` outlive the temporary.
template <class T>
class OptionalValueSpan {
 public:
  OptionalValueSpan() noexcept = default;
  explicit OptionalValueSpan(RecipeValues<T> values) noexcept : present_(true), values_(values) {}

  bool has_value() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }
  // Empty when absent.
  RecipeValues<T> operator*() const noexcept { return values_; }
  RecipeValues<T> value() const noexcept { return values_; }
  const RecipeValues<T>* operator->() const noexcept { return &values_; }

  friend bool operator==(const OptionalValueSpan& a, const OptionalValueSpan& b) {
    return a.present_ == b.present_ && a.values_ == b.values_;
  }
  friend bool operator==(const OptionalValueSpan& a, std::nullopt_t) noexcept {
    return !a.present_;
  }

 private:
  bool present_ = false;
  RecipeValues<T> values_;
};

}  // namespace tessoradb::runtime
