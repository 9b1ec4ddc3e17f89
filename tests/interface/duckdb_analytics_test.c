/* DuckDB analytical handles as a C host sees them: a session filled through
   its SQL exports, a handle on the real DuckDB library, a query decoded
   from its "DQR1" bytes with the scan's counters, restricted mode, the
   misuse the exports refuse, and the handle's end when its session closes.
   The library's path comes from TESSORADB_DUCKDB_LIBRARY. */
#define _XOPEN_SOURCE 700

#include "c_host_checks.h"

/* Records a failure and carries on, so the checks that follow still run and one run can report
   several faults. */
static void expect(int condition, const char* what) {
  if (!condition) fail_check(what, "does not hold");
}

/* Borrows the text, without its terminating zero; the view is good for as long as the text is. */
static TessoraDbRuntimeBytesV1 text_view(const char* text) {
  TessoraDbRuntimeBytesV1 view;
  view.data = (const uint8_t*)text;
  view.length = strlen(text);
  return view;
}

/* Makes a directory under the scratch base and opens a session on it. Names must differ between
   calls, since mkdir fails on an existing directory. The options point into the local path buffer,
   so they must not be used after this function returns. */
static uint64_t open_session(const char* name) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options;
  uint64_t session = 0;
  snprintf(root, sizeof(root), "%s/%s", scratch_base, name);
  if (mkdir(root, 0700) != 0) fail_check("scratch directory", root);
  options = open_options(root);
  /* Passes no error record, so a refusal is reported without its code or message. */
  if (tessoradb_runtime_session_open_v1(&options, &session, NULL) != 0 || session == 0) {
    fail_check("open session", "refused");
  }
  return session;
}

/* Runs one statement and gives its row buffer back without reading it. The buffer starts as zeros
   so that the release is not handed an indeterminate token should the call fail before writing it. */
static void execute(uint64_t session, const char* sql) {
  TessoraDbRuntimeErrorV1 error;
  TessoraDbRuntimeBytesV1 text = text_view(sql);
  TessoraDbRuntimeBytesV1 none = {NULL, 0};
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  expect_ok(sql, tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error),
            &error);
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
}

/* Init runs first because it sets the size and version that the later assignments leave alone. The
   library path is borrowed, so the string must outlive the options. */
static TessoraDbRuntimeDuckDbOptionsV1 duckdb_options(const char* library, uint32_t readers,
                                                      uint32_t flags) {
  TessoraDbRuntimeDuckDbOptionsV1 options;
  tessoradb_runtime_duckdb_options_init_v1(&options);
  options.source_data = (const uint8_t*)library;
  options.source_length = strlen(library);
  options.reader_count = readers;
  options.flags = flags;
  return options;
}

/* ---- Reading "DQR1" ------------------------------------------------------ */

typedef struct Reader {
  const uint8_t* at;
  /* One past the last byte, so end minus at is the number of bytes left. */
  const uint8_t* end;
  /* Set by a read that does not fit or a value out of range, and not cleared by later reads, so
     one test at the end covers the whole decoding. */
  int broken;
} Reader;

/* Reads a big-endian number of at most 8 bytes; more would shift the leading ones out. The bytes
   03 E8 give 3, then 3 * 256 + 232 = 1000. */
static uint64_t read_be(Reader* reader, size_t width) {
  uint64_t value = 0;
  size_t i;
  /* Compares with the bytes left before touching any. A read that does not fit returns 0 and
     leaves the position where it was. */
  if ((size_t)(reader->end - reader->at) < width) {
    reader->broken = 1;
    return 0;
  }
  for (i = 0; i < width; ++i) value = (value << 8) | reader->at[i];
  reader->at += width;
  return value;
}

