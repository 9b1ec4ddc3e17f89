/* The runtime interface as a C host sees it: this program includes only the
   public header and links only the shared library. It checks every record's
   size and init function against the byte layout a host relies on, and runs
   the table of interface misuse, where each row must answer code 18 with its
   text and never crash. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tessoradb/tessoradb_runtime.h"

/* Counts failed checks across the whole run. A failure does not stop the program, so one run can
   report several, and main turns the count into the exit code. */
static int failures = 0;

static void fail_check(const char* what, const char* detail) {
  fprintf(stderr, "FAILED: %s: %s\n", what, detail);
  ++failures;
}

/* ---- Sizes ------------------------------------------------------------ */

typedef struct SizeRow {
  const char* name;
  uint32_t (*size)(void);
  size_t expected;
} SizeRow;

/* Builds the row from one word: error becomes the string "error" and the function
   tessoradb_runtime_error_size_v1. The expected size is what this C program gets from the header,
   while the function answers for the library, so the two sides can disagree when header and
   library do not match. */
#define SIZE_ROW(name, type) {#name, tessoradb_runtime_##name##_size_v1, sizeof(type)}

/* A new record needs a row here and, if it has an init function, one in init_rows. local_operation
   is listed only here. The last row is written out because its function lacks the runtime_ part
   that the macro pastes in. */
static const SizeRow size_rows[] = {
    SIZE_ROW(error, TessoraDbRuntimeErrorV1),
    SIZE_ROW(open_options, TessoraDbRuntimeOpenOptionsV1),
    SIZE_ROW(attachment_options, TessoraDbRuntimeAttachmentOptionsV1),
    SIZE_ROW(sparse_options, TessoraDbRuntimeSparseOptionsV1),
    SIZE_ROW(upload_options, TessoraDbRuntimeUploadOptionsV1),
    SIZE_ROW(prefetch_options, TessoraDbRuntimePrefetchOptionsV1),
    SIZE_ROW(statement_call, TessoraDbRuntimeStatementCallV1),
    SIZE_ROW(exchange_options, TessoraDbRuntimeExchangeOptionsV1),
    SIZE_ROW(sync_policy, TessoraDbRuntimeSyncPolicyV1),
    SIZE_ROW(key_rotation_options, TessoraDbRuntimeKeyRotationOptionsV1),
    SIZE_ROW(key_rotation_report, TessoraDbRuntimeKeyRotationReportV1),
    SIZE_ROW(sync_outcome, TessoraDbRuntimeSyncOutcomeV1),
    SIZE_ROW(rebase_result, TessoraDbRuntimeRebaseResultV1),
    SIZE_ROW(sync_operation_status, TessoraDbRuntimeSyncOperationStatusV1),
    SIZE_ROW(auto_sync_status, TessoraDbRuntimeAutoSyncStatusV1),
    SIZE_ROW(bucket_adapter, TessoraDbRuntimeBucketAdapterV1),
    SIZE_ROW(host_error, TessoraDbRuntimeHostErrorV1),
    SIZE_ROW(bucket_counter_snapshot, TessoraDbRuntimeBucketCounterSnapshotV1),
    SIZE_ROW(local_adapter, TessoraDbRuntimeLocalAdapterV1),
    SIZE_ROW(local_operation, TessoraDbRuntimeLocalOperationV1),
    SIZE_ROW(local_counter_snapshot, TessoraDbRuntimeLocalCounterSnapshotV1),
    SIZE_ROW(concurrency_policy, TessoraDbRuntimeConcurrencyPolicyV1),
    SIZE_ROW(transfer_observation, TessoraDbRuntimeTransferObservationV1),
    SIZE_ROW(checkpoint_result, TessoraDbRuntimeCheckpointResultV1),
    SIZE_ROW(checkpoint_status, TessoraDbRuntimeCheckpointStatusV1),
    SIZE_ROW(prefetch_status, TessoraDbRuntimePrefetchStatusV1),
    SIZE_ROW(exchange_status, TessoraDbRuntimeExchangeStatusV1),
    SIZE_ROW(collection_report, TessoraDbRuntimeCollectionReportV1),
    SIZE_ROW(session_status, TessoraDbRuntimeSessionStatusV1),
    SIZE_ROW(branch_status, TessoraDbRuntimeBranchStatusV1),
    {"auto_sync_driver_status", tessoradb_auto_sync_driver_status_size_v1,
     sizeof(TessoraDbAutoSyncDriverStatusV1)},
};

