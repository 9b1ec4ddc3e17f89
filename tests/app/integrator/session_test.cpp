/*
 * Exercises the client session from opening to closing: running SQL, transactions, statement
 * inspection, checkpoint policy, extra connections, and the driver and storage scope that surround
 * a call. Some tests use the library as it is; others put recording or scripted exports into a
 * static table, hand that table to open_session() and compare what was recorded. Those entries are
 * replaced before the session is opened. The fixture resets the shared table and its records
 * before each test, and offers a scratch directory in which each name is a separate database root.
 */
#include "app/integrator/session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/integrator/bucket_storage_call_scope.hpp"
#include "app/integrator/connection.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator::session_test {
namespace {

// A runtime table that forwards to the library and lets a test replace the
// answers of single exports, recording what the client passed.
struct ScriptedRuntime {
  // The table holds plain function pointers, which carry no object, so the state behind the
  // scripted exports is static and shared between tests until reset() runs.
  static inline RuntimeApi api;
  static inline std::vector<TessoraDbRuntimeAttachmentOptionsV1> attachments;
  // The scope whose depth the scripted exports note, and what they saw.
  static inline std::shared_ptr<BucketStorageCallScope> scope;
  static inline std::vector<std::uint64_t> depths;

  // Driver exports that answer for drivers of the test's own numbering.
  static inline std::vector<std::string> driver_calls;
  // Drivers are numbered from 77, so the first one started is 77 and its replacement 78.
  static inline std::uint64_t next_driver = 77;
  // Null lets wakes succeed; otherwise this is the message they fail with.
  static inline const char* wake_failure = nullptr;

  static void reset() {
    // Taking the native table again also drops the exports that an earlier test or loop row put
    // in.
    api = native_runtime_api();
    attachments.clear();
    scope.reset();
    depths.clear();
    driver_calls.clear();
    next_driver = 77;
    wake_failure = nullptr;
    transactions.clear();
  }

  static std::int32_t fail(TessoraDbRuntimeErrorV1* error, std::int32_t code, const char* message) {
    error->code = code;
    // Only the pointer is stored, so the text must live until the error has been read; the wake
    // messages are string literals.
    error->message = {0, reinterpret_cast<const std::uint8_t*>(message), std::strlen(message)};
    return code;
  }
  static std::int32_t start_driver(std::uint64_t, TessoraDbAutoSyncObserverV1, void*,
                                   std::uint64_t* driver, TessoraDbRuntimeErrorV1*) {
    *driver = next_driver++;
    driver_calls.push_back("start " + std::to_string(*driver));
    return 0;
  }
  static std::int32_t wake_driver(std::uint64_t driver, TessoraDbRuntimeErrorV1* error) {
    driver_calls.push_back("wake " + std::to_string(driver));
    if (wake_failure == nullptr) return 0;
    // Compares the text and not the pointer, since equal literals need not share an address. The
    // stopped message goes with code 18, anything else with code 1.
    const bool stopped = std::strcmp(wake_failure, "automatic-sync driver is stopped") == 0;
    return fail(error, stopped ? 18 : 1, wake_failure);
  }
  static std::int32_t stop_driver(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
    driver_calls.push_back("stop " + std::to_string(driver));
    return 0;
  }
  static std::int32_t release_driver(std::uint64_t driver, TessoraDbRuntimeErrorV1*) {
    driver_calls.push_back("release " + std::to_string(driver));
    return 0;
  }
  // A local session's scheduler as if it were bound to a remote: the state
  // in which a session keeps a driver.
  static std::int32_t status_as_bound(std::uint64_t session,
                                      TessoraDbRuntimeAutoSyncStatusV1* status, std::uint32_t size,
                                      TessoraDbRuntimeErrorV1* error) {
    const std::int32_t code =
        tessoradb_runtime_session_auto_sync_status_v1(session, status, size, error);
    // Only a successful answer is altered, and only state 2; other states and errors pass through
    // as the library gave them.
    if (code == 0 && status->state == 2) status->state = 3;
    return code;
  }
  // What the last transaction call passed: whether the array was null, its
  // count and the mode.
  static inline std::vector<std::string> transactions;
  static std::int32_t record_transact(std::uint64_t session,
                                      const TessoraDbRuntimeStatementCallV1* calls,
                                      std::uint64_t count, std::uint32_t mode,
                                      TessoraDbRuntimeBufferV1* rows,
                                      TessoraDbRuntimeErrorV1* error) {
    // Noted before forwarding, so a call the library refuses is listed too. One statement in
    // immediate mode gives "array 1 mode 2".
    transactions.push_back(std::string(calls == nullptr ? "null" : "array") + " " +
                           std::to_string(count) + " mode " + std::to_string(mode));
    return tessoradb_runtime_session_transact_v1(session, calls, count, mode, rows, error);
  }

