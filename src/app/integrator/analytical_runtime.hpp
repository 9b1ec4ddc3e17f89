// The client's side of analytical queries: a DuckDB runtime opened over a
// session, read-only queries on it, and its close. No analytical call enters
// the session's bucket-storage call scope. One caller at a time; the runtime
// itself runs one query per handle at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/integrator/client_error.hpp"
#include "app/integrator/client_values.hpp"
#include "app/integrator/duckdb_rows.hpp"

namespace tessoradb::app::integrator {

class Session;

class DuckDbAnalyticalRuntime {
 public:
  DuckDbAnalyticalRuntime(const DuckDbAnalyticalRuntime&) = delete;
  DuckDbAnalyticalRuntime& operator=(const DuckDbAnalyticalRuntime&) = delete;
  // Closes the runtime as close() does and discards the outcome.
  ~DuckDbAnalyticalRuntime();

  // One read-only query and the runtime's metrics of it.
  Result<DuckDbRows> query(std::string_view sql);
  Result<DuckDbRows> query_with(std::string_view sql, const Bindings& bindings);
  Result<std::uint32_t> reader_count();
  // The loaded DuckDB library's version text.
  Result<std::string> library_version();
  // Closes, then releases; a failure of either keeps the handle for a retry.
  // Closing a closed runtime succeeds without a call.
  Result<void> close();

  // The session it was opened on; the runtime must not outlive it.
  Session& session;
  // Runtime analytical handle; 0 once released.
  std::uint64_t handle = 0;

 private:
  friend class Session;

  DuckDbAnalyticalRuntime(Session& owner, std::uint64_t analytical_handle) noexcept;

  // The runtime handle once the session's and the runtime's own are open.
  Result<std::uint64_t> admit() const;
};

}  // namespace tessoradb::app::integrator