static void check_sizes(void) {
  size_t i;
  for (i = 0; i < sizeof(size_rows) / sizeof(size_rows[0]); ++i) {
    if (size_rows[i].size() != size_rows[i].expected) fail_check("size", size_rows[i].name);
  }
}

/* ---- Init images ------------------------------------------------------ */

/* A field the init must write besides the header: little-endian bytes. */
typedef struct Field {
  /* The offset is counted in bytes from the start of the record. */
  uint32_t offset;
  uint32_t width;
  uint64_t value;
} Field;

/* kLargestRecord is the size of auto_sync_status and sizes the buffers in check_init_images, so a
   larger record must raise it first. kMaxFields leaves room for 15 fields plus the zero width that
   ends the list; prefetch_options, the longest row, uses 13. */
enum { kMaxFields = 16, kLargestRecord = 304 };

/* Describes the bytes a record must hold after its init. Bytes that are neither in the header nor
   in a listed field are expected to be 0. */
typedef struct InitRow {
  const char* name;
  void (*init)(void* record);
  /* Written as a number and not as sizeof, so a change to a struct shows up here even when header
     and library change together. */
  uint32_t size;
  Field fields[kMaxFields]; /* ends at the first zero width */
} InitRow;

/* The init functions take different pointer types, and C does not allow a call through a pointer
   to an incompatible function type. Each wrapper gives the table one common signature and casts
   inside. */
#define INIT_WRAPPER(name, type)                          \
  static void init_##name(void* record) {                 \
    tessoradb_runtime_##name##_init_v1((type*)record);    \
  }

/* These lines end without a semicolon, since each expands to a whole function definition. */
INIT_WRAPPER(error, TessoraDbRuntimeErrorV1)
INIT_WRAPPER(open_options, TessoraDbRuntimeOpenOptionsV1)
INIT_WRAPPER(attachment_options, TessoraDbRuntimeAttachmentOptionsV1)
INIT_WRAPPER(sparse_options, TessoraDbRuntimeSparseOptionsV1)
INIT_WRAPPER(upload_options, TessoraDbRuntimeUploadOptionsV1)
INIT_WRAPPER(prefetch_options, TessoraDbRuntimePrefetchOptionsV1)
INIT_WRAPPER(statement_call, TessoraDbRuntimeStatementCallV1)
INIT_WRAPPER(exchange_options, TessoraDbRuntimeExchangeOptionsV1)
INIT_WRAPPER(sync_policy, TessoraDbRuntimeSyncPolicyV1)
INIT_WRAPPER(key_rotation_options, TessoraDbRuntimeKeyRotationOptionsV1)
INIT_WRAPPER(key_rotation_report, TessoraDbRuntimeKeyRotationReportV1)
INIT_WRAPPER(sync_outcome, TessoraDbRuntimeSyncOutcomeV1)
INIT_WRAPPER(rebase_result, TessoraDbRuntimeRebaseResultV1)
INIT_WRAPPER(sync_operation_status, TessoraDbRuntimeSyncOperationStatusV1)
INIT_WRAPPER(auto_sync_status, TessoraDbRuntimeAutoSyncStatusV1)
INIT_WRAPPER(bucket_adapter, TessoraDbRuntimeBucketAdapterV1)
INIT_WRAPPER(host_error, TessoraDbRuntimeHostErrorV1)
INIT_WRAPPER(bucket_counter_snapshot, TessoraDbRuntimeBucketCounterSnapshotV1)
INIT_WRAPPER(local_adapter, TessoraDbRuntimeLocalAdapterV1)
INIT_WRAPPER(local_counter_snapshot, TessoraDbRuntimeLocalCounterSnapshotV1)
INIT_WRAPPER(concurrency_policy, TessoraDbRuntimeConcurrencyPolicyV1)
INIT_WRAPPER(transfer_observation, TessoraDbRuntimeTransferObservationV1)
INIT_WRAPPER(checkpoint_result, TessoraDbRuntimeCheckpointResultV1)
INIT_WRAPPER(checkpoint_status, TessoraDbRuntimeCheckpointStatusV1)
INIT_WRAPPER(prefetch_status, TessoraDbRuntimePrefetchStatusV1)
INIT_WRAPPER(exchange_status, TessoraDbRuntimeExchangeStatusV1)
INIT_WRAPPER(collection_report, TessoraDbRuntimeCollectionReportV1)
INIT_WRAPPER(session_status, TessoraDbRuntimeSessionStatusV1)
INIT_WRAPPER(branch_status, TessoraDbRuntimeBranchStatusV1)

