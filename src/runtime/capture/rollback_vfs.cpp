/*
 * Turns SQLite's file callbacks for one connection into calls on the `RollbackCapture` that the
 * context owns. File operations are routed by kind, while delete and existence checks are routed
 * by path and answered from the capture's state rather than from the disk. The context also keeps
 * a WAL index in plain heap memory. `register_capture` moves the capture into a context and the
 * context into a registration; `close` undoes this in the opposite direction, so SQLite must be
 * finished with the VFS first.
 */
#include "runtime/capture/rollback_vfs.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/capture/capture_errors.hpp"

namespace tessoradb::runtime {
namespace {

constexpr CaptureVfsProfile kRollbackProfile{
    "tessoradb_runtime-rollback-{}",
    "-journal",
    SQLITE_OPEN_MAIN_JOURNAL,
    SQLITE_OPEN_WAL,
    "WAL opened under the rollback capture profile",
    "register rollback VFS",
    "unregister rollback VFS",
    "registered rollback VFS retains its context",
    "registered rollback VFS retains its name",
};

std::atomic<std::uint64_t> ROLLBACK_VFS_SEQUENCE{0};

constexpr int kLockSlots = SQLITE_SHM_NLOCK;

// Compares whole values instead of testing bits, so exactly one of lock or unlock must be paired
// with exactly one of shared or exclusive. A request with both lock and unlock set, or with an
// extra bit, matches none of the four.
bool valid_lock_flags(int flags) noexcept {
  return flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED) ||
         flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) ||
         flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED) ||
         flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
}

class RollbackVfsContext final : public VfsContext {
 public:
  // The thread identity is taken during construction, so it is that of the thread that calls
  // `register_capture`.
  RollbackVfsContext(ResolvedDatabase resolved, std::unique_ptr<RollbackCapture> capture)
      : VfsContext(kRollbackProfile, std::move(resolved.paths), resolved.default_vfs,
                   platform::current_thread_identity()),
        capture_(std::move(capture)) {}

  RollbackCapture& capture() noexcept { return *capture_; }

  TransactionCapture& transaction_capture() noexcept override { return *capture_; }

  // This and the three operations below treat every kind other than `Main` as the journal.
  Result<Bytes> read(FileKind kind, std::uint64_t offset, std::uint64_t length) override {
    return kind == FileKind::Main ? capture_->main_read(offset, length)
                                  : capture_->journal_read(offset, length);
  }
  Result<void> write(FileKind kind, std::uint64_t offset,
                     std::span<const std::uint8_t> bytes) override {
    return kind == FileKind::Main ? capture_->main_write(offset, bytes)
                                  : capture_->journal_write(offset, bytes);
  }
  Result<void> truncate(FileKind kind, std::uint64_t size) override {
    return kind == FileKind::Main ? capture_->main_truncate(size)
                                  : capture_->journal_truncate(size);
  }
  Result<void> sync(FileKind kind) override {
    return kind == FileKind::Main ? capture_->main_sync() : capture_->journal_sync();
  }
  Result<std::uint64_t> file_size(FileKind kind) override {
    return kind == FileKind::Main ? capture_->main_file_size() : capture_->journal_file_size();
  }
  // The journal's size is asked on the way to writing it.
  bool size_failure_is_read(FileKind kind) const noexcept override {
    return kind == FileKind::Main;
  }
  bool exact_revision() const noexcept override { return capture_->exact_revision(); }

  int delete_path(const char* name, int sync_directory) noexcept override {
    const VfsPaths& p = paths();
    if (p.main == name) {
      fail_own(capture::deletes_main_database());
      return SQLITE_IOERR;
    }
    // With no bracket open and an empty journal there is nothing to signal, so the request goes
    // straight to the file on disk.
    if (p.companion == name && (capture_->active() || capture_->journal_length() > 0)) {
      // In DELETE mode this is the commit signal: the file on disk goes only
      // once the capture has made the commit durable.
      try {
        if (auto deleted = capture_->journal_delete(); !deleted) {
          fail_classified(std::move(deleted.error()));
          return SQLITE_IOERR;
        }
      } catch (...) {
        fail_panicked();
        return SQLITE_IOERR;
      }
    }
    if (p.shm == name) release_index();
    return default_delete(name, sync_directory);
  }

  // The journal's bytes exist only in the capture, so looking at the disk would give the wrong
  // answer for it. For the three known paths `flags` plays no part.
  int access_path(const char* name, int flags, int* out) noexcept override {
    const VfsPaths& p = paths();
    if (p.main == name) {
      *out = 1;
    } else if (p.companion == name) {
      *out = capture_->journal_length() > 0 ? 1 : 0;
    } else if (p.shm == name) {
      *out = regions_.empty() ? 0 : 1;
    } else {
      return default_access(name, flags, out);
    }
    return SQLITE_OK;
  }

  // Closing a file leaves the journal and the capture as they are.
  int close_main(VfsFile& /*file*/) noexcept override { return SQLITE_OK; }

