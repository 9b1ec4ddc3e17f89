// Killed connections keep every captured transaction whose commit returned,
// in both engine profiles: a child process runs managed transactions of
// several rows over the file store and reports each one that returned; the
// parent kills it with SIGKILL at seeded random points, then reopens the
// branch, a capture, its VFS and SQLite and finds every reported
// transaction whole, none in part, an intact database and no prepared
// commit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/capture/rollback_vfs_fixture.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/capture/wal_index_coordinator.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "support/child_process.hpp"

namespace tessoradb::runtime::test_rollback_vfs {
namespace {

constexpr int kRounds = 4;
constexpr int kRowsPerTransaction = 4;
// Every commit stays unpublished, and a child that commits quickly fills
// the usual test budget of 256 pieces before its last kill: the crash, not
// the budget, is what this test is about.
constexpr std::uint64_t kBudgetPieces = 8192;
constexpr std::uint32_t kReady = 0xFFFF'FFFFu;

// One session connection of either profile, opened over a branch on its
// own database owner.
class Session {
 public:
  static Result<std::unique_ptr<Session>> open(const std::filesystem::path& store,
                                               const std::string& database, bool wal) {
    auto owner = BranchOwner<LocalBranch>::spawn([store, wal](const OwnerClient<LocalBranch>&) {
      return open_file_branch(
          store, wal ? SqliteEngineProfile::WalExclusiveV1 : SqliteEngineProfile::RollbackV1,
          kBudgetPieces);
    });
    if (!owner) return std::unexpected(std::move(owner.error()));
    std::unique_ptr<Session> session(new Session(std::move(*owner), wal));
    if (wal) {
      auto capture = WalCapture::with_shared_branch(BranchAccess::shared(session->owner_.client()),
                                                    WalValidation::Strict, WalDatabase::create());
      if (!capture) return std::unexpected(std::move(capture.error()));
      auto vfs = RegisteredWalVfs::register_shared(std::move(*capture), database,
                                                   WalIndexCoordinator::create());
      if (!vfs) return std::unexpected(std::move(vfs.error()));
      session->wal_vfs_ = std::move(*vfs);
    } else {
      auto capture =
          RollbackCapture::with_shared_branch(BranchAccess::shared(session->owner_.client()));
      if (!capture) return std::unexpected(std::move(capture.error()));
      auto vfs = RegisteredRollbackVfs::register_capture(std::move(*capture), database);
      if (!vfs) return std::unexpected(std::move(vfs.error()));
      session->rollback_vfs_ = std::move(*vfs);
    }
    auto sql =
        SqliteConnection::open(SqliteConfig{database, std::string(session->vfs_name())}, wal);
    if (!sql) return std::unexpected(std::move(sql.error()));
    session->sql_.emplace(std::move(*sql));
    return session;
  }

  ~Session() { (void)close(); }

  SqliteCaptureVfs& vfs() {
    if (wal_vfs_) return *wal_vfs_;
    return *rollback_vfs_;
  }
  SqliteConnection& sql() { return *sql_; }
  Result<SqliteRows> run(const std::string& text) {
    return execute_captured(*sql_, vfs(), text, SqliteBindings());
  }
  BranchAccess access() const { return BranchAccess::shared(owner_.client()); }

  // SQLite first (a WAL connection inside a checkpoint bracket, for the
  // checkpoint SQLite runs as it closes), then the VFS and the branch.
  Result<void> close() {
    if (closed_) return {};
    closed_ = true;
    if (sql_ && sql_->is_open()) {
      if (wal_vfs_) {
        if (auto begun = wal_vfs_->capture().begin_checkpoint(); !begun) return begun;
        Result<void> closed = sql_->close();
        if (auto ended = wal_vfs_->capture().end(closed.has_value()); !ended) return ended;
        if (!closed) return closed;
      } else if (auto closed = sql_->close(); !closed) {
        return closed;
      }
    }
    Result<void> vfs_closed = wal_vfs_ ? wal_vfs_->close() : rollback_vfs_->close();
    Result<void> branch_closed = owner_.inner()->close();
    if (!vfs_closed) return vfs_closed;
    return branch_closed;
  }

 private:
  Session(BranchOwner<LocalBranch> owner, bool wal) : owner_(std::move(owner)), wal_(wal) {}
  const char* vfs_name() const { return wal_ ? wal_vfs_->name() : rollback_vfs_->name(); }