static void init_auto_sync_driver_status(void* record) {
  /* Written by hand because INIT_WRAPPER would paste a runtime_ prefix that this function does not
     have. */
  tessoradb_auto_sync_driver_status_init_v1((TessoraDbAutoSyncDriverStatusV1*)record);
}

/* Being 64 bits wide, it makes products such as 256 * MIB 64-bit as well. */
#define MIB (UINT64_C(1) << 20)

/* Offsets and values as a host reads them, independent of the structs. */
static const InitRow init_rows[] = {
    {"error", init_error, 48, {{0, 0, 0}}},
    {"open_options",
     init_open_options,
     128,
     {{56, 8, UINT64_C(1) << 30}, {64, 8, 10 * MIB}, {72, 8, 100}, {80, 8, 256 * MIB}, {88, 4, 2}}},
    {"attachment_options",
     init_attachment_options,
     32,
     {{8, 4, 1}, {12, 4, 1}, {16, 8, 64 * MIB}, {24, 8, 128 * MIB}}},
    {"sparse_options", init_sparse_options, 48, {{0, 0, 0}}},
    {"upload_options",
     init_upload_options,
     56,
     {{8, 4, 1}, {16, 4, 128}, {20, 4, 128}, {24, 4, 16}}},
    {"prefetch_options",
     init_prefetch_options,
     80,
     {{8, 4, 2},
      {12, 4, 7},
      {24, 8, 64 * MIB},
      {32, 4, 128},
      {36, 4, 4096},
      {44, 4, 1},
      {48, 4, 16},
      {52, 4, 128},
      {56, 4, 8},
      {60, 4, 16},
      {64, 4, 8},
      {68, 4, 128},
      {72, 4, 2048}}},
    {"statement_call", init_statement_call, 40, {{0, 0, 0}}},
    {"exchange_options", init_exchange_options, 32, {{8, 4, 16}, {12, 4, 16}}},
    {"sync_policy",
     init_sync_policy,
     56,
     {{8, 4, 1}, {16, 8, 30}, {24, 8, 200}, {32, 8, 1000}, {40, 8, 250}, {48, 8, 30000}}},
    {"key_rotation_options", init_key_rotation_options, 136, {{8, 4, 2}, {16, 4, 16}, {20, 4, 16}}},
    {"key_rotation_report", init_key_rotation_report, 152, {{0, 0, 0}}},
    {"sync_outcome", init_sync_outcome, 216, {{0, 0, 0}}},
    {"rebase_result", init_rebase_result, 104, {{0, 0, 0}}},
    {"sync_operation_status", init_sync_operation_status, 32, {{0, 0, 0}}},
    {"auto_sync_status", init_auto_sync_status, 304, {{0, 0, 0}}},
    {"bucket_adapter", init_bucket_adapter, 104, {{0, 0, 0}}},
    {"host_error", init_host_error, 32, {{0, 0, 0}}},
    {"bucket_counter_snapshot", init_bucket_counter_snapshot, 136, {{0, 0, 0}}},
    {"local_adapter", init_local_adapter, 64, {{0, 0, 0}}},
    {"local_counter_snapshot", init_local_counter_snapshot, 104, {{0, 0, 0}}},
    {"concurrency_policy", init_concurrency_policy, 40, {{0, 0, 0}}},
    {"transfer_observation", init_transfer_observation, 24, {{0, 0, 0}}},
    {"checkpoint_result", init_checkpoint_result, 16, {{0, 0, 0}}},
    {"checkpoint_status", init_checkpoint_status, 112, {{0, 0, 0}}},
    {"prefetch_status", init_prefetch_status, 192, {{0, 0, 0}}},
    {"exchange_status", init_exchange_status, 136, {{0, 0, 0}}},
    {"collection_report", init_collection_report, 112, {{0, 0, 0}}},
    {"session_status", init_session_status, 24, {{0, 0, 0}}},
    {"branch_status", init_branch_status, 160, {{0, 0, 0}}},
    {"auto_sync_driver_status", init_auto_sync_driver_status, 64, {{0, 0, 0}}},
};