  int shm_map(VfsFile& /*file*/, int region, int size, int extend,
              void volatile** out) noexcept override {
    if (!out) return SQLITE_IOERR;
    *out = nullptr;
    if (region < 0 || size <= 0) return refuse(capture::invalid_index_region());
    const auto index = static_cast<std::size_t>(region);
    const auto bytes = static_cast<std::size_t>(size);
    // A region that exists is returned as it is, whatever `extend` says, but only when asked for
    // at the size it was created with.
    if (index < regions_.size()) {
      if (regions_[index].size() != bytes) {
        return refuse(capture::index_region_resized());
      }
      *out = regions_[index].data();
      return SQLITE_OK;
    }
    // SQLite's convention for a region that does not exist and may not be created: success with a
    // null address, already stored above.
    if (extend == 0) return SQLITE_OK;
    if (!regions_.empty() && regions_.front().size() != bytes) {
      return refuse(capture::index_regions_inconsistent());
    }
    // Creates every missing region up to `index`, zero-filled: asking for region 2 when none
    // exists adds 0, 1 and 2. Growing the outer vector moves the inner vectors, which keep their
    // buffers, so addresses given out earlier stay good.
    try {
      // Regions never move: SQLite keeps their addresses.
      while (regions_.size() <= index) regions_.emplace_back(bytes, std::byte{0});
    } catch (...) {
      fail_panicked();
      return SQLITE_IOERR;
    }
    *out = regions_[index].data();
    return SQLITE_OK;
  }

  int shm_lock(VfsFile& /*file*/, int offset, int n, int flags) noexcept override {
    if (offset < 0 || n <= 0) return SQLITE_IOERR;
    // Written as a subtraction so that a large `offset` plus `n` cannot overflow. It also bounds
    // `n` by the slot count before the shift below.
    if (offset > kLockSlots - n || !valid_lock_flags(flags)) {
      return refuse(capture::invalid_index_lock());
    }
    // A run of `n` ones moved up to the first slot: offset 3 with n 2 gives binary 11 shifted by
    // 3, which is 24, slots 3 and 4.
    const auto bits = static_cast<std::uint16_t>(((1u << n) - 1u) << offset);
    // Shared and exclusive requests set or clear the same bits; the mode is checked above but not
    // remembered.
    if ((flags & SQLITE_SHM_LOCK) != 0) {
      locks_ = static_cast<std::uint16_t>(locks_ | bits);
    } else {
      locks_ = static_cast<std::uint16_t>(locks_ & ~bits);
    }
    return SQLITE_OK;
  }

  int shm_unmap(VfsFile& /*file*/, int /*delete_flag*/) noexcept override {
    release_index();
    return SQLITE_OK;
  }

  // Swapping with an empty temporary frees the regions and the outer vector's capacity too. Every
  // address `shm_map` gave out is dangling afterwards.
  void release_index() noexcept {
    std::vector<std::vector<std::byte>>().swap(regions_);
    locks_ = 0;
  }

 private:
  // Records the error and yields the result code together, so a callback can refuse in one return
  // statement.
  int refuse(TessoraDbRuntimeError error) noexcept {
    fail_own(std::move(error));
    return SQLITE_IOERR;
  }

  std::unique_ptr<RollbackCapture> capture_;
  // Position i is WAL-index region i; all of one size. A region's buffer is
  // never resized, so its address stays valid while it exists.
  std::vector<std::vector<std::byte>> regions_;
  // Bit i set while this connection holds lock slot i.
  std::uint16_t locks_ = 0;
};

// The downcast holds because `register_capture`, which builds the registrations used here, always
// puts a `RollbackVfsContext` in them.
RollbackVfsContext& rollback_context(const VfsRegistration& registration) {
  return static_cast<RollbackVfsContext&>(registration.context());
}

}  // namespace

Result<std::unique_ptr<RegisteredRollbackVfs>> RegisteredRollbackVfs::register_capture(
    std::unique_ptr<RollbackCapture> capture, std::string_view database_name) {
  Result<ResolvedDatabase> resolved = resolve_database(kRollbackProfile, database_name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto context = std::make_unique<RollbackVfsContext>(std::move(*resolved), std::move(capture));
  Result<VfsRegistration> registration = VfsRegistration::create(std::move(context), ROLLBACK_VFS_SEQUENCE);
  if (!registration) return std::unexpected(std::move(registration.error()));
  // The constructor is private, which rules out `std::make_unique`.
  return std::unique_ptr<RegisteredRollbackVfs>(
      new RegisteredRollbackVfs(std::move(*registration)));
}

RegisteredRollbackVfs::~RegisteredRollbackVfs() {
  (void)close();
}

RollbackCapture& RegisteredRollbackVfs::capture() const {
  return rollback_context(registration_).capture();
}

Result<void> RegisteredRollbackVfs::close() {
  // Has to come first: while files are open SQLite can still call into the context, so a failed
  // unregistration must leave the index and the capture usable.
  if (auto unregistered = registration_.unregister(); !unregistered) return unregistered;
  RollbackVfsContext& context = rollback_context(registration_);
  context.release_index();
  return context.capture().close();
}

}  // namespace tessoradb::runtime
