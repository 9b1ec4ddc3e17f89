// The first pages of an empty WAL branch: made once per branch, by the first
// connection to attach, as one local commit of the profile's settings,
// through a temporary rollback VFS that never outlives the bootstrap.
#include "runtime/session/connection_owner/wal_bootstrap.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

// Capture VFSes of the rollback profile still registered with SQLite.
std::size_t registered_rollback_vfses() {
  // sqlite3_vfs_find(nullptr) returns the default VFS, which heads SQLite's list, so following
  // pNext reaches the rest. The walk takes no lock; the tests call it before their threads start
  // or after they have joined.
  std::size_t count = 0;
  for (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs != nullptr; vfs = vfs->pNext) {
    if (std::string_view(vfs->zName).starts_with("tessoradb_runtime-rollback-")) ++count;
  }
  return count;
}

// Opens a WAL session but no connection, so each test decides what triggers the bootstrap: a
// connection's first statement or a direct call.
class WalBootstrapTest : public SqliteSessionTest {
 protected:
  WalBootstrapTest() { open_session(SqliteEngineProfile::WalExclusiveV1); }

  std::vector<LocalCommit> outbox() {
    return ok(branch_catalogue::pending_commits(BranchAccess::shared(session_->branch_client())));
  }
  // The page size the database header of page 0 records (1 means 65,536).
  std::uint32_t page_size() {
    BranchAccess access = BranchAccess::shared(session_->branch_client());
    const Bytes page = ok(branch_catalogue::read_piece(access, 0));
    // The header stores the size as two big-endian bytes at offset 16: 0x10 0x00 gives 4096.
    // 65,536 does not fit in 16 bits, which is why 0x00 0x01 stands for it.
    const std::uint32_t recorded = (std::uint32_t{page.at(16)} << 8) | page.at(17);
    return recorded == 1 ? 65'536 : recorded;
  }
  std::uint64_t pieces() {
    return ok(branch_catalogue::piece_count(BranchAccess::shared(session_->branch_client())));
  }
};

TEST_F(WalBootstrapTest, TwoConnectionsStartingTogetherBootstrapOnce) {
  ASSERT_EQ(registered_rollback_vfses(), 0u);
  SqliteSessionRuntime first = connect_ok();
  SqliteSessionRuntime second = connect_ok();
  // Holds both threads until each is ready to run its first statement, so the two attaches compete
  // for the bootstrap.
  std::barrier start(2);
  std::vector<Result<SqliteRows>> results(2, Result<SqliteRows>(SqliteRows{}));
  {
    // Each thread writes only its own slot of results, and the jthreads join at the end of this
    // block, so the loop below reads finished values without a lock.
    std::jthread a([&] {
      start.arrive_and_wait();
      results[0] = first.execute("SELECT count(*) FROM sqlite_schema", none());
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      results[1] = second.execute("SELECT count(*) FROM sqlite_schema", none());
    });
  }
  for (const auto& result : results) EXPECT_EQ(single_integer(ok(result)), 0);
  EXPECT_EQ(page_size(), 65'536u);

  const std::vector<LocalCommit> commits = outbox();
  ASSERT_EQ(commits.size(), 1u) << "one bootstrap for the two first attaches";
  const std::vector<std::uint8_t> empty = ok(encode_bindings(SqliteBindings()));
  std::vector<std::string> statements;
  for (const Statement& statement : commits[0].recipe().statements()) {
    statements.push_back(statement.sql);
    EXPECT_EQ(statement.params, empty) << statement.sql;
  }
  // Only the presence of the two settings is checked, not their order or what else the recipe
  // holds.
  EXPECT_NE(std::find(statements.begin(), statements.end(), "PRAGMA page_size=65536"),
            statements.end());
  EXPECT_NE(std::find(statements.begin(), statements.end(), "PRAGMA journal_mode=WAL"),
            statements.end());
  EXPECT_EQ(registered_rollback_vfses(), 0u);

  auto attach_commits = [](const SqliteSessionRuntime& connection) {
    return ok(connection.call(
        [](SqliteSessionState& state) -> Result<std::uint64_t> { return state.attach_commits(); }));
  };
  // Either connection may win the race, so the sum is checked: 1 + 0 or 0 + 1.
  EXPECT_EQ(attach_commits(first) + attach_commits(second), 1u);
  {
    // The flag is read under its own mutex, and the block releases that lock before the connection
    // runs its next statement.
    auto observed = session_->initialization_commit()->mutex.lock();
    EXPECT_TRUE(session_->initialization_commit()->committed);
  }

  // The settings live on in the branch: a later session reads WAL pages.
  (void)ok(first.execute("CREATE TABLE t(x)", none()));
  reopen_session();
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT count(*) FROM t", none()))), 0);
  EXPECT_EQ(page_size(), 65'536u);
  EXPECT_EQ(attach_commits(reopened), 0u) << "a branch with pages is not bootstrapped again";
  // The bootstrap and the CREATE TABLE; the reopened connection only read and added none.
  EXPECT_EQ(outbox().size(), 2u);
}

TEST_F(WalBootstrapTest, AFailedBootstrapLeavesTheBranchAndNoVfs) {
  // The directory "missing" is not created here, and SQLite does not create parent directories, so
  // opening the database fails.
  const SqliteConfig unopenable{(scratch_.path() / "missing" / "app.db").string(), {}};
  const auto failed = bootstrap_shared_wal_branch(session_->branch_client(), unopenable);
  ASSERT_FALSE(failed.has_value());
  // No commit, no pages and no registered VFS may remain, or the second attempt below would not
  // start from an empty branch.
  EXPECT_EQ(outbox().size(), 0u);
  EXPECT_EQ(pieces(), 0u);
  EXPECT_EQ(registered_rollback_vfses(), 0u);

  // The same branch bootstraps once the database can be opened.
  ASSERT_TRUE(
      bootstrap_shared_wal_branch(session_->branch_client(), session_->config()).has_value());
  // Exactly one commit shows that the failed attempt added nothing to the outbox, even belatedly.
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_GT(pieces(), 0u);
  EXPECT_EQ(registered_rollback_vfses(), 0u);
}

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