/* Writes the lowest byte first: 304 with width 4 becomes 0x30, 0x01, 0, 0. The caller must keep
   offset plus width inside the image and the width at 8 or less, because a shift by 64 bits is
   undefined. */
static void put_le(uint8_t* image, uint32_t offset, uint32_t width, uint64_t value) {
  uint32_t i;
  for (i = 0; i < width; ++i) image[offset + i] = (uint8_t)(value >> (8 * i));
}

/* For each row this builds the expected bytes, runs the init over memory filled with a pattern,
   and compares the two byte by byte. */
static void check_init_images(void) {
  size_t row;
  for (row = 0; row < sizeof(init_rows) / sizeof(init_rows[0]); ++row) {
    const InitRow* r = &init_rows[row];
    /* One byte past the record shows an init that writes too far. */
    uint64_t storage[(kLargestRecord + 8) / 8];
    /* The storage is declared as 64-bit words so that the record starts on an address suited to
       its 8-byte fields; the byte pointer is only a view for the comparison. */
    uint8_t* record = (uint8_t*)storage;
    uint8_t expected[kLargestRecord + 1];
    const Field* field;

    /* Starting from zeros makes reserved fields and padding part of the check. */
    memset(expected, 0, sizeof(expected));
    /* The common header: the record's size at offset 0 and version 1 at offset 4, four bytes each. */
    put_le(expected, 0, 4, r->size);
    put_le(expected, 4, 4, 1);
    for (field = r->fields; field->width != 0; ++field) {
      put_le(expected, field->offset, field->width, field->value);
    }
    /* The byte just past the record must keep the pattern. For the largest record this is index
       304, the last one in the array. */
    expected[r->size] = 0xAA;

    /* The pattern is not zero, so a byte that the init forgets to write differs from the expected
       0 instead of matching by luck. */
    memset(storage, 0xAA, sizeof(storage));
    r->init(record);
    /* One byte more than the record is compared, to take in the guard byte. */
    if (memcmp(record, expected, r->size + 1) != 0) fail_check("init image", r->name);

    r->init(NULL); /* ignored */
  }
}

/* ---- Version, error record, buffers ----------------------------------- */

static int message_is(const TessoraDbRuntimeErrorV1* error, const char* text) {
  /* The text comes with a length and need not end in a NUL, so strcmp would not do. Comparing the
     lengths first also keeps memcmp within both texts and rejects a message that merely starts
     with the expected one. */
  size_t length = strlen(text);
  return error->message.length == length && error->message.data != NULL &&
         memcmp(error->message.data, text, length) == 0;
}

/* True when the record holds its header and nothing else: code 0 and no message. The memset comes
   first so that padding is zero too, because memcmp looks at the whole record. */
static int is_clean(const TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeErrorV1 clean;
  memset(&clean, 0, sizeof(clean));
  clean.size = 48;
  clean.version = 1;
  return memcmp(error, &clean, sizeof(clean)) == 0;
}

