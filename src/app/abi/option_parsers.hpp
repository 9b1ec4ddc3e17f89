// The parsers that turn the host's option and policy records into the SDK's
// options. They check the record itself strictly (size, modes, flags,
// reserved and inactive fields) and leave the bounds of the values to the
// SDK's validating constructors, whose refusals they pass on unchanged.
#pragma once

#include <optional>

#include "app/sdk/application_options.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// Null gives the defaults. Records of 192, 208 and 224 bytes are read as
// far as they go, the missing tail taking the defaults. A host hook becomes
// the options' `on_sync`.
Result<OpenOptions> parse_open_options(const TessoraDbOpenOptionsV1* options);
Result<SyncPolicy> parse_sync_policy(const TessoraDbSyncPolicyV1& policy);
Result<ConnectionOptions> parse_connection_options_value(
    const TessoraDbConnectionOptionsV1& options);
// Null gives the defaults; the embedded retention is read only when its
// flag is set. The concurrency values are the SDK's to check.
Result<RemoteOptions> parse_remote_options(const TessoraDbRemoteOptionsV1* options);
Result<RetentionPolicy> parse_retention_value(const TessoraDbRetentionPolicyV1& policy);

}  // namespace tessoradb::app::abi
