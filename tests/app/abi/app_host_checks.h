/* What the application interface's C host programs share: a failure count,
   the checks of an export's answer against its error record (code, message
   and class read back from the record, which is released afterwards),
   scratch directories under one base removed at the end, and slices of C
   strings. Static inline, so each program takes only what it uses. */
#ifndef TESSORADB_TESTS_APP_HOST_CHECKS_H
#define TESSORADB_TESTS_APP_HOST_CHECKS_H

#include <ftw.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tessoradb/tessoradb.h"

/* TessoraDbErrorV1.error_class for each class a failure can have. */
#define CALLER TESSORADB_ERROR_CLASS_CALLER_V1
#define RETRY TESSORADB_ERROR_CLASS_RETRY_V1
#define ENVIRONMENT TESSORADB_ERROR_CLASS_ENVIRONMENT_V1
#define INTERNAL TESSORADB_ERROR_CLASS_INTERNAL_V1

static int failures = 0;

static inline void fail_check(const char* what, const char* detail) {
  fprintf(stderr, "FAILED: %s: %s\n", what, detail);
  ++failures;
}

static inline int buffer_is(const TessoraDbBufferV1* buffer, const char* text) {
  size_t length = strlen(text);
  return buffer->length == length && (length == 0 || (buffer->data != NULL &&
                                                      memcmp(buffer->data, text, length) == 0));
}

static inline void print_error(const char* what, const TessoraDbErrorV1* error) {
  fprintf(stderr, "%s: class %u, code %.*s, message %.*s\n", what, (unsigned)error->error_class,
          (int)error->code.length, error->code.data != NULL ? (const char*)error->code.data : "",
          (int)error->message.length,
          error->message.data != NULL ? (const char*)error->message.data : "");
}

static inline TessoraDbSliceV1 text_slice(const char* text) {
  TessoraDbSliceV1 slice;
  slice.data = (const uint8_t*)text;
  slice.length = strlen(text);
  return slice;
}

/* A call that must succeed; its error is printed when it does not. The
   record is released either way. Gives 1 on success. */
static inline int expect_ok(const char* what, int32_t code, TessoraDbErrorV1* error) {
  int ok = code == 0 && error->error_class == 0;
  if (!ok) {
    print_error(what, error);
    fail_check(what, "refused");
  }
  tessoradb_error_release_v1(error);
  return ok;
}

/* A call that must fail with the given class, code and message (NULL: any
   message) and a hint; the record is released afterwards. */
static inline void expect_failure(const char* what, int32_t code, TessoraDbErrorV1* error,
                                  uint32_t error_class, const char* error_code,
                                  const char* message) {
  if (code != 1) {
    fail_check(what, "did not answer 1");
  } else if (error->size != 96 || error->version != 1 || error->error_class != error_class ||
             !buffer_is(&error->code, error_code) ||
             (message != NULL && !buffer_is(&error->message, message)) ||
             error->hint.length == 0) {
    print_error(what, error);
    fail_check(what, "unexpected error record");
  }
  if (tessoradb_error_release_v1(error) != 0) fail_check(what, "error record release");
}

/* One misuse: the call, made once with an error record and once without. */
typedef struct MisuseRow {
  const char* name;
  int32_t (*call)(TessoraDbErrorV1* error);
  uint32_t error_class;
  const char* code;
  const char* message;
} MisuseRow;

/* Each row answers 1 with its class, code and message in the record (a
   record full of garbage is overwritten), and 1 again without a record. */
static inline void check_misuse_rows(const MisuseRow* rows, size_t count) {
  size_t row;
  for (row = 0; row < count; ++row) {
    const MisuseRow* r = &rows[row];
    TessoraDbErrorV1 error;
    memset(&error, 0xAA, sizeof(error));
    expect_failure(r->name, r->call(&error), &error, r->error_class, r->code, r->message);
    if (r->call(NULL) != 1) fail_check(r->name, "did not answer 1 without a record");
  }
}

static char scratch_base[256];
static int scratch_count = 0;

static inline int remove_scratch_entry(const char* path, const struct stat* info, int flag,
                                       struct FTW* ftw) {
  (void)info, (void)flag, (void)ftw;
  return remove(path);
}

/* The base directory, named after `label`; 0 when none could be made. */
static inline int make_scratch_base(const char* label) {
  const char* tmp = getenv("TMPDIR");
  snprintf(scratch_base, sizeof(scratch_base), "%s/tdb-%s-XXXXXX",
           tmp != NULL && tmp[0] != 0 ? tmp : "/tmp", label);
  return mkdtemp(scratch_base) != NULL;
}

/* A fresh path under the base, not yet made; `make` 1 makes it a directory. */
static inline const char* scratch_path(char* path, size_t size, int make) {
  snprintf(path, size, "%s/path%d", scratch_base, scratch_count++);
  if (make && mkdir(path, 0700) != 0) fail_check("scratch directory", path);
  return path;
}

/* The program's verdict, after the scratch base is gone. */
static inline int finish(const char* program) {
  nftw(scratch_base, remove_scratch_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) {
    fprintf(stderr, "%s: %d check(s) failed\n", program, failures);
    return 1;
  }
  printf("%s: all checks passed\n", program);
  return 0;
}

#endif