static void check_basics(void) {
  TessoraDbRuntimeErrorV1 error;
  if (tessoradb_runtime_abi_version_v1() != 1) fail_check("abi version", "not 1");

  /* The pattern shows that a successful call also fills in the error record; bytes left over from
     before would fail is_clean. */
  memset(&error, 0xAA, sizeof(error));
  if (tessoradb_runtime_buffer_release_v1(0, &error) != 0 || !is_clean(&error)) {
    fail_check("release of token 0", "not 0 with a clean record");
  }
  /* The error record is optional, so the same call has to work with a null one. */
  if (tessoradb_runtime_buffer_release_v1(0, NULL) != 0) {
    fail_check("release of token 0", "not 0 without a record");
  }
}

/* ---- A host bucket ------------------------------------------------------
   Holds nothing: every object and both cells are missing. Its head-get can
   call back into the interface, as a careless host might. */

typedef struct HostBucket {
  /* The struct is passed to the bucket table as its context, so the callbacks find it in their
     first argument. The callback sets this back to 0 before it calls out. */
  int reenter;            /* 0 none, 1 close `target`, 2 ensure `target` current */
  uint64_t target;        /* the exchange the callback calls */
  uint64_t other;         /* an idle exchange the callback also asks */
  int32_t other_code;     /* what asking `other` answered */
  /* If the call was refused, this record holds the token of a message buffer, which whoever reads
     the record must release. */
  TessoraDbRuntimeErrorV1 seen; /* what calling `target` answered */
  int32_t seen_code;
} HostBucket;

/* Code 2 tells the interface that the thing asked for is not there. No host error is filled in,
   since absence is an ordinary answer here. */
static int32_t host_missing(TessoraDbRuntimeHostErrorV1* error) {
  (void)error;
  return 2;
}
/* The emit function is never called, because there are no bytes to hand over. */
static int32_t host_get(void* c, const TessoraDbRuntimeBytesV1* k, TessoraDbRuntimeEmitV1 e,
                        void* s, TessoraDbRuntimeHostErrorV1* error) {
  (void)c, (void)k, (void)e, (void)s;
  return host_missing(error);
}
/* Reports success and stores nothing, so a later get of the same key still answers that it is
   absent. */
static int32_t host_put(void* c, const TessoraDbRuntimeBytesV1* k,
                        const TessoraDbRuntimeBytesV1* v, TessoraDbRuntimeHostErrorV1* error) {
  (void)c, (void)k, (void)v, (void)error;
  return 0;
}
/* Absence is an answer here and not an error: the call returns 0 and puts the result in present,
   unlike the get functions, which return 2. */
static int32_t host_exists(void* c, const TessoraDbRuntimeBytesV1* k, int32_t* present,
                           TessoraDbRuntimeHostErrorV1* error) {
  (void)c, (void)k, (void)error;
  *present = 0;
  return 0;
}
/* Returning 0 without a single emit is how an empty listing looks. */
static int32_t host_list(void* c, const TessoraDbRuntimeBytesV1* p, TessoraDbRuntimeEmitV1 e,
                         void* s, TessoraDbRuntimeHostErrorV1* error) {
  (void)c, (void)p, (void)e, (void)s, (void)error;
  return 0;
}
static int32_t host_delete(void* c, const TessoraDbRuntimeBytesV1* k,
                           TessoraDbRuntimeHostErrorV1* error) {
  (void)c, (void)k, (void)error;
  return 0;
}
/* Serves as both head_get and floor_get, so whichever of the two is called first after reenter is
   set makes the nested call. */
