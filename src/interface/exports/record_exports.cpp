// Init and size functions of every record. An init overwrites the whole
// record with one store of a value built here, so it never reads what the
// host left in it; unlisted fields are zero and pointers null.
#include <cstdint>

#include "tessoradb/tessoradb_runtime.h"

namespace {

// The 64-bit type carries into the products below, so 256 * kMiB is computed in 64 bits as
// 268,435,456.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The record's header over zeros.
template <class Record>
Record headed() {
  // The empty braces zero the fields, so an init function has to list only the defaults that
  // differ from zero. A field added to a record starts at zero in each init that does not name it.
  Record record{};
  // The size covers the whole record, header included, and follows the struct when it grows. The
  // version is a fixed 1 for every record type built here and has to be changed by hand.
  record.size = sizeof(Record);
  record.version = 1;
  return record;
}

// Used by the records whose only nonzero contents are the header. A null target is ignored, as in
// the inits that set defaults and test the pointer themselves.
template <class Record>
void store(Record* target, const Record& value) {
  if (target != nullptr) *target = value;
}

}  // namespace

// The budget defaults to 1 GiB (1,073,741,824 bytes) with a minimum of 10 MiB (10,485,760), and
// compaction to 256 MiB, a quarter of the budget. Anyone changing one of these should keep the
// minimum below the budget.
extern "C" void tessoradb_runtime_open_options_init_v1(TessoraDbRuntimeOpenOptionsV1* record) {
  if (record == nullptr) return;
  auto value = headed<TessoraDbRuntimeOpenOptionsV1>();
  value.local_budget_bytes = kGiB;
  value.minimum_local_budget_bytes = 10 * kMiB;
  value.branch_parameter = 100;
  value.local_compaction_bytes = 256 * kMiB;
  // The key-rotation options default to the same profile number. The two are set separately, so a
  // change here does not carry over.
  value.engine_profile = 2;
  *record = value;
}

// Lets a host that declares the record itself, for instance in another language, compare its own
// idea of the layout with the library's. The other size functions serve the same purpose, and none
// of them needs a record to exist.
extern "C" uint32_t tessoradb_runtime_open_options_size_v1(void) {
  return sizeof(TessoraDbRuntimeOpenOptionsV1);
}

// The soft limit, 67,108,864 bytes, is half of the forced one, 134,217,728. Keep it the lower of
// the two when changing either.
extern "C" void tessoradb_runtime_attachment_options_init_v1(
    TessoraDbRuntimeAttachmentOptionsV1* record) {
  if (record == nullptr) return;
  auto value = headed<TessoraDbRuntimeAttachmentOptionsV1>();
  value.wal_validation = 1;
  value.flags = 1;
  value.soft_limit_bytes = 64 * kMiB;
  value.forced_limit_bytes = 128 * kMiB;
  *record = value;
}

extern "C" uint32_t tessoradb_runtime_attachment_options_size_v1(void) {
  return sizeof(TessoraDbRuntimeAttachmentOptionsV1);
}

// Sets no defaults beyond the header, so each option reads as zero or null until the host fills it
// in.
extern "C" void tessoradb_runtime_sparse_options_init_v1(TessoraDbRuntimeSparseOptionsV1* record) {
  store(record, headed<TessoraDbRuntimeSparseOptionsV1>());
}

extern "C" uint32_t tessoradb_runtime_sparse_options_size_v1(void) {
  return sizeof(TessoraDbRuntimeSparseOptionsV1);
}

// The fixed limit of 16 lies well under the concurrency maximum of 128, which in turn equals the
// pending maximum.
extern "C" void tessoradb_runtime_upload_options_init_v1(TessoraDbRuntimeUploadOptionsV1* record) {
  if (record == nullptr) return;
  auto value = headed<TessoraDbRuntimeUploadOptionsV1>();
  value.kind = 1;
  value.max_concurrency = 128;
  value.max_pending = 128;
  value.fixed_limit = 16;
  *record = value;
}

extern "C" uint32_t tessoradb_runtime_upload_options_size_v1(void) {
  return sizeof(TessoraDbRuntimeUploadOptionsV1);
}

