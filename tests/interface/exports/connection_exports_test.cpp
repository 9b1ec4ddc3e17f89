// SQL, statement descriptions, checkpoints and status through the connection
// exports, over real sessions of both engine profiles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "interface/connection_calls.hpp"
#include "interface/lib/export_call_support.hpp"
#include "interface/lib/storage_callback.hpp"
#include "interface/sessions.hpp"
#include "runtime/domain/sql.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {
namespace connection_exports_test {

using runtime::SqliteBindings;
using runtime::SqliteRows;
using runtime::SqliteValue;

// These two values are the suite's parameter. SetUp passes the value unchanged as engine_profile,
// and tests compare against it where rollback and WAL sessions must behave differently.
constexpr std::uint32_t kRollback = 1;
constexpr std::uint32_t kWal = 2;

using export_calls::Error;
using export_calls::take_rows;
using export_calls::view;

// The record only points at the caller's characters, so the text must outlive every call that uses
// the record; the tests pass string literals. Fields not set here stay zero.
TessoraDbRuntimeStatementCallV1 call_of_text(std::string_view sql) {
  TessoraDbRuntimeStatementCallV1 record{};
  // Size and version form the record's header. TransactRefusesBeforeRunningAnything shows that a
  // list holding one record with a wrong size is refused as a whole.
  record.size = sizeof(record);
  record.version = 1;
  record.sql_data = sql.data();
  record.sql_length = sql.size();
  return record;
}

// Each test gets its own scratch root, one session on it and one connection, so no table or
// counter carries over between tests. Every test runs once for each engine profile.
class ConnectionExports : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    const std::string root = scratch_.path().string();
    TessoraDbRuntimeOpenOptionsV1 options;
    // The options are uninitialized until this call fills them, so it has to come before the
    // assignments below, which replace only what the suite cares about.
    tessoradb_runtime_open_options_init_v1(&options);
    // The options borrow the characters of the local root string. It lives until SetUp returns,
    // which covers the open call.
    options.root_data = root.data();
    options.root_length = root.size();
    options.client_id_data = "conn";
    options.client_id_length = 4;
    options.engine_profile = GetParam();
    // A fatal failure here leaves SetUp before connect() runs and skips the test body. GoogleTest
    // still runs TearDown, then with a zero session and no connections.
    ASSERT_EQ(tessoradb_runtime_session_open_v1(&options, &session_, nullptr), 0);
    connection_ = connect();
  }

  // Connections go before the session they belong to, and each handle is closed before it is
  // released. Results are ignored on purpose, since some tests have already closed a connection or
  // the session themselves.
  void TearDown() override {
    for (std::uint64_t c : connected_) {
      tessoradb_runtime_connection_close_v1(c, nullptr);
      tessoradb_runtime_connection_release_v1(c, nullptr);
    }
    tessoradb_runtime_session_close_v1(session_, nullptr);
    tessoradb_runtime_session_release_v1(session_, nullptr);
  }

  // Opens one more connection on the fixture's session and records its token, so TearDown closes
  // it without help from the test. A function that returns a value cannot use ASSERT, so a failure
  // is recorded with EXPECT and the token is returned anyway.
  std::uint64_t connect() {
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    // Checkpoint limits only where there is a log to checkpoint.
    if (GetParam() == kRollback) attachment.flags = 0;
    std::uint64_t connection = 0;
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_connect_v1(session_, &attachment, nullptr, &connection,
                                                   &error.record),
              0)
        << error.message();
    connected_.push_back(connection);
    return connection;
  }

  // Runs one statement on connection_, expects success and returns the decoded rows. Tests that
  // expect a refusal call the export directly, because any nonzero code here fails the test.
  SqliteRows execute(std::string_view sql, const SqliteBindings& bindings = {}) {
    auto bytes = runtime::encode_bindings(bindings).value();
    // Without bindings the export gets a zero-length slice and not the encoding of an empty set,
    // the same form that mutate() passes.
    if (bindings.size() == 0) bytes.clear();
    TessoraDbRuntimeBytesV1 text = view(sql);
    // This slice points into bytes, which therefore has to stay alive and unchanged until the
    // export returns.
    TessoraDbRuntimeBytesV1 values{bytes.data(), bytes.size()};
    TessoraDbRuntimeBufferV1 rows{};
    Error error;
    EXPECT_EQ(tessoradb_runtime_connection_execute_v1(connection_, &text, &values, &rows,
                                                      &error.record),
              0)
        << sql << ": " << error.message();
    return take_rows(rows);
  }

  struct Mutation {
    SqliteRows rows;
    std::uint64_t changes = 0;
    std::uint32_t has_last_insert = 0;
    std::int64_t last_insert_rowid = 0;
  };

  // Like execute(), but through the mutation export, which also reports the change count and the
  // last insert. The three numbers are written straight into the result, and the rows are decoded
  // afterwards.
  Mutation mutate(std::string_view sql) {
    TessoraDbRuntimeBytesV1 text = view(sql);
    TessoraDbRuntimeBytesV1 values{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    Mutation result;
    Error error;
    EXPECT_EQ(tessoradb_runtime_connection_execute_mutation_v1(
                  connection_, &text, &values, &rows, &result.changes, &result.has_last_insert,
                  &result.last_insert_rowid, &error.record),
              0)
        << sql << ": " << error.message();
    result.rows = take_rows(rows);
    return result;
  }

  // Reads the session's count of local commits from inside the process, since the tests compare it
  // before and after calls. The scheduler is read only while auto_sync_mutex is held.
  std::uint64_t auto_sync_commits() {
    auto entry = lookup_session(session_);
    EXPECT_TRUE(entry.has_value());
    auto guard = (*entry)->auto_sync_mutex.lock();
    return (*entry)->scheduler.local_commits();
  }

  // As a member it is destroyed after TearDown, so the handles on this root are closed before the
  // object that owns the path goes away.
  test::ScratchDirectory scratch_;
  std::uint64_t session_ = 0;
  std::uint64_t connection_ = 0;
  // Holds each token that connect() returned, connection_ first. A test that releases its
  // connections itself must clear the list, as ACommitStaysASuccessWhenItsSessionGoesAway does.
  std::vector<std::uint64_t> connected_;
};

