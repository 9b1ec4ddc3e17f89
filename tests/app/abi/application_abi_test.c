/* The application interface as a C host sees it: this program includes only
   the public header and links only the shared library. It checks every
   record's size and init function against the byte layout a host relies
   on, the release helpers of errors, buffers and result records, and runs
   the table of interface misuse, where each row must answer 1 with its
   class, code and text, and never crash. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tessoradb/tessoradb.h"

/* Runs groups of checks that share nothing but this failure count, which main turns into the exit
   status. Layout comes first, comparing the library's sizes, the compiler's view of the header and
   literal numbers, then the exact bytes each init writes. The release checks then take records and
   buffers through states in a fixed order: empty, filled, altered, released, released again. Where
   a test needs a filled record it provokes a real failing call, so the buffers inside are ones the
   library handed out. The misuse table comes last and relies on the release behaviour checked
   before it. */
static int failures = 0;

/* Reports and counts a failure without stopping, so one run shows all mismatches. Code after a
   failed check therefore still runs and must cope with a record in an unexpected state. */
static void fail_check(const char* what, const char* detail) {
  fprintf(stderr, "FAILED: %s: %s\n", what, detail);
  ++failures;
}

/* ---- Sizes ------------------------------------------------------------ */

typedef struct SizeRow {
  const char* name;
  uint32_t (*size)(void);
  /* The size this program's compiler gives the struct, from sizeof. */
  size_t expected;
  /* The literal size from the table, independent of the header. */
  size_t bytes;
} SizeRow;

/* Pastes the short name into the export's name and turns it into the label, so error becomes
   tessoradb_error_size_v1 and "error". The short name must therefore match the export exactly, or
   the program does not build. */
#define SIZE_ROW(name, type, bytes) {#name, tessoradb_##name##_size_v1, sizeof(type), bytes}

static const SizeRow size_rows[] = {
    SIZE_ROW(error, TessoraDbErrorV1, 96),
    SIZE_ROW(value, TessoraDbValueV1, 48),
    SIZE_ROW(binding, TessoraDbBindingV1, 72),
    SIZE_ROW(bindings, TessoraDbBindingsV1, 24),
    SIZE_ROW(open_options, TessoraDbOpenOptionsV1, 240),
    SIZE_ROW(sync_policy, TessoraDbSyncPolicyV1, 48),
    SIZE_ROW(connection_options, TessoraDbConnectionOptionsV1, 64),
    SIZE_ROW(remote_options, TessoraDbRemoteOptionsV1, 40),
    SIZE_ROW(retention_policy, TessoraDbRetentionPolicyV1, 24),
    SIZE_ROW(reencrypt_options, TessoraDbReencryptOptionsV1, 104),
    SIZE_ROW(execute_result, TessoraDbExecuteResultV1, 24),
    SIZE_ROW(checkpoint_result, TessoraDbCheckpointResultV1, 16),
    SIZE_ROW(statement_admission, TessoraDbStatementAdmissionV1, 16),
    SIZE_ROW(database_status, TessoraDbDatabaseStatusV1, 128),
    SIZE_ROW(connection_status, TessoraDbConnectionStatusV1, 328),
    SIZE_ROW(snapshot_status, TessoraDbSnapshotStatusV1, 48),
    SIZE_ROW(remote_status, TessoraDbRemoteStatusV1, 32),
    SIZE_ROW(collection_report, TessoraDbCollectionReportV1, 104),
    SIZE_ROW(key_rotation_report, TessoraDbKeyRotationReportV1, 152),
    SIZE_ROW(sync_result, TessoraDbSyncResultV1, 184),
    SIZE_ROW(conflict_resolution, TessoraDbConflictResolutionV1, 72),
};

/* Offsets a host hard-codes, checked against the structs it compiles. */
typedef struct OffsetRow {
  const char* name;
  size_t actual;
  size_t expected;
} OffsetRow;

/* Builds the label from the type and field, for example "TessoraDbErrorV1.code", whose offsetof
   must be 24. */
#define OFFSET_ROW(type, field, offset) {#type "." #field, offsetof(type, field), offset}

