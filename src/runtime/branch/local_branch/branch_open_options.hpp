// What the owner of a session supplies when it opens the session's branch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "runtime/domain/domain.hpp"

namespace tessoradb::runtime {

struct BranchOpenOptions {
  // Who publishes from this branch; fixed when the branch is created.
  ClientId client_id;
  // The most bytes of local pieces the branch may hold.
  std::uint64_t local_budget_bytes = 0;
  // The least budget the session accepts; a smaller budget refuses the open.
  std::uint64_t minimum_local_budget_bytes = 0;
  // The most quarantine diagnostics kept; older ones are trimmed.
  std::uint64_t quarantine_diagnostic_limit = 0;
  // The database's encryption key, when it is encrypted. Only its identity
  // is ever stored.
  std::optional<std::array<std::uint8_t, 32>> encryption_key;
  // The engine the session runs; fixed when the branch is created.
  SqliteEngineProfile engine_profile = SqliteEngineProfile::RollbackV1;
  // A backlog longer than this many commits is published in rounds of at
  // most this many where the page versions kept at every such interval of
  // sequences allow; 0 keeps none and publishes every backlog whole. A
  // round of 16,384 one-row commits holds about 23 MiB of recipes and plan.
  std::uint64_t publication_round_commits = 16'384;
};

}  // namespace tessoradb::runtime
