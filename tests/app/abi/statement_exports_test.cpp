// Statements through the application interface on databases, connections,
// transactions and snapshots: the execute result, rows handles, the order
// in which arguments are checked, owners busy with a transaction, a
// transaction SQLite leaves by itself, and the two query engines.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "runtime/owner/owner_handoffs.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::statements {
namespace {

namespace fs = std::filesystem;

// Runs SQL through the C execute and query functions on databases, connections, transactions and
// snapshots, and checks results, refusals and handle lifetimes. The helpers execute and query take
// the exported function as an argument, so one body serves different owners, and they return the
// error already copied out. A successful query is also read into strings and its rows handle
// released, which lets tests compare plain vectors. The fixture gives its tests a new local
// database with a table t, while the snapshot and hook tests set up a remote of their own. An open
// transaction blocks plain statements on its owner until it ends.
TessoraDbValueV1 integer_value(std::int64_t v) {
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  value.kind = TESSORADB_VALUE_INTEGER_V1;
  value.integer_value = v;
  return value;
}

// Points at the caller's bytes without copying them, so the text must outlive the value and
// whatever is built from it; the string literals used here do. The length is passed along, so no
// terminator is needed.
TessoraDbValueV1 text_value(std::string_view text) {
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  value.kind = TESSORADB_VALUE_TEXT_V1;
  value.data = reinterpret_cast<const std::uint8_t*>(text.data());
  value.length = text.size();
  return value;
}

// Positional bindings over `values`, which must outlive the record.
struct Positional {
  // Wraps each value in an initialised binding, in the order given, so the first value goes to the
  // first question mark. Texts stay where the caller has them.
  explicit Positional(std::vector<TessoraDbValueV1> values) {
    for (const auto& value : values) {
      TessoraDbBindingV1 item;
      tessoradb_binding_init_v1(&item);
      item.value = value;
      items.push_back(item);
    }
    tessoradb_bindings_init_v1(&record);
    record.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
    // Taken after the last push_back: a vector that grows moves its elements, and a pointer taken
    // earlier would dangle.
    record.items = items.data();
    record.count = items.size();
  }
  std::vector<TessoraDbBindingV1> items;
  // Points into items of the same object. A copy of a Positional would still point at the items of
  // the one it was copied from, so pass the record by address and keep the object alive during the
  // call.
  TessoraDbBindingsV1 record{};
};

// What a call reported: its return code and, on failure, the error.
struct Outcome {
  // -1 is neither the 0 nor the 1 the tests look for, so an Outcome that was not filled in fails
  // either check.
  int rc = -1;
  ReportedError error;
};

using ExecuteExport = int32_t (*)(uint64_t, TessoraDbSliceV1, const TessoraDbBindingsV1*,
                                  TessoraDbExecuteResultV1*, uint32_t, TessoraDbErrorV1*);
using QueryExport = int32_t (*)(uint64_t, TessoraDbSliceV1, const TessoraDbBindingsV1*, uint32_t,
                                uint64_t*, TessoraDbErrorV1*);

// Runs one statement and drains the error whatever the outcome. The caller may leave out the
// result, but the export may not: it refuses a null output, so a local record stands in and is
// dropped.
Outcome execute(ExecuteExport run, std::uint64_t owner, std::string_view sql,
                const TessoraDbBindingsV1* bindings = nullptr,
                TessoraDbExecuteResultV1* result = nullptr) {
  TessoraDbExecuteResultV1 local;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Outcome outcome;
  // Either target has the same type, so sizeof local is the right size for both.
  outcome.rc =
      run(owner, text_slice(sql), bindings, result ? result : &local, sizeof local, &error);
  outcome.error = take_reported(error);
  return outcome;
}

// The query's rows as integers or texts (NULL as "null"), its handle released.
struct Queried {
  // When its rc is not 0, columns and rows stay empty.
  Outcome outcome;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// Gives a cell a text form that tests can write as a literal. A real gets six decimals from
// std::to_string, so 1.5 reads as 1.500000. NULL and the text null look alike afterwards, so a
// test that must tell them apart cannot use this. An unhandled kind shows its number, which makes
// a mismatch readable.
std::string cell_text(const TessoraDbValueV1& value) {
  switch (value.kind) {
    case TESSORADB_VALUE_INTEGER_V1: return std::to_string(value.integer_value);
    case TESSORADB_VALUE_REAL_V1: return std::to_string(value.real_value);
    case TESSORADB_VALUE_TEXT_V1:
      return std::string(reinterpret_cast<const char*>(value.data), value.length);
    case TESSORADB_VALUE_NULL_V1: return "null";
    default: return "kind " + std::to_string(value.kind);
  }
}

// Takes over the handle: it copies names and cells into strings and then releases it, so the
// caller must not use the handle again. The checks are EXPECT because googletest's ASSERT needs a
// function that returns void.
Queried read_rows(std::uint64_t rows) {
  Queried queried;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t names = 0;
  EXPECT_EQ(tessoradb_rows_column_name_count_v1(rows, &names, &error), 0);
  for (std::uint64_t c = 0; c < names; ++c) {
    TessoraDbSliceV1 name{};
    EXPECT_EQ(tessoradb_rows_column_name_v1(rows, c, &name, &error), 0);
    queried.columns.emplace_back(reinterpret_cast<const char*>(name.data), name.length);
  }
  std::uint64_t count = 0;
  EXPECT_EQ(tessoradb_rows_row_count_v1(rows, &count, &error), 0);
  for (std::uint64_t r = 0; r < count; ++r) {
    std::uint64_t width = 0;
    // The width is asked row by row and not taken from the number of names, so the cells are
    // counted independently of the columns.
    EXPECT_EQ(tessoradb_rows_column_count_v1(rows, r, &width, &error), 0);
    auto& row = queried.rows.emplace_back();
    for (std::uint64_t c = 0; c < width; ++c) {
      TessoraDbValueV1 value;
      EXPECT_EQ(tessoradb_rows_value_v1(rows, r, c, &value, sizeof value, &error), 0);
      // Copies a text cell into a string of its own while the rows handle is still held.
      row.push_back(cell_text(value));
    }
  }
  EXPECT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
  tessoradb_error_release_v1(&error);
  return queried;
}

// Runs a query and, on success, turns its rows into strings. No handle reaches the caller, so
// there is nothing to release.
Queried query(QueryExport run, std::uint64_t owner, std::string_view sql,
              std::uint32_t engine = TESSORADB_QUERY_SQLITE_V1,
              const TessoraDbBindingsV1* bindings = nullptr) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 77;
  Queried queried;
  queried.outcome.rc = run(owner, text_slice(sql), bindings, engine, &rows, &error);
  queried.outcome.error = take_reported(error);
  if (queried.outcome.rc != 0) {
    // rows went in as 77, so a 0 shows that the failed export cleared it and left no handle
    // behind.
    EXPECT_EQ(rows, 0u) << sql;
    return queried;
  }
  // read_rows returns a new Queried whose rc is still -1, so the real outcome is saved before the
  // assignment and put back after it.
  Outcome kept = queried.outcome;
  queried = read_rows(rows);
  queried.outcome = kept;
  return queried;
}

using Rows = std::vector<std::vector<std::string>>;

class StatementExports : public ::testing::Test {
 protected:
  void SetUp() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string path = (dir_.path() / "db").string();
    ASSERT_EQ(tessoradb_open_v1(text_slice(path), 0, nullptr, &database_, &error), 0)
        << take_reported(error).message;
    // v has no declared type, so SQLite keeps what is stored there as it was given. k is a plain
    // integer column and not the rowid.
    ASSERT_EQ(execute(tessoradb_database_execute_v1, database_, "CREATE TABLE t(k INTEGER, v)").rc,
              0);
  }

