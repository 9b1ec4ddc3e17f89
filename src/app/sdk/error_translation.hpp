// How a failure of the runtime-interface client becomes an application
// error: a fixed, total table from the runtime code (and, for SQLite
// failures, the SQLite primary code) to the application code, hint and
// class. The message passes through unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "app/integrator/client_error.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// Never fails: every code, including ones the runtime never reports, has a
// row (unknown codes are internal failures).
TessoraDBError translate(integrator::Error error);

// The same table when only the runtime code is known (an automatic-sync
// status reports no SQLite code, so SQLite failures are plain sqlite_error).
TessoraDBError translate_runtime_code(std::int32_t code, std::string message);

// Whether the runtime reported a SQLite failure (whatever its SQLite code).
bool is_sqlite_failure(const integrator::Error& error) noexcept;
// Whether it reported SQLite finding the database busy or locked: worth
// retrying once the competing transaction ends.
bool is_sqlite_busy(const integrator::Error& error) noexcept;

}  // namespace tessoradb::app
