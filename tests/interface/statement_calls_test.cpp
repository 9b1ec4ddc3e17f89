/*
 * Checks how records passed through a C interface become runtime values, and how results and
 * statuses go back out. The plain tests feed hand-built statement calls, transaction modes, byte
 * views and status structs to the conversion functions and compare exact values or error messages.
 * The fixture-based tests go further down, running mutations on real sessions and then reading
 * back the rows, change counts and pending commit recipes those mutations left. Several tests
 * depend on lifetime and order: views borrow the caller's bytes, hand-over marks belong to a
 * thread and nest, and a connection must be closed before its store is reopened. The prefetch
 * tests also share a process-wide hook, which has to be set after the connection is prepared and
 * cleared before later statements run.
 */
#include "interface/statement_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <string>
#include <vector>

#include "interface/status_records.hpp"
#include "runtime/domain/handed_bindings.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "runtime/prefetch/sparse_remote.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_spawn.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/session/sparse_binding.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/collection/collector.hpp"
#include "runtime/sync/exchange_context.hpp"

namespace tessoradb::interface {
namespace statement_calls_test {

using runtime::ErrorKind;
using runtime::SqliteBindings;
using runtime::SqliteValue;
using runtime::test_sqlite_session::ok;

// The record borrows the text, so whatever `sql` points at must outlive it; the callers here pass
// string literals. Value initialization leaves the bindings pointer null and its length 0, which
// reads as a call without bindings, so a test sets just the fields it cares about.
TessoraDbRuntimeStatementCallV1 call_of(std::string_view sql) {
  TessoraDbRuntimeStatementCallV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.sql_data = sql.data();
  record.sql_length = sql.size();
  return record;
}

TEST(StatementCalls, ReadsTextAndBindingsInOrder) {
  // The encoded bytes stay in this vector for the whole test because both records below hold a raw
  // pointer into it.
  const auto bindings =
      runtime::encode_bindings(SqliteBindings::positional({SqliteValue::integer(4)})).value();
  // An empty literal still has a non-null data pointer, which is why the second record's pointer
  // is overwritten with null before the read.
  TessoraDbRuntimeStatementCallV1 calls[] = {call_of("SELECT ?1"), call_of("")};
  calls[0].bindings_data = bindings.data();
  calls[0].bindings_length = bindings.size();
  calls[1].sql_data = nullptr;  // empty text needs no pointer
  calls[1].bindings_data = bindings.data();  // length 0: none, whatever the pointer
  auto read = read_statement_calls(calls, 2);
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  ASSERT_EQ(read->size(), 2U);
  EXPECT_EQ((*read)[0].sql, "SELECT ?1");
  EXPECT_EQ((*read)[0].bindings, SqliteBindings::positional({SqliteValue::integer(4)}));
  EXPECT_EQ((*read)[1].sql, "");
  // Absent bindings come back as an empty positional set, not as a named set or an error.
  EXPECT_TRUE((*read)[1].bindings.is_positional());
  EXPECT_EQ((*read)[1].bindings.size(), 0U);

  // Count 0 never looks at the pointer.
  auto empty = read_statement_calls(nullptr, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(StatementCalls, RefusesTheFirstBadRecord) {
  // Handed to every row's `spoil`, though the last row alone uses it; the same five bytes go to
  // the decoder directly so that both refusals can be compared.
  const std::uint8_t garbage[] = {'X', 'V', 'B', '1', 0};
  // One way to break a valid record. `index` picks which of four records is spoilt and must match
  // the number quoted in `message`; a null `message` means the expected error is the one the
  // bindings decoder gives for the same bytes.
  struct Row {
    const char* what;
    std::size_t index;
    void (*spoil)(TessoraDbRuntimeStatementCallV1&, const std::uint8_t*);
    const char* message;
  };
  // The indexes vary between 0 and 3, so a reader that reported a fixed position would fail. In
  // the UTF-8 row the byte 0xC3 opens a two-byte sequence, and a length of 1 cuts it off before
  // its continuation byte.
  const Row rows[] = {
      {"size", 3, [](auto& r, auto*) { r.size = 48; },
       "statement call 3 has the wrong structure size"},
      {"version", 1, [](auto& r, auto*) { r.version = 2; },
       "statement call 1 has an unsupported ABI version"},
      {"null sql", 2, [](auto& r, auto*) { r.sql_data = nullptr; },
       "statement call 2 SQL data is null for a nonempty slice"},
      {"sql not utf-8", 0, [](auto& r, auto*) { r.sql_data = "\xc3"; r.sql_length = 1; },
       "statement call 0 SQL is not UTF-8"},
      {"null bindings", 0, [](auto& r, auto*) { r.bindings_length = 5; },
       "statement call 0 bindings data is null for a nonempty slice"},
      {"bad bindings", 1,
       [](auto& r, auto* bytes) {
         r.bindings_data = bytes;
         r.bindings_length = 5;
       },
       nullptr},
  };
  for (const Row& row : rows) {
    // Fresh records for each row keep an earlier row's damage from being reported in place of this
    // one's. The three untouched records are valid, so the refusal has to come from the spoilt
    // one.
    std::vector<TessoraDbRuntimeStatementCallV1> calls(4, call_of("SELECT 1"));
    row.spoil(calls[row.index], garbage);
    auto read = read_statement_calls(calls.data(), calls.size());
    ASSERT_FALSE(read.has_value()) << row.what;
    if (row.message != nullptr) {
      EXPECT_EQ(read.error().kind(), ErrorKind::ContractViolation) << row.what;
      EXPECT_EQ(read.error().message(), row.message) << row.what;
    } else {
      // The decoder's own refusal, unchanged.
      EXPECT_EQ(read.error(), runtime::decode_bindings(std::span(garbage, 5)).error());
    }
  }
}

TEST(StatementCalls, AHugeDeclaredCountReservesNothingBeforeItsRecords) {
  // A single record stands behind the pointer while the counts passed below are enormous. The
  // reader must therefore stop at record 0, since going on to the next would read past this
  // variable.
  TessoraDbRuntimeStatementCallV1 bad = call_of("SELECT 1");
  bad.size = 0;
  // Declared far beyond memory; the first record is bad, and that is what is
  // reported, not an allocation failure.
  auto read = read_statement_calls(&bad, kMaxStatementCalls);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "statement call 0 has the wrong structure size");

  // One past the limit is refused on the count itself: the record is still the bad one, yet the
  // message is about the range and not about the structure size.
  auto beyond = read_statement_calls(&bad, kMaxStatementCalls + 1);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "statement-call sequence exceeds the platform range");
  auto null = read_statement_calls(nullptr, 1);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message(), "statement-call data is null for a nonempty sequence");
}

TEST(StatementCalls, TransactionModesAndViews) {
  EXPECT_EQ(transaction_mode(1).value(), runtime::TransactionMode::Deferred);
  EXPECT_EQ(transaction_mode(2).value(), runtime::TransactionMode::Immediate);
  EXPECT_EQ(transaction_mode(3).value(), runtime::TransactionMode::Exclusive);
  // 0 and 4 are the neighbours of the accepted range 1 to 3, and 0xFFFFFFFF is the largest value
  // the parameter can hold, so a check open at either end or a narrowing conversion would show.
  for (std::uint32_t mode : {0U, 4U, 0xFFFFFFFFU}) {
    ASSERT_FALSE(transaction_mode(mode).has_value());
    EXPECT_EQ(transaction_mode(mode).error().message(), "transaction mode is invalid");
  }
  EXPECT_EQ(read_sql_view(nullptr).error().message(), "sql view is null");
  EXPECT_EQ(read_bindings_view(nullptr).error().message(), "bindings view is null");
  // A null pointer with length 0 is a valid view of no bindings, whereas a null pointer to the
  // view itself is refused just above.
  const TessoraDbRuntimeBytesV1 empty{nullptr, 0};
  EXPECT_EQ(read_bindings_view(&empty).value(), SqliteBindings());
}

// Bindings read into storage the thread keeps: each call sees exactly its
// own values whatever the calls before it held, and a call nested inside
// another (a host callback) neither sees nor disturbs the outer one's.
TEST(StatementCalls, KeptBindingsHoldEachCallsOwnValues) {
  // The order moves from three values to one, to none, to a named value and back to two positional
  // ones. Values left over from a longer or differently shaped predecessor would therefore make
  // the next comparison fail.
  const std::vector<SqliteBindings> sequence = {
      SqliteBindings::positional(
          {SqliteValue::integer(1), SqliteValue::text("two"), SqliteValue::blob({3, 3, 3})}),
      SqliteBindings::positional({SqliteValue::real(0.5)}),
      SqliteBindings(),
      SqliteBindings::named({{":a", SqliteValue::integer(7)}}),
      SqliteBindings::positional({SqliteValue::null(), SqliteValue::integer(9)}),
  };
  for (const SqliteBindings& expected : sequence) {
    const auto bytes = runtime::encode_bindings(expected).value();
    const TessoraDbRuntimeBytesV1 view{bytes.data(), bytes.size()};
    // Constructed and destroyed inside the loop, so that each read starts after the previous
    // holder has given the thread's storage back.
    KeptBindings kept;
    ASSERT_TRUE(kept.read(&view).has_value());
    EXPECT_EQ(kept.bindings(), expected);
  }

  const auto outer_bytes =
      runtime::encode_bindings(SqliteBindings::positional({SqliteValue::integer(1)})).value();
  const auto inner_bytes =
      runtime::encode_bindings(
          SqliteBindings::positional({SqliteValue::integer(2), SqliteValue::integer(3)}))
          .value();
  const TessoraDbRuntimeBytesV1 outer_view{outer_bytes.data(), outer_bytes.size()};
  const TessoraDbRuntimeBytesV1 inner_view{inner_bytes.data(), inner_bytes.size()};
  // Stays alive across the inner block, as an outer call does while a callback makes its own. Its
  // single value 1 is checked again after the inner holder, with values 2 and 3, has come and
  // gone.
  KeptBindings outer;
  ASSERT_TRUE(outer.read(&outer_view).has_value());
  {
    KeptBindings inner;
    ASSERT_TRUE(inner.read(&inner_view).has_value());
    EXPECT_EQ(inner.bindings().size(), 2U);
  }
  EXPECT_EQ(outer.bindings(), SqliteBindings::positional({SqliteValue::integer(1)}));

  // The refusals are read_bindings_view's.
  KeptBindings refused;
  EXPECT_EQ(refused.read(nullptr).error().message(), "bindings view is null");
  const std::uint8_t junk[] = {'S', 'V', 'B', '9'};
  const TessoraDbRuntimeBytesV1 junk_view{junk, sizeof junk};
  // Compares with what the plain reader says about the same bytes, so the two paths cannot drift
  // apart in their messages. The same `refused` object is read twice, which also shows that a
  // failed read does not block another.
  EXPECT_EQ(refused.read(&junk_view).error().message(),
            read_bindings_view(&junk_view).error().message());
  // A failed read leaves the next call on the thread its own values.
  KeptBindings after;
  ASSERT_TRUE(after.read(&outer_view).has_value());
  EXPECT_EQ(after.bindings(), SqliteBindings::positional({SqliteValue::integer(1)}));
}

// The change summary around a statement: what the host gets back and what
// the transaction's recipe holds must be what running the two summary
// queries as ordinary captured statements gives, whichever way they are
// answered.
class ChangeSummaryTest : public runtime::test_sqlite_session::ProfileSessionTest {
 protected:
  // Text and bindings are owned here because the same list of steps is run twice, once for each
  // way of answering the summaries.
  struct Step {
    std::string sql;
    SqliteBindings bindings;
  };
  // One step as the host saw it, and the connection's last insert after it.
  struct Seen {
    bool ok = false;
    MutationResult result;
    std::string error;
    // Read from the connection after the step, separately from the row id inside `result`, so it
    // is also recorded for steps that failed.
    std::optional<std::int64_t> last_insert;
  };
  // What one run leaves to compare: `seen` has an entry for each step in order, and `recipes` has
  // the encoded recipe of each pending commit in the order the branch lists them.
  struct Transcript {
    std::vector<Seen> seen;
    std::vector<std::vector<std::uint8_t>> recipes;
  };

