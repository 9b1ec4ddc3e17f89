/* What the C host programs share: a failure count, the check of an export's
   code and message (which also gives the message back), scratch directories
   under one base removed at the end, and open options over a root. Static
   inline, so each program takes only what it uses. */
#ifndef TESSORADB_TESTS_C_HOST_CHECKS_H
#define TESSORADB_TESTS_C_HOST_CHECKS_H

#include <ftw.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tessoradb/tessoradb_runtime.h"

static int failures = 0;

static inline void fail_check(const char* what, const char* detail) {
  fprintf(stderr, "FAILED: %s: %s\n", what, detail);
  ++failures;
}

static inline int message_is(const TessoraDbRuntimeErrorV1* error, const char* text) {
  size_t length = strlen(text);
  return error->message.length == length && error->message.data != NULL &&
         memcmp(error->message.data, text, length) == 0;
}

/* A call that must succeed; its message is printed and given back when it
   does not. */
static inline int expect_ok(const char* what, int32_t code, TessoraDbRuntimeErrorV1* error) {
  if (code == 0) return 1;
  fprintf(stderr, "%s: code %d, message %.*s\n", what, (int)code, (int)error->message.length,
          error->message.data != NULL ? (const char*)error->message.data : "");
  fail_check(what, "refused");
  tessoradb_runtime_buffer_release_v1(error->message.token, NULL);
  tessoradb_runtime_error_init_v1(error);
  return 0;
}

/* Checks code and text (NULL: any text), then gives the message back. */
static inline void expect_error(const char* what, int32_t code, TessoraDbRuntimeErrorV1* error,
                                int32_t expected_code, const char* text) {
  if (code != expected_code || error->code != expected_code) {
    fprintf(stderr, "%s: code %d, message %.*s\n", what, (int)code, (int)error->message.length,
            error->message.data != NULL ? (const char*)error->message.data : "");
    fail_check(what, "unexpected code");
  } else if (text != NULL && !message_is(error, text)) {
    fprintf(stderr, "%s: message %.*s\n", what, (int)error->message.length,
            (const char*)error->message.data);
    fail_check(what, "unexpected message");
  }
  tessoradb_runtime_buffer_release_v1(error->message.token, NULL);
  tessoradb_runtime_error_init_v1(error);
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

static inline void remove_scratch_base(void) {
  nftw(scratch_base, remove_scratch_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* A new empty directory; its path lives until the next call. */
static inline const char* new_root(char* path, size_t size) {
  snprintf(path, size, "%s/root%d", scratch_base, scratch_count++);
  if (mkdir(path, 0700) != 0) fail_check("scratch directory", path);
  return path;
}

static inline TessoraDbRuntimeOpenOptionsV1 open_options(const char* root) {
  TessoraDbRuntimeOpenOptionsV1 options;
  tessoradb_runtime_open_options_init_v1(&options);
  options.root_data = root;
  options.root_length = strlen(root);
  options.client_id_data = "c-host";
  options.client_id_length = 6;
  return options;
}

/* One misuse: the call, made once with an error record and once without. */
typedef struct MisuseRow {
  const char* name;
  int32_t (*call)(TessoraDbRuntimeErrorV1* error);
  const char* message;
} MisuseRow;

/* Each row answers code 18 with its message, and 18 again without a record;
   `context` follows the row's name in reports. */
static inline void check_misuse_rows(const MisuseRow* rows, size_t count, const char* context) {
  size_t row;
  for (row = 0; row < count; ++row) {
    const MisuseRow* r = &rows[row];
    char what[200];
    TessoraDbRuntimeErrorV1 error;
    snprintf(what, sizeof(what), "%s%s", r->name, context);
    memset(&error, 0xAA, sizeof(error));
    expect_error(what, r->call(&error), &error, 18, r->message);
    if (r->call(NULL) != 18) fail_check(what, "code without a record is not 18");
  }
}

/* The program's verdict, after the scratch base is gone. */
static inline int finish(void) {
  remove_scratch_base();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}

#endif