static const OffsetRow offset_rows[] = {
    OFFSET_ROW(TessoraDbErrorV1, error_class, 8),
    OFFSET_ROW(TessoraDbErrorV1, code, 24),
    OFFSET_ROW(TessoraDbErrorV1, message, 48),
    OFFSET_ROW(TessoraDbErrorV1, hint, 72),
    OFFSET_ROW(TessoraDbValueV1, data, 32),
    OFFSET_ROW(TessoraDbBindingV1, value, 24),
    OFFSET_ROW(TessoraDbBindingsV1, count, 16),
    OFFSET_ROW(TessoraDbOpenOptionsV1, sync_policy, 80),
    OFFSET_ROW(TessoraDbOpenOptionsV1, connection, 128),
    OFFSET_ROW(TessoraDbOpenOptionsV1, on_sync, 192),
    OFFSET_ROW(TessoraDbOpenOptionsV1, analytical_engine, 224),
    OFFSET_ROW(TessoraDbRemoteOptionsV1, retention, 16),
    OFFSET_ROW(TessoraDbReencryptOptionsV1, revision, 72),
    OFFSET_ROW(TessoraDbDatabaseStatusV1, conflict_revision, 96),
    OFFSET_ROW(TessoraDbConnectionStatusV1, checkpoint, 24),
    OFFSET_ROW(TessoraDbConnectionStatusV1, prefetch, 136),
    OFFSET_ROW(TessoraDbCollectionReportV1, deleted_objects, 96),
    OFFSET_ROW(TessoraDbKeyRotationReportV1, piece_count, 144),
    OFFSET_ROW(TessoraDbSyncResultV1, text, 64),
    OFFSET_ROW(TessoraDbSyncResultV1, error, 88),
    OFFSET_ROW(TessoraDbConflictResolutionV1, third_transaction_ids, 64),
};

/* Walks both tables. Their lengths come from sizeof, so a new row is picked up without changing a
   count here. */
static void check_sizes(void) {
  size_t i;
  for (i = 0; i < sizeof(size_rows) / sizeof(size_rows[0]); ++i) {
    /* Two comparisons tie all three sizes together: for error, the export must equal sizeof, and
       sizeof must equal 96. A failure names the record but not which of the two differed. */
    if (size_rows[i].size() != size_rows[i].expected || size_rows[i].expected != size_rows[i].bytes) {
      fail_check("size", size_rows[i].name);
    }
  }
  for (i = 0; i < sizeof(offset_rows) / sizeof(offset_rows[0]); ++i) {
    if (offset_rows[i].actual != offset_rows[i].expected) fail_check("offset", offset_rows[i].name);
  }
}

/* ---- Init images ------------------------------------------------------ */

/* A field the init must write besides the size: little-endian bytes. */
typedef struct Field {
  uint32_t offset;
  uint32_t width;
  uint64_t value;
} Field;

/* kLargestRecord sizes the buffers in check_init_images and equals the connection_status row's
   328. A larger record needs it raised, or the checks would write past those buffers. */
enum { kMaxFields = 24, kLargestRecord = 328 };

/* The expected image of one record after its init. The size is kept apart from the fields because
   each image starts with it; a row whose fields are just {0, 0, 0} expects the size and zeros
   after it. */
typedef struct InitRow {
  const char* name;
  void (*init)(void* record);
  uint32_t size;
  /* Unlisted entries are zero-filled by C, which supplies the terminator. A row may list at most
     23 fields, because with all 24 used the loop in check_init_images would find no zero width and
     read past the array. */
  Field fields[kMaxFields]; /* ends at the first zero width */
} InitRow;

/* Gives every init the same void* signature so that one table can hold them. Calling the exports
   through a cast function pointer of another type would be undefined behaviour in C, so each
   wrapper casts the argument instead. */
#define INIT_WRAPPER(name, type) \
  static void init_##name(void* record) { tessoradb_##name##_init_v1((type*)record); }