/* A signed 128-bit value that fits in 64 bits, as its low half. */
static int64_t read_signed(Reader* reader) {
  /* The high half comes first. For a value that fits in 64 bits it is pure sign extension: 1000
     has an upper half of 0, and -1 has all bits set in both halves. Anything else marks the reader
     broken. */
  uint64_t upper = read_be(reader, 8);
  uint64_t lower = read_be(reader, 8);
  if (upper != 0 && upper != UINT64_MAX) reader->broken = 1;
  return (int64_t)lower;
}

/* Decodes the one-row result in wire order: 4 bytes of magic, a 4-byte column count, a type byte
   and a 4-byte name length before each name, an 8-byte row count, then a presence byte and 16
   value bytes per column. For two columns that is 8 + 10 + 8 + 34 = 60 bytes plus the names. */
static void check_count_and_sum(const TessoraDbRuntimeBufferV1* rows) {
  Reader reader;
  uint64_t columns, column, row_count;
  reader.at = rows->data;
  reader.end = rows->data + rows->length;
  reader.broken = 0;
  expect(rows->length >= 4 && memcmp(rows->data, "DQR1", 4) == 0, "DQR1 magic");
  reader.at += 4;
  columns = read_be(&reader, 4);
  expect(columns == 2, "two result columns");
  /* Stopping at a broken reader keeps a nonsense column count from turning into billions of
     useless rounds. */
  for (column = 0; column < columns && !reader.broken; ++column) {
    uint64_t type = read_be(&reader, 1);
    uint64_t name_length = read_be(&reader, 4);
    expect(type == 2, "signed integer columns");
    /* The length comes from the buffer itself, so it is held against the bytes left before the
       position moves past the name. The name's text is not checked. */
    if ((uint64_t)(reader.end - reader.at) < name_length)
      reader.broken = 1;
    else
      reader.at += name_length;
  }
  row_count = read_be(&reader, 8);
  expect(row_count == 1, "one result row");
  expect(read_be(&reader, 1) == 1, "count present");
  expect(read_signed(&reader) == 1000, "count(*) = 1000");
  expect(read_be(&reader, 1) == 1, "sum present");
  /* The values 1 to 1000 add up to 1000 * 1001 / 2 = 500500. */
  expect(read_signed(&reader) == 500500, "sum(v) = 500500");
  /* Requiring the position to be exactly at the end also catches surplus bytes after the last
     value. */
  expect(!reader.broken && reader.at == reader.end, "buffer read whole");
}

/* ---- Checks ---------------------------------------------------------------- */

static void check_options_records(void) {
  TessoraDbRuntimeDuckDbOptionsV1 options;
  TessoraDbRuntimeDuckDbQueryMetricsV1 metrics;
  /* Filled with a nonzero pattern first, so a field that init fails to set shows up instead of
     happening to be zero. */
  memset(&options, 0xab, sizeof(options));
  memset(&metrics, 0xab, sizeof(metrics));
  tessoradb_runtime_duckdb_options_init_v1(&options);
  tessoradb_runtime_duckdb_query_metrics_init_v1(&metrics);
  /* The sizes are written as plain numbers, not sizeof, so a change in the layout of either record
     fails here. */
  expect(tessoradb_runtime_duckdb_options_size_v1() == 32, "options size");
  expect(tessoradb_runtime_duckdb_query_metrics_size_v1() == 64, "metrics size");
  expect(options.size == 32 && options.version == 1 && options.source_data == NULL &&
             options.source_length == 0 && options.reader_count == 4 && options.flags == 0,
         "options init");
  expect(metrics.size == 64 && metrics.version == 1 && metrics.reserved == 0 &&
             metrics.scans == 0 && metrics.peak == 0,
         "metrics init");
  /* Null is accepted and ignored; there is nothing to check but that the calls return. */
  tessoradb_runtime_duckdb_options_init_v1(NULL);
  tessoradb_runtime_duckdb_query_metrics_init_v1(NULL);
}

/* Follows two handles on one session from opening to release. The order matters: the restricted
   handle is closed by hand, while the other is left open so that closing the session has a handle
   to end. */