extern "C" void tessoradb_runtime_prefetch_options_init_v1(
    TessoraDbRuntimePrefetchOptionsV1* record) {
  if (record == nullptr) return;
  auto value = headed<TessoraDbRuntimePrefetchOptionsV1>();
  value.kind = 2;
  // Seven is 1 + 2 + 4, so the three lowest bits start out set; a host that wants one of them off
  // has to clear that bit after the init.
  value.flags = 7;
  value.memory_budget_bytes = 64 * kMiB;
  value.concurrency = 128;
  value.pending_page_maximum = 4096;
  // The adaptive values are ordered: minimum 1, middle 16, maximum 128. The starting limit of 16
  // equals the middle, and the maximum equals the concurrency set above, so a change to one of
  // them should be checked against the others.
  value.adaptive_minimum = 1;
  value.adaptive_middle = 16;
  value.adaptive_maximum = 128;
  value.adaptive_sample_window = 8;
  value.adaptive_starting_limit = 16;
  value.trace_read_ahead = 8;
  value.trace_remembered_statements = 128;
  value.trace_pages_per_trace = 2048;
  *record = value;
}

extern "C" uint32_t tessoradb_runtime_prefetch_options_size_v1(void) {
  return sizeof(TessoraDbRuntimePrefetchOptionsV1);
}

// Leaves the call's pointers null and its other fields zero, so the host sets what it needs
// between this init and the call.
extern "C" void tessoradb_runtime_statement_call_init_v1(TessoraDbRuntimeStatementCallV1* record) {
  store(record, headed<TessoraDbRuntimeStatementCallV1>());
}

extern "C" uint32_t tessoradb_runtime_statement_call_size_v1(void) {
  return sizeof(TessoraDbRuntimeStatementCallV1);
}

// Read and write concurrency start equal at 16. The key-rotation options repeat the same pair
// separately, so the two inits have to be changed together if they are to agree.
extern "C" void tessoradb_runtime_exchange_options_init_v1(
    TessoraDbRuntimeExchangeOptionsV1* record) {
  if (record == nullptr) return;
  auto value = headed<TessoraDbRuntimeExchangeOptionsV1>();
  value.read_concurrency = 16;
  value.write_concurrency = 16;
  *record = value;
}

extern "C" uint32_t tessoradb_runtime_exchange_options_size_v1(void) {
  return sizeof(TessoraDbRuntimeExchangeOptionsV1);
}

// The times are in milliseconds. The idle pull interval, 1000, is five times the active one, 200,
// and the retry delay starts at 250 with a maximum of 30000, or 30 seconds. The initial delay has
// to stay at or below the maximum for the pair to make sense.
extern "C" void tessoradb_runtime_sync_policy_init_v1(TessoraDbRuntimeSyncPolicyV1* record) {
  if (record == nullptr) return;
  auto value = headed<TessoraDbRuntimeSyncPolicyV1>();
  value.mode = 1;
  value.outbound_debounce_ms = 30;
  value.active_pull_interval_ms = 200;
  value.idle_pull_interval_ms = 1000;
  value.retry_initial_ms = 250;
  value.retry_max_ms = 30000;
  *record = value;
}

extern "C" uint32_t tessoradb_runtime_sync_policy_size_v1(void) {
  return sizeof(TessoraDbRuntimeSyncPolicyV1);
}

// Holds a profile and two concurrency values of its own, because a rotation is given its options
// directly and does not read them from the exchanges it works on.
extern "C" void tessoradb_runtime_key_rotation_options_init_v1(
    TessoraDbRuntimeKeyRotationOptionsV1* record) {
  if (record == nullptr) return;
  auto value = headed<TessoraDbRuntimeKeyRotationOptionsV1>();
  value.engine_profile = 2;
  value.read_concurrency = 16;
  value.write_concurrency = 16;
  *record = value;
}

extern "C" uint32_t tessoradb_runtime_key_rotation_options_size_v1(void) {
  return sizeof(TessoraDbRuntimeKeyRotationOptionsV1);
}

// The rotation export calls this on the host's report before it parses the options, so a refused
// rotation still returns a record with a valid header.
extern "C" void tessoradb_runtime_key_rotation_report_init_v1(
    TessoraDbRuntimeKeyRotationReportV1* record) {
  store(record, headed<TessoraDbRuntimeKeyRotationReportV1>());
}

extern "C" uint32_t tessoradb_runtime_key_rotation_report_size_v1(void) {
  return sizeof(TessoraDbRuntimeKeyRotationReportV1);
}