  void TearDown() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    // A test that releases the connection itself sets connection_ back to 0. Otherwise these two
    // checks would run on a dead handle and fail.
    if (connection_ != 0) {
      EXPECT_EQ(tessoradb_connection_close_v1(connection_, &error), 0);
      EXPECT_EQ(tessoradb_connection_release_v1(connection_, &error), 0);
    }
    // Must also return 0 when the test has closed the database already, as the one about closed
    // owners does: a second close counts as success.
    EXPECT_EQ(tessoradb_database_close_v1(database_, &error), 0) << take_reported(error).message;
    EXPECT_EQ(tessoradb_database_release_v1(database_, &error), 0);
    tessoradb_error_release_v1(&error);
  }

  // Keeps the handle in connection_ for TearDown as well as returning it. There is room for one,
  // so a second call in the same test would lose the first connection.
  std::uint64_t connect(std::uint64_t maximum_rows = 0) {
    TessoraDbConnectionOptionsV1 options;
    tessoradb_connection_options_init_v1(&options);
    // A maximum of 0 means the caller has no wish, and the limit from the initialised options
    // stays.
    if (maximum_rows != 0) options.maximum_rows = maximum_rows;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    EXPECT_EQ(tessoradb_database_connect_v1(database_, &options, &connection_, &error), 0)
        << take_reported(error).message;
    return connection_;
  }

  // The caller has to end the transaction; nothing in the fixture does so, and the database
  // refuses plain statements until then.
  std::uint64_t begin(std::uint64_t owner_database) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t transaction = 0;
    EXPECT_EQ(tessoradb_database_transaction_begin_v1(owner_database, 1, &transaction, &error), 0)
        << take_reported(error).message;
    return transaction;
  }

  // Gives 1 for an open transaction and 0 once it has been committed or SQLite has rolled it back.
  // The handle still answers after the end as long as it is not released.
  static std::uint32_t transaction_state(std::uint64_t transaction) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint32_t state = 9;
    EXPECT_EQ(tessoradb_transaction_state_v1(transaction, &state, &error), 0)
        << take_reported(error).message;
    return state;
  }

  static void release_transaction(std::uint64_t transaction) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    EXPECT_EQ(tessoradb_transaction_release_v1(transaction, &error), 0)
        << take_reported(error).message;
  }

  test::ScratchDirectory dir_;
  std::uint64_t database_ = 0;
  // 0 means there is no connection for TearDown to close.
  std::uint64_t connection_ = 0;
};