INIT_WRAPPER(error, TessoraDbErrorV1)
INIT_WRAPPER(value, TessoraDbValueV1)
INIT_WRAPPER(binding, TessoraDbBindingV1)
INIT_WRAPPER(bindings, TessoraDbBindingsV1)
INIT_WRAPPER(open_options, TessoraDbOpenOptionsV1)
INIT_WRAPPER(sync_policy, TessoraDbSyncPolicyV1)
INIT_WRAPPER(connection_options, TessoraDbConnectionOptionsV1)
INIT_WRAPPER(remote_options, TessoraDbRemoteOptionsV1)
INIT_WRAPPER(retention_policy, TessoraDbRetentionPolicyV1)
INIT_WRAPPER(reencrypt_options, TessoraDbReencryptOptionsV1)
INIT_WRAPPER(execute_result, TessoraDbExecuteResultV1)
INIT_WRAPPER(checkpoint_result, TessoraDbCheckpointResultV1)
INIT_WRAPPER(statement_admission, TessoraDbStatementAdmissionV1)
INIT_WRAPPER(database_status, TessoraDbDatabaseStatusV1)
INIT_WRAPPER(connection_status, TessoraDbConnectionStatusV1)
INIT_WRAPPER(snapshot_status, TessoraDbSnapshotStatusV1)
INIT_WRAPPER(remote_status, TessoraDbRemoteStatusV1)
INIT_WRAPPER(collection_report, TessoraDbCollectionReportV1)
INIT_WRAPPER(key_rotation_report, TessoraDbKeyRotationReportV1)
INIT_WRAPPER(sync_result, TessoraDbSyncResultV1)
INIT_WRAPPER(conflict_resolution, TessoraDbConflictResolutionV1)

#define MIB (UINT64_C(1) << 20)

/* Offsets and values as a host reads them, independent of the structs. */
static const InitRow init_rows[] = {
    {"error", init_error, 96, {{4, 4, 1}}},
    {"value", init_value, 48, {{4, 4, 1}}},
    {"binding", init_binding, 72, {{24, 4, 48}, {28, 4, 1}}},
    {"bindings", init_bindings, 24, {{4, 4, 1}}},
    {"open_options",
     init_open_options,
     240,
     {{8, 8, UINT64_C(1) << 30},
      {16, 8, 10 * MIB},
      {24, 8, 256 * MIB},
      {80, 4, 48},
      {84, 4, 1},
      {88, 8, 30},
      {96, 8, 200},
      {104, 8, 1000},
      {112, 8, 250},
      {120, 8, 30000},
      {128, 4, 64},
      {132, 4, 1},
      {136, 4, 1},
      {144, 8, 5000},
      {152, 8, 1000000},
      {168, 8, 64 * MIB},
      {176, 8, 64 * MIB},
      {184, 8, 128 * MIB}}},
    {"sync_policy",
     init_sync_policy,
     48,
     {{4, 4, 1}, {8, 8, 30}, {16, 8, 200}, {24, 8, 1000}, {32, 8, 250}, {40, 8, 30000}}},
    {"connection_options",
     init_connection_options,
     64,
     {{4, 4, 1},
      {8, 4, 1},
      {16, 8, 5000},
      {24, 8, 1000000},
      {40, 8, 64 * MIB},
      {48, 8, 64 * MIB},
      {56, 8, 128 * MIB}}},
    {"remote_options",
     init_remote_options,
     40,
     {{4, 4, 1}, {8, 4, 32}, {12, 4, 16}, {16, 4, 24}, {24, 8, 10}, {32, 8, 20}}},
    {"retention_policy", init_retention_policy, 24, {{8, 8, 10}, {16, 8, 20}}},
    {"reencrypt_options", init_reencrypt_options, 104, {{0, 0, 0}}},
    {"execute_result", init_execute_result, 24, {{0, 0, 0}}},
    {"checkpoint_result", init_checkpoint_result, 16, {{0, 0, 0}}},
    {"statement_admission", init_statement_admission, 16, {{0, 0, 0}}},
    {"database_status", init_database_status, 128, {{0, 0, 0}}},
    {"connection_status",
     init_connection_status,
     328,
     {{24, 4, 112}, {28, 4, 1}, {136, 4, 192}, {140, 4, 1}}},
    {"snapshot_status", init_snapshot_status, 48, {{0, 0, 0}}},
    {"remote_status", init_remote_status, 32, {{0, 0, 0}}},
    {"collection_report", init_collection_report, 104, {{0, 0, 0}}},
    {"key_rotation_report", init_key_rotation_report, 152, {{0, 0, 0}}},
    {"sync_result", init_sync_result, 184, {{88, 4, 96}, {92, 4, 1}}},
    {"conflict_resolution", init_conflict_resolution, 72, {{0, 0, 0}}},
};