  // These five belong together. The library knows nothing of driver 77, so start, wake, stop and
  // release must be replaced as a set, and the status must look bound for the session to keep a
  // driver at all.
  static void script_bound_driver() {
    api.auto_sync_driver_start_observed = &start_driver;
    api.auto_sync_driver_wake = &wake_driver;
    api.auto_sync_driver_stop = &stop_driver;
    api.auto_sync_driver_release = &release_driver;
    api.session_auto_sync_status = &status_as_bound;
  }

  static std::int32_t execute_noting_depth(std::uint64_t session,
                                           const TessoraDbRuntimeBytesV1* sql,
                                           const TessoraDbRuntimeBytesV1* bindings,
                                           TessoraDbRuntimeBufferV1* rows,
                                           TessoraDbRuntimeErrorV1* error) {
    // Read before the library call, while the client is still inside whatever scope it entered.
    // The test must have set scope before this runs.
    depths.push_back(scope->depths().calls);
    return tessoradb_runtime_session_execute_v1(session, sql, bindings, rows, error);
  }
  static std::int32_t last_insert_noting_depth(std::uint64_t session, std::uint32_t* present,
                                               std::int64_t* rowid,
                                               TessoraDbRuntimeErrorV1* error) {
    depths.push_back(scope->depths().calls);
    return tessoradb_runtime_session_last_insert_v1(session, present, rowid, error);
  }

  static std::int32_t record_connect(std::uint64_t session,
                                     const TessoraDbRuntimeAttachmentOptionsV1* attachment,
                                     const TessoraDbRuntimePrefetchOptionsV1* prefetch,
                                     std::uint64_t* connection, TessoraDbRuntimeErrorV1* error) {
    attachments.push_back(*attachment);
    return tessoradb_runtime_session_connect_v1(session, attachment, prefetch, connection, error);
  }
};

class SessionTest : public testing::Test {
 protected:
  void SetUp() override { ScriptedRuntime::reset(); }

  // Each name is a separate root under the scratch directory, so a test that opens several
  // sessions in a loop passes a different name each time to start from an empty database.
  std::unique_ptr<Session> open_session(EngineProfile profile, const RuntimeApi& api,
                                        std::string_view name = "db") {
    SessionOptions options;
    options.engine_profile = profile;
    auto session = Session::open(scratch_ / name, "client-a", options, api);
    EXPECT_TRUE(session.has_value()) << session.error().message;
    return session ? std::move(*session) : nullptr;
  }