  // The four steps as separate captured statements, each summary run in full.
  static runtime::Result<MutationResult> reference_mutation(
      const runtime::SqliteSessionRuntime& connection, const std::string& sql,
      const SqliteBindings& bindings) {
    // All four statements run inside one call on the session state, and any failure returns at
    // once. A failing statement thus leaves the second summary unrun, which matters because the
    // recipe records what was executed.
    return connection.call([&](runtime::SqliteSessionState& state) -> runtime::Result<MutationResult> {
      const std::uint64_t commits_before = state.own_commit_count();
      auto before = state.execute("SELECT total_changes()", SqliteBindings());
      if (!before) return std::unexpected(std::move(before.error()));
      auto statement = state.execute(sql, bindings);
      if (!statement) return std::unexpected(std::move(statement.error()));
      // Taken between the statement and the second summary, so it reflects the statement under
      // test.
      auto last_insert = state.last_insert();
      if (!last_insert) return std::unexpected(std::move(last_insert.error()));
      auto after = state.execute("SELECT changes(), total_changes()", SqliteBindings());
      if (!after) return std::unexpected(std::move(after.error()));
      MutationResult result;
      result.rows = std::move(*statement);
      // Both summary queries return one row of integers, which is why the values are dereferenced
      // without a check.
      const std::int64_t total_before = *before->rows.at(0).at(0).as_integer();
      const std::int64_t changes = *after->rows.at(0).at(0).as_integer();
      const std::int64_t total_after = *after->rows.at(0).at(1).as_integer();
      // SQLite's `changes()` keeps the count of the last INSERT, UPDATE or DELETE, so after a
      // two-row UPDATE a following SELECT would still see 2. An unchanged `total_changes()`
      // reveals that nothing was modified, and the result becomes 0.
      result.changes = total_after == total_before ? 0 : changes;
      // A row id is reported when the statement changed rows and the session has one for it;
      // otherwise the field is set to 0, so a stale id cannot pass for this statement's.
      result.has_last_insert = result.changes > 0 && last_insert->has_value();
      result.last_insert_rowid = result.has_last_insert ? **last_insert : 0;
      // Detects a commit by the counter having grown since before the first summary. An autocommit
      // write or a COMMIT raises it, while a write inside an open transaction does not.
      result.local_commit = state.own_commit_count() > commits_before;
      return result;
    });
  }

