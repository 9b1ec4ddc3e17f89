// How a value of an analytical (DuckDB) result becomes an SDK value. DuckDB
// integers are up to 128 bits wide; the SDK's integer is 64-bit signed, so a
// value that does not fit is refused rather than wrapped or rounded.
#pragma once

#include "app/integrator/duckdb_rows.hpp"
#include "app/sdk/rows.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// Null, booleans, reals, texts and blobs convert as they are; an integer
// converts when it lies in the signed 64-bit range, else invalid_state.
Result<SqlValue> analytical_value(const integrator::DuckDbValue& value);

}  // namespace tessoradb::app