  test::ScratchDirectory scratch_;
};

Bindings positional(std::vector<SqlValue> values) {
  return Bindings::positional(std::move(values));
}

// One session per engine profile goes through the same statements, so the expectations below build
// on each other: the table, the rows added in order, and then what the session reports about them.
TEST_F(SessionTest, RunsSqlOnItsPrimaryConnectionInBothProfiles) {
  for (EngineProfile profile : {EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1}) {
    const bool wal = profile == EngineProfile::WalExclusiveV1;
    SCOPED_TRACE(wal ? "wal" : "rollback");
    auto session = open_session(profile, native_runtime_api(), wal ? "wal" : "rollback");
    ASSERT_NE(session, nullptr);

    ASSERT_TRUE(session->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)", Bindings{}));
    auto inserted = session->execute_mutation("INSERT INTO t(v) VALUES (?)",
                                              positional({SqlValue::integer(10)}));
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
    EXPECT_EQ(inserted->changes, 1u);
    EXPECT_EQ(inserted->last_insert_rowid, 1);

    const std::vector<TransactStatement> statements = {
        {"INSERT INTO t(v) VALUES (?)", positional({SqlValue::integer(20)})},
        {"INSERT INTO t(v) VALUES (?)", positional({SqlValue::integer(30)})},
    };
    ASSERT_TRUE(session->transaction(statements, TransactionMode::Immediate));
    ASSERT_TRUE(session->execute("INSERT INTO t(v) VALUES (0)", Bindings{}));
    // Rows 1 to 3 came from the mutation and the transaction, so the plain execute() added row 4;
    // last_insert() follows it as well.
    EXPECT_EQ(session->last_insert().value(), std::optional<std::int64_t>(4));
    // An empty transaction is the runtime's to answer; its rows come back as usual.
    auto empty = session->transact({}, TransactionMode::Exclusive);
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->rows.empty());

    auto sum = session->execute("SELECT sum(v) AS total FROM t", Bindings{});
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->columns, std::vector<std::string>{"total"});
    ASSERT_EQ(sum->rows.size(), 1u);
    // 10 + 20 + 30 + 0 = 60; a transaction that ran twice or not at all would change the sum.
    EXPECT_EQ(sum->rows[0][0], SqlValue::integer(60));
    EXPECT_EQ(session->in_transaction().value(), false);

    EXPECT_EQ(session->statement_readonly("SELECT v FROM t").value(), true);
    EXPECT_EQ(session->statement_info("DELETE FROM t WHERE id = ?").value(),
              (StatementInfo{false, 1}));
    auto metadata = session->statement_metadata("SELECT id, v FROM t");
    ASSERT_TRUE(metadata.has_value());
    EXPECT_TRUE(metadata->readonly);
    EXPECT_EQ(metadata->result_columns.columns, (std::vector<std::string>{"id", "v"}));
    // The table has four rows, but metadata names the columns without fetching any.
    EXPECT_TRUE(metadata->result_columns.rows.empty());
    EXPECT_EQ(session->statement_pragma("SELECT 1").value(), std::nullopt);
    EXPECT_EQ(session->statement_pragma("PRAGMA user_version").value(),
              (StatementPragma{"user_version", false}));
    EXPECT_EQ(session->statement_pragma("PRAGMA user_version = 3").value(),
              (StatementPragma{"user_version", true}));
    ASSERT_TRUE(session->initialize_busy_timeout(250));

    auto branch = session->branch_status();
    ASSERT_TRUE(branch.has_value());
    EXPECT_EQ(branch->write_ahead_log, wal);
    // The table, the single insert, the transaction and the last insert have committed by now, so
    // 3 is a lower bound and not the exact count.
    EXPECT_GE(branch->pending_commit_count, 3u);
    EXPECT_EQ(session->session_status().value(), (SessionStatusFlags{true, false, false}));
    EXPECT_EQ(session->connection_count().value(), 1u);
    EXPECT_EQ(session->clear_quarantines().value(), 0u);
    EXPECT_EQ(session->prefetch_status().value(), std::nullopt);
    auto checkpoint_status = session->checkpoint_status();
    ASSERT_TRUE(checkpoint_status.has_value()) << checkpoint_status.error().message;
    // The primary connection was opened without a checkpoint policy.
    EXPECT_FALSE(checkpoint_status->has_value());
    if (wal) {
      ASSERT_TRUE(session->checkpoint());
    }

