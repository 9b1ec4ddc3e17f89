// SQL, inspection, checkpoints and status on a session's primary connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "interface/connection_calls.hpp"
#include "interface/error_codes.hpp"
#include "interface/lib/export_call_support.hpp"
#include "interface/lib/storage_callback.hpp"
#include "interface/primary_connection.hpp"
#include "interface/sessions.hpp"
#include "runtime/domain/sql.hpp"
#include "support/lock_wait_hold.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {
namespace session_sql_exports_test {

using runtime::SqliteRows;
using runtime::SqliteValue;

// These numbers go unchanged into engine_profile when a session is opened, and the branch status
// is expected to report the same number back, so they have to agree with what the export accepts.
constexpr std::uint32_t kRollback = 1;
constexpr std::uint32_t kWal = 2;

using export_calls::Error;
using export_calls::take_rows;
using export_calls::view;

// Each test body runs once per profile, on a session of its own in a fresh scratch directory. The
// helpers come in two kinds. execute expects success and records a failure itself, for setup
// statements. on_session and on_connection judge nothing and hand back the code, so a test can run
// them on a second thread and look at the result after the join.
class SessionSqlExports : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // The session lives in a subdirectory, so a test that opens more sessions can put them beside
  // it, as in "row0" or "init1", without two sessions sharing a root.
  void SetUp() override { session_ = open_at(scratch_ / "main"); }
  void TearDown() override { close_and_release(session_); }

  // A session of the test's profile over a new directory.
  std::uint64_t open_at(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    // The options hold only a pointer and a length, so the string needs a name: a temporary would
    // be gone before the open call reads it.
    const std::string root = directory.string();
    TessoraDbRuntimeOpenOptionsV1 options;
    // The record is declared without an initializer. This call has to come first, because the
    // fields not assigned below keep what it wrote.
    tessoradb_runtime_open_options_init_v1(&options);
    options.root_data = root.data();
    options.root_length = root.size();
    options.client_id_data = "sess";
    // The length counts the bytes of "sess" without the terminating zero.
    options.client_id_length = 4;
    options.engine_profile = GetParam();
    std::uint64_t session = 0;
    Error error;
    // This is EXPECT and not ASSERT because a fatal assertion returns without a value, which does
    // not compile in a function that returns the handle. After a failed open the caller goes on
    // with whatever the call left in session.
    EXPECT_EQ(tessoradb_runtime_session_open_v1(&options, &session, &error.record), 0)
        << error.message();
    return session;
  }

  // Close comes before release, and both results are dropped on purpose. TearDown also runs after
  // tests that have already closed session_, and after one that has released it, so an error here
  // says nothing about the test.
  static void close_and_release(std::uint64_t session) {
    tessoradb_runtime_session_close_v1(session, nullptr);
    tessoradb_runtime_session_release_v1(session, nullptr);
  }

  SqliteRows execute(std::string_view sql) {
    TessoraDbRuntimeBytesV1 text = view(sql);
    // A view of length zero stands for no bindings. That differs from a null pointer to the view,
    // which the call refuses with "bindings view is null".
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_execute_v1(session_, &text, &none, &rows, &error.record),
              0)
        << sql << ": " << error.message();
    return take_rows(rows);
  }

  // An extra connection whose calls, and the session's, wait up to
  // `patience_ms` for a lock.
  std::uint64_t connect_waiting(std::uint64_t patience_ms) {
    // The session's timeout is set as well as the new connection's, since each has its own. A test
    // that connects twice sets the session's timeout again to the same value, and that must still
    // return 0.
    EXPECT_EQ(tessoradb_runtime_session_initialize_busy_timeout_v1(session_, patience_ms, nullptr),
              0);
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    // The WAL profile keeps the flags that the init call chose; the rollback profile connects with
    // none.
    if (GetParam() == kRollback) attachment.flags = 0;
    std::uint64_t connection = 0;
    EXPECT_EQ(tessoradb_runtime_session_connect_v1(session_, &attachment, nullptr, &connection,
                                                   nullptr),
              0);
    EXPECT_EQ(
        tessoradb_runtime_connection_initialize_busy_timeout_v1(connection, patience_ms, nullptr),
        0);
    return connection;
  }

  // A statement's code, rows and message, and when its call returned.
  using Clock = std::chrono::steady_clock;
  // The code starts at -1, so a Ran whose call was never made cannot pass for a success. The rows
  // are filled only when the code is 0; after a failure the message is what there is to read.
  struct Ran {
    std::int32_t code = -1;
    SqliteRows rows;
    std::string message;
    Clock::time_point returned;
  };
  // This is the common body of on_connection and on_session. The callable already holds the handle
  // and the export to use, and gets the four remaining pointers. There is no expectation in here,
  // because a refusal is a result that some callers are looking for.
  template <class Call>
  static Ran ran_by(Call&& call, std::string_view sql) {
    TessoraDbRuntimeBytesV1 text = view(sql);
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    Error error;
    Ran ran;
    ran.code = call(&text, &none, &rows, &error.record);
    // The time is taken before the message and the rows are decoded, so that it marks the end of
    // the call and not of the decoding. The close test orders it against the time at which the
    // close returned.
    ran.returned = Clock::now();
    ran.message = error.message();
    if (ran.code == 0) ran.rows = take_rows(rows);
    return ran;
  }
  static Ran on_connection(std::uint64_t connection, std::string_view sql) {
    return ran_by(
        [&](auto* text, auto* none, auto* rows, auto* error) {
          return tessoradb_runtime_connection_execute_v1(connection, text, none, rows, error);
        },
        sql);
  }
  Ran on_session(std::string_view sql) const {
    return ran_by(
        [&](auto* text, auto* none, auto* rows, auto* error) {
          return tessoradb_runtime_session_execute_v1(session_, text, none, rows, error);
        },
        sql);
  }

  std::uint64_t commits() { return commits_of(session_); }

  // The count is read from the internal session entry and not through an export. The lookup result
  // is dereferenced unchecked, so the handle must not have been released yet.
  static std::uint64_t commits_of(std::uint64_t session) {
    auto entry = lookup_session(session);
    // The guard lives until the return value has been computed, so the count is read under the
    // mutex.
    auto guard = (*entry)->auto_sync_mutex.lock();
    return (*entry)->scheduler.local_commits();
  }

  // TearDown runs before the members are destroyed, so the session is closed while its directory
  // still exists.
  test::ScratchDirectory scratch_;
  std::uint64_t session_ = 0;
};