extern "C" void tessoradb_runtime_sync_outcome_init_v1(TessoraDbRuntimeSyncOutcomeV1* record) {
  store(record, headed<TessoraDbRuntimeSyncOutcomeV1>());
}

extern "C" uint32_t tessoradb_runtime_sync_outcome_size_v1(void) {
  return sizeof(TessoraDbRuntimeSyncOutcomeV1);
}

extern "C" void tessoradb_runtime_rebase_result_init_v1(TessoraDbRuntimeRebaseResultV1* record) {
  store(record, headed<TessoraDbRuntimeRebaseResultV1>());
}

extern "C" uint32_t tessoradb_runtime_rebase_result_size_v1(void) {
  return sizeof(TessoraDbRuntimeRebaseResultV1);
}

extern "C" void tessoradb_runtime_sync_operation_status_init_v1(
    TessoraDbRuntimeSyncOperationStatusV1* record) {
  store(record, headed<TessoraDbRuntimeSyncOperationStatusV1>());
}

extern "C" uint32_t tessoradb_runtime_sync_operation_status_size_v1(void) {
  return sizeof(TessoraDbRuntimeSyncOperationStatusV1);
}

extern "C" void tessoradb_runtime_auto_sync_status_init_v1(
    TessoraDbRuntimeAutoSyncStatusV1* record) {
  store(record, headed<TessoraDbRuntimeAutoSyncStatusV1>());
}

extern "C" uint32_t tessoradb_runtime_auto_sync_status_size_v1(void) {
  return sizeof(TessoraDbRuntimeAutoSyncStatusV1);
}

// The function pointers start out null, so the host must fill in its callbacks after this call and
// before opening an exchange with the adapter. Calling init again later would wipe them.
extern "C" void tessoradb_runtime_bucket_adapter_init_v1(TessoraDbRuntimeBucketAdapterV1* record) {
  store(record, headed<TessoraDbRuntimeBucketAdapterV1>());
}

extern "C" uint32_t tessoradb_runtime_bucket_adapter_size_v1(void) {
  return sizeof(TessoraDbRuntimeBucketAdapterV1);
}

extern "C" void tessoradb_runtime_host_error_init_v1(TessoraDbRuntimeHostErrorV1* record) {
  store(record, headed<TessoraDbRuntimeHostErrorV1>());
}

extern "C" uint32_t tessoradb_runtime_host_error_size_v1(void) {
  return sizeof(TessoraDbRuntimeHostErrorV1);
}

// The counters export resets the host's record through this before it copies the values in. The
// header set here survives, because that copy starts at the first counter.
extern "C" void tessoradb_runtime_bucket_counter_snapshot_init_v1(
    TessoraDbRuntimeBucketCounterSnapshotV1* record) {
  store(record, headed<TessoraDbRuntimeBucketCounterSnapshotV1>());
}

extern "C" uint32_t tessoradb_runtime_bucket_counter_snapshot_size_v1(void) {
  return sizeof(TessoraDbRuntimeBucketCounterSnapshotV1);
}

extern "C" void tessoradb_runtime_local_adapter_init_v1(TessoraDbRuntimeLocalAdapterV1* record) {
  store(record, headed<TessoraDbRuntimeLocalAdapterV1>());
}

extern "C" uint32_t tessoradb_runtime_local_adapter_size_v1(void) {
  return sizeof(TessoraDbRuntimeLocalAdapterV1);
}

extern "C" void tessoradb_runtime_local_counter_snapshot_init_v1(
    TessoraDbRuntimeLocalCounterSnapshotV1* record) {
  store(record, headed<TessoraDbRuntimeLocalCounterSnapshotV1>());
}

extern "C" uint32_t tessoradb_runtime_local_counter_snapshot_size_v1(void) {
  return sizeof(TessoraDbRuntimeLocalCounterSnapshotV1);
}

// Although this is a policy record, it gets no nonzero defaults, unlike the sync policy above; the
// host has to choose its values.
extern "C" void tessoradb_runtime_concurrency_policy_init_v1(
    TessoraDbRuntimeConcurrencyPolicyV1* record) {
  store(record, headed<TessoraDbRuntimeConcurrencyPolicyV1>());
}