static int32_t host_cell_get(void* c, TessoraDbRuntimeEmitV1 e, void* s,
                             TessoraDbRuntimeHostErrorV1* error) {
  HostBucket* host = (HostBucket*)c;
  (void)e, (void)s;
  if (host->reenter != 0) {
    int mode = host->reenter;
    /* Cleared before calling out; if the nested call came back to this function with the mode
       still set, it would call out again. */
    host->reenter = 0; /* once */
    tessoradb_runtime_error_init_v1(&host->seen);
    /* The interface is still inside a call on this same exchange, so the answer should be a
       refusal. It is stored and not judged here, because the callback has no way to report it. */
    host->seen_code = mode == 1 ? tessoradb_runtime_exchange_close_v1(host->target, &host->seen)
                                : tessoradb_runtime_exchange_ensure_current_v1(host->target,
                                                                               &host->seen);
    /* Asked while the outer call is still running, to show that the refusal concerns the busy
       exchange and not the whole interface. */
    if (host->other != 0) {
      host->other_code = tessoradb_runtime_exchange_ensure_current_v1(host->other, NULL);
    }
  }
  /* The answer stays the same after a nested call, so the outer call can finish as it would over
     any empty bucket. */
  return host_missing(error);
}
/* Returns 0 with swapped set to 0: the call itself worked, but the cell was not changed. */
static int32_t host_cell_swap(void* c, uint32_t has_expected, const TessoraDbRuntimeBytesV1* x,
                              const TessoraDbRuntimeBytesV1* r, int32_t* swapped,
                              TessoraDbRuntimeHostErrorV1* error) {
  (void)c, (void)has_expected, (void)x, (void)r, (void)error;
  *swapped = 0;
  return 0;
}
static void host_counters(void* c, TessoraDbRuntimeBucketCounterSnapshotV1* snapshot) {
  (void)c, (void)snapshot;
}

/* Opens an exchange over the given host with default options. The exchange keeps calling back with
   this pointer, so the host must outlive it, and the caller has to close and release the handle. */
static uint64_t open_host_exchange(HostBucket* host) {
  TessoraDbRuntimeExchangeOptionsV1 options;
  TessoraDbRuntimeBucketAdapterV1 table;
  uint64_t handle = 0;
  tessoradb_runtime_exchange_options_init_v1(&options);
  tessoradb_runtime_bucket_adapter_init_v1(&table);
  table.context = host;
  table.get = host_get;
  table.put = host_put;
  table.exists = host_exists;
  table.list = host_list;
  table.delete_object = host_delete;
  table.head_get = host_cell_get;
  table.head_swap = host_cell_swap;
  table.floor_get = host_cell_get;
  table.floor_swap = host_cell_swap;
  table.counters = host_counters;
  /* A refusal is counted but does not stop the caller, which goes on with whatever is in handle, 0
     unless the call wrote to it. */
  if (tessoradb_runtime_exchange_open_with_bucket_v1(&options, &table, &handle, NULL) != 0) {
    fail_check("open over a host bucket", "refused");
  }
  return handle;
}

static void check_exchange_basics(void) {
  HostBucket host;
  uint8_t revision[32];
  /* 7 is neither of the values a presence flag takes, so the check below can tell whether the call
     wrote it. */
  uint32_t present = 7;
  TessoraDbRuntimeExchangeStatusV1 status;
  uint64_t handle;
  memset(&host, 0, sizeof(host));
  handle = open_host_exchange(&host);
  memset(revision, 0xAA, sizeof(revision));
  /* Absence is reported by present being 0 with a return code of 0. The revision bytes must be
     overwritten as well; looking at the first and the last of the 32 is enough to notice the 0xAA
     pattern. */
  if (tessoradb_runtime_exchange_current_revision_v1(handle, revision, &present, NULL) != 0 ||
      present != 0 || revision[0] != 0 || revision[31] != 0) {
    fail_check("current revision of an empty bucket", "not absent");
  }
  /* The status record is passed in without an init and with its size as an argument, so the 136
     must have been written by the call. The presence flag may be 0 or 1, and no collection can
     have run yet. */
  if (tessoradb_runtime_exchange_status_v1(handle, &status, sizeof(status), NULL) != 0 ||
      status.size != 136 || status.retained_revisions_present > 1 ||
      status.last_collection.available != 0) {
    fail_check("status of a new exchange", "unexpected");
  }
  /* Closing a second time must also answer 0. Release comes after this, because an exchange that
     is still open refuses it. */
  if (tessoradb_runtime_exchange_close_v1(handle, NULL) != 0 ||
      tessoradb_runtime_exchange_close_v1(handle, NULL) != 0) {
    fail_check("close", "not idempotent");
  }
  if (tessoradb_runtime_exchange_release_v1(handle, NULL) != 0) fail_check("release", "refused");
}

/* ---- Misuse table ----------------------------------------------------- */