/* Writes the value lowest byte first with shifts, so the image does not depend on the byte order
   of the machine building it. With offset 8, width 8 and value 1 << 30, byte 3 is 0x40 and lands
   at image[11], and the other seven are zero. */
static void put_le(uint8_t* image, uint32_t offset, uint32_t width, uint64_t value) {
  uint32_t i;
  for (i = 0; i < width; ++i) image[offset + i] = (uint8_t)(value >> (8 * i));
}

/* Builds each record's expected bytes by hand, runs the init over garbage and compares the two
   byte for byte. Padding and reserved bytes are compared too, so an init that leaves one of them
   unset fails. */
static void check_init_images(void) {
  size_t row;
  for (row = 0; row < sizeof(init_rows) / sizeof(init_rows[0]); ++row) {
    const InitRow* r = &init_rows[row];
    /* One byte past the record shows an init that writes too far. */
    uint64_t storage[(kLargestRecord + 8) / 8 + 1];
    /* The storage is an array of uint64_t so that the record starts aligned for 64-bit members,
       which a plain byte array would not promise. */
    uint8_t* record = (uint8_t*)storage;
    uint8_t expected[kLargestRecord + 1];
    const Field* field;

    memset(expected, 0, sizeof(expected));
    /* The record's own size is the 32-bit value at offset 0 in every image. */
    put_le(expected, 0, 4, r->size);
    for (field = r->fields; field->width != 0; ++field) {
      put_le(expected, field->offset, field->width, field->value);
    }
    /* The guard byte after the record must keep the fill pattern. For a 96-byte record that is
       index 96, which the comparison reaches by covering size + 1 bytes. */
    expected[r->size] = 0xAA;

    /* A non-zero fill is needed here: over zeroed memory, an init that skipped a zero field would
       still match. */
    memset(storage, 0xAA, sizeof(storage));
    r->init(record);
    if (memcmp(record, expected, r->size + 1) != 0) fail_check("init image", r->name);

    /* Nothing is compared for the null call; an init that wrote through the pointer would crash
       the program. */
    r->init(NULL); /* ignored */
  }
}

/* ---- Error records and buffers ----------------------------------------- */

static int buffer_is(const TessoraDbBufferV1* buffer, const char* text) {
  size_t length = strlen(text);
  return buffer->length == length && buffer->token != 0 && buffer->data != NULL &&
         memcmp(buffer->data, text, length) == 0;
}

/* Empty means the state after init, not all zeros: size 96, version 1 and zero everywhere else.
   Clearing the whole struct before setting the two fields makes padding comparable with memcmp. */
static int is_empty_error(const TessoraDbErrorV1* error) {
  TessoraDbErrorV1 empty;
  memset(&empty, 0, sizeof(empty));
  empty.size = 96;
  empty.version = 1;
  return memcmp(error, &empty, sizeof(empty)) == 0;
}

/* A failing call's record: the string-list count without an output. */
static void fill_error(TessoraDbErrorV1* error) {
  /* The garbage shows that the failing call overwrites the record without reading it. It also
     wipes any tokens already there, so callers must release a filled record before passing it in
     again. */
  memset(error, 0xAA, sizeof(*error));
  /* The null output is what makes this fail, since counting list 0 with a valid output succeeds,
     as check_empty_string_list shows. */
  if (tessoradb_string_list_count_v1(0, NULL, error) != 1) fail_check("fill_error", "succeeded");
}

/* The probe must answer 0 here because the program has so far only asked for sizes and run inits,
   so no storage callback can be active. */
static void check_versions_and_probe(void) {
  if (tessoradb_application_abi_version_v1() != 1) fail_check("version", "application ABI");
  if (tessoradb_c_sdk_version_v1() != 1) fail_check("version", "C SDK");
  if (tessoradb_internal_storage_callback_active_v1() != 0) fail_check("probe", "active");
}

