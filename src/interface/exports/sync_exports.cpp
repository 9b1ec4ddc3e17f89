// The stepwise sync exports: prepare, publish through an exchange, apply,
// prepare and apply a rebase or resync, recover a staged rebase, clear
// quarantines, and release the intermediate tokens.
#include <optional>

#include "interface/lib/call_boundary.hpp"
#include "interface/sync_steps.hpp"
#include "interface/upload_policy.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::runtime::Result;
namespace interface = tessoradb::interface;

// Shared body of the two exchange exports, which differ only in `uploads`. The outcome is checked
// and initialised first, then the options are parsed, and the exchange runs last, so a refused
// argument fails the call before anything is exchanged.
std::int32_t execute(uint64_t exchange, uint64_t prepared,
                     const TessoraDbRuntimeUploadOptionsV1* uploads,
                     TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
                     TessoraDbRuntimeErrorV1* error) {
  // The return type is spelled out because the body returns `{}`, `std::unexpected` and a
  // `Result<void>`, from which no single type could be deduced.
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(outcome, "sync-outcome");
    if (!out) return std::unexpected(std::move(out.error()));
    // The caller states how large its record is. This has to be settled before the init call,
    // which gets only the pointer and would write past the end of a shorter record.
    auto sized = interface::require_output_size(
        outcome_size, sizeof(TessoraDbRuntimeSyncOutcomeV1), "sync-outcome");
    if (!sized) return sized;
    // From here on a failure leaves the initialised record behind, not whatever the caller's
    // memory held before.
    tessoradb_runtime_sync_outcome_init_v1(outcome);
    auto writer = interface::parse_upload_options(uploads);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // `writer` has two layers: the outer one says whether the options were accepted, the inner one
    // whether there are any. The pointer refers to the local `writer`, so it is valid only until
    // this lambda ends.
    auto record =
        interface::execute_prepared_sync(exchange, prepared, *writer ? &**writer : nullptr);
    if (!record) return std::unexpected(std::move(record.error()));
    *outcome = *record;
    return {};
  });
}

}  // namespace

// Hands back a token that the exchange exports take as `prepared`, and that
// `tessoradb_runtime_prepared_release_v1` releases. `prefix_count` is passed on as given; this
// function sets no range for it.
extern "C" int32_t tessoradb_runtime_session_prepare_sync_v1(uint64_t session,
                                                             uint64_t prefix_count,
                                                             uint64_t* prepared_out,
                                                             TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // `out` wraps the checked pointer, so `**out` is the caller's integer: the first star unwraps
    // the result, the second follows the pointer. It is zeroed before the work starts, so a failed
    // prepare leaves 0 and no stale token.
    auto out = interface::require_output(prepared_out, "prepared-sync");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto token = interface::prepare_session_sync(session, prefix_count);
    if (!token) return std::unexpected(std::move(token.error()));
    **out = *token;
    return {};
  });
}

// Passes null options down the shared path, so it behaves as the `with_uploads` export does when
// given a null `uploads`.
extern "C" int32_t tessoradb_runtime_exchange_execute_v1(uint64_t exchange, uint64_t prepared,
                                                         TessoraDbRuntimeSyncOutcomeV1* outcome,
                                                         uint32_t outcome_size,
                                                         TessoraDbRuntimeErrorV1* error) {
  return execute(exchange, prepared, nullptr, outcome, outcome_size, error);
}

// The options are parsed after the outcome has been initialised, so refused options still leave an
// initialised record in `outcome`.
extern "C" int32_t tessoradb_runtime_exchange_execute_with_uploads_v1(
    uint64_t exchange, uint64_t prepared, const TessoraDbRuntimeUploadOptionsV1* uploads,
    TessoraDbRuntimeSyncOutcomeV1* outcome, uint32_t outcome_size,
    TessoraDbRuntimeErrorV1* error) {
  return execute(exchange, prepared, uploads, outcome, outcome_size, error);
}

