/* TessoraDB runtime interface (tessoradb_runtime_*_v1,
   tessoradb_auto_sync_driver_*_v1).

   This is the lower interface, for hosts that drive the library's parts
   themselves: they open sessions (one local database each), exchanges (one
   bucket each), run synchronisation step by step or through a driver, keep
   the local store or the bucket in their own storage through callback
   tables, and read the records the runtime fills. Applications want
   tessoradb.h instead, which builds on this interface.

   ---- Where to start ----------------------------------------------------

     tessoradb_runtime_exchange_open_filesystem_v1   a bucket in a directory
     tessoradb_runtime_session_open_sparse_v1        a database that reads
                                                     and follows that bucket
                                                     (or _session_open_v1
                                                     for a local one)
     tessoradb_runtime_session_execute_v1            SQL on its connection
     tessoradb_runtime_session_start_sync_v1,
       _sync_operation_exchange_v1, _complete_v1     one synchronisation
       (or tessoradb_auto_sync_driver_start_v1 for automatic ones)
     tessoradb_runtime_session_close_v1, _release_v1, and the same for the
       exchange

   ---- Handles, buffers, threads --------------------------------------------

   Sessions, connections, exchanges, prepared syncs, outcomes, rebases,
   sync operations, drivers and DuckDB handles are nonzero u64 handles,
   never reused within the process. Objects end in two steps: close
   (repeatable), then release. Tokens of prepared syncs, outcomes and
   rebases are released with their own release function, once.

   Every function may be called from any thread. Calls on one session run
   one at a time: a call that meets another thread's local operation on the
   session (a synchronisation step, a close, a rebase) either waits for it,
   where a function says so, or fails busy with code 20 and SQLite codes 5/5
   and may be retried. A host callback (bucket, local store, concurrency
   policy) runs on a thread of the runtime, or on the thread of the call
   that waits for it; it must not call back into the object it serves: such
   calls are refused (code 18), never waited for.

   ---- Errors --------------------------------------------------------------

   Every export that can fail returns an int32_t code, 0 on success, and
   takes a TessoraDbRuntimeErrorV1 pointer last, which may be null. The
   record gets the same code, SQLite's primary and extended result codes
   for code 20, and a message. A nonempty message in that record, and every
   other TessoraDbRuntimeBufferV1 the runtime hands out, belongs to the
   host until it passes the token to tessoradb_runtime_buffer_release_v1,
   exactly once. Host callbacks report failures with the same codes.

      1 internal_failure            a fault of the runtime
      2 missing                     a named object, record or handle is absent
      3 storage_full                the local disk is full
      4 storage_unavailable         storage failed or is unreachable for now
      5 integrity_error             stored data fails its checks
      6 conflict                    another client published first
      7 unavailable                 a remote or service is unavailable for now
      8 format_version_unsupported  data in a format this version cannot read
      9 key_required                sealed data and no key
     10 wrong_key_or_corrupt        the key does not open the data, or it is
                                    damaged
     11 remote_read_required        the data is only in the bucket
     12 read_only_revision          a write on a session pinned to a revision
     13 history_retired             the revision was collected from the bucket
     14 sync_deferred               the bucket is being collected; retry
     15 write_capacity_exceeded     the local budget cannot hold the write
     16 budget_refused              a local budget below the minimum
     17 identity_refused            the directory belongs to another client
                                    identity, key or engine profile
     18 contract_violation          a bad argument, record or handle, or a
                                    call the object's state does not allow
     19 identity_collision          one identifier names two different things
     20 sqlite_error                SQLite failed (its codes in the record;
                                    5/5 also for a busy session)
     21 execution_engine_error      DuckDB failed
     23 storage_unsupported         storage without conditional writes
     24 bucket_not_found            the bucket does not exist
     25 invalid_argument            an argument outside its bounds

   ---- Records ---------------------------------------------------------------

   Every record is little-endian with natural alignment and no packing; the
   offsets are part of the interface and are checked below, so a change of
   layout fails the build in C and in C++. A record starts with u32 `size`
   and u32 `version` (1), except TessoraDbRuntimeLocalOperationV1,
   TessoraDbRuntimeBufferV1, TessoraDbRuntimeBytesV1 and
   TessoraDbRuntimeCollectionSummaryV1.

   Records the host passes in are filled by their init function first and
   then changed field by field; the init writes the defaults given with
   each record. Flags are u32 bit sets (flags fields) or u32 values 0 or 1
   (has_ and _present fields); digests are the 32 raw bytes of a SHA-256
   value, all zero when absent. Text is UTF-8 given as (data, length)
   without a terminating NUL. Byte encodings named by their magic ("SVB1"
   bindings, "SVR2" rows, "SVQ1"/"SVQ2" rebase details, "SVA1" pull
   details, "DQR1" DuckDB rows) are the runtime's own formats. */
#ifndef TESSORADB_RUNTIME_H
#define TESSORADB_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "tessoradb/tessoradb_export.h"
#include "tessoradb/tessoradb_version.h"

