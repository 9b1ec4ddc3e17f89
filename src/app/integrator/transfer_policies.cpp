/*
 * Checks how an exchange may upload its objects and translates the choice into the runtime's
 * options record. The two maxima are checked first, then the one policy the variant holds, which
 * decides the record's kind and which of its fields are filled. A custom policy also needs a
 * callback table and a bridge, which are kept in the caller's raw object beside the record.
 */
#include "app/integrator/transfer_policies.hpp"

#include "app/integrator/custom_policy_bridge.hpp"
#include "app/integrator/exchange_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

constexpr std::uint32_t kMaxUploadBound = 128;
constexpr std::uint32_t kDefaultFixedLimit = 16;

enum class PolicyKind : std::uint32_t { Fixed = 1, Adaptive = 2, Custom = 3 };
constexpr std::uint32_t kAdaptiveStartPresent = 1u << 0;

bool within_upload_bound(std::uint32_t value) {
  return value >= 1 && value <= kMaxUploadBound;
}

}  // namespace

Result<FixedConcurrencyPolicy> FixedConcurrencyPolicy::create(std::uint32_t limit) {
  if (limit == 0) return std::unexpected(exchange_errors::fixed_limit_not_positive());
  return FixedConcurrencyPolicy{limit};
}

Result<AdaptiveConcurrencyPolicy> AdaptiveConcurrencyPolicy::validate() const {
  // Zeros are refused before the order is checked, so 0, 8, 16 is reported as not positive rather
  // than as badly ordered.
  if (minimum == 0 || middle == 0 || maximum == 0 || window == 0) {
    return std::unexpected(exchange_errors::adaptive_settings_not_positive());
  }
  if (minimum > middle || middle > maximum) {
    return std::unexpected(exchange_errors::adaptive_bounds_not_ordered());
  }
  // An absent start passes. With bounds 4 to 16, a start of 4 or 16 is accepted and 2 is refused.
  if (start && (*start < minimum || *start > maximum)) {
    return std::unexpected(exchange_errors::adaptive_start_outside_bounds());
  }
  return *this;
}

// Defined here, where the bridge's header is included, because the unique_ptr needs the complete
// type to destroy it.
RawUploadOptions::RawUploadOptions() = default;
RawUploadOptions::~RawUploadOptions() = default;

Result<void> UploadOptions::build(RawUploadOptions& raw) const {
  if (!within_upload_bound(max_concurrency)) {
    return std::unexpected(exchange_errors::upload_concurrency_out_of_range());
  }
  if (!within_upload_bound(max_pending)) {
    return std::unexpected(exchange_errors::upload_pending_out_of_range());
  }
  // Assembled locally and copied into raw only at the end, so a refused option leaves raw as it
  // was.
  TessoraDbRuntimeUploadOptionsV1 record{};
  record.size = sizeof(TessoraDbRuntimeUploadOptionsV1);
  record.version = 1;
  record.kind = static_cast<std::uint32_t>(PolicyKind::Fixed);
  record.max_concurrency = max_concurrency;
  record.max_pending = max_pending;
  record.fixed_limit = kDefaultFixedLimit;

  if (const auto* fixed = std::get_if<FixedConcurrencyPolicy>(&policy)) {
    // The limit is a public field and can be set without going through create, so zero is checked
    // again.
    if (fixed->limit == 0) return std::unexpected(exchange_errors::fixed_limit_not_positive());
    record.fixed_limit = fixed->limit;
  } else if (const auto* adaptive = std::get_if<AdaptiveConcurrencyPolicy>(&policy)) {
    auto valid = adaptive->validate();
    if (!valid) return std::unexpected(std::move(valid.error()));
    record.kind = static_cast<std::uint32_t>(PolicyKind::Adaptive);
    record.fixed_limit = 0;
    record.adaptive_minimum = valid->minimum;
    record.adaptive_middle = valid->middle;
    record.adaptive_maximum = valid->maximum;
    record.adaptive_sample_window = valid->window;
    // The flag tells a given start from none; without it the starting limit stays 0.
    if (valid->start) {
      record.flags = kAdaptiveStartPresent;
      record.adaptive_starting_limit = *valid->start;
    }
  } else {
    const auto& custom = std::get<std::shared_ptr<CustomConcurrencyPolicy>>(policy);
    if (custom == nullptr) return std::unexpected(exchange_errors::custom_policy_missing());
    record.kind = static_cast<std::uint32_t>(PolicyKind::Custom);
    record.fixed_limit = 0;
    // The bridge must exist before its table can be taken. The record then points at the table
    // inside raw, which is why raw can be neither copied nor moved.
    raw.bridge_ = std::make_unique<CustomPolicyBridge>(custom);
    raw.table_ = raw.bridge_->table();
    record.policy = &raw.table_;
  }
  raw.record_ = record;
  return {};
}

}  // namespace tessoradb::app::integrator
