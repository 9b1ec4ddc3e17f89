// The records in which a database's synchronisation state, the outcome of
// an explicit synchronisation and a conflict resolution reach the host.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/sdk/database.hpp"
#include "app/sdk/database_sync.hpp"
#include "app/sdk/sync_result.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// The number the host sees for a synchronisation state the SDK names in
// lower case, compared exactly; a name without a number is an internal
// failure.
Result<std::uint32_t> sync_state_number(std::string_view state);

// The whole status record, or the failure to number its state.
Result<TessoraDbDatabaseStatusV1> database_status_record(const DatabaseStatus& status);

// The record of what an explicit synchronisation came to. Whatever the
// outcome, a result is a record (a failed outcome carries its error inside
// it); only a failure of the synchronisation call itself, or of building the
// record, is a failure here.
Result<TessoraDbSyncResultV1> sync_call_record(Result<SyncResult> synced);

// The resolution's four lists registered in order, its revision copied
// unchanged. A failed registration gives back the lists already registered.
Result<TessoraDbConflictResolutionV1> conflict_resolution_record(ConflictResolution resolution);

}  // namespace tessoradb::app::abi
