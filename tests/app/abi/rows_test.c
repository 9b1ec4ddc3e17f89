/* Revision text and rows handles as a C host uses them: this program
   includes only the public header and links only the shared library. Each
   refusal must answer 1 with its class, code and message, leave its output
   in its initial state, and never crash. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tessoradb/tessoradb.h"

/* Failed checks are counted and do not stop the program, so one run shows them all; main turns the
   count into the exit code. */
static int failures = 0;

static void fail_check(const char* what, const char* detail) {
  fprintf(stderr, "FAILED: %s: %s\n", what, detail);
  ++failures;
}

/* Compares lengths first and skips memcmp for an empty text, because an empty buffer may hold a
   null pointer, which memcmp must not be given. */
static int buffer_equals(const TessoraDbBufferV1* buffer, const char* text) {
  size_t length = strlen(text);
  return buffer->length == length && (length == 0 || memcmp(buffer->data, text, length) == 0);
}

/* Checks a call's answer and record, then releases the record. */
static void expect_failure(const char* what, int32_t status, TessoraDbErrorV1* error,
                           uint32_t error_class, const char* code, const char* message) {
  /* The answer must be exactly 1; another nonzero value counts as a failure too. The record is
     read only through its pointer after the call has returned, so it does not matter in which
     order a caller's arguments are evaluated. */
  if (status != 1) fail_check(what, "did not answer 1");
  if (error->error_class != error_class) fail_check(what, "wrong class");
  if (!buffer_equals(&error->code, code)) fail_check(what, "wrong code");
  if (!buffer_equals(&error->message, message)) {
    fail_check(what, "wrong message");
    /* The precision limits the print to the buffer's length, so the text needs no terminator, and
       a null pointer is replaced by an empty string. */
    fprintf(stderr, "  got: %.*s\n", (int)error->message.length,
            error->message.data == NULL ? "" : (const char*)error->message.data);
  }
  tessoradb_error_release_v1(error);
}

/* Wants both a 0 answer and an error class of 0, so a call that succeeds but leaves an error
   behind is caught. The record is released here as well, which lets callers use one record for
   call after call. */
static void expect_success(const char* what, int32_t status, TessoraDbErrorV1* error) {
  if (status != 0 || error->error_class != 0) {
    fail_check(what, "failed");
    fprintf(stderr, "  message: %.*s\n", (int)error->message.length,
            error->message.data == NULL ? "" : (const char*)error->message.data);
  }
  tessoradb_error_release_v1(error);
}

/* The slice borrows `text` and leaves out the terminator, so the characters must outlive every use
   of the slice. */
static TessoraDbSliceV1 slice_of(const char* text) {
  TessoraDbSliceV1 slice = {(const uint8_t*)text, strlen(text)};
  return slice;
}

static int all_zero(const uint8_t* bytes, size_t length) {
  size_t index;
  for (index = 0; index < length; ++index) {
    if (bytes[index] != 0) return 0;
  }
  return 1;
}

/* ---- Revision text ---------------------------------------------------- */

static const char kLowercase[] =
    "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
/* The same 64 digits as above with some letters in capitals, so both texts must parse to the same
   32 bytes. */
static const char kMixedCase[] =
    "00112233445566778899AaBbCcDdEeFf0123456789ABCDEFfedcba9876543210";

/* One refused parse: the label for failure output, the text to pass and the message expected. The
   slice only borrows its characters. */
typedef struct RevisionRefusal {
  const char* name;
  TessoraDbSliceV1 text;
  const char* message;
} RevisionRefusal;

/* Takes revisions from text to bytes and back, then tries texts that must be refused, and last
   null outputs. The steps share `parsed`, `again` and `text`, so their order matters. */