  // Runs the steps on a fresh database, through `execute_mutation` or the
  // reference, and reads back every pending commit's recipe under one
  // transaction id (ids are drawn at random).
  Transcript run(const std::vector<Step>& steps, bool reference) {
    // The session has to be closed and released before its files are deleted. The second run then
    // starts from the same blank state as the first, which makes row ids and change totals
    // comparable.
    EXPECT_TRUE(session_->close().has_value());
    session_.reset();
    std::filesystem::remove_all(store_path());
    // Covers the database file and the names SQLite gives its write-ahead log, shared memory and
    // rollback journal. A leftover log beside a new database could carry the earlier run's pages
    // into it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(database().path + suffix);
    }
    open_session(GetParam());
    Transcript transcript;
    {
      // Scoped so that the connection is closed and destroyed before the pending commits are read
      // from the branch below.
      runtime::SqliteSessionRuntime connection = connect_ok();
      for (const Step& step : steps) {
        auto result = reference ? reference_mutation(connection, step.sql, step.bindings)
                                : connection.execute_mutation(step.sql, step.bindings);
        Seen seen;
        // Errors are kept as their debug text, so the comparison covers the whole report and not
        // just the fact that a step failed.
        seen.ok = result.has_value();
        if (result) {
          seen.result = std::move(*result);
        } else {
          seen.error = result.error().debug_string();
        }
        // Runs after failed steps as well, which checks that a refused statement leaves the
        // connection's last row id the same in both runs.
        seen.last_insert = ok(connection.last_insert());
        transcript.seen.push_back(std::move(seen));
      }
      EXPECT_TRUE(connection.close().has_value());
    }
    const std::vector<runtime::LocalCommit> commits =
        ok(runtime::BranchAccess::shared(session_->branch_client())
               .read([](const runtime::LocalBranch& branch) { return branch.pending_commits(); }));
    for (const runtime::LocalCommit& commit : commits) {
      const runtime::Recipe& recipe = commit.recipe();
      // A vector because the encoder takes a sequence; it holds one recipe here, so each commit
      // gets its own encoding and a mismatch can be traced to a single commit.
      std::vector<runtime::Recipe> renamed;
      // A recipe cannot simply have its id overwritten, so it is rebuilt under the id "same". One
      // with outcomes needs its outcomes, context and settings carried over, or the comparison
      // would miss differences in them; one without is created from its statements alone.
      if (recipe.outcomes()) {
        renamed.push_back(*runtime::Recipe::with_settings(
            *runtime::Recipe::checked(
                "same", {recipe.statements().begin(), recipe.statements().end()},
                {recipe.outcomes()->begin(), recipe.outcomes()->end()}, recipe.context()),
            recipe.settings()));
      } else {
        renamed.push_back(*runtime::Recipe::create(
            "same", {recipe.statements().begin(), recipe.statements().end()}));
      }
      auto encoded = runtime::wire_records::encode_recipes(renamed);
      EXPECT_TRUE(encoded.has_value());
      if (encoded) transcript.recipes.push_back(std::move(*encoded));
    }
    return transcript;
  }