INSTANTIATE_TEST_SUITE_P(Profiles, ConnectionExports, ::testing::Values(kRollback, kWal),
                         [](const auto& profile) {
                           // The returned text becomes the last part of the test name, as in
                           // Profiles/ConnectionExports.Misuse/Wal, so a failure shows its profile
                           // without decoding a number.
                           return profile.param == kRollback ? "Rollback" : "Wal";
                         });

TEST_P(ConnectionExports, ChangeSummariesFollowTheTotalChangeCount) {
  execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  // The table is empty and id is an INTEGER PRIMARY KEY, so SQLite assigns rowid 1 to the first
  // row.
  const Mutation insert = mutate("INSERT INTO t(v) VALUES ('a')");
  EXPECT_EQ(insert.changes, 1U);
  EXPECT_EQ(insert.has_last_insert, 1U);
  EXPECT_EQ(insert.last_insert_rowid, 1);

  // These two rows bring the table to three, which is why the UPDATE without a WHERE clause
  // reports 3 changes.
  execute("INSERT INTO t(v) VALUES ('b'), ('c')");
  const Mutation update = mutate("UPDATE t SET v = 'z'");
  EXPECT_EQ(update.changes, 3U);
  // The connection has inserted rows before, yet the UPDATE reports no insert: the flag describes
  // the call's own statement and not the connection's past.
  EXPECT_EQ(update.has_last_insert, 0U);

  // A definition after an INSERT: SQLite's changes() still says 3, the total
  // did not move.
  const Mutation create = mutate("CREATE TABLE u(x)");
  EXPECT_EQ(create.changes, 0U);
  EXPECT_EQ(create.has_last_insert, 0U);
  EXPECT_EQ(create.last_insert_rowid, 0);

  // A query is allowed through the mutation export. It returns its columns and rows as usual and
  // reports zero changes.
  const Mutation select = mutate("SELECT v FROM t WHERE id = 2");
  EXPECT_EQ(select.changes, 0U);
  EXPECT_EQ(select.rows.columns, std::vector<std::string>{"v"});
  EXPECT_EQ(select.rows.rows.size(), 1U);
}

TEST_P(ConnectionExports, EveryLocalCommitReachesAutomaticSyncOnce) {
  // The first call may also report what the connection's initializer
  // committed; from then on only the calls' own commits count.
  execute("CREATE TABLE t(x)");
  // The baseline is taken after the CREATE TABLE, so neither that commit nor one from the
  // connection's initializer enters the comparisons below.
  const std::uint64_t before = auto_sync_commits();
  mutate("INSERT INTO t VALUES (1)");
  execute("SELECT * FROM t");
  // Two calls ran but only one commit is added: the INSERT counts and the SELECT, which writes
  // nothing, does not.
  EXPECT_EQ(auto_sync_commits(), before + 1);
  const TessoraDbRuntimeStatementCallV1 insert = call_of_text("INSERT INTO t VALUES (2)");
  TessoraDbRuntimeBufferV1 rows{};
  ASSERT_EQ(tessoradb_runtime_connection_transact_v1(connection_, &insert, 1, 1, &rows, nullptr),
            0);
  // The managed transaction adds exactly one commit as well, so the total is two above the
  // baseline: one for the mutate() call and one for the list.
  EXPECT_EQ(auto_sync_commits(), before + 2);
}

