/* TessoraDB application interface (tessoradb_*_v1).

   Every record is little-endian with natural alignment and no packing; the
   offsets are part of the interface and are checked below, so a change of
   layout fails the build in C and in C++. Every record starts with its u32
   `size`, except TessoraDbSliceV1 and TessoraDbBufferV1.

   Records the host passes in are filled by their init function first and
   then changed field by field; they are read strictly: exact size, known
   kinds and modes, no undefined flag bits, zero reserved and inactive
   fields. Flags are u32 bit sets (flags fields) or u32 values 0 or 1 (has_,
   _present and closed fields); revisions, digests and keys are 32 raw
   bytes. Text is UTF-8 given as (data, length) without a terminating NUL;
   length 0 is the empty text whatever data holds.

   Every export that does work returns an int32_t, 0 on success and 1 on
   failure, and takes a TessoraDbErrorV1 pointer last, which may be null.
   Handles come first, then inputs, then outputs; a record output is
   followed by the u32 size of the caller's structure. Handles are nonzero
   u64 values, never reused within the process.

   A failing export fills the error record with three runtime-owned
   buffers (code, message, hint). Release the record with
   tessoradb_error_release_v1 before passing it to another call: a record
   that is overwritten while it holds an error keeps its buffers allocated
   for the life of the process. */
#ifndef TESSORADB_H
#define TESSORADB_H

#include <stddef.h>
#include <stdint.h>

#include "tessoradb/tessoradb_export.h"
#include "tessoradb/tessoradb_runtime.h"

