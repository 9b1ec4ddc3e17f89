// The two ways of choosing pages to fetch ahead. A statement policy proposes
// pages while a statement runs; a background policy proposes the pages of a
// wave while nothing runs. Proposals may name pages that are out of range,
// resident, pending or repeated: the coordinator filters them. Errors and
// exceptions escaping a call are contained and counted by the coordinator;
// they never reach the statement. Implementations are used from one thread
// at a time and may move between threads.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/prefetch/cache_view.hpp"
#include "runtime/prefetch/statement_hint.hpp"

namespace tessoradb::runtime {

class StatementPrefetchPolicy {
 public:
  virtual ~StatementPrefetchPolicy() = default;
  // A statement is about to step: pages to fetch ahead for it.
  virtual Result<std::vector<std::uint64_t>> begin(const StatementHint& hint,
                                                   const CacheView& view) = 0;
  // The running statement read a page: further pages to fetch ahead.
  virtual Result<std::vector<std::uint64_t>> observe(const PageObservation& observation,
                                                     const CacheView& view) = 0;
  // The statement in progress ended.
  virtual Result<void> end() = 0;
  // Forget everything learned: the cache generation changed or ended.
  virtual Result<void> reset() = 0;
};

class BackgroundFetchPolicy {
 public:
  virtual ~BackgroundFetchPolicy() = default;
  // A statement read a page.
  virtual Result<void> observe(const PageObservation& observation) = 0;
  // At most `limit` pages for the next background wave.
  virtual Result<std::vector<std::uint64_t>> propose(const CacheView& view,
                                                     std::uint64_t limit) = 0;
  // Forget the position.
  virtual Result<void> reset() = 0;
};

}  // namespace tessoradb::runtime
