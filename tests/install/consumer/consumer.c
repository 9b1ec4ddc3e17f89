/* A program that uses the installed library: it opens a local database in
   the directory it is given, writes a row, reads it back and closes. It is
   valid C11 and C++ (consumer.cpp compiles it as C++). */
#include <stdio.h>
#include <string.h>

#include <tessoradb/tessoradb.h>
#include <tessoradb/tessoradb_version.h>

/* Borrows the caller's bytes: the slice points into value and counts its characters without the
   terminating NUL. The string has to stay alive while the slice is in use, and value may not be
   null because strlen reads it. */
static TessoraDbSliceV1 text(const char* value) {
  TessoraDbSliceV1 slice;
  slice.data = (const uint8_t*)value;
  slice.length = strlen(value);
  return slice;
}

/* Prints before releasing, since the message text is reached through the record. The text is
   counted, not NUL-terminated by contract, so %.*s takes its length as an int. The returned 1
   becomes the exit status of main. */
static int failed(const char* step, TessoraDbErrorV1* error) {
  fprintf(stderr, "%s failed: %.*s\n", step, (int)error->message.length,
          (const char*)error->message.data);
  tessoradb_error_release_v1(error);
  return 1;
}

int main(int argc, char** argv) {
  TessoraDbErrorV1 error;
  TessoraDbExecuteResultV1 executed;
  TessoraDbValueV1 value;
  uint64_t database = 0;
  uint64_t rows = 0;
  if (argc != 2) {
    fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  tessoradb_error_init_v1(&error);
  tessoradb_execute_result_init_v1(&executed);
  tessoradb_value_init_v1(&value);
  if (tessoradb_open_v1(text(argv[1]), 0, NULL, &database, &error) != 0)
    return failed("open", &error);
  /* The || stops at the first failure, so the record still describes the statement that failed. */
  if (tessoradb_database_execute_v1(database, text("CREATE TABLE t(x INTEGER)"), NULL, &executed,
                                    sizeof executed, &error) != 0 ||
      tessoradb_database_execute_v1(database, text("INSERT INTO t VALUES (42)"), NULL, &executed,
                                    sizeof executed, &error) != 0)
    return failed("execute", &error);
  if (tessoradb_database_query_v1(database, text("SELECT x FROM t"), NULL, &rows, &error) != 0)
    return failed("query", &error);
  if (tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error) != 0)
    return failed("read value", &error);
  if (tessoradb_rows_release_v1(rows, &error) != 0 ||
      tessoradb_database_close_v1(database, &error) != 0 ||
      tessoradb_database_release_v1(database, &error) != 0)
    return failed("close", &error);
  /* Checked last: value is a local record, read here after the rows and the database have been
     released. */
  if (value.kind != TESSORADB_VALUE_INTEGER_V1 || value.integer_value != 42) {
    fprintf(stderr, "read back the wrong value\n");
    return 1;
  }
  printf("tessoradb %s (header %s): read back %lld\n", "installed", TESSORADB_VERSION,
         (long long)value.integer_value);
  return 0;
}