  BranchOwner<LocalBranch> owner_;
  bool wal_;
  std::unique_ptr<RegisteredWalVfs> wal_vfs_;
  std::unique_ptr<RegisteredRollbackVfs> rollback_vfs_;
  std::optional<SqliteConnection> sql_;
  bool closed_ = false;
};

// The child: transactions numbered from `first` on, each reported once
// its commit returned. Never returns.
[[noreturn]] void write_until_killed(const std::filesystem::path& store,
                                     const std::string& database, bool wal, std::uint32_t first,
                                     int report) {
  auto session = Session::open(store, database, wal);
  if (!session) _exit(2);
  if (write(report, &kReady, sizeof kReady) != sizeof kReady) _exit(3);
  for (std::uint32_t n = first;; ++n) {
    std::vector<StatementCall> calls;
    for (int row = 0; row < kRowsPerTransaction; ++row) {
      calls.emplace_back(
          "INSERT INTO t(txn, payload) VALUES (" + std::to_string(n) + ", randomblob(3000))",
          SqliteBindings());
    }
    auto done =
        transact_captured((*session)->sql(), (*session)->vfs(), calls, TransactionMode::Immediate);
    if (!done) _exit(4);
    if (write(report, &n, sizeof n) != sizeof n) _exit(5);
  }
}

class CapturedCrashTest : public ::testing::TestWithParam<bool> {
 protected:
  bool wal() const { return GetParam(); }
  std::filesystem::path store() const { return scratch_ / "local"; }
  std::string database() const { return (scratch_ / "managed.db").string(); }

  // A WAL branch starts from the bootstrap's commit; then the table.
  void create_database() {
    if (wal()) {
      auto owner =
          BranchOwner<LocalBranch>::spawn([path = store()](const OwnerClient<LocalBranch>&) {
            return open_file_branch(path, SqliteEngineProfile::WalExclusiveV1, kBudgetPieces);
          });
      ASSERT_TRUE(owner.has_value());
      auto capture = ok(RollbackCapture::with_shared_branch(BranchAccess::shared(owner->client())));
      auto vfs = ok(RegisteredRollbackVfs::register_capture(std::move(capture), database()));
      {
        auto sql = ok(SqliteConnection::open_unconfigured(
            SqliteConfig{database(), std::string(vfs->name())}));
        TDB_ASSERT_OK(vfs->capture().begin());
        TDB_ASSERT_OK(
            sql.configure_with(true, vfs->capture(), ok(encode_bindings(SqliteBindings()))));
        TDB_ASSERT_OK(vfs->capture().end(true));
        TDB_ASSERT_OK(sql.close());
      }
      TDB_ASSERT_OK(vfs->close());
      TDB_ASSERT_OK(owner->inner()->close());
    }
    auto session = ok(Session::open(store(), database(), wal()));
    TDB_ASSERT_OK(session->run("CREATE TABLE t(txn INTEGER NOT NULL, payload BLOB)"));
    TDB_ASSERT_OK(session->close());
  }

  test::ScratchDirectory scratch_;
};

TEST_P(CapturedCrashTest, EveryReturnedTransactionSurvivesAKillAndNoneIsKeptInPart) {
  create_database();
  std::mt19937 random(wal() ? 20'261'212u : 20'261'213u);
  std::set<std::uint32_t> promised;
  std::uint32_t next = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::ReportingChild child(
        [&](int report) { write_until_killed(store(), database(), wal(), next, report); });
    ASSERT_TRUE(child.started());
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random));
    ASSERT_EQ(test::kill_after_promises(child, kReady, round % 2 == 1, delay, promised),
              std::nullopt);

    auto session = ok(Session::open(store(), database(), wal()));
    const SqliteRows check = ok(session->run("PRAGMA integrity_check"));
    ASSERT_EQ(check.rows.size(), 1u);
    EXPECT_EQ(check.rows[0].at(0).as_text(), "ok");
    const SqliteRows groups = ok(session->run("SELECT txn, count(*) FROM t GROUP BY txn"));
    std::map<std::uint32_t, std::int64_t> kept;
    for (const SqliteRow& row : groups.rows) {
      kept[static_cast<std::uint32_t>(row.at(0).as_integer().value_or(-1))] =
          row.at(1).as_integer().value_or(-1);
    }
    for (const auto& [n, rows] : kept) EXPECT_EQ(rows, kRowsPerTransaction) << "txn " << n;
    for (std::uint32_t n : promised) EXPECT_TRUE(kept.contains(n)) << "lost txn " << n;
    // One local commit per kept transaction, after the table's (and the
    // bootstrap's).
    const auto outbox =
        ok(session->access().call([](LocalBranch& branch) { return branch.pending_commits(); }));
    EXPECT_EQ(outbox.size(), kept.size() + (wal() ? 2 : 1));
    EXPECT_FALSE(ok(session->access().call([](LocalBranch& branch) {
                   return branch.prepared_commit();
                 })).has_value());
    TDB_ASSERT_OK(session->close());
    next = kept.empty() ? next : kept.rbegin()->first + 1;
  }
  EXPECT_FALSE(promised.empty()) << "no transaction ever returned before a kill";
  RecordProperty("promised_transactions", static_cast<int>(promised.size()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, CapturedCrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& profile) {
                           return profile.param ? "Wal" : "Rollback";
                         });

}  // namespace
}  // namespace tessoradb::runtime::test_rollback_vfs
