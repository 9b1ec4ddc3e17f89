// `TraceStatementPrefetchPolicy`: remembers, per statement identity, the
// pages the statement read the last time it ran and offers them again when
// it begins, and proposes a short read-ahead window after every page read.
//
// A trace is stored when its execution ends having read at least one page;
// it replaces the identity's older trace and moves the identity to the back
// of `recency_`. Looking a trace up in `begin` does not count as use, so the
// oldest stored trace is the one evicted.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/prefetch/selection_policy.hpp"
#include "runtime/prefetch/statement_hint.hpp"

namespace tessoradb::runtime {

class TraceStatementPrefetchPolicy final : public StatementPrefetchPolicy {
 public:
  // contract_violation when `remembered_statements` or `pages_per_trace` is 0.
  static Result<TraceStatementPrefetchPolicy> create(std::uint64_t read_ahead,
                                                     std::uint64_t remembered_statements,
                                                     std::uint64_t pages_per_trace);
  // Read-ahead 8, 128 remembered statements, 2,048 pages per trace.
  static TraceStatementPrefetchPolicy defaults();

  // The stored trace of the hint's identity, in first-read order; starts
  // recording a new execution, dropping one still in progress.
  Result<std::vector<std::uint64_t>> begin(const StatementHint& hint,
                                           const CacheView& view) override;
  // Records the page (first reads only, up to `pages_per_trace`) and
  // proposes the pages after it, up to `read_ahead` of them within the view.
  Result<std::vector<std::uint64_t>> observe(const PageObservation& observation,
                                             const CacheView& view) override;
  Result<void> end() override;
  Result<void> reset() override;

  // The stored trace of an identity, for tests and diagnostics.
  const std::vector<std::uint64_t>* stored_trace(const StatementIdentity& identity) const;
  std::size_t stored_count() const noexcept { return traces_.size(); }

 private:
  TraceStatementPrefetchPolicy(std::uint64_t read_ahead, std::uint64_t remembered_statements,
                               std::uint64_t pages_per_trace)
      : read_ahead_(read_ahead),
        remembered_statements_(remembered_statements),
        pages_per_trace_(pages_per_trace) {}
  void clear_execution();
  void assert_invariants() const;

  std::uint64_t read_ahead_;
  std::uint64_t remembered_statements_;  // >= 1
  std::uint64_t pages_per_trace_;        // >= 1
  // Invariants: recency_ holds exactly the keys of traces_, each once,
  // oldest stored first; at most remembered_statements_ of them; every
  // stored trace is non-empty and at most pages_per_trace_ long.
  std::map<StatementIdentity, std::vector<std::uint64_t>> traces_;
  std::deque<StatementIdentity> recency_;
  // Invariants: trace_pages_ holds exactly the pages of trace_, which is
  // at most pages_per_trace_ long and empty while no statement is current.
  std::optional<StatementIdentity> current_;
  std::vector<std::uint64_t> trace_;
  std::set<std::uint64_t> trace_pages_;
};

}  // namespace tessoradb::runtime