#ifdef __cplusplus
#define TESSORADB_APP_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
#else
#define TESSORADB_APP_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Checks the size of a record and the offset of one of its fields. */
#define TESSORADB_APP_RECORD_SIZE(type, bytes) \
  TESSORADB_APP_LAYOUT_ASSERT(sizeof(type) == (bytes), #type " has the wrong size")
#define TESSORADB_APP_FIELD_AT(type, field, offset) \
  TESSORADB_APP_LAYOUT_ASSERT(offsetof(type, field) == (offset), #type "." #field " moved")

/* Query engines of the query exports. */
#define TESSORADB_QUERY_SQLITE_V1 0
#define TESSORADB_QUERY_DUCKDB_V1 1

/* TessoraDbValueV1.kind */
#define TESSORADB_VALUE_NULL_V1 1u
#define TESSORADB_VALUE_BOOLEAN_V1 2u
#define TESSORADB_VALUE_INTEGER_V1 3u
#define TESSORADB_VALUE_REAL_V1 4u
#define TESSORADB_VALUE_TEXT_V1 5u
#define TESSORADB_VALUE_BLOB_V1 6u

/* TessoraDbBindingsV1.kind */
#define TESSORADB_BINDINGS_POSITIONAL_V1 1u
#define TESSORADB_BINDINGS_NAMED_V1 2u

/* TessoraDbErrorV1.error_class: the error's class plus one. */
#define TESSORADB_ERROR_CLASS_NONE_V1 0u
#define TESSORADB_ERROR_CLASS_CALLER_V1 1u
#define TESSORADB_ERROR_CLASS_RETRY_V1 2u
#define TESSORADB_ERROR_CLASS_ENVIRONMENT_V1 3u
#define TESSORADB_ERROR_CLASS_INTERNAL_V1 4u

/* TessoraDbOpenOptionsV1.flags (4 is accepted and has no effect). */
#define TESSORADB_OPEN_ENCRYPTION_KEY_V1 1u
#define TESSORADB_OPEN_CLIENT_ID_V1 2u
#define TESSORADB_OPEN_ANALYTICAL_ENGINE_V1 8u

/* TessoraDbSyncPolicyV1.mode */
#define TESSORADB_SYNC_AUTOMATIC_V1 1u
#define TESSORADB_SYNC_MANUAL_V1 2u

/* TessoraDbConnectionOptionsV1.prefetch_mode and checkpoint_mode */
#define TESSORADB_POLICY_AUTOMATIC_V1 1u
#define TESSORADB_POLICY_DISABLED_V1 2u

/* TessoraDbRemoteOptionsV1.flags */
#define TESSORADB_REMOTE_RETENTION_V1 1u

/* TessoraDbReencryptOptionsV1.flags */
#define TESSORADB_REENCRYPT_SOURCE_KEY_V1 1u
#define TESSORADB_REENCRYPT_REVISION_V1 2u

/* TessoraDbSyncResultV1.outcome (0 only before a result is written) */
#define TESSORADB_SYNC_UNCHANGED_V1 1u
#define TESSORADB_SYNC_PUBLISHED_V1 2u
#define TESSORADB_SYNC_PULLED_V1 3u
#define TESSORADB_SYNC_CONFLICT_V1 4u
#define TESSORADB_SYNC_FAILED_V1 5u

TESSORADB_EXTERN_C_BEGIN

/* ---- Byte views, buffers and the error record ------------------------ */

/* Bytes the host lends for one call, passed by value. */
typedef struct TessoraDbSliceV1 {
  const uint8_t* data;
  uint64_t length;
} TessoraDbSliceV1;

/* Bytes the library owns and lends to the host until the buffer (or the
   record holding it) is released, once. Empty is {0, NULL, 0}. The layout
   is TessoraDbRuntimeBufferV1's. */
typedef struct TessoraDbBufferV1 {
  uint64_t token;
  const uint8_t* data;
  uint64_t length;
} TessoraDbBufferV1;

/* error_class 0: no error; else the class plus one: 1 the caller must
   change something, 2 retry later, 3 data or environment, 4 internal.
   code: lower_snake_case ASCII; hint: one imperative sentence. */
typedef struct TessoraDbErrorV1 {
  uint32_t size;
  uint32_t version;
  uint32_t error_class;
  uint32_t reserved0;
  uint64_t reserved1;
  TessoraDbBufferV1 code;
  TessoraDbBufferV1 message;
  TessoraDbBufferV1 hint;
} TessoraDbErrorV1;

/* ---- Values and bindings ------------------------------------------- */

/* Fields the kind does not use must be zero (real_value as a 64-bit word:
   -0.0 is not zero); data is read only for text and blob. */
typedef struct TessoraDbValueV1 {
  uint32_t size;
  uint32_t kind;
  uint32_t boolean_value;
  uint32_t reserved;
  int64_t integer_value;
  double real_value;
  const uint8_t* data;
  uint64_t length;
} TessoraDbValueV1;

/* A named item carries its name byte for byte (":a", "$b" ...); a
   positional item has name_length 0. */
typedef struct TessoraDbBindingV1 {
  uint32_t size;
  uint32_t reserved;
  const char* name;
  uint64_t name_length;
  TessoraDbValueV1 value;
} TessoraDbBindingV1;

/* count items, 72 bytes apart. A null bindings pointer binds nothing. */
typedef struct TessoraDbBindingsV1 {
  uint32_t size;
  uint32_t kind;
  const TessoraDbBindingV1* items;
  uint64_t count;
} TessoraDbBindingsV1;

/* ---- Results ---------------------------------------------------------- */

/* The outcome of a synchronisation. Lists are string-list handles (0 for
   an empty list); text holds a conflict's reason; error describes a
   failed outcome. Release with tessoradb_sync_result_release_v1. */
typedef struct TessoraDbSyncResultV1 {
  uint32_t size;
  uint32_t outcome;
  uint32_t has_revision;
  uint32_t reserved;
  uint8_t revision[32];
  uint64_t first_list;
  uint64_t second_list;
  TessoraDbBufferV1 text;
  TessoraDbErrorV1 error;
} TessoraDbSyncResultV1;

typedef struct TessoraDbExecuteResultV1 {
  uint32_t size;
  uint32_t has_last_insert_rowid;
  uint64_t changes;
  int64_t last_insert_rowid;
} TessoraDbExecuteResultV1;

/* The two frame counts of a truncating WAL checkpoint. */
typedef struct TessoraDbCheckpointResultV1 {
  uint32_t size;
  uint32_t log_frames;
  uint32_t checkpointed_frames;
  uint32_t reserved;
} TessoraDbCheckpointResultV1;

/* kind: 1 query, 2 execute. */
typedef struct TessoraDbStatementAdmissionV1 {
  uint32_t size;
  uint32_t kind;
  uint32_t intent;
  uint32_t parameter_count;
} TessoraDbStatementAdmissionV1;

/* sync_state: 1 manual, 2 unbound, 3 scheduled, 4 synchronizing, 5 idle,
   6 backoff, 7 conflict, 8 failed, 9 closed. */
typedef struct TessoraDbDatabaseStatusV1 {
  uint32_t size;
  uint32_t has_base_revision;
  uint8_t base_revision[32];
  uint64_t pending_commits;
  uint64_t held_piece_bytes;
  uint64_t piece_budget_bytes;
  uint64_t open_connections;
  uint32_t sync_state;
  uint32_t has_next_sync_delay;
  uint64_t next_sync_delay_ms;
  uint32_t has_conflict_revision;
  uint32_t closed;
  uint8_t conflict_revision[32];
} TessoraDbDatabaseStatusV1;

/* The embedded runtime records keep their own headers ({112, 1} and
   {192, 1}) also when the status they describe is absent. */
typedef struct TessoraDbConnectionStatusV1 {
  uint32_t size;
  uint32_t in_transaction;
  uint32_t checkpoint_status_present;
  uint32_t prefetch_status_present;
  uint32_t closed;
  uint32_t reserved;
  TessoraDbRuntimeCheckpointStatusV1 checkpoint;
  TessoraDbRuntimePrefetchStatusV1 prefetch;
} TessoraDbConnectionStatusV1;

typedef struct TessoraDbSnapshotStatusV1 {
  uint32_t size;
  uint32_t closed;
  uint8_t revision[32];
  uint64_t resident_bytes;
} TessoraDbSnapshotStatusV1;

typedef struct TessoraDbRemoteStatusV1 {
  uint32_t size;
  uint32_t retained_revisions_known;
  uint32_t collection_pending;
  uint32_t closed;
  uint64_t retained_revisions;
  uint64_t retention_failures;
} TessoraDbRemoteStatusV1;

/* The counters follow the runtime's collection report. */
typedef struct TessoraDbCollectionReportV1 {
  uint32_t size;
  uint32_t floor_before_present;
  uint32_t floor_after_present;
  uint32_t collection_flag;
  uint8_t floor_before[32];
  uint8_t floor_after[32];
  uint64_t head_epoch;
  uint64_t retained_objects;
  uint64_t deleted_objects;
} TessoraDbCollectionReportV1;

typedef struct TessoraDbKeyRotationReportV1 {
  uint32_t size;
  uint32_t source_key_identity_present;
  uint32_t published;
  uint32_t reserved;
  uint8_t source_revision[32];
  uint8_t target_revision[32];
  uint8_t source_key_identity[32];
  uint8_t target_key_identity[32];
  uint64_t piece_count;
} TessoraDbKeyRotationReportV1;

/* revision: the revision the database rests on after the resolution. The
   four lists are string-list handles (0 for an empty list). Release with
   tessoradb_conflict_resolution_release_v1. */
typedef struct TessoraDbConflictResolutionV1 {
  uint32_t size;
  uint32_t reserved;
  uint8_t revision[32];
  uint64_t first_transaction_ids;
  uint64_t second_transaction_ids;
  uint64_t quarantined_transaction_ids;
  uint64_t third_transaction_ids;
} TessoraDbConflictResolutionV1;

/* ---- Options and policies -------------------------------------------- */

/* Timers in milliseconds, each 1 to 86,400,000 in automatic mode; idle at
   least active, retry_max at least retry_initial. Manual mode ignores
   them. */
typedef struct TessoraDbSyncPolicyV1 {
  uint32_t size;
  uint32_t mode;
  uint64_t outbound_debounce_ms;
  uint64_t active_pull_interval_ms;
  uint64_t idle_pull_interval_ms;
  uint64_t retry_initial_ms;
  uint64_t retry_max_ms;
} TessoraDbSyncPolicyV1;

/* timeout_ms at most 86,400,000; maximum_rows at least 1. The prefetch
   fields count only with prefetch_mode 1, the limits only with
   checkpoint_mode 1. */
typedef struct TessoraDbConnectionOptionsV1 {
  uint32_t size;
  uint32_t prefetch_mode;
  uint32_t checkpoint_mode;
  uint32_t reserved;
  uint64_t timeout_ms;
  uint64_t maximum_rows;
  uint64_t background_target_bytes;
  uint64_t memory_budget_bytes;
  uint64_t soft_limit_bytes;
  uint64_t forced_limit_bytes;
} TessoraDbConnectionOptionsV1;

/* The host's synchronisation hook: user_data as given in the open
   options, then a result valid during the call. The hook owns what the
   result holds and releases it (in place or a copy) with
   tessoradb_sync_result_release_v1. */
typedef void (*TessoraDbSyncHookV1)(void* user_data, TessoraDbSyncResultV1* result);

/* size 240; the older forms of 192 (no hook), 208 (no analytical engine)
   and 224 bytes are accepted, their missing tail taking the defaults. */
typedef struct TessoraDbOpenOptionsV1 {
  uint32_t size;
  uint32_t flags;
  uint64_t local_budget_bytes;
  uint64_t minimum_local_budget_bytes;
  uint64_t local_compaction_bytes;
  uint8_t encryption_key[32];
  TessoraDbSliceV1 client_id;
  TessoraDbSyncPolicyV1 sync_policy;
  TessoraDbConnectionOptionsV1 connection;
  TessoraDbSyncHookV1 on_sync;
  void* on_sync_user_data;
  uint8_t reserved[16];
  TessoraDbSliceV1 analytical_engine;
} TessoraDbOpenOptionsV1;

/* keep_last at least 1 and below collect_at. */
typedef struct TessoraDbRetentionPolicyV1 {
  uint32_t size;
  uint32_t reserved;
  uint64_t keep_last;
  uint64_t collect_at;
} TessoraDbRetentionPolicyV1;

/* read_concurrency 1 to 256, write_concurrency 1 to 128; retention is
   read only with flag 1. */
typedef struct TessoraDbRemoteOptionsV1 {
  uint32_t size;
  uint32_t flags;
  uint32_t read_concurrency;
  uint32_t write_concurrency;
  TessoraDbRetentionPolicyV1 retention;
} TessoraDbRemoteOptionsV1;

typedef struct TessoraDbReencryptOptionsV1 {
  uint32_t size;
  uint32_t flags;
  uint8_t new_key[32];
  uint8_t source_key[32];
  uint8_t revision[32];
} TessoraDbReencryptOptionsV1;

/* ---- Layout checks ------------------------------------------------------ */

TESSORADB_APP_RECORD_SIZE(TessoraDbSliceV1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbSliceV1, length, 8);

TESSORADB_APP_RECORD_SIZE(TessoraDbBufferV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbBufferV1, data, 8);
TESSORADB_APP_FIELD_AT(TessoraDbBufferV1, length, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbErrorV1, 96);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, version, 4);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, error_class, 8);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, reserved0, 12);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, reserved1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, code, 24);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, message, 48);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, hint, 72);

