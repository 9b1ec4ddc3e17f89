// A sparse connection built by hand: a real SQLite database (pages of
// 65,536 bytes, checkpointed) published as one revision into a bucket that
// counts its calls; a file-store branch based on that revision holding none
// of its pieces, behind a database owner (its store on a file system that
// can fail chosen calls); and connections of either capture
// profile whose capture reads missing pages through a `SparseRemote`.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/capture/rollback_vfs.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/revision_chain.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_sparse_read {

using test_local_branch::ok;

// Prepares a branch that knows a revision but has to fetch its pages, and opens SQLite over it in
// either profile. `source_pages` writes a real database and cuts it into pages; the
// `SparseReadTest` constructor publishes them, installs the revision as the branch's base and then
// puts the branch behind an owner. `connect` builds a capture, attaches its remote, registers the
// VFS and opens SQLite, in that order, and `SparseConnection::close` takes it down from the SQLite
// end. `piece_gets` tells how many fetches reached the bucket.
inline void exec_default(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

// The checksum a scan of the whole table gives.
inline constexpr const char* kChecksum =
    "SELECT count(*), sum(length(v)), sum(unicode(v)), sum(x * 7 % 1009) FROM t";

// A source database of `rows` rows of `blob` bytes each, made with SQLite's
// default VFS and checkpointed, split into its pages.
inline std::vector<Bytes> source_pages(const std::filesystem::path& directory, bool wal, int rows,
                                       int blob) {
  const std::string path = (directory / "source.db").string();
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Has to come before the journal mode and the table, since SQLite fixes the page size once there
  // is content. The slicing below needs every page to be `kPageBytes` long.
  exec_default(db, "PRAGMA page_size=65536");
  exec_default(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  exec_default(db, "CREATE TABLE t(x INTEGER PRIMARY KEY, v BLOB)");
  // Gives rows with x from 1 to `rows`. The blobs are random, so the checksum differs from run to
  // run and has to be computed from the source file, not written down as a constant.
  exec_default(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(rows) + ") INSERT INTO t SELECT i, randomblob(" +
                       std::to_string(blob) + ") FROM n");
  // Moves the log's frames into the main file, the only file read below.
  if (wal) exec_default(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::ifstream file(path, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.size() % kPageBytes, 0u);
  std::vector<Bytes> pages;
  // Cuts the file into [0, 65536), [65536, 131072) and so on, so SQLite's page n, counted from 1,
  // lands at index n - 1.
  for (std::size_t at = 0; at < bytes.size(); at += kPageBytes) {
    pages.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + kPageBytes));
  }
  return pages;
}

// Runs `kChecksum` on the source file itself, giving the result that a scan through a sparse
// connection can be compared with. On a failed query it records a test failure and returns empty
// rows.
inline SqliteRows source_checksum(const std::filesystem::path& directory) {
  auto sql = SqliteConnection::open(SqliteConfig{(directory / "source.db").string(), {}}, false);
  EXPECT_TRUE(sql.has_value());
  auto rows = sql->execute(kChecksum, SqliteBindings());
  EXPECT_TRUE(rows.has_value());
  (void)sql->close();
  return rows.value_or(SqliteRows{});
}

// One connection: its VFS (either profile) and SQLite opened through it.
struct SparseConnection {
  // `connect` sets exactly one of the two VFS pointers, and `close` picks the profile by whether
  // `wal` is set. `sql` stays last so that it is destroyed first, before the VFS it runs through.
  std::unique_ptr<RegisteredWalVfs> wal;
  std::unique_ptr<RegisteredRollbackVfs> rollback;
  std::optional<SqliteConnection> sql;

  Result<void> close() {
    if (sql && sql->is_open()) {
      if (wal) {
        // Closing the last connection to a WAL database makes SQLite checkpoint, so the close has
        // to run inside a checkpoint bracket. The rollback profile closes without one.
        if (auto begun = wal->capture().begin_checkpoint(); !begun) return begun;
        Result<void> closed = sql->close();
        // Ends the bracket even when the close failed, passing on the outcome. The close error is
        // reported ahead of the bracket's, and either one returns before the VFS is closed.
        Result<void> ended = wal->capture().end(closed.has_value());
        if (!closed) return closed;
        if (!ended) return ended;
      } else if (auto closed = sql->close(); !closed) {
        return closed;
      }
    }
    return wal ? wal->close() : rollback->close();
  }
};

class SparseReadTest : public ::testing::TestWithParam<SqliteEngineProfile> {
 protected:
  // A blob of 50,000 bytes leaves no room for a second one in a page of 65,536, so the 24 rows lie
  // on 24 different leaf pages and a full scan has to visit them all.
  static constexpr int kRows = 24;
  static constexpr int kBlob = 50000;

  SparseReadTest() {
    pages_ = source_pages(scratch_.path(), wal(), kRows, kBlob);
    revision_ = chain_.publish_pages(pages_);
    {
      // Opens the branch directly, without an owner, to install the base. The scope closes and
      // destroys it before `open_owner` opens the same store again.
      auto branch = ok(open_branch());
      EXPECT_EQ(branch->install_base(revision_, chain_.pieces(0)), true);
      EXPECT_TRUE(branch->close().has_value());
    }
    open_owner();
  }
  ~SparseReadTest() override { (void)close_owner(); }

  // Used for both the chain and the reader, so that what is published and what is read agree on
  // the profile.
  static test::ChainOptions chain_options() {
    test::ChainOptions options;
    options.profile = GetParam();
    return options;
  }
  bool wal() const { return GetParam() == SqliteEngineProfile::WalExclusiveV1; }
  std::filesystem::path store_path() const { return scratch_.path() / "local"; }
  std::string database_path() const { return (scratch_.path() / "managed.db").string(); }

  Result<std::unique_ptr<LocalBranch>> open_branch() const {
    auto store = FilesystemLocalStorage::open_with_threshold(
        faults_, store_path(), FilesystemLocalStorage::kDefaultCompactionThreshold);
    if (!store) return std::unexpected(std::move(store.error()));
    return LocalBranch::open(std::move(*store), test_local_branch::options(256, GetParam()));
  }

  void open_owner() {
    // The factory captures `this` and opens the store through `faults_` and `scratch_`, so the
    // fixture must outlive the owner.
    auto owner = BranchOwner<LocalBranch>::spawn(
        [this](const OwnerClient<LocalBranch>&) { return open_branch(); });
    // Throws because a gtest ASSERT cannot be used in a constructor, and this runs from one.
    if (!owner) throw std::runtime_error(owner.error().debug_string());
    owner_.emplace(std::move(*owner));
    // Made anew with each owner, so connections of one owner share WAL state and none of it
    // carries over a reopen. The rollback profile does not use them.
    database_ = WalDatabase::create();
    coordinator_ = WalIndexCoordinator::create();
  }
  // Does nothing when no owner is open, so the destructor can call it after a test has closed the
  // owner. The owner is dropped even if closing the branch failed, and that failure is returned.
  Result<void> close_owner() {
    if (!owner_) return {};
    Result<void> closed = owner_->inner()->close();
    owner_.reset();
    return closed;
  }
  // If the close fails, the ASSERT returns from here and no new owner is opened.
  void reopen_owner() {
    ASSERT_TRUE(close_owner().has_value());
    open_owner();
  }

  BranchAccess access() const { return BranchAccess::shared(owner_->client()); }
  RemoteReader reader() const {
    // Reads through the counting bucket, which is what makes the fetches visible to `piece_gets`.
    return test::platform_reader(bucket_, chain_options());
  }

  // A connection whose capture reads missing pages through `remote`, or
  // directly through a reader of the bucket when none is given.
  Result<SparseConnection> connect(std::shared_ptr<SparseRemote> remote = nullptr) {
    SparseConnection connection;
    std::string name;
    if (wal()) {
      auto capture = WalCapture::with_shared_branch(access(), WalValidation::Strict, database_);
      if (!capture) return std::unexpected(std::move(capture.error()));
      // The remote must be attached now, while the capture is still held here: registering the VFS
      // moves it away.
      if (remote) {
        (*capture)->attach_sparse_remote(std::move(remote));
      } else if (auto attached = (*capture)->attach_remote_reader(reader()); !attached) {
        return std::unexpected(std::move(attached.error()));
      }
      auto vfs =
          RegisteredWalVfs::register_shared(std::move(*capture), database_path(), coordinator_);
      if (!vfs) return std::unexpected(std::move(vfs.error()));
      connection.wal = std::move(*vfs);
      name = connection.wal->name();
    } else {
      auto capture = RollbackCapture::with_shared_branch(access());
      if (!capture) return std::unexpected(std::move(capture.error()));
      if (remote) {
        (*capture)->attach_sparse_remote(std::move(remote));
      } else if (auto attached = (*capture)->attach_remote_reader(reader()); !attached) {
        return std::unexpected(std::move(attached.error()));
      }
      auto vfs = RegisteredRollbackVfs::register_capture(std::move(*capture), database_path());
      if (!vfs) return std::unexpected(std::move(vfs.error()));
      connection.rollback = std::move(*vfs);
      name = connection.rollback->name();
    }
    auto sql = SqliteConnection::open(SqliteConfig{database_path(), name}, wal());
    // `connection.sql` is still empty here, so `close` goes straight to the VFS. Its result is
    // dropped in favour of the error from the open.
    if (!sql) {
      (void)connection.close();
      return std::unexpected(std::move(sql.error()));
    }
    connection.sql.emplace(std::move(*sql));
    return connection;
  }

  // Sums the Get calls on the keys of the base revision's pieces. Fetching three pieces once and
  // one of them a second time gives 4, so repeated downloads show up.
  std::uint64_t piece_gets() const {
    std::uint64_t gets = 0;
    for (const Digest& piece : chain_.pieces(0)) {
      gets += bucket_->calls(test::BucketOperation::Get, wire_records::piece_key(piece)->text());
    }
    return gets;
  }

  // Declared first and so destroyed last, after the members that keep files in it.
  test::ScratchDirectory scratch_;
  // The branch's store goes through it, so a test can fail its writes.
  std::shared_ptr<test::FaultInjectingFileSystem> faults_ =
      std::make_shared<test::FaultInjectingFileSystem>();
  std::shared_ptr<MemoryBucketStorage> inner_ = std::make_shared<MemoryBucketStorage>();
  std::shared_ptr<test::ScriptedBucket> bucket_ = std::make_shared<test::ScriptedBucket>(inner_);
  // Publishes straight into `inner_`, not through `bucket_`, so the setup adds nothing to the
  // counted calls. It must stay below `inner_`, which its initializer uses.
  test::RevisionChain chain_{inner_, chain_options()};
  std::vector<Bytes> pages_;
  // Holds a placeholder until the constructor body stores the published revision.
  Digest revision_ = Digest::of(std::string_view("none"));
  std::optional<BranchOwner<LocalBranch>> owner_;
  std::shared_ptr<WalDatabase> database_;
  std::shared_ptr<WalIndexCoordinator> coordinator_;
};

}  // namespace tessoradb::runtime::test_sparse_read
