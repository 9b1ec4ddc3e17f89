/*
 * Opens, checks and closes the DuckDB engine behind a runtime. Opening goes in a fixed order:
 * reader count, library, version, configured database, replacement scan, connection, scanner; each
 * failure undoes by hand what came before, since no runtime object exists yet to do it. One shared
 * ScannerExtra is given to the replacement scan, the scanner and the runtime, so all of them work
 * with the same active-query slot. Closing asks that slot first and then releases the connection
 * before the database.
 */
#include "analytics/analytical_runtime.hpp"

#include <string>
#include <utility>

#include "analytics/duckdb_text.hpp"
#include "analytics/loader.hpp"
#include "analytics/scanner.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::analytics {

using namespace duckdb;

namespace {

// Owns one configuration; destroyed on every exit.
class Configuration {
 public:
  Configuration(const Api& api, duckdb_config config) : api_(api), config_(config) {}
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;
  ~Configuration() { api_->duckdb_destroy_config(&config_); }
  duckdb_config get() const noexcept { return config_; }

 private:
  const Api& api_;
  duckdb_config config_;
};

}  // namespace

std::expected<duckdb_database, DuckDbError> open_configured_database(const Api& api,
                                                                     std::uint64_t reader_count,
                                                                     bool restricted) {
  const auto& f = api.functions();
  duckdb_config raw = nullptr;
  if (f.duckdb_create_config(&raw) != DuckDBSuccess || raw == nullptr) {
    return std::unexpected(
        DuckDbError("DuckDB could not create its in-memory database configuration"));
  }
  Configuration config(api, raw);
  // Settings go into the configuration before the open call, which is what applies them to the
  // database.
  if (f.duckdb_set_config(config.get(), "threads", std::to_string(reader_count).c_str()) !=
      DuckDBSuccess) {
    return std::unexpected(DuckDbError(
        runtime::format_message("DuckDB could not configure {} analytical workers", reader_count)));
  }
  // With the configuration locked, a later SET statement cannot turn external access back on.
  if (restricted) {
    if (f.duckdb_set_config(config.get(), "enable_external_access", "false") != DuckDBSuccess) {
      return std::unexpected(DuckDbError(
          "DuckDB could not disable external access on its read-only analytical database"));
    }
    if (f.duckdb_set_config(config.get(), "lock_configuration", "true") != DuckDBSuccess) {
      return std::unexpected(DuckDbError(
          "DuckDB could not lock the configuration of its read-only analytical database"));
    }
  }
  duckdb_database database = nullptr;
  char* error = nullptr;
  // A null path asks DuckDB for an in-memory database.
  const duckdb_state opened = f.duckdb_open_ext(nullptr, &database, config.get(), &error);
  std::string engine_text;
  // The message is DuckDB's allocation: it is copied and freed before success is even tested, so
  // no path below has to release it.
  if (error != nullptr) {
    engine_text = runtime::repaired_utf8(std::string(error));
    f.duckdb_free(error);
  }
  if (opened != DuckDBSuccess || database == nullptr) {
    // A failed open may still have set the handle, and the caller only receives an error, so it is
    // closed here.
    if (database != nullptr) f.duckdb_close(&database);
    std::string message = "DuckDB could not open its in-memory database";
    if (!engine_text.empty()) message += ": " + engine_text;
    return std::unexpected(DuckDbError(std::move(message)));
  }
  return database;
}

std::expected<std::unique_ptr<DuckDbAnalyticalRuntime>, DuckDbError> DuckDbAnalyticalRuntime::open(
    std::string library_path, std::uint64_t reader_count, bool restricted) {
  // 1 and 64 pass, 0 and 65 are refused.
  if (reader_count == 0 || reader_count > kAnalyticalReaderMaximum) {
    return std::unexpected(DuckDbError(runtime::format_message(
        "DuckDB analytical reader count must be between 1 and {}", kAnalyticalReaderMaximum)));
  }
  auto api = acquire_api(library_path);
  if (!api) return std::unexpected(std::move(api.error()));
  const auto& f = (*api)->functions();
  // Read before the database is opened, so a failure here has nothing to close.
  auto version = c_string(f.duckdb_library_version(), "DuckDB version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto database = open_configured_database(**api, reader_count, restricted);
  if (!database) return std::unexpected(std::move(database.error()));

  auto extra = std::make_shared<ScannerExtra>(*api);
  // DuckDB gets its own reference to the shared state, together with the callback that drops it,
  // so the state does not depend on the runtime's lifetime.
  f.duckdb_add_replacement_scan(*database, replacement_scan_callback,
                                new_scanner_extra_reference(extra), drop_scanner_extra);
  duckdb_connection connection = nullptr;
  if (f.duckdb_connect(*database, &connection) != DuckDBSuccess || connection == nullptr) {
    if (connection != nullptr) f.duckdb_disconnect(&connection);
    f.duckdb_close(&*database);
    return std::unexpected(DuckDbError("DuckDB could not open an analytical connection"));
  }
  auto registered = register_scanner(*api, connection, extra);
  if (!registered) {
    f.duckdb_disconnect(&connection);
    f.duckdb_close(&*database);
    return std::unexpected(std::move(registered.error()));
  }
  // The constructor is private, so std::make_unique cannot be used. From here the destructor does
  // the releasing.
  return std::unique_ptr<DuckDbAnalyticalRuntime>(new DuckDbAnalyticalRuntime(
      std::move(*version), std::move(*api), std::move(extra), *database, connection, reader_count));
}

DuckDbAnalyticalRuntime::~DuckDbAnalyticalRuntime() {
  // A close refused (a query slot left occupied) still releases DuckDB.
  if (!close()) release_engine();
}

void DuckDbAnalyticalRuntime::release_engine() noexcept {
  if (!open_) return;
  // Cleared first, so a second call, such as the destructor's after a close, does nothing.
  open_ = false;
  const auto& f = api_->functions();
  if (connection_ != nullptr) f.duckdb_disconnect(&connection_);
  if (database_ != nullptr) f.duckdb_close(&database_);
}

// Passes on an error from the slot itself as well as refusing when it is occupied; close relies on
// both to leave the engine untouched.
std::expected<void, DuckDbError> DuckDbAnalyticalRuntime::require_idle() const {
  auto busy = extra_->busy();
  if (!busy) return std::unexpected(std::move(busy.error()));
  if (*busy)
    return std::unexpected(DuckDbError("DuckDB analytical runtime cannot close during a query"));
  return {};
}

std::expected<void, DuckDbError> DuckDbAnalyticalRuntime::close() {
  if (!open_) return {};
  if (auto idle = require_idle(); !idle) return idle;
  release_engine();
  return {};
}

}  // namespace tessoradb::analytics
