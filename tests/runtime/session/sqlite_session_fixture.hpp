// A session of real SQLite connections over a real local directory: the
// session runtime with its connection owners.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/session/session_connect.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_sqlite_session {

using test_local_branch::ok;

// Counts by thread name over the whole process, so owners of every live session are included; a
// test holding several sessions must allow for the others.
inline std::size_t connection_owners() {
  return platform::count_live_named_threads("tessoradb_runtime-connection-owner");
}

inline SqliteBindings none() {
  return SqliteBindings();
}

// The single integer of a one-row, one-column result.
inline std::int64_t single_integer(const SqliteRows& rows) {
  // A wrong shape records a failure without stopping the test and returns -1, so the caller's own
  // comparison usually fails as well.
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1) {
    ADD_FAILURE() << "expected one row of one column";
    return -1;
  }
  const std::optional<std::int64_t> value = rows.rows[0][0].as_integer();
  if (!value) {
    ADD_FAILURE() << "expected an integer";
    return -1;
  }
  return *value;
}

// An initializer that runs its statements in order and stops at the first
// failure.
class StatementInitializer final : public ConnectionInitializer {
 public:
  explicit StatementInitializer(std::vector<std::string> statements)
      : statements_(std::move(statements)) {}
  Result<void> initialize(InitializerConnection& connection) override {
    // An empty list succeeds without touching the connection; statements after a failed one do not
    // run.
    for (const std::string& sql : statements_) {
      auto ran = connection.execute(sql, SqliteBindings());
      if (!ran) return std::unexpected(std::move(ran.error()));
    }
    return {};
  }

 private:
  std::vector<std::string> statements_;
};

inline std::shared_ptr<ConnectionInitializer> initializer(std::vector<std::string> statements) {
  return std::make_shared<StatementInitializer>(std::move(statements));
}

// A connect request whose only choice is an initializer running these.
inline ConnectRequest initialized_by(std::vector<std::string> statements) {
  ConnectRequest request;
  request.initializer = initializer(std::move(statements));
  return request;
}

// Holds one session at a time over a scratch directory. A test calls open_session before any other
// helper that dereferences session_. Members of derived fixtures are destroyed before this
// destructor runs, so a connection held there goes away before the session is closed.
class SqliteSessionTest : public ::testing::Test {
 protected:
  ~SqliteSessionTest() override {
    if (session_) (void)session_->close();
  }

  std::filesystem::path store_path() const { return scratch_.path() / "local"; }
  SqliteConfig database() const { return SqliteConfig{(scratch_.path() / "app.db").string(), {}}; }

  SqliteSession& open_session(SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1,
                              std::uint64_t budget_pieces = 64) {
    // Both choices are kept before the open so that reopen_session can repeat them.
    profile_ = profile;
    budget_pieces_ = budget_pieces;
    auto session = SqliteSession::open(
        DirectoryStoreOpener{store_path(), test_local_branch::options(budget_pieces, profile)},
        database(), profile);
    // Throws because a fatal gtest assertion cannot be used in a function that returns a value.
    if (!session) throw std::runtime_error(session.error().debug_string());
    session_ = std::move(*session);
    return *session_;
  }

  void reopen_session() {
    // A failed close returns from this helper only: the old session stays in place and the calling
    // test carries on.
    ASSERT_TRUE(session_->close().has_value());
    // Drops this reference before opening; otherwise the old session object would still be held
    // while the new one opens over the same directory, since open_session replaces session_ only
    // after success.
    session_.reset();
    open_session(profile_, budget_pieces_);
  }

  SqliteSessionRuntime connect_ok(ConnectRequest request = {}) {
    auto connection = connect_with_owned_busy_timeout(*session_, std::move(request));
    if (!connection) throw std::runtime_error(connection.error().debug_string());
    return std::move(*connection);
  }

  // Commits made locally and not yet published, read from the branch catalogue rather than through
  // a connection.
  std::uint64_t outbox_length() {
    return ok(
        branch_catalogue::pending_commit_count(BranchAccess::shared(session_->branch_client())));
  }

  // The options connect would build, for starts outside the registry.
  SharedConnectionOptions options() const {
    // The branch client, admission, locks and WAL handles come from the open session, so a
    // connection started with these options works with the same ones as the session's own
    // connections. Optional parts such as checkpointing, prefetch and the initializer are left
    // out, and a test can change fields on the returned value.
    return SharedConnectionOptions{
        .checkpoint = std::nullopt,
        .config = session_->config(),
        .remote_reader = std::nullopt,
        .owned_busy_timeout = std::nullopt,
        .branch_owner = session_->branch_client(),
        .admission = session_->admission(),
        .materialization_lock = session_->materialization_lock(),
        .initialization_commit = session_->initialization_commit(),
        .answers = nullptr,
        .initializer = nullptr,
        .prefetch = nullptr,
        .wal_database = session_->wal_database(),
        .wal_index = session_->wal_index(),
        .wal_profile = session_->wal_profile(),
        .mode = 0,
        .resume_replay = true,
        .exact_revision = false,
        .defer_attach = false,
        .bootstrap = true,
    };
  }

  // Declared first and so destroyed last: the directory outlives the session whose files lie in
  // it.
  test::ScratchDirectory scratch_;
  std::shared_ptr<SqliteSession> session_;
  SqliteEngineProfile profile_ = SqliteEngineProfile::WalExclusiveV1;
  std::uint64_t budget_pieces_ = 64;
};

// The same behaviour over both profiles, each session starting on an empty
// branch (a WAL branch is bootstrapped by its first attach).
class ProfileSessionTest : public SqliteSessionTest,
                           public ::testing::WithParamInterface<SqliteEngineProfile> {
 protected:
  // gtest sets the parameter before constructing the fixture, so GetParam works here, and the test
  // body starts with the session already open.
  ProfileSessionTest() { open_session(GetParam()); }
};

// Every profile other than WalExclusiveV1 is named "Rollback". gtest needs unique names within a
// suite, so adding a third profile to kBothProfiles also needs a new name here.
inline std::string profile_name(const ::testing::TestParamInfo<SqliteEngineProfile>& info) {
  return info.param == SqliteEngineProfile::WalExclusiveV1 ? "Wal" : "Rollback";
}

inline const auto kBothProfiles =
    ::testing::Values(SqliteEngineProfile::WalExclusiveV1, SqliteEngineProfile::RollbackV1);

}  // namespace tessoradb::runtime::test_sqlite_session
