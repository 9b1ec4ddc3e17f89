#include "runtime/session/connection_owner/wal_bootstrap.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/branch/branch_access.hpp"
#include "runtime/capture/rollback_capture/rollback_capture.hpp"
#include "runtime/capture/rollback_vfs.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {
namespace {

// The steps after registration; the caller unregisters whatever they
// return.
Result<void> configure_through(RegisteredRollbackVfs& vfs, const SqliteConfig& config) {
  const std::string_view name(vfs.name());
  if (!is_valid_utf8(name)) {
    return std::unexpected(session::vfs_name_not_utf8());
  }
  RollbackCapture& capture = vfs.capture();
  if (auto begun = capture.begin(); !begun) return begun;

  vfs.clear_error();
  auto opened = SqliteConnection::open_unconfigured_with_access(
      SqliteConfig{config.path, std::string(name)}, false);
  if (!opened) {
    std::optional<TessoraDbRuntimeError> recorded = vfs.take_error();
    Result<void> ended = capture.end(false);
    if (recorded) return std::unexpected(std::move(*recorded));
    if (!ended) return ended;
    return std::unexpected(std::move(opened.error()));
  }
  SqliteConnection& connection = *opened;

  auto empty = encode_bindings(SqliteBindings());
  if (!empty) {
    (void)capture.mark_rollback_only();
    (void)connection.close();
    (void)capture.end(false);
    return std::unexpected(std::move(empty.error()));
  }
  Result<void> configured = connection.configure_with(true, capture, *empty);
  if (std::optional<TessoraDbRuntimeError> recorded = vfs.take_error()) {
    configured = std::unexpected(std::move(*recorded));
  }
  if (!configured) {
    // Nothing of the settings may reach the branch; these results only
    // matter as far as the configuration's failure does.
    (void)capture.mark_rollback_only();
    vfs.clear_error();
    (void)connection.close();
    (void)capture.end(false);
    return configured;
  }
  if (auto committed = capture.end(true); !committed) {
    (void)connection.close();
    return committed;
  }

  // SQLite's close may still touch the files; a second bracket takes
  // whatever it writes, committing only a clean close.
  if (auto begun = capture.begin(); !begun) {
    (void)connection.close();
    return begun;
  }
  vfs.clear_error();
  Result<void> closed = connection.close();
  std::optional<TessoraDbRuntimeError> recorded = vfs.take_error();
  Result<void> ended = capture.end(closed.has_value() && !recorded);
  if (recorded) return std::unexpected(std::move(*recorded));
  if (!closed) return closed;
  return ended;
}

}  // namespace

Result<void> bootstrap_shared_wal_branch(const BranchOwnerClient<LocalBranch>& branch_owner,
                                         const SqliteConfig& config) {
  auto capture = RollbackCapture::with_shared_branch(BranchAccess::shared(branch_owner));
  if (!capture) return std::unexpected(std::move(capture.error()));
  auto vfs = RegisteredRollbackVfs::register_capture(std::move(*capture), config.path);
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  Result<void> configured = configure_through(**vfs, config);
  // SQLite is closed on every path above, so the VFS can always go; it
  // stays leaked rather than freed should SQLite still hold a file.
  Result<void> unregistered = (*vfs)->close();
  if (!configured) return configured;
  return unregistered;
}

}  // namespace tessoradb::runtime