/* Produces a message buffer the runtime handed out: the text of a refused
   release. */
static uint64_t handed_out_message(void) {
  /* Releasing a token that was never issued is refused, and the refusal text arrives in a buffer
     with a token of its own. The caller then owns that buffer; a token of 0 means that no message
     came. */
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  tessoradb_runtime_buffer_release_v1(UINT64_MAX - 1, &error);
  return error.message.token;
}

static int32_t misuse_buffer_released_twice(TessoraDbRuntimeErrorV1* error) {
  uint64_t token = handed_out_message();
  /* In these functions -1 means that the preparation went wrong. It differs from 18, so
     check_misuse reports the row instead of taking a failed setup for the expected refusal. */
  if (token == 0) return -1;
  /* The first release must succeed, otherwise the refusal that follows would not be about
     releasing twice. */
  if (tessoradb_runtime_buffer_release_v1(token, error) != 0) return -1;
  return tessoradb_runtime_buffer_release_v1(token, error);
}

static int32_t misuse_token_never_handed_out(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_runtime_buffer_release_v1(UINT64_MAX - 1, error);
}

static int32_t misuse_release_while_open(TessoraDbRuntimeErrorV1* error) {
  /* Static because the exchange is still open when the function returns, and its context must not
     point into a stack frame that is gone. Static storage also starts zeroed, so the reenter mode
     is 0. */
  static HostBucket host;
  uint64_t handle = open_host_exchange(&host);
  return tessoradb_runtime_exchange_release_v1(handle, error);
}

static int32_t misuse_exchange_released_twice(TessoraDbRuntimeErrorV1* error) {
  static HostBucket host;
  uint64_t handle = open_host_exchange(&host);
  /* Without the close, the first release would be refused as in the row before, and the row would
     never reach its second release. */
  tessoradb_runtime_exchange_close_v1(handle, NULL);
  if (tessoradb_runtime_exchange_release_v1(handle, NULL) != 0) return -1;
  return tessoradb_runtime_exchange_release_v1(handle, error);
}

static int32_t misuse_status_after_close(TessoraDbRuntimeErrorV1* error) {
  static HostBucket host;
  TessoraDbRuntimeExchangeStatusV1 status;
  uint64_t handle = open_host_exchange(&host);
  /* Closed but not released, so the handle is still known and the expected text says "closed"
     rather than "invalid or released". */
  tessoradb_runtime_exchange_close_v1(handle, NULL);
  return tessoradb_runtime_exchange_status_v1(handle, &status, sizeof(status), error);
}

static int32_t misuse_null_root_view(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeExchangeOptionsV1 options;
  /* 99 stands in for an old value. A refused open has to reset the handle to 0, so that the host
     cannot mistake what was there for a new exchange. */
  uint64_t handle = 99;
  int32_t code;
  tessoradb_runtime_exchange_options_init_v1(&options);
  code = tessoradb_runtime_exchange_open_filesystem_v1(&options, NULL, &handle, error);
  return handle == 0 ? code : -1;
}

static int32_t misuse_root_with_nul(TessoraDbRuntimeErrorV1* error) {
  /* Four bytes with the NUL in the middle and none at the end. The view passes sizeof as its
     length, so the interface sees the 'x' behind the NUL. */
  static const uint8_t root[] = {'b', 'k', 0, 'x'};
  TessoraDbRuntimeExchangeOptionsV1 options;
  TessoraDbRuntimeBytesV1 view;
  uint64_t handle = 99;
  tessoradb_runtime_exchange_options_init_v1(&options);
  view.data = root;
  view.length = sizeof(root);
  return tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, error);
}

