/* Two databases over one remote directory, as a C host drives them through
   the application interface alone: values of every kind written with
   positional bindings and read back, a publication and its pull, a
   conflict and its resolution, the revision as text, a snapshot of it,
   analytical queries that agree with SQLite on the database and on the
   snapshot (and one without an engine), and the status of a closed
   database. */
#define _XOPEN_SOURCE 700

#include "app_host_checks.h"

/* The one error record that the helpers and steps below pass to library calls. main initialises it
   once, before the first call, and it is reused from then on, so it must be ready for the next
   call whenever a step ends. */
static TessoraDbErrorV1 error;

static uint64_t open_database(uint64_t remote) {
  char path[300];
  TessoraDbOpenOptionsV1 options;
  uint64_t handle = 0;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1; /* every sync below is the test's own */
  scratch_path(path, sizeof(path), 0);
  expect_ok("open", tessoradb_open_v1(text_slice(path), remote, &options, &handle, &error),
            &error);
  return handle;
}

static void execute(uint64_t database, const char* sql, const TessoraDbBindingsV1* bindings,
                    TessoraDbExecuteResultV1* result) {
  TessoraDbExecuteResultV1 ignored;
  /* Callers with no interest in the result pass NULL; the local record takes it, and
     sizeof(*result) below is the same either way. */
  if (result == NULL) result = &ignored;
  expect_ok(sql,
            tessoradb_database_execute_v1(database, text_slice(sql), bindings, result,
                                          sizeof(*result), &error),
            &error);
}

static uint64_t query(uint64_t database, const char* sql, uint32_t engine) {
  uint64_t rows = 0;
  expect_ok(sql,
            tessoradb_database_query_with_engine_v1(database, text_slice(sql), NULL, engine, &rows,
                                                    &error),
            &error);
  return rows;
}

/* Returns the value record by copy, but text and blob data is still a pointer, so callers read it
   before they release the rows. */
static TessoraDbValueV1 value_at(uint64_t rows, uint64_t row, uint64_t column) {
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  expect_ok("value", tessoradb_rows_value_v1(rows, row, column, &value, sizeof(value), &error),
            &error);
  return value;
}

static uint64_t row_count(uint64_t rows) {
  uint64_t count = 0;
  expect_ok("row count", tessoradb_rows_row_count_v1(rows, &count, &error), &error);
  return count;
}

/* One integer: the first value of the first row, the rows released. */
static int64_t single_integer(uint64_t rows, const char* what) {
  TessoraDbValueV1 value = value_at(rows, 0, 0);
  if (row_count(rows) != 1 || value.kind != TESSORADB_VALUE_INTEGER_V1) {
    fail_check(what, "not one integer");
  }
  expect_ok("release", tessoradb_rows_release_v1(rows, &error), &error);
  return value.integer_value;
}

/* Runs one sync and insists on its outcome. A conflict is an outcome, not a failed call: the call
   returns success and the record says what happened. The caller owns the returned record and must
   release it. */
static TessoraDbSyncResultV1 sync(uint64_t database, uint32_t expected, const char* what) {
  TessoraDbSyncResultV1 result;
  tessoradb_sync_result_init_v1(&result);
  expect_ok(what, tessoradb_database_sync_v1(database, &result, sizeof(result), &error), &error);
  if (result.outcome != expected) {
    fprintf(stderr, "%s: outcome %u\n", what, (unsigned)result.outcome);
    fail_check(what, "unexpected outcome");
  }
  /* No step here expects a failed sync, so the embedded error must be present at its full 96 bytes
     with class 0, meaning no error. */
  if (result.error.size != 96 || result.error.error_class != 0) fail_check(what, "embedded error");
  return result;
}

/* Every text of a list can be read; gives the count. */
static uint64_t read_list(uint64_t list, const char* what) {
  /* Starts at 99 so that a call that succeeds without writing the count is noticed: for list 0 the
     final check would then see 99 instead of 0. */
  uint64_t count = 99, index;
  expect_ok(what, tessoradb_string_list_count_v1(list, &count, &error), &error);
  for (index = 0; index < count; ++index) {
    TessoraDbSliceV1 text;
    expect_ok(what, tessoradb_string_list_get_v1(list, index, &text, &error), &error);
    if (text.length == 0) fail_check(what, "an empty text");
  }
  if (list == 0 && count != 0) fail_check(what, "list 0 is not empty");
  return count;
}

/* Once the owning record is released, its lists are gone. */
static void expect_list_gone(uint64_t list, const char* what) {
  uint64_t count = 99;
  /* Handle 0 stands for an empty list and stays countable, as read_list relies on, so it cannot be
     expected to fail. */
  if (list == 0) return;
  expect_failure(what, tessoradb_string_list_count_v1(list, &count, &error), &error, CALLER,
                 "invalid_argument", "string-list handle is invalid or released");
}

