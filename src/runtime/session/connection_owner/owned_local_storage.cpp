#include "runtime/session/connection_owner/owned_local_storage.hpp"

#include <string_view>

#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {

SqliteCaptureVfs* OwnedLocalStorage::capture_vfs() noexcept {
  return wal_vfs();
}

RegisteredWalVfs* OwnedLocalStorage::wal_vfs() noexcept {
  Wal* wal = std::get_if<Wal>(&form_);
  return wal ? wal->vfs.get() : nullptr;
}

bool OwnedLocalStorage::capture_active() noexcept {
  SqliteCaptureVfs* vfs = capture_vfs();
  return vfs != nullptr && vfs->transaction_capture().active();
}

Result<std::optional<std::string>> OwnedLocalStorage::vfs_name() const {
  const Wal* wal = std::get_if<Wal>(&form_);
  if (!wal || !wal->vfs) return std::optional<std::string>();
  const std::string_view name(wal->vfs->name());
  if (!is_valid_utf8(name)) {
    return fail(ErrorKind::InternalFailure, "generated SQLite VFS name is not UTF-8");
  }
  return std::optional<std::string>(std::string(name));
}

Result<void> OwnedLocalStorage::close_vfs() {
  Wal* wal = std::get_if<Wal>(&form_);
  if (!wal || !wal->vfs) return {};
  return wal->vfs->close();
}

}  // namespace tessoradb::runtime
