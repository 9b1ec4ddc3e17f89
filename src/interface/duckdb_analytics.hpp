// DuckDB analytical handles of the runtime interface. Each handle owns one
// analytical runtime opened for a session and lives in a process-wide
// registry of its own, under a token from the shared resource counter. A
// handle's lifecycle mutex is held for each whole query, so calls on one
// handle run one at a time and a close waits for a running query; the
// snapshot a query reads is pinned with that mutex released, so a close
// that wins the race makes the query fail as closed. Handles end in two
// steps: close (idempotent; also done by the session's close) and release
// (only once closed). A handle does not keep its session open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/analytical_runtime.hpp"
#include "analytics/query_result.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

struct DuckDbOptions {
  std::string source;  // the DuckDB library path
  std::uint64_t reader_count = 0;
  std::uint32_t flags = 0;
};

// Checks the options record field by field, in record order.
runtime::Result<DuckDbOptions> parse_duckdb_options(const TessoraDbRuntimeDuckDbOptionsV1& options);

// Opens DuckDB first, then registers a handle for the open session `session`
// (the session's slot held meanwhile). A failure drops the runtime.
runtime::Result<std::uint64_t> open_duckdb(std::uint64_t session, DuckDbOptions options);

// Pins a snapshot of the handle's session, then runs `sql` under the
// handle's lifecycle mutex, admitting it when the handle is restricted.
runtime::Result<analytics::DuckDbQueryResult> query_duckdb(std::uint64_t handle,
                                                           const std::string& sql,
                                                           const runtime::SqliteBindings& bindings);

runtime::Result<std::uint64_t> duckdb_reader_count(std::uint64_t handle);
runtime::Result<std::string> duckdb_library_version(std::uint64_t handle);

// Closes the handle's runtime; success when already closed. A refused close
// (a query running) leaves the handle open.
runtime::Result<void> close_duckdb(std::uint64_t handle);
// Forgets a closed handle.
runtime::Result<void> release_duckdb(std::uint64_t handle);

// Closes every handle opened for `session`, in ascending handle order; the
// first failure stops it, leaving the later handles open. The handles stay
// registered.
runtime::Result<void> close_for_session(std::uint64_t session);

}  // namespace tessoradb::interface