/* Carries one record through a chain of states, each step starting from what the last one left.
   Reordering the steps or dropping a restore changes what the later ones test. */
static void check_error_release(void) {
  TessoraDbErrorV1 error;
  TessoraDbErrorV1 before;
  TessoraDbBufferV1 message;

  if (tessoradb_error_release_v1(NULL) != 0) fail_check("error release", "null");

  tessoradb_error_init_v1(&error);
  if (tessoradb_error_release_v1(&error) != 0) fail_check("error release", "empty record");

  fill_error(&error);
  if (error.error_class != 1 || !buffer_is(&error.code, "invalid_argument") ||
      !buffer_is(&error.message, "string-list count output is null") ||
      !buffer_is(&error.hint, "Pass a writable count output and retry.") || error.reserved0 != 0 ||
      error.reserved1 != 0) {
    fail_check("error record", "contents");
  }
  /* Release returns the record to its initialised state, not to zeros. That is why the second
     release below finds a valid empty record and succeeds. */
  if (tessoradb_error_release_v1(&error) != 0 || !is_empty_error(&error)) {
    fail_check("error release", "filled record");
  }
  if (tessoradb_error_release_v1(&error) != 0) fail_check("error release", "second release");

  /* A record of another size or version is left as it is. */
  fill_error(&error);
  error.size = 95;
  /* Copied after the size is changed, so the comparison expects the altered size to survive along
     with the tokens and pointers. */
  before = error;
  if (tessoradb_error_release_v1(&error) != 1 || memcmp(&error, &before, sizeof(error)) != 0) {
    fail_check("error release", "size 95");
  }
  /* The size is put right again so that the version is the only reason left to refuse. */
  error.size = 96;
  error.version = 2;
  before = error;
  if (tessoradb_error_release_v1(&error) != 1 || memcmp(&error, &before, sizeof(error)) != 0) {
    fail_check("error release", "version 2");
  }
  /* With both header fields valid the record can be released once more. Its buffers are still
     live, because the two refused releases left them alone. */
  error.version = 1;

  /* A buffer released on its own: the record's later release reports it,
     releases the other two and is emptied all the same. */
  message = error.message;
  if (tessoradb_buffer_release_v1(&message) != 0 || message.token != 0 || message.data != NULL ||
      message.length != 0) {
    fail_check("buffer release", "live buffer");
  }
  if (tessoradb_error_release_v1(&error) != 1 || !is_empty_error(&error)) {
    fail_check("error release", "released message");
  }

  /* Token 0 with bytes counts as a failure; the record is still emptied. */
  tessoradb_error_init_v1(&error);
  /* Only the length is set; the token and data stay as init left them, a combination no real
     buffer has. */
  error.hint.length = 3;
  if (tessoradb_error_release_v1(&error) != 1 || !is_empty_error(&error)) {
    fail_check("error release", "token 0 with a length");
  }
}

/* Covers buffers the library never handed out. Release goes by the token, and the caller's struct
   is cleared even when the answer is 1. */
static void check_buffer_release(void) {
  TessoraDbBufferV1 buffer;
  /* Static storage that the library does not own: a release that freed the data pointer instead of
     looking up the token would corrupt the heap or crash. */
  static const uint8_t byte = 1;

  if (tessoradb_buffer_release_v1(NULL) != 0) fail_check("buffer release", "null");
  memset(&buffer, 0, sizeof(buffer));
  if (tessoradb_buffer_release_v1(&buffer) != 0) fail_check("buffer release", "empty");

  buffer.token = UINT64_MAX - 7;
  buffer.data = &byte;
  buffer.length = 1;
  if (tessoradb_buffer_release_v1(&buffer) != 1 || buffer.token != 0 || buffer.data != NULL ||
      buffer.length != 0) {
    fail_check("buffer release", "unregistered token");
  }
  if (tessoradb_buffer_release_v1(&buffer) != 0) fail_check("buffer release", "zeroed again");

  /* The buffer was just cleared, so the pointer is now the only non-zero member, which is enough
     to make the release answer 1. */
  buffer.data = &byte;
  if (tessoradb_buffer_release_v1(&buffer) != 1 || buffer.data != NULL) {
    fail_check("buffer release", "token 0 with data");
  }
}

