/* Two databases that share one bucket.

   Each database lives in its own local directory, as it would on its own
   device, and both synchronise through a bucket in a third directory. The
   first writes a few notes and synchronises; the second synchronises and
   prints them.

     ./build/examples/two_databases [directory]

   The directory (a new one under /tmp when none is given) receives the
   bucket and the two databases. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tessoradb/tessoradb.h"

static TessoraDbErrorV1 error; /* each call that fails describes why here */

/* Says what failed and what to do about it. */
static int failed(const char* step) {
  fprintf(stderr, "%s failed: %.*s\n  hint: %.*s\n", step, (int)error.message.length,
          (const char*)error.message.data, (int)error.hint.length, (const char*)error.hint.data);
  tessoradb_error_release_v1(&error);
  return 1;
}

/* Runs one call; when it fails, says why and leaves the function with 1. */
#define CHECK(step, call)                 \
  do {                                    \
    if ((call) != 0) return failed(step); \
  } while (0)

static TessoraDbSliceV1 text(const char* value) {
  TessoraDbSliceV1 slice = {(const uint8_t*)value, strlen(value)};
  return slice;
}

/* A database in its own directory that synchronises when asked to. */
static int open_database(const char* directory, const char* name, uint64_t remote,
                         uint64_t* database) {
  char path[512];
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
  snprintf(path, sizeof path, "%s/%s", directory, name);
  CHECK("open", tessoradb_open_v1(text(path), remote, &options, database, &error));
  return 0;
}

static int synchronise(const char* name, uint64_t database) {
  static const char* const outcomes[] = {"", "unchanged", "published", "pulled", "conflict",
                                         "failed"};
  TessoraDbSyncResultV1 result;
  tessoradb_sync_result_init_v1(&result);
  CHECK("sync", tessoradb_database_sync_v1(database, &result, sizeof result, &error));
  printf("%s synchronised: %s\n", name, outcomes[result.outcome]);
  tessoradb_sync_result_release_v1(&result);
  return 0;
}

/* A table and three notes, each body bound to the statement's ?1. */
static int write_notes(uint64_t database) {
  static const char* const notes[] = {"buy milk", "call Ada", "water the plants"};
  TessoraDbExecuteResultV1 result;
  CHECK("create table",
        tessoradb_database_execute_v1(
            database, text("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"),
            NULL, &result, sizeof result, &error));
  for (size_t i = 0; i < sizeof notes / sizeof notes[0]; ++i) {
    TessoraDbBindingV1 body;
    TessoraDbBindingsV1 bindings;
    tessoradb_binding_init_v1(&body);
    body.value.kind = TESSORADB_VALUE_TEXT_V1;
    body.value.data = (const uint8_t*)notes[i];
    body.value.length = strlen(notes[i]);
    tessoradb_bindings_init_v1(&bindings);
    bindings.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
    bindings.items = &body;
    bindings.count = 1;
    CHECK("insert",
          tessoradb_database_execute_v1(database, text("INSERT INTO notes(body) VALUES (?1)"),
                                        &bindings, &result, sizeof result, &error));
  }
  return 0;
}

static int print_notes(uint64_t database) {
  uint64_t rows = 0, count = 0;
  CHECK("query", tessoradb_database_query_v1(
                     database, text("SELECT id, body FROM notes ORDER BY id"), NULL, &rows,
                     &error));
  CHECK("row count", tessoradb_rows_row_count_v1(rows, &count, &error));
  for (uint64_t row = 0; row < count; ++row) {
    TessoraDbValueV1 id, body;
    CHECK("read", tessoradb_rows_value_v1(rows, row, 0, &id, sizeof id, &error));
    CHECK("read", tessoradb_rows_value_v1(rows, row, 1, &body, sizeof body, &error));
    printf("  %lld. %.*s\n", (long long)id.integer_value, (int)body.length,
           (const char*)body.data);
  }
  /* The texts read above belong to the rows and go with them. */
  CHECK("release rows", tessoradb_rows_release_v1(rows, &error));
  return 0;
}

int main(int argc, char** argv) {
  char scratch[] = "/tmp/tessoradb-example-XXXXXX";
  const char* directory = argc > 1 ? argv[1] : mkdtemp(scratch);
  char bucket[512];
  uint64_t remote = 0, first = 0, second = 0;

  if (directory == NULL || (mkdir(directory, 0700) != 0 && errno != EEXIST)) {
    perror("directory");
    return 1;
  }
  snprintf(bucket, sizeof bucket, "%s/bucket", directory);
  tessoradb_error_init_v1(&error);

  /* Two devices would each open a remote over the shared bucket; in one
     process, both databases can use the same one. */
  CHECK("remote", tessoradb_remote_from_directory_v1(text(bucket), NULL, &remote, &error));
  if (open_database(directory, "first", remote, &first) ||
      open_database(directory, "second", remote, &second)) {
    return 1;
  }

  if (write_notes(first) || synchronise("first", first)) return 1;
  if (synchronise("second", second)) return 1;
  printf("second reads:\n");
  if (print_notes(second)) return 1;

  /* Databases close before their remote; every handle is released once. */
  CHECK("close", tessoradb_database_close_v1(first, &error));
  CHECK("close", tessoradb_database_close_v1(second, &error));
  CHECK("close", tessoradb_remote_close_v1(remote, &error));
  CHECK("release", tessoradb_database_release_v1(first, &error));
  CHECK("release", tessoradb_database_release_v1(second, &error));
  CHECK("release", tessoradb_remote_release_v1(remote, &error));
  printf("the bucket and both databases are in %s\n", directory);
  return 0;
}