TEST_P(ConnectionExports, ExecuteBindsSvb1Values) {
  execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  // The values travel as encoded bytes, and position decides the match: 7 goes to ?1 and the text
  // to ?2. The SELECT then binds the same integer to find the row, so both directions of the
  // encoding are exercised.
  execute("INSERT INTO t VALUES (?1, ?2)",
          SqliteBindings::positional({SqliteValue::integer(7), SqliteValue::text("seven")}));
  const SqliteRows rows =
      execute("SELECT v FROM t WHERE id = ?1", SqliteBindings::positional({SqliteValue::integer(7)}));
  ASSERT_EQ(rows.rows.size(), 1U);
  EXPECT_EQ(rows.rows[0][0], SqliteValue::text("seven"));
}

TessoraDbRuntimeStatementCallV1 call_of(std::string_view sql) { return call_of_text(sql); }

TEST_P(ConnectionExports, TransactRunsItsListInOneTransaction) {
  TessoraDbRuntimeBufferV1 rows{};
  Error error;
  // Nothing to run: BEGIN and COMMIT alone.
  ASSERT_EQ(tessoradb_runtime_connection_transact_v1(connection_, nullptr, 0, 1, &rows,
                                                     &error.record),
            0)
      << error.message();
  // An empty list still succeeds, and its buffer decodes to a result with neither columns nor
  // rows.
  EXPECT_EQ(take_rows(rows), SqliteRows{});

  // The list creates its own table, so each later statement depends on the earlier ones having
  // run, in order, on the same connection.
  const TessoraDbRuntimeStatementCallV1 calls[] = {
      call_of("CREATE TABLE t(x)"), call_of("INSERT INTO t VALUES (5)"), call_of("SELECT x FROM t"),
      call_of("UPDATE t SET x = 6")};
  ASSERT_EQ(tessoradb_runtime_connection_transact_v1(connection_, calls, 4, 2, &rows,
                                                     &error.record),
            0)
      << error.message();
  const SqliteRows combined = take_rows(rows);
  // The last statement has no columns: those of the SELECT stand.
  EXPECT_EQ(combined.columns, std::vector<std::string>{"x"});
  // Only the SELECT yields a row, the one with x = 5. The INSERT and the UPDATE add none to the
  // combined result.
  EXPECT_EQ(combined.rows.size(), 1U);
}

TEST_P(ConnectionExports, TransactRefusesBeforeRunningAnything) {
  execute("CREATE TABLE t(x)");
  TessoraDbRuntimeStatementCallV1 calls[] = {call_of("INSERT INTO t VALUES (1)"),
                                             call_of("INSERT INTO t VALUES (2)")};
  // Only the second record is damaged. If records were checked one at a time while running, the
  // first INSERT would already have left a row, and the empty-table check after the loop would
  // catch it.
  calls[1].size = 48;
  // One refused call: its list, count and mode, with the message expected. All rows share the same
  // return code, so the message is what tells which check answered.
  struct Row {
    const TessoraDbRuntimeStatementCallV1* calls;
    std::uint64_t count;
    std::uint32_t mode;
    const char* message;
  };
  const Row rows[] = {
      {calls, 2, 1, "statement call 1 has the wrong structure size"},
      // The mode is checked before the records.
      {nullptr, 1, 4, "transaction mode is invalid"},
      {calls, 2, 0, "transaction mode is invalid"},
      {nullptr, 1, 3, "statement-call data is null for a nonempty sequence"},
  };
  for (const Row& row : rows) {
    TessoraDbRuntimeBufferV1 out{};
    Error error;
    EXPECT_EQ(tessoradb_runtime_connection_transact_v1(connection_, row.calls, row.count,
                                                       row.mode, &out, &error.record),
              18);
    EXPECT_EQ(error.message(), row.message);
    // A refused call leaves no buffer token behind, so there is nothing to release.
    EXPECT_EQ(out.token, 0U);
  }
  EXPECT_TRUE(execute("SELECT * FROM t").rows.empty());

  // Inside the host's own transaction a managed one is refused.
  execute("BEGIN");
  TessoraDbRuntimeBufferV1 out{};
  Error error;
  // With a count of 1 only the intact first record is passed, so the refusal comes from the open
  // transaction and not from the wrong size in the second record.
  EXPECT_NE(tessoradb_runtime_connection_transact_v1(connection_, calls, 1, 1, &out,
                                                     &error.record),
            0);
  // SQLite reports an error for ROLLBACK without an open transaction, so this success also shows
  // that the refused call left the host's transaction open.
  execute("ROLLBACK");
  EXPECT_TRUE(execute("SELECT * FROM t").rows.empty());
}