/* ---- Result records ------------------------------------------------------ */

static void check_result_releases(void) {
  TessoraDbSyncResultV1 result;
  TessoraDbSyncResultV1 before;
  TessoraDbConflictResolutionV1 resolution;
  TessoraDbConflictResolutionV1 resolution_before;

  if (tessoradb_sync_result_release_v1(NULL) != 0) fail_check("sync result release", "null");
  tessoradb_sync_result_init_v1(&result);
  if (tessoradb_sync_result_release_v1(&result) != 0) fail_check("sync result release", "initial");
  if (tessoradb_sync_result_release_v1(&result) != 0) fail_check("sync result release", "twice");

  /* A failed outcome's error released through the embedded record first. */
  fill_error(&result.error);
  result.outcome = TESSORADB_SYNC_FAILED_V1;
  if (tessoradb_error_release_v1(&result.error) != 0) fail_check("embedded error", "release");
  /* The embedded error is already back in its empty state, so releasing the whole result adds no
     failure, and the outcome returns to 0. */
  if (tessoradb_sync_result_release_v1(&result) != 0 || result.outcome != 0) {
    fail_check("sync result release", "after the embedded release");
  }

  /* Filled again, this time without a separate release. The outcome is 0 by now, so the error must
     be released whatever the outcome says. */
  fill_error(&result.error);
  if (tessoradb_sync_result_release_v1(&result) != 0 || !is_empty_error(&result.error)) {
    fail_check("sync result release", "embedded error");
  }

  result.size = 180;
  /* A handle that is not registered, set before the refused release so that the comparison also
     shows that the list field was left alone. */
  result.first_list = 12345;
  before = result;
  if (tessoradb_sync_result_release_v1(&result) != 1 || memcmp(&result, &before, sizeof(result)) != 0) {
    fail_check("sync result release", "size 180");
  }
  result.size = 184;
  /* With the size right the release goes ahead: it answers 1 for the unknown handle but still
     clears the field, so no stale handle remains in the record. */
  if (tessoradb_sync_result_release_v1(&result) != 1 || result.first_list != 0) {
    fail_check("sync result release", "unregistered list");
  }

  if (tessoradb_conflict_resolution_release_v1(NULL) != 0) fail_check("resolution release", "null");
  tessoradb_conflict_resolution_init_v1(&resolution);
  if (tessoradb_conflict_resolution_release_v1(&resolution) != 0) {
    fail_check("resolution release", "initial");
  }
  /* The same pair of steps as for the sync result: one byte short is refused with nothing changed,
     then the right size reports the unknown handle and clears it. */
  resolution.size = 71;
  resolution.third_transaction_ids = 9;
  resolution_before = resolution;
  if (tessoradb_conflict_resolution_release_v1(&resolution) != 1 ||
      memcmp(&resolution, &resolution_before, sizeof(resolution)) != 0) {
    fail_check("resolution release", "size 71");
  }
  resolution.size = 72;
  if (tessoradb_conflict_resolution_release_v1(&resolution) != 1 ||
      resolution.third_transaction_ids != 0) {
    fail_check("resolution release", "unregistered list");
  }
  /* The failed release above still emptied the record, so this one has nothing left to report and
     answers 0. */
  if (tessoradb_conflict_resolution_release_v1(&resolution) != 0) {
    fail_check("resolution release", "twice");
  }
}

static void check_empty_string_list(void) {
  /* Starts at a value other than the expected 0, so a call that succeeded without writing the
     count would be noticed. */
  uint64_t count = 99;
  TessoraDbSliceV1 value;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  /* Handle 0 stands for an empty list and is not an error: the count succeeds with 0, and the
     error record is left in its empty state. */
  if (tessoradb_string_list_count_v1(0, &count, &error) != 0 || count != 0 ||
      !is_empty_error(&error)) {
    fail_check("string list 0", "count");
  }
  /* Filled in advance so that the failing get must clear the slice; a host that ignores the answer
     then sees null and not old bytes. */
  value.data = (const uint8_t*)"x";
  value.length = 1;
  if (tessoradb_string_list_get_v1(0, 0, &value, &error) != 1 || value.data != NULL ||
      value.length != 0) {
    fail_check("string list 0", "get");
  }
  /* The failed get filled this record, so its buffers have to be released. */
  tessoradb_error_release_v1(&error);
}

