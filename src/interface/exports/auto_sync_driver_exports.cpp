// The automatic-sync driver exports.
#include "interface/auto_sync/driver.hpp"
#include "interface/lib/call_boundary.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::runtime::Result;
namespace interface = tessoradb::interface;

// Both start exports end here; the plain one passes null for the observer and its context. The
// output pointer is checked and the handle zeroed before the driver is started, so an unusable
// pointer is refused while no driver exists yet, and a failed start leaves 0 in `driver_out`, not
// an old handle.
std::int32_t start(uint64_t session, TessoraDbAutoSyncObserverV1 observer, void* context,
                   uint64_t* driver_out, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(driver_out, "automatic-sync driver");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto handle = interface::start_auto_sync_driver(session, observer, context);
    if (!handle) return std::unexpected(std::move(handle.error()));
    **out = *handle;
    return {};
  });
}

// Runs a handle-only operation inside the error boundary and passes its Result through unchanged.
// The pause, resume, wake, stop and release exports differ only in the lambda they hand in.
template <class Call>
std::int32_t control(TessoraDbRuntimeErrorV1* error, Call call) {
  return interface::run_export(error, [&]() -> Result<void> { return call(); });
}

}  // namespace

extern "C" int32_t tessoradb_auto_sync_driver_start_v1(uint64_t session, uint64_t* driver_out,
                                                       TessoraDbRuntimeErrorV1* error) {
  return start(session, nullptr, nullptr, driver_out, error);
}

// `observer_context` is an opaque pointer here: it travels to `start_auto_sync_driver` beside the
// observer and is not read on the way.
extern "C" int32_t tessoradb_auto_sync_driver_start_observed_v1(
    uint64_t session, TessoraDbAutoSyncObserverV1 observer, void* observer_context,
    uint64_t* driver_out, TessoraDbRuntimeErrorV1* error) {
  return start(session, observer, observer_context, driver_out, error);
}

extern "C" int32_t tessoradb_auto_sync_driver_pause_v1(uint64_t driver,
                                                       TessoraDbRuntimeErrorV1* error) {
  return control(error, [&] { return interface::pause_auto_sync_driver(driver); });
}

extern "C" int32_t tessoradb_auto_sync_driver_resume_v1(uint64_t driver,
                                                        TessoraDbRuntimeErrorV1* error) {
  return control(error, [&] { return interface::resume_auto_sync_driver(driver); });
}

extern "C" int32_t tessoradb_auto_sync_driver_wake_v1(uint64_t driver,
                                                      TessoraDbRuntimeErrorV1* error) {
  return control(error, [&] { return interface::wake_auto_sync_driver(driver); });
}

extern "C" int32_t tessoradb_auto_sync_driver_stop_v1(uint64_t driver,
                                                      TessoraDbRuntimeErrorV1* error) {
  return control(error, [&] { return interface::stop_auto_sync_driver(driver); });
}

extern "C" int32_t tessoradb_auto_sync_driver_release_v1(uint64_t driver,
                                                         TessoraDbRuntimeErrorV1* error) {
  return control(error, [&] { return interface::release_auto_sync_driver(driver); });
}

extern "C" int32_t tessoradb_auto_sync_driver_status_v1(uint64_t driver,
                                                        TessoraDbAutoSyncDriverStatusV1* status,
                                                        uint32_t size,
                                                        TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(status, "automatic-sync driver status");
    if (!out) return std::unexpected(std::move(out.error()));
    // The size has to be accepted before the init call below, which writes through `status`: a
    // caller with a smaller record would otherwise have memory past its end overwritten.
    auto sized = interface::require_output_size(size, sizeof(TessoraDbAutoSyncDriverStatusV1),
                                                "automatic-sync driver status");
    if (!sized) return sized;
    // Runs before the driver is looked up, so an unknown handle leaves the record as the init call
    // wrote it instead of whatever the caller had there.
    tessoradb_auto_sync_driver_status_init_v1(status);
    // The status arrives as a separate value and is copied out only on success, so a failure never
    // leaves a half-filled record.
    auto record = interface::auto_sync_driver_status(driver);
    if (!record) return std::unexpected(std::move(record.error()));
    *status = *record;
    return {};
  });
}