static void check_revision_text(void) {
  TessoraDbErrorV1 error;
  uint8_t parsed[32];
  uint8_t again[32];
  TessoraDbBufferV1 text = {0, NULL, 0};
  char too_short[64];
  char too_long[66];
  char with_g[65];
  size_t index;

  /* Either case parses to the same bytes; formatting writes lowercase. */
  expect_success("parse lowercase",
                 tessoradb_revision_parse_v1(slice_of(kLowercase), parsed, &error), &error);
  expect_success("parse mixed case",
                 tessoradb_revision_parse_v1(slice_of(kMixedCase), again, &error), &error);
  if (memcmp(parsed, again, 32) != 0) fail_check("parse mixed case", "bytes differ");
  /* Spot checks at known places: two digits make one byte, so digits 30 and 31, "ff", are byte 15,
     and the last two, "10", are byte 31. */
  if (parsed[0] != 0x00 || parsed[1] != 0x11 || parsed[15] != 0xff || parsed[31] != 0x10) {
    fail_check("parse lowercase", "wrong bytes");
  }
  /* Formats the bytes that came from the mixed-case text, so getting the lowercase text back shows
     that the case of the input is not kept. */
  expect_success("format", tessoradb_revision_format_v1(again, &text, &error), &error);
  if (text.token == 0 || !buffer_equals(&text, kLowercase)) fail_check("format", "wrong text");
  if (tessoradb_buffer_release_v1(&text) != 0) fail_check("format", "buffer release failed");

  memset(parsed, 0xab, sizeof parsed);
  expect_success("format 0xab", tessoradb_revision_format_v1(parsed, &text, &error), &error);
  for (index = 0; index < text.length; index += 2) {
    if (text.data[index] != 'a' || text.data[index + 1] != 'b') fail_check("format 0xab", "text");
  }
  /* The loop above would also pass on an empty buffer, so the length needs this check of its own. */
  if (text.length != 64) fail_check("format 0xab", "length");
  /* Hands the library's own buffer back as input, so the buffer may be released only after this
     call. */
  expect_success("parse 0xab back",
                 tessoradb_revision_parse_v1((TessoraDbSliceV1){text.data, text.length}, again,
                                             &error),
                 &error);
  if (memcmp(parsed, again, 32) != 0) fail_check("parse 0xab back", "bytes differ");
  tessoradb_buffer_release_v1(&text);

  /* 63 digits and a terminator, so slice_of measures 63, one short; the next array measures 65,
     one too many. */
  memcpy(too_short, kLowercase, 63);
  too_short[63] = '\0';
  memcpy(too_long, kLowercase, 64);
  too_long[64] = '0';
  too_long[65] = '\0';
  memcpy(with_g, kLowercase, 65);
  /* Copying 65 bytes above brought the terminator along, so the length is still 64 and only the
     character is wrong. Index 40 is in the 21st byte, so 20 good pairs come before it, and none of
     them may show in the output. */
  with_g[40] = 'g';
  {
    /* Null data is judged together with its length: with length 0 it is an empty text of the wrong
       length, and with length 64 it is a null pointer error. */
    const RevisionRefusal refusals[] = {
        {"63 characters", slice_of(too_short),
         "revision must contain exactly 64 hexadecimal characters"},
        {"65 characters", slice_of(too_long),
         "revision must contain exactly 64 hexadecimal characters"},
        {"empty text", {NULL, 0}, "revision must contain exactly 64 hexadecimal characters"},
        {"a g", slice_of(with_g), "revision contains a non-hexadecimal character"},
        {"null data", {NULL, 64}, "revision data is null for a nonempty slice"},
    };
    for (index = 0; index < sizeof refusals / sizeof refusals[0]; ++index) {
      /* Filled with a nonzero pattern before each call, so zeros afterwards must have been written
         by the refused parse. */
      memset(parsed, 0x5a, sizeof parsed);
      expect_failure(refusals[index].name,
                     tessoradb_revision_parse_v1(refusals[index].text, parsed, &error), &error, 1,
                     "invalid_argument", refusals[index].message);
      if (!all_zero(parsed, sizeof parsed)) fail_check(refusals[index].name, "output not zero");
    }
  }
  expect_failure("parse into null",
                 tessoradb_revision_parse_v1(slice_of(kLowercase), NULL, &error), &error, 1,
                 "invalid_argument", "revision output is null");
  expect_failure("format null revision", tessoradb_revision_format_v1(NULL, &text, &error),
                 &error, 1, "invalid_argument", "revision or text output is null");
  expect_failure("format into null", tessoradb_revision_format_v1(parsed, NULL, &error), &error,
                 1, "invalid_argument", "revision or text output is null");
}

/* ---- Rows handles ------------------------------------------------------ */

/* No handle here was ever registered: every family of refusal a host meets
   before a result exists, and a release repeated on the same number. */
static void check_rows_refusals(void) {
  /* A number close to the top of the range, which no call in this program has been given as a
     handle. */
  const uint64_t unknown = UINT64_MAX - 1;
  TessoraDbErrorV1 error;
  TessoraDbValueV1 value;
  TessoraDbSliceV1 name = {(const uint8_t*)"x", 1};
  uint64_t count = 5;
  int round;

  expect_failure("row count of 0", tessoradb_rows_row_count_v1(0, &count, &error), &error, 1,
                 "invalid_argument", "rows handle must be nonzero");
  /* The count began as 5, so 0 here shows that the output is reset even when the handle is
     refused. */
  if (count != 0) fail_check("row count of 0", "count not reset");
  expect_failure("column count of unknown",
                 tessoradb_rows_column_count_v1(unknown, 0, &count, &error), &error, 1,
                 "invalid_argument", "rows handle is invalid or released");
  expect_failure("name of unknown", tessoradb_rows_column_name_v1(unknown, 0, &name, &error),
                 &error, 1, "invalid_argument", "rows handle is invalid or released");
  if (name.data != NULL || name.length != 0) fail_check("name of unknown", "slice not reset");
  /* The handle is unknown as well, but the message names the null output, so outputs are checked
     before handles. The two value calls below show the same for a null record and for a wrong
     size. */
  expect_failure("name count into null",
                 tessoradb_rows_column_name_count_v1(unknown, NULL, &error), &error, 1,
                 "invalid_argument", "column name count output is null");
  expect_failure("value into null", tessoradb_rows_value_v1(unknown, 0, 0, NULL, 48, &error),
                 &error, 1, "invalid_argument", "SQL value output is null");
  expect_failure("value of short size",
                 tessoradb_rows_value_v1(unknown, 0, 0, &value, 40, &error), &error, 1,
                 "invalid_argument", "SQL value output has the wrong structure size");
  expect_failure("value of unknown",
                 tessoradb_rows_value_v1(unknown, 0, 0, &value, sizeof value, &error), &error, 1,
                 "invalid_argument", "rows handle is invalid or released");
  /* With the right size, the record is set to the null value, kind 1, before the unknown handle is
     refused, so a host never reads leftover bytes from it. */
  if (value.size != 48 || value.kind != 1) fail_check("value of unknown", "record not null");
  /* The second round must answer just like the first: a refused release leaves nothing behind that
     changes the next one. */
  for (round = 0; round < 2; ++round) {
    expect_failure("release of unknown", tessoradb_rows_release_v1(unknown, &error), &error, 1,
                   "invalid_argument", "rows handle is invalid or released");
  }
  /* Zero gets no message of its own here, unlike in the row count call above. */
  expect_failure("release of 0", tessoradb_rows_release_v1(0, &error), &error, 1,
                 "invalid_argument", "rows handle is invalid or released");
}

int main(void) {
  check_revision_text();
  check_rows_refusals();
  /* Both groups have run by now whatever failed in them, and any failure makes the exit code 1 for
     the test runner. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
