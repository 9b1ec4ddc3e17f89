// The automatic-sync methods of `Session`: its policy, its scheduler's
// status, driving it by hand, and control of its one driver thread.
#include "app/integrator/auto_sync_control.hpp"
#include "app/integrator/session.hpp"

namespace tessoradb::app::integrator {

Result<SyncStatus> Session::set_sync_policy(const SyncPolicy& policy) {
  return integrator::set_sync_policy(*api, handle, auto_sync_driver, policy);
}

Result<SyncStatus> Session::sync_status() { return integrator::sync_status(*api, handle); }

Result<SyncStatus> Session::drive_sync(std::uint64_t elapsed_ms) {
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  return integrator::drive_sync(*api, handle, elapsed_ms);
}

Result<void> Session::wake_automatic_sync() { return auto_sync_driver.wake(handle); }
Result<void> Session::pause_automatic_sync() { return auto_sync_driver.pause(handle); }
Result<void> Session::resume_automatic_sync() { return auto_sync_driver.resume(handle); }
Result<void> Session::start_auto_sync_driver() { return auto_sync_driver.start(handle); }
Result<void> Session::stop_auto_sync_driver() { return auto_sync_driver.stop(); }

void Session::after_write() noexcept {
  // The write committed before this: a driver that cannot be woken is
  // settled by the slot and never turns the committed call into an error.
  try {
    static_cast<void>(auto_sync_driver.wake(handle));
  } catch (...) {
  }
}

}  // namespace tessoradb::app::integrator
