// A session over a real local directory: opening refuses before any thread
// starts or leaves none behind, the directory is held exactly while the
// session is open, and close runs every step in order even after a failure.
// Connections are stand-ins: owner threads keeping a state of the tests'
// own.
#include "runtime/session/session_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/platform/named_thread.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test_local_branch::options;

// What a connection owner keeps, for these tests: a close that appends its
// name to a shared log and fails when told to.
struct StandInConnection {
  std::string name;
  // Shared with the fixture, so the log can still be read once the connection that wrote to it is
  // gone.
  std::shared_ptr<std::vector<std::string>> closes;
  bool fail_close = false;

  // The name is logged before the failure is decided, so a close that fails still appears in the
  // log and the tests can check the order of every attempt.
  Result<void> close() {
    closes->push_back(name);
    if (fail_close) return fail(ErrorKind::StorageUnavailable, "{} could not close", name);
    return {};
  }
};

using Session = TessoraDbSessionRuntime<StandInConnection>;
using StandInOwner = ConnectionOwnerInner<StandInConnection>;

// Counts by thread name, so the text must match what the session calls its owner thread. With a
// wrong name the checks for an unchanged count would pass for nothing; the `before + 1` check in
// TheProfileDecidesTheSharedWalState is what would catch it.
std::size_t database_owners() {
  return platform::count_live_named_threads("tessoradb_runtime-database-owner");
}

class SessionTest : public ::testing::Test {
 protected:
  // A directory store whose branch options name `options_profile`.
  DirectoryStoreOpener opener(
      SqliteEngineProfile options_profile = SqliteEngineProfile::WalExclusiveV1) {
    // This profile is separate from the one passed to Session::open, which lets
    // ABranchOfTheOtherProfileNeverServes make the two disagree.
    return DirectoryStoreOpener{directory_ / "local", options(64, options_profile)};
  }
  SqliteConfig database() const { return SqliteConfig{(directory_ / "app.db").string(), {}}; }

  // Names the same profile in the options and in the open call. A failed open is recorded without
  // ending the test and gives null, so a caller that goes on to use the session should assert on
  // it first.
  std::shared_ptr<Session> open_ok(
      SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1) {
    auto session = Session::open(opener(profile), database(), profile);
    EXPECT_TRUE(session.has_value()) << session.error().debug_string();
    return session ? std::move(*session) : nullptr;
  }

  // The caller must keep the returned pointer, because the session's registry does not keep the
  // owner alive. Discarding it would close the connection at once.
  std::shared_ptr<StandInOwner> connect(Session& session, std::string name, bool analytical = false,
                                        bool fail_close = false) {
    auto owner = StandInOwner::spawn(
        [name, closes = closes_,
         fail_close](const OwnerClient<StandInConnection>&) -> Result<StandInConnection> {
          return StandInConnection{name, closes, fail_close};
        },
        session.admission());
    EXPECT_TRUE(owner.has_value());
    EXPECT_TRUE(session.register_connection(*owner, analytical).has_value());
    return *owner;
  }

