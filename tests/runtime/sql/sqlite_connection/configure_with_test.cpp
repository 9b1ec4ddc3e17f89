// The bootstrap of a new WAL-profile database: a bare connection through the
// rollback VFS runs the WAL profile's statements and read-backs, each
// recorded into one rollback bracket, so that the one page they write
// becomes the branch's first local commit with the statements as its recipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/capture/rollback_vfs_fixture.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/domain/sql.hpp"

namespace tessoradb::runtime::test_rollback_vfs {
namespace {

Bytes no_parameters() {
  return ok(encode_bindings(SqliteBindings()));
}

class ConfigureWithTest : public RollbackSessionTest {
 protected:
  ConfigureWithTest() : RollbackSessionTest(SqliteEngineProfile::WalExclusiveV1) {}
};

TEST_F(ConfigureWithTest, BootstrapsAnEmptyWalBranchWithOneCommitOfItsProfile) {
  RollbackConnection bootstrap = ok(connect(false));
  RollbackCapture& capture = bootstrap.capture();
  TDB_ASSERT_OK(capture.begin());
  TDB_ASSERT_OK(bootstrap.sql->configure_with(true, capture, no_parameters()));
  EXPECT_TRUE(capture.transaction_signaled());
  EXPECT_EQ(capture.status().recorded_statements, 12u);
  TDB_ASSERT_OK(capture.end(true));
  EXPECT_EQ(capture.status().captured_commits, 1u);
  TDB_ASSERT_OK(bootstrap.close());

  const std::vector<LocalCommit> commits = outbox();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].profile(), CaptureProfile::Rollback);
  EXPECT_EQ(commits[0].piece_count(), 1u);
  EXPECT_FALSE(commits[0].recipe().outcomes().has_value());
  EXPECT_EQ(commits[0].recipe().statements(),
            (std::vector<Statement>{{"PRAGMA page_size=65536", no_parameters()},
                                    {"PRAGMA journal_mode=WAL", no_parameters()}}));
  const Bytes page = ok(access().call([](LocalBranch& branch) { return branch.read_piece(0); }));
  EXPECT_EQ(page[18], 2);
  EXPECT_EQ(page[19], 2);
  EXPECT_FALSE(prepared().has_value());
  EXPECT_EQ(std::filesystem::file_size(database_path()), 0u);
  EXPECT_FALSE(std::filesystem::exists(database_path() + "-journal"));

  // A WAL-profile connection opens on the bootstrapped branch.
  auto wal =
      ok(WalCapture::with_shared_branch(access(), WalValidation::Strict, WalDatabase::create()));
  auto vfs = ok(RegisteredWalVfs::register_shared(std::move(wal), database_path(),
                                                  WalIndexCoordinator::create()));
  {
    auto sql =
        SqliteConnection::open(SqliteConfig{database_path(), std::string(vfs->name())}, true);
    TDB_ASSERT_OK(sql);
    TDB_ASSERT_OK(sql->close());
  }
  TDB_ASSERT_OK(vfs->close());
}

TEST_F(ConfigureWithTest, ARefusedRecordingStopsBeforeTheStatementRuns) {
  RollbackConnection bootstrap = ok(connect(false));
  // No bracket: the first statement's recording is refused.
  TDB_ASSERT_ERROR(bootstrap.sql->configure_with(true, bootstrap.capture(), no_parameters()),
                   ErrorKind::ContractViolation,
                   "SQLite file traffic occurred outside a transaction");
  auto page_size = bootstrap.sql->execute_prepared("PRAGMA page_size", SqliteBindings());
  TDB_ASSERT_OK(page_size);
  EXPECT_EQ(page_size->rows.at(0).at(0), SqliteValue::integer(4096));
  TDB_ASSERT_OK(bootstrap.close());
  EXPECT_TRUE(outbox().empty());
}

}  // namespace
}  // namespace tessoradb::runtime::test_rollback_vfs
