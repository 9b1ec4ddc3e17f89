/*
 * Each function passes one fixed text to `contract` and returns the resulting `Error`; none takes
 * an argument or keeps state, so the caller decides when a failure applies and wraps it in
 * `std::unexpected` itself.
 */
#include "app/integrator/session_errors.hpp"

namespace tessoradb::app::integrator::session_errors {

Error prefetch_requires_sparse() {
  return contract("prefetch requires a sparse session");
}
Error checkpoint_soft_limit_zero() {
  return contract("checkpoint soft limit must be positive");
}
// Equal thresholds are allowed: `attachment_options_record` returns this only for a strictly
// smaller forced limit, so soft 100 with forced 100 passes and forced 99 does not.
Error checkpoint_forced_below_soft() {
  return contract("forced checkpoint threshold must not be below the soft limit");
}
Error disabled_background_prefetch_target() {
  return contract("disabled background prefetch has a nonzero target");
}

Error analytical_runtime_closed() {
  return contract("DuckDB analytical runtime is closed");
}

Error duckdb_result_truncated() {
  return contract("encoded DuckDB result is truncated");
}
Error duckdb_result_bad_magic() {
  return contract("encoded DuckDB result has invalid magic");
}
Error duckdb_column_type_invalid() {
  return contract("encoded DuckDB column type is invalid");
}
Error duckdb_null_marker_invalid() {
  return contract("encoded DuckDB null marker is invalid");
}
Error duckdb_boolean_invalid() {
  return contract("encoded DuckDB boolean is invalid");
}
Error duckdb_result_trailing_bytes() {
  return contract("encoded DuckDB result has trailing bytes");
}

}  // namespace tessoradb::app::integrator::session_errors