  test::ScratchDirectory directory_;
  std::shared_ptr<std::vector<std::string>> closes_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(SessionTest, ConfigurationsAreRefusedBeforeAnyThreadStarts) {
  struct Case {
    SqliteConfig config;
    std::string message;
  };
  // The explicit length of 7 keeps the NUL and what follows it; built from the bare literal, the
  // string would stop at "app" and be a valid name.
  const std::string nul_name("app\0.db", 7);
  // The second case has a NUL in both the name and the VFS and expects the message about the name,
  // which fixes the order of the two checks.
  const std::vector<Case> cases = {
      {{nul_name, {}}, "SQLite database name must not contain an embedded NUL byte"},
      {{nul_name, std::string("v\0", 2)},
       "SQLite database name must not contain an embedded NUL byte"},
      {{"app.db", std::string("v\0", 2)}, "SQLite VFS name must not contain an embedded NUL byte"},
      {{"app.db", "unix"}, "captured session owns its SQLite VFS"},
      {{"", {}}, "captured session requires a filesystem database name"},
      {{":memory:", {}}, "captured session requires a filesystem database name"},
  };
  const std::size_t before = database_owners();
  for (const auto& c : cases) {
    auto session = Session::open(opener(), c.config, SqliteEngineProfile::WalExclusiveV1);
    TDB_ASSERT_ERROR(session, ErrorKind::ContractViolation, c.message);
    // Checked inside the loop, so a leaked thread is reported against the configuration that
    // leaked it.
    EXPECT_EQ(database_owners(), before) << c.message;
  }
  EXPECT_FALSE(std::filesystem::exists(directory_ / "local")) << "no store was opened";
}

TEST_F(SessionTest, RelativeNamesAreJoinedToTheCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  // SQLite's in-memory name is lower case only, so ":MEMORY:" is an ordinary file name and is
  // joined like "app.db", while ":memory:" is refused in the test above.
  for (const std::string name : {":MEMORY:", "app.db"}) {
    auto session =
        Session::open(opener(), SqliteConfig{name, {}}, SqliteEngineProfile::WalExclusiveV1);
    ASSERT_TRUE(session.has_value()) << session.error().debug_string();
    // With a current directory of /work, "app.db" becomes "/work/app.db", and the VFS stays unset.
    EXPECT_EQ((*session)->config(), (SqliteConfig{cwd + "/" + name, std::nullopt}));
    // Both rounds use the same local directory, so the first session has to let go of it before
    // the second can open.
    TDB_ASSERT_OK((*session)->close());
  }
}

TEST_F(SessionTest, TheProfileDecidesTheSharedWalState) {
  const std::size_t before = database_owners();
  auto wal = open_ok(SqliteEngineProfile::WalExclusiveV1);
  ASSERT_TRUE(wal);
  EXPECT_EQ(database_owners(), before + 1);
  EXPECT_TRUE(wal->wal_profile());
  EXPECT_TRUE(wal->wal_database());
  EXPECT_TRUE(wal->wal_index());
  EXPECT_FALSE(wal->exact_revision());
  EXPECT_EQ(wal->has_remote_reader_template(), false);
  auto owner_thread = wal->branch_thread_id();
  ASSERT_TRUE(owner_thread);
  // Branch work runs on the owner's thread and not on the caller's.
  EXPECT_NE(*owner_thread, platform::current_thread_identity());
  TDB_ASSERT_OK(wal->close());
  // The count is back as soon as close returns, so close waits for the owner thread to end.
  EXPECT_EQ(database_owners(), before);

  // The first directory now holds a branch of the WAL profile, which would refuse the rollback
  // profile, so the second session gets a store of its own.
  test::ScratchDirectory other;
  auto rollback = Session::open(
      DirectoryStoreOpener{other / "local", options(64, SqliteEngineProfile::RollbackV1)},
      database(), SqliteEngineProfile::RollbackV1);
  ASSERT_TRUE(rollback.has_value()) << rollback.error().debug_string();
  EXPECT_FALSE((*rollback)->wal_profile());
  EXPECT_FALSE((*rollback)->wal_database());
  EXPECT_FALSE((*rollback)->wal_index());
}

TEST_F(SessionTest, TheDirectoryIsHeldExactlyWhileASessionIsOpen) {
  auto first = open_ok();
  // Taken while the first session is open, so it already includes that session's owner; the
  // refused open must add nothing to it.
  const std::size_t before = database_owners();
  auto second = Session::open(opener(), database(), SqliteEngineProfile::WalExclusiveV1);
  TDB_ASSERT_ERROR(second, ErrorKind::StorageUnavailable,
                   "local directory is already open by another database or snapshot");
  EXPECT_EQ(database_owners(), before);

  TDB_ASSERT_OK(first->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  reopened.reset();  // dropping closes too
  EXPECT_TRUE(open_ok());
}

// The opening block creates the store under the WAL profile and drops the session at once, leaving
// a branch whose profile is fixed. The two refusals that follow come from different layers, hence
// the different error kinds.
TEST_F(SessionTest, ABranchOfTheOtherProfileNeverServes) {
  { open_ok(SqliteEngineProfile::WalExclusiveV1); }
  const std::size_t before = database_owners();
  // The options name the requested profile: the branch refuses its identity.
  auto refused = Session::open(opener(SqliteEngineProfile::RollbackV1), database(),
                               SqliteEngineProfile::RollbackV1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::IdentityRefused);
  // The options name the branch's profile: the session refuses the branch.
  auto mismatched = Session::open(opener(SqliteEngineProfile::WalExclusiveV1), database(),
                                  SqliteEngineProfile::RollbackV1);
  TDB_ASSERT_ERROR(mismatched, ErrorKind::ContractViolation,
                   "captured session requires the rollback-v1 engine profile");
  EXPECT_EQ(database_owners(), before);
  // Opening with the original profile also shows that neither refused open changed the branch's
  // identity.
  EXPECT_TRUE(open_ok(SqliteEngineProfile::WalExclusiveV1)) << "the store was released";
}

TEST_F(SessionTest, StatusComesFromTheBranchUntilClose) {
  auto session = open_ok();
  auto status = session->status();
  ASSERT_TRUE(status.has_value()) << status.error().debug_string();
  EXPECT_EQ(status->pending_commits, 0u);
  EXPECT_EQ(status->engine_profile, SqliteEngineProfile::WalExclusiveV1);
  // Asking the branch catalogue directly through the same client must give an equal result, so the
  // session adds nothing of its own to the status.
  EXPECT_EQ(status,
            branch_catalogue::branch_status(BranchAccess::shared(session->branch_client())));

  TDB_ASSERT_OK(session->close());
  // Closing again is a success and not an error.
  TDB_ASSERT_OK(session->close());
  // The two refusals differ because status asks the database owner, which is closed, while
  // entering the gate is refused by the session's admission.
  TDB_ASSERT_ERROR(session->status(), ErrorKind::StorageUnavailable, "local owner is closed");
  TDB_ASSERT_ERROR(session->admission()->enter(), ErrorKind::StorageUnavailable,
                   "tessoradb session is closed");
}

TEST_F(SessionTest, CountingPrunesClosedAndDeadConnectionsAndSkipsAnalyticalOnes) {
  auto session = open_ok();
  auto first = connect(*session, "first");
  auto second = connect(*session, "second");
  auto reader = connect(*session, "reader", /*analytical=*/true);
  // Three are registered and one is analytical, which leaves 2.
  EXPECT_EQ(session->connection_count(), 2u);

  TDB_ASSERT_OK(first->close_unchecked());
  // `first` still points to its owner here, so it is the closed state and not a dead pointer that
  // removes it from the count.
  EXPECT_EQ(session->connection_count(), 1u);
  second.reset();  // the registry does not keep it alive
  EXPECT_EQ(session->connection_count(), 0u);
  // Dropping the last pointer to `second` ran its close before reset returned. "reader" is missing
  // because it is still open, although the count is already 0.
  EXPECT_EQ(*closes_, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SessionTest, CloseClosesEveryConnectionInOrderAndReportsTheFirstFailure) {
  auto session = open_ok();
  auto first = connect(*session, "first", false, /*fail_close=*/true);
  auto reader = connect(*session, "reader", true);
  auto third = connect(*session, "third", false, /*fail_close=*/true);

  // Both "first" and "third" fail, but only the earlier failure is returned.
  TDB_ASSERT_ERROR(session->close(), ErrorKind::StorageUnavailable, "first could not close");
  // Analytical connections are left out of the count but not out of the close, and the failure of
  // "first" does not stop the ones after it.
  EXPECT_EQ(*closes_, (std::vector<std::string>{"first", "reader", "third"}));
  // An owner whose state failed to close is closed all the same.
  EXPECT_FALSE(third->is_open());
  TDB_ASSERT_ERROR(session->status(), ErrorKind::StorageUnavailable, "local owner is closed");
  // The failure is reported once; a repeated close succeeds and does not run the connections'
  // closes again.
  TDB_ASSERT_OK(session->close());
  TDB_ASSERT_ERROR(session->register_connection(first, false), ErrorKind::StorageUnavailable,
                   "tessoradb session is closed");
  EXPECT_TRUE(open_ok()) << "the database owner was shut down despite the failure";
}

TEST_F(SessionTest, ConcurrentClosesAndStatusCallsNeverHang) {
  auto session = open_ok();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Threads 0 and 3 close the session while 1, 2, 4 and 5 ask for its status, so closes race each
  // other as well as the status calls.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      if (t % 3 == 0) {
        // Whichever close returns, the directory is free by then.
        EXPECT_TRUE(session->close().has_value());
        EXPECT_FALSE(session->status().has_value());
        return;
      }
      // Each call either gets a status or finds the owner closed; any other error message fails
      // the test. A thread may finish all 50 calls before a close takes effect.
      for (int i = 0; i < 50; ++i) {
        auto status = session->status();
        if (!status) {
          EXPECT_EQ(status.error().message(), "local owner is closed");
          return;
        }
      }
    });
  }
  // Releases the threads together, so that they overlap instead of running one after another as
  // they are created.
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(open_ok());
}

TEST(SessionConnectionRegistry, RefusesTheLastIdentityAndChangesNothing) {
  // The first identity handed out is the starting value, the maximum minus 1. The next would be
  // the maximum itself, which is refused.
  SessionConnectionRegistry<StandInConnection> registry(std::numeric_limits<std::uint64_t>::max() -
                                                        1);
  auto owner = StandInOwner::spawn(
      [](const OwnerClient<StandInConnection>&) -> Result<StandInConnection> {
        return StandInConnection{"only", std::make_shared<std::vector<std::string>>(), false};
      },
      nullptr);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(registry.register_connection(*owner, false),
            std::numeric_limits<std::uint64_t>::max() - 1);
  TDB_ASSERT_ERROR(registry.register_connection(*owner, false), ErrorKind::InternalFailure,
                   "session connection identity space is exhausted");
  // The refused registration used the same live owner, so a size of 2 would mean an entry had been
  // added before the identity was checked.
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.prune_and_count(), 1u);
}

}  // namespace
}  // namespace tessoradb::runtime