  // Plays the same steps twice on fresh databases, first through `execute_mutation` and then
  // through the reference, and compares step by step and recipe by recipe. The size checks use
  // ASSERT because the loops index both transcripts with one counter.
  void expect_same(const std::vector<Step>& steps) {
    const Transcript answered = run(steps, false);
    const Transcript reference = run(steps, true);
    ASSERT_EQ(answered.seen.size(), reference.seen.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Seen& a = answered.seen[i];
      const Seen& r = reference.seen[i];
      SCOPED_TRACE(steps[i].sql);
      EXPECT_EQ(a.ok, r.ok);
      EXPECT_EQ(a.error, r.error);
      EXPECT_EQ(a.result.rows, r.result.rows);
      EXPECT_EQ(a.result.changes, r.result.changes);
      EXPECT_EQ(a.result.local_commit, r.result.local_commit);
      EXPECT_EQ(a.result.has_last_insert, r.result.has_last_insert);
      EXPECT_EQ(a.result.last_insert_rowid, r.result.last_insert_rowid);
      EXPECT_EQ(a.last_insert, r.last_insert);
    }
    ASSERT_EQ(answered.recipes.size(), reference.recipes.size());
    for (std::size_t i = 0; i < answered.recipes.size(); ++i) {
      // Both sides are turned into strings so that a failure prints the differing contents as
      // text; the comparison is still byte for byte.
      EXPECT_EQ(std::string(answered.recipes[i].begin(), answered.recipes[i].end()),
                std::string(reference.recipes[i].begin(), reference.recipes[i].end()))
          << "recipe " << i;
    }
  }

  static Step step(std::string sql, std::vector<SqliteValue> values = {}) {
    return Step{std::move(sql), SqliteBindings::positional(std::move(values))};
  }
};

TEST_P(ChangeSummaryTest, ResultsAndRecipesMatchTheSummaryRunInFull) {
  // The steps build on each other, so order matters. The trigger adds two `log` rows for each row
  // put into `t`: the first INSERT has `changes()` 1 while `total_changes()` grows by 3, which
  // separates the two counts. The duplicate value 2 breaks the UNIQUE rule and undoes that
  // statement alone, so the transaction goes on. The later UPDATE then turns `y` from 1 and 2 into
  // 11 and 12.
  const std::vector<Step> steps = {
      step("CREATE TABLE t(x INTEGER PRIMARY KEY, y UNIQUE)"),
      step("CREATE TABLE log(x)"),
      step("CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.x); "
           "INSERT INTO log VALUES (-new.x); END"),
      step("INSERT INTO t(y) VALUES (?1)", {SqliteValue::integer(1)}),  // autocommit
      step("BEGIN"),
      step("INSERT INTO t(y) VALUES (?1)", {SqliteValue::integer(2)}),
      // Fails between the two summaries: the second never runs.
      step("INSERT INTO t(y) VALUES (?1)", {SqliteValue::integer(2)}),
      step("UPDATE t SET y = y + 10 WHERE x > 100"),  // no rows: changes 0
      step("UPDATE t SET y = y + 10"),
      step("SELECT x, y FROM t ORDER BY x"),
      step("SAVEPOINT s"),
      step("DELETE FROM log"),
      step("ROLLBACK TO s"),
      step("RELEASE s"),
      step("COMMIT"),  // the second summary runs outside the transaction
      step("BEGIN IMMEDIATE"),
      step("INSERT INTO t(y) VALUES (?1)", {SqliteValue::text("gone")}),
      step("ROLLBACK"),
      step("BEGIN"),
      step("INSERT INTO t(x, y) VALUES (?1, ?2)", {SqliteValue::integer(40), SqliteValue::null()}),
      step("SELECT changes(), total_changes()"),
      step("VACUUM"),  // refused inside the transaction
      step("DELETE FROM t WHERE x = 40"),
      step("COMMIT"),
  };
  expect_same(steps);
}

// The counts are answered without running the queries inside a transaction
// and between transactions, but never under an application authorizer,
// which judges the queries too.
TEST_P(ChangeSummaryTest, CountsAreAnsweredUnlessAnAuthorizerJudgesTheQueries) {
  runtime::SqliteSessionRuntime connection = connect_ok();
  // Asks for the counts by the direct route and gives an empty optional when that route is not
  // open. The connection and the VFS are tested for null before the answerable check dereferences
  // them.
  auto answered = [&connection] {
    return ok(connection.call([](runtime::SqliteSessionState& state)
                                  -> runtime::Result<std::optional<runtime::ChangeCounts>> {
      runtime::SqliteCaptureVfs* vfs = state.storage().capture_vfs();
      if (state.connection() == nullptr || vfs == nullptr ||
          !runtime::change_counts_answerable(*state.connection(), *vfs)) {
        return std::nullopt;
      }
      return runtime::change_summary_captured(*state.connection(), *vfs,
                                              runtime::ChangeSummary::ChangesAndTotal);
    }));
  };
  // For a function call SQLite passes the function's name as the second argument. Denying just
  // `total_changes` lets the INSERT itself through, so a refusal must come from the summary query.
  const auto deny_total_changes = [](const runtime::SqliteAuthorizerRequest& request) {
    return request.action == SQLITE_FUNCTION && request.second_argument == "total_changes"
               ? runtime::SqliteAuthorizerDecision::Deny
               : runtime::SqliteAuthorizerDecision::Allow;
  };
  (void)ok(connection.execute("CREATE TABLE t(x)", SqliteBindings()));
  // CREATE TABLE does not count as a row change, so both counts are still 0 here.
  const std::optional<runtime::ChangeCounts> idle = answered();
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->changes, 0);
  EXPECT_EQ(idle->total, 0);
  (void)ok(connection.execute("BEGIN", SqliteBindings()));
  (void)ok(connection.execute("INSERT INTO t VALUES (1), (2)", SqliteBindings()));
  const std::optional<runtime::ChangeCounts> counts = answered();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->changes, 2);
  EXPECT_EQ(counts->total, 2);

  // An application authorizer judges the queries too, so under one they
  // run in full, and its refusal is the mutation's.
  ASSERT_TRUE(connection
                  .set_authorizer(deny_total_changes)
                  .has_value());
  // The direct route closes as soon as an authorizer is installed, even though the transaction is
  // still open and the counts have not changed.
  EXPECT_FALSE(answered().has_value());
  auto refused = connection.execute_mutation("INSERT INTO t VALUES (3)", SqliteBindings());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("not authorized"), std::string::npos)
      << refused.error().debug_string();
  // An empty authorizer removes the one installed above, and the direct route opens again within
  // the same transaction.
  ASSERT_TRUE(connection.set_authorizer({}).has_value());
  EXPECT_TRUE(answered().has_value());
  (void)ok(connection.execute("COMMIT", SqliteBindings()));
  // The total is still 2 after COMMIT, so the refused INSERT of 3 added nothing to the two rows
  // inserted before it.
  const std::optional<runtime::ChangeCounts> committed = answered();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->total, 2);

  // Between transactions the authorizer's refusal is the autocommit
  // mutation's as well, before anything commits.
  ASSERT_TRUE(connection
                  .set_authorizer(deny_total_changes)
                  .has_value());
  EXPECT_FALSE(answered().has_value());
  auto refused_idle = connection.execute_mutation("INSERT INTO t VALUES (4)", SqliteBindings());
  ASSERT_FALSE(refused_idle.has_value());
  EXPECT_NE(refused_idle.error().message().find("not authorized"), std::string::npos)
      << refused_idle.error().debug_string();
  ASSERT_TRUE(connection.set_authorizer({}).has_value());
  // Two rows remain, from the INSERT of 1 and 2. Neither 3, refused inside the transaction, nor 4,
  // refused between transactions, reached the table.
  const auto rows = ok(connection.execute("SELECT count(*) FROM t", SqliteBindings()));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], SqliteValue::integer(2));
  EXPECT_TRUE(connection.close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ChangeSummaryTest, runtime::test_sqlite_session::kBothProfiles,
                         runtime::test_sqlite_session::profile_name);