TEST_F(StatementExports, AnExecuteReportsItsChangesAndRowidAndAQueryReadsThemBack) {
  Positional bindings({integer_value(7), text_value("seven")});
  TessoraDbExecuteResultV1 result;
  const auto inserted = execute(tessoradb_database_execute_v1, database_,
                                "INSERT INTO t VALUES (?, ?)", &bindings.record, &result);
  ASSERT_EQ(inserted.rc, 0) << inserted.error.message;
  EXPECT_EQ(result.size, 24u);
  EXPECT_EQ(result.has_last_insert_rowid, 1u);
  EXPECT_EQ(result.changes, 1u);
  // k is 7 but does not stand in for the rowid, so the first row of the empty table gets rowid 1.
  EXPECT_EQ(result.last_insert_rowid, 1);

  const std::uint64_t connection = connect();
  ASSERT_EQ(execute(tessoradb_connection_execute_v1, connection,
                    "INSERT INTO t VALUES (8, 'eight'), (9, NULL)", nullptr, &result)
                .rc,
            0);
  // One statement adds two rows, with rowids 2 and 3. changes counts both, while the rowid is that
  // of the last.
  EXPECT_EQ(result.changes, 2u);
  EXPECT_EQ(result.last_insert_rowid, 3);
  // k > 7 matches 8 and 9, so two rows change, among them the one whose v was NULL.
  ASSERT_EQ(execute(tessoradb_connection_execute_v1, connection, "UPDATE t SET v = 'x' WHERE k > 7",
                    nullptr, &result)
                .rc,
            0);
  EXPECT_EQ(result.changes, 2u);

  // Every owner reads the same rows, with or without the engine argument.
  const Rows expected{{"7", "seven"}, {"8", "x"}, {"9", "x"}};
  const std::string sql = "SELECT k, v FROM t WHERE k >= ? ORDER BY k";
  // k starts at 7, so the bound 7 keeps all three rows, and the expected result is the whole
  // table.
  Positional from({integer_value(7)});
  for (auto [run, owner] : {std::pair<QueryExport, std::uint64_t>{
                                tessoradb_database_query_with_engine_v1, database_},
                            std::pair<QueryExport, std::uint64_t>{
                                tessoradb_connection_query_with_engine_v1, connection}}) {
    const auto read = query(run, owner, sql, TESSORADB_QUERY_SQLITE_V1, &from.record);
    ASSERT_EQ(read.outcome.rc, 0) << read.outcome.error.message;
    EXPECT_EQ(read.columns, (std::vector<std::string>{"k", "v"}));
    EXPECT_EQ(read.rows, expected);
  }
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  ASSERT_EQ(tessoradb_database_query_v1(database_, text_slice(sql), &from.record, &rows, &error),
            0);
  EXPECT_EQ(read_rows(rows).rows, expected);
  ASSERT_EQ(tessoradb_connection_query_v1(connection, text_slice(sql), &from.record, &rows, &error),
            0);
  EXPECT_EQ(read_rows(rows).rows, expected);
}

// The rows stay readable after the owner that produced them is gone.
TEST_F(StatementExports, RowsOutliveTheirConnection) {
  const std::uint64_t connection = connect();
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  ASSERT_EQ(tessoradb_connection_query_v1(connection, text_slice("SELECT 'kept' AS a"), nullptr,
                                          &rows, &error),
            0);
  ASSERT_EQ(tessoradb_connection_close_v1(connection, &error), 0);
  ASSERT_EQ(tessoradb_connection_release_v1(connection, &error), 0);
  // The test has released the handle itself, so TearDown must not try it again.
  connection_ = 0;
  EXPECT_EQ(read_rows(rows).rows, (Rows{{"kept"}}));
}

TEST_F(StatementExports, OutputsAreCheckedFirstThenTheEngineThenTheTextThenTheBindings) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  const char invalid_utf8[] = "\xff\xfe";
  TessoraDbValueV1 bad = integer_value(1);
  // A nonzero reserved field is what the binding parser refuses. Its message differs from that for
  // the text, so the tests can tell which of the two checks came first.
  bad.reserved = 1;
  Positional strictly_refused({bad});

  // Handle 0 would fail its lookup: each refusal below comes before it.
  EXPECT_EQ(tessoradb_database_execute_v1(0, text_slice("x"), nullptr, nullptr, 16, &error), 1);
  EXPECT_EQ(take_reported(error).message, "execute result output is null");
  TessoraDbExecuteResultV1 untouched;
  std::memset(&untouched, 0xab, sizeof untouched);
  EXPECT_EQ(tessoradb_database_execute_v1(0, text_slice("x"), nullptr, &untouched, 16, &error), 1);
  const auto wrong_size = take_reported(error);
  EXPECT_EQ(wrong_size.message, "execute result output has the wrong structure size");
  EXPECT_EQ(wrong_size.code, "invalid_argument");
  // The fill byte 0xab, four times over, reads as 0xabababab: a wrong size leaves the record as it
  // was.
  EXPECT_EQ(untouched.size, 0xababababu);
  TessoraDbExecuteResultV1 result;
  std::memset(&result, 0xab, sizeof result);
  // The size is right this time, so the record is cleared and given its size, 24, although the
  // text is then refused. The 0xab fill makes the zeros below count.
  EXPECT_EQ(tessoradb_transaction_execute_v1(0, text_slice(invalid_utf8), nullptr, &result,
                                             sizeof result, &error),
            1);
  EXPECT_EQ(take_reported(error).message, "SQL is not valid UTF-8");
  EXPECT_EQ(result.size, 24u);
  EXPECT_EQ(result.has_last_insert_rowid, 0u);
  EXPECT_EQ(result.changes, 0u);
  EXPECT_EQ(result.last_insert_rowid, 0);

  struct Case {
    const char* what;
    // Receives the address for the rows handle. The first case ignores it and passes null to the
    // export, so its rows stay at 77 where the others end at 0.
    std::function<int32_t(std::uint64_t*)> call;
    const char* message;
  };
  // A case breaks more than one rule until the last ones, and its message tells which rule was
  // checked first. The first has null rows, engine 7 and handle 0, and must report the rows.
  const std::vector<Case> cases = {
      {"null rows before engine 7",
       [&](std::uint64_t*) {
         return tessoradb_database_query_with_engine_v1(0, text_slice("x"), nullptr, 7, nullptr,
                                                        &error);
       },
       "rows output is null"},
      {"engine 7 before the text",
       [&](std::uint64_t* rows) {
         return tessoradb_snapshot_query_with_engine_v1(0, text_slice(invalid_utf8), nullptr, 7,
                                                        rows, &error);
       },
       "query engine is unknown"},
      {"the text before the bindings",
       [&](std::uint64_t* rows) {
         return tessoradb_connection_query_v1(0, text_slice(invalid_utf8), &strictly_refused.record,
                                              rows, &error);
       },
       "SQL is not valid UTF-8"},
      {"bindings refused by the strict parser",
       [&](std::uint64_t* rows) {
         return tessoradb_transaction_query_v1(0, text_slice("SELECT ?"), &strictly_refused.record,
                                               rows, &error);
       },
       "SQL value reserved field must be zero"},
      {"then the handle",
       [&](std::uint64_t* rows) {
         return tessoradb_database_query_v1(0, text_slice("SELECT 1"), nullptr, rows, &error);
       },
       "database handle must be nonzero"},
  };
  for (const auto& c : cases) {
    std::uint64_t rows = 77;
    EXPECT_EQ(c.call(&rows), 1) << c.what;
    const auto reported = take_reported(error);
    EXPECT_EQ(reported.message, c.message) << c.what;
    EXPECT_EQ(reported.error_class, TESSORADB_ERROR_CLASS_CALLER_V1) << c.what;
    EXPECT_EQ(rows, std::string_view(c.message) == "rows output is null" ? 77u : 0u) << c.what;
  }
}

