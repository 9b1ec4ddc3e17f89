// The fingerprints of groups already written to the container, taken when a
// compaction needs them: many payloads at once, side by side where the
// processor allows and on every core, instead of one after another.
#pragma once

#include <atomic>
#include <span>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/local_index.hpp"

namespace tessoradb::runtime::local_store {

// Puts the SHA-256 of the bytes at each of `extents` of `file` into
// `digests` (as many as extents). The extents lie in ascending order of
// offset without overlapping; nobody may change the file meanwhile. Fails as
// a read of the extents would. Without `helpers`, only the calling thread
// hashes. Once `cancelled` is set, fails before the next megabyte read or
// the next few megabytes hashed.
platform::IoResult<void> hash_extents(platform::File& file,
                                      std::span<const local_index::Extent> extents,
                                      std::span<wire::Sha256> digests, bool helpers = true,
                                      const std::atomic<bool>* cancelled = nullptr);

}  // namespace tessoradb::runtime::local_store