// A large positional binding lends its encoding to the statement recorded
// for it. The recipes stored hold the encoding as the host passed it during
// the call, whatever the host does with its bytes afterwards, also for a
// statement recorded in a transaction that its call leaves open.
class LentEncodingTest : public runtime::test_sqlite_session::ProfileSessionTest {
 protected:
  // Fills the blob with a repeating pattern that wraps at 256: seed 1 gives 1, 8, 15 and so on.
  // Different seeds differ at every position, so a mix-up between two blobs or a shift within one
  // is visible.
  static std::vector<std::uint8_t> blob_of(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> blob(size);
    for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(seed + i * 7);
    return blob;
  }
  // The encoding a host would pass for one blob parameter, and also the form in which the tests
  // expect to find it in the recipe.
  static std::vector<std::uint8_t> encoded_blob(std::size_t size, std::uint8_t seed) {
    const SqliteValue blob = SqliteValue::blob(blob_of(size, seed));
    return runtime::encode_bindings(SqliteBindings::positional({blob})).value();
  }

  // One call as the runtime's export makes it, the host's bytes spoilt once
  // it returned.
  static void run(runtime::SqliteSessionRuntime& connection, std::string_view sql,
                  std::vector<std::uint8_t> host) {
    // The view points into `host`, which was taken by value; spoiling it at the end leaves the
    // caller's expected bytes alone.
    const TessoraDbRuntimeBytesV1 view{host.data(), host.size()};
    {
      KeptBindings kept;
      ASSERT_TRUE(kept.read(&view).has_value());
      // Establishes that the lending path is the one being tested: a binding below the size
      // threshold could pass the later comparisons without lending anything.
      ASSERT_NE(kept.bindings().lent_encoding(), nullptr);
      ok(connection.execute_mutation(sql, kept.bindings()));
      // Nothing holds the host's bytes past the call, so none are copied
      // then: a statement of its own transaction went with its commit, and
      // one inside an open transaction was written out when recorded.
      EXPECT_FALSE(kept.bindings().lent_encoding()->viewed());
    }
    // Overwrites the bytes after `kept` is gone. A stored statement that still pointed at them
    // would now read 0xEE throughout and fail the comparison with the expected encoding.
    std::fill(host.begin(), host.end(), 0xEE);
  }

  // The same call with the host's value handed over on the thread, as the
  // application's C functions pass a large one: SQLite and the recorded
  // statement view the host's bytes, in runs around the value.
  static void run_handed(runtime::SqliteSessionRuntime& connection, std::string_view sql,
                         std::vector<std::uint8_t> host) {
    {
      // Built in place: a copy of a lent value owns its bytes.
      SqliteBindings values;
      values.reset_positional().push_back(SqliteValue::lent_blob(host));
      // Must stay alive until the call is over, since the view is recognised through this mark on
      // the thread.
      const runtime::HandedBindings handed(values);
      const TessoraDbRuntimeBytesV1 view{handed.view().data(), handed.view().size()};
      KeptBindings kept;
      ASSERT_TRUE(kept.read(&view).has_value());
      ASSERT_NE(kept.bindings().lent_encoding(), nullptr);
      // More than one run means the encoding is pieced together around the value, not laid out in
      // one copied buffer.
      EXPECT_GT(kept.bindings().lent_encoding()->runs().size(), 1U);
      // Equal addresses prove that the decoded value is the host's own memory and was not copied
      // on the way in.
      EXPECT_EQ(kept.bindings().as_positional()->front().as_blob()->data(), host.data());
      ok(connection.execute_mutation(sql, kept.bindings()));
      EXPECT_FALSE(kept.bindings().lent_encoding()->viewed());
    }
    std::fill(host.begin(), host.end(), 0xEE);
  }