#ifdef __cplusplus
#define TESSORADB_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
#else
#define TESSORADB_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Checks the size of a record and the offset of one of its fields. */
#define TESSORADB_RECORD_SIZE(type, bytes) \
  TESSORADB_LAYOUT_ASSERT(sizeof(type) == (bytes), #type " has the wrong size")
#define TESSORADB_FIELD_AT(type, field, offset) \
  TESSORADB_LAYOUT_ASSERT(offsetof(type, field) == (offset), #type "." #field " moved")

TESSORADB_EXTERN_C_BEGIN

/* ---- Buffers, byte views and the error record ----------------------- */

/* Bytes the runtime owns and lends to the host until their token is
   released. Empty is {0, NULL, 0} and needs no release. */
typedef struct TessoraDbRuntimeBufferV1 {
  uint64_t token;
  const uint8_t* data;
  uint64_t length;
} TessoraDbRuntimeBufferV1;

/* A read-only view of bytes valid only during one call. */
typedef struct TessoraDbRuntimeBytesV1 {
  const uint8_t* data;
  uint64_t length;
} TessoraDbRuntimeBytesV1;

typedef struct TessoraDbRuntimeErrorV1 {
  uint32_t size;
  uint32_t version;
  int32_t code;
  int32_t sqlite_primary_code;
  int32_t sqlite_extended_code;
  uint32_t reserved;
  TessoraDbRuntimeBufferV1 message;
} TessoraDbRuntimeErrorV1;

/* ---- Host callback tables ------------------------------------------- */

/* The error a host callback fills when it returns a nonzero code. The
   runtime prepares it as {32, 1, zeros} before each call. */
typedef struct TessoraDbRuntimeHostErrorV1 {
  uint32_t size;
  uint32_t version;
  int32_t sqlite_primary_code;  /* read only with code 20 */
  int32_t sqlite_extended_code; /* read only with code 20 */
  const char* message_data;
  uint64_t message_length;
} TessoraDbRuntimeHostErrorV1;

/* The runtime's function through which a callback hands back bytes: it
   copies them into `sink` and returns 0, or 18 when it refuses them. */
typedef int32_t (*TessoraDbRuntimeEmitV1)(void* sink, const TessoraDbRuntimeBytesV1* value);

typedef struct TessoraDbRuntimeBucketCounterSnapshotV1 {
  uint32_t size;
  uint32_t version;
  uint64_t gets;
  uint64_t puts;
  uint64_t puts_identical;
  uint64_t exists_checks;
  uint64_t lists;
  uint64_t deletes;
  uint64_t cell_reads;
  uint64_t cell_swaps;
  uint64_t cell_swaps_won;
  uint64_t reserved[7];
} TessoraDbRuntimeBucketCounterSnapshotV1;

/* A bucket whose objects and cells the host keeps. Every callback gets
   `context` first and returns 0 or a failure code (1 to 21, 23, 24). All
   but cell_pair_get are required. `delete_object` is the delete callback.
   Object keys are portable relative names of at most 160 bytes, under
   "chunks/", "manifests/", "pieces/", "proofs/" and "revisions/" (named by
   the digest of what they hold; a collection deletes those no kept revision
   reaches) and "retired/" (a copy of a revision a collection retired, kept
   so that a client stopped mid-publication can tell, on its return, that
   its publication won; at most one per client without a kept revision).
   `list` must return every key beginning with the prefix, in ascending
   byte order. */
typedef struct TessoraDbRuntimeBucketAdapterV1 {
  uint32_t size;
  uint32_t version;
  void* context;
  int32_t (*get)(void* context, const TessoraDbRuntimeBytesV1* key, TessoraDbRuntimeEmitV1 emit,
                 void* sink, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*put)(void* context, const TessoraDbRuntimeBytesV1* key,
                 const TessoraDbRuntimeBytesV1* value, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*exists)(void* context, const TessoraDbRuntimeBytesV1* key, int32_t* exists,
                    TessoraDbRuntimeHostErrorV1* error);
  int32_t (*list)(void* context, const TessoraDbRuntimeBytesV1* prefix, TessoraDbRuntimeEmitV1 emit,
                  void* sink, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*delete_object)(void* context, const TessoraDbRuntimeBytesV1* key,
                           TessoraDbRuntimeHostErrorV1* error);
  int32_t (*head_get)(void* context, TessoraDbRuntimeEmitV1 emit, void* sink,
                      TessoraDbRuntimeHostErrorV1* error);
  int32_t (*head_swap)(void* context, uint32_t has_expected, const TessoraDbRuntimeBytesV1* expected,
                       const TessoraDbRuntimeBytesV1* replacement, int32_t* swapped,
                       TessoraDbRuntimeHostErrorV1* error);
  int32_t (*floor_get)(void* context, TessoraDbRuntimeEmitV1 emit, void* sink,
                       TessoraDbRuntimeHostErrorV1* error);
  int32_t (*floor_swap)(void* context, uint32_t has_expected,
                        const TessoraDbRuntimeBytesV1* expected,
                        const TessoraDbRuntimeBytesV1* replacement, int32_t* swapped,
                        TessoraDbRuntimeHostErrorV1* error);
  int32_t (*cell_pair_get)(void* context, TessoraDbRuntimeEmitV1 emit_head, void* head_sink,
                           TessoraDbRuntimeEmitV1 emit_floor, void* floor_sink,
                           TessoraDbRuntimeHostErrorV1* error);
  void (*counters)(void* context, TessoraDbRuntimeBucketCounterSnapshotV1* snapshot);
} TessoraDbRuntimeBucketAdapterV1;

/* One operation of a local-store group commit; no header, stride 40.
   kind: 1 put, 2 append, 3 delete (no value). */
typedef struct TessoraDbRuntimeLocalOperationV1 {
  uint32_t kind;
  uint32_t reserved;
  const char* name_data;
  uint64_t name_length;
  const uint8_t* value_data;
  uint64_t value_length;
} TessoraDbRuntimeLocalOperationV1;

typedef struct TessoraDbRuntimeLocalCounterSnapshotV1 {
  uint32_t size;
  uint32_t version;
  uint64_t reads;
  uint64_t lists;
  uint64_t commits;
  uint64_t commits_applied;
  uint64_t commits_repeated;
  uint64_t operations_applied;
  uint64_t bytes_written;
  uint64_t bytes_read;
  uint64_t syncs;
  uint64_t tail_recoveries;
  uint64_t compactions;
  uint64_t compaction_bytes_reclaimed;
} TessoraDbRuntimeLocalCounterSnapshotV1;

/* A session's local store kept by the host. Every callback is required.
   Once an open accepts the table the runtime owns `context`: it calls
   `close` at most once and `destroy` exactly once, and resets the host's
   record to {64, 1, zeros}. `commit` sets *applied to 0 (already applied)
   or 1 (applied now). */
typedef struct TessoraDbRuntimeLocalAdapterV1 {
  uint32_t size;
  uint32_t version;
  void* context;
  int32_t (*read)(void* context, const TessoraDbRuntimeBytesV1* name, TessoraDbRuntimeEmitV1 emit,
                  void* sink, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*list)(void* context, const TessoraDbRuntimeBytesV1* prefix, TessoraDbRuntimeEmitV1 emit,
                  void* sink, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*commit)(void* context, const TessoraDbRuntimeBytesV1* group_id,
                    const TessoraDbRuntimeLocalOperationV1* operations, uint64_t operation_count,
                    uint32_t* applied, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*close)(void* context, TessoraDbRuntimeHostErrorV1* error);
  void (*counters)(void* context, TessoraDbRuntimeLocalCounterSnapshotV1* snapshot);
  void (*destroy)(void* context);
} TessoraDbRuntimeLocalAdapterV1;

/* One finished transfer as a host concurrency policy sees it.
   outcome: 1 completed, 2 failed as unavailable, 3 failed otherwise. */
typedef struct TessoraDbRuntimeTransferObservationV1 {
  uint32_t size;
  uint32_t version;
  uint64_t duration_ns;
  uint32_t saturated;
  uint32_t outcome;
} TessoraDbRuntimeTransferObservationV1;

/* An upload concurrency policy kept by the host; calls on one policy never
   overlap. Each callback writes the limit to use from then on. */
typedef struct TessoraDbRuntimeConcurrencyPolicyV1 {
  uint32_t size;
  uint32_t version;
  void* context;
  int32_t (*start)(void* context, uint64_t* limit, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*observe)(void* context, const TessoraDbRuntimeTransferObservationV1* observation,
                     uint64_t* limit, TessoraDbRuntimeHostErrorV1* error);
  int32_t (*reset)(void* context, uint64_t* limit, TessoraDbRuntimeHostErrorV1* error);
} TessoraDbRuntimeConcurrencyPolicyV1;

/* ---- Option records ------------------------------------------------- */

/* root: the session's local directory (required). client_id: the identity
   the session publishes under. database_path: the SQLite file, empty for
   root/"tessoradb_runtime-engine". engine_profile: 1 rollback-v1,
   2 wal-exclusive-v1 (default). flags bit 0: encryption_key is present.
   Defaults: local_budget_bytes 1 GiB, minimum_local_budget_bytes 10 MiB,
   branch_parameter 100 (quarantine records the branch keeps),
   local_compaction_bytes 256 MiB (nonzero), flags 0. */
typedef struct TessoraDbRuntimeOpenOptionsV1 {
  uint32_t size;
  uint32_t version;
  const char* root_data;
  uint64_t root_length;
  const char* client_id_data;
  uint64_t client_id_length;
  const char* database_path_data;
  uint64_t database_path_length;
  uint64_t local_budget_bytes;
  uint64_t minimum_local_budget_bytes;
  uint64_t branch_parameter;
  uint64_t local_compaction_bytes;
  uint32_t engine_profile;
  uint32_t flags;
  uint8_t encryption_key[32];
} TessoraDbRuntimeOpenOptionsV1;

/* wal_validation: 1 trust-sqlite (default), 2 strict.
   flags bit 0 (default): the two checkpoint limits apply, by default
   64 MiB (soft) and 128 MiB (forced). */
typedef struct TessoraDbRuntimeAttachmentOptionsV1 {
  uint32_t size;
  uint32_t version;
  uint32_t wal_validation;
  uint32_t flags;
  uint64_t soft_limit_bytes;
  uint64_t forced_limit_bytes;
} TessoraDbRuntimeAttachmentOptionsV1;

/* flags bit 0: pin the session to `revision` (read-only); default 0:
   follow the bucket's head. */
typedef struct TessoraDbRuntimeSparseOptionsV1 {
  uint32_t size;
  uint32_t version;
  uint32_t flags;
  uint32_t reserved;
  uint8_t revision[32];
} TessoraDbRuntimeSparseOptionsV1;

/* kind: 1 fixed (default, fixed_limit 16), 2 adaptive, 3 custom (the host's
   `policy`). flags (adaptive only) bit 0: adaptive_starting_limit is
   present. max_concurrency and max_pending: 1 to 128, default 128. A null
   record means these defaults. */
typedef struct TessoraDbRuntimeUploadOptionsV1 {
  uint32_t size;
  uint32_t version;
  uint32_t kind;
  uint32_t flags;
  uint32_t max_concurrency;
  uint32_t max_pending;
  uint32_t fixed_limit;
  uint32_t adaptive_minimum;
  uint32_t adaptive_middle;
  uint32_t adaptive_maximum;
  uint32_t adaptive_sample_window;
  uint32_t adaptive_starting_limit;
  const TessoraDbRuntimeConcurrencyPolicyV1* policy;
} TessoraDbRuntimeUploadOptionsV1;

/* kind: 1 fixed, 2 adaptive (default). flags bit 0 statement prefetch,
   bit 1 background prefetch, bit 2 adaptive_starting_limit is present
   (default 7). Defaults: memory_budget_bytes 64 MiB, concurrency 128 (1 to
   256), pending_page_maximum 4,096, adaptive 1 / 16 / 128 with a window of
   8 and a start of 16, trace_read_ahead 8 pages, trace_remembered_statements
   128, trace_pages_per_trace 2,048. */
typedef struct TessoraDbRuntimePrefetchOptionsV1 {
  uint32_t size;
  uint32_t version;
  uint32_t kind;
  uint32_t flags;
  uint64_t background_target_bytes;
  uint64_t memory_budget_bytes;
  uint32_t concurrency;
  uint32_t pending_page_maximum;
  uint32_t fixed_limit;
  uint32_t adaptive_minimum;
  uint32_t adaptive_middle;
  uint32_t adaptive_maximum;
  uint32_t adaptive_sample_window;
  uint32_t adaptive_starting_limit;
  uint32_t trace_read_ahead;
  uint32_t trace_remembered_statements;
  uint32_t trace_pages_per_trace;
  uint32_t reserved;
} TessoraDbRuntimePrefetchOptionsV1;

/* One statement of a transaction: SQL text and "SVB1" bindings. */
typedef struct TessoraDbRuntimeStatementCallV1 {
  uint32_t size;
  uint32_t version;
  const char* sql_data;
  uint64_t sql_length;
  const uint8_t* bindings_data;
  uint64_t bindings_length;
} TessoraDbRuntimeStatementCallV1;

/* Defaults: read_concurrency and write_concurrency 16; both retention
   fields 0: no retention policy. */
typedef struct TessoraDbRuntimeExchangeOptionsV1 {
  uint32_t size;
  uint32_t version;
  uint32_t read_concurrency;
  uint32_t write_concurrency;
  uint64_t retention_target;
  uint64_t retention_high_watermark;
} TessoraDbRuntimeExchangeOptionsV1;

/* mode: 1 automatic (default), 2 manual. Timers in milliseconds, 1 to
   86,400,000; defaults 30, 200, 1,000, 250 and 30,000. */
typedef struct TessoraDbRuntimeSyncPolicyV1 {
  uint32_t size;
  uint32_t version;
  uint32_t mode;
  uint32_t reserved;
  uint64_t outbound_debounce_ms;
  uint64_t active_pull_interval_ms;
  uint64_t idle_pull_interval_ms;
  uint64_t retry_initial_ms;
  uint64_t retry_max_ms;
} TessoraDbRuntimeSyncPolicyV1;

/* flags bit 0: source_key is present; bit 1: source_revision names the
   revision to rotate (otherwise the source head). Keys never appear in a
   report or a message. Defaults: engine_profile 2, read and write
   concurrency 16, client identity "key-rotation" (client_id_data empty),
   flags 0. */
typedef struct TessoraDbRuntimeKeyRotationOptionsV1 {
  uint32_t size;
  uint32_t version;
  uint32_t engine_profile;
  uint32_t flags;
  uint32_t read_concurrency;
  uint32_t write_concurrency;
  const char* client_id_data;
  uint64_t client_id_length;
  uint8_t source_key[32];
  uint8_t new_key[32];
  uint8_t source_revision[32];
} TessoraDbRuntimeKeyRotationOptionsV1;

/* ---- Results and status records ------------------------------------- */

/* kind: 0 nothing published, 1 published, 2 conflict. */
typedef struct TessoraDbRuntimeSyncOutcomeV1 {
  uint32_t size;
  uint32_t version;
  uint32_t kind;
  uint32_t reserved;
  uint64_t outcome;
  uint8_t identifier[32];
  uint32_t has_base_revision;
  uint32_t has_remote_revision;
  uint32_t has_remote_epoch;
  uint32_t reserved2;
  uint8_t base_revision[32];
  uint8_t revision[32];
  uint8_t remote_revision[32];
  uint64_t head_epoch;
  uint64_t remote_epoch;
  uint64_t transaction_count;
  TessoraDbRuntimeBufferV1 reason;
} TessoraDbRuntimeSyncOutcomeV1;

/* revision: the session's new base. Counts of the local transactions the
   remote already held (remote_transaction_count), replayed on the new base
   (replayed_transaction_count), quarantined: their replay failed, so they
   were set aside as quarantine records the branch keeps until
   tessoradb_runtime_session_clear_quarantines_v1 (quarantined_count), and
   still queued (extra_transaction_count). details: "SVQ1" or "SVQ2" rebase
   details, naming the transactions. connections_reset: 1 when the
   rebase reset the session's connections. */
typedef struct TessoraDbRuntimeRebaseResultV1 {
  uint32_t size;
  uint32_t version;
  uint32_t connections_reset;
  uint32_t reserved;
  uint8_t revision[32];
  uint64_t remote_transaction_count;
  uint64_t replayed_transaction_count;
  uint64_t quarantined_count;
  uint64_t extra_transaction_count;
  TessoraDbRuntimeBufferV1 details;
} TessoraDbRuntimeRebaseResultV1;

/* state: 1 awaiting its exchange step, 2 exchanged, 3 completed. */
typedef struct TessoraDbRuntimeSyncOperationStatusV1 {
  uint32_t size;
  uint32_t version;
  uint32_t state;
  uint32_t has_prepared;
  uint64_t prepared;
  uint64_t outcome;
} TessoraDbRuntimeSyncOperationStatusV1;

/* mode: 1 automatic, 2 manual. state: 1 Manual, 2 Unbound, 3 Scheduled,
   4 Synchronizing, 5 Idle, 6 Backoff, 7 Conflict, 8 Failed, 9 Closed.
   last_outcome: 0 none yet, 1 up to date, 2 published, 3 pulled,
   4 conflict, 5 failed, 6 deferred. pull_details: "SVA1", outcome 3 only. */
typedef struct TessoraDbRuntimeAutoSyncStatusV1 {
  uint32_t size;
  uint32_t version;
  uint32_t mode;
  uint32_t state;
  uint32_t has_delay;
  uint32_t has_conflict_revision;
  uint32_t consecutive_retries;
  uint32_t reserved;
  uint64_t delay_ms;
  uint64_t outbound_debounce_ms;
  uint64_t active_pull_interval_ms;
  uint64_t idle_pull_interval_ms;
  uint64_t retry_initial_ms;
  uint64_t retry_max_ms;
  uint64_t cycles_started;
  uint64_t cycles_published;
  uint64_t cycles_pulled;
  uint64_t cycles_up_to_date;
  uint64_t conflicts;
  uint64_t retryable_failures;
  uint64_t failures;
  uint32_t error_code;
  uint32_t reserved2;
  uint8_t conflict_revision[32];
  TessoraDbRuntimeBufferV1 error;
  TessoraDbRuntimeBufferV1 conflict_reason;
  uint32_t last_outcome;
  uint32_t has_attempt_revision;
  uint8_t attempt_revision[32];
  uint64_t replayed_count;
  uint64_t quarantined_count;
  TessoraDbRuntimeBufferV1 pull_details;
} TessoraDbRuntimeAutoSyncStatusV1;

/* published: 1 when this call published the rotated database, 0 when the
   target already held this rotation. */
typedef struct TessoraDbRuntimeKeyRotationReportV1 {
  uint32_t size;
  uint32_t version;
  uint32_t has_source_key_id;
  uint32_t published;
  uint64_t piece_count;
  uint8_t source_revision[32];
  uint8_t target_revision[32];
  uint8_t source_key_id[32];
  uint8_t target_key_id[32];
} TessoraDbRuntimeKeyRotationReportV1;

/* state: 1 running, 2 paused, 3 stopped, 4 failed. */
typedef struct TessoraDbAutoSyncDriverStatusV1 {
  uint32_t size;
  uint32_t version;
  int32_t state;
  int32_t failure_code;
  uint64_t session;
  uint64_t wakes;
  uint64_t steps;
  TessoraDbRuntimeBufferV1 failure_message;
} TessoraDbAutoSyncDriverStatusV1;

typedef struct TessoraDbRuntimeCheckpointResultV1 {
  uint32_t size;
  uint32_t version;
  int32_t log_frames;
  int32_t checkpointed_frames;
} TessoraDbRuntimeCheckpointResultV1;

typedef struct TessoraDbRuntimeCheckpointStatusV1 {
  uint32_t size;
  uint32_t version;
  uint32_t available;
  uint32_t soft_checkpoint_due;
  uint32_t soft_checkpoint_queued;
  uint32_t reserved;
  uint64_t soft_limit_bytes;
  uint64_t forced_limit_bytes;
  uint64_t wal_bytes;
  uint64_t soft_scheduled_count;
  uint64_t forced_attempt_count;
  uint64_t manual_count;
  uint64_t completed_count;
  uint64_t failure_count;
  uint64_t stale_command_count;
  uint64_t verified_page_count;
  uint64_t reclaimed_byte_count;
} TessoraDbRuntimeCheckpointStatusV1;

/* state: 0 to 7, 8 closed. */
typedef struct TessoraDbRuntimePrefetchStatusV1 {
  uint32_t size;
  uint32_t version;
  uint32_t present;
  uint32_t state;
  uint64_t limit;
  uint64_t active;
  uint64_t queued;
  uint64_t ready_pieces;
  uint64_t ready_bytes;
  uint64_t background_cap_bytes;
  uint64_t demand_requests;
  uint64_t demand_joins;
  uint64_t demand_ready_hits;
  uint64_t statement_requests;
  uint64_t background_requests;
  uint64_t speculative_cancellations;
  uint64_t speculative_ready;
  uint64_t ready_discards;
  uint64_t speculative_failures;
  uint64_t background_pages_installed;
  uint64_t background_pages_not_kept;
  uint64_t background_batches_accepted;
  uint64_t background_batches_rejected;
  uint64_t policy_failures;
  uint64_t limit_increases;
  uint64_t limit_decreases;
} TessoraDbRuntimePrefetchStatusV1;

typedef struct TessoraDbRuntimeCollectionReportV1 {
  uint32_t size;
  uint32_t version;
  uint32_t available;
  uint32_t deferred;
  uint32_t floor_before_present;
  uint32_t floor_after_present;
  uint8_t floor_before[32];
  uint8_t floor_after[32];
  uint64_t head_epoch;
  uint64_t retained_objects;
  uint64_t deleted_objects;
} TessoraDbRuntimeCollectionReportV1;

/* A collection report without its header: bytes 8 to 111 of
   TessoraDbRuntimeCollectionReportV1, field for field. */
typedef struct TessoraDbRuntimeCollectionSummaryV1 {
  uint32_t available;
  uint32_t deferred;
  uint32_t floor_before_present;
  uint32_t floor_after_present;
  uint8_t floor_before[32];
  uint8_t floor_after[32];
  uint64_t head_epoch;
  uint64_t retained_objects;
  uint64_t deleted_objects;
} TessoraDbRuntimeCollectionSummaryV1;

/* last_collection: the exchange's last collection report. */
typedef struct TessoraDbRuntimeExchangeStatusV1 {
  uint32_t size;
  uint32_t version;
  uint32_t retained_revisions_present;
  uint32_t pending_maintenance;
  uint64_t retained_revisions;
  uint64_t retention_failures;
  TessoraDbRuntimeCollectionSummaryV1 last_collection;
} TessoraDbRuntimeExchangeStatusV1;

typedef struct TessoraDbRuntimeSessionStatusV1 {
  uint32_t size;
  uint32_t version;
  uint32_t open;
  uint32_t exact_revision;
  uint32_t closed;
  uint32_t reserved;
} TessoraDbRuntimeSessionStatusV1;

/* rebase_phase: 0 none, 1 staged, 2 replaying. */
typedef struct TessoraDbRuntimeBranchStatusV1 {
  uint32_t size;
  uint32_t version;
  uint32_t engine_profile;
  uint32_t rebase_phase;
  uint64_t piece_count;
  uint64_t pending_commit_count;
  uint64_t resident_piece_bytes;
  uint64_t protected_piece_bytes;
  uint64_t local_budget_bytes;
  uint64_t replay_queue_length;
  uint64_t quarantine_diagnostics_limit;
  uint64_t quarantine_tombstone_count;
  uint64_t quarantine_count;
  uint32_t base_revision_present;
  uint32_t frozen_prefix_present;
  uint8_t base_revision[32];
  uint8_t frozen_prefix_identifier[32];
} TessoraDbRuntimeBranchStatusV1;

/* ---- Layout checks -------------------------------------------------- */

TESSORADB_RECORD_SIZE(TessoraDbRuntimeBufferV1, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeBufferV1, data, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeBufferV1, length, 16);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeBytesV1, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeBytesV1, length, 8);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeErrorV1, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeErrorV1, code, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeErrorV1, sqlite_primary_code, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeErrorV1, sqlite_extended_code, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeErrorV1, reserved, 20);
TESSORADB_FIELD_AT(TessoraDbRuntimeErrorV1, message, 24);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeHostErrorV1, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeHostErrorV1, sqlite_primary_code, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeHostErrorV1, sqlite_extended_code, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeHostErrorV1, message_data, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeHostErrorV1, message_length, 24);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeBucketCounterSnapshotV1, 136);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketCounterSnapshotV1, gets, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketCounterSnapshotV1, cell_swaps_won, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketCounterSnapshotV1, reserved, 80);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeBucketAdapterV1, 104);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, context, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, get, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, put, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, exists, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, list, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, delete_object, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, head_get, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, head_swap, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, floor_get, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, floor_swap, 80);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, cell_pair_get, 88);
TESSORADB_FIELD_AT(TessoraDbRuntimeBucketAdapterV1, counters, 96);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeLocalOperationV1, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalOperationV1, reserved, 4);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalOperationV1, name_data, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalOperationV1, name_length, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalOperationV1, value_data, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalOperationV1, value_length, 32);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeLocalCounterSnapshotV1, 104);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalCounterSnapshotV1, reads, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalCounterSnapshotV1, bytes_read, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalCounterSnapshotV1, compaction_bytes_reclaimed, 96);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeLocalAdapterV1, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalAdapterV1, context, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalAdapterV1, read, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalAdapterV1, list, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalAdapterV1, commit, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalAdapterV1, close, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalAdapterV1, counters, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeLocalAdapterV1, destroy, 56);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeTransferObservationV1, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeTransferObservationV1, duration_ns, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeTransferObservationV1, saturated, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeTransferObservationV1, outcome, 20);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeConcurrencyPolicyV1, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeConcurrencyPolicyV1, context, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeConcurrencyPolicyV1, start, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeConcurrencyPolicyV1, observe, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeConcurrencyPolicyV1, reset, 32);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeOpenOptionsV1, 128);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, root_data, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, root_length, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, client_id_data, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, client_id_length, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, database_path_data, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, database_path_length, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, local_budget_bytes, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, minimum_local_budget_bytes, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, branch_parameter, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, local_compaction_bytes, 80);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, engine_profile, 88);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, flags, 92);
TESSORADB_FIELD_AT(TessoraDbRuntimeOpenOptionsV1, encryption_key, 96);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeAttachmentOptionsV1, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeAttachmentOptionsV1, wal_validation, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeAttachmentOptionsV1, flags, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeAttachmentOptionsV1, soft_limit_bytes, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeAttachmentOptionsV1, forced_limit_bytes, 24);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeSparseOptionsV1, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeSparseOptionsV1, flags, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeSparseOptionsV1, reserved, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeSparseOptionsV1, revision, 16);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeUploadOptionsV1, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, kind, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, flags, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, max_concurrency, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, max_pending, 20);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, fixed_limit, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, adaptive_minimum, 28);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, adaptive_middle, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, adaptive_maximum, 36);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, adaptive_sample_window, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, adaptive_starting_limit, 44);
TESSORADB_FIELD_AT(TessoraDbRuntimeUploadOptionsV1, policy, 48);