// `outcome` is a token here, not the record that the exchange exports fill. A failed call leaves 0
// in `applied`, so the caller must look at the returned status before it takes 0 to mean that
// nothing was applied.
extern "C" int32_t tessoradb_runtime_session_apply_sync_v1(uint64_t session, uint64_t outcome,
                                                           uint32_t* applied,
                                                           TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(applied, "sync-apply");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    // `changed` gives two answers. `!changed` asks whether the call failed, `*changed` is the bool
    // it returned. Testing `changed` alone for the second would report 1 for every successful
    // call.
    auto changed = interface::apply_session_sync(session, outcome);
    if (!changed) return std::unexpected(std::move(changed.error()));
    **out = *changed ? 1 : 0;
    return {};
  });
}

// Preparing and applying are separate calls: this one yields only a token, which
// `tessoradb_runtime_session_apply_rebase_v1` takes as `rebase`.
extern "C" int32_t tessoradb_runtime_session_prepare_rebase_v1(uint64_t session,
                                                               uint64_t exchange,
                                                               uint64_t prepared,
                                                               uint64_t outcome,
                                                               uint64_t* rebase_out,
                                                               TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(rebase_out, "prepared-rebase");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto token = interface::prepare_session_rebase(session, exchange, prepared, outcome);
    if (!token) return std::unexpected(std::move(token.error()));
    **out = *token;
    return {};
  });
}

// Needs only a session and an exchange, no prepared sync or outcome. Its token goes the same way
// as one from the rebase export, through the same apply and release exports.
extern "C" int32_t tessoradb_runtime_session_prepare_resync_v1(uint64_t session,
                                                               uint64_t exchange,
                                                               uint64_t* rebase_out,
                                                               TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(rebase_out, "prepared-rebase");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto token = interface::prepare_session_resync(session, exchange);
    if (!token) return std::unexpected(std::move(token.error()));
    **out = *token;
    return {};
  });
}

// Serves both the rebase and the resync path. It fills a record instead of a single integer, so
// the size is checked as well as the pointer.
extern "C" int32_t tessoradb_runtime_session_apply_rebase_v1(
    uint64_t session, uint64_t rebase, TessoraDbRuntimeRebaseResultV1* result,
    uint32_t result_size, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(result, "rebase-result");
    if (!out) return std::unexpected(std::move(out.error()));
    auto sized = interface::require_output_size(
        result_size, sizeof(TessoraDbRuntimeRebaseResultV1), "rebase-result");
    if (!sized) return sized;
    tessoradb_runtime_rebase_result_init_v1(result);
    // The result is built in `record` and copied over only on success, so a failed apply leaves
    // the initialised record in place.
    auto record = interface::apply_session_rebase(session, rebase);
    if (!record) return std::unexpected(std::move(record.error()));
    *result = *record;
    return {};
  });
}

// Takes no token from an earlier call: the session alone leads to the staged rebase. The token
// handed back can then be applied or released like a newly prepared one.
extern "C" int32_t tessoradb_runtime_session_recover_prepared_rebase_v1(
    uint64_t session, uint64_t* rebase_out, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(rebase_out, "prepared-rebase");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto token = interface::recover_session_rebase(session);
    if (!token) return std::unexpected(std::move(token.error()));
    **out = *token;
    return {};
  });
}

// The count is written only on success. Since a failed call leaves 0, the returned status is what
// tells a failure from a count of 0.
extern "C" int32_t tessoradb_runtime_session_clear_quarantines_v1(uint64_t session,
                                                                  uint64_t* cleared,
                                                                  TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(cleared, "cleared-quarantine");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto count = interface::clear_session_quarantines(session);
    if (!count) return std::unexpected(std::move(count.error()));
    **out = *count;
    return {};
  });
}

// There is no output to check or prefill, so the result of the release is passed on as the result
// of the call.
extern "C" int32_t tessoradb_runtime_prepared_release_v1(uint64_t prepared,
                                                         TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_prepared(prepared); });
}

// For tokens of the kind that apply-sync and prepare-rebase take as `outcome`; prepared and rebase
// tokens have their own release exports.
extern "C" int32_t tessoradb_runtime_outcome_release_v1(uint64_t outcome,
                                                        TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_outcome(outcome); });
}

// Takes a token from any of the three exports with a `rebase_out`: prepare rebase, prepare resync
// and recover.
extern "C" int32_t tessoradb_runtime_rebase_release_v1(uint64_t rebase,
                                                       TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_rebase(rebase); });
}