TEST_P(ConnectionExports, StatementDescriptionsPrepareWithoutRunning) {
  TessoraDbRuntimeBytesV1 select = view("SELECT ?1 AS a, ?2 AS x");
  // The outputs start at 9, a value none of the checks expect, so a call that failed to write them
  // could not pass by luck.
  std::uint32_t readonly = 9;
  std::uint32_t parameters = 9;
  TessoraDbRuntimeBufferV1 columns{};
  Error error;
  ASSERT_EQ(tessoradb_runtime_connection_statement_metadata_v1(connection_, &select, &readonly,
                                                               &parameters, &columns,
                                                               &error.record),
            0)
      << error.message();
  EXPECT_EQ(readonly, 1U);
  EXPECT_EQ(parameters, 2U);
  const SqliteRows names = take_rows(columns);
  EXPECT_EQ(names.columns, (std::vector<std::string>{"a", "x"}));
  // The description uses the same row format as a result: column names are filled in, and there
  // are no rows because the statement was never stepped. The parameters were not bound either.
  EXPECT_TRUE(names.rows.empty());

  TessoraDbRuntimeBytesV1 set = view("PRAGMA user_version = 5");
  std::uint32_t present = 0;
  std::uint32_t has_value = 0;
  TessoraDbRuntimeBufferV1 name{};
  ASSERT_EQ(tessoradb_runtime_connection_statement_pragma_v1(connection_, &set, &present, &name,
                                                             &has_value, &error.record),
            0)
      << error.message();
  EXPECT_EQ(present, 1U);
  EXPECT_EQ(has_value, 1U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), "user_version");
  // The name was read in place and not through take_rows, so its buffer has to be released here by
  // its token. The data pointer must not be used after this.
  tessoradb_runtime_buffer_release_v1(name.token, nullptr);
  // Reported, not run.
  EXPECT_EQ(execute("PRAGMA user_version").rows[0][0], SqliteValue::integer(0));

  TessoraDbRuntimeBytesV1 plain = view("SELECT 1");
  ASSERT_EQ(tessoradb_runtime_connection_statement_pragma_v1(connection_, &plain, &present,
                                                             &name, &has_value, &error.record),
            0);
  EXPECT_EQ(present, 0U);
  EXPECT_EQ(name.token, 0U);

  TessoraDbRuntimeBytesV1 write = view("CREATE TABLE w(x)");
  ASSERT_EQ(tessoradb_runtime_connection_statement_readonly_v1(connection_, &write, &readonly,
                                                               &error.record),
            0);
  EXPECT_EQ(readonly, 0U);

  // One output missing: the present one is zeroed, nothing runs.
  readonly = 7;
  EXPECT_EQ(tessoradb_runtime_connection_statement_info_v1(connection_, &select, &readonly,
                                                           nullptr, &error.record),
            18);
  EXPECT_EQ(error.message(), "statement-info output is null");
  // The SELECT is read-only and would have reported 1, so this 0 comes from clearing the output
  // and not from preparing the statement.
  EXPECT_EQ(readonly, 0U);
}

TEST_P(ConnectionExports, LastInsertAndTransactionState) {
  // Nonzero starting values make the zeros below meaningful: on a connection that has inserted
  // nothing, the export writes both outputs and reports no rowid.
  std::uint32_t present = 7;
  std::int64_t rowid = 7;
  Error error;
  ASSERT_EQ(tessoradb_runtime_connection_last_insert_v1(connection_, &present, &rowid,
                                                        &error.record),
            0);
  EXPECT_EQ(present, 0U);
  EXPECT_EQ(rowid, 0);
  // The table has no declared key, so the reported number is SQLite's implicit rowid, which is 1
  // for the first row.
  execute("CREATE TABLE t(x)");
  execute("INSERT INTO t VALUES (1)");
  ASSERT_EQ(tessoradb_runtime_connection_last_insert_v1(connection_, &present, &rowid,
                                                        &error.record),
            0);
  EXPECT_EQ(present, 1U);
  EXPECT_EQ(rowid, 1);

  std::uint32_t in_transaction = 7;
  ASSERT_EQ(tessoradb_runtime_connection_transaction_state_v1(connection_, &in_transaction,
                                                              &error.record),
            0);
  EXPECT_EQ(in_transaction, 0U);
  // The transaction is opened with plain SQL and not through the transact export, so the reported
  // state must come from the connection itself.
  execute("BEGIN");
  ASSERT_EQ(tessoradb_runtime_connection_transaction_state_v1(connection_, &in_transaction,
                                                              &error.record),
            0);
  EXPECT_EQ(in_transaction, 1U);
  execute("ROLLBACK");
}

