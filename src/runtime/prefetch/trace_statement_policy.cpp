/*
 * Replays the pages a statement read in its last run and guesses the next pages after each read. A
 * run goes through `begin`, which returns the old trace and opens a recording, then `observe` per
 * page, then `end`, which files the recording under its identity and evicts beyond the bound.
 * Without a `begin`, `observe` still proposes a window but records nothing.
 */
#include "runtime/prefetch/trace_statement_policy.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime {

Result<TraceStatementPrefetchPolicy> TraceStatementPrefetchPolicy::create(
    std::uint64_t read_ahead, std::uint64_t remembered_statements,
    std::uint64_t pages_per_trace) {
  if (remembered_statements == 0 || pages_per_trace == 0) {
    return fail(prefetch::trace_bounds_not_positive());
  }
  return TraceStatementPrefetchPolicy(read_ahead, remembered_statements, pages_per_trace);
}

TraceStatementPrefetchPolicy TraceStatementPrefetchPolicy::defaults() {
  return TraceStatementPrefetchPolicy(8, 128, 2048);
}

Result<std::vector<std::uint64_t>> TraceStatementPrefetchPolicy::begin(const StatementHint& hint,
                                                                       const CacheView&) {
  StatementIdentity identity = StatementIdentity::from(hint);
  std::vector<std::uint64_t> stored;
  // An identity with no stored trace is no error: `stored` stays empty. The trace is copied, so
  // the caller's list survives a later replacement or eviction.
  if (auto found = traces_.find(identity); found != traces_.end()) stored = found->second;
  current_ = std::move(identity);
  trace_.clear();
  trace_pages_.clear();
  assert_invariants();
  return stored;
}

Result<std::vector<std::uint64_t>> TraceStatementPrefetchPolicy::observe(
    const PageObservation& observation, const CacheView& view) {
  // The insert must come last. If it ran on a full trace, the page would enter `trace_pages_` but
  // not `trace_`, and their sizes would differ.
  if (current_ && trace_.size() < pages_per_trace_ &&
      trace_pages_.insert(observation.index).second) {
    trace_.push_back(observation.index);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // With index 10, read-ahead 8 and 15 pages, `start` is 11 and `end` is min(19, 15), giving pages
  // 11 to 14. Overflow clamps to `kMax`, so the highest index yields an empty window.
  const std::uint64_t start = checked_add(observation.index, std::uint64_t{1}).value_or(kMax);
  const std::uint64_t end = std::min(checked_add(start, read_ahead_).value_or(kMax),
                                     view.page_count());
  std::vector<std::uint64_t> window;
  if (start < end) {
    window.reserve(end - start);
    for (std::uint64_t index = start; index < end; ++index) window.push_back(index);
  }
  assert_invariants();
  return window;
}

Result<void> TraceStatementPrefetchPolicy::end() {
  std::optional<StatementIdentity> ended = std::exchange(current_, std::nullopt);
  // A run that read nothing leaves the older trace in place, and a second `end` in a row finds no
  // current statement.
  if (ended && !trace_.empty()) {
    // Removing the old entry first keeps the identity in `recency_` once; this scans the whole
    // deque.
    std::erase(recency_, *ended);
    traces_.insert_or_assign(*ended, trace_);
    recency_.push_back(std::move(*ended));
    // The newest trace sits at the back and the bound is at least 1, so it cannot evict itself.
    while (recency_.size() > remembered_statements_) {
      traces_.erase(recency_.front());
      recency_.pop_front();
    }
  }
  clear_execution();
  assert_invariants();
  return {};
}

Result<void> TraceStatementPrefetchPolicy::reset() {
  traces_.clear();
  recency_.clear();
  current_.reset();
  clear_execution();
  return {};
}

// The pointer refers into the map: it dangles once the identity is evicted or `reset` runs, and a
// later `end` for the same identity changes what it points to.
const std::vector<std::uint64_t>* TraceStatementPrefetchPolicy::stored_trace(
    const StatementIdentity& identity) const {
  auto found = traces_.find(identity);
  return found == traces_.end() ? nullptr : &found->second;
}

void TraceStatementPrefetchPolicy::clear_execution() {
  trace_.clear();
  trace_pages_.clear();
}

void TraceStatementPrefetchPolicy::assert_invariants() const {
#ifndef NDEBUG
  assert(recency_.size() == traces_.size());
  assert(recency_.size() <= remembered_statements_);
  for (const auto& identity : recency_) {
    auto found = traces_.find(identity);
    assert(found != traces_.end());
    assert(!found->second.empty() && found->second.size() <= pages_per_trace_);
  }
  assert(trace_.size() == trace_pages_.size() && trace_.size() <= pages_per_trace_);
  assert(current_ || trace_.empty());
#endif
}

}  // namespace tessoradb::runtime