TESSORADB_RECORD_SIZE(TessoraDbRuntimePrefetchOptionsV1, 80);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, kind, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, flags, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, background_target_bytes, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, memory_budget_bytes, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, concurrency, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, pending_page_maximum, 36);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, fixed_limit, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, adaptive_minimum, 44);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, adaptive_middle, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, adaptive_maximum, 52);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, adaptive_sample_window, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, adaptive_starting_limit, 60);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, trace_read_ahead, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, trace_remembered_statements, 68);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, trace_pages_per_trace, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchOptionsV1, reserved, 76);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeStatementCallV1, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeStatementCallV1, sql_data, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeStatementCallV1, sql_length, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeStatementCallV1, bindings_data, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeStatementCallV1, bindings_length, 32);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeExchangeOptionsV1, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeOptionsV1, read_concurrency, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeOptionsV1, write_concurrency, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeOptionsV1, retention_target, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeOptionsV1, retention_high_watermark, 24);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeSyncPolicyV1, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncPolicyV1, mode, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncPolicyV1, reserved, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncPolicyV1, outbound_debounce_ms, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncPolicyV1, active_pull_interval_ms, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncPolicyV1, idle_pull_interval_ms, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncPolicyV1, retry_initial_ms, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncPolicyV1, retry_max_ms, 48);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeKeyRotationOptionsV1, 136);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, engine_profile, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, flags, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, read_concurrency, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, write_concurrency, 20);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, client_id_data, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, client_id_length, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, source_key, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, new_key, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationOptionsV1, source_revision, 104);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeSyncOutcomeV1, 216);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, kind, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, outcome, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, identifier, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, has_base_revision, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, has_remote_revision, 60);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, has_remote_epoch, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, reserved2, 68);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, base_revision, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, revision, 104);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, remote_revision, 136);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, head_epoch, 168);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, remote_epoch, 176);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, transaction_count, 184);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOutcomeV1, reason, 192);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeRebaseResultV1, 104);
TESSORADB_FIELD_AT(TessoraDbRuntimeRebaseResultV1, connections_reset, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeRebaseResultV1, revision, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeRebaseResultV1, remote_transaction_count, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeRebaseResultV1, replayed_transaction_count, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeRebaseResultV1, quarantined_count, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeRebaseResultV1, extra_transaction_count, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeRebaseResultV1, details, 80);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeSyncOperationStatusV1, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOperationStatusV1, state, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOperationStatusV1, has_prepared, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOperationStatusV1, prepared, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeSyncOperationStatusV1, outcome, 24);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeAutoSyncStatusV1, 304);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, mode, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, state, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, has_delay, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, has_conflict_revision, 20);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, consecutive_retries, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, delay_ms, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, outbound_debounce_ms, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, retry_max_ms, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, cycles_started, 80);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, failures, 128);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, error_code, 136);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, conflict_revision, 144);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, error, 176);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, conflict_reason, 200);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, last_outcome, 224);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, has_attempt_revision, 228);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, attempt_revision, 232);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, replayed_count, 264);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, quarantined_count, 272);
TESSORADB_FIELD_AT(TessoraDbRuntimeAutoSyncStatusV1, pull_details, 280);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeKeyRotationReportV1, 152);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationReportV1, has_source_key_id, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationReportV1, published, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationReportV1, piece_count, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationReportV1, source_revision, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationReportV1, target_revision, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationReportV1, source_key_id, 88);
TESSORADB_FIELD_AT(TessoraDbRuntimeKeyRotationReportV1, target_key_id, 120);