TEST_P(ConnectionExports, CheckpointOnlyInWalAndOutsideTransactions) {
  execute("CREATE TABLE t(x)");
  TessoraDbRuntimeCheckpointResultV1 result{};
  Error error;
  // The code is kept and not asserted at once, because the profiles part ways below. The header
  // checks come first since the size and version are written in both cases, success and refusal.
  const std::int32_t code =
      tessoradb_runtime_connection_checkpoint_v1(connection_, &result, sizeof(result),
                                                 &error.record);
  EXPECT_EQ(result.size, sizeof(result));
  EXPECT_EQ(result.version, 1U);
  if (GetParam() == kRollback) {
    EXPECT_EQ(code, 18);
    EXPECT_EQ(error.message(), "checkpoint is available only in WAL mode");
    return;
  }
  ASSERT_EQ(code, 0) << error.message();

  // This snapshot is taken after the first checkpoint, so only what happens from here on counts
  // towards the difference at the end.
  TessoraDbRuntimeCheckpointStatusV1 before{};
  ASSERT_EQ(tessoradb_runtime_connection_checkpoint_status_v1(connection_, &before,
                                                              sizeof(before), nullptr),
            0);

  execute("BEGIN");
  Error refused;
  EXPECT_EQ(tessoradb_runtime_connection_checkpoint_v1(connection_, &result, sizeof(result),
                                                       &refused.record),
            18);
  EXPECT_EQ(refused.message(), "checkpoint requires no open transaction");
  EXPECT_EQ(result.size, 16U);
  EXPECT_EQ(result.version, 1U);
  // The same result record was filled by the earlier successful call, so the zeros show that a
  // refusal clears old frame counts instead of leaving them to be mistaken for new ones.
  EXPECT_EQ(result.log_frames, 0);
  EXPECT_EQ(result.checkpointed_frames, 0);
  execute("ROLLBACK");

  ASSERT_EQ(tessoradb_runtime_connection_checkpoint_v1(connection_, &result, sizeof(result),
                                                       &error.record),
            0);
  TessoraDbRuntimeCheckpointStatusV1 after{};
  ASSERT_EQ(tessoradb_runtime_connection_checkpoint_status_v1(connection_, &after, sizeof(after),
                                                              nullptr),
            0);
  if (before.available != 0) {
    // Two checkpoints were requested since the snapshot, one refused and one run, and the count
    // rises by one: a refused checkpoint is not counted. The comparison is skipped when the status
    // says it is not available.
    EXPECT_EQ(after.manual_count, before.manual_count + 1);
  }
}

TEST_P(ConnectionExports, StatusRecordsAreCheckedBeforeTheHandle) {
  TessoraDbRuntimePrefetchStatusV1 prefetch{};
  // A marker that shows whether the export wrote to the record: it must survive the call with the
  // wrong size and be zeroed by the call that gets past the size check.
  prefetch.ready_pieces = 99;
  Error error;
  // Another record's size: untouched.
  EXPECT_EQ(tessoradb_runtime_connection_prefetch_status_v1(0, &prefetch, 112, &error.record), 18);
  // The handle is zero in this call too, so getting the size message proves the size is checked
  // first.
  EXPECT_EQ(error.message(), "prefetch status output has the wrong structure size");
  EXPECT_EQ(prefetch.size, 0U);
  EXPECT_EQ(prefetch.ready_pieces, 99U);

  // A bad handle after the checks: header and zeros.
  Error unknown;
  EXPECT_EQ(tessoradb_runtime_connection_prefetch_status_v1(0, &prefetch, sizeof(prefetch),
                                                            &unknown.record),
            18);
  EXPECT_EQ(unknown.message(), "connection handle must be nonzero");
  EXPECT_EQ(prefetch.size, sizeof(prefetch));
  EXPECT_EQ(prefetch.ready_pieces, 0U);

  ASSERT_EQ(tessoradb_runtime_connection_prefetch_status_v1(connection_, &prefetch,
                                                            sizeof(prefetch), nullptr),
            0);
  // This connection has no prefetching, which is reported as a success with present at zero and
  // not as an error.
  EXPECT_EQ(prefetch.present, 0U);
  EXPECT_EQ(prefetch.state, 0U);
}

