// The failures sessions, connections and analytical runtimes detect
// themselves beyond those of the call discipline, made in one place so that
// every path reporting one of them uses the same text. Each is a contract
// violation without SQLite codes.
#pragma once

#include "app/integrator/client_errors.hpp"

namespace tessoradb::app::integrator::session_errors {

// Option checks made before the runtime is called.
Error prefetch_requires_sparse();
Error checkpoint_soft_limit_zero();
Error checkpoint_forced_below_soft();
Error disabled_background_prefetch_target();

// An analytical runtime used after its close.
Error analytical_runtime_closed();

// The "DQR1" reader's refusals.
Error duckdb_result_truncated();
Error duckdb_result_bad_magic();
Error duckdb_column_type_invalid();
Error duckdb_null_marker_invalid();
Error duckdb_boolean_invalid();
Error duckdb_result_trailing_bytes();

}  // namespace tessoradb::app::integrator::session_errors