TESSORADB_RECORD_SIZE(TessoraDbAutoSyncDriverStatusV1, 64);
TESSORADB_FIELD_AT(TessoraDbAutoSyncDriverStatusV1, state, 8);
TESSORADB_FIELD_AT(TessoraDbAutoSyncDriverStatusV1, failure_code, 12);
TESSORADB_FIELD_AT(TessoraDbAutoSyncDriverStatusV1, session, 16);
TESSORADB_FIELD_AT(TessoraDbAutoSyncDriverStatusV1, wakes, 24);
TESSORADB_FIELD_AT(TessoraDbAutoSyncDriverStatusV1, steps, 32);
TESSORADB_FIELD_AT(TessoraDbAutoSyncDriverStatusV1, failure_message, 40);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeCheckpointResultV1, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointResultV1, log_frames, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointResultV1, checkpointed_frames, 12);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeCheckpointStatusV1, 112);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointStatusV1, available, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointStatusV1, soft_checkpoint_due, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointStatusV1, soft_checkpoint_queued, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointStatusV1, soft_limit_bytes, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointStatusV1, wal_bytes, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointStatusV1, manual_count, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeCheckpointStatusV1, reclaimed_byte_count, 104);

TESSORADB_RECORD_SIZE(TessoraDbRuntimePrefetchStatusV1, 192);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, present, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, state, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, limit, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, active, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, queued, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, ready_pieces, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, ready_bytes, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, background_cap_bytes, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, demand_requests, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, demand_joins, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, demand_ready_hits, 80);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, statement_requests, 88);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, background_requests, 96);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, speculative_cancellations, 104);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, speculative_ready, 112);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, ready_discards, 120);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, speculative_failures, 128);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, background_pages_installed, 136);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, background_pages_not_kept, 144);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, background_batches_accepted, 152);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, background_batches_rejected, 160);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, policy_failures, 168);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, limit_increases, 176);
TESSORADB_FIELD_AT(TessoraDbRuntimePrefetchStatusV1, limit_decreases, 184);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeCollectionReportV1, 112);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, available, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, deferred, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, floor_before_present, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, floor_after_present, 20);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, floor_before, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, floor_after, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, head_epoch, 88);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, retained_objects, 96);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionReportV1, deleted_objects, 104);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeCollectionSummaryV1, 104);
TESSORADB_RECORD_SIZE(TessoraDbRuntimeExchangeStatusV1, 136);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeStatusV1, retained_revisions_present, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeStatusV1, pending_maintenance, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeStatusV1, retained_revisions, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeStatusV1, retention_failures, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeExchangeStatusV1, last_collection, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, available, 0);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, deferred, 4);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, floor_before_present, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, floor_after_present, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, floor_before, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, floor_after, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, head_epoch, 80);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, retained_objects, 88);
TESSORADB_FIELD_AT(TessoraDbRuntimeCollectionSummaryV1, deleted_objects, 96);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeSessionStatusV1, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeSessionStatusV1, open, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeSessionStatusV1, exact_revision, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeSessionStatusV1, closed, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeSessionStatusV1, reserved, 20);