/* ---- A writes values of every kind, publishes, B pulls them -------------- */

static void write_every_kind(uint64_t a) {
  /* The zero byte in the middle shows that the length, not a terminator, decides where a text
     ends; sizeof gives 3. */
  static const uint8_t text_with_nul[] = {'a', 0, 'b'};
  TessoraDbBindingV1 items[4];
  TessoraDbBindingsV1 bindings;
  TessoraDbExecuteResultV1 result;
  size_t i;
  for (i = 0; i < 4; ++i) tessoradb_binding_init_v1(&items[i]);
  items[0].value.kind = TESSORADB_VALUE_TEXT_V1;
  items[0].value.data = text_with_nul;
  items[0].value.length = sizeof(text_with_nul);
  items[1].value.kind = TESSORADB_VALUE_BLOB_V1; /* empty: no data */
  items[2].value.kind = TESSORADB_VALUE_INTEGER_V1;
  items[2].value.integer_value = INT64_MIN;
  items[3].value.kind = TESSORADB_VALUE_REAL_V1;
  items[3].value.real_value = 1.5;
  tessoradb_bindings_init_v1(&bindings);
  bindings.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
  /* The bindings record only points at items, and items[0] at the static bytes, so all of them
     must stay alive until the INSERT has run. */
  bindings.items = items;
  bindings.count = 4;

  execute(a, "CREATE TABLE kinds(id INTEGER PRIMARY KEY, t TEXT, b BLOB, i INTEGER, r REAL)",
          NULL, NULL);
  execute(a, "INSERT INTO kinds(t, b, i, r) VALUES (?, ?, ?, ?)", &bindings, &result);
  /* The table is new and the INSERT names no id, so SQLite assigns rowid 1; one row inserted makes
     changes 1. The size field is filled in by the call, since result was passed uninitialised. */
  if (result.size != 24 || result.has_last_insert_rowid != 1 || result.changes != 1 ||
      result.last_insert_rowid != 1) {
    fail_check("insert", "execute result is not {24, 1, 1, 1}");
  }
}

/* The row A wrote, as `database` reads it. */
static void expect_every_kind(uint64_t database, const char* what) {
  uint64_t rows = query(database, "SELECT t, b, i, r FROM kinds", TESSORADB_QUERY_SQLITE_V1);
  TessoraDbValueV1 t = value_at(rows, 0, 0), b = value_at(rows, 0, 1), i = value_at(rows, 0, 2),
                   r = value_at(rows, 0, 3);
  if (row_count(rows) != 1) fail_check(what, "not one row");
  /* memcmp over 3 bytes is needed because a string comparison would stop at the NUL and accept a
     lone "a". */
  if (t.kind != TESSORADB_VALUE_TEXT_V1 || t.length != 3 || memcmp(t.data, "a\0b", 3) != 0) {
    fail_check(what, "text with a NUL");
  }
  /* An empty blob keeps its kind and comes back with a NULL pointer and length 0, which sets it
     apart from SQL NULL. */
  if (b.kind != TESSORADB_VALUE_BLOB_V1 || b.data != NULL || b.length != 0) {
    fail_check(what, "empty blob");
  }
  if (i.kind != TESSORADB_VALUE_INTEGER_V1 || i.integer_value != INT64_MIN) {
    fail_check(what, "i64 minimum");
  }
  if (r.kind != TESSORADB_VALUE_REAL_V1 || r.real_value != 1.5) fail_check(what, "1.5");
  expect_ok("release", tessoradb_rows_release_v1(rows, &error), &error);
}

/* Writes 32 bytes to revision: the one A published, which B's pull must then report. A has to
   publish before B syncs, or B would have nothing to pull. */
static void publish_and_pull(uint64_t a, uint64_t b, uint8_t* revision) {
  TessoraDbSyncResultV1 published, pulled;
  write_every_kind(a);
  expect_every_kind(a, "A reads its own row");

  published = sync(a, TESSORADB_SYNC_PUBLISHED_V1, "A publishes");
  if (published.has_revision != 1) fail_check("A publishes", "no revision");
  /* Copied out before the release, which clears the record. */
  memcpy(revision, published.revision, 32);
  tessoradb_sync_result_release_v1(&published);

  pulled = sync(b, TESSORADB_SYNC_PULLED_V1, "B pulls");
  if (pulled.has_revision != 1 || memcmp(pulled.revision, revision, 32) != 0) {
    fail_check("B pulls", "not A's revision");
  }
  read_list(pulled.first_list, "B's replayed transactions");
  read_list(pulled.second_list, "B's quarantined transactions");
  if (tessoradb_sync_result_release_v1(&pulled) != 0) fail_check("B pulls", "release");
  expect_list_gone(pulled.first_list, "a released pull's first list");
  expect_list_gone(pulled.second_list, "a released pull's second list");
  if (pulled.outcome != 0 || pulled.first_list != 0) fail_check("B pulls", "record not emptied");
  expect_every_kind(b, "B reads A's row");
}

