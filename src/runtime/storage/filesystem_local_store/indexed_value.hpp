// Where a value of the file store's index lies in the container: its
// extents, in order, and their total.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tessoradb::runtime::local_index {

// A byte range of the container.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Extent&) const = default;
};

// The extents of one value, in order. Nearly every value is written by one
// put and lies in one extent, which is held in place: an index of many
// thousands of records then holds no block of its own per record.
class ExtentList {
 public:
  ExtentList() = default;
  ExtentList(std::initializer_list<Extent> extents) {
    for (const Extent& extent : extents) push_back(extent);
  }
  ExtentList(const ExtentList&) = default;
  ExtentList& operator=(const ExtentList&) = default;
  // A moved-from list is empty, as a moved-from vector would be.
  ExtentList(ExtentList&& other) noexcept
      : one_(other.one_), many_(std::move(other.many_)), count_(std::exchange(other.count_, 0)) {
    other.many_.clear();
  }
  ExtentList& operator=(ExtentList&& other) noexcept {
    one_ = other.one_;
    many_ = std::move(other.many_);
    count_ = std::exchange(other.count_, 0);
    other.many_.clear();
    return *this;
  }

  void push_back(const Extent& extent) {
    if (count_ == 0) {
      one_ = extent;
    } else {
      if (count_ == 1) many_.push_back(one_);
      many_.push_back(extent);
    }
    ++count_;
  }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const Extent* begin() const noexcept { return count_ <= 1 ? &one_ : many_.data(); }
  const Extent* end() const noexcept { return begin() + count_; }
  const Extent& front() const noexcept { return *begin(); }

  bool operator==(const ExtentList& other) const noexcept {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  // Invariant: with at most one extent it is `one_` and `many_` is empty;
  // with more, `many_` holds them all.
  Extent one_;
  std::vector<Extent> many_;
  std::size_t count_ = 0;
};

// A value as the concatenation of its extents. Invariant: `total` is the sum
// of the extent lengths, and no extent is empty.
struct IndexedValue {
  ExtentList extents;
  std::uint64_t total = 0;
  bool operator==(const IndexedValue&) const = default;
};

}  // namespace tessoradb::runtime::local_index