TESSORADB_APP_RECORD_SIZE(TessoraDbValueV1, 48);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, kind, 4);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, boolean_value, 8);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, integer_value, 16);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, real_value, 24);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, data, 32);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, length, 40);

TESSORADB_APP_RECORD_SIZE(TessoraDbBindingV1, 72);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, reserved, 4);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, name, 8);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, name_length, 16);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, value, 24);

TESSORADB_APP_RECORD_SIZE(TessoraDbBindingsV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbBindingsV1, kind, 4);
TESSORADB_APP_FIELD_AT(TessoraDbBindingsV1, items, 8);
TESSORADB_APP_FIELD_AT(TessoraDbBindingsV1, count, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbSyncResultV1, 184);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, outcome, 4);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, has_revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, revision, 16);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, first_list, 48);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, second_list, 56);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, text, 64);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, error, 88);

TESSORADB_APP_RECORD_SIZE(TessoraDbExecuteResultV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbExecuteResultV1, has_last_insert_rowid, 4);
TESSORADB_APP_FIELD_AT(TessoraDbExecuteResultV1, changes, 8);
TESSORADB_APP_FIELD_AT(TessoraDbExecuteResultV1, last_insert_rowid, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbCheckpointResultV1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbCheckpointResultV1, log_frames, 4);
TESSORADB_APP_FIELD_AT(TessoraDbCheckpointResultV1, checkpointed_frames, 8);
TESSORADB_APP_FIELD_AT(TessoraDbCheckpointResultV1, reserved, 12);