static void check_queries_and_lifecycle(const char* library) {
  TessoraDbRuntimeErrorV1 error;
  TessoraDbRuntimeDuckDbOptionsV1 options = duckdb_options(library, 3, 0);
  TessoraDbRuntimeDuckDbOptionsV1 restricted = duckdb_options(library, 2, 1);
  TessoraDbRuntimeDuckDbQueryMetricsV1 metrics;
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  TessoraDbRuntimeBufferV1 version = {0, NULL, 0};
  /* Null data with a length of 5 is a contradiction and must be refused; the slice below, null
     with length 0, is a valid way to pass no bindings. */
  TessoraDbRuntimeBytesV1 nowhere = {NULL, 5};
  TessoraDbRuntimeBytesV1 empty = {NULL, 0};
  uint64_t session = open_session("queries");
  uint64_t duckdb = 0, locked = 0;
  uint32_t readers = 0;

  execute(session,
          "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, n NUMERIC, s TEXT, d DATE, "
          "ts DATETIME, b BLOB)");
  /* The recursion adds a row while i is below 1000, so i runs from 1 to 1000. Column v takes i,
     which fixes the count and sum expected later. */
  execute(session,
          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1000) "
          "INSERT INTO t SELECT i, i, i, 's' || i, '2024-01-01', '2024-01-01 00:00:00', x'00' "
          "FROM k");

  expect_ok("open duckdb",
            tessoradb_runtime_session_open_duckdb_v1(session, &options, &duckdb, &error), &error);
  expect(duckdb != 0, "handle issued");

  tessoradb_runtime_duckdb_query_metrics_init_v1(&metrics);
  expect_ok("count and sum",
            tessoradb_runtime_duckdb_query_v1(duckdb, text_view("SELECT count(*), sum(v) FROM t"),
                                              &rows, &metrics, sizeof(metrics), &error),
            &error);
  check_count_and_sum(&rows);
  expect(metrics.size == 64 && metrics.version == 1 && metrics.reserved == 0, "metrics header");
  /* One scan is split into three partitions because the handle was opened with three readers. The
     batch count and the peak are held to bounds, at least 3 and between 1 and 3, and not to exact
     figures. */
  expect(metrics.scans == 1 && metrics.partitions == 3 && metrics.readers == 3 &&
             metrics.rows == 1000 && metrics.batches >= 3 && metrics.peak >= 1 && metrics.peak <= 3,
         "metrics counters");
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);

  expect_ok("empty bindings",
            tessoradb_runtime_duckdb_query_bound_v1(duckdb, text_view("SELECT 1"), empty, &rows,
                                                    &metrics, sizeof(metrics), &error),
            &error);
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
  expect_error("SQL not UTF-8",
               tessoradb_runtime_duckdb_query_bound_v1(duckdb, text_view("SELECT '\xff'"), empty,
                                                       &rows, &metrics, sizeof(metrics), &error),
               &error, 18, "DuckDB SQL is not UTF-8");
  expect_error("bindings without data",
               tessoradb_runtime_duckdb_query_bound_v1(duckdb, text_view("SELECT 1"), nowhere,
                                                       &rows, &metrics, sizeof(metrics), &error),
               &error, 18, "DuckDB bindings data is null for a nonempty slice");

  /* Release takes the token by value and leaves the struct as it was, so a known nonzero token is
     planted here. Finding zeros after the refused call shows that the output is cleared on failure
     too, which keeps a caller from releasing a stale token. */
  rows.token = 77;
  expect_error(
      "metrics size 63",
      tessoradb_runtime_duckdb_query_v1(duckdb, text_view("SELECT 1"), &rows, &metrics, 63, &error),
      &error, 18, "DuckDB metrics output has the wrong structure size");
  expect(rows.token == 0 && rows.data == NULL && rows.length == 0, "rows zeroed first");
  /* DuckDB reads 0.5 as a decimal. The query itself is sound, but its result type cannot be
     encoded, hence code 21 and not the 18 given for misuse. */
  expect_error("decimal result",
               tessoradb_runtime_duckdb_query_v1(duckdb, text_view("SELECT 0.5"), &rows, &metrics,
                                                 sizeof(metrics), &error),
               &error, 21,
               "DuckDB result type 19 is outside the tessoradb analytical result surface");

  expect_ok("reader count", tessoradb_runtime_duckdb_reader_count_v1(duckdb, &readers, &error),
            &error);
  expect(readers == 3, "three readers");
  expect_ok("library version",
            tessoradb_runtime_duckdb_library_version_v1(duckdb, &version, &error), &error);
  expect(version.length > 0 && version.token != 0, "version text");
  tessoradb_runtime_buffer_release_v1(version.token, NULL);

  expect_ok("open restricted",
            tessoradb_runtime_session_open_duckdb_v1(session, &restricted, &locked, &error),
            &error);
  expect(locked > duckdb, "handles ascend");
  expect_error("explain analyze",
               tessoradb_runtime_duckdb_query_v1(locked, text_view("EXPLAIN ANALYZE SELECT 1"),
                                                 &rows, &metrics, sizeof(metrics), &error),
               &error, 18,
               "query accepts only read-only SQL, and the analytical engine accepts only SELECT "
               "and EXPLAIN; EXPLAIN ANALYZE is refused because it runs the statement it "
               "explains");
  /* Plain EXPLAIN plans the statement without running it, so the same restricted handle that
     refused EXPLAIN ANALYZE accepts it. */
  expect_ok("explain",
            tessoradb_runtime_duckdb_query_v1(locked, text_view("EXPLAIN SELECT 1"), &rows,
                                              &metrics, sizeof(metrics), &error),
            &error);
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);

  /* A refused release must leave the handle usable as before; it stays open until the session
     closes. */
  expect_error("release open", tessoradb_runtime_duckdb_release_v1(duckdb, &error), &error, 18,
               "DuckDB analytical handle must be closed before release");
  expect_ok("close restricted", tessoradb_runtime_duckdb_close_v1(locked, &error), &error);
  /* Close may be repeated, unlike release, whose second call is an error further down. */
  expect_ok("close restricted again", tessoradb_runtime_duckdb_close_v1(locked, &error), &error);

  /* The session's close closes its open handle; the handle stays registered. */
  expect_ok("close session", tessoradb_runtime_session_close_v1(session, &error), &error);
  /* The message says closed, not invalid or released, which shows the handle is still known and
     still has to be released on its own. */
  expect_error("query after session close",
               tessoradb_runtime_duckdb_query_v1(duckdb, text_view("SELECT 1"), &rows, &metrics,
                                                 sizeof(metrics), &error),
               &error, 18, "DuckDB analytical handle is closed");
  expect_error("reader count after close",
               tessoradb_runtime_duckdb_reader_count_v1(duckdb, &readers, &error), &error, 18,
               "DuckDB analytical handle is closed");
  expect_ok("release", tessoradb_runtime_duckdb_release_v1(duckdb, &error), &error);
  expect_error("release twice", tessoradb_runtime_duckdb_release_v1(duckdb, &error), &error, 18,
               "DuckDB analytical handle is invalid or released");
  expect_ok("release restricted", tessoradb_runtime_duckdb_release_v1(locked, &error), &error);
  /* The variable still holds the number of the released handle, so the zero checked next was
     written by this failing call. */
  expect_error("open on closed session",
               tessoradb_runtime_session_open_duckdb_v1(session, &options, &duckdb, &error), &error,
               18, "session handle is closed");
  expect(duckdb == 0, "no handle on failure");
  expect_ok("release session", tessoradb_runtime_session_release_v1(session, &error), &error);
}