TESSORADB_RECORD_SIZE(TessoraDbRuntimeBranchStatusV1, 160);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, engine_profile, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, rebase_phase, 12);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, piece_count, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, pending_commit_count, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, resident_piece_bytes, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, protected_piece_bytes, 40);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, local_budget_bytes, 48);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, replay_queue_length, 56);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, quarantine_diagnostics_limit, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, quarantine_tombstone_count, 72);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, quarantine_count, 80);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, base_revision_present, 88);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, frozen_prefix_present, 92);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, base_revision, 96);
TESSORADB_FIELD_AT(TessoraDbRuntimeBranchStatusV1, frozen_prefix_identifier, 128);

/* ---- Version, error records and buffers ----------------------------- */

/* The version of every _v1 record and function: always 1. */
TESSORADB_EXPORT uint32_t tessoradb_runtime_abi_version_v1(void);

/* Writes {48, 1, zeros}; null is ignored. Does not release a message the
   record still holds: release its token first. */
TESSORADB_EXPORT void tessoradb_runtime_error_init_v1(TessoraDbRuntimeErrorV1* error);
TESSORADB_EXPORT uint32_t tessoradb_runtime_error_size_v1(void);

/* Gives back one runtime-owned buffer, from any thread. Token 0 succeeds
   without effect; a token that is not a live buffer (never handed out,
   already released, or a handle of another kind) gives 18. */
TESSORADB_EXPORT int32_t tessoradb_runtime_buffer_release_v1(uint64_t token,
                                                             TessoraDbRuntimeErrorV1* error);

/* ---- Exchanges -------------------------------------------------------
   An exchange is a handle on one remote bucket: a bucket directory or a
   host's bucket table (copied; its context and callbacks must stay usable
   until the exchange is released). Close stops its use (idempotent, refused
   while sparse sessions are attached and from inside a storage callback);
   release frees the handle once closed. A host storage callback must not
   call an operation on the exchange whose bucket it serves: such a call is
   refused, never waited for. */

/* Opens an exchange over the bucket directory `root`. The options' init
   writes 16 parallel reads, 16 parallel writes and no retention policy. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_open_filesystem_v1(
    const TessoraDbRuntimeExchangeOptionsV1* options, const TessoraDbRuntimeBytesV1* root,
    uint64_t* exchange_out, TessoraDbRuntimeErrorV1* error);
/* Opens an exchange over a bucket the host keeps, through the callback
   table `adapter`. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_open_with_bucket_v1(
    const TessoraDbRuntimeExchangeOptionsV1* options,
    const TessoraDbRuntimeBucketAdapterV1* adapter, uint64_t* exchange_out,
    TessoraDbRuntimeErrorV1* error);
/* The bucket's retained history, pending maintenance and the last
   collection (status_size 136). */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_status_v1(
    uint64_t exchange, TessoraDbRuntimeExchangeStatusV1* status_out, uint32_t status_size,
    TessoraDbRuntimeErrorV1* error);
/* The head revision's 32 raw bytes and *present_out 1; zeros and 0 for a
   bucket without a head. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_current_revision_v1(
    uint64_t exchange, uint8_t* revision_out, uint32_t* present_out,
    TessoraDbRuntimeErrorV1* error);
/* Succeeds when the exchange's pending maintenance is done and the
   bucket's head is readable and absent or not being collected. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_ensure_current_v1(
    uint64_t exchange, TessoraDbRuntimeErrorV1* error);
/* The bucket's operation counters since it was opened (counters_size
   136); a host bucket reports its own. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_bucket_counters_v1(
    uint64_t exchange, TessoraDbRuntimeBucketCounterSnapshotV1* counters_out,
    uint32_t counters_size, TessoraDbRuntimeErrorV1* error);
/* Collects the bucket's garbage now, keeping the newest keep_last (> 0)
   revisions; with recover_abandoned 1 it only ends a cleaning tenure another
   collector left behind. report_size 112. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_collect_v1(
    uint64_t exchange, uint64_t keep_last, uint32_t recover_abandoned,
    TessoraDbRuntimeCollectionReportV1* report_out, uint32_t report_size,
    TessoraDbRuntimeErrorV1* error);
/* Runs the collection the exchange's retention policy scheduled, if any; the
   report's available is 0 when none was. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_maintain_v1(uint64_t exchange,
                                                                TessoraDbRuntimeErrorV1* error);
/* The same, with the collection's report (report_size 112). */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_maintain_report_v1(
    uint64_t exchange, TessoraDbRuntimeCollectionReportV1* report_out, uint32_t report_size,
    TessoraDbRuntimeErrorV1* error);