  // A value alone and one inside a transaction the call leaves open, each
  // passed by `call`: the rows and the stored recipes hold `alone` and
  // `inside` as they were during the calls.
  template <class Call>
  void expect_recipes_hold(Call&& call, std::vector<std::uint8_t> alone_host,
                           std::vector<std::uint8_t> inside_host,
                           const std::vector<std::uint8_t>& alone,
                           const std::vector<std::uint8_t>& inside) {
    {
      runtime::SqliteSessionRuntime connection = connect_ok();
      ok(connection.execute_mutation("CREATE TABLE t(v)", SqliteBindings()));
      call(connection, "INSERT INTO t VALUES (?1)", std::move(alone_host));
      ok(connection.execute_mutation("BEGIN", SqliteBindings()));
      call(connection, "INSERT INTO t VALUES (?1)", std::move(inside_host));
      // A small third value keeps the transaction going after the lending call has returned and
      // its host bytes were spoilt, so the earlier statement has to survive until COMMIT.
      ok(connection.execute_mutation("INSERT INTO t VALUES (?1)",
                                     SqliteBindings::positional({SqliteValue::integer(3)})));
      ok(connection.execute_mutation("COMMIT", SqliteBindings()));

      const runtime::SqliteRows rows =
          ok(connection.execute("SELECT v FROM t ORDER BY rowid", SqliteBindings()));
      EXPECT_EQ(rows.rows.size(), 3U);
      if (rows.rows.size() == 3) {
        // Rows are encoded again before comparing, so that one expected encoding serves for both
        // the table contents and the recipe.
        EXPECT_EQ(runtime::encode_bindings(SqliteBindings::positional({rows.rows[0][0]})).value(),
                  alone);
        EXPECT_EQ(runtime::encode_bindings(SqliteBindings::positional({rows.rows[1][0]})).value(),
                  inside);
      }
      EXPECT_TRUE(connection.close().has_value());
    }
    const std::vector<runtime::LocalCommit> commits =
        ok(runtime::BranchAccess::shared(session_->branch_client())
               .read([](const runtime::LocalBranch& branch) { return branch.pending_commits(); }));
    // Collects parameters across all pending commits in order. The first match comes from the
    // autocommit INSERT and the next two from the transaction, giving `alone`, `inside` and the
    // integer 3; matching on the SQL text skips the other statements.
    std::vector<std::vector<std::uint8_t>> recorded;
    for (const runtime::LocalCommit& commit : commits) {
      for (const runtime::Statement& statement : commit.recipe().statements()) {
        if (statement.sql == "INSERT INTO t VALUES (?1)") {
          recorded.push_back(statement.params.to_vector());
        }
      }
    }
    ASSERT_EQ(recorded.size(), 3U);
    EXPECT_EQ(recorded[0], alone);
    EXPECT_EQ(recorded[1], inside);
  }
};

TEST_P(LentEncodingTest, RecipesHoldTheHostsBytesAsTheyWereDuringTheCall) {
  // The blob alone is already 100 bytes over the threshold, so its encoding is large enough to be
  // lent.
  const std::size_t size = KeptBindings::kLentEncodingBytes + 100;
  const std::vector<std::uint8_t> alone = encoded_blob(size, 1);
  const std::vector<std::uint8_t> inside = encoded_blob(size, 2);
  expect_recipes_hold(run, alone, inside, alone, inside);
}

TEST_P(LentEncodingTest, HandedValuesAreRecordedAsTheirEncodingFromTheHostsBytes) {
  const std::size_t size = KeptBindings::kLentEncodingBytes + 101;
  // Here the hosts pass raw blobs while the expected values are full encodings. The second blob is
  // one byte longer than the first, so a length taken from the wrong call would also show.
  expect_recipes_hold(run_handed, blob_of(size, 3), blob_of(size + 1, 4), encoded_blob(size, 3),
                      encoded_blob(size + 1, 4));
}

// The view a hand-over gives is refused wherever no mark of this thread
// covers it: never taken for other bindings.
TEST(StatementCalls, AHandOverIsFoundOnlyUnderItsOwnMark) {
  const SqliteBindings values = SqliteBindings::positional({SqliteValue::integer(5)});
  // Declared outside the block so that the copied bytes are still there once the hand-over has
  // ended.
  std::vector<std::uint8_t> copied;
  {
    const runtime::HandedBindings handed(values);
    copied.assign(handed.view().begin(), handed.view().end());
    const TessoraDbRuntimeBytesV1 view{handed.view().data(), handed.view().size()};
    EXPECT_EQ(read_bindings_view(&view).value(), values);
    // The same bytes elsewhere, or on another thread, are not the mark's.
    const TessoraDbRuntimeBytesV1 elsewhere{copied.data(), copied.size()};
    EXPECT_FALSE(read_bindings_view(&elsewhere).has_value());
    // Joined at once, which keeps the captured `view` and the outer mark alive for as long as the
    // other thread looks at them.
    std::thread([&view] { EXPECT_FALSE(read_bindings_view(&view).has_value()); }).join();
    {
      const SqliteBindings inner_values = SqliteBindings::positional({SqliteValue::integer(6)});
      const runtime::HandedBindings inner(inner_values);
      const TessoraDbRuntimeBytesV1 inner_view{inner.view().data(), inner.view().size()};
      EXPECT_EQ(read_bindings_view(&inner_view).value(), inner_values);
      // While the inner hand-over is in force the outer view is refused, although its mark still
      // exists; when the inner one is destroyed the outer becomes readable again, as checked after
      // this block.
      EXPECT_FALSE(read_bindings_view(&view).has_value());
    }
    EXPECT_EQ(read_bindings_view(&view).value(), values);
  }
  const TessoraDbRuntimeBytesV1 after{copied.data(), copied.size()};
  KeptBindings kept;
  EXPECT_FALSE(kept.read(&after).has_value());
}

INSTANTIATE_TEST_SUITE_P(Profiles, LentEncodingTest, runtime::test_sqlite_session::kBothProfiles,
                         runtime::test_sqlite_session::profile_name);

// A statement over a prefetching remote that committed, and whose leave of
// the prefetch foreground then failed: the commit is durable, so the host
// must be told it succeeded, with the counts SQLite holds; the leave's
// failure stops the connection's next statement instead.
class MutationOverPrefetchTest : public ::testing::Test {
 protected:
  // Stands in for the collector the exchange context asks for: it does no work and returns a
  // default report.
  struct NoCollection final : runtime::CollectorPort {
    runtime::Result<runtime::CollectionReport> collect(std::uint64_t, bool) override {
      return runtime::CollectionReport{};
    }
  };