TESSORADB_APP_RECORD_SIZE(TessoraDbStatementAdmissionV1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbStatementAdmissionV1, kind, 4);
TESSORADB_APP_FIELD_AT(TessoraDbStatementAdmissionV1, intent, 8);
TESSORADB_APP_FIELD_AT(TessoraDbStatementAdmissionV1, parameter_count, 12);

TESSORADB_APP_RECORD_SIZE(TessoraDbDatabaseStatusV1, 128);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, has_base_revision, 4);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, base_revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, pending_commits, 40);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, held_piece_bytes, 48);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, piece_budget_bytes, 56);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, open_connections, 64);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, sync_state, 72);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, has_next_sync_delay, 76);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, next_sync_delay_ms, 80);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, has_conflict_revision, 88);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, closed, 92);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, conflict_revision, 96);

TESSORADB_APP_RECORD_SIZE(TessoraDbConnectionStatusV1, 328);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, in_transaction, 4);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, checkpoint_status_present, 8);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, prefetch_status_present, 12);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, closed, 16);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, reserved, 20);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, checkpoint, 24);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, prefetch, 136);

TESSORADB_APP_RECORD_SIZE(TessoraDbSnapshotStatusV1, 48);
TESSORADB_APP_FIELD_AT(TessoraDbSnapshotStatusV1, closed, 4);
TESSORADB_APP_FIELD_AT(TessoraDbSnapshotStatusV1, revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbSnapshotStatusV1, resident_bytes, 40);

TESSORADB_APP_RECORD_SIZE(TessoraDbRemoteStatusV1, 32);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, retained_revisions_known, 4);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, collection_pending, 8);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, closed, 12);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, retained_revisions, 16);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, retention_failures, 24);

TESSORADB_APP_RECORD_SIZE(TessoraDbCollectionReportV1, 104);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_before_present, 4);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_after_present, 8);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, collection_flag, 12);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_before, 16);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_after, 48);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, head_epoch, 80);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, retained_objects, 88);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, deleted_objects, 96);

TESSORADB_APP_RECORD_SIZE(TessoraDbKeyRotationReportV1, 152);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, source_key_identity_present, 4);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, published, 8);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, source_revision, 16);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, target_revision, 48);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, source_key_identity, 80);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, target_key_identity, 112);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, piece_count, 144);

TESSORADB_APP_RECORD_SIZE(TessoraDbConflictResolutionV1, 72);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, reserved, 4);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, first_transaction_ids, 40);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, second_transaction_ids, 48);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, quarantined_transaction_ids, 56);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, third_transaction_ids, 64);

TESSORADB_APP_RECORD_SIZE(TessoraDbSyncPolicyV1, 48);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, mode, 4);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, outbound_debounce_ms, 8);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, active_pull_interval_ms, 16);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, idle_pull_interval_ms, 24);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, retry_initial_ms, 32);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, retry_max_ms, 40);

TESSORADB_APP_RECORD_SIZE(TessoraDbConnectionOptionsV1, 64);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, prefetch_mode, 4);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, checkpoint_mode, 8);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, timeout_ms, 16);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, maximum_rows, 24);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, background_target_bytes, 32);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, memory_budget_bytes, 40);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, soft_limit_bytes, 48);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, forced_limit_bytes, 56);

TESSORADB_APP_RECORD_SIZE(TessoraDbOpenOptionsV1, 240);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, flags, 4);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, local_budget_bytes, 8);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, minimum_local_budget_bytes, 16);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, local_compaction_bytes, 24);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, encryption_key, 32);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, client_id, 64);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, sync_policy, 80);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, connection, 128);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, on_sync, 192);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, on_sync_user_data, 200);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, reserved, 208);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, analytical_engine, 224);

TESSORADB_APP_RECORD_SIZE(TessoraDbRetentionPolicyV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbRetentionPolicyV1, reserved, 4);
TESSORADB_APP_FIELD_AT(TessoraDbRetentionPolicyV1, keep_last, 8);
TESSORADB_APP_FIELD_AT(TessoraDbRetentionPolicyV1, collect_at, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbRemoteOptionsV1, 40);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, flags, 4);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, read_concurrency, 8);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, write_concurrency, 12);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, retention, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbReencryptOptionsV1, 104);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, flags, 4);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, new_key, 8);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, source_key, 40);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, revision, 72);

/* ---- Versions, errors, buffers ---------------------------------------- */

/* Both 1. */
TESSORADB_EXPORT uint32_t tessoradb_application_abi_version_v1(void);
TESSORADB_EXPORT uint32_t tessoradb_c_sdk_version_v1(void);

/* Writes the empty record {96, 1, zeros}; null is ignored. */
TESSORADB_EXPORT void tessoradb_error_init_v1(TessoraDbErrorV1* error);
TESSORADB_EXPORT uint32_t tessoradb_error_size_v1(void);
/* Releases the three buffers and empties the record: 0, or 1 when a buffer
   could not be released (the record is emptied all the same) or the header
   is not {96, 1} (the record is left untouched). Null gives 0. */
TESSORADB_EXPORT int32_t tessoradb_error_release_v1(TessoraDbErrorV1* error);
/* Releases one buffer and zeroes the structure, also when its token is not
   a live buffer (then 1). Null and the empty buffer give 0. */
TESSORADB_EXPORT int32_t tessoradb_buffer_release_v1(TessoraDbBufferV1* buffer);
/* 1 while the calling thread runs a host storage callback, where the close
   exports refuse to run. */
