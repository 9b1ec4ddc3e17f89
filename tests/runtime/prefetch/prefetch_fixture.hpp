// Small builders shared by the prefetch tests: digests of made-up pages, a
// manifest over them, pages of the right and wrong size, and a bound
// scheduler with a fixed concurrency policy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "runtime/remote/concurrency_policy.hpp"

namespace tessoradb::runtime::prefetch_fixture {

inline Digest digest_of(const std::string& name) { return Digest::of(std::string_view(name)); }

inline Digest revision_digest(int n = 0) { return digest_of("revision-" + std::to_string(n)); }

// Page i's digest is that of "page-i" unless `names` says otherwise.
inline std::shared_ptr<const std::vector<Digest>> page_manifest(std::uint64_t pages) {
  auto digests = std::make_shared<std::vector<Digest>>();
  digests->reserve(pages);
  for (std::uint64_t i = 0; i < pages; ++i) digests->push_back(digest_of("page-" + std::to_string(i)));
  return digests;
}

inline std::shared_ptr<const std::vector<std::uint64_t>> hints(std::vector<std::uint64_t> list) {
  return std::make_shared<const std::vector<std::uint64_t>>(std::move(list));
}

inline Bytes page_bytes(std::uint8_t fill, std::uint64_t size = kPageBytes) {
  return Bytes(size, fill);
}

inline std::unique_ptr<ConcurrencyPolicy> fixed_policy(std::uint64_t limit) {
  return std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(limit).value());
}

// A scheduler bound to `revision_digest(0)` over `pages` pages.
struct BoundScheduler {
  Digest revision = revision_digest(0);
  std::shared_ptr<const std::vector<Digest>> pieces;
  PrefetchScheduler scheduler;

  PrefetchPiece piece(std::uint64_t index) const { return {revision, index, (*pieces)[index]}; }
};

inline BoundScheduler bound_scheduler(std::uint64_t pages, std::uint64_t limit,
                                      std::uint64_t pending_pages,
                                      std::unique_ptr<ConcurrencyPolicy> policy = nullptr) {
  auto scheduler = PrefetchScheduler::create(policy ? std::move(policy) : fixed_policy(limit),
                                             256, pending_pages, pending_pages * kPageBytes);
  EXPECT_TRUE(scheduler.has_value());
  BoundScheduler bound{revision_digest(0), page_manifest(pages), std::move(scheduler).value()};
  EXPECT_TRUE(bound.scheduler.bind_generation(bound.revision, bound.pieces, {}, hints({})));
  return bound;
}

template <class T, class Variant>
const T& as(const Variant& variant) {
  EXPECT_TRUE(std::holds_alternative<T>(variant));
  return std::get<T>(variant);
}

}  // namespace tessoradb::runtime::prefetch_fixture
