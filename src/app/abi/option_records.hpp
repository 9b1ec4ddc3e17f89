// The option and policy records through which the host configures
// databases, connections, synchronisation, remotes, collection and
// re-encryption: their defaults.
#pragma once

#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// Each record with its size and defaults, embedded records included, and
// every other byte zero.
TessoraDbSyncPolicyV1 default_sync_policy() noexcept;
TessoraDbConnectionOptionsV1 default_connection_options() noexcept;
TessoraDbOpenOptionsV1 default_open_options() noexcept;
TessoraDbRetentionPolicyV1 default_retention_policy() noexcept;
TessoraDbRemoteOptionsV1 default_remote_options() noexcept;
TessoraDbReencryptOptionsV1 default_reencrypt_options() noexcept;

}  // namespace tessoradb::app::abi
