/*
 * Lets the runtime drive a C++ concurrency policy through a table of C callbacks. The runtime
 * hands the context pointer back to each callback, which recovers the bridge, asks the policy and
 * passes the answer to finish(). A limit goes out through the caller's pointer, while a failure
 * goes to report(), which keeps its text in the bridge and lends the bytes to the runtime. A mutex
 * guards the kept texts, but policy calls run outside it.
 */
#include "app/integrator/custom_policy_bridge.hpp"

#include <utility>

#include "app/integrator/exchange_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

constexpr std::int32_t kAnswered = 0;
// The host code of internal_failure: the runtime reports the text as is.
constexpr std::int32_t kPolicyFailed = 1;

// The observation outcomes the runtime defines, 1 to 3.
constexpr std::uint32_t kFirstOutcome = 1;
constexpr std::uint32_t kLastOutcome = 3;

CustomPolicyBridge& bridge_of(void* context) noexcept {
  return *static_cast<CustomPolicyBridge*>(context);
}

}  // namespace

CustomPolicyBridge::CustomPolicyBridge(std::shared_ptr<CustomConcurrencyPolicy> policy)
    : policy_(std::move(policy)) {}

// The table holds a plain pointer to this bridge, so the bridge must stay at the same address and
// outlive every use of the table.
TessoraDbRuntimeConcurrencyPolicyV1 CustomPolicyBridge::table() noexcept {
  TessoraDbRuntimeConcurrencyPolicyV1 table{};
  table.size = sizeof(TessoraDbRuntimeConcurrencyPolicyV1);
  table.version = 1;
  table.context = this;
  table.start = &CustomPolicyBridge::start_callback;
  table.observe = &CustomPolicyBridge::observe_callback;
  table.reset = &CustomPolicyBridge::reset_callback;
  return table;
}

// Returns a copy made under the lock, so the caller's text does not depend on later reports.
std::string CustomPolicyBridge::last_message() const {
  std::lock_guard lock(mutex_);
  return messages_.empty() ? std::string() : messages_.back();
}

std::int32_t CustomPolicyBridge::report(std::string_view message,
                                        TessoraDbRuntimeHostErrorV1* error) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // A failure repeating the latest text shares it: memory stays bounded by
    // the distinct texts of one call, and no kept text ever changes.
    if (messages_.empty() || messages_.back() != message) messages_.emplace_back(message);
    const std::string& kept = messages_.back();
    // The runtime receives a view, not a copy: the pointer is good only while the bridge keeps the
    // text. Both SQLite codes are zero because the failure comes from the policy.
    if (error != nullptr) {
      error->sqlite_primary_code = 0;
      error->sqlite_extended_code = 0;
      error->message_data = kept.data();
      error->message_length = kept.size();
    }
  } catch (...) {
    // No room to keep the text: the failure still counts, with the runtime's
    // own message for an empty one.
    if (error != nullptr) {
      error->message_data = nullptr;
      error->message_length = 0;
    }
  }
  return kPolicyFailed;
}

std::int32_t CustomPolicyBridge::finish(const CustomConcurrencyPolicy::Answer& answer,
                                        std::uint64_t* limit,
                                        TessoraDbRuntimeHostErrorV1* error) noexcept {
  if (!answer) return report(answer.error(), error);
  // The limit is written on success alone; after a failure the caller's value is as it was.
  if (limit != nullptr) *limit = *answer;
  return kAnswered;
}

std::int32_t CustomPolicyBridge::start_callback(void* context, std::uint64_t* limit,
                                                TessoraDbRuntimeHostErrorV1* error) noexcept {
  auto& bridge = bridge_of(context);
  try {
    // The callback is noexcept, so an exception leaving it would end the process; the catch turns
    // it into a reported failure.
    return bridge.finish(bridge.policy_->start(), limit, error);
  } catch (...) {
    return bridge.report(exchange_errors::custom_policy_panicked(), error);
  }
}

std::int32_t CustomPolicyBridge::observe_callback(
    void* context, const TessoraDbRuntimeTransferObservationV1* observation, std::uint64_t* limit,
    TessoraDbRuntimeHostErrorV1* error) noexcept {
  auto& bridge = bridge_of(context);
  if (observation == nullptr) {
    return bridge.report(exchange_errors::transfer_outcome_invalid(), error);
  }
  // The flag is checked before the outcome, so saturated 2 with outcome 0 reports the backlog
  // flag.
  if (observation->saturated > 1) {
    return bridge.report(exchange_errors::backlog_flag_invalid(), error);
  }
  if (observation->outcome < kFirstOutcome || observation->outcome > kLastOutcome) {
    return bridge.report(exchange_errors::transfer_outcome_invalid(), error);
  }
  // The runtime counts outcomes from 1 and the enum value is one lower: 1 becomes 0 and 3 becomes
  // 2. The range check above must come first, as 0 would have no place here.
  const auto outcome = static_cast<TransferOutcome>(observation->outcome - kFirstOutcome);
  try {
    return bridge.finish(
        bridge.policy_->observe(observation->duration_ns, outcome, observation->saturated == 1),
        limit, error);
  } catch (...) {
    return bridge.report(exchange_errors::custom_policy_panicked(), error);
  }
}

std::int32_t CustomPolicyBridge::reset_callback(void* context, std::uint64_t* limit,
                                                TessoraDbRuntimeHostErrorV1* error) noexcept {
  auto& bridge = bridge_of(context);
  try {
    return bridge.finish(bridge.policy_->reset(), limit, error);
  } catch (...) {
    return bridge.report(exchange_errors::custom_policy_panicked(), error);
  }
}

}  // namespace tessoradb::app::integrator
