// The option and policy records through which the host configures
// databases, connections, synchronisation, remotes, collection and
// re-encryption: their defaults.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "app/sdk/tessoradb_error.hpp"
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

// What a re-encryption takes from its options record: the target's key
// always, the source's key and the revision when their flags say so.
struct ReencryptKeys {
  std::array<std::uint8_t, 32> new_key{};
  std::optional<std::array<std::uint8_t, 32>> source_key;
  std::optional<std::array<std::uint8_t, 32>> revision;
};

// The flags and inactive fields of a record whose pointer and size the
// export has already checked: no unknown flag, no bytes in a field whose
// flag is clear.
Result<ReencryptKeys> parse_reencrypt_options(const TessoraDbReencryptOptionsV1& options);

}  // namespace tessoradb::app::abi