static void check_misuse(const char* library) {
  TessoraDbRuntimeErrorV1 error;
  TessoraDbRuntimeDuckDbOptionsV1 options = duckdb_options(library, 2, 0);
  TessoraDbRuntimeDuckDbOptionsV1 missing = duckdb_options("/nonexistent/x.so", 2, 0);
  TessoraDbRuntimeDuckDbOptionsV1 unknown_flags = duckdb_options(library, 2, 2);
  TessoraDbRuntimeDuckDbOptionsV1 too_many = duckdb_options(library, 65, 0);
  TessoraDbRuntimeDuckDbQueryMetricsV1 metrics;
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  uint64_t handle = 99;
  uint32_t readers = 0;

  /* Both the library and the session are wrong here. Code 21 instead of the session's 18 shows
     that the library is tried first. The message text is left open. */
  expect_error("missing library, bad session",
               tessoradb_runtime_session_open_duckdb_v1(12345678, &missing, &handle, &error),
               &error, 21, NULL);
  /* The handle started at 99, so zero proves that the output was written despite the failure. */
  expect(handle == 0, "handle zeroed");
  expect_error("bad session",
               tessoradb_runtime_session_open_duckdb_v1(12345678, &options, &handle, &error),
               &error, 18, "session handle is invalid or released");
  /* The lifecycle check has already released its session, so no session is open at this point.
     Getting the complaint about the options instead shows that they are checked before the session
     is looked up; the reader count of 65 below is one above the limit. */
  expect_error("unknown flags",
               tessoradb_runtime_session_open_duckdb_v1(1, &unknown_flags, &handle, &error), &error,
               18, "DuckDB options contain unknown flags");
  expect_error("reader count",
               tessoradb_runtime_session_open_duckdb_v1(1, &too_many, &handle, &error), &error, 18,
               "DuckDB reader count must be between 1 and 64");
  expect_error("null options", tessoradb_runtime_session_open_duckdb_v1(1, NULL, &handle, &error),
               &error, 18, "DuckDB options are null");
  expect_error("null output", tessoradb_runtime_session_open_duckdb_v1(1, &options, NULL, &error),
               &error, 18, "DuckDB analytical handle output is null");
  /* Zero has a message of its own, apart from that for a nonzero number not in the registry, as
     the next check shows. */
  expect_error("zero handle",
               tessoradb_runtime_duckdb_query_v1(0, text_view("SELECT 1"), &rows, &metrics,
                                                 sizeof(metrics), &error),
               &error, 18, "DuckDB analytical handle must be nonzero");
  expect_error("unknown handle", tessoradb_runtime_duckdb_reader_count_v1(424242, &readers, &error),
               &error, 18, "DuckDB analytical handle is invalid or released");
  expect_error("null rows",
               tessoradb_runtime_duckdb_query_v1(1, text_view("SELECT 1"), NULL, &metrics,
                                                 sizeof(metrics), &error),
               &error, 18, "DuckDB row output is null");
  expect_error("null metrics",
               tessoradb_runtime_duckdb_query_v1(1, text_view("SELECT 1"), &rows, NULL, 64, &error),
               &error, 18, "DuckDB metrics output is null");
  expect_error("zero release", tessoradb_runtime_duckdb_release_v1(0, &error), &error, 18,
               "DuckDB analytical handle must be nonzero");
}

int main(void) {
  const char* library = getenv("TESSORADB_DUCKDB_LIBRARY");
  /* An empty variable counts as unset. Either way the program fails instead of skipping, so a
     missing setup cannot pass for success. */
  if (library == NULL || library[0] == 0) {
    fprintf(stderr, "TESSORADB_DUCKDB_LIBRARY is unset\n");
    return 1;
  }
  /* Must precede the checks, since open_session creates its directory under this base. Returning
     directly is fine up to here because there is nothing to remove yet. */
  if (!make_scratch_base("duckdb")) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  check_options_records();
  /* Runs before the misuse checks, which count on its session having been released. */
  check_queries_and_lifecycle(library);
  check_misuse(library);
  /* Removes the scratch directories and turns the failure count into the exit code, so it has to
     come after the last check. */
  return finish();
}
