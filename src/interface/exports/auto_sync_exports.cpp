// The automatic-sync exports of a session: policy, drive and status.
#include "interface/auto_sync/drive.hpp"
#include "interface/lib/call_boundary.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::runtime::Result;
namespace interface = tessoradb::interface;

// Shared by the pointer check and the size check, so both failures name the same output.
constexpr std::string_view kStatusOutput = "automatic-sync status";

// The output's checks, then its header and zeros.
Result<void> prepare_status_output(TessoraDbRuntimeAutoSyncStatusV1* status, uint32_t size) {
  auto out = interface::require_output(status, kStatusOutput);
  if (!out) return std::unexpected(std::move(out.error()));
  // Must precede the init call, which writes to the caller's memory on the strength of this size.
  auto sized = interface::require_output_size(size, sizeof(TessoraDbRuntimeAutoSyncStatusV1),
                                              kStatusOutput);
  if (!sized) return sized;
  tessoradb_runtime_auto_sync_status_init_v1(status);
  return {};
}

}  // namespace

extern "C" int32_t tessoradb_runtime_session_set_sync_policy_v1(
    uint64_t session, const TessoraDbRuntimeSyncPolicyV1* policy, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // The policy is parsed in full before the session is touched, so a malformed one changes
    // nothing there. The pointer goes in unchecked; a null policy is for the parser to judge.
    auto parsed = interface::parse_sync_policy(policy);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return interface::set_sync_policy(session, *parsed);
  });
}

extern "C" int32_t tessoradb_runtime_session_drive_auto_sync_v1(
    uint64_t session, uint64_t elapsed_ms, TessoraDbRuntimeAutoSyncStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Done before driving, since a drive whose status cannot be delivered should not start: an
    // unusable output returns here with the session untouched.
    if (auto ready = prepare_status_output(status, size); !ready) return ready;
    // No clock is read here; `elapsed_ms` is the caller's own figure and is passed on as it came.
    auto record = interface::drive_auto_sync(session, elapsed_ms);
    if (!record) return std::unexpected(std::move(record.error()));
    *status = *record;
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_session_auto_sync_status_v1(
    uint64_t session, TessoraDbRuntimeAutoSyncStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (auto ready = prepare_status_output(status, size); !ready) return ready;
    auto record = interface::auto_sync_status(session);
    // On this path the caller's record keeps the header and zeros written by
    // `prepare_status_output`.
    if (!record) return std::unexpected(std::move(record.error()));
    *status = *record;
    return {};
  });
}