// The generator puts "Rollback" or "Wal" at the end of the test names in place of the index 0 or
// 1, so a failure shows its profile.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionSqlExports, ::testing::Values(kRollback, kWal),
                         [](const auto& profile) {
                           return profile.param == kRollback ? "Rollback" : "Wal";
                         });

TEST_P(SessionSqlExports, MutationsSummariseAndReportEachCommit) {
  execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  // Read after the CREATE TABLE, whose own commit would otherwise be part of the difference
  // checked below.
  const std::uint64_t before = commits();
  TessoraDbRuntimeBytesV1 insert = view("INSERT INTO t(v) VALUES ('a')");
  TessoraDbRuntimeBytesV1 none{nullptr, 0};
  TessoraDbRuntimeBufferV1 rows{};
  std::uint64_t changes = 0;
  std::uint32_t flag = 0;
  std::int64_t rowid = 0;
  Error error;
  ASSERT_EQ(tessoradb_runtime_session_execute_mutation_v1(session_, &insert, &none, &rows,
                                                          &changes, &flag, &rowid, &error.record),
            0)
      << error.message();
  take_rows(rows);
  EXPECT_EQ(changes, 1U);
  EXPECT_EQ(flag, 1U);
  // The table is empty and id is its INTEGER PRIMARY KEY, so SQLite gives the first row the id 1,
  // and the plain INSERT further down gets 2.
  EXPECT_EQ(rowid, 1);
  EXPECT_EQ(commits(), before + 1);

  // The row id belongs to the connection's latest statement: here a plain
  // INSERT, not a mutation's closing summary query.
  execute("INSERT INTO t(v) VALUES ('b')");
  std::uint32_t present = 0;
  ASSERT_EQ(tessoradb_runtime_session_last_insert_v1(session_, &present, &rowid, nullptr), 0);
  EXPECT_EQ(present, 1U);
  EXPECT_EQ(rowid, 2);
  // It starts at 1 so that the 0 expected below can only have been written by the call.
  std::uint32_t in_transaction = 1;
  ASSERT_EQ(tessoradb_runtime_session_transaction_state_v1(session_, &in_transaction, nullptr), 0);
  EXPECT_EQ(in_transaction, 0U);

  TessoraDbRuntimeStatementCallV1 call{};
  // The rest of the record stays zero from its initializer; the size and version identify the
  // layout to the export and have to be set by hand.
  call.size = sizeof(call);
  call.version = 1;
  call.sql_data = "SELECT v FROM t";
  // "SELECT v FROM t" is 15 bytes long, again without the terminating zero.
  call.sql_length = 15;
  ASSERT_EQ(tessoradb_runtime_session_transact_v1(session_, &call, 1, 3, &rows, nullptr), 0);
  // The two rows are 'a' from the mutation and 'b' from the plain INSERT.
  EXPECT_EQ(take_rows(rows).rows.size(), 2U);
}

