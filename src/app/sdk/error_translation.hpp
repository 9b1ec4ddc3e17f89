// How a failure of the runtime-interface client becomes an application
// error: a fixed, total table from the runtime code (and, for SQLite
// failures, the SQLite primary code) to the application code, hint and
// class. The message passes through unchanged; only the refusal of a head in
// a cleaning tenure gets a hint of its own, naming the recovery call.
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

// The error as a database without a Remote should see it: only the local
// budget's refusal changes, its hint naming the one remedy there is (such a
// database cannot synchronise its pending writes away).
TessoraDBError without_remote(TessoraDBError error);

// Whether a sync was deferred by the head's cleaning tenure, met directly or
// by the retention maintenance that runs before the sync.
bool is_cleaning_tenure_deferral(const TessoraDBError& error) noexcept;

// Whether the runtime reported a SQLite failure (whatever its SQLite code).
bool is_sqlite_failure(const integrator::Error& error) noexcept;
// Whether it reported SQLite finding the database busy or locked: worth
// retrying once the competing transaction ends.
bool is_sqlite_busy(const integrator::Error& error) noexcept;

}  // namespace tessoradb::app
