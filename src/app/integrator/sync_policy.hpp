// The client's automatic-sync policy: when a session synchronises on its
// own, and the record that carries the policy to the runtime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/integrator/client_error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

// At the runtime interface the mode travels as its value + 1.
enum class SyncMode : std::uint8_t { Automatic = 0, Manual = 1 };

std::string_view sync_mode_name(SyncMode mode) noexcept;

// Every interval in milliseconds. The defaults are the runtime's own.
struct SyncPolicy {
  std::uint64_t outbound_debounce_ms = 30;
  std::uint64_t active_pull_interval_ms = 200;
  std::uint64_t idle_pull_interval_ms = 1000;
  std::uint64_t retry_initial_ms = 250;
  std::uint64_t retry_max_ms = 30000;
  SyncMode mode = SyncMode::Automatic;

  bool operator==(const SyncPolicy&) const = default;

  // The policy unchanged when each interval lies within one day (checked in
  // field order), the idle pull is at least the active pull and the largest
  // retry at least the first; else the first rule it breaks.
  static Result<SyncPolicy> validate(const SyncPolicy& policy);

  // "SyncPolicy { mode: Automatic, outbound_debounce_ms: 30, ... }".
  std::string debug_form() const;
};

// The 56-byte policy record of `policy`.
TessoraDbRuntimeSyncPolicyV1 sync_policy_record(const SyncPolicy& policy) noexcept;

}  // namespace tessoradb::app::integrator