// A mutation's RETURNING rows, encoded as SQLite steps, are the bytes a
// query of the same rows gives: several rows, a value past the size a
// result shares rather than copies, NULL and an empty blob kept apart, a
// RETURNING that matches nothing (names, no rows) and a mutation with none.
TEST_P(SessionSqlExports, AMutationReturnsItsRowsAsAQueryOfThemWould) {
  // Column v has no declared type, so SQLite converts nothing on the way in: blobs, text and NULL
  // are stored just as they are given, which the comparison of bytes relies on.
  execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  // The query runs after the mutation and has to select the very rows that the mutation returned,
  // in the same order. The changes are the number of rows the mutation is expected to touch.
  struct Case {
    const char* mutation;
    const char* query;
    std::uint64_t changes;
  };
  // The cases share one table, so their order matters. The INSERT makes ids 1 to 4: the large
  // blob, 'x', NULL and the empty blob. The first UPDATE then finds one text value, id 2, and
  // makes it 'xy'. The DELETE matches nothing. The last UPDATE writes id 2 back unchanged, which
  // SQLite still counts as 1 change; its query is only a filler, as its rows are not compared.
  const Case cases[] = {
      {"INSERT INTO t(v) VALUES (randomblob(5000000)), ('x'), (NULL), (zeroblob(0)) "
       "RETURNING id, v AS value",
       "SELECT id, v AS value FROM t ORDER BY id", 4},
      {"UPDATE t SET v = v || 'y' WHERE typeof(v) = 'text' RETURNING v",
       "SELECT v FROM t WHERE typeof(v) = 'text'", 1},
      {"DELETE FROM t WHERE id > 100 RETURNING id", "SELECT id FROM t WHERE id > 100", 0},
      {"UPDATE t SET v = v WHERE id = 2", "SELECT 1 WHERE 0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    TessoraDbRuntimeBytesV1 text = view(c.mutation);
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 returned{};
    std::uint64_t changes = 0;
    std::uint32_t flag = 0;
    std::int64_t rowid = 0;
    Error error;
    ASSERT_EQ(tessoradb_runtime_session_execute_mutation_v1(
                  session_, &text, &none, &returned, &changes, &flag, &rowid, &error.record),
              0)
        << error.message();
    EXPECT_EQ(changes, c.changes);
    // The raw bytes are copied out before the buffer goes to take_rows, so the comparison below
    // does not depend on what is left of the buffer afterwards.
    const std::vector<std::uint8_t> mutation_bytes(returned.data,
                                                   returned.data + returned.length);
    const SqliteRows mutation_rows = take_rows(returned);

    TessoraDbRuntimeBytesV1 query = view(c.query);
    TessoraDbRuntimeBufferV1 read{};
    Error read_error;
    ASSERT_EQ(tessoradb_runtime_session_execute_v1(session_, &query, &none, &read,
                                                   &read_error.record),
              0)
        << read_error.message();
    const std::vector<std::uint8_t> query_bytes(read.data, read.data + read.length);
    const SqliteRows query_rows = take_rows(read);
    // Only a RETURNING clause gives something to compare. The DELETE that matches nothing still
    // has to name its column "id" as the query does, whereas a mutation without the clause must
    // come back with neither columns nor rows.
    if (std::string_view(c.mutation).find("RETURNING") != std::string_view::npos) {
      EXPECT_EQ(mutation_rows, query_rows);
      // Equal decoded rows could still hide a difference in encoding, so the bytes are compared as
      // well. The decoded comparison comes first because its failure is easier to read.
      EXPECT_EQ(mutation_bytes, query_bytes);
    } else {
      EXPECT_TRUE(mutation_rows.columns.empty());
      EXPECT_TRUE(mutation_rows.rows.empty());
    }
  }
}

TEST_P(SessionSqlExports, InspectionReportsWithoutRunning) {
  TessoraDbRuntimeBytesV1 pragma = view("PRAGMA journal_mode=DELETE");
  std::uint32_t present = 0;
  std::uint32_t has_value = 0;
  TessoraDbRuntimeBufferV1 name{};
  Error error;
  ASSERT_EQ(tessoradb_runtime_session_statement_pragma_v1(session_, &pragma, &present, &name,
                                                          &has_value, &error.record),
            0)
      << error.message();
  EXPECT_EQ(present, 1U);
  EXPECT_EQ(has_value, 1U);
  // The text is built from pointer and length, since nothing here promises a terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), "journal_mode");
  // The name is plain text and not an encoded result, so it does not go through take_rows, and its
  // token is released by hand.
  tessoradb_runtime_buffer_release_v1(name.token, nullptr);

  // The highest parameter number is 2, so two parameters are reported, and the statement can be
  // inspected although neither is bound.
  TessoraDbRuntimeBytesV1 select = view("SELECT ?1, ?2");
  std::uint32_t readonly = 0;
  std::uint32_t parameters = 0;
  ASSERT_EQ(tessoradb_runtime_session_statement_info_v1(session_, &select, &readonly,
                                                        &parameters, nullptr),
            0);
  EXPECT_EQ(readonly, 1U);
  EXPECT_EQ(parameters, 2U);

  // Column names can be reported only for a statement SQLite can prepare, so the table has to
  // exist first.
  execute("CREATE TABLE m(a, b)");
  TessoraDbRuntimeBytesV1 aliased = view("SELECT a, b AS x FROM m");
  TessoraDbRuntimeBufferV1 columns{};
  ASSERT_EQ(tessoradb_runtime_session_statement_metadata_v1(session_, &aliased, &readonly,
                                                            &parameters, &columns, nullptr),
            0);
  // The names come in the same encoding as a result, which is why take_rows can read them. The
  // alias wins over the column name, so b is reported as "x".
  EXPECT_EQ(take_rows(columns).columns, (std::vector<std::string>{"a", "x"}));
}

TEST_P(SessionSqlExports, CheckpointsAndStatusRecords) {
  execute("CREATE TABLE t(x)");
  TessoraDbRuntimeCheckpointResultV1 result{};
  Error error;
  const std::int32_t code =
      tessoradb_runtime_session_checkpoint_v1(session_, &result, sizeof(result), &error.record);
  // The result started as zeros, so the 16 shows that the call fills in the record's size even
  // when it refuses, as it does in the rollback profile.
  EXPECT_EQ(result.size, 16U);
  if (GetParam() == kRollback) {
    EXPECT_EQ(code, 18);
    EXPECT_EQ(error.message(), "checkpoint is available only in WAL mode");
  } else {
    EXPECT_EQ(code, 0) << error.message();
    TessoraDbRuntimeCheckpointStatusV1 status{};
    ASSERT_EQ(tessoradb_runtime_session_checkpoint_status_v1(session_, &status, sizeof(status),
                                                             nullptr),
              0);
    EXPECT_EQ(status.available, 1U);
    // The checkpoint made above is the only one so far, so the count is exactly 1.
    EXPECT_EQ(status.manual_count, 1U);
    // An open transaction makes the next checkpoint a refusal. The result record is passed in
    // again with the values of the successful call still in it, so the checks after the refusal
    // also show that no frame count is carried over.
    execute("BEGIN");
    Error refused;
    EXPECT_EQ(tessoradb_runtime_session_checkpoint_v1(session_, &result, sizeof(result),
                                                      &refused.record),
              18);
    EXPECT_EQ(refused.message(), "checkpoint requires no open transaction");
    EXPECT_EQ(result.size, 16U);
    EXPECT_EQ(result.version, 1U);
    EXPECT_EQ(result.log_frames, 0);
    // The transaction is ended here so that the status calls and the close below do not meet it.
    execute("ROLLBACK");
  }

  TessoraDbRuntimeBranchStatusV1 branch{};
  ASSERT_EQ(tessoradb_runtime_session_branch_status_v1(session_, &branch, sizeof(branch),
                                                       &error.record),
            0)
      << error.message();
  EXPECT_EQ(branch.engine_profile, GetParam());
  EXPECT_EQ(branch.rebase_phase, 0U);
  EXPECT_EQ(branch.frozen_prefix_present, 0U);
  // Resident pieces are counted in whole units of 64 KiB: 0, 65,536 and 131,072 pass, while 65,537
  // would fail.
  EXPECT_EQ(branch.resident_piece_bytes % 65'536, 0U);

  TessoraDbRuntimePrefetchStatusV1 prefetch{};
  ASSERT_EQ(tessoradb_runtime_session_prefetch_status_v1(session_, &prefetch, sizeof(prefetch),
                                                         nullptr),
            0);
  EXPECT_EQ(prefetch.present, 0U);

  TessoraDbRuntimeSessionStatusV1 status{};
  ASSERT_EQ(tessoradb_runtime_session_status_v1(session_, &status, sizeof(status), nullptr), 0);
  EXPECT_EQ(status.open, 1U);
  EXPECT_EQ(status.closed, 0U);
  ASSERT_EQ(tessoradb_runtime_session_close_v1(session_, nullptr), 0);
  // A closed session still answers for its status because its handle has not been released; only
  // the two flags change places.
  ASSERT_EQ(tessoradb_runtime_session_status_v1(session_, &status, sizeof(status), nullptr), 0);
  EXPECT_EQ(status.open, 0U);
  EXPECT_EQ(status.closed, 1U);
  // The right size is 24, so these are the nearest wrong ones on either side. The record's size
  // must still be 0 afterwards: the refusal comes before anything is written.
  for (std::uint32_t size : {23U, 25U}) {
    TessoraDbRuntimeSessionStatusV1 untouched{};
    Error wrong;
    EXPECT_EQ(tessoradb_runtime_session_status_v1(session_, &untouched, size, &wrong.record), 18);
    EXPECT_EQ(wrong.message(), "session status output has the wrong structure size");
    EXPECT_EQ(untouched.size, 0U);
  }
}

// A committed statement stays a success when the session is closed and
// released between the statement and its report.
TEST_P(SessionSqlExports, ACommitStaysASuccessWhenTheSessionGoesAway) {
  execute("CREATE TABLE t(x)");
  // The hook below captures nothing, so it cannot reach session_ through the fixture. A static
  // local can be named in the lambda without a capture.
  static std::uint64_t token = 0;
  token = session_;
  // Once the hook has released the handle, a lookup would fail. Holding the entry from here on is
  // what lets the test read the scheduler afterwards.
  auto kept = *lookup_session(session_);
  testing_hooks::before_commit_report = [] {
    // The hook clears itself before doing anything else, so it runs for one commit only.
    testing_hooks::before_commit_report = nullptr;
    EXPECT_EQ(tessoradb_runtime_session_close_v1(token, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_session_release_v1(token, nullptr), 0);
  };
  // The lambda gives the guard a scope of its own, so the mutex is free again before the INSERT
  // has a commit to report to the scheduler.
  const std::uint64_t before = [&] {
    auto guard = kept->auto_sync_mutex.lock();
    return kept->scheduler.local_commits();
  }();
  // RETURNING makes the statement produce a row, so the test also shows that the result reaches
  // the caller after the session is gone.
  TessoraDbRuntimeBytesV1 text = view("INSERT INTO t VALUES (1) RETURNING x");
  TessoraDbRuntimeBytesV1 none{nullptr, 0};
  TessoraDbRuntimeBufferV1 rows{};
  Error error;
  EXPECT_EQ(tessoradb_runtime_session_execute_v1(session_, &text, &none, &rows, &error.record), 0)
      << error.message();
  // Cleared once more in case the hook never ran, since it would otherwise fire in a later test.
  testing_hooks::before_commit_report = nullptr;
  EXPECT_EQ(take_rows(rows).rows.size(), 1U);
  auto guard = kept->auto_sync_mutex.lock();
  EXPECT_EQ(kept->scheduler.local_commits(), before + 1);
}

TEST_P(SessionSqlExports, LeasesRefuseOrWait) {
  execute("CREATE TABLE t(x)");
  // The lease is held to the end of the test body. It is destroyed before TearDown, so the close
  // there does not meet it.
  auto lease = lease_session(session_);
  ASSERT_TRUE(lease.has_value());
  std::uint32_t in_transaction = 0;
  // No busy timeout is set in this test, so both calls are refused at once with the same text. The
  // codes differ because the remedy does: the holder's own thread would be waiting for itself and
  // gets 18, while another thread gets 20 together with SQLite's code 5, SQLITE_BUSY, and can try
  // again.
  Error own;
  // The holder's own thread: contract_violation.
  EXPECT_EQ(tessoradb_runtime_session_transaction_state_v1(session_, &in_transaction,
                                                           &own.record),
            18);
  EXPECT_EQ(own.message(), "session handle has an active local operation");
  Error other;
  // The thread is joined at once, so the lease is certain to be held for the whole of its call.
  std::thread([&] {
    EXPECT_EQ(tessoradb_runtime_session_transaction_state_v1(session_, &in_transaction,
                                                             &other.record),
              20);
  }).join();
  EXPECT_EQ(other.message(), "session handle has an active local operation");
  EXPECT_EQ(other.record.sqlite_primary_code, 5);
  EXPECT_EQ(other.record.sqlite_extended_code, 5);
}

// With a busy timeout set, another thread's call waits on the slot for the
// lease to end and then runs; one that outlasts the timeout gets the busy
// error. The holder's own thread and a storage callback are refused at once.
TEST_P(SessionSqlExports, WithABusyTimeoutCallsWaitForAnotherThreadsLease) {
  execute("CREATE TABLE t(x)");
  Error set;
  ASSERT_EQ(tessoradb_runtime_session_initialize_busy_timeout_v1(session_, 60'000, &set.record), 0)
      << set.message();
  // The optional lets the test end the lease at a chosen moment with reset, while the variable
  // itself stays in scope.
  std::optional<SessionLease> lease;
  lease.emplace(*lease_session(session_));

  std::uint32_t in_transaction = 0;
  Error own;
  EXPECT_EQ(tessoradb_runtime_session_transaction_state_v1(session_, &in_transaction,
                                                           &own.record),
            18);
  Error inside;
  // The callback case needs a thread of its own. On the holder's thread the call would be refused
  // anyway, and the test could not tell that the mark was the reason.
  std::thread([&] {
    // The mark has to be a named variable: it counts for as long as it lives, and a temporary
    // would be gone before the call.
    auto mark = StorageCallback::enter();
    EXPECT_EQ(tessoradb_runtime_session_transaction_state_v1(session_, &in_transaction,
                                                             &inside.record),
              18);
  }).join();
  EXPECT_EQ(inside.message(), "session handle has an active local operation");

  // This flag is atomic because the test reads it while the reader may be writing. The code and
  // the error record are plain, and are read only after the join.
  std::atomic<bool> returned{false};
  std::int32_t code = -1;
  Error waited;
  std::thread reader([&] {
    std::uint32_t state = 0;
    code = tessoradb_runtime_session_transaction_state_v1(session_, &state, &waited.record);
    returned = true;
  });
  // A real wait on the slot's condition, not a retry loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The loop ends either when the reader is counted as waiting or after a minute, so a broken wait
  // fails the expectation below and does not hang the test.
  while (testing_hooks::slot_counters(session_).waiters != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(testing_hooks::slot_counters(session_).waiters, 1u);
  EXPECT_FALSE(returned.load());
  // The lease has to end before the join. In the other order the reader would sit out its 60
  // seconds and come back with the busy error.
  lease.reset();
  reader.join();
  EXPECT_EQ(code, 0) << waited.message();
}

TEST_P(SessionSqlExports, ACallWaitsForALeaseNoLongerThanItsBusyTimeout) {
  Error set;
  // With only 20 milliseconds of patience, and a lease that outlives the join below, the wait is
  // bound to run out.
  ASSERT_EQ(tessoradb_runtime_session_initialize_busy_timeout_v1(session_, 20, &set.record), 0)
      << set.message();
  auto lease = lease_session(session_);
  ASSERT_TRUE(lease.has_value());
  Error busy;
  std::thread([&] {
    std::uint32_t state = 0;
    EXPECT_EQ(tessoradb_runtime_session_transaction_state_v1(session_, &state, &busy.record), 20);
  }).join();
  EXPECT_EQ(busy.message(), "session handle has an active local operation");
  EXPECT_EQ(busy.record.sqlite_primary_code, 5);
  // A wait that timed out has to take itself off the count, or the slot would go on showing a
  // waiter that no longer exists.
  EXPECT_EQ(testing_hooks::slot_counters(session_).waiters, 0u);
}

TEST_P(SessionSqlExports, InsideAStorageCallbackAHeldSlotIsRefused) {
  auto entry = *lookup_session(session_);
  std::uint32_t in_transaction = 0;
  Error error;
  {
    // Here the slot's mutex itself is held, not a lease. A callback that tried to lock it would
    // block, and the join would never return, so the call has to refuse without waiting. The text
    // is a different one from that for a leased session.
    auto held = entry->slot_mutex.lock();
    std::thread([&] {
      auto mark = StorageCallback::enter();
      EXPECT_EQ(tessoradb_runtime_session_transaction_state_v1(session_, &in_transaction,
                                                               &error.record),
                18);
    }).join();
  }
  EXPECT_EQ(error.message(), "recursive observation from a storage callback is refused");
}

TEST_P(SessionSqlExports, Misuse) {
  TessoraDbRuntimeBytesV1 sql = view("SELECT 1");
  TessoraDbRuntimeBytesV1 empty{nullptr, 0};
  TessoraDbRuntimeBufferV1 rows{};
  std::uint32_t flag = 0;
  // The message is compared in full, so a changed wording fails the test as much as a changed code
  // does.
  struct Row {
    const char* what;
    std::function<std::int32_t(TessoraDbRuntimeErrorV1*)> call;
    const char* message;
  };
  const std::uint64_t s = session_;
  const Row table[] = {
      {"null sql view",
       [&](auto* e) { return tessoradb_runtime_session_execute_v1(s, nullptr, &sql, &rows, e); },
       "sql view is null"},
      {"null bindings view",
       [&](auto* e) { return tessoradb_runtime_session_execute_v1(s, &sql, nullptr, &rows, e); },
       "bindings view is null"},
      {"inspection sql view",
       [&](auto* e) {
         return tessoradb_runtime_session_statement_readonly_v1(s, nullptr, &flag, e);
       },
       "sql view is null"},
      {"busy timeout before the handle",
       [&](auto* e) {
         // Both arguments are wrong, which pins the order of the checks. The timeout is one
         // millisecond over a day (24 * 60 * 60 * 1000 = 86,400,000), and it is reported although
         // the handle is zero.
         return tessoradb_runtime_session_initialize_busy_timeout_v1(0, 86'400'001, e);
       },
       "owned busy timeout exceeds one day"},
      {"null session status",
       [&](auto* e) { return tessoradb_runtime_session_status_v1(0, nullptr, 24, e); },
       "session status output is null"},
      {"branch status size",
       [&](auto* e) {
         TessoraDbRuntimeBranchStatusV1 b{};
         // The record is a real one, so the size is the only thing to object to.
         return tessoradb_runtime_session_branch_status_v1(s, &b, 159, e);
       },
       "status output has the wrong structure size"},
      {"handle zero",
       [&](auto* e) { return tessoradb_runtime_session_transaction_state_v1(0, &flag, e); },
       "session handle must be nonzero"},
  };
  for (const Row& row : table) {
    Error error;
    EXPECT_EQ(row.call(&error.record), 18) << row.what;
    EXPECT_EQ(error.message(), row.message) << row.what;
    // The error record is optional: the same misuse has to give the same code when there is
    // nowhere to put the message.
    EXPECT_EQ(row.call(nullptr), 18) << row.what;
  }
  ASSERT_EQ(tessoradb_runtime_session_close_v1(s, nullptr), 0);
  Error closed;
  EXPECT_EQ(tessoradb_runtime_session_execute_v1(s, &sql, &empty, &rows, &closed.record), 18);
  // The handle is closed but not yet released, so it is still known and gets this text, not the
  // one for an invalid handle.
  EXPECT_EQ(closed.message(), "session handle is closed");
}

// The primary connection's open fails, injected with each kind: a transient
// failure lets the next call open it; any other is the session's answer for
// good, without a second attempt.
runtime::ErrorKind injected_open_failure = runtime::ErrorKind::InternalFailure;
// Both this counter and the kind above are globals because the hooks that use them capture
// nothing. The test sets them anew for each row.
int open_attempts = 0;

TEST_P(SessionSqlExports, APrimaryConnectionOpenFailureSticksUnlessTransient) {
  using runtime::ErrorKind;
  struct Row {
    ErrorKind kind;
    bool retried;
  };
  const Row table[] = {
      {ErrorKind::StorageUnavailable, true}, {ErrorKind::Unavailable, true},
      {ErrorKind::HistoryRetired, true},     {ErrorKind::WriteCapacityExceeded, true},
      {ErrorKind::Integrity, false},         {ErrorKind::StorageFull, false},
      {ErrorKind::ContractViolation, false},
  };
  // The destructor clears the hook on each way out, including a fatal assertion that returns in
  // the middle of a row. Otherwise later tests would go on opening through it.
  struct HookReset {
    ~HookReset() { testing_hooks::primary_open = nullptr; }
  } reset;
  int row_number = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(runtime::code(row.kind)));
    // Each row needs its own session, since a lasting failure stays with the session it happened
    // to.
    const std::uint64_t session = open_at(scratch_ / ("row" + std::to_string(row_number++)));
    TessoraDbRuntimeBytesV1 select = view("SELECT 1");
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    injected_open_failure = row.kind;
    open_attempts = 0;
    // The hook is installed after the session has been opened. The primary connection is opened by
    // the first statement, so that is the call that meets the failure.
    testing_hooks::primary_open = []() -> runtime::Result<void> {
      ++open_attempts;
      return std::unexpected(
          runtime::TessoraDbRuntimeError(injected_open_failure, "injected open failure"));
    };
    Error first;
    // The call that made the attempt reports the injected error itself, with the code that belongs
    // to its kind.
    EXPECT_EQ(tessoradb_runtime_session_execute_v1(session, &select, &none, &rows, &first.record),
              runtime_interface_code(row.kind));
    EXPECT_EQ(first.message(), "injected open failure");

    // From here on an attempt would succeed, and would still be counted. A refusal in the loop
    // below can therefore only come from the remembered failure.
    testing_hooks::primary_open = []() -> runtime::Result<void> {
      ++open_attempts;
      return {};
    };
    // Two calls, because one would not tell opening from staying open. For a transient kind the
    // first call makes the second attempt and the second call must make none. For a lasting kind
    // neither call may try.
    for (int call = 0; call < 2; ++call) {
      Error next;
      const std::int32_t code =
          tessoradb_runtime_session_execute_v1(session, &select, &none, &rows, &next.record);
      if (row.retried) {
        ASSERT_EQ(code, 0) << next.message();
        EXPECT_EQ(take_rows(rows).rows.size(), 1U);
      } else {
        // Later calls do not repeat the injected error: whatever code the first call gave, they
        // get 18 and a fixed text asking for a new open.
        EXPECT_EQ(code, 18);
        EXPECT_EQ(next.message(), "database could not open its connection; open it again");
      }
    }
    // A transient failure is retried once and the open then kept; a lasting
    // one is never retried.
    EXPECT_EQ(open_attempts, row.retried ? 2 : 1);
    testing_hooks::primary_open = nullptr;
    close_and_release(session);
  }
}

// What opening a session committed (the bootstrap of an empty WAL branch)
// reaches automatic sync once, through whichever call meets it first: a call
// on the session's primary connection or on one of its extra connections.
TEST_P(SessionSqlExports, TheInitializerCommitIsReportedOnceByTheFirstCall) {
  struct Row {
    const char* first;
    bool session_first;
  };
  const Row table[] = {{"session first", true}, {"connection first", false}};
  int row_number = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.first);
    // The commit happens once per session, so each order of calls needs a session that has run
    // nothing yet.
    const std::uint64_t session = open_at(scratch_ / ("init" + std::to_string(row_number++)));
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    if (GetParam() == kRollback) attachment.flags = 0;
    std::uint64_t connection = 0;
    ASSERT_EQ(
        tessoradb_runtime_session_connect_v1(session, &attachment, nullptr, &connection, nullptr),
        0);
    // The baseline is taken after the connect and before the first statement, so the initializer's
    // commit is not in it.
    const std::uint64_t opened = commits_of(session);
    // Connections attach SQLite at their first statement; the first to
    // attach makes the commit.
    TessoraDbRuntimeBytesV1 select = view("SELECT 1");
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    // A fatal assertion in here leaves only the lambda, not the test, so the expectations that
    // follow still run.
    auto on_session = [&] {
      ASSERT_EQ(tessoradb_runtime_session_execute_v1(session, &select, &none, &rows, nullptr), 0);
      take_rows(rows);
    };
    auto on_connection = [&] {
      ASSERT_EQ(
          tessoradb_runtime_connection_execute_v1(connection, &select, &none, &rows, nullptr), 0);
      take_rows(rows);
    };
    if (row.session_first) {
      on_session();
    } else {
      on_connection();
    }
    const std::uint64_t after_first = commits_of(session);
    // Only a WAL branch has a bootstrap to commit; in the rollback profile the first call must
    // report nothing.
    EXPECT_EQ(after_first - opened, GetParam() == kWal ? 1U : 0U);
    // The rounds include the side that did not go first, whose own first attach must not report
    // the commit a second time.
    for (int round = 0; round < 2; ++round) {
      on_session();
      on_connection();
    }
    EXPECT_EQ(commits_of(session), after_first);
    // The extra connection is closed and released before the session it belongs to.
    tessoradb_runtime_connection_close_v1(connection, nullptr);
    tessoradb_runtime_connection_release_v1(connection, nullptr);
    close_and_release(session);
  }
}


// A write on the primary connection that waits in SQLite's busy handler for
// another connection's write transaction holds nothing that connection needs
// to commit, nor what the session's readers need. The write is kept inside
// its wait while the read and the commit run: the read sees its snapshot and
// the commit returns, and the write, let go, goes through on the committed
// balance.
TEST_P(SessionSqlExports, AWriteWaitingForTheWriteLockHoldsBackNoOtherConnection) {
  // The patience has to outlast the read and the commit made while the primary write is kept
  // waiting; otherwise that write would end with a busy error.
  constexpr std::uint64_t kPatienceMs = 10'000;
  execute("CREATE TABLE account(id INTEGER PRIMARY KEY, balance INTEGER)");
  execute("INSERT INTO account VALUES (1, 0)");
  const std::uint64_t writer = connect_waiting(kPatienceMs);
  const std::uint64_t reader = connect_waiting(kPatienceMs);
  // BEGIN IMMEDIATE takes the write lock at once. The update then leaves a balance of -5 that no
  // other connection may see yet.
  ASSERT_EQ(on_connection(writer, "BEGIN IMMEDIATE").code, 0);
  ASSERT_EQ(on_connection(writer, "UPDATE account SET balance = balance - 5 WHERE id = 1").code, 0);

  // The hold has to exist before the thread starts, so that it is in place when the write begins
  // to wait.
  test::LockWaitHold hold;
  Ran primary;
  std::thread primary_write([&] {
    primary = on_session("UPDATE account SET balance = balance + 7 WHERE id = 1");
  });
  // The read and the commit prove something only if the primary write is already waiting, so this
  // comes first.
  const bool waiting = hold.wait_until_waiting();
  // A fatal assertion here would leave the test with the thread still joinable, and destroying
  // such a std::thread ends the process. The result is only noted, and the test runs on to the
  // join.
  EXPECT_TRUE(waiting) << "the primary write never waited for the lock";
  // This must come before the commit: the expected 0 is the balance without the writer's -5 and
  // without the primary's +7.
  const Ran read = on_connection(reader, "SELECT balance FROM account");
  const Ran commit = on_connection(writer, "COMMIT");
  EXPECT_FALSE(hold.outlasted()) << "the read or the commit waited for the primary write";
  // Only now may the primary write go on. Its result is read after the join, as the thread writes
  // it without a lock.
  hold.release();
  primary_write.join();

  EXPECT_EQ(commit.code, 0) << commit.message;
  EXPECT_EQ(read.code, 0) << read.message;
  EXPECT_EQ(primary.code, 0) << primary.message;
  ASSERT_EQ(read.rows.rows.size(), 1U);
  EXPECT_EQ(read.rows.rows[0][0], SqliteValue::integer(0));
  // The balance goes 0 - 5 = -5 with the commit and -5 + 7 = 2 with the primary write. A write
  // based on the older snapshot would have left 7.
  EXPECT_EQ(execute("SELECT balance FROM account").rows.at(0).at(0), SqliteValue::integer(2));
  for (std::uint64_t connection : {writer, reader}) {
    EXPECT_EQ(tessoradb_runtime_connection_close_v1(connection, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_connection_release_v1(connection, nullptr), 0);
  }
}

// The close of a session waits for a call on its primary connection in
// flight, which may wait meanwhile for another connection's write lock; the
// call ends with its own outcome, and only then does the session close.
TEST_P(SessionSqlExports, ACloseWaitsForAPrimaryCallInFlight) {
  execute("CREATE TABLE t(x)");
  const std::uint64_t writer = connect_waiting(60'000);
  // The writer takes the write lock before the primary call starts, so that call is sure to have
  // something to wait for.
  ASSERT_EQ(on_connection(writer, "BEGIN IMMEDIATE").code, 0);
  ASSERT_EQ(on_connection(writer, "INSERT INTO t VALUES (1)").code, 0);
  Ran primary;
  std::thread primary_write([&] { primary = on_session("INSERT INTO t VALUES (2)"); });
  // Admitted: the only call counted on the session.
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  // The writer's own calls have returned by now, so a count of 1 can only be the primary write.
  // The close may start only after that, or it could get in first and the write would be refused.
  while (testing_hooks::slot_counters(session_).total_calls != 1 && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(testing_hooks::slot_counters(session_).total_calls, 1U);
  std::atomic<bool> closed{false};
  Clock::time_point closed_at;
  std::thread closing([&] {
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_close_v1(session_, &error.record), 0) << error.message();
    closed_at = Clock::now();
    closed = true;
  });
  // The waiter counted here is the close. The primary write waits for SQLite's lock and not for
  // the slot, so it does not add to this number.
  while (testing_hooks::slot_counters(session_).waiters != 1 && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(testing_hooks::slot_counters(session_).waiters, 1U);
  EXPECT_FALSE(closed.load());
  // The session refuses new calls; the writer's connection still closes,
  // which gives its lock up.
  EXPECT_EQ(on_connection(writer, "COMMIT").message, "session handle is closed");
  // Closing the connection makes SQLite roll the transaction back and give up the write lock. It
  // has to happen before the joins, because both threads are waiting, directly or not, for that
  // lock.
  EXPECT_EQ(tessoradb_runtime_connection_close_v1(writer, nullptr), 0);
  primary_write.join();
  closing.join();
  EXPECT_EQ(primary.code, 0) << primary.message;
  // The close must not return ahead of the call that it waits for.
  EXPECT_LE(primary.returned, closed_at);
  // The connection's handle can still be released after its session has closed.
  EXPECT_EQ(tessoradb_runtime_connection_release_v1(writer, nullptr), 0);
}

}  // namespace session_sql_exports_test
}  // namespace tessoradb::interface