// A storage callback on this thread must never wait for a lifecycle lock
// that the thread it serves may hold.
TEST_P(ConnectionExports, StorageCallbackNeverWaitsForAHeldLifecycleLock) {
  auto entry = connections().lookup(connection_);
  ASSERT_TRUE(entry.has_value());
  std::uint32_t in_transaction = 0;
  Error error;
  std::thread holder;
  {
    // The lock is held by the test's own thread. The thread called holder is the one that makes
    // the export call.
    auto held = (*entry)->lifecycle.lock();
    holder = std::thread([&] {
      // The mark has to be alive while the export is called, since it is what makes the call count
      // as coming from a storage callback.
      auto mark = StorageCallback::enter();
      EXPECT_EQ(tessoradb_runtime_connection_transaction_state_v1(connection_, &in_transaction,
                                                                  &error.record),
                18);
    });
    // Joining inside the block keeps the lock held for the whole call. If the export waited for
    // the lock, this join would never return and the test would hang.
    holder.join();
  }
  EXPECT_EQ(error.message(), "recursive Runtime Interface entry from a storage callback is refused");
}

// A statement that committed is reported as committed even when its session
// is closed and released before the report: the rows come back, one commit.
TEST_P(ConnectionExports, ACommitStaysASuccessWhenItsSessionGoesAway) {
  execute("CREATE TABLE t(x)");
  // The hook's lambda captures nothing, so what it needs is kept in statics. They outlive one test
  // run and are therefore assigned again for each profile.
  static std::uint64_t session_token = 0;
  static std::uint64_t connection_token = 0;
  static std::shared_ptr<AbiSession> kept;
  session_token = session_;
  connection_token = connection_;
  // This shared pointer keeps the session object alive after its token is released, so its commit
  // counter can still be read at the end.
  kept = *lookup_session(session_);
  const std::uint64_t before = [&] {
    auto guard = kept->auto_sync_mutex.lock();
    return kept->scheduler.local_commits();
  }();
  testing_hooks::before_commit_report = [] {
    // The hook removes itself before doing anything else, so it runs at most once and the handles
    // are closed and released a single time.
    testing_hooks::before_commit_report = nullptr;
    EXPECT_EQ(tessoradb_runtime_connection_close_v1(connection_token, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_connection_release_v1(connection_token, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_session_close_v1(session_token, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_session_release_v1(session_token, nullptr), 0);
  };
  TessoraDbRuntimeBytesV1 text = view("INSERT INTO t VALUES (1) RETURNING x");
  TessoraDbRuntimeBytesV1 none{nullptr, 0};
  TessoraDbRuntimeBufferV1 rows{};
  Error error;
  EXPECT_EQ(tessoradb_runtime_connection_execute_v1(connection_, &text, &none, &rows,
                                                    &error.record),
            0)
      << error.message();
  // Cleared again in case the hook was never reached; otherwise it would fire in a later test and
  // act on stale tokens.
  testing_hooks::before_commit_report = nullptr;
  EXPECT_EQ(take_rows(rows).rows.size(), 1U);
  {
    auto guard = kept->auto_sync_mutex.lock();
    EXPECT_EQ(kept->scheduler.local_commits(), before + 1);
  }
  // A static would otherwise hold the session object beyond this test. The list is emptied next
  // because the hook has already released the connection, and TearDown should not close it again.
  kept.reset();
  connected_.clear();
}

TEST_P(ConnectionExports, Misuse) {
  TessoraDbRuntimeBytesV1 sql = view("SELECT 1");
  TessoraDbRuntimeBytesV1 none{nullptr, 0};
  // A null pointer with a nonzero length, unlike none, which is null with length zero and accepted
  // as no bindings.
  TessoraDbRuntimeBytesV1 dangling{nullptr, 3};
  // The byte 0xff cannot occur in valid UTF-8, so this single byte is enough to fail the text
  // check.
  TessoraDbRuntimeBytesV1 bad_utf8{reinterpret_cast<const std::uint8_t*>("\xff"), 1};
  TessoraDbRuntimeBufferV1 rows{};
  std::uint64_t changes = 0;
  std::uint32_t flag = 0;
  std::int64_t rowid = 0;
  // Closed but not released, so the token is still known and the message says closed. It is in
  // connected_, and TearDown releases it.
  const std::uint64_t closed = connect();
  ASSERT_EQ(tessoradb_runtime_connection_close_v1(closed, nullptr), 0);
  // The call takes the error record as its argument, so the loop can run the same misuse once with
  // a record and once with null.
  struct Row {
    const char* what;
    std::function<std::int32_t(TessoraDbRuntimeErrorV1*)> call;
    const char* message;
  };
  const std::uint64_t c = connection_;
  const Row table[] = {
      {"null sql view",
       [&](auto* e) { return tessoradb_runtime_connection_execute_v1(c, nullptr, &none, &rows, e); },
       "sql view is null"},
      {"null bindings view",
       [&](auto* e) { return tessoradb_runtime_connection_execute_v1(c, &sql, nullptr, &rows, e); },
       "bindings view is null"},
      {"null rows",
       [&](auto* e) { return tessoradb_runtime_connection_execute_v1(c, &sql, &none, nullptr, e); },
       "row output is null"},
      {"dangling bindings",
       [&](auto* e) {
         return tessoradb_runtime_connection_execute_v1(c, &sql, &dangling, &rows, e);
       },
       "bindings data is null for a nonempty slice"},
      {"sql not utf-8",
       [&](auto* e) {
         return tessoradb_runtime_connection_execute_v1(c, &bad_utf8, &none, &rows, e);
       },
       "sql is not UTF-8"},
      {"mutation sql view",
       [&](auto* e) {
         return tessoradb_runtime_connection_execute_mutation_v1(c, nullptr, &none, &rows,
                                                                 &changes, &flag, &rowid, e);
       },
       "sql view is null"},
      {"mutation sql not utf-8",
       [&](auto* e) {
         return tessoradb_runtime_connection_execute_mutation_v1(c, &bad_utf8, &none, &rows,
                                                                 &changes, &flag, &rowid, e);
       },
       "sql is not UTF-8"},
      {"mutation output",
       [&](auto* e) {
         return tessoradb_runtime_connection_execute_mutation_v1(c, &sql, &none, &rows, &changes,
                                                                 &flag, nullptr, e);
       },
       "mutation output is null"},
      {"pragma view",
       [&](auto* e) {
         return tessoradb_runtime_connection_statement_pragma_v1(c, nullptr, &flag, &rows, &flag,
                                                                 e);
       },
       "sql view is null"},
      {"last insert output",
       [&](auto* e) { return tessoradb_runtime_connection_last_insert_v1(c, &flag, nullptr, e); },
       "last-insert output is null"},
      {"readonly output",
       [&](auto* e) {
         return tessoradb_runtime_connection_statement_readonly_v1(c, &sql, nullptr, e);
       },
       "statement-readonly output is null"},
      {"transaction output",
       [&](auto* e) { return tessoradb_runtime_connection_transaction_state_v1(c, nullptr, e); },
       "transaction-state output is null"},
      {"checkpoint output",
       [&](auto* e) { return tessoradb_runtime_connection_checkpoint_v1(c, nullptr, 16, e); },
       "checkpoint result output is null"},
      {"checkpoint status size",
       [&](auto* e) {
         // A size of 16 is that of the checkpoint result record, so passing it here stands for a
         // caller who mixes up the two checkpoint structures.
         TessoraDbRuntimeCheckpointStatusV1 s{};
         return tessoradb_runtime_connection_checkpoint_status_v1(c, &s, 16, e);
       },
       "checkpoint status output has the wrong structure size"},
      {"busy timeout range before the handle",
       [&](auto* e) {
         // Two things are wrong, the zero handle and the range, and the range must be the one
         // reported. One day is 24 * 60 * 60 * 1000 = 86,400,000 milliseconds, so this value is
         // one past the limit.
         return tessoradb_runtime_connection_initialize_busy_timeout_v1(0, 86'400'001, e);
       },
       "owned busy timeout exceeds one day"},
      {"handle zero",
       [&](auto* e) { return tessoradb_runtime_connection_execute_v1(0, &sql, &none, &rows, e); },
       "connection handle must be nonzero"},
      {"closed connection",
       [&](auto* e) {
         return tessoradb_runtime_connection_execute_v1(closed, &sql, &none, &rows, e);
       },
       "connection handle is closed"},
      {"closed connection busy timeout",
       [&](auto* e) {
         // Ten milliseconds is within the range, so the call gets past that check and fails on the
         // handle.
         return tessoradb_runtime_connection_initialize_busy_timeout_v1(closed, 10, e);
       },
       "connection handle is closed"},
  };
  for (const Row& row : table) {
    Error error;
    EXPECT_EQ(row.call(&error.record), 18) << row.what;
    EXPECT_EQ(error.message(), row.message) << row.what;
    // The error record is optional: without it the same code must come back. The row buffer is
    // shared by the rows of the table, so its token is checked after each one.
    EXPECT_EQ(row.call(nullptr), 18) << row.what;
    EXPECT_EQ(rows.token, 0U) << row.what;
  }
  // The busy-timeout limit itself is accepted.
  EXPECT_EQ(tessoradb_runtime_connection_initialize_busy_timeout_v1(c, 86'400'000, nullptr), 0);
}

TEST_P(ConnectionExports, AClosedSessionRefusesItsConnections) {
  // Only the session is closed; the connection token is still open. The error therefore names the
  // session, which shows that a connection call also checks the session behind it.
  ASSERT_EQ(tessoradb_runtime_session_close_v1(session_, nullptr), 0);
  std::uint32_t in_transaction = 0;
  Error error;
  EXPECT_EQ(tessoradb_runtime_connection_transaction_state_v1(connection_, &in_transaction,
                                                              &error.record),
            18);
  EXPECT_EQ(error.message(), "session handle is closed");
}

// Another thread's lease on the session refuses the connection's calls at
// once with SQLite's busy code, while its busy-timeout setting waits for the
// lease to end and then runs.
TEST_P(ConnectionExports, TheBusyTimeoutWaitsForALeaseOtherCallsMeetAsBusy) {
  execute("CREATE TABLE t(x)");
  // Kept in an optional so the test can end the lease at a chosen moment with reset() and take a
  // new one later.
  std::optional<SessionLease> lease;
  {
    auto taken = lease_session(session_);
    ASSERT_TRUE(taken.has_value());
    lease.emplace(std::move(*taken));
  }
  // The call runs on another thread because this one owns the lease. Joining at once keeps the
  // lease in force for the whole call.
  std::thread([&] {
    std::uint32_t in_transaction = 0;
    Error busy;
    EXPECT_EQ(tessoradb_runtime_connection_transaction_state_v1(connection_, &in_transaction,
                                                                &busy.record),
              20);
    EXPECT_EQ(busy.message(), "session handle has an active local operation");
    EXPECT_EQ(busy.record.sqlite_primary_code, 5);
    EXPECT_EQ(busy.record.sqlite_extended_code, 5);
  }).join();

  // This flag is atomic because it is read while the setter is still running. The plain variables
  // code and waited are read only after join().
  std::atomic<bool> returned{false};
  Error waited;
  std::int32_t code = -1;
  std::thread setter([&] {
    code = tessoradb_runtime_connection_initialize_busy_timeout_v1(connection_, 250,
                                                                   &waited.record);
    returned = true;
  });
  // Not a timing bound: a call that returns while the lease is out is wrong
  // however soon it does.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  // Ending the lease is what lets the setter go on, so it must come before the join, which would
  // otherwise wait for a thread that waits for this one.
  lease.reset();
  setter.join();
  EXPECT_EQ(code, 0) << waited.message();
  // It ran: the same value again is accepted, another one refused.
  EXPECT_EQ(tessoradb_runtime_connection_initialize_busy_timeout_v1(connection_, 250, nullptr), 0);
  // The timeout can be set to one value only: 250 is accepted a second time, while 251 is refused
  // and names the conflict.
  Error other;
  EXPECT_EQ(tessoradb_runtime_connection_initialize_busy_timeout_v1(connection_, 251,
                                                                    &other.record),
            18);
  EXPECT_EQ(other.message(), "connection already has a different owned busy timeout");

  // Once set, the connection's other calls wait for a lease too, on the
  // slot's condition, up to that timeout.
  lease.emplace(*lease_session(session_));
  std::atomic<bool> read{false};
  std::int32_t state_code = -1;
  Error after;
  std::thread reader([&] {
    std::uint32_t in_transaction = 0;
    state_code = tessoradb_runtime_connection_transaction_state_v1(connection_, &in_transaction,
                                                                   &after.record);
    read = true;
  });
  // The loop waits until the reader is counted as a waiter instead of sleeping for a guessed time.
  // The deadline turns a reader that never queues into a failed test and not an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (testing_hooks::slot_counters(session_).waiters != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(read.load());
  // The lease has to end soon after the waiter is seen, because the reader waits for at most the
  // 250 milliseconds set above and would then no longer succeed.
  lease.reset();
  reader.join();
  EXPECT_EQ(state_code, 0) << after.message();
}

}  // namespace connection_exports_test
}  // namespace tessoradb::interface
