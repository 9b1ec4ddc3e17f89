// What a connection owner is started from: the session's shares (database
// owner, gate, materialization lock, initialization-commit observation, WAL
// state) and the connection's own choices. The session builds one per
// connect; the start copies it for the new thread, so the caller's record
// stays usable for another start. The prefetch options alone cannot be
// copied (they own their policies): they travel as a shared `TakeOnce`,
// and the first connection built from the record takes them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/capture/wal_database.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/owner/session_admission.hpp"
#include "runtime/session/connection_answers.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/session/checkpoint_policy.hpp"
#include "runtime/session/session_spawn.hpp"

namespace tessoradb::runtime {

// A move-only value shared by copies of one record and handed out once:
// the first `take` gets it, every later one none.
template <class T>
class TakeOnce {
 public:
  explicit TakeOnce(T value) : value_(std::move(value)) {}
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> taken = std::move(value_);
    value_.reset();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

struct SharedConnectionOptions {
  // Builds the connection's checkpoint runtime (WAL, not exact-revision).
  std::optional<CheckpointOptions> checkpoint;
  // The session's database name; the attachment opens it through the VFS
  // it registers, never through a configured one.
  SqliteConfig config;
  std::optional<RemoteReader> remote_reader;
  std::optional<std::uint32_t> owned_busy_timeout;
  BranchOwnerClient<LocalBranch> branch_owner;
  std::shared_ptr<SessionAdmission> admission;
  std::shared_ptr<PoisonableMutex> materialization_lock;
  std::shared_ptr<InitializationCommit> initialization_commit;
  // Where the owner publishes what callers may read without a job; none
  // publishes nothing.
  std::shared_ptr<ConnectionAnswers> answers;
  // Runs on every new SQLite connection of the owner.
  std::shared_ptr<ConnectionInitializer> initializer;
  // A sparse connection's prefetch; only with a remote reader.
  std::shared_ptr<TakeOnce<PrefetchOptions>> prefetch;
  // Both present for a WAL-profile session.
  std::shared_ptr<WalDatabase> wal_database;
  std::shared_ptr<WalIndexCoordinator> wal_index;
  bool wal_profile = false;
  // Handed to the WAL capture as its validation mode (nonzero: strict).
  std::uint8_t mode = 0;
  // After attaching and the initializer, finish a replay left unfinished.
  bool resume_replay = false;
  bool exact_revision = false;
  // The owner does not attach while it starts; the first call that needs
  // SQLite does.
  bool defer_attach = false;
  // A WAL-profile first attachment may bootstrap a branch without pages.
  bool bootstrap = false;
  // An analytical reader: SQLite refuses every write to the main database,
  // and the connection serves pinned read snapshots.
  bool read_only = false;
};

}  // namespace tessoradb::runtime