TESSORADB_EXPORT int32_t tessoradb_internal_storage_callback_active_v1(void);

/* ---- Record helpers: init writes the size and the defaults (every other
   byte zero; null is ignored), size returns the size. ------------------- */

TESSORADB_EXPORT void tessoradb_value_init_v1(TessoraDbValueV1* value);
TESSORADB_EXPORT uint32_t tessoradb_value_size_v1(void);
TESSORADB_EXPORT void tessoradb_binding_init_v1(TessoraDbBindingV1* binding);
TESSORADB_EXPORT uint32_t tessoradb_binding_size_v1(void);
TESSORADB_EXPORT void tessoradb_bindings_init_v1(TessoraDbBindingsV1* bindings);
TESSORADB_EXPORT uint32_t tessoradb_bindings_size_v1(void);

TESSORADB_EXPORT void tessoradb_open_options_init_v1(TessoraDbOpenOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_open_options_size_v1(void);
TESSORADB_EXPORT void tessoradb_sync_policy_init_v1(TessoraDbSyncPolicyV1* policy);
TESSORADB_EXPORT uint32_t tessoradb_sync_policy_size_v1(void);
TESSORADB_EXPORT void tessoradb_connection_options_init_v1(TessoraDbConnectionOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_connection_options_size_v1(void);
TESSORADB_EXPORT void tessoradb_remote_options_init_v1(TessoraDbRemoteOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_remote_options_size_v1(void);
TESSORADB_EXPORT void tessoradb_retention_policy_init_v1(TessoraDbRetentionPolicyV1* policy);
TESSORADB_EXPORT uint32_t tessoradb_retention_policy_size_v1(void);
TESSORADB_EXPORT void tessoradb_reencrypt_options_init_v1(TessoraDbReencryptOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_reencrypt_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_execute_result_init_v1(TessoraDbExecuteResultV1* result);
TESSORADB_EXPORT uint32_t tessoradb_execute_result_size_v1(void);
TESSORADB_EXPORT void tessoradb_checkpoint_result_init_v1(TessoraDbCheckpointResultV1* result);
TESSORADB_EXPORT uint32_t tessoradb_checkpoint_result_size_v1(void);
TESSORADB_EXPORT void tessoradb_statement_admission_init_v1(
    TessoraDbStatementAdmissionV1* admission);
TESSORADB_EXPORT uint32_t tessoradb_statement_admission_size_v1(void);
TESSORADB_EXPORT void tessoradb_database_status_init_v1(TessoraDbDatabaseStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_database_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_connection_status_init_v1(TessoraDbConnectionStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_connection_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_snapshot_status_init_v1(TessoraDbSnapshotStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_snapshot_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_remote_status_init_v1(TessoraDbRemoteStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_remote_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_collection_report_init_v1(TessoraDbCollectionReportV1* report);
TESSORADB_EXPORT uint32_t tessoradb_collection_report_size_v1(void);
TESSORADB_EXPORT void tessoradb_key_rotation_report_init_v1(TessoraDbKeyRotationReportV1* report);
TESSORADB_EXPORT uint32_t tessoradb_key_rotation_report_size_v1(void);
TESSORADB_EXPORT void tessoradb_sync_result_init_v1(TessoraDbSyncResultV1* result);
TESSORADB_EXPORT uint32_t tessoradb_sync_result_size_v1(void);
TESSORADB_EXPORT void tessoradb_conflict_resolution_init_v1(
    TessoraDbConflictResolutionV1* resolution);
TESSORADB_EXPORT uint32_t tessoradb_conflict_resolution_size_v1(void);

/* Frees the record's string lists and buffers and writes its initial
   contents, also when something could not be freed (then 1). A size field
   other than the record's gives 1 and leaves the record untouched; null
   and an already released record give 0. */
TESSORADB_EXPORT int32_t tessoradb_sync_result_release_v1(TessoraDbSyncResultV1* result);
TESSORADB_EXPORT int32_t tessoradb_conflict_resolution_release_v1(
    TessoraDbConflictResolutionV1* resolution);

/* ---- String lists ------------------------------------------------------ */

/* The number of texts; list 0 is the empty list. */
TESSORADB_EXPORT int32_t tessoradb_string_list_count_v1(uint64_t list, uint64_t* count,
                                                        TessoraDbErrorV1* error);
/* Borrows text `index` (an empty text is {NULL, 0}); the bytes stay valid
   until the record owning the list is released. */
TESSORADB_EXPORT int32_t tessoradb_string_list_get_v1(uint64_t list, uint64_t index,
                                                      TessoraDbSliceV1* value,
                                                      TessoraDbErrorV1* error);

/* ---- Rows -------------------------------------------------------------- */

/* A rows handle holds one materialised result: its rows and one list of
   column names. Names, texts and blobs are lent out of the result (an
   empty one as {NULL, 0}, never NUL-terminated) and stay valid until the
   handle is released; closing or releasing the database, connection,
   snapshot or transaction that produced it does not affect it. Every
   handle must be released exactly once. Indexes start at 0. */
TESSORADB_EXPORT int32_t tessoradb_rows_row_count_v1(uint64_t rows, uint64_t* count,
                                                     TessoraDbErrorV1* error);
/* The number of values in row `row_index`. */
TESSORADB_EXPORT int32_t tessoradb_rows_column_count_v1(uint64_t rows, uint64_t row_index,
                                                        uint64_t* count,
                                                        TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_rows_column_name_count_v1(uint64_t rows, uint64_t* count,
                                                             TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_rows_column_name_v1(uint64_t rows, uint64_t column_index,
                                                       TessoraDbSliceV1* name,
                                                       TessoraDbErrorV1* error);
/* value_size must be sizeof(TessoraDbValueV1). On failure past the size
   check the record holds a null value. */
TESSORADB_EXPORT int32_t tessoradb_rows_value_v1(uint64_t rows, uint64_t row_index,
                                                 uint64_t column_index, TessoraDbValueV1* value,
                                                 uint32_t value_size, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_rows_release_v1(uint64_t rows, TessoraDbErrorV1* error);

/* ---- Revision text ------------------------------------------------------ */

/* Reads exactly 64 hexadecimal characters, either case, nothing around
   them, into 32 bytes. The output is zeroed first and written only when
   the whole text is valid. */
TESSORADB_EXPORT int32_t tessoradb_revision_parse_v1(TessoraDbSliceV1 text, uint8_t* revision,
                                                     TessoraDbErrorV1* error);
/* Writes the 32 bytes as 64 lowercase hexadecimal characters (no NUL) into
   a new buffer the caller releases with tessoradb_buffer_release_v1. */
TESSORADB_EXPORT int32_t tessoradb_revision_format_v1(const uint8_t* revision,
                                                      TessoraDbBufferV1* text,
                                                      TessoraDbErrorV1* error);

/* ---- Remotes ------------------------------------------------------------
   A remote is one bucket: a directory, or storage the host serves through a
   runtime bucket adapter. Databases and snapshots opened over it keep it
   from closing; close it after them, then release it. Exports that lock a
   registry or an owner refuse a thread inside a host storage callback. */

/* Null options: retention keep_last 10, collect_at 20; concurrency 32 read,
   16 write. */
TESSORADB_EXPORT int32_t tessoradb_remote_from_directory_v1(TessoraDbSliceV1 path,
                                                            const TessoraDbRemoteOptionsV1* options,
                                                            uint64_t* remote,
                                                            TessoraDbErrorV1* error);
/* The 104-byte table is copied; its context and callbacks must stay valid
   until the remote is closed. */
TESSORADB_EXPORT int32_t tessoradb_remote_from_storage_v1(
    const TessoraDbRuntimeBucketAdapterV1* adapter, const TessoraDbRemoteOptionsV1* options,
    uint64_t* remote, TessoraDbErrorV1* error);
/* A closed remote reports closed 1 and zeros. */
TESSORADB_EXPORT int32_t tessoradb_remote_status_v1(uint64_t remote,
                                                    TessoraDbRemoteStatusV1* status,
                                                    uint32_t status_size, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_remote_collect_v1(uint64_t remote,
                                                     const TessoraDbRetentionPolicyV1* policy,
                                                     TessoraDbCollectionReportV1* report,
                                                     uint32_t report_size,
                                                     TessoraDbErrorV1* error);
/* Finishes a collection an earlier process left unfinished. */
TESSORADB_EXPORT int32_t tessoradb_remote_recover_abandoned_collection_v1(
    uint64_t remote, TessoraDbCollectionReportV1* report, uint32_t report_size,
    TessoraDbErrorV1* error);
/* Idempotent; refused while databases or snapshots over it are open. */
TESSORADB_EXPORT int32_t tessoradb_remote_close_v1(uint64_t remote, TessoraDbErrorV1* error);
/* Only once closed and unborrowed. */
TESSORADB_EXPORT int32_t tessoradb_remote_release_v1(uint64_t remote, TessoraDbErrorV1* error);

/* Copies a revision of the source remote's bucket (the head, or
   options->revision with TESSORADB_REENCRYPT_REVISION_V1) into the target's,
   sealed with options->new_key; a sealed source is read with
   options->source_key (TESSORADB_REENCRYPT_SOURCE_KEY_V1). The two handles
   must differ and both remotes be open; both stay locked for the whole copy
   and are left open. Repeating a rotation the target already holds
   succeeds with published 0. report_size must be
   sizeof(TessoraDbKeyRotationReportV1); on failure the report holds only its
   size. */
TESSORADB_EXPORT int32_t tessoradb_admin_reencrypt_v1(uint64_t source_remote,
                                                      uint64_t target_remote,
                                                      const TessoraDbReencryptOptionsV1* options,
                                                      TessoraDbKeyRotationReportV1* report,
                                                      uint32_t report_size,
                                                      TessoraDbErrorV1* error);

/* ---- Databases ----------------------------------------------------------
   Remote 0 opens a local database. Close refuses while a transaction or an
   explicit connection is open; release only after close. */

TESSORADB_EXPORT int32_t tessoradb_open_v1(TessoraDbSliceV1 path, uint64_t remote,
                                           const TessoraDbOpenOptionsV1* options,
                                           uint64_t* database, TessoraDbErrorV1* error);
/* Null options: as tessoradb_connection_options_init_v1 fills them. */
TESSORADB_EXPORT int32_t tessoradb_database_connect_v1(uint64_t database,
                                                       const TessoraDbConnectionOptionsV1* options,
                                                       uint64_t* connection,
                                                       TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_database_close_v1(uint64_t database, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_database_release_v1(uint64_t database, TessoraDbErrorV1* error);

/* ---- Connections --------------------------------------------------------
   Closing a connection gives its database its place back; release only
   after close. */

/* A closed connection reports closed 1, not in a transaction, and both
   images holding only their headers. */
TESSORADB_EXPORT int32_t tessoradb_connection_status_v1(uint64_t connection,
                                                        TessoraDbConnectionStatusV1* status,
                                                        uint32_t status_size,
                                                        TessoraDbErrorV1* error);
/* A truncating checkpoint of the connection's write-ahead log. */
TESSORADB_EXPORT int32_t tessoradb_connection_checkpoint_v1(uint64_t connection,
                                                            TessoraDbCheckpointResultV1* result,
                                                            uint32_t result_size,
                                                            TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_close_v1(uint64_t connection,
                                                       TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_release_v1(uint64_t connection,
                                                         TessoraDbErrorV1* error);

/* ---- Transactions -------------------------------------------------------
   One open transaction per database or connection, which refuses its other
   work until the transaction ends or is released. */

#define TESSORADB_TRANSACTION_DEFERRED_V1 1u
#define TESSORADB_TRANSACTION_IMMEDIATE_V1 2u
#define TESSORADB_TRANSACTION_EXCLUSIVE_V1 3u

TESSORADB_EXPORT int32_t tessoradb_database_transaction_begin_v1(uint64_t database, uint32_t mode,
                                                                 uint64_t* transaction,
                                                                 TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_transaction_begin_v1(uint64_t connection,
                                                                   uint32_t mode,
                                                                   uint64_t* transaction,
                                                                   TessoraDbErrorV1* error);
/* Committing a committed transaction succeeds and issues nothing. */
TESSORADB_EXPORT int32_t tessoradb_transaction_commit_v1(uint64_t transaction,
                                                         TessoraDbErrorV1* error);
/* Rolling back an ended transaction succeeds and issues nothing. */
TESSORADB_EXPORT int32_t tessoradb_transaction_rollback_v1(uint64_t transaction,
                                                           TessoraDbErrorV1* error);
/* Rolls an open transaction back, then frees its owner and the handle; a
   failed rollback is reported, the handle is gone all the same and the
   owner's next operation rolls back first. */
TESSORADB_EXPORT int32_t tessoradb_transaction_release_v1(uint64_t transaction,
                                                          TessoraDbErrorV1* error);
/* 1 while SQLite still holds the transaction, else 0. */
TESSORADB_EXPORT int32_t tessoradb_transaction_state_v1(uint64_t transaction, uint32_t* state,
                                                        TessoraDbErrorV1* error);

/* ---- Snapshots ----------------------------------------------------------
   A read-only view of one retained revision of a remote's bucket, in a local
   directory of its own; it keeps its remote from closing until it closes. */

TESSORADB_EXPORT int32_t tessoradb_open_revision_v1(TessoraDbSliceV1 path,
                                                    const uint8_t* revision, uint64_t remote,
                                                    const TessoraDbOpenOptionsV1* options,
                                                    uint64_t* snapshot, TessoraDbErrorV1* error);
/* A closed snapshot reports the resident bytes it held when it closed. */
TESSORADB_EXPORT int32_t tessoradb_snapshot_status_v1(uint64_t snapshot,
                                                      TessoraDbSnapshotStatusV1* status,
                                                      uint32_t status_size,
                                                      TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_snapshot_close_v1(uint64_t snapshot, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_snapshot_release_v1(uint64_t snapshot,
                                                       TessoraDbErrorV1* error);

/* ---- SQL classification --------------------------------------------------
   How one SQL text is classified, without running it: kind 1 for a query,
   2 for an execute; the parameter count SQLite reports; the result column
   names as a rows handle with no rows (none for an execute), which the
   caller releases; the admission {16, kind, intent, parameter count}, intent
   2 (kind 2, no parameter count) for ATTACH, DETACH or a PRAGMA that may
   write. Transaction-control SQL is refused. While a database or connection
   has a transaction open, classifying through the owner itself is refused;
   the transaction's members classify on the owner's connection instead, and
   refuse a transaction that is committed, rolled back or that SQLite has
   left. A database's admission is asked through a transaction on it.
   Outputs are cleared before anything is checked. */

TESSORADB_EXPORT int32_t tessoradb_database_statement_kind_v1(uint64_t database,
                                                              TessoraDbSliceV1 sql,
                                                              uint32_t* kind,
                                                              TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_database_statement_info_v1(uint64_t database,
                                                              TessoraDbSliceV1 sql,
                                                              uint32_t* kind,
                                                              uint32_t* parameter_count,
                                                              TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_database_statement_metadata_v1(
    uint64_t database, TessoraDbSliceV1 sql, uint32_t* kind, uint32_t* parameter_count,
    uint64_t* rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_statement_kind_v1(uint64_t connection,
                                                                TessoraDbSliceV1 sql,
                                                                uint32_t* kind,
                                                                TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_statement_info_v1(uint64_t connection,
                                                                TessoraDbSliceV1 sql,
                                                                uint32_t* kind,
                                                                uint32_t* parameter_count,
                                                                TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_statement_metadata_v1(
    uint64_t connection, TessoraDbSliceV1 sql, uint32_t* kind, uint32_t* parameter_count,
    uint64_t* rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_statement_admission_v1(
    uint64_t connection, TessoraDbSliceV1 sql, TessoraDbStatementAdmissionV1* admission,
    uint32_t admission_size, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_kind_v1(uint64_t transaction,
                                                                 TessoraDbSliceV1 sql,
                                                                 uint32_t* kind,
                                                                 TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_info_v1(uint64_t transaction,
                                                                 TessoraDbSliceV1 sql,
                                                                 uint32_t* kind,
                                                                 uint32_t* parameter_count,
                                                                 TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_metadata_v1(
    uint64_t transaction, TessoraDbSliceV1 sql, uint32_t* kind, uint32_t* parameter_count,
    uint64_t* rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_admission_v1(
    uint64_t transaction, TessoraDbSliceV1 sql, TessoraDbStatementAdmissionV1* admission,
    uint32_t admission_size, TessoraDbErrorV1* error);

/* ---- Statement execution and queries -------------------------------------
   One statement with optional bindings (null binds nothing). An execute runs
   only mutating SQL and fills the execute result {24, has_last_insert_rowid,
   changes, last_insert_rowid}; on failure the record holds its initial
   contents once its pointer and size passed. A query runs only read-only SQL
   and hands out a rows handle the caller releases; on failure the output
   holds 0. The engine is TESSORADB_QUERY_SQLITE_V1 or TESSORADB_QUERY_DUCKDB_V1;
   the forms without an engine use SQLite. DuckDB reads the committed state,
   so it is refused inside a transaction. Transaction-control SQL is refused.
   While a database or connection has a transaction open, its statements go
   through the transaction; a transaction that SQLite has left ends, and frees
   its owner. Outputs are checked before the other arguments. */

TESSORADB_EXPORT int32_t tessoradb_database_execute_v1(uint64_t database, TessoraDbSliceV1 sql,
                                                       const TessoraDbBindingsV1* bindings,
                                                       TessoraDbExecuteResultV1* out_result,
                                                       uint32_t out_result_size,
                                                       TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_execute_v1(uint64_t connection,
                                                         TessoraDbSliceV1 sql,
                                                         const TessoraDbBindingsV1* bindings,
                                                         TessoraDbExecuteResultV1* out_result,
                                                         uint32_t out_result_size,
                                                         TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_transaction_execute_v1(uint64_t transaction,
                                                          TessoraDbSliceV1 sql,
                                                          const TessoraDbBindingsV1* bindings,
                                                          TessoraDbExecuteResultV1* out_result,
                                                          uint32_t out_result_size,
                                                          TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_database_query_v1(uint64_t database, TessoraDbSliceV1 sql,
                                                     const TessoraDbBindingsV1* bindings,
                                                     uint64_t* out_rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_query_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                                       const TessoraDbBindingsV1* bindings,
                                                       uint64_t* out_rows,
                                                       TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_transaction_query_v1(uint64_t transaction,
                                                        TessoraDbSliceV1 sql,
                                                        const TessoraDbBindingsV1* bindings,
                                                        uint64_t* out_rows,
                                                        TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_snapshot_query_v1(uint64_t snapshot, TessoraDbSliceV1 sql,
                                                     const TessoraDbBindingsV1* bindings,
                                                     uint64_t* out_rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_database_query_with_engine_v1(
    uint64_t database, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings, uint32_t engine,
    uint64_t* out_rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_connection_query_with_engine_v1(
    uint64_t connection, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings,
    uint32_t engine, uint64_t* out_rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_transaction_query_with_engine_v1(
    uint64_t transaction, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings,
    uint32_t engine, uint64_t* out_rows, TessoraDbErrorV1* error);
TESSORADB_EXPORT int32_t tessoradb_snapshot_query_with_engine_v1(
    uint64_t snapshot, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings, uint32_t engine,
    uint64_t* out_rows, TessoraDbErrorV1* error);

/* ---- Database status and synchronisation -------------------------------
   Status answers for a closed database too (sync_state 9, closed 1, no
   delay, no connections, the figures read when it closed). The other four
   refuse a closed database and one with an open transaction. None may be
   called from inside the database's own synchronisation hook. Each record
   output is set to its initial contents before anything else is checked. */

TESSORADB_EXPORT int32_t tessoradb_database_status_v1(uint64_t database,
                                                      TessoraDbDatabaseStatusV1* status,
                                                      uint32_t status_size,
                                                      TessoraDbErrorV1* error);
/* Publishes the pending commits, or pulls the remote's newer revision when
   none are pending; a lost publication is outcome 4, for
   tessoradb_database_resolve_conflict_v1. A result is written whatever its
   outcome (a failed outcome carries its error in result->error); release it
   with tessoradb_sync_result_release_v1. Needs a database opened over a
   remote. Over a remote opened from a directory, a collection whose
   collector is gone is first ended as
   tessoradb_remote_recover_abandoned_collection_v1 would (so does a
   resolution); one whose collector still runs defers the sync. */
TESSORADB_EXPORT int32_t tessoradb_database_sync_v1(uint64_t database,
                                                    TessoraDbSyncResultV1* result,
                                                    uint32_t result_size,
                                                    TessoraDbErrorV1* error);
/* Installs the policy and answers the status it leads to. */
TESSORADB_EXPORT int32_t tessoradb_database_set_sync_policy_v1(
    uint64_t database, const TessoraDbSyncPolicyV1* policy, TessoraDbDatabaseStatusV1* status,
    uint32_t status_size, TessoraDbErrorV1* error);
/* Brings the database onto the remote's revision and replays its local
   transactions there; replays that fail are set aside as quarantine
   records. Release with tessoradb_conflict_resolution_release_v1. */
TESSORADB_EXPORT int32_t tessoradb_database_resolve_conflict_v1(
    uint64_t database, TessoraDbConflictResolutionV1* resolution, uint32_t resolution_size,
    TessoraDbErrorV1* error);
/* Discards the quarantine records; *cleared is how many there were (0
   after any failure). */
TESSORADB_EXPORT int32_t tessoradb_database_clear_quarantine_records_v1(uint64_t database,
                                                                        uint64_t* cleared,
                                                                        TessoraDbErrorV1* error);

TESSORADB_EXTERN_C_END

#undef TESSORADB_APP_FIELD_AT
#undef TESSORADB_APP_RECORD_SIZE
#undef TESSORADB_APP_LAYOUT_ASSERT

#endif
