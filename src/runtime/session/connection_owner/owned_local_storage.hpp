// `OwnedLocalStorage`: how a connection owner reaches its branch and, once
// attached, the capture VFS its SQLite connection writes through. The form
// tags are fixed: a tag below 2 means there is no capture VFS.
//
//   Shared (1)    a client of the session's database owner; every state
//                 starts here.
//   Rollback (2)  a registered rollback capture VFS holding its
//                 `RollbackCapture`.
//   Wal (3)       a registered WAL capture VFS holding its `WalCapture`.
//
// The owned form (0, a branch the connection holds itself) belongs to
// connections a session does not make.
//
// Used on the connection owner's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/capture/rollback_vfs.hpp"
#include "runtime/capture/sqlite_capture_vfs.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/owner/owner_client.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"

namespace tessoradb::runtime {

class SqliteSessionState;

enum class StorageForm : std::uint8_t {
  Owned = 0,
  Shared = 1,
  Rollback = 2,
  Wal = 3,
};

class OwnedLocalStorage {
 public:
  static OwnedLocalStorage shared(BranchOwnerClient<LocalBranch> client) {
    return OwnedLocalStorage(Shared{std::move(client)});
  }
  static OwnedLocalStorage rollback(std::unique_ptr<RegisteredRollbackVfs> vfs) {
    return OwnedLocalStorage(Rollback{std::move(vfs)});
  }
  static OwnedLocalStorage wal(std::unique_ptr<RegisteredWalVfs> vfs) {
    return OwnedLocalStorage(Wal{std::move(vfs)});
  }

  StorageForm form() const noexcept { return static_cast<StorageForm>(form_.index() + 1); }
  bool has_capture_vfs() const noexcept { return static_cast<std::uint8_t>(form()) >= 2; }

  // The capture VFS captured execution runs through; null below tag 2.
  SqliteCaptureVfs* capture_vfs() noexcept;
  RegisteredRollbackVfs* rollback_vfs() noexcept;
  RegisteredWalVfs* wal_vfs() noexcept;
  // The capture's transaction bracket is open; false without a capture.
  bool capture_active() noexcept;
  // The registered VFS's generated name; none without a capture VFS.
  // `session::vfs_name_not_utf8`.
  Result<std::optional<std::string>> vfs_name() const;
  // Unregisters the VFS and closes its capture (their failures); nothing
  // below tag 2. While SQLite still holds files through the VFS it stays
  // registered, and dropping it then leaks the registration rather than
  // freeing what SQLite may still call (capture_vfs.hpp).
  Result<void> close_vfs();

  // --- Remote reading

  // Without a capture VFS the reader comes back, for the caller to keep.
  // With one, the capture reads missing pages through it: an empty slot
  // gets a sparse remote that reads directly, an occupied one has its
  // reader replaced and is bound again to the branch (that rebind's error).
  Result<std::optional<RemoteReader>> attach_remote_reader(RemoteReader reader);
  // The capture's sparse remote is bound again to the branch's base, after
  // the base changed; nothing without one.
  Result<void> rebind_sparse_remote();
  // As `attach_remote_reader`, but the capture gets a sparse remote with a
  // prefetch runtime (`sparse_remote_with_state` over the branch's sparse
  // state, read through the capture's access; `owner` is the connection
  // owner's own client, which installs what prefetch fetched), replacing
  // any remote it held. Without a capture VFS the reader comes back and the
  // options are dropped.
  Result<std::optional<RemoteReader>> attach_sparse_remote(RemoteReader reader,
                                                           PrefetchOptions options,
                                                           OwnerClient<SqliteSessionState> owner,
                                                           bool foreground);
  // The capture holds a sparse remote.
  bool sparse_remote_attached() const noexcept;

  // --- The capture's prefetch runtime. Each succeeds without effect (or
  // answers none) without a capture VFS, a sparse remote or a runtime.

  Result<void> enter_prefetch_foreground();
  Result<void> leave_prefetch_foreground();
  // Closes the runtime; later page reads go directly to the bucket.
  Result<void> close_prefetch();
  // A failure a committed statement must not report: the runtime keeps it
  // and the connection's next foreground entry fails with it.
  void defer_prefetch_failure(TessoraDbRuntimeError error);
  Result<std::optional<PrefetchStatus>> prefetch_status();

 private:
  struct Shared {
    BranchOwnerClient<LocalBranch> client;
  };
  struct Rollback {
    std::unique_ptr<RegisteredRollbackVfs> vfs;
  };
  struct Wal {
    std::unique_ptr<RegisteredWalVfs> vfs;
  };
  template <class Form>
  explicit OwnedLocalStorage(Form form) : form_(std::move(form)) {}

  // `hook` on the capture of either form; `otherwise` without one.
  template <class Hook, class Otherwise>
  auto on_capture(Hook hook, Otherwise otherwise) {
    if (RegisteredRollbackVfs* rollback = rollback_vfs()) return hook(rollback->capture());
    if (RegisteredWalVfs* wal = wal_vfs()) return hook(wal->capture());
    return otherwise();
  }

  // In tag order from 1.
  std::variant<Shared, Rollback, Wal> form_;
};

}  // namespace tessoradb::runtime