extern "C" uint32_t tessoradb_runtime_concurrency_policy_size_v1(void) {
  return sizeof(TessoraDbRuntimeConcurrencyPolicyV1);
}

extern "C" void tessoradb_runtime_transfer_observation_init_v1(
    TessoraDbRuntimeTransferObservationV1* record) {
  store(record, headed<TessoraDbRuntimeTransferObservationV1>());
}

extern "C" uint32_t tessoradb_runtime_transfer_observation_size_v1(void) {
  return sizeof(TessoraDbRuntimeTransferObservationV1);
}

extern "C" void tessoradb_runtime_checkpoint_result_init_v1(
    TessoraDbRuntimeCheckpointResultV1* record) {
  store(record, headed<TessoraDbRuntimeCheckpointResultV1>());
}

extern "C" uint32_t tessoradb_runtime_checkpoint_result_size_v1(void) {
  return sizeof(TessoraDbRuntimeCheckpointResultV1);
}

extern "C" void tessoradb_runtime_checkpoint_status_init_v1(
    TessoraDbRuntimeCheckpointStatusV1* record) {
  store(record, headed<TessoraDbRuntimeCheckpointStatusV1>());
}

extern "C" uint32_t tessoradb_runtime_checkpoint_status_size_v1(void) {
  return sizeof(TessoraDbRuntimeCheckpointStatusV1);
}

extern "C" void tessoradb_runtime_prefetch_status_init_v1(
    TessoraDbRuntimePrefetchStatusV1* record) {
  store(record, headed<TessoraDbRuntimePrefetchStatusV1>());
}

extern "C" uint32_t tessoradb_runtime_prefetch_status_size_v1(void) {
  return sizeof(TessoraDbRuntimePrefetchStatusV1);
}

// The status export calls this twice, once on the host's record and once on its local one. The
// second call matters because the local record replaces the host's in full, header included.
extern "C" void tessoradb_runtime_exchange_status_init_v1(
    TessoraDbRuntimeExchangeStatusV1* record) {
  store(record, headed<TessoraDbRuntimeExchangeStatusV1>());
}

// The same sizeof is what the status export hands to its size check, so a host can pass this
// function's result as status_size.
extern "C" uint32_t tessoradb_runtime_exchange_status_size_v1(void) {
  return sizeof(TessoraDbRuntimeExchangeStatusV1);
}

// The status export copies this record's bytes from the field after the header onward into
// last_collection, so a change to the layout of this record also affects the exchange status.
extern "C" void tessoradb_runtime_collection_report_init_v1(
    TessoraDbRuntimeCollectionReportV1* record) {
  store(record, headed<TessoraDbRuntimeCollectionReportV1>());
}

extern "C" uint32_t tessoradb_runtime_collection_report_size_v1(void) {
  return sizeof(TessoraDbRuntimeCollectionReportV1);
}

extern "C" void tessoradb_runtime_session_status_init_v1(TessoraDbRuntimeSessionStatusV1* record) {
  store(record, headed<TessoraDbRuntimeSessionStatusV1>());
}

extern "C" uint32_t tessoradb_runtime_session_status_size_v1(void) {
  return sizeof(TessoraDbRuntimeSessionStatusV1);
}

extern "C" void tessoradb_runtime_branch_status_init_v1(TessoraDbRuntimeBranchStatusV1* record) {
  store(record, headed<TessoraDbRuntimeBranchStatusV1>());
}

extern "C" uint32_t tessoradb_runtime_branch_status_size_v1(void) {
  return sizeof(TessoraDbRuntimeBranchStatusV1);
}

// This record has a size function but no init beside it, so a host should not expect a header to
// be filled in for it here.
extern "C" uint32_t tessoradb_runtime_local_operation_size_v1(void) {
  return sizeof(TessoraDbRuntimeLocalOperationV1);
}

// The exported name lacks the runtime part that the other functions here carry. It is an external
// C symbol, so renaming it to match would break the hosts that link against it.
extern "C" void tessoradb_auto_sync_driver_status_init_v1(TessoraDbAutoSyncDriverStatusV1* record) {
  store(record, headed<TessoraDbAutoSyncDriverStatusV1>());
}

extern "C" uint32_t tessoradb_auto_sync_driver_status_size_v1(void) {
  return sizeof(TessoraDbAutoSyncDriverStatusV1);
}
