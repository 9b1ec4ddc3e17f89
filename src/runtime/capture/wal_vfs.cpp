/*
 * Serves one SQLite connection's file and shared-memory calls from a capture and a WAL-index
 * coordinator. `register_shared` resolves the paths, builds a context that owns the capture and
 * shares the coordinator, and hands it to a registration, through which `capture`, `close` and
 * `BackgroundCheckpoint` reach it again. Lock requests and sleeps are linked: a Busy reply for the
 * writer's slot leaves a mark that the next sleep uses up. SQLite must be done with the VFS before
 * `close`, since unregistering comes before the index regions and the capture are dealt with.
 */
#include "runtime/capture/wal_vfs.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "runtime/capture/capture_errors.hpp"

namespace tessoradb::runtime {
namespace {

// Entries are matched to the profile's fields by position, so their order must follow the
// declaration of `CaptureVfsProfile`.
constexpr CaptureVfsProfile kWalProfile{
    "tessoradb_runtime-wal-{}",
    "-wal",
    SQLITE_OPEN_WAL,
    SQLITE_OPEN_MAIN_JOURNAL,
    "rollback journal opened under the WAL capture profile",
    "register WAL VFS",
    "unregister WAL VFS",
    "registered WAL VFS retains its context",
    "registered WAL VFS retains its name",
};

std::atomic<std::uint64_t> WAL_VFS_SEQUENCE{0};

// SQLite calls in through C, so no exception may leave the noexcept overrides: they catch what the
// capture or coordinator throws and turn it into a recorded failure and SQLITE_IOERR. The
// operations that return a `Result` leave that translation to their caller.
class WalVfsContext final : public VfsContext {
 public:
  // Moving `paths` out leaves `default_vfs` intact, so the order in which the arguments are
  // evaluated does not matter. The thread identity is taken here, so the context must be built on
  // the thread it is to belong to.
  WalVfsContext(ResolvedDatabase resolved, std::unique_ptr<WalCapture> capture,
                std::shared_ptr<WalIndexCoordinator> coordinator)
      : VfsContext(kWalProfile, std::move(resolved.paths), resolved.default_vfs,
                   platform::current_thread_identity()),
        capture_(std::move(capture)),
        coordinator_(std::move(coordinator)) {}

  WalCapture& capture() noexcept { return *capture_; }
  WalIndexCoordinator& coordinator() noexcept { return *coordinator_; }
  void set_lock_role(ShmLockRole role) noexcept { role_.store(role, std::memory_order_relaxed); }

  TransactionCapture& transaction_capture() noexcept override { return *capture_; }

  // The test has two outcomes here and in the four operations below: any kind other than Main goes
  // to the log, so a new `FileKind` would land there without a compile error.
  Result<Bytes> read(FileKind kind, std::uint64_t offset, std::uint64_t length) override {
    return kind == FileKind::Main ? capture_->main_read(offset, length)
                                  : capture_->wal_read(offset, length);
  }
  Result<void> write(FileKind kind, std::uint64_t offset,
                     std::span<const std::uint8_t> bytes) override {
    return kind == FileKind::Main ? capture_->main_write(offset, bytes)
                                  : capture_->wal_write(offset, bytes);
  }
  Result<void> truncate(FileKind kind, std::uint64_t size) override {
    return kind == FileKind::Main ? capture_->main_truncate(size) : capture_->wal_truncate(size);
  }
  Result<void> sync(FileKind kind) override {
    return kind == FileKind::Main ? capture_->main_sync() : capture_->wal_sync();
  }
  Result<std::uint64_t> file_size(FileKind kind) override {
    return kind == FileKind::Main ? capture_->main_file_size() : capture_->wal_file_size();
  }
  bool exact_revision() const noexcept override { return capture_->exact_revision(); }
  std::optional<std::uint64_t> foreign_commits() const noexcept override {
    return capture_->foreign_commits();
  }

  // Each step returns on failure, so the file on disk is deleted only after the log and the index
  // regions have been dealt with. Paths that are none of the three known ones go straight to the
  // default VFS.
  int delete_path(const char* name, int sync_directory) noexcept override {
    const VfsPaths& p = paths();
    if (p.main == name) {
      fail_own(capture::deletes_main_database());
      return SQLITE_IOERR;
    }
    const bool wal = p.companion == name;
    if (!wal && p.shm != name) return default_delete(name, sync_directory);
    try {
      if (wal && capture_->wal_exists()) {
        if (auto deleted = capture_->wal_delete(); !deleted) {
          fail_classified(std::move(deleted.error()));
          return SQLITE_IOERR;
        }
      }
      if (auto cleared = coordinator_->clear_if_detached(); !cleared) {
        fail_classified(std::move(cleared.error()));
        return SQLITE_IOERR;
      }
    } catch (...) {
      fail_panicked();
      return SQLITE_IOERR;
    }
    return default_delete(name, sync_directory);
  }