TEST_F(StatementExports, TheSdksRefusalsPassThroughUnchanged) {
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database_,
                    "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')")
                .rc,
            0);
  // A limit of 2 against the three rows just inserted, so reading the whole table goes over it by
  // one.
  const std::uint64_t limited = connect(2);
  struct Case {
    const char* what;
    Outcome outcome;
    const char* code;
    const char* message;
  };
  // The calls run here, in the order listed, while the table is built; the loop below just
  // compares what they returned. The DELETE is refused, so t still has three rows when the limit
  // is tried.
  const std::vector<Case> cases = {
      {"a read in an execute", execute(tessoradb_database_execute_v1, database_, "SELECT 1"),
       "read_in_execute", "execute accepts only mutating SQL"},
      {"a write in a query",
       query(tessoradb_connection_query_with_engine_v1, limited, "DELETE FROM t").outcome,
       "write_in_query", "query accepts only read-only SQL"},
      {"transaction control", execute(tessoradb_connection_execute_v1, limited, "BEGIN"),
       "transaction_control_sql", "query and execute do not accept transaction-control SQL"},
      {"more rows than the connection allows",
       query(tessoradb_connection_query_with_engine_v1, limited, "SELECT k FROM t").outcome,
       "result_limit_exceeded", "query returned more than 2 rows"},
      {"an empty text reaches the SDK",
       query(tessoradb_database_query_with_engine_v1, database_, {}).outcome, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.rc, 1) << c.what;
    // A null code marks the case whose wording is not fixed: it has to fail with some message.
    if (c.code == nullptr) {
      EXPECT_NE(c.outcome.error.message, "") << c.what;
      continue;
    }
    EXPECT_EQ(c.outcome.error.code, c.code) << c.what;
    EXPECT_EQ(c.outcome.error.message, c.message) << c.what;
    EXPECT_EQ(c.outcome.error.error_class, TESSORADB_ERROR_CLASS_CALLER_V1) << c.what;
  }
  // Two rows are within the limit.
  EXPECT_EQ(query(tessoradb_connection_query_with_engine_v1, limited,
                  "SELECT k FROM t ORDER BY k LIMIT 2")
                .rows,
            (Rows{{"1"}, {"2"}}));
}

TEST_F(StatementExports, AnOwnerWithAnOpenTransactionTakesItsStatementsThroughIt) {
  const std::uint64_t transaction = begin(database_);
  // Refused before it can insert, which the count of 1 at the end relies on.
  const auto busy_execute =
      execute(tessoradb_database_execute_v1, database_, "INSERT INTO t VALUES (1, 'a')");
  const auto busy_query = query(tessoradb_database_query_with_engine_v1, database_, "SELECT 1");
  for (const auto& busy : {busy_execute, busy_query.outcome}) {
    EXPECT_EQ(busy.rc, 1);
    EXPECT_EQ(busy.error.message, "database has an active transaction");
    EXPECT_EQ(busy.error.code, "invalid_state");
  }

  TessoraDbExecuteResultV1 result;
  ASSERT_EQ(execute(tessoradb_transaction_execute_v1, transaction, "INSERT INTO t VALUES (1, 'a')",
                    nullptr, &result)
                .rc,
            0);
  EXPECT_EQ(result.changes, 1u);
  // Read through the transaction itself, so the row is visible before it is committed.
  EXPECT_EQ(query(tessoradb_transaction_query_with_engine_v1, transaction, "SELECT v FROM t").rows,
            (Rows{{"a"}}));

  // DuckDB reads committed state only: refused, and the transaction stays.
  const auto analytical = query(tessoradb_transaction_query_with_engine_v1, transaction,
                                "SELECT count(*) FROM t", TESSORADB_QUERY_DUCKDB_V1);
  EXPECT_EQ(analytical.outcome.rc, 1);
  EXPECT_EQ(analytical.outcome.error.message, "analytical queries cannot see an open transaction");
  EXPECT_EQ(analytical.outcome.error.code, "invalid_state");
  EXPECT_EQ(transaction_state(transaction), 1u);

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(tessoradb_transaction_commit_v1(transaction, &error), 0);
  // The commit ended the transaction but its handle is still known, so the answer is that it is
  // finished. After the release further down, the handle itself is no longer found.
  const auto finished =
      execute(tessoradb_transaction_execute_v1, transaction, "INSERT INTO t VALUES (2, 'b')");
  EXPECT_EQ(finished.rc, 1);
  EXPECT_EQ(finished.error.message, "transaction is already finished or released");
  EXPECT_EQ(finished.error.code, "invalid_state");
  // Of three attempted inserts one counts: the first was refused because the database was busy,
  // and the last because the transaction had finished.
  EXPECT_EQ(query(tessoradb_database_query_with_engine_v1, database_, "SELECT count(*) FROM t").rows,
            (Rows{{"1"}}));
  release_transaction(transaction);
  const auto released = query(tessoradb_transaction_query_with_engine_v1, transaction, "SELECT 1");
  EXPECT_EQ(released.outcome.error.message, "transaction handle is invalid or released");
}