/* Ends the exchange's use; repeatable. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_close_v1(uint64_t exchange,
                                                             TessoraDbRuntimeErrorV1* error);
/* Frees a closed exchange's handle. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_release_v1(uint64_t exchange,
                                                               TessoraDbRuntimeErrorV1* error);

/* ---- Sessions and connections ----------------------------------------
   A session is one local database. The open functions check the records
   (null ones refused before any is parsed), then open the local store at
   root (or, in the _with_local forms, the host's store: the table is taken
   over once its records parsed, the host's record reset to {64, 1, zeros},
   and `close` then `destroy` are called when the store is dropped, also
   when the open fails afterwards). A failed open writes 0 to *session_out
   and leaves nothing behind. The sparse forms read a remote revision
   through an exchange handle.
   Objects end in two steps: close (repeatable; refused from inside a host
   storage callback and while another local operation holds the session),
   then release (refused until closed and, for a session, until every
   connection handle of it was released). A session call that meets
   another thread's local operation fails with code 20 and SQLite codes 5/5,
   and may be retried. */

/* Opens a local session: the database under options->root, with the
   default settings of its connections (strict WAL validation, checkpoints
   at 64 MiB and 128 MiB). */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_v1(
    const TessoraDbRuntimeOpenOptionsV1* options, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error);
/* The same with the connections' settings from `attachment`. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_configured_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error);
/* A session that reads the remote revision through `exchange`, fetching
   pages as they are read: the bucket's head, followed as it moves, or the
   exact revision `sparse` pins (read-only). */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_sparse_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, uint64_t exchange, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error);
/* The same, with prefetch of the pages reads will want. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_sparse_prefetch_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, const TessoraDbRuntimePrefetchOptionsV1* prefetch,
    uint64_t exchange, uint64_t* session_out, TessoraDbRuntimeErrorV1* error);
/* The four opens again, with the session's local store kept by the host
   through `local_adapter`. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_with_local_v1(
    const TessoraDbRuntimeOpenOptionsV1* options, TessoraDbRuntimeLocalAdapterV1* local_adapter,
    uint64_t* session_out, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_session_open_configured_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_with_local_configured_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    TessoraDbRuntimeLocalAdapterV1* local_adapter, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_session_open_sparse_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_with_local_sparse_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, uint64_t exchange,
    TessoraDbRuntimeLocalAdapterV1* local_adapter, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_session_open_sparse_prefetch_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_with_local_sparse_prefetch_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, const TessoraDbRuntimePrefetchOptionsV1* prefetch,
    uint64_t exchange, TessoraDbRuntimeLocalAdapterV1* local_adapter, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error);

/* Opens one more SQLite connection of the session; waits for another
   thread's local operation to end. `prefetch` may be null. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_connect_v1(
    uint64_t session, const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimePrefetchOptionsV1* prefetch, uint64_t* connection_out,
    TessoraDbRuntimeErrorV1* error);
/* The session's open connections, its own one included once opened. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_connection_count_v1(
    uint64_t session, uint64_t* count_out, TessoraDbRuntimeErrorV1* error);
/* Closes the session's database and local store; its DuckDB handles are
   closed first. Its connections can then only be closed and released. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_close_v1(uint64_t session,
                                                            TessoraDbRuntimeErrorV1* error);
/* Frees a closed session once each of its connection handles is
   released. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_release_v1(uint64_t session,
                                                              TessoraDbRuntimeErrorV1* error);
/* A connection of a closed session can still be closed and released. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_close_v1(uint64_t connection,
                                                               TessoraDbRuntimeErrorV1* error);
/* Frees a closed connection's handle. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_release_v1(uint64_t connection,
                                                                 TessoraDbRuntimeErrorV1* error);

/* ---- Stepwise sync ------------------------------------------------------ */

/* Freezes the first prefix_count pending commits (UINT64_MAX: all of them);
   *prepared_out is 0 when nothing awaits publication. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_prepare_sync_v1(
    uint64_t session, uint64_t prefix_count, uint64_t* prepared_out,
    TessoraDbRuntimeErrorV1* error);
/* Publishes a prepared sync; the outcome token and kind land in *outcome
   (outcome_size 216), whose reason buffer (conflicts only) the host
   releases. */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_execute_v1(
    uint64_t exchange, uint64_t prepared, TessoraDbRuntimeSyncOutcomeV1* outcome,
    uint32_t outcome_size, TessoraDbRuntimeErrorV1* error);
/* The same, uploading with the given options (null: the exchange's own). */
TESSORADB_EXPORT int32_t tessoradb_runtime_exchange_execute_with_uploads_v1(
    uint64_t exchange, uint64_t prepared, const TessoraDbRuntimeUploadOptionsV1* uploads,
    TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
    TessoraDbRuntimeErrorV1* error);
/* Applies a published outcome; *applied is 0 when the branch already had it. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_apply_sync_v1(uint64_t session,
                                                                 uint64_t outcome,
                                                                 uint32_t* applied,
                                                                 TessoraDbRuntimeErrorV1* error);
/* After a conflict outcome: stages the remote winner in the session's branch
   and hands back a prepared-rebase token. The exchange is busy and the
   session leased for the whole call: other calls on the session meanwhile
   fail with code 20 (SQLite 5/5) and may be retried. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_prepare_rebase_v1(
    uint64_t session, uint64_t exchange, uint64_t prepared, uint64_t outcome,
    uint64_t* rebase_out, TessoraDbRuntimeErrorV1* error);
/* The same onto the bucket's retained head, with no conflict at hand. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_prepare_resync_v1(
    uint64_t session, uint64_t exchange, uint64_t* rebase_out, TessoraDbRuntimeErrorV1* error);
/* Installs the prepared rebase as the new base and replays the local
   transactions (result_size 104). The token stays registered; the details
   buffer ("SVQ1"/"SVQ2") is the host's to release. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_apply_rebase_v1(
    uint64_t session, uint64_t rebase, TessoraDbRuntimeRebaseResultV1* result,
    uint32_t result_size, TessoraDbRuntimeErrorV1* error);
/* A prepared rebase rebuilt from one an earlier process left staged;
   *rebase_out is 0 when there is none. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_recover_prepared_rebase_v1(
    uint64_t session, uint64_t* rebase_out, TessoraDbRuntimeErrorV1* error);
/* Waits for another thread's lease on the session instead of failing. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_clear_quarantines_v1(
    uint64_t session, uint64_t* cleared, TessoraDbRuntimeErrorV1* error);
/* Token 0 succeeds and does nothing. */
TESSORADB_EXPORT int32_t tessoradb_runtime_prepared_release_v1(uint64_t prepared,
                                                               TessoraDbRuntimeErrorV1* error);
/* Token 0 succeeds and does nothing. */
TESSORADB_EXPORT int32_t tessoradb_runtime_outcome_release_v1(uint64_t outcome,
                                                              TessoraDbRuntimeErrorV1* error);
/* Token 0 succeeds and does nothing. */
TESSORADB_EXPORT int32_t tessoradb_runtime_rebase_release_v1(uint64_t rebase,
                                                             TessoraDbRuntimeErrorV1* error);
/* Automatic sync of a session bound to an exchange. The policy record is
   checked before the session is looked at; a lease on the session does not
   matter. Drive counts elapsed_ms off the scheduler's delay and, when a
   cycle is due, runs it on the calling thread; a failed cycle shows in the
   status (state, error_code, error, last_outcome), never as a failed call.
   Status changes nothing. size: 304. The record's three buffers are the
   host's to release; a failed call leaves it with its header and zeros. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_set_sync_policy_v1(
    uint64_t session, const TessoraDbRuntimeSyncPolicyV1* policy, TessoraDbRuntimeErrorV1* error);
/* Counts elapsed_ms off the scheduler's delay and runs a due cycle on the
   calling thread, then writes the status. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_drive_auto_sync_v1(
    uint64_t session, uint64_t elapsed_ms, TessoraDbRuntimeAutoSyncStatusV1* status,
    uint32_t size, TessoraDbRuntimeErrorV1* error);
/* The automatic sync status, changing nothing. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_auto_sync_status_v1(
    uint64_t session, TessoraDbRuntimeAutoSyncStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);

/* Automatic-sync drivers: a background thread per session calling the
   drive export above when the reported delay has passed or on wake. A
   session has at most one registered driver. The observer runs on the
   driver's thread after each step that started a cycle (deferred cycles
   excepted) and owns the record's buffers; it may not pause or stop its
   own driver (refused). Pause returns once no step runs. Stop joins the
   worker; release forgets a stopped driver. */
typedef void (*TessoraDbAutoSyncObserverV1)(void* context,
                                            TessoraDbRuntimeAutoSyncStatusV1* status);
