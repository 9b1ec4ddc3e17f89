// The local side of a sync: where the prefix to publish is frozen and where
// a published outcome is applied. The session serves it through its owner
// threads; `DirectBranchSyncPort` serves it over a branch held directly.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/domain/error.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_outcome.hpp"

namespace tessoradb::runtime {

class LocalSyncPort {
 public:
  virtual ~LocalSyncPort() = default;

  // The sync over the first `count` pending commits (all when absent),
  // reusing a prefix already frozen; none when nothing awaits publication.
  virtual Result<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t> count) = 0;
  // Whether applying the publication changed the branch; false when it was
  // already applied.
  virtual Result<bool> apply_sync(const PublishedSync& published) = 0;

 protected:
  LocalSyncPort() = default;
  LocalSyncPort(const LocalSyncPort&) = default;
  LocalSyncPort& operator=(const LocalSyncPort&) = default;
};

}  // namespace tessoradb::runtime