    ASSERT_TRUE(session->close());
    // close() zeroes the handle, and the second call below succeeds on handle 0, so a repeated
    // close is not an error.
    EXPECT_EQ(session->handle, 0u);
    ASSERT_TRUE(session->close());
  }
}

// Closing leaves the C++ object in place, so later calls on it must come back as errors. The same
// message is expected whether the method runs SQL, inspects a statement or opens a connection.
TEST_F(SessionTest, EveryMethodOfAClosedSessionRefuses) {
  auto session = open_session(EngineProfile::WalExclusiveV1, native_runtime_api());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->close());
  const std::string closed = "tessoradb Runtime session is closed";
  EXPECT_EQ(session->execute("SELECT 1", Bindings{}).error().message, closed);
  EXPECT_EQ(session->execute_mutation("SELECT 1", Bindings{}).error().message, closed);
  EXPECT_EQ(session->transaction({}, TransactionMode::Deferred).error().message, closed);
  EXPECT_EQ(session->last_insert().error().message, closed);
  EXPECT_EQ(session->in_transaction().error().message, closed);
  EXPECT_EQ(session->statement_pragma("PRAGMA user_version").error().message, closed);
  EXPECT_EQ(session->checkpoint_status().error().message, closed);
  EXPECT_EQ(session->branch_status().error().message, closed);
  EXPECT_EQ(session->connection_count().error().message, closed);
  EXPECT_EQ(session->connect().error().message, closed);
  EXPECT_EQ(session->require_open().error().code, 18);
}

TEST_F(SessionTest, OpenRefusesARootThatIsNotUtf8) {
  // The byte 0xFF cannot occur in UTF-8, so this path fails the check.
  auto session = Session::open(scratch_ / std::string("bad\xFF"), "client-a", SessionOptions{});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message, "session root must be valid UTF-8");
}

TEST_F(SessionTest, CheckpointPolicyBoundsAreChecked) {
  struct Case {
    CheckpointPolicy policy;
    const char* refusal;
  };
  // Equal limits are accepted, as forced may match soft. The last row has its forced limit above
  // the soft one, so the zero soft limit is the only thing to refuse.
  const Case cases[] = {
      {{64u << 20, 64u << 20}, nullptr},
      {{64u << 20, 32u << 20}, "forced checkpoint threshold must not be below the soft limit"},
      {{0, 1}, "checkpoint soft limit must be positive"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.policy.forced_limit_bytes);
    auto record = attachment_options_record(WalValidation::Strict, row.policy);
    if (row.refusal == nullptr) {
      ASSERT_TRUE(record.has_value());
      // Strict is sent as 2; the default that connect() uses goes out as 1 in the next test.
      EXPECT_EQ(record->wal_validation, 2u);
      EXPECT_EQ(record->flags, 1u);
      EXPECT_EQ(record->soft_limit_bytes, row.policy.soft_limit_bytes);
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().message, row.refusal);
    }
  }
}

TEST_F(SessionTest, ConnectSendsTheDefaultCheckpointPolicyOnlyForWal) {
  ScriptedRuntime::api.session_connect = &ScriptedRuntime::record_connect;
  for (EngineProfile profile : {EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1}) {
    const bool wal = profile == EngineProfile::WalExclusiveV1;
    ScriptedRuntime::attachments.clear();
    auto session = open_session(profile, ScriptedRuntime::api, wal ? "wal" : "rollback");
    ASSERT_NE(session, nullptr);
    auto connection = session->connect();
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    ASSERT_EQ(ScriptedRuntime::attachments.size(), 1u);
    const auto& sent = ScriptedRuntime::attachments[0];
    EXPECT_EQ(sent.wal_validation, 1u);
    EXPECT_EQ(sent.flags, wal ? 1u : 0u);
    // 64 MiB soft and 128 MiB forced in WAL. Without WAL the flag is 0 and both limits stay 0.
    EXPECT_EQ(sent.soft_limit_bytes, wal ? 67'108'864u : 0u);
    EXPECT_EQ(sent.forced_limit_bytes, wal ? 134'217'728u : 0u);
    // The connection goes first, since a session with an open connection refuses to close.
    ASSERT_TRUE((*connection)->close());
    ASSERT_TRUE(session->close());
  }
}