TEST_F(StatementExports, ATransactionSqliteRollsBackEndsAndFreesItsOwner) {
  // The WHEN clause limits the trigger to the text boom, so the first insert below goes through
  // and gives the rollback something to undo.
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database_,
                    "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.v = 'boom' "
                    "BEGIN SELECT RAISE(ROLLBACK, 'x'); END")
                .rc,
            0);
  const std::uint64_t connection = connect();
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t transaction = 0;
  ASSERT_EQ(tessoradb_connection_transaction_begin_v1(connection, 2, &transaction, &error), 0);
  ASSERT_EQ(
      execute(tessoradb_transaction_execute_v1, transaction, "INSERT INTO t VALUES (1, 'a')").rc,
      0);
  TessoraDbExecuteResultV1 result;
  const auto raised = execute(tessoradb_transaction_execute_v1, transaction,
                              "INSERT INTO t VALUES (2, 'boom')", nullptr, &result);
  EXPECT_EQ(raised.rc, 1);
  EXPECT_NE(raised.error.message.find('x'), std::string::npos) << raised.error.message;
  // The arguments were in order and the statement failed in SQLite, yet the result is left cleared
  // with its size set, as after a refused argument.
  EXPECT_EQ(result.size, 24u);
  EXPECT_EQ(result.changes, 0u);
  // No call here asked for a rollback: the state follows SQLite, which ended the transaction by
  // itself.
  EXPECT_EQ(transaction_state(transaction), 0u);

  const auto after = query(tessoradb_transaction_query_with_engine_v1, transaction, "SELECT 1");
  EXPECT_EQ(after.outcome.error.message, "transaction is already finished or released");
  // The owner runs plain statements again, and the first insert went with
  // the rollback.
  EXPECT_EQ(query(tessoradb_connection_query_with_engine_v1, connection, "SELECT count(*) FROM t")
                .rows,
            (Rows{{"0"}}));
  EXPECT_EQ(
      execute(tessoradb_connection_execute_v1, connection, "INSERT INTO t VALUES (3, 'c')").rc, 0);
  // Rolling back a transaction that SQLite has already ended is a success, so a caller's cleanup
  // need not know who ended it.
  EXPECT_EQ(tessoradb_transaction_rollback_v1(transaction, &error), 0);
  release_transaction(transaction);
}

// A statement visits the owner once, as a hand-off to its thread or on a
// loan of its state: whether SQLite still holds the transaction, and whether
// a statement it prepared before is read-only, are answered from what the
// owner published.
TEST_F(StatementExports, EachStatementHandsOneJobToTheOwner) {
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?, 'x')";
  constexpr std::string_view kSelect = "SELECT v FROM t WHERE k = ?";
  Positional key({integer_value(1)});
  // The first of each text has its verdict asked for, on the connection the
  // transaction runs on (a plain query of the database reads elsewhere).
  const std::uint64_t transaction = begin(database_);
  // The table is still empty, so this finds no row. It is run so that the later queries repeat a
  // text that has been judged before.
  ASSERT_EQ(query(tessoradb_transaction_query_with_engine_v1, transaction, kSelect,
                  TESSORADB_QUERY_SQLITE_V1, &key.record)
                .outcome.rc,
            0);
  ASSERT_EQ(execute(tessoradb_transaction_execute_v1, transaction, kInsert, &key.record).rc, 0);

  // Adds both counters, so the check holds whichever way a statement reaches the owner.
  const auto owner_visits = [] { return runtime::owner_handoffs() + runtime::owner_loans(); };
  // Read after the two first statements, so that asking for their verdicts is not part of the
  // count.
  const std::uint64_t before = owner_visits();
  for (std::int64_t k = 2; k < 7; ++k) {
    Positional row({integer_value(k)});
    ASSERT_EQ(execute(tessoradb_transaction_execute_v1, transaction, kInsert, &row.record).rc, 0);
    // Uses the same k as the insert just before, so the query finds that one row, still
    // uncommitted.
    EXPECT_EQ(query(tessoradb_transaction_query_with_engine_v1, transaction, kSelect,
                    TESSORADB_QUERY_SQLITE_V1, &row.record)
                  .rows,
              (Rows{{"x"}}));
  }
  EXPECT_EQ(transaction_state(transaction), 1u);
  // k runs from 2 to 6, which is five rounds of one insert and one query, so 10 visits. The state
  // call just above falls inside the measured stretch and must add none.
  EXPECT_EQ(owner_visits() - before, 10u);

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(tessoradb_transaction_commit_v1(transaction, &error), 0);
  EXPECT_EQ(transaction_state(transaction), 0u);
  release_transaction(transaction);
  // The first insert and the five of the loop make 6 rows.
  EXPECT_EQ(query(tessoradb_database_query_with_engine_v1, database_, "SELECT count(*) FROM t").rows,
            (Rows{{"6"}}));
}