/* Starts the session's driver thread. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_start_v1(uint64_t session,
                                                             uint64_t* driver_out,
                                                             TessoraDbRuntimeErrorV1* error);
/* The same, calling `observer` after each cycle. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_start_observed_v1(
    uint64_t session, TessoraDbAutoSyncObserverV1 observer, void* observer_context,
    uint64_t* driver_out, TessoraDbRuntimeErrorV1* error);
/* Stops stepping until resumed; returns once no step runs. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_pause_v1(uint64_t driver,
                                                             TessoraDbRuntimeErrorV1* error);
/* Steps again after a pause. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_resume_v1(uint64_t driver,
                                                              TessoraDbRuntimeErrorV1* error);
/* Runs a step at once (once resumed, when paused), without waiting for
   the delay: after a local write, say. A wake is folded into a step already
   wanted or running, and one that finds a cycle armed but not yet due only
   brings the driver's wait in line with it: a step then would run no cycle. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_wake_v1(uint64_t driver,
                                                            TessoraDbRuntimeErrorV1* error);
/* Stops the driver and joins its thread. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_stop_v1(uint64_t driver,
                                                            TessoraDbRuntimeErrorV1* error);
/* Forgets a stopped driver. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_release_v1(uint64_t driver,
                                                               TessoraDbRuntimeErrorV1* error);
/* size: 64. failure_message is the host's to release. */
TESSORADB_EXPORT int32_t tessoradb_auto_sync_driver_status_v1(
    uint64_t driver, TessoraDbAutoSyncDriverStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* SQL on an extra connection. Text and bindings come as views that must not
   be null ("SVB1" bindings; length 0 is none); rows come back as "SVR2" in a
   runtime-owned buffer the host releases. Outputs are zeroed on entry and
   written only when the call succeeds. A local commit is reported to the
   session's automatic sync once the connection is let go. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_execute_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql,
    const TessoraDbRuntimeBytesV1* bindings, TessoraDbRuntimeBufferV1* rows,
    TessoraDbRuntimeErrorV1* error);
/* Also the rows the statement changed (0 when the connection's total did
   not move) and, when it changed some, the last inserted row id. Nothing is
   touched when one output is null. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_execute_mutation_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql,
    const TessoraDbRuntimeBytesV1* bindings, TessoraDbRuntimeBufferV1* rows, uint64_t* changes,
    uint32_t* has_last_insert, int64_t* last_insert_rowid, TessoraDbRuntimeErrorV1* error);
/* mode: 1 deferred, 2 immediate, 3 exclusive. The rows of every statement,
   under the column names of the last statement that had some. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_transact_v1(
    uint64_t connection, const TessoraDbRuntimeStatementCallV1* calls, uint64_t count,
    uint32_t mode, TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeErrorV1* error);
/* Statement descriptions prepare the statement without running it. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_statement_info_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeErrorV1* error);
/* columns: "SVR2" with the column names and no rows. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_statement_metadata_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeBufferV1* columns, TessoraDbRuntimeErrorV1* error);
/* name: the PRAGMA's name as UTF-8, only when present is 1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_statement_pragma_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* present,
    TessoraDbRuntimeBufferV1* name, uint32_t* has_value, TessoraDbRuntimeErrorV1* error);
/* *readonly: 1 when the statement only reads. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_statement_readonly_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    TessoraDbRuntimeErrorV1* error);
/* The row id SQLite last inserted on the connection, when *present. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_last_insert_v1(
    uint64_t connection, uint32_t* present, int64_t* rowid, TessoraDbRuntimeErrorV1* error);
/* *in_transaction: 1 while SQLite is inside a transaction. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_transaction_state_v1(
    uint64_t connection, uint32_t* in_transaction, TessoraDbRuntimeErrorV1* error);
/* At most one day; waits for another thread's local operation to end. Once
   set, the connection's calls that meet another thread's local operation
   wait for it up to this timeout before they report it as busy. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_initialize_busy_timeout_v1(
    uint64_t connection, uint64_t milliseconds, TessoraDbRuntimeErrorV1* error);
/* A manual truncating WAL checkpoint, and the checkpoint and prefetch state
   of the connection. size: the record's size. A failed call leaves the
   record with its header and zeros. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_checkpoint_v1(
    uint64_t connection, TessoraDbRuntimeCheckpointResultV1* result, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* The connection's checkpoint counters and limits. */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_checkpoint_status_v1(
    uint64_t connection, TessoraDbRuntimeCheckpointStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* The connection's prefetch state and counters (present 0 without
   prefetch). */
TESSORADB_EXPORT int32_t tessoradb_runtime_connection_prefetch_status_v1(
    uint64_t connection, TessoraDbRuntimePrefetchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);

/* The same calls on a session's primary connection, which the first of them
   opens. They refuse while a local operation holds the session (busy,
   SQLite 5/5, from another thread). A connection that failed to open for a
   lasting reason refuses every later call until the session is opened
   again. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_execute_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, const TessoraDbRuntimeBytesV1* bindings,
    TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_execute_mutation_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_execute_mutation_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, const TessoraDbRuntimeBytesV1* bindings,
    TessoraDbRuntimeBufferV1* rows, uint64_t* changes, uint32_t* has_last_insert,
    int64_t* last_insert_rowid, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_transact_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_transact_v1(
    uint64_t session, const TessoraDbRuntimeStatementCallV1* calls, uint64_t count, uint32_t mode,
    TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_last_insert_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_last_insert_v1(uint64_t session,
                                                                  uint32_t* present,
                                                                  int64_t* rowid,
                                                                  TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_transaction_state_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_transaction_state_v1(
    uint64_t session, uint32_t* in_transaction, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_initialize_busy_timeout_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_initialize_busy_timeout_v1(
    uint64_t session, uint64_t milliseconds, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_statement_info_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_statement_info_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_statement_metadata_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_statement_metadata_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeBufferV1* columns, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_statement_pragma_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_statement_pragma_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* present,
    TessoraDbRuntimeBufferV1* name, uint32_t* has_value, TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_statement_readonly_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_statement_readonly_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_checkpoint_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_checkpoint_v1(
    uint64_t session, TessoraDbRuntimeCheckpointResultV1* result, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_checkpoint_status_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_checkpoint_status_v1(
    uint64_t session, TessoraDbRuntimeCheckpointStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* See tessoradb_runtime_connection_prefetch_status_v1. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_prefetch_status_v1(
    uint64_t session, TessoraDbRuntimePrefetchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* Answers for a closed session too, until it is released. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_status_v1(
    uint64_t session, TessoraDbRuntimeSessionStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* Waits for another thread's local operation to end; answers beside a
   synchronisation step under way. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_branch_status_v1(
    uint64_t session, TessoraDbRuntimeBranchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);

/* ---- Asynchronous sync operations -----------------------------------
   One sync as an object whose steps any thread may call at any time:
   start, exchange (retried until it succeeds), complete (retried likewise;
   repeated after success it writes the same record again), release. Poll
   answers at once, also while a step runs. The status's prepared and
   outcome tokens are ordinary stepwise tokens owned by the operation and
   freed with it. Outputs are prefilled before anything is looked up: a
   zero handle, a zeroed status, the empty outcome record. */

/* Freezes the first prefix_count pending commits (UINT64_MAX: all). */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_start_sync_v1(
    uint64_t session, uint64_t prefix_count, uint64_t* operation_out,
    TessoraDbRuntimeErrorV1* error);