  // Shared by both sessions, so the one that reads the bucket uses the same engine profile as the
  // one that wrote it.
  static constexpr auto kProfile = runtime::SqliteEngineProfile::WalExclusiveV1;
  // Used both by the failing hook and by the assertions, which ties an observed error to this
  // injected failure.
  static constexpr std::string_view kLeaveFailed = "prefetch foreground could not be left";

  void SetUp() override {
    // Session A writes a small table and publishes it to the bucket.
    std::shared_ptr<runtime::SqliteSession> a = ok(runtime::SqliteSession::open(
        runtime::DirectoryStoreOpener{
            scratch_.path() / "a" / "local",
            runtime::test_local_branch::options(4096, kProfile, std::nullopt, "a")},
        runtime::SqliteConfig{(scratch_.path() / "a" / "app.db").string(), {}}, kProfile));
    {
      auto writer = ok(runtime::connect(*a));
      (void)ok(writer.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)", SqliteBindings()));
      (void)ok(writer.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')",
                              SqliteBindings()));
      (void)writer.close();
    }
    runtime::SessionSyncPort<runtime::SqliteSessionState> port(a);
    auto context = ok(runtime::ExchangeContext::with_platform_transfers(
        ok(runtime::FilesystemBucketStorage::open(scratch_.path() / "bucket")), nullptr, 4, 4,
        std::make_shared<NoCollection>()));
    // An empty optional would mean there is nothing to publish, and the second session would then
    // have no table to read.
    auto prepared = ok(port.prepare_sync(std::nullopt));
    ASSERT_TRUE(prepared.has_value());
    runtime::PublicationOutcome outcome = ok(context.exchange(*prepared));
    // The exchange can end in other outcomes; the rest of the setup needs the published one, which
    // is then applied back to the first session before it closes.
    auto* published = std::get_if<runtime::PublishedSync>(&outcome);
    ASSERT_NE(published, nullptr);
    ASSERT_TRUE(port.apply_sync(*published).has_value());
    ASSERT_TRUE(a->close().has_value());

    // Session B reads A's pages from the bucket.
    auto spawned = runtime::spawn_captured(
        runtime::DirectoryStoreOpener{
            scratch_.path() / "b" / "local",
            runtime::test_local_branch::options(4096, kProfile, std::nullopt, "b")},
        runtime::SqliteConfig{(scratch_.path() / "b" / "app.db").string(), {}}, kProfile,
        *runtime::platform::FileSystem::os(),
        runtime::SparseBinding{
            runtime::SparseBucketStorageSource{
                ok(runtime::FilesystemBucketStorage::open(scratch_.path() / "bucket")), 4},
            std::nullopt});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().debug_string();
    session_ = std::make_shared<runtime::SqliteSession>(std::move(*spawned));
  }

  void TearDown() override {
    // The hook outlives a test, and a failed ASSERT can leave it set. It is cleared before the
    // session closes so that closing does not run into the injected failure, nor the next test
    // inherit it.
    runtime::testing_hooks::prefetch_leave_foreground = nullptr;
    if (session_) (void)session_->close();
  }

  // Must be called before `fail_leaves_after`, since its own INSERT has to succeed. OR REPLACE
  // lets it run again on the same store: row 10 is added the first time and replaced afterwards,
  // so the row count does not grow from case to case.
  runtime::SqliteSessionRuntime prefetching() {
    auto connection = ok(runtime::connect_with_prefetch_options(
        *session_, 0, std::nullopt, nullptr, runtime::PrefetchOptions::defaults()));
    // Attached, its pages at hand, and a row id seen before the mutation.
    (void)ok(connection.execute("INSERT OR REPLACE INTO t VALUES (10, 'seen')", SqliteBindings()));
    return connection;
  }

  // From the next leave on, every leave fails.
  static void fail_leaves_after(int allowed) {
    // The count is set before the hook is installed, so the first leave already sees the new
    // value.
    leaves_allowed_ = allowed;
    runtime::testing_hooks::prefetch_leave_foreground = []() -> runtime::Result<void> {
      // Lets the first `allowed` leaves through and fails the ones after them. With 0 the test `0
      // > 0` is false at once and the first leave fails; with 2, the values 2 and 1 pass and the
      // third leave fails.
      if (leaves_allowed_-- > 0) return {};
      return std::unexpected(
          runtime::TessoraDbRuntimeError(ErrorKind::Unavailable, std::string(kLeaveFailed)));
    };
  }

  // Static so that the hook, a lambda without captures, can reach it.
  static inline int leaves_allowed_ = 0;
  // Declared before `session_`, so it is destroyed after it and the directory is still there while
  // the session is released.
  tessoradb::test::ScratchDirectory scratch_;
  std::shared_ptr<runtime::SqliteSession> session_;
};

