// Opening a session: the configuration checked on the caller's thread, the
// database owner started, and on that thread the local store and the branch
// opened and checked; then the members every connection of the session will
// share. When any step fails, no thread of the session remains and the store
// is released (so the directory can be opened again at once).
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/branch/local_branch/branch_open_options.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/capture/wal_database.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/owner/session_admission.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/session/sparse_binding.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"

namespace tessoradb::runtime {

// A session over a local directory: the store the database owner opens, and
// the branch options it opens the branch with.
struct DirectoryStoreOpener {
  platform::Path directory;
  BranchOpenOptions options;
  std::uint64_t compaction_threshold = FilesystemLocalStorage::kDefaultCompactionThreshold;
  // When set, the session's store is this one, kept by the host behind
  // callbacks, and `directory` is not opened. It is moved to the database
  // owner, which opens the branch over it, closes it and drops it there; a
  // spawn refused before the owner starts drops it on the caller's thread.
  std::unique_ptr<LocalStorage> host_store = nullptr;
};

// The session's idle analytical readers (analytical_reader_pool.hpp).
class AnalyticalReaderPool;

// Whether attaching a connection made local commits that the host has not
// been told about yet.
// Written under `mutex` only. Read without it by `nothing_to_report`, which
// every SQL call on the session asks first: the flag is set at most a few
// times in a session's life, and taking the mutex for each call to find it
// clear cost more than the question.
struct InitializationCommit {
  PoisonableMutex mutex;
  std::atomic<bool> committed{false};

  // True when a caller may skip the mutex: no commit waits to be reported
  // and the mutex is not poisoned (a poisoned mutex must still be refused).
  // A set that this read misses was made by a job that has not handed its
  // reply to the caller yet: the caller is ordered before it, as it would be
  // had it taken the mutex first. A job's reply, in turn, orders every set
  // that job made before this read, so a commit is never missed by the call
  // that caused it.
  bool nothing_to_report() const noexcept {
    return !committed.load(std::memory_order_acquire) && !mutex.is_poisoned();
  }
};

// Everything a successful spawn built, before any connection exists.
struct SpawnedSession {
  // The database name made absolute; no VFS.
  SqliteConfig config;
  BranchOwner<LocalBranch> branch_owner;
  std::shared_ptr<SessionAdmission> admission;
  std::shared_ptr<AnalyticalReaderPool> analytical_readers;
  // Held by a connection while it attaches or reattaches.
  std::shared_ptr<PoisonableMutex> materialization_lock;
  std::shared_ptr<InitializationCommit> initialization_commit;
  // Both present exactly for the WAL profile: one of each per session.
  std::shared_ptr<WalDatabase> wal_database;
  std::shared_ptr<WalIndexCoordinator> wal_index;
  // The reader a sparse binding made; none for a local session.
  std::optional<RemoteReader> remote_reader;
  bool wal_profile = false;
  bool exact_revision = false;
};

// Opens a session over `opener`'s store (a directory, or the host's) for `profile`. Refusals, in
// order, before any thread starts: those of `captured_session_config` (checked with `file_system`);
// `owner::could_not_start`. Then, on the database owner, each returned unchanged after the thread
// was joined: the store's open (another session or snapshot holding the directory included), the
// branch's open, a contract violation naming the requested profile when the branch holds the other
// one; `owner::stopped_during_construction` when the owner ended without a report. With `sparse`,
// the branch is then bound to its bucket (`bind_sparse`, whose refusals end the spawn the same
// way) and the session carries the reader it made and its exact-revision flag.
Result<SpawnedSession> spawn_captured(DirectoryStoreOpener opener, const SqliteConfig& config,
                                      SqliteEngineProfile profile,
                                      platform::FileSystem& file_system,
                                      std::optional<SparseBinding> sparse = std::nullopt);

}  // namespace tessoradb::runtime
