// Restricted DuckDB runtimes kept open between the handles of one session.
// Opening DuckDB (its catalog, its worker threads, the table scan's
// registration) costs far more than a small query, and a host such as the
// application interface opens a handle per query; a closed handle's runtime
// therefore waits here, idle, for the next handle of the same session that
// names the same library with the same reader count. Between queries a
// runtime holds no snapshot and nothing of the session, and a restricted
// one can have run nothing but SELECT and EXPLAIN, so a later handle cannot
// tell it from a fresh one.
//
// An idle runtime keeps its DuckDB library loaded. So that a host naming
// another library meets no more refusals than it would without them, idle
// runtimes of other libraries are let go before such an open. A session's
// close lets go of its idle runtimes, and none are kept for it afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/analytical_runtime.hpp"

namespace tessoradb::interface::duckdb_idle_runtimes {

// Idle runtimes kept per session at most.
inline constexpr std::size_t kPerSession = 4;

// An idle runtime of `session` from the library whose identity path is
// `identity`, with `readers` readers; null when none waits.
std::unique_ptr<analytics::DuckDbAnalyticalRuntime> take(std::uint64_t session,
                                                         const std::string& identity,
                                                         std::uint64_t readers);

// Keeps `runtime` (open and idle) for `session`; leaves it with the caller,
// who closes it, when the session is retired or already has its fill.
void keep(std::uint64_t session, const std::string& identity,
          std::unique_ptr<analytics::DuckDbAnalyticalRuntime>& runtime);

// Closes the idle runtimes of every library but `identity`.
void release_other_libraries(const std::string& identity);

// Closes the idle runtimes of `session`; none are kept for it afterwards.
void retire(std::uint64_t session);

// Idle runtimes kept for `session` now (tests).
std::size_t count_for_testing(std::uint64_t session);

}  // namespace tessoradb::interface::duckdb_idle_runtimes
