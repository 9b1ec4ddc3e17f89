// A WAL-profile session over the file store, built by hand the way the
// session runtime will: a branch on its database owner, seeded with page 0
// of an empty WAL database that SQLite's default VFS makes at test time; one
// shared WAL database state and WAL-index coordinator; and connections that
// each register a WAL VFS, open real SQLite through it and close in order
// (SQLite inside a checkpoint bracket, then the VFS).
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_wal_vfs {

using test_local_branch::ok;

inline void exec_default(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

// Page 0 of an empty WAL database of 65,536-byte pages, as SQLite's default
// VFS writes it in `directory`.
inline Bytes empty_wal_database_page(const std::filesystem::path& directory) {
  const std::string path = (directory / "seed.db").string();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec_default(db, "PRAGMA page_size=65536");
  exec_default(db, "PRAGMA journal_mode=WAL");
  exec_default(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::ifstream file(path, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  bytes.resize(test_local_branch::kPiece, 0);
  return bytes;
}

inline SqliteBindings no_bindings() {
  return SqliteBindings();
}

// One connection of the session: its VFS and the SQLite connection opened
// through it, both owned by the thread that made them.
struct WalConnection {
  std::unique_ptr<RegisteredWalVfs> vfs;
  std::optional<SqliteConnection> sql;

  WalCapture& capture() { return vfs->capture(); }

  // SQLite first, inside a checkpoint bracket for its closing checkpoint;
  // then the VFS.
  Result<void> close() {
    if (sql && sql->is_open()) {
      if (auto begun = capture().begin_checkpoint(); !begun) return begun;
      Result<void> closed = sql->close();
      Result<void> ended = capture().end(closed.has_value());
      if (!closed) return closed;
      if (!ended) return ended;
    }
    return vfs->close();
  }
};

class WalSessionTest : public ::testing::Test {
 protected:
  WalSessionTest() {
    seed();
    open_session();
  }
  ~WalSessionTest() override { (void)close_session(); }

  std::filesystem::path store_path() const { return scratch_ / "local"; }
  std::string database_path() const { return (scratch_ / "managed.db").string(); }

  static Result<std::unique_ptr<LocalBranch>> open_branch(const std::filesystem::path& path) {
    auto store = FilesystemLocalStorage::open_with_threshold(
        path, FilesystemLocalStorage::kDefaultCompactionThreshold);
    if (!store) return std::unexpected(std::move(store.error()));
    return LocalBranch::open(std::move(*store), test_local_branch::options());
  }

  // One appended commit holding page 0, recorded by a one-statement legacy
  // recipe.
  void seed() {
    auto branch = ok(open_branch(store_path()));
    std::map<std::uint64_t, Bytes> pages;
    pages.emplace(0, empty_wal_database_page(scratch_.path()));
    auto recipe = *Recipe::create("seed", {Statement{"PRAGMA journal_mode=WAL", {}}});
    (void)ok(branch->append_commit(CommitRequest{*TransactionId::parse(std::string_view("seed")),
                                                 CaptureProfile::Wal, std::move(recipe),
                                                 std::move(pages), 1}));
    EXPECT_TRUE(branch->close().has_value());
  }

  void open_session() {
    auto owner = BranchOwner<LocalBranch>::spawn(
        [path = store_path()](const OwnerClient<LocalBranch>&) { return open_branch(path); });
    if (!owner) throw std::runtime_error(owner.error().debug_string());
    owner_.emplace(std::move(*owner));
    database_ = WalDatabase::create();
    coordinator_ = WalIndexCoordinator::create();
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

  Result<WalConnection> connect() {
    auto capture = WalCapture::with_shared_branch(access(), WalValidation::Strict, database_);
    if (!capture) return std::unexpected(std::move(capture.error()));
    auto vfs =
        RegisteredWalVfs::register_shared(std::move(*capture), database_path(), coordinator_);
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    WalConnection connection{std::move(*vfs), std::nullopt};
    auto sql = SqliteConnection::open(
        SqliteConfig{database_path(), std::string(connection.vfs->name())}, true);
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

  test::ScratchDirectory scratch_;
  std::optional<BranchOwner<LocalBranch>> owner_;
  std::shared_ptr<WalDatabase> database_;
  std::shared_ptr<WalIndexCoordinator> coordinator_;
};

}  // namespace tessoradb::runtime::test_wal_vfs
