// A rollback-profile session over the file store, built by hand the way the
// session runtime will: a branch on its database owner, and connections that
// each register a rollback VFS over a capture of that branch, open real
// SQLite through it and close in order (SQLite, then the VFS).
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/capture/rollback_capture/rollback_capture.hpp"
#include "runtime/capture/rollback_vfs.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_rollback_vfs {

using test_local_branch::ok;

// One connection of the session: its VFS and the SQLite connection opened
// through it, both owned by the thread that made them.
struct RollbackConnection {
  std::unique_ptr<RegisteredRollbackVfs> vfs;
  std::optional<SqliteConnection> sql;

  RollbackCapture& capture() { return vfs->capture(); }

  Result<void> close() {
    if (sql && sql->is_open()) {
      if (auto closed = sql->close(); !closed) return closed;
    }
    return vfs->close();
  }
};

inline Result<std::unique_ptr<LocalBranch>> open_file_branch(const std::filesystem::path& path,
                                                             SqliteEngineProfile profile,
                                                             std::uint64_t budget_pieces = 256) {
  auto store = FilesystemLocalStorage::open_with_threshold(
      path, FilesystemLocalStorage::kDefaultCompactionThreshold);
  if (!store) return std::unexpected(std::move(store.error()));
  return LocalBranch::open(std::move(*store), test_local_branch::options(budget_pieces, profile));
}

class RollbackSessionTest : public ::testing::Test {
 protected:
  explicit RollbackSessionTest(SqliteEngineProfile profile = SqliteEngineProfile::RollbackV1)
      : profile_(profile) {
    open_session();
  }
  ~RollbackSessionTest() override { (void)close_session(); }

  std::filesystem::path store_path() const { return scratch_ / "local"; }
  std::string database_path() const { return (scratch_ / "managed.db").string(); }

  void open_session() {
    auto owner = BranchOwner<LocalBranch>::spawn(
        [path = store_path(), profile = profile_](const OwnerClient<LocalBranch>&) {
          return open_file_branch(path, profile);
        });
    if (!owner) throw std::runtime_error(owner.error().debug_string());
    owner_.emplace(std::move(*owner));
  }

  Result<void> close_session() {
    if (!owner_) return {};
    Result<void> closed = owner_->inner()->close();
    owner_.reset();
    return closed;
  }

  // Closes the session and opens a new one over the same store.
  void reopen_session() {
    ASSERT_TRUE(close_session().has_value());
    open_session();
  }

  BranchAccess access() const { return BranchAccess::shared(owner_->client()); }

  Result<std::unique_ptr<RegisteredRollbackVfs>> register_vfs() {
    auto capture = RollbackCapture::with_shared_branch(access());
    if (!capture) return std::unexpected(std::move(capture.error()));
    return RegisteredRollbackVfs::register_capture(std::move(*capture), database_path());
  }

  // A configured rollback-profile connection; `configured` false opens it
  // bare, as the bootstrap of a new database does.
  Result<RollbackConnection> connect(bool configured = true) {
    auto vfs = register_vfs();
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    RollbackConnection connection{std::move(*vfs), std::nullopt};
    const SqliteConfig config{database_path(), std::string(connection.vfs->name())};
    auto sql = configured ? SqliteConnection::open(config, false)
                          : SqliteConnection::open_unconfigured(config);
    if (!sql) {
      (void)connection.vfs->close();
      return std::unexpected(std::move(sql.error()));
    }
    connection.sql.emplace(std::move(*sql));
    return connection;
  }

  std::vector<LocalCommit> outbox() {
    return ok(access().call([](LocalBranch& branch) { return branch.pending_commits(); }));
  }
  std::optional<LocalCommit> prepared() {
    return ok(access().call([](LocalBranch& branch) { return branch.prepared_commit(); }));
  }

  test::ScratchDirectory scratch_;
  SqliteEngineProfile profile_;
  std::optional<BranchOwner<LocalBranch>> owner_;
};

}  // namespace tessoradb::runtime::test_rollback_vfs