/* The operation's state, answered at once. */
TESSORADB_EXPORT int32_t tessoradb_runtime_sync_operation_poll_v1(
    uint64_t operation, TessoraDbRuntimeSyncOperationStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* Publishes on the calling thread; with nothing to publish it only brings
   the exchange up to date and writes the empty record (kind 0). */
TESSORADB_EXPORT int32_t tessoradb_runtime_sync_operation_exchange_v1(
    uint64_t operation, uint64_t exchange, TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* The same, uploading with the given options (null: the exchange's own). */
TESSORADB_EXPORT int32_t tessoradb_runtime_sync_operation_exchange_with_uploads_v1(
    uint64_t operation, uint64_t exchange, const TessoraDbRuntimeUploadOptionsV1* uploads,
    TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t size, TessoraDbRuntimeErrorV1* error);
/* Applies a publication to the session's branch; a conflict is left to the
   stepwise rebase exports, given the operation's two tokens. */
TESSORADB_EXPORT int32_t tessoradb_runtime_sync_operation_complete_v1(
    uint64_t operation, TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t size,
    TessoraDbRuntimeErrorV1* error);
/* Refused while an exchange or a completion runs. */
TESSORADB_EXPORT int32_t tessoradb_runtime_sync_operation_release_v1(
    uint64_t operation, TessoraDbRuntimeErrorV1* error);

/* Copies the database published in the source exchange's bucket into the
   target exchange's bucket under options->new_key, and fills the report
   (published 0 when the target already held this rotation). Both exchanges
   are held against other use, locked in ascending handle order, for the
   whole rotation. Two exchanges over one bucket namespace are refused. */
TESSORADB_EXPORT int32_t tessoradb_runtime_rotate_encryption_key_v1(
    const TessoraDbRuntimeKeyRotationOptionsV1* options, uint64_t source_exchange,
    uint64_t target_exchange, TessoraDbRuntimeKeyRotationReportV1* report_out,
    uint32_t report_size, TessoraDbRuntimeErrorV1* error);

/* ---- Record initialisers and sizes ----------------------------------
   An init function overwrites the whole record with its header and
   defaults and never reads it; null is ignored. A size function returns
   the record's size in bytes. Neither can fail or touches shared state. */

TESSORADB_EXPORT void tessoradb_runtime_open_options_init_v1(TessoraDbRuntimeOpenOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_open_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_attachment_options_init_v1(TessoraDbRuntimeAttachmentOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_attachment_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_sparse_options_init_v1(TessoraDbRuntimeSparseOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_sparse_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_upload_options_init_v1(TessoraDbRuntimeUploadOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_upload_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_prefetch_options_init_v1(TessoraDbRuntimePrefetchOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_prefetch_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_statement_call_init_v1(TessoraDbRuntimeStatementCallV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_statement_call_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_exchange_options_init_v1(TessoraDbRuntimeExchangeOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_exchange_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_sync_policy_init_v1(TessoraDbRuntimeSyncPolicyV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_sync_policy_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_key_rotation_options_init_v1(TessoraDbRuntimeKeyRotationOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_key_rotation_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_key_rotation_report_init_v1(TessoraDbRuntimeKeyRotationReportV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_key_rotation_report_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_sync_outcome_init_v1(TessoraDbRuntimeSyncOutcomeV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_sync_outcome_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_rebase_result_init_v1(TessoraDbRuntimeRebaseResultV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_rebase_result_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_sync_operation_status_init_v1(TessoraDbRuntimeSyncOperationStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_sync_operation_status_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_auto_sync_status_init_v1(TessoraDbRuntimeAutoSyncStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_auto_sync_status_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_bucket_adapter_init_v1(TessoraDbRuntimeBucketAdapterV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_bucket_adapter_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_host_error_init_v1(TessoraDbRuntimeHostErrorV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_host_error_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_bucket_counter_snapshot_init_v1(TessoraDbRuntimeBucketCounterSnapshotV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_bucket_counter_snapshot_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_local_adapter_init_v1(TessoraDbRuntimeLocalAdapterV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_local_adapter_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_local_counter_snapshot_init_v1(TessoraDbRuntimeLocalCounterSnapshotV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_local_counter_snapshot_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_concurrency_policy_init_v1(TessoraDbRuntimeConcurrencyPolicyV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_concurrency_policy_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_transfer_observation_init_v1(TessoraDbRuntimeTransferObservationV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_transfer_observation_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_checkpoint_result_init_v1(TessoraDbRuntimeCheckpointResultV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_checkpoint_result_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_checkpoint_status_init_v1(TessoraDbRuntimeCheckpointStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_checkpoint_status_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_prefetch_status_init_v1(TessoraDbRuntimePrefetchStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_prefetch_status_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_exchange_status_init_v1(TessoraDbRuntimeExchangeStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_exchange_status_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_collection_report_init_v1(TessoraDbRuntimeCollectionReportV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_collection_report_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_session_status_init_v1(TessoraDbRuntimeSessionStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_session_status_size_v1(void);

TESSORADB_EXPORT void tessoradb_runtime_branch_status_init_v1(TessoraDbRuntimeBranchStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_branch_status_size_v1(void);

/* A local operation has no header, so only its size is exported. */
TESSORADB_EXPORT uint32_t tessoradb_runtime_local_operation_size_v1(void);

TESSORADB_EXPORT void tessoradb_auto_sync_driver_status_init_v1(
    TessoraDbAutoSyncDriverStatusV1* record);
TESSORADB_EXPORT uint32_t tessoradb_auto_sync_driver_status_size_v1(void);

/* ---- DuckDB analytics ------------------------------------------------ */

/* Restricted mode: DuckDB runs without external access and with its
   configuration locked, and only SELECT and EXPLAIN without ANALYZE run. */
#define TESSORADB_RUNTIME_DUCKDB_RESTRICTED_V1 1u

/* source is the path of the DuckDB shared library: a bare file name is
   found by the dynamic loader's search, any other path must exist. */
typedef struct TessoraDbRuntimeDuckDbOptionsV1 {
  uint32_t size;
  uint32_t version;
  const uint8_t* source_data;
  uint64_t source_length;
  uint32_t reader_count; /* 1 to 64; init writes 4 */
  uint32_t flags;        /* TESSORADB_RUNTIME_DUCKDB_RESTRICTED_V1 or 0 */
} TessoraDbRuntimeDuckDbOptionsV1;
TESSORADB_RECORD_SIZE(TessoraDbRuntimeDuckDbOptionsV1, 32);
TESSORADB_FIELD_AT(TessoraDbRuntimeDuckDbOptionsV1, source_data, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeDuckDbOptionsV1, source_length, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeDuckDbOptionsV1, reader_count, 24);
TESSORADB_FIELD_AT(TessoraDbRuntimeDuckDbOptionsV1, flags, 28);

/* What the table scans of one query did. */
typedef struct TessoraDbRuntimeDuckDbQueryMetricsV1 {
  uint32_t size;
  uint32_t version;
  uint64_t reserved;   /* 0 */
  uint64_t scans;      /* table scans DuckDB started */
  uint64_t partitions; /* rowid ranges those scans planned */
  uint64_t readers;    /* distinct snapshot readers that opened a scan cursor */
  uint64_t batches;    /* row batches read from reader cursors */
  uint64_t rows;       /* rows read from reader cursors */
  uint64_t peak;       /* most scan calls running at once */
} TessoraDbRuntimeDuckDbQueryMetricsV1;
TESSORADB_RECORD_SIZE(TessoraDbRuntimeDuckDbQueryMetricsV1, 64);
TESSORADB_FIELD_AT(TessoraDbRuntimeDuckDbQueryMetricsV1, reserved, 8);
TESSORADB_FIELD_AT(TessoraDbRuntimeDuckDbQueryMetricsV1, scans, 16);
TESSORADB_FIELD_AT(TessoraDbRuntimeDuckDbQueryMetricsV1, peak, 56);

TESSORADB_EXPORT void tessoradb_runtime_duckdb_options_init_v1(
    TessoraDbRuntimeDuckDbOptionsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_duckdb_options_size_v1(void);
TESSORADB_EXPORT void tessoradb_runtime_duckdb_query_metrics_init_v1(
    TessoraDbRuntimeDuckDbQueryMetricsV1* record);
TESSORADB_EXPORT uint32_t tessoradb_runtime_duckdb_query_metrics_size_v1(void);

/* Loads DuckDB (before the session is looked at) and opens an analytical
   handle over an open session. Closing the session closes its handles
   first; each handle is still released on its own. */
TESSORADB_EXPORT int32_t tessoradb_runtime_session_open_duckdb_v1(
    uint64_t session, const TessoraDbRuntimeDuckDbOptionsV1* options, uint64_t* duckdb,
    TessoraDbRuntimeErrorV1* error);
/* Runs one statement on a snapshot of the session pinned for it; the
   result is a "DQR1" buffer. Calls on one handle run one at a time. The
   bindings are "SVB1" bytes; an empty view binds nothing. */
TESSORADB_EXPORT int32_t tessoradb_runtime_duckdb_query_v1(
    uint64_t duckdb, TessoraDbRuntimeBytesV1 sql, TessoraDbRuntimeBufferV1* rows,
    TessoraDbRuntimeDuckDbQueryMetricsV1* metrics, uint32_t metrics_size,
    TessoraDbRuntimeErrorV1* error);
/* The same with "SVB1" bindings. */
TESSORADB_EXPORT int32_t tessoradb_runtime_duckdb_query_bound_v1(
    uint64_t duckdb, TessoraDbRuntimeBytesV1 sql, TessoraDbRuntimeBytesV1 bindings,
    TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeDuckDbQueryMetricsV1* metrics,
    uint32_t metrics_size, TessoraDbRuntimeErrorV1* error);
/* The number of readers the handle scans with. */
TESSORADB_EXPORT int32_t tessoradb_runtime_duckdb_reader_count_v1(uint64_t duckdb,
                                                                  uint32_t* reader_count,
                                                                  TessoraDbRuntimeErrorV1* error);
/* The loaded DuckDB library's version text, in a buffer the host
   releases. */
TESSORADB_EXPORT int32_t tessoradb_runtime_duckdb_library_version_v1(
    uint64_t duckdb, TessoraDbRuntimeBufferV1* version, TessoraDbRuntimeErrorV1* error);
/* Waits for a running query; closing a closed handle succeeds. */
TESSORADB_EXPORT int32_t tessoradb_runtime_duckdb_close_v1(uint64_t duckdb,
                                                           TessoraDbRuntimeErrorV1* error);
/* Only a closed handle is released. */
TESSORADB_EXPORT int32_t tessoradb_runtime_duckdb_release_v1(uint64_t duckdb,
                                                             TessoraDbRuntimeErrorV1* error);

TESSORADB_EXTERN_C_END

#undef TESSORADB_FIELD_AT
#undef TESSORADB_RECORD_SIZE
#undef TESSORADB_LAYOUT_ASSERT

#endif