TEST_F(SessionTest, CloseUnderAnOpenConnectionKeepsTheSessionForARetry) {
  auto session = open_session(EngineProfile::WalExclusiveV1, native_runtime_api());
  ASSERT_NE(session, nullptr);
  auto connection = session->connect();
  ASSERT_TRUE(connection.has_value()) << connection.error().message;

  auto refused = session->close();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 18);
  // A refused close keeps the handle, so the session stays open and the same call works once the
  // connection is gone. Zeroing it here would leave the client with no way to close the runtime
  // session.
  EXPECT_NE(session->handle, 0u);

  ASSERT_TRUE((*connection)->close());
  ASSERT_TRUE(session->close());
  EXPECT_EQ(session->handle, 0u);
}

// A session over client-implemented storage holds its scope for the calls
// that may reach that storage, and only for their duration.
TEST_F(SessionTest, CallsThatMayReachStorageRunInsideTheCallScope) {
  ScriptedRuntime::api.session_execute = &ScriptedRuntime::execute_noting_depth;
  ScriptedRuntime::api.session_last_insert = &ScriptedRuntime::last_insert_noting_depth;
  auto session = open_session(EngineProfile::WalExclusiveV1, ScriptedRuntime::api);
  ASSERT_NE(session, nullptr);
  // The scope exists from here on, so the two scripted exports must not be reached while the
  // session is being opened.
  ScriptedRuntime::scope = BucketStorageCallScope::create();
  // The session and the exports share one scope object, so the depth noted inside an export is the
  // one the session raised.
  session->call_scope = ScriptedRuntime::scope;

  ASSERT_TRUE(session->execute("SELECT 1", Bindings{}));
  ASSERT_TRUE(session->last_insert());
  // execute() runs at depth 1 and last_insert() at 0: reading the last row id is not treated as a
  // call that may reach storage.
  EXPECT_EQ(ScriptedRuntime::depths, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(ScriptedRuntime::scope->depths().calls, 0u);

  // The closed-handle refusal comes after the scope was entered, and leaves it.
  const std::uint64_t handle = session->handle;
  session->handle = 0;
  EXPECT_EQ(session->execute("SELECT 1", Bindings{}).error().message,
            "tessoradb Runtime session is closed");
  EXPECT_EQ(ScriptedRuntime::scope->depths().calls, 0u);
  // The real handle comes back so that the session can still be closed.
  session->handle = handle;
}

// A write commits before its session's driver is woken. A driver whose worker
// ended answers the wake with "stopped": the write still succeeds (a host
// that retried would write it twice) and a new driver takes the old one's
// place. Any other wake failure also leaves the write's result standing.
TEST_F(SessionTest, ACommittedWriteIsNeverReportedAsFailedByItsDriver) {
  struct Case {
    const char* wake_failure;
    // Driver calls of the failed wake after the insert, of the next write's
    // wake, then of the close.
    std::vector<std::string> at_insert;
    std::vector<std::string> at_next_write;
    std::vector<std::string> at_close;
  };
  const Case cases[] = {
      // The dead driver is released and replaced at once.
      {"automatic-sync driver is stopped",
       {"wake 77", "stop 77", "release 77", "start 78"},
       {"wake 78"},
       {"stop 78", "release 78"}},
      // The driver stays (it is never stopped under the write's locks): the
      // next wake reaches it again, the close lets it go.
      {"automatic-sync driver control lock is poisoned",
       {"wake 77"},
       {"wake 77"},
       {"stop 77", "release 77"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.wake_failure);
    // SetUp() runs once for the test and not per row, so the table and the numbering from 77 have
    // to be restored here.
    ScriptedRuntime::reset();
    ScriptedRuntime::script_bound_driver();
    // The row with four calls at the insert is the stopped one. Separate roots keep the second
    // row's CREATE TABLE from meeting the first row's table.
    auto session = open_session(EngineProfile::WalExclusiveV1, ScriptedRuntime::api,
                                row.at_insert.size() == 4 ? "stopped" : "failing");
    ASSERT_NE(session, nullptr);
    // Opening installed the policy, which started the driver.
    EXPECT_EQ(ScriptedRuntime::driver_calls, std::vector<std::string>{"start 77"});
    ASSERT_TRUE(session->execute("CREATE TABLE t(v)", Bindings{}));

    ScriptedRuntime::driver_calls.clear();
    ScriptedRuntime::wake_failure = row.wake_failure;
    auto inserted = session->execute_mutation("INSERT INTO t VALUES (1)", Bindings{});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
    EXPECT_EQ(inserted->changes, 1u);
    // For the stopped driver, the failed wake of 77 is followed by its stop and release and by the
    // start of 78. For the other failure the list ends after the wake.
    EXPECT_EQ(ScriptedRuntime::driver_calls, row.at_insert);

    ScriptedRuntime::driver_calls.clear();
    ScriptedRuntime::wake_failure = nullptr;
    // This is a SELECT, yet execute() wakes the driver for it too. A count of 1 also shows that
    // the insert was not run again after the failed wake.
    auto rows = session->execute("SELECT count(*) FROM t", Bindings{});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->rows[0][0], SqlValue::integer(1));
    EXPECT_EQ(ScriptedRuntime::driver_calls, row.at_next_write);

    // Close stops the driver before the session goes.
    ScriptedRuntime::driver_calls.clear();
    ASSERT_TRUE(session->close());
    EXPECT_EQ(ScriptedRuntime::driver_calls, row.at_close);
  }
}

TEST_F(SessionTest, TransactionModesAndAnEmptyListReachTheRuntimeAsTheyShould) {
  ScriptedRuntime::api.session_transact = &ScriptedRuntime::record_transact;
  auto session = open_session(EngineProfile::WalExclusiveV1, ScriptedRuntime::api);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->execute("CREATE TABLE t(v)", Bindings{}));
  const std::vector<TransactStatement> one = {{"INSERT INTO t VALUES (1)", Bindings{}}};
  // An empty list goes out as a null pointer with count 0. The modes are sent as 1 for deferred, 2
  // for immediate and 3 for exclusive.
  ASSERT_TRUE(session->transaction({}, TransactionMode::Deferred));
  ASSERT_TRUE(session->transaction(one, TransactionMode::Immediate));
  ASSERT_TRUE(session->transact(one, TransactionMode::Exclusive));
  EXPECT_EQ(ScriptedRuntime::transactions,
            (std::vector<std::string>{"null 0 mode 1", "array 1 mode 2", "array 1 mode 3"}));
}

TEST_F(SessionTest, StatusGathersWhatTheSessionReports) {
  auto session = open_session(EngineProfile::RollbackV1, native_runtime_api());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->execute("CREATE TABLE t(v)", Bindings{}));
  auto status = session->status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->open);
  EXPECT_FALSE(status->exact_revision);
  EXPECT_FALSE(status->closed);
  EXPECT_EQ(status->connection_count, 1u);
  EXPECT_FALSE(status->branch.write_ahead_log);
  // No remote was set, so the scheduler reports unbound and the policy is still the default one.
  EXPECT_EQ(status->sync.state, SyncState::Unbound);
  EXPECT_EQ(status->sync.policy, SyncPolicy{});
}

}  // namespace
}  // namespace tessoradb::app::integrator::session_test
