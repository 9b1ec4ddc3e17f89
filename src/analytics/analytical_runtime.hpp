// One DuckDB engine for analytical SQL over a session's database: an
// in-memory DuckDB database that never reads a file of its own, its single
// connection, and the table scan that lets it read the session's SQLite
// tables through a pinned snapshot. DuckDB runs as many worker threads as
// the runtime's reader count, which is also the number of readers each
// query pins. One query runs at a time; a second one is refused, not queued.
//
// A runtime is opened, queried and closed by one caller at a time (the
// runtime interface serialises them per handle). Dropping it closes it, and
// a dropped runtime never leaks its DuckDB objects.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "analytics/analytics_errors.hpp"
#include "analytics/duckdb_api.hpp"
#include "analytics/query_result.hpp"
#include "analytics/scanner_extra.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/session/analytical_read_snapshot.hpp"
#include "runtime/session/session_connect.hpp"

namespace tessoradb::analytics {

// Readers (and DuckDB worker threads) a runtime may have.
inline constexpr std::uint64_t kAnalyticalReaderMaximum = 64;

class DuckDbAnalyticalRuntime {
 public:
  // Loads (or shares) the library at `library_path` and opens an in-memory
  // database with `reader_count` threads; `restricted` also disables
  // external access and locks DuckDB's configuration. The count is checked
  // before anything is loaded. A failed open leaves nothing open.
  static std::expected<std::unique_ptr<DuckDbAnalyticalRuntime>, DuckDbError> open(
      std::string library_path, std::uint64_t reader_count, bool restricted);

  DuckDbAnalyticalRuntime(const DuckDbAnalyticalRuntime&) = delete;
  DuckDbAnalyticalRuntime& operator=(const DuckDbAnalyticalRuntime&) = delete;
  ~DuckDbAnalyticalRuntime();

  // Releases the connection and the database; refused while a query runs
  // (the runtime stays open). Success at once when closed.
  std::expected<void, DuckDbError> close();
  // What close would refuse, without closing: a query running, or the
  // active-query state poisoned. A runtime that passes may be kept open for
  // a later caller instead of being closed: between queries it holds
  // nothing of any session.
  std::expected<void, DuckDbError> require_idle() const;

  bool is_open() const noexcept { return open_; }
  const std::string& library_version() const noexcept { return library_version_; }
  std::uint64_t reader_count() const noexcept { return reader_count_; }

  // Queries. The session forms pin a snapshot of `session` with the reader
  // count first; the snapshot forms consume theirs, which is closed when the
  // query ends whatever its outcome. Only `query_snapshot_with` can admit
  // (restricted mode: SELECT and EXPLAIN without ANALYZE).
  std::expected<DuckDbQueryResult, DuckDbError> query(runtime::SqliteSession& session,
                                                      const std::string& sql);
  std::expected<DuckDbQueryResult, DuckDbError> query_with(runtime::SqliteSession& session,
                                                           const std::string& sql,
                                                           const runtime::SqliteBindings& bindings);
  std::expected<DuckDbQueryResult, DuckDbError> query_snapshot(
      runtime::AnalyticalReadSnapshot snapshot, const std::string& sql);
  std::expected<DuckDbQueryResult, DuckDbError> query_snapshot_with(
      runtime::AnalyticalReadSnapshot snapshot, const std::string& sql,
      const runtime::SqliteBindings& bindings, bool admission);

 private:
  DuckDbAnalyticalRuntime(std::string version, std::shared_ptr<const Api> api,
                          std::shared_ptr<ScannerExtra> extra, duckdb::duckdb_database database,
                          duckdb::duckdb_connection connection, std::uint64_t reader_count)
      : library_version_(std::move(version)),
        api_(std::move(api)),
        extra_(std::move(extra)),
        database_(database),
        connection_(connection),
        reader_count_(reader_count) {}

  void release_engine() noexcept;

  std::string library_version_;
  std::shared_ptr<const Api> api_;
  std::shared_ptr<ScannerExtra> extra_;
  duckdb::duckdb_database database_ = nullptr;
  duckdb::duckdb_connection connection_ = nullptr;
  std::uint64_t reader_count_ = 0;
  bool open_ = true;
};

// The configured in-memory database: "threads" set to the reader count,
// then in restricted mode external access off and the configuration
// locked, in that order. The configuration is destroyed on every path.
std::expected<duckdb::duckdb_database, DuckDbError> open_configured_database(
    const Api& api, std::uint64_t reader_count, bool restricted);

}  // namespace tessoradb::analytics