// A verdict remembered from before the schema changed never changes what a
// statement SQLite can no longer prepare reports.
TEST_F(StatementExports, AStatementOfADroppedTableFailsAsIfNeverJudged) {
  // Runs the same two texts each time, the query before the insert, so that outcomes from
  // different moments can be compared in pairs.
  const auto failures = [&] {
    return std::pair{
        query(tessoradb_database_query_with_engine_v1, database_, "SELECT v FROM u").outcome,
        execute(tessoradb_database_execute_v1, database_, "INSERT INTO u VALUES (1)")};
  };
  const auto never_judged = failures();
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database_, "CREATE TABLE u(v)").rc, 0);
  // The table exists now, so both statements succeed and their texts are judged. Each of these two
  // lines runs both of them.
  ASSERT_EQ(failures().first.rc, 0);
  ASSERT_EQ(failures().second.rc, 0);
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database_, "DROP TABLE u").rc, 0);
  const auto judged_before = failures();
  // In each pair, first was taken before the table existed and second after it was dropped. The
  // query pair comes first, then the insert pair.
  for (const auto& [first, second] : {std::pair{never_judged.first, judged_before.first},
                                      std::pair{never_judged.second, judged_before.second}}) {
    EXPECT_EQ(first.rc, 1);
    EXPECT_EQ(second.rc, 1);
    EXPECT_EQ(second.error.message, first.error.message);
    EXPECT_EQ(second.error.code, first.error.code);
  }
  // The comparison above would also pass if both sides shared some unrelated refusal, so this ties
  // them to the missing table.
  EXPECT_NE(never_judged.first.error.message.find("no such table"), std::string::npos)
      << never_judged.first.error.message;
}

TEST_F(StatementExports, ClosedAndReleasedOwnersAreRefused) {
  const std::uint64_t connection = connect();
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(tessoradb_connection_close_v1(connection, &error), 0);
  const auto closed_connection =
      execute(tessoradb_connection_execute_v1, connection, "DELETE FROM t");
  EXPECT_EQ(closed_connection.error.message, "connection is closed");
  EXPECT_EQ(closed_connection.error.code, "connection_closed");
  ASSERT_EQ(tessoradb_connection_release_v1(connection, &error), 0);
  // TearDown must skip the connection now. The local copy keeps the old number, which the next
  // query uses to reach a released handle.
  connection_ = 0;
  EXPECT_EQ(query(tessoradb_connection_query_with_engine_v1, connection, "SELECT 1")
                .outcome.error.message,
            "connection handle is invalid or released");

  // Closed but not released, so the handle is found and the answer speaks of a closed database.
  // TearDown then closes it a second time.
  ASSERT_EQ(tessoradb_database_close_v1(database_, &error), 0);
  const auto closed_execute = execute(tessoradb_database_execute_v1, database_, "DELETE FROM t");
  const auto closed_query = query(tessoradb_database_query_with_engine_v1, database_, "SELECT 1");
  for (const auto& closed : {closed_execute, closed_query.outcome}) {
    EXPECT_EQ(closed.rc, 1);
    EXPECT_EQ(closed.error.message, "database is closed");
    EXPECT_EQ(closed.error.code, "database_closed");
  }
}

TEST_F(StatementExports, DuckDbAnswersAsSqliteDoes) {
  const char* library = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  // An unset variable and an empty one both count as having no library, and the test is skipped
  // instead of failing.
  if (library == nullptr || *library == '\0') GTEST_SKIP() << "no DuckDB library";
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database_,
                    "INSERT INTO t VALUES (1, 'a'), (20, 'b'), (300, 'c')")
                .rc,
            0);
  const std::uint64_t connection = connect();
  // The values 1, 20 and 300 add up to 321, where a missing row shows in its own digit. The alias
  // fixes the column name, which the engines would otherwise make up for themselves, and the names
  // are compared below.
  const std::string sql = "SELECT sum(k) AS total FROM t";
  const auto sqlite = query(tessoradb_database_query_with_engine_v1, database_, sql);
  ASSERT_EQ(sqlite.outcome.rc, 0);
  EXPECT_EQ(sqlite.rows, (Rows{{"321"}}));
  for (auto [run, owner] : {std::pair<QueryExport, std::uint64_t>{
                                tessoradb_database_query_with_engine_v1, database_},
                            std::pair<QueryExport, std::uint64_t>{
                                tessoradb_connection_query_with_engine_v1, connection}}) {
    const auto duckdb = query(run, owner, sql, TESSORADB_QUERY_DUCKDB_V1);
    ASSERT_EQ(duckdb.outcome.rc, 0) << duckdb.outcome.error.message;
    EXPECT_EQ(duckdb.columns, sqlite.columns);
    EXPECT_EQ(duckdb.rows, sqlite.rows);
  }
}

