// Exposes an application's concurrency policy to the runtime as a host
// callback table for the length of one export call.
//
// The runtime may call the table from several transfer threads at once and
// reads a failure's message after the callback has returned. So the bridge
// keeps every message it has handed out, unchanged and at the same address,
// until the bridge itself ends (after the export call returned); its state is
// guarded by a mutex that is never held while the policy runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "app/integrator/transfer_policies.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

class CustomPolicyBridge {
 public:
  explicit CustomPolicyBridge(std::shared_ptr<CustomConcurrencyPolicy> policy);
  CustomPolicyBridge(const CustomPolicyBridge&) = delete;
  CustomPolicyBridge& operator=(const CustomPolicyBridge&) = delete;

  // The table whose context is this bridge; valid while the bridge lives.
  TessoraDbRuntimeConcurrencyPolicyV1 table() noexcept;

  // The text of the latest failure reported (empty before any).
  std::string last_message() const;

  // Turns the policy's answer into the callback's status: 0 with the limit
  // written, or 1 with `error` pointing at the kept failure text.
  std::int32_t finish(const CustomConcurrencyPolicy::Answer& answer, std::uint64_t* limit,
                      TessoraDbRuntimeHostErrorV1* error) noexcept;

 private:
  std::int32_t report(std::string_view message, TessoraDbRuntimeHostErrorV1* error) noexcept;

  static std::int32_t start_callback(void* context, std::uint64_t* limit,
                                     TessoraDbRuntimeHostErrorV1* error) noexcept;
  static std::int32_t observe_callback(void* context,
                                       const TessoraDbRuntimeTransferObservationV1* observation,
                                       std::uint64_t* limit,
                                       TessoraDbRuntimeHostErrorV1* error) noexcept;
  static std::int32_t reset_callback(void* context, std::uint64_t* limit,
                                     TessoraDbRuntimeHostErrorV1* error) noexcept;

  // Invariant: never null; shared with the application, called unlocked.
  const std::shared_ptr<CustomConcurrencyPolicy> policy_;
  mutable std::mutex mutex_;
  // Every failure text handed to the runtime, in order (guarded by mutex_).
  // A deque keeps its elements in place as it grows, so a text the runtime is
  // still copying is never moved or freed by a later failure.
  std::deque<std::string> messages_;
};

}  // namespace tessoradb::app::integrator