TEST_F(MutationOverPrefetchTest, ACommittedWriteIsReportedAndTheLeaveFailureComesNext) {
  // Expected result of one statement; `rows_after` is the size of the table once this case and the
  // ones before it have run.
  struct Case {
    const char* sql;
    std::int64_t changes;
    bool has_last_insert;
    std::int64_t last_insert_rowid;
    std::int64_t rows_after;
  };
  // The cases share one store and must run in this order. Rows 1, 2, 3 and 10 make four; inserting
  // 20 gives 5, the UPDATE of rows 1 and 2 leaves 5, and deleting 20 brings it back to 4.
  const Case cases[] = {
      {"INSERT INTO t VALUES (20, 'x')", 1, true, 20, 5},
      // SQLite's row id of the last INSERT is reported only for the
      // statement that made it.
      {"UPDATE t SET v = v || '!' WHERE k < 3", 2, false, 0, 5},
      {"DELETE FROM t WHERE k = 20", 1, false, 0, 4},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.sql);
    runtime::SqliteSessionRuntime connection = prefetching();
    // The summaries between transactions enter no foreground: the
    // statement's leave is the first, and fails.
    fail_leaves_after(0);
    auto mutation = connection.execute_mutation(row.sql, SqliteBindings());
    // Cleared before anything else runs, so the failure seen by the next statement must be the one
    // kept from the mutation and not a new one from the hook.
    runtime::testing_hooks::prefetch_leave_foreground = nullptr;
    ASSERT_TRUE(mutation.has_value()) << mutation.error().debug_string();
    EXPECT_EQ(mutation->changes, row.changes);
    EXPECT_EQ(mutation->has_last_insert, row.has_last_insert);
    EXPECT_EQ(mutation->last_insert_rowid, row.last_insert_rowid);
    EXPECT_TRUE(mutation->local_commit);
    EXPECT_TRUE(mutation->rows.rows.empty());

    // Not lost: the connection's next statement fails with it.
    auto next = connection.execute("SELECT 1", SqliteBindings());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind(), ErrorKind::Unavailable);
    EXPECT_EQ(next.error().message(), kLeaveFailed);
    (void)connection.close();

    // A second connection without prefetching does the counting, because the first has just
    // failed. It shows that the reported changes really are in the database.
    runtime::SqliteSessionRuntime plain = ok(runtime::connect(*session_));
    auto counted = ok(plain.execute("SELECT count(*) FROM t", SqliteBindings()));
    EXPECT_EQ(counted.rows.front().front().as_integer().value_or(-1), row.rows_after);
    (void)plain.close();
  }
}

// A statement that committed nothing has nothing to protect: the leave's
// failure is the mutation's.
TEST_F(MutationOverPrefetchTest, AWriteThatCommittedNothingFailsWithTheLeave) {
  runtime::SqliteSessionRuntime connection = prefetching();
  fail_leaves_after(0);
  // The table holds keys 1, 2, 3 and 10, so this matches no row and there is no commit that would
  // turn the failed leave into a reported success.
  auto mutation = connection.execute_mutation("DELETE FROM t WHERE k = 99", SqliteBindings());
  runtime::testing_hooks::prefetch_leave_foreground = nullptr;
  ASSERT_FALSE(mutation.has_value());
  EXPECT_EQ(mutation.error().message(), kLeaveFailed);
  (void)connection.close();
}

TEST(StatusRecords, BranchStatusConvertsPhasesAndDigests) {
  runtime::BranchStatus status;
  status.engine_profile = runtime::SqliteEngineProfile::WalExclusiveV1;
  status.piece_count = 3;
  // Three pieces of 65,536 bytes, which the record must show as 196,608.
  status.resident_piece_bytes = 3 * 65'536;
  status.base_revision = runtime::Digest::of(std::string_view("base"));
  status.quarantine_tombstone_count = 2;
  TessoraDbRuntimeBranchStatusV1 record{};
  ASSERT_TRUE(write_branch_status(record, status).has_value());
  EXPECT_EQ(record.size, sizeof(record));
  EXPECT_EQ(record.engine_profile, 2U);
  EXPECT_EQ(record.rebase_phase, 0U);
  EXPECT_EQ(record.resident_piece_bytes, 196'608U);
  EXPECT_EQ(record.quarantine_tombstone_count, 2U);
  // Stays 0 although the tombstone count is 2, so the two similarly named fields cannot have been
  // exchanged.
  EXPECT_EQ(record.quarantine_count, 0U);
  EXPECT_EQ(record.base_revision_present, 1U);
  EXPECT_EQ(record.base_revision[0], status.base_revision->bytes()[0]);
  EXPECT_EQ(record.frozen_prefix_present, 0U);

  const std::pair<const char*, std::uint32_t> phases[] = {{"staged", 1}, {"replaying", 2}};
  // The same record is written again for each phase, which also checks that a new write replaces
  // the earlier phase number.
  for (const auto& [text, value] : phases) {
    status.rebase_phase = text;
    ASSERT_TRUE(write_branch_status(record, status).has_value());
    EXPECT_EQ(record.rebase_phase, value);
  }
  status.rebase_phase = "rewinding";
  auto unknown = write_branch_status(record, status);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(unknown.error().message(), "branch status has an unknown rebase phase");
  EXPECT_EQ(record.size, sizeof(record));
  // The previous write had put 3 here. A refused status thus wipes the old contents and keeps the
  // size, so a host cannot mistake stale figures for current ones.
  EXPECT_EQ(record.piece_count, 0U);  // left cleared
}

TEST(StatusRecords, PrefetchCountersKeepTheirOrder) {
  runtime::PrefetchStatus status;
  // The fields get values that differ from one another, so one copied into another's place would
  // be noticed.
  status.limit = 1;
  status.ready_pieces = 3;
  status.ready_bytes = 196'608;
  status.counters.demand_requests = 7;
  status.counters.limit_decreases = 22;
  status.state = runtime::BackgroundState::Closed;
  TessoraDbRuntimePrefetchStatusV1 record{};
  write_prefetch_status(record, status);
  EXPECT_EQ(record.present, 1U);
  // Pins the number that stands for the closed state in the record, which a host compares against.
  EXPECT_EQ(record.state, 8U);
  EXPECT_EQ(record.limit, 1U);
  EXPECT_EQ(record.ready_bytes, 196'608U);
  EXPECT_EQ(record.demand_requests, 7U);
  EXPECT_EQ(record.limit_decreases, 22U);

  // Writing an absent status into the record just filled must clear it: `present` drops to 0 and
  // the earlier 22 does not linger.
  write_prefetch_status(record, std::nullopt);
  EXPECT_EQ(record.present, 0U);
  EXPECT_EQ(record.limit_decreases, 0U);
  TessoraDbRuntimeSessionStatusV1 session{};
  write_session_status(session, true, false);
  EXPECT_EQ(session.open, 0U);
  EXPECT_EQ(session.closed, 1U);
}

}  // namespace statement_calls_test
}  // namespace tessoradb::interface