// The query functions check the text once and let the runtime take it as
// checked: text beyond ASCII comes through every owner and engine intact,
// and broken text is refused in the application's own words.
TEST_F(StatementExports, AQuerysTextIsCheckedOnceOnEveryPath) {
  const char* library = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  // Without the library the SQLite half still runs, so this is a flag and not a reason to skip the
  // test.
  const bool with_duckdb = library != nullptr && *library != '\0';
  const std::uint64_t connection = connect();
  const auto check = [&](QueryExport run, std::uint64_t owner, std::uint32_t engine) {
    SCOPED_TRACE(engine == TESSORADB_QUERY_DUCKDB_V1 ? "DuckDB" : "SQLite");
    // The text between the quotes is 6 bytes for 4 characters. The j and the closing quote are not
    // hex digits, so they end the escapes before them.
    const auto read = query(run, owner, "SELECT 'd\xc3\xa9j\xc3\xa0' AS w", engine);
    ASSERT_EQ(read.outcome.rc, 0) << read.outcome.error.message;
    EXPECT_EQ(read.rows, (Rows{{"d\xc3\xa9j\xc3\xa0"}}));
    // Broken in two ways: 0xff occurs nowhere in UTF-8, and 0xc3 starts a two-byte character that
    // the quote after it cannot finish.
    for (const char* broken : {"SELECT '\xff'", "SELECT 'd\xc3'"}) {
      const auto refused = query(run, owner, broken, engine);
      EXPECT_EQ(refused.outcome.rc, 1);
      EXPECT_EQ(refused.outcome.error.message, "SQL is not valid UTF-8");
      EXPECT_EQ(refused.outcome.error.error_class, TESSORADB_ERROR_CLASS_CALLER_V1);
    }
  };
  for (auto [run, owner] : {std::pair<QueryExport, std::uint64_t>{
                                tessoradb_database_query_with_engine_v1, database_},
                            std::pair<QueryExport, std::uint64_t>{
                                tessoradb_connection_query_with_engine_v1, connection}}) {
    check(run, owner, TESSORADB_QUERY_SQLITE_V1);
    if (with_duckdb) check(run, owner, TESSORADB_QUERY_DUCKDB_V1);
  }
  // Begun after the loop, because the database refuses plain queries while the transaction is
  // open. DuckDB is left out, as it is refused inside a transaction whatever the text.
  const std::uint64_t transaction = begin(database_);
  check(tessoradb_transaction_query_with_engine_v1, transaction, TESSORADB_QUERY_SQLITE_V1);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_transaction_commit_v1(transaction, &error), 0);
  tessoradb_error_release_v1(&error);
}

TEST_F(StatementExports, WithoutAnyEngineFoundDuckDbIsUnavailable) {
  // If the loader finds the library by name, unsetting the variable would not make the engine
  // missing, so the test cannot be set up and is skipped. The probe's own reference is given back
  // first.
  if (void* found = dlopen("libduckdb.so", RTLD_LAZY | RTLD_LOCAL)) {
    dlclose(found);
    GTEST_SKIP() << "a DuckDB library is on the search path";
  }
  // Called on the spot, so the scope that holds the changed variable ends with the query and does
  // not last through the checks.
  const auto missing = [&] {
    const test::ScopedEnvironment variable("TESSORADB_DUCKDB_LIBRARY");
    variable.unset();
    return query(tessoradb_database_query_with_engine_v1, database_, "SELECT 1",
                 TESSORADB_QUERY_DUCKDB_V1);
  }();
  EXPECT_EQ(missing.outcome.rc, 1);
  EXPECT_EQ(missing.outcome.error.code, "analytical_engine_unavailable");
  EXPECT_EQ(missing.outcome.error.message, "no analytical engine is available");
  // A missing library is put down to the environment, where the other refusals in these tests are
  // the caller's.
  EXPECT_EQ(missing.outcome.error.error_class, TESSORADB_ERROR_CLASS_ENVIRONMENT_V1);
}

// A snapshot of a published revision answers queries until it closes.
TEST(SnapshotStatements, ASnapshotAnswersQueriesUntilItCloses) {
  test::ScratchDirectory dir;
  const std::string bucket = (dir.path() / "bucket").string();
  fs::create_directories(bucket);
  Revision revision{};
  // Stops the test if publishing fails; a fatal assertion in the helper would otherwise end just
  // the helper.
  ASSERT_NO_FATAL_FAILURE(
      publish_through_sdk(bucket, dir.path() / "writer",
                          {"CREATE TABLE t(k)", "INSERT INTO t VALUES (4), (5)"}, revision));
  const std::uint64_t remote = directory_remote(bucket);
  ASSERT_NE(remote, 0u);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t snapshot = 0;
  const std::string path = (dir.path() / "snapshot").string();
  ASSERT_EQ(tessoradb_open_revision_v1(text_slice(path), revision.data(), remote, nullptr,
                                       &snapshot, &error),
            0)
      << take_reported(error).message;

  const std::string sql = "SELECT sum(k) FROM t";
  const auto read = query(tessoradb_snapshot_query_with_engine_v1, snapshot, sql);
  // The published rows are 4 and 5, so the sum is 9 through either form of the query.
  EXPECT_EQ(read.rows, (Rows{{"9"}}));
  std::uint64_t rows = 0;
  ASSERT_EQ(tessoradb_snapshot_query_v1(snapshot, text_slice(sql), nullptr, &rows, &error), 0);
  EXPECT_EQ(read_rows(rows).rows, (Rows{{"9"}}));
  // The same code as for a write in a query on a connection.
  EXPECT_EQ(query(tessoradb_snapshot_query_with_engine_v1, snapshot, "DELETE FROM t")
                .outcome.error.code,
            "write_in_query");
  EXPECT_EQ(query(tessoradb_snapshot_query_with_engine_v1, snapshot, "SELECT '\xff'")
                .outcome.error.message,
            "SQL is not valid UTF-8");
  EXPECT_EQ(
      query(tessoradb_snapshot_query_with_engine_v1, snapshot, "SELECT 'd\xc3\xa9j\xc3\xa0'").rows,
      (Rows{{"d\xc3\xa9j\xc3\xa0"}}));

  // Between close and release the handle is still known and the snapshot says it is closed. After
  // the release the handle itself is refused.
  ASSERT_EQ(tessoradb_snapshot_close_v1(snapshot, &error), 0);
  const auto closed = query(tessoradb_snapshot_query_with_engine_v1, snapshot, sql);
  EXPECT_EQ(closed.outcome.error.message, "snapshot is closed");
  EXPECT_EQ(closed.outcome.error.code, "snapshot_closed");
  ASSERT_EQ(tessoradb_snapshot_release_v1(snapshot, &error), 0);
  EXPECT_EQ(query(tessoradb_snapshot_query_with_engine_v1, snapshot, sql).outcome.error.message,
            "snapshot handle is invalid or released");
  // Comes last, since a remote does not close while a snapshot over it is open.
  close_remote(remote);
}