  int access_path(const char* name, int flags, int* out) noexcept override {
    const VfsPaths& p = paths();
    if (p.main == name) {
      *out = 1;
      return SQLITE_OK;
    }
    // The answer must come from the capture: the log file on disk stays empty even while the
    // in-memory log holds frames.
    if (p.companion == name) {
      *out = capture_->wal_exists() ? 1 : 0;
      return SQLITE_OK;
    }
    if (p.shm == name) {
      try {
        Result<bool> regions = coordinator_->has_regions();
        if (!regions) {
          fail_classified(std::move(regions.error()));
          return SQLITE_IOERR;
        }
        *out = *regions ? 1 : 0;
        return SQLITE_OK;
      } catch (...) {
        fail_panicked();
        return SQLITE_IOERR;
      }
    }
    return default_access(name, flags, out);
  }

  // Detaches the file even if SQLite never called xShmUnmap; when it did, the coordinator gets a
  // second unmap for the same file and must accept it.
  int close_main(VfsFile& file) noexcept override { return unmap(file); }

  int shm_map(VfsFile& file, int region, int size, int extend,
              void volatile** out) noexcept override {
    if (!out) return SQLITE_IOERR;
    *out = nullptr;
    try {
      // A null pointer returned as success is passed on as SQLITE_OK with a null `*out`, which is
      // how xShmMap reports a region that does not exist when `extend` is 0.
      Result<std::byte*> mapped = coordinator_->map(&file, region, size, extend != 0);
      if (!mapped) {
        record_coordinator_failure(std::move(mapped.error()));
        return SQLITE_IOERR;
      }
      *out = *mapped;
      return SQLITE_OK;
    } catch (...) {
      fail_panicked();
      return SQLITE_IOERR;
    }
  }

  int shm_lock(VfsFile& file, int offset, int n, int flags) noexcept override {
    try {
      Result<ShmLockReply> reply =
          coordinator_->lock(&file, offset, n, flags, role_.load(std::memory_order_relaxed));
      if (!reply) {
        record_coordinator_failure(std::move(reply.error()));
        return SQLITE_IOERR;
      }
      // Only the last lock request counts: SQLite lets go of its read lock
      // between a Busy writer's request and the sleep, but a sleep after
      // another Busy request must not end early when the writer's slot
      // frees, since SQLite counts each sleep as whole against the timeout.
      if ((flags & SQLITE_SHM_LOCK) != 0) {
        // For example, flags 10 (LOCK 2 + EXCLUSIVE 8) on the writer's slot answered Busy store
        // `&file`; the read lock's release that follows, with flags 5 (UNLOCK 1 + SHARED 4), skips
        // this block, so the mark survives until the sleep.
        const bool busy_writer = offset == static_cast<int>(kWalWriteLockSlot) &&
                                 (flags & SQLITE_SHM_EXCLUSIVE) != 0 &&
                                 *reply == ShmLockReply::Busy;
        write_waiter_.store(busy_writer ? &file : nullptr, std::memory_order_relaxed);
      }
      switch (*reply) {
        case ShmLockReply::Granted: return SQLITE_OK;
        case ShmLockReply::Busy: return SQLITE_BUSY;
        case ShmLockReply::Refused: return SQLITE_IOERR;
      }
      // Reached only if the reply is none of the three values; leaving out a default case lets the
      // compiler warn when an enumerator is added.
      return SQLITE_IOERR;
    } catch (...) {
      fail_panicked();
      return SQLITE_IOERR;
    }
  }

  int shm_unmap(VfsFile& file, int /*delete_flag*/) noexcept override { return unmap(file); }

