// The automatic-sync driver slot of a session: the driver control the
// session's own lifecycle and its writes rely on.
#include <string_view>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/session.hpp"

namespace tessoradb::app::integrator {

namespace {

// What the runtime answers for a driver whose worker has ended.
constexpr std::string_view driver_stopped_message = "automatic-sync driver is stopped";

}  // namespace

Result<void> Session::wake_automatic_sync() {
  std::lock_guard lock(auto_sync_driver.mutex);
  if (!auto_sync_driver.driver) return {};
  return checked_call(*api, api->auto_sync_driver_wake, *auto_sync_driver.driver);
}

Result<void> Session::stop_auto_sync_driver() {
  std::lock_guard lock(auto_sync_driver.mutex);
  if (!auto_sync_driver.driver) return {};
  const std::uint64_t driver = *auto_sync_driver.driver;
  if (auto stopped = checked_call(*api, api->auto_sync_driver_stop, driver); !stopped) {
    return stopped;
  }
  if (auto released = checked_call(*api, api->auto_sync_driver_release, driver); !released) {
    return released;
  }
  auto_sync_driver.driver.reset();
  return {};
}

void Session::after_write() {
  auto woken = wake_automatic_sync();
  if (woken) return;
  // The write committed before the wake; reporting the wake's failure would
  // make a caller that retries write twice. A driver whose worker ended is
  // released, so that the slot is free for a new one.
  if (woken.error().message == driver_stopped_message) (void)stop_auto_sync_driver();
}

}  // namespace tessoradb::app::integrator
