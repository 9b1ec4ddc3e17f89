/*
 * Compares the size of each listed runtime record, as compiled into the client, with the size the
 * runtime itself reports. A table pairs each record's compiled size with the member of the
 * runtime's function table that returns the native one. The check walks that table once and stores
 * its outcome, and a process-wide instance serves the callers that open something.
 */
#include "app/integrator/layout_contract.hpp"

#include <array>

#include "app/integrator/client_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

// The client's size of each record is the size it was compiled with.
#define TDB_RECORD(short_name, size_function)                                     \
  RecordLayout {                                                                  \
#short_name, sizeof(TessoraDbRuntime##short_name), &RuntimeApi::size_function \
  }

// A record type takes part in the check only if it has a line here, and the line's position
// decides which of several mismatches is reported. The array's length is deduced from the list.
constexpr std::array kContractRecords{
    TDB_RECORD(OpenOptionsV1, open_options_size),
    TDB_RECORD(AttachmentOptionsV1, attachment_options_size),
    TDB_RECORD(SparseOptionsV1, sparse_options_size),
    TDB_RECORD(PrefetchOptionsV1, prefetch_options_size),
    TDB_RECORD(PrefetchStatusV1, prefetch_status_size),
    TDB_RECORD(SessionStatusV1, session_status_size),
    TDB_RECORD(SyncPolicyV1, sync_policy_size),
    TDB_RECORD(AutoSyncStatusV1, auto_sync_status_size),
    TDB_RECORD(ErrorV1, error_size),
    TDB_RECORD(BranchStatusV1, branch_status_size),
    TDB_RECORD(CheckpointResultV1, checkpoint_result_size),
    TDB_RECORD(CheckpointStatusV1, checkpoint_status_size),
    TDB_RECORD(HostErrorV1, host_error_size),
    TDB_RECORD(LocalOperationV1, local_operation_size),
    TDB_RECORD(LocalCounterSnapshotV1, local_counter_snapshot_size),
    TDB_RECORD(LocalAdapterV1, local_adapter_size),
    TDB_RECORD(BucketCounterSnapshotV1, bucket_counter_snapshot_size),
    TDB_RECORD(BucketAdapterV1, bucket_adapter_size),
    TDB_RECORD(ExchangeOptionsV1, exchange_options_size),
    TDB_RECORD(TransferObservationV1, transfer_observation_size),
    TDB_RECORD(ConcurrencyPolicyV1, concurrency_policy_size),
    TDB_RECORD(UploadOptionsV1, upload_options_size),
    TDB_RECORD(KeyRotationOptionsV1, key_rotation_options_size),
    TDB_RECORD(KeyRotationReportV1, key_rotation_report_size),
    TDB_RECORD(CollectionReportV1, collection_report_size),
    TDB_RECORD(ExchangeStatusV1, exchange_status_size),
    TDB_RECORD(SyncOutcomeV1, sync_outcome_size),
    TDB_RECORD(SyncOperationStatusV1, sync_operation_status_size),
    TDB_RECORD(RebaseResultV1, rebase_result_size),
    TDB_RECORD(StatementCallV1, statement_call_size),
    TDB_RECORD(DuckDbOptionsV1, duckdb_options_size),
    TDB_RECORD(DuckDbQueryMetricsV1, duckdb_query_metrics_size),
};

#undef TDB_RECORD

}  // namespace

std::span<const RecordLayout> layout_contract_records() noexcept {
  return kContractRecords;
}

Result<void> LayoutContract::check() {
  // Callers arriving during the first run block until it ends, so the outcome is fully written
  // before it is read below.
  std::call_once(once_, [this] {
    for (const RecordLayout& record : kContractRecords) {
      // `native_size` is a pointer to a member of the table, so this first selects the function
      // pointer from `api_` and then calls it.
      const std::uint32_t native_size = (api_.*record.native_size)();
      if (native_size != record.client_size) {
        outcome_ = std::unexpected(layout_mismatch(record.name, record.client_size, native_size));
        // This leaves only the lambda. The run still counts as completed, so a mismatch is
        // remembered and not retried; with no mismatch, the outcome keeps its default, success.
        return;
      }
    }
  });
  return outcome_;
}

Result<void> ensure_abi() {
  // Initialization of a local static is thread-safe, so concurrent first callers share one
  // contract. It holds the runtime table by reference, so that table must live as long as the
  // process uses it.
  static LayoutContract contract(native_runtime_api());
  return contract.check();
}

}  // namespace tessoradb::app::integrator