/* A call the host makes from inside its own bucket callback. */
static int32_t reentered(int mode, TessoraDbRuntimeErrorV1* error) {
  /* Both hosts are static because their exchanges are left open. check_misuse runs each row twice,
     so the structs are zeroed at the start to drop the state of the first run. */
  static HostBucket host;
  static HostBucket idle;
  uint8_t revision[32];
  uint32_t present;
  memset(&host, 0, sizeof(host));
  memset(&idle, 0, sizeof(idle));
  host.target = open_host_exchange(&host);
  host.other = open_host_exchange(&idle);
  /* Set only after both exchanges are open; if opening read a cell, it would use up the single
     nested call too early. */
  host.reenter = mode;
  /* The callback overwrites this when it asks the other exchange, so a -1 that is still here
     afterwards shows that the callback never got that far. */
  host.other_code = -1;
  /* The outer call has to succeed although the call nested in it was refused. */
  if (tessoradb_runtime_exchange_current_revision_v1(host.target, revision, &present, NULL) != 0) {
    return -1;
  }
  /* Another exchange, idle, is answered from inside the callback. */
  if (host.other_code != 0) return -1;
  /* Copying the record hands its message token to the caller, who releases it. With no record to
     copy into, the token is released here, so each path gives the buffer back once. */
  if (error != NULL) *error = host.seen;
  else tessoradb_runtime_buffer_release_v1(host.seen.message.token, NULL);
  return host.seen_code;
}

static int32_t misuse_close_inside_callback(TessoraDbRuntimeErrorV1* error) {
  return reentered(1, error);
}

static int32_t misuse_own_exchange_inside_callback(TessoraDbRuntimeErrorV1* error) {
  return reentered(2, error);
}

/* The call must leave the refusal it provokes in the record and return its code, or -1 if it could
   not get that far. It also has to accept a null record, because each row is run that way too. */
typedef struct MisuseRow {
  const char* name;
  int32_t (*call)(TessoraDbRuntimeErrorV1* error);
  const char* message;
} MisuseRow;

/* The texts are compared in full, so rewording a message in the library means changing its row
   here. */
static const MisuseRow misuse_rows[] = {
    {"a buffer released twice", misuse_buffer_released_twice,
     "buffer token is invalid or released"},
    {"a token never handed out", misuse_token_never_handed_out,
     "buffer token is invalid or released"},
    {"release of an open exchange", misuse_release_while_open,
     "exchange handle must be closed before release"},
    {"an exchange released twice", misuse_exchange_released_twice,
     "exchange handle is invalid or released"},
    {"status of a closed exchange", misuse_status_after_close, "exchange handle is closed"},
    {"a null bucket root view", misuse_null_root_view, "bucket root view is null"},
    {"a bucket root with an embedded NUL", misuse_root_with_nul,
     "bucket root must not contain an embedded NUL byte"},
    {"close inside a bucket callback", misuse_close_inside_callback,
     "recursive close from a storage callback is refused"},
    {"the callback's own exchange", misuse_own_exchange_inside_callback,
     "recursive Runtime Interface entry from a storage callback is refused"},
};

static void check_misuse(void) {
  size_t row;
  for (row = 0; row < sizeof(misuse_rows) / sizeof(misuse_rows[0]); ++row) {
    const MisuseRow* r = &misuse_rows[row];
    TessoraDbRuntimeErrorV1 error;
    int32_t code;
    /* The pattern makes sure that code and message were written by the call and are not leftovers. */
    memset(&error, 0xAA, sizeof(error));
    code = r->call(&error);
    /* The code comes back twice, as the return value and inside the record, and both must be 18. */
    if (code != 18 || error.code != 18) fail_check(r->name, "code is not 18");
    /* The text has to be read before the release below, which ends the host's claim to the buffer. */
    if (!message_is(&error, r->message)) fail_check(r->name, "wrong message");
    /* A refusal passes its message buffer to the host. That this release succeeds shows the token
       was real and had not been released already. */
    if (tessoradb_runtime_buffer_release_v1(error.message.token, NULL) != 0) {
      fail_check(r->name, "its message could not be released");
    }
    /* Without a record the code is still returned. */
    if (r->call(NULL) != 18) fail_check(r->name, "code without a record is not 18");
  }
}

/* Each group runs even when an earlier one failed, and the result is 1 if anything did. The table
   of misuse comes last and builds on calls that the groups before it have already tried in their
   proper use. */
int main(void) {
  check_sizes();
  check_init_images();
  check_basics();
  check_exchange_basics();
  check_misuse();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