/* ---- Both write; A wins, B meets the conflict and resolves it ----------- */

static void conflict_and_resolution(uint64_t a, uint64_t b, uint8_t* revision) {
  /* A's rows add up to 30 and B's to 12, so 42 at the end shows that neither side's insert was
     lost or applied twice. If B's row were dropped the sum would be 30, and if doubled 54. */
  TessoraDbSyncResultV1 result;
  TessoraDbConflictResolutionV1 resolution;
  uint64_t lists[4];
  uint64_t texts = 0;
  size_t i;

  execute(a, "CREATE TABLE numbers(n INTEGER)", NULL, NULL);
  execute(a, "INSERT INTO numbers VALUES (10), (20)", NULL, NULL);
  /* B does not have the table yet. IF NOT EXISTS lets the same statement also pass on a database
     where A's table is already there. */
  execute(b, "CREATE TABLE IF NOT EXISTS numbers(n INTEGER)", NULL, NULL);
  execute(b, "INSERT INTO numbers VALUES (12)", NULL, NULL);

  /* A must sync first: its publication moves the remote on while B still holds unpublished work,
     and that is what turns B's sync into a conflict. */
  result = sync(a, TESSORADB_SYNC_PUBLISHED_V1, "A publishes first");
  tessoradb_sync_result_release_v1(&result);
  result = sync(b, TESSORADB_SYNC_CONFLICT_V1, "B meets the conflict");
  if (result.text.length == 0) fail_check("B meets the conflict", "no reason");
  tessoradb_sync_result_release_v1(&result);

  tessoradb_conflict_resolution_init_v1(&resolution);
  expect_ok("B resolves",
            tessoradb_database_resolve_conflict_v1(b, &resolution, sizeof(resolution), &error),
            &error);
  lists[0] = resolution.first_transaction_ids;
  lists[1] = resolution.second_transaction_ids;
  lists[2] = resolution.quarantined_transaction_ids;
  lists[3] = resolution.third_transaction_ids;
  for (i = 0; i < 4; ++i) texts += read_list(lists[i], "a resolution's list");
  /* The test does not fix which list B's transactions land in, only that at least one id appears
     in the four together. */
  if (texts == 0) fail_check("B resolves", "B's transactions are in no list");
  if (tessoradb_conflict_resolution_release_v1(&resolution) != 0) fail_check("B resolves", "release");
  for (i = 0; i < 4; ++i) expect_list_gone(lists[i], "a released resolution's list");

  /* Resolving leaves B with something to publish. Its new revision replaces the one from
     publish_and_pull, so the snapshot opened later contains the numbers table and the sum of 42. */
  result = sync(b, TESSORADB_SYNC_PUBLISHED_V1, "B publishes after resolving");
  memcpy(revision, result.revision, 32);
  tessoradb_sync_result_release_v1(&result);
  result = sync(a, TESSORADB_SYNC_PULLED_V1, "A pulls B's work");
  tessoradb_sync_result_release_v1(&result);
  if (single_integer(query(a, "SELECT sum(n) FROM numbers", 0), "A's sum") != 42) {
    fail_check("A pulls B's work", "sum");
  }
}

/* ---- The revision as text, and a snapshot of it --------------------------- */

static void revision_and_snapshot(uint64_t remote, const uint8_t* revision) {
  TessoraDbBufferV1 text = {0, NULL, 0};
  TessoraDbSliceV1 view;
  uint8_t parsed[32];
  char path[300];
  uint64_t snapshot = 0, rows = 0;

  expect_ok("format", tessoradb_revision_format_v1(revision, &text, &error), &error);
  /* The view borrows the buffer's bytes, so the buffer is released only after the parse and the
     length check. */
  view.data = text.data;
  view.length = text.length;
  expect_ok("parse", tessoradb_revision_parse_v1(view, parsed, &error), &error);
  if (text.length != 64 || memcmp(parsed, revision, 32) != 0) fail_check("revision text", "round");
  tessoradb_buffer_release_v1(&text);

  scratch_path(path, sizeof(path), 0);
  /* The parsed bytes are used rather than the original revision, so the snapshot also depends on
     the round trip through text. */
  expect_ok("open the revision",
            tessoradb_open_revision_v1(text_slice(path), parsed, remote, NULL, &snapshot, &error),
            &error);
  expect_ok("snapshot query",
            tessoradb_snapshot_query_v1(snapshot, text_slice("SELECT sum(n) FROM numbers"), NULL,
                                        &rows, &error),
            &error);
  if (single_integer(rows, "the snapshot's sum") != 42) fail_check("snapshot", "sum");
  expect_ok("snapshot query through DuckDB",
            tessoradb_snapshot_query_with_engine_v1(snapshot,
                                                    text_slice("SELECT sum(n) FROM numbers"), NULL,
                                                    TESSORADB_QUERY_DUCKDB_V1, &rows, &error),
            &error);
  if (single_integer(rows, "the snapshot's DuckDB sum") != 42) fail_check("snapshot", "DuckDB sum");
  expect_ok("close", tessoradb_snapshot_close_v1(snapshot, &error), &error);
  expect_ok("release", tessoradb_snapshot_release_v1(snapshot, &error), &error);
}