/* ---- Misuse -------------------------------------------------------------- */

/* One misuse: the call, made once with an error record and once without.
   Later families add their rows to this table. */
typedef struct MisuseRow {
  const char* name;
  int32_t (*call)(TessoraDbErrorV1* error);
  uint32_t error_class; /* as the record holds it: the class plus one */
  const char* code;
  const char* message;
} MisuseRow;

static int32_t count_without_output(TessoraDbErrorV1* error) {
  /* The row expects the message about the null output although the program never obtained a list
     5, so the output has to be checked before the handle is looked up. */
  return tessoradb_string_list_count_v1(5, NULL, error);
}

static int32_t get_without_output(TessoraDbErrorV1* error) {
  return tessoradb_string_list_get_v1(5, 0, NULL, error);
}

static int32_t get_from_empty_list(TessoraDbErrorV1* error) {
  TessoraDbSliceV1 value;
  /* List 0 is a valid list without values, so its message differs from the one for an unknown
     handle. The slice can stay uninitialised because nothing here reads it. */
  return tessoradb_string_list_get_v1(0, 0, &value, error);
}

static int32_t count_unknown_list(TessoraDbErrorV1* error) {
  uint64_t count;
  return tessoradb_string_list_count_v1(UINT64_MAX - 1, &count, error);
}

static int32_t get_unknown_list(TessoraDbErrorV1* error) {
  TessoraDbSliceV1 value;
  return tessoradb_string_list_get_v1(UINT64_MAX - 1, 0, &value, error);
}

static const MisuseRow misuse_rows[] = {
    {"string-list count without output", count_without_output, 1, "invalid_argument",
     "string-list count output is null"},
    {"string-list get without output", get_without_output, 1, "invalid_argument",
     "string-list value output is null"},
    {"string-list get on list 0", get_from_empty_list, 1, "invalid_argument",
     "empty string list has no values"},
    {"string-list count on an unknown list", count_unknown_list, 1, "invalid_argument",
     "string-list handle is invalid or released"},
    {"string-list get on an unknown list", get_unknown_list, 1, "invalid_argument",
     "string-list handle is invalid or released"},
};

/* Runs each row twice, with a garbage-filled record and with none, because a host may pass null
   for the error and must still get the answer 1. */
static void check_misuse_rows(void) {
  size_t row;
  for (row = 0; row < sizeof(misuse_rows) / sizeof(misuse_rows[0]); ++row) {
    const MisuseRow* r = &misuse_rows[row];
    TessoraDbErrorV1 error;
    memset(&error, 0xAA, sizeof(error));
    /* The record is examined only when the call answered 1; otherwise its contents would say
       nothing about the misuse. */
    if (r->call(&error) != 1) {
      fail_check(r->name, "did not fail");
    } else if (error.size != 96 || error.version != 1 || error.error_class != r->error_class ||
               !buffer_is(&error.code, r->code) || !buffer_is(&error.message, r->message) ||
               error.hint.length == 0) {
      /* The text is printed by its length because buffers are not assumed to end in a zero byte,
         and a null pointer is replaced by an empty string. */
      fprintf(stderr, "%s: message %.*s\n", r->name, (int)error.message.length,
              error.message.data != NULL ? (const char*)error.message.data : "");
      fail_check(r->name, "unexpected error record");
    }
    /* Released on every path. If the call left the garbage in place, the size is not 96, the
       release answers 1 and the row counts a second failure. */
    if (tessoradb_error_release_v1(&error) != 0) fail_check(r->name, "release");
    if (r->call(NULL) != 1) fail_check(r->name, "did not fail without a record");
  }
}

int main(void) {
  check_sizes();
  check_init_images();
  check_versions_and_probe();
  check_error_release();
  check_buffer_release();
  check_result_releases();
  check_empty_string_list();
  check_misuse_rows();
  /* Reached whatever failed earlier, so the count covers all the groups; the exit status is 1 for
     any number of failures. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
