/*
 * Reaches the capture behind a connection's storage, whichever of the forms is held. The accessors
 * `rollback_vfs` and `wal_vfs` turn the variant into a pointer that is null for any other form,
 * and the operations branch on those pointers or go through `on_capture`. A form without a capture
 * gives a neutral result: success, false, none, or the caller's own reader handed back. The two
 * const queries look into the variant directly. Nothing here changes the form; it is chosen when
 * the object is made.
 */
#include "runtime/session/connection_owner/owned_local_storage.hpp"

#include <string_view>

#include "runtime/capture/rollback_capture/rollback_capture.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/session/connection_owner/sparse_remote_with_state.hpp"
#include "runtime/session/session_errors.hpp"

namespace tessoradb::runtime {
namespace {

// The VFS name both capture forms register under.
template <class Vfs>
Result<std::optional<std::string>> checked_name(const Vfs* vfs) {
  // No VFS is a success without a name, which callers must keep apart from the error for a name
  // that is not UTF-8.
  if (!vfs) return std::optional<std::string>();
  const std::string_view name(vfs->name());
  if (!is_valid_utf8(name)) {
    return std::unexpected(session::vfs_name_not_utf8());
  }
  return std::optional<std::string>(std::string(name));
}

}  // namespace

// Gives the common base of both VFS kinds, for callers that do not care which journal mode is
// captured.
SqliteCaptureVfs* OwnedLocalStorage::capture_vfs() noexcept {
  if (RegisteredRollbackVfs* rollback = rollback_vfs()) return rollback;
  return wal_vfs();
}

RegisteredRollbackVfs* OwnedLocalStorage::rollback_vfs() noexcept {
  Rollback* rollback = std::get_if<Rollback>(&form_);
  return rollback ? rollback->vfs.get() : nullptr;
}

RegisteredWalVfs* OwnedLocalStorage::wal_vfs() noexcept {
  Wal* wal = std::get_if<Wal>(&form_);
  return wal ? wal->vfs.get() : nullptr;
}

// The null test comes first, so the shared form answers false without touching a capture.
bool OwnedLocalStorage::capture_active() noexcept {
  SqliteCaptureVfs* vfs = capture_vfs();
  return vfs != nullptr && vfs->transaction_capture().active();
}

Result<std::optional<std::string>> OwnedLocalStorage::vfs_name() const {
  if (const Rollback* rollback = std::get_if<Rollback>(&form_)) {
    return checked_name(rollback->vfs.get());
  }
  if (const Wal* wal = std::get_if<Wal>(&form_)) return checked_name(wal->vfs.get());
  return std::optional<std::string>();
}

Result<void> OwnedLocalStorage::close_vfs() {
  if (RegisteredRollbackVfs* rollback = rollback_vfs()) return rollback->close();
  if (RegisteredWalVfs* wal = wal_vfs()) return wal->close();
  return {};
}

// The returned optional says who holds the reader now: a value means the caller still does, an
// empty one means the capture took it. On an error the reader does not come back.
Result<std::optional<RemoteReader>> OwnedLocalStorage::attach_remote_reader(RemoteReader reader) {
  Result<void> attached;
  if (RegisteredRollbackVfs* rollback = rollback_vfs()) {
    attached = rollback->capture().attach_remote_reader(std::move(reader));
  } else if (RegisteredWalVfs* wal = wal_vfs()) {
    attached = wal->capture().attach_remote_reader(std::move(reader));
  } else {
    return std::optional<RemoteReader>(std::move(reader));
  }
  if (!attached) return std::unexpected(std::move(attached.error()));
  return std::optional<RemoteReader>();
}

Result<void> OwnedLocalStorage::rebind_sparse_remote() {
  if (RegisteredRollbackVfs* rollback = rollback_vfs()) {
    return rollback->capture().rebind_sparse_remote();
  }
  if (RegisteredWalVfs* wal = wal_vfs()) return wal->capture().rebind_sparse_remote();
  return {};
}

// Both lambdas take `reader` by reference and move from it. That works because `on_capture` calls
// exactly one of them.
Result<std::optional<RemoteReader>> OwnedLocalStorage::attach_sparse_remote(
    RemoteReader reader, PrefetchOptions options, OwnerClient<SqliteSessionState> owner,
    bool foreground) {
  return on_capture(
      [&](auto& capture) -> Result<std::optional<RemoteReader>> {
        // The sparse remote is built from the branch's state as read through the capture, so this
        // read has to succeed before the reader is moved.
        auto state = capture.branch_read();
        if (!state) return std::unexpected(std::move(state.error()));
        auto remote = sparse_remote_with_state(std::move(reader), *state, std::move(options),
                                               std::move(owner), foreground);
        if (!remote) return std::unexpected(std::move(remote.error()));
        // Reached only with a complete remote. Any earlier failure returns before this call, so a
        // remote the capture already held is not replaced.
        capture.attach_sparse_remote(std::move(*remote));
        return std::optional<RemoteReader>();
      },
      [&]() -> Result<std::optional<RemoteReader>> {
        return std::optional<RemoteReader>(std::move(reader));
      });
}

Result<void> OwnedLocalStorage::enter_prefetch_foreground() {
  return on_capture([](auto& capture) { return capture.enter_prefetch_foreground(); },
                    []() { return Result<void>(); });
}

Result<void> OwnedLocalStorage::leave_prefetch_foreground() {
  return on_capture([](auto& capture) { return capture.leave_prefetch_foreground(); },
                    []() { return Result<void>(); });
}

Result<void> OwnedLocalStorage::close_prefetch() {
  return on_capture([](auto& capture) { return capture.close_prefetch(); },
                    []() { return Result<void>(); });
}

// The error is moved into the capture. Without one the second lambda does nothing and the failure
// is dropped.
void OwnedLocalStorage::defer_prefetch_failure(TessoraDbRuntimeError error) {
  on_capture([&](auto& capture) { capture.defer_prefetch_failure(std::move(error)); }, [] {});
}

Result<std::optional<PrefetchStatus>> OwnedLocalStorage::prefetch_status() {
  return on_capture([](auto& capture) { return capture.prefetch_status(); },
                    []() { return Result<std::optional<PrefetchStatus>>(std::nullopt); });
}

// Tests the variant itself, since the pointer accessors and `on_capture` are not const.
bool OwnedLocalStorage::sparse_remote_attached() const noexcept {
  if (const Rollback* rollback = std::get_if<Rollback>(&form_)) {
    return rollback->vfs->capture().sparse_remote_attached();
  }
  if (const Wal* wal = std::get_if<Wal>(&form_)) return wal->vfs->capture().sparse_remote_attached();
  return false;
}

}  // namespace tessoradb::runtime
