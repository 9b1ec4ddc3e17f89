// The callable a session's automatic-sync driver reports each status to,
// and the record of which session an observer call reports for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/integrator/sync_status.hpp"

namespace tessoradb::app::integrator {

// Shared: copies call the same callable. It runs on the driver's thread,
// concurrently with the application's own calls, and receives its own
// decoded copy of each status.
class AutoSyncObserver {
 public:
  explicit AutoSyncObserver(std::function<void(const SyncStatus&)> callback)
      : callback_(
            std::make_shared<const std::function<void(const SyncStatus&)>>(std::move(callback))) {}

  void operator()(const SyncStatus& status) const {
    if (*callback_) (*callback_)(status);
  }

  std::string_view debug_form() const noexcept { return "AutoSyncObserver"; }

 private:
  std::shared_ptr<const std::function<void(const SyncStatus&)>> callback_;
};

// The session handle an observer running on this thread reports for; none
// outside an observer call. Lets the layers above refuse a call back into
// the same session from inside its own observer.
std::optional<std::uint64_t> observed_session_on_this_thread() noexcept;

}  // namespace tessoradb::app::integrator