// Statements on one handle run one at a time under its entry lock; another
// handle of the same database runs beside them.
TEST_F(StatementExports, ThreadsShareOneHandle) {
  const std::uint64_t connection = connect();
  constexpr int kWriters = 4;
  constexpr int kInserts = 25;
  std::vector<std::thread> threads;
  // Counted up by several threads at once, hence atomic. The total is checked after the joins,
  // when no thread can add to it.
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and stays alive until the joins.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kInserts; ++i) {
        // Gives each writer its own range: writer 0 inserts 0 to 24 and writer 3 inserts 75 to 99.
        // No key repeats, so the distinct count at the end must be 100.
        Positional bindings({integer_value(w * kInserts + i), text_value("v")});
        TessoraDbExecuteResultV1 result;
        const auto done = execute(tessoradb_database_execute_v1, database_,
                                  "INSERT INTO t VALUES (?, ?)", &bindings.record, &result);
        if (done.rc != 0 || result.changes != 1) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const auto read =
          query(tessoradb_connection_query_with_engine_v1, connection, "SELECT count(*) FROM t");
      // The count itself depends on how far the writers are, so the reader checks that one row
      // came back and not its value.
      if (read.outcome.rc != 0 || read.rows.size() != 1) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Counts distinct keys: a lost insert would make it less than 4 times 25.
  EXPECT_EQ(query(tessoradb_database_query_with_engine_v1, database_,
                  "SELECT count(DISTINCT k) FROM t")
                .rows,
            (Rows{{std::to_string(kWriters * kInserts)}}));
}

// A database's synchronisation hook runs on the database's sync driver,
// which a close of the database stops while holding the database's lock:
// statements on its own database are refused there before any lock.
struct HookStatements {
  // 0 until the test has its handle from the open. The hook runs on another thread and may come
  // earlier, hence the atomic.
  std::atomic<std::uint64_t> database{0};
  // Guards executed and queried, which the hook writes on its thread and the test reads on its
  // own.
  std::mutex mutex;
  std::condition_variable seen;
  // Also tells whether the hook has done its work: the hook runs its statements once, and the test
  // waits for this to have a value.
  std::optional<Outcome> executed;
  std::optional<Outcome> queried;
};

// Tries one write and one read on the hook's own database and leaves both outcomes for the test to
// check, as the test is waiting on another thread.
void run_statements_in_hook(void* user_data, TessoraDbSyncResultV1* result) {
  auto& hook = *static_cast<HookStatements*>(user_data);
  // Done ahead of the early return, so the result is released on each run of the hook, including
  // those that do nothing else.
  tessoradb_sync_result_release_v1(result);
  const std::uint64_t database = hook.database.load();
  std::lock_guard lock(hook.mutex);
  // Does nothing while the handle is not yet known, or when an earlier run has already stored its
  // outcomes. A later synchronisation therefore cannot overwrite them.
  if (database == 0 || hook.executed) return;
  // Table t may not exist yet at this point. It makes no difference, as the refusal comes before
  // the SQL is looked at.
  hook.executed = execute(tessoradb_database_execute_v1, database, "INSERT INTO t VALUES (1)");
  hook.queried = query(tessoradb_database_query_with_engine_v1, database, "SELECT 1").outcome;
  // Both outcomes are stored under one hold of the mutex, so the test can wait for executed alone
  // and still find queried filled.
  hook.seen.notify_all();
}

TEST(HookStatements, AHookIsRefusedStatementsOnItsOwnDatabase) {
  test::ScratchDirectory dir;
  const std::string path = (dir.path() / "db").string();
  const std::uint64_t remote = directory_remote(dir.path() / "bucket");
  ASSERT_NE(remote, 0u);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  // The options keep a pointer to this object, so it has to live until the database is closed and
  // its driver has stopped calling the hook.
  HookStatements hook;
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  // In this mode synchronisation runs without a call from the test, which just waits for the hook.
  options.sync_policy.mode = TESSORADB_SYNC_AUTOMATIC_V1;
  options.on_sync = run_statements_in_hook;
  options.on_sync_user_data = &hook;
  std::uint64_t database = 0;
  ASSERT_EQ(tessoradb_open_v1(text_slice(path), remote, &options, &database, &error), 0)
      << take_reported(error).message;
  // From here on a run of the hook has a handle to use; runs before this saw 0 and returned.
  hook.database = database;
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "CREATE TABLE t(k)").rc, 0);
  {
    // The lock lives in its own block, so it is gone before the close below. The close stops the
    // sync driver, and a hook waiting for this mutex would otherwise hold it up for good.
    std::unique_lock lock(hook.mutex);
    // The predicate is checked before the first wait, so a hook that ran before this line is not
    // missed. The 60 seconds bound the wait if it does not run.
    ASSERT_TRUE(hook.seen.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return hook.executed.has_value(); }))
        << "the hook never ran";
    for (const auto& refused : {*hook.executed, *hook.queried}) {
      EXPECT_EQ(refused.rc, 1);
      EXPECT_EQ(refused.error.message,
                "a database cannot be used from inside its own synchronisation hook");
      EXPECT_EQ(refused.error.code, "invalid_state");
    }
  }
  // Closed before the remote it was opened over, which would refuse to close while the database is
  // open.
  EXPECT_EQ(tessoradb_database_close_v1(database, &error), 0) << take_reported(error).message;
  EXPECT_EQ(tessoradb_database_release_v1(database, &error), 0);
  close_remote(remote);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::statements