/* ---- DuckDB agrees with SQLite; a closed database's status ---------------- */

/* Without an engine named in the options or the environment, the library
   looks on the search path; where it finds none, the query says so. */
static void without_an_engine(uint64_t database, const char* sql) {
  const char* named = getenv("TESSORADB_DUCKDB_LIBRARY");
  char saved[1024] = "";
  uint64_t rows = 0;
  int32_t code;
  /* Copied before unsetenv, because the pointer from getenv may not stay valid once the
     environment changes. */
  if (named != NULL) snprintf(saved, sizeof(saved), "%s", named);
  unsetenv("TESSORADB_DUCKDB_LIBRARY");
  code = tessoradb_database_query_with_engine_v1(database, text_slice(sql), NULL,
                                                 TESSORADB_QUERY_DUCKDB_V1, &rows, &error);
  /* Finding a library is a legitimate result of the search, so this branch only says that the
     check was skipped, and gives back the rows the query produced. */
  if (code == 0) {
    printf("a DuckDB library is on the search path; its absence is not checked\n");
    tessoradb_error_release_v1(&error);
    tessoradb_rows_release_v1(rows, NULL);
  } else {
    expect_failure("DuckDB without a library", code, &error, ENVIRONMENT,
                   "analytical_engine_unavailable", "no analytical engine is available");
    if (rows != 0) fail_check("DuckDB without a library", "rows output not 0");
  }
  /* Puts the variable back for analytical_sum, whose DuckDB query comes next and may need it to
     find the engine. If it was unset it stays unset. */
  if (named != NULL) setenv("TESSORADB_DUCKDB_LIBRARY", saved, 1);
}

static void analytical_sum(uint64_t database) {
  const char* sql = "SELECT sum(n) FROM numbers";
  without_an_engine(database, sql);
  int64_t sqlite = single_integer(query(database, sql, TESSORADB_QUERY_SQLITE_V1), "SQLite sum");
  int64_t duckdb = single_integer(query(database, sql, TESSORADB_QUERY_DUCKDB_V1), "DuckDB sum");
  if (sqlite != 42 || duckdb != sqlite) fail_check("analytical sum", "differs from SQLite's");
}

/* Status is asked between close and release: closing ends the database's work, but the handle
   still answers until it is released. */
static void close_and_report(uint64_t database) {
  TessoraDbDatabaseStatusV1 status;
  expect_ok("close", tessoradb_database_close_v1(database, &error), &error);
  /* Filled with 0xAB so that a field the call leaves unwritten shows up: open_connections, for
     one, would read as a large number instead of 0. */
  memset(&status, 0xAB, sizeof(status));
  expect_ok("status of a closed database",
            tessoradb_database_status_v1(database, &status, sizeof(status), &error), &error);
  if (status.size != 128 || status.sync_state != 9 || status.closed != 1 ||
      status.open_connections != 0 || status.has_next_sync_delay != 0) {
    fail_check("status of a closed database", "not {state 9, closed 1}");
  }
  expect_ok("release", tessoradb_database_release_v1(database, &error), &error);
}

int main(void) {
  char bucket[300];
  uint64_t remote = 0, a, b;
  uint8_t revision[32];
  if (!make_scratch_base("two-databases")) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  tessoradb_error_init_v1(&error);
  scratch_path(bucket, sizeof(bucket), 1);
  expect_ok("remote", tessoradb_remote_from_directory_v1(text_slice(bucket), NULL, &remote, &error),
            &error);
  a = open_database(remote);
  b = open_database(remote);

  /* These steps depend on their order: publish_and_pull brings both databases to one revision,
     conflict_and_resolution creates the numbers table and overwrites revision, and the snapshot
     and analytical steps both read what it left. */
  publish_and_pull(a, b, revision);
  conflict_and_resolution(a, b, revision);
  revision_and_snapshot(remote, revision);
  analytical_sum(b);
  /* Both databases are closed before the remote they were opened on. */
  close_and_report(a);
  close_and_report(b);
  expect_ok("close", tessoradb_remote_close_v1(remote, &error), &error);
  expect_ok("release", tessoradb_remote_release_v1(remote, &error), &error);
  return finish("two databases");
}