  // After a Busy request for the writer's slot, the sleep lasts until the
  // slot is free for this connection: the holder's commit or rollback wakes
  // it, not SQLite's backoff. Any other sleep is the default VFS's.
  int sleep(int microseconds) noexcept override {
    // The exchange clears the mark as it reads it, so a second sleep without a new Busy request
    // goes to the default VFS.
    const WalIndexFile waiter = write_waiter_.exchange(nullptr, std::memory_order_relaxed);
    if (waiter == nullptr || microseconds <= 0) return VfsContext::sleep(microseconds);
    try {
      // A poisoned coordinator fails the retried lock itself.
      (void)coordinator_->wait_for_write_slot(waiter, std::chrono::microseconds(microseconds));
      // Reports the whole time asked for, even when the slot came free early.
      return microseconds;
    } catch (...) {
      // A sleep has no way to report an error, so a wait that throws is replaced by a plain sleep
      // of the full length.
      return VfsContext::sleep(microseconds);
    }
  }

 private:
  int unmap(VfsFile& file) noexcept {
    try {
      if (auto unmapped = coordinator_->unmap(&file); !unmapped) {
        fail_classified(std::move(unmapped.error()));
        return SQLITE_IOERR;
      }
      return SQLITE_OK;
    } catch (...) {
      fail_panicked();
      return SQLITE_IOERR;
    }
  }

  // The coordinator's own refusals are the VFS's (they set the flag); its
  // poisoning is classified, which sets it too.
  void record_coordinator_failure(TessoraDbRuntimeError error) noexcept {
    if (error.kind() == ErrorKind::ContractViolation) {
      fail_own(std::move(error));
    } else {
      fail_classified(std::move(error));
    }
  }

  std::unique_ptr<WalCapture> capture_;
  std::shared_ptr<WalIndexCoordinator> coordinator_;
  // Set and read on the connection's owner thread; atomic only so that no
  // stray reader can race it.
  std::atomic<ShmLockRole> role_{ShmLockRole::Host};
  // The main file when its last lock request was a Busy one for the
  // writer's slot, until the next sleep; the same thread sets and reads it.
  std::atomic<WalIndexFile> write_waiter_{nullptr};
};

// The cast is unchecked. It holds because the constructor of `RegisteredWalVfs` is private and
// `register_shared` passes it a registration made over a `WalVfsContext`.
WalVfsContext& wal_context(const VfsRegistration& registration) {
  return static_cast<WalVfsContext&>(registration.context());
}

}  // namespace

Result<std::unique_ptr<RegisteredWalVfs>> RegisteredWalVfs::register_shared(
    std::unique_ptr<WalCapture> capture, std::string_view database_name,
    std::shared_ptr<WalIndexCoordinator> coordinator) {
  Result<ResolvedDatabase> resolved = resolve_database(kWalProfile, database_name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto context = std::make_unique<WalVfsContext>(std::move(*resolved), std::move(capture),
                                                 std::move(coordinator));
  Result<VfsRegistration> registration = VfsRegistration::create(std::move(context), WAL_VFS_SEQUENCE);
  if (!registration) return std::unexpected(std::move(registration.error()));
  // `std::make_unique` cannot reach the private constructor, hence the plain `new`.
  return std::unique_ptr<RegisteredWalVfs>(new RegisteredWalVfs(std::move(*registration)));
}

RegisteredWalVfs::~RegisteredWalVfs() {
  (void)close();
}

WalCapture& RegisteredWalVfs::capture() const {
  return wal_context(registration_).capture();
}

RegisteredWalVfs::BackgroundCheckpoint::BackgroundCheckpoint(const RegisteredWalVfs& vfs) noexcept
    : vfs_(&vfs) {
  wal_context(vfs.registration_).set_lock_role(ShmLockRole::BackgroundCheckpoint);
}

RegisteredWalVfs::BackgroundCheckpoint::~BackgroundCheckpoint() {
  // Restores Host, not the role that stood before, so an inner instance would end the outer one's
  // role early. The VFS must outlive this object, which keeps a bare pointer to it.
  wal_context(vfs_->registration_).set_lock_role(ShmLockRole::Host);
}

Result<void> RegisteredWalVfs::close() {
  if (registration_.unregistered()) return {};
  // A refusal returns before anything else is touched, so `close` can be tried again. After this
  // step it cannot: a failure further down is reported by this call alone, and later calls, the
  // destructor's included, return at the check above.
  if (auto unregistered = registration_.unregister(); !unregistered) return unregistered;
  // The registration still holds the context after unregistering, which is what lets the last two
  // steps use it.
  WalVfsContext& context = wal_context(registration_);
  if (auto cleared = context.coordinator().clear_if_detached(); !cleared) return cleared;
  return context.capture().close();
}

}  // namespace tessoradb::runtime
