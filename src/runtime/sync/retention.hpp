// When a bucket's retained history has grown long enough to collect, and how
// much of it a collection keeps. A policy is asked after each publication
// with the number of revisions the verified retained history holds; what it
// asks for runs before the next publication.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// A collection to run: keep the newest `keep_last` revisions (the head
// counts as one).
class CollectionRequest {
 public:
  // contract_violation for a `keep_last` of 0.
  static Result<CollectionRequest> create(std::uint64_t keep_last);

  std::uint64_t keep_last() const noexcept { return keep_last_; }

  bool operator==(const CollectionRequest&) const = default;

 private:
  explicit CollectionRequest(std::uint64_t keep_last) : keep_last_(keep_last) {}

  std::uint64_t keep_last_;  // never 0
};

class RetentionPolicy {
 public:
  virtual ~RetentionPolicy() = default;

  // Given the length of the verified retained history, the collection now
  // due, or none.
  virtual Result<std::optional<CollectionRequest>> decide(std::uint64_t retained_revisions) = 0;

 protected:
  RetentionPolicy() = default;
  RetentionPolicy(const RetentionPolicy&) = default;
  RetentionPolicy& operator=(const RetentionPolicy&) = default;
};

// Lets the history grow to `high_watermark` revisions, then cuts it back to
// `target`: after a collection, the next is due `high_watermark` − `target`
// publications later.
class BoundedRetentionPolicy final : public RetentionPolicy {
 public:
  // contract_violation when a bound is 0 or `target` is not below
  // `high_watermark`.
  static Result<BoundedRetentionPolicy> create(std::uint64_t target, std::uint64_t high_watermark);

  Result<std::optional<CollectionRequest>> decide(std::uint64_t retained_revisions) override;

  std::uint64_t target() const noexcept { return target_; }
  std::uint64_t high_watermark() const noexcept { return high_watermark_; }

 private:
  BoundedRetentionPolicy(std::uint64_t target, std::uint64_t high_watermark)
      : target_(target), high_watermark_(high_watermark) {}

  // Invariant: 0 < target_ < high_watermark_.
  std::uint64_t target_;
  std::uint64_t high_watermark_;
};

}  // namespace tessoradb::runtime
