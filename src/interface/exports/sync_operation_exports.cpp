// The asynchronous sync-operation exports: start, poll, exchange (with or
// without upload options), complete and release. Each checks and prefills
// its output before it looks anything up, so a failed call leaves a zero
// handle, a zeroed status or the empty outcome record behind.
#include "interface/lib/call_boundary.hpp"
#include "interface/sync_operations.hpp"
#include "interface/upload_policy.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::runtime::Result;
namespace interface = tessoradb::interface;

// The outcome output checked against `size` and prefilled as the empty
// record.
Result<void> prefill_outcome(TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t size) {
  auto out = interface::require_output(outcome, "sync-operation outcome");
  if (!out) return std::unexpected(std::move(out.error()));
  // The init call below is not told the size, so the pointer and the size must both have passed
  // before it writes.
  auto sized = interface::require_output_size(size, sizeof(TessoraDbRuntimeSyncOutcomeV1),
                                              "sync-operation outcome");
  if (!sized) return sized;
  tessoradb_runtime_sync_outcome_init_v1(outcome);
  return {};
}

// Shared by the plain and the upload exchange exports. The order is fixed: prefill, parse the
// options, exchange, copy the record. The first failure ends the call.
std::int32_t exchange(uint64_t operation, uint64_t exchange_handle,
                      const TessoraDbRuntimeUploadOptionsV1* uploads,
                      TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
                      TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // `prefilled` is already a `Result<void>`, so a failure can be returned as it is. The results
    // below carry a value, so their errors have to be moved into a `std::unexpected`.
    if (auto prefilled = prefill_outcome(outcome, outcome_size); !prefilled) return prefilled;
    // A refused record fails the call before the operation is touched.
    auto writer = interface::parse_upload_options(uploads);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // Null tells the exchange that there are no upload options. Otherwise the pointer refers to
    // the local `writer` and is valid only until this lambda ends.
    auto record = interface::execute_sync_operation_exchange(operation, exchange_handle,
                                                             *writer ? &**writer : nullptr);
    if (!record) return std::unexpected(std::move(record.error()));
    *outcome = *record;
    return {};
  });
}

}  // namespace

// Hands back the handle that poll, exchange, complete and release take as `operation`. The session
// is named only here; the later calls find their work through the handle.
extern "C" int32_t tessoradb_runtime_session_start_sync_v1(uint64_t session, uint64_t prefix_count,
                                                           uint64_t* operation_out,
                                                           TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(operation_out, "sync-operation");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto handle = interface::start_sync_operation(session, prefix_count);
    if (!handle) return std::unexpected(std::move(handle.error()));
    **out = *handle;
    return {};
  });
}

// The polled status is copied over as a whole once the poll succeeded, so no field is filled in
// singly and a failed poll leaves the prefilled status.
extern "C" int32_t tessoradb_runtime_sync_operation_poll_v1(
    uint64_t operation, TessoraDbRuntimeSyncOperationStatusV1* status, uint32_t status_size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(status, "sync-operation status");
    if (!out) return std::unexpected(std::move(out.error()));
    // Compared with the size of the status record, not of the outcome record the other operation
    // exports fill, which is why `prefill_outcome` cannot serve here.
    auto sized = interface::require_output_size(
        status_size, sizeof(TessoraDbRuntimeSyncOperationStatusV1), "sync-operation status");
    if (!sized) return sized;
    tessoradb_runtime_sync_operation_status_init_v1(status);
    auto polled = interface::poll_sync_operation(operation);
    if (!polled) return std::unexpected(std::move(polled.error()));
    *status = *polled;
    return {};
  });
}

// Passes null options, so it gives the same result as the `with_uploads` export called with a null
// `uploads`.
extern "C" int32_t tessoradb_runtime_sync_operation_exchange_v1(
    uint64_t operation, uint64_t exchange_handle, TessoraDbRuntimeSyncOutcomeV1* outcome,
    uint32_t outcome_size, TessoraDbRuntimeErrorV1* error) {
  return exchange(operation, exchange_handle, nullptr, outcome, outcome_size, error);
}

// Differs from the plain export only in the options it passes on; the checks and their order come
// from `exchange`.
extern "C" int32_t tessoradb_runtime_sync_operation_exchange_with_uploads_v1(
    uint64_t operation, uint64_t exchange_handle, const TessoraDbRuntimeUploadOptionsV1* uploads,
    TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size, TessoraDbRuntimeErrorV1* error) {
  return exchange(operation, exchange_handle, uploads, outcome, outcome_size, error);
}

// Fills the same kind of record as the exchange exports, through the same prefill, but takes no
// exchange handle: the operation alone says what to complete.
extern "C" int32_t tessoradb_runtime_sync_operation_complete_v1(
    uint64_t operation, TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (auto prefilled = prefill_outcome(outcome, outcome_size); !prefilled) return prefilled;
    // Reached only after the prefill, so a null or wrongly sized outcome is refused before the
    // operation is asked to complete.
    auto record = interface::complete_sync_operation(operation);
    if (!record) return std::unexpected(std::move(record.error()));
    *outcome = *record;
    return {};
  });
}

// With no output but the error record, the result of the release is passed straight on.
extern "C" int32_t tessoradb_runtime_sync_operation_release_v1(uint64_t operation,
                                                               TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_sync_operation(operation); });
}
