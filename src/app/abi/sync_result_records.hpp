// The sync result record built from the SDK's result of one
// synchronisation, and the host's hook that receives such records.
#pragma once

#include <memory>

#include "app/sdk/sync_result.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// The filled record. A pull registers its two lists and a conflict its text
// as a buffer; what the record holds is the host's from then on. A failed
// build leaves nothing registered.
Result<TessoraDbSyncResultV1> build_sync_result(SyncResult result);

// The host's synchronisation hook: the function and the user data it gets
// back unchanged.
struct HostSyncHook {
  TessoraDbSyncHookV1 function = nullptr;
  void* user_data = nullptr;
};

// The SDK's hook around the host's: each result becomes a record on the
// calling thread's stack, passed to the host for the call; a result that
// cannot be built is passed as a failed outcome describing why.
std::shared_ptr<SyncHook> wrap_sync_hook(HostSyncHook hook);

}  // namespace tessoradb::app::abi
