/*
 * Turns the upload options a host passes as a plain C record into runtime options, and lets a host
 * callback table act as a concurrency policy. Parsing checks the record's size and version, then
 * picks a fixed, adaptive or host-supplied policy by kind, refusing fields that belong to another
 * kind. The chosen policy is then moved into the options together with the two maxima. When the
 * policy is the host's, each start, observation and reset becomes one call through the copied
 * table, and its status and error record decide whether the returned limit counts.
 */
#include "interface/upload_policy.hpp"

#include "interface/host_callback.hpp"
#include "interface/interface_errors.hpp"

namespace tessoradb::interface {

using runtime::Result;

namespace {

constexpr HostResultTexts kPolicyTexts{
    "host policy error has the wrong structure size",
    "host policy error has an unsupported ABI version",
    "host policy returned an unknown error code",
    "host policy error message",
    "host concurrency policy returned {}",
};

// The status is judged before the limit is looked at, so whatever a failing callback wrote to the
// limit is dropped and the caller gets only the error.
Result<std::uint64_t> limit_after(std::int32_t status, const TessoraDbRuntimeHostErrorV1& error,
                                  std::uint64_t limit) {
  if (auto done = host_result(status, error, kPolicyTexts); !done) {
    return std::unexpected(done.error());
  }
  return limit;
}

}  // namespace

Result<std::unique_ptr<CallbackConcurrencyPolicy>> CallbackConcurrencyPolicy::from_adapter(
    const TessoraDbRuntimeConcurrencyPolicyV1* table) {
  // The order matters: null is ruled out before anything is read, and the size must match before
  // the later fields are relied on.
  if (table == nullptr) return std::unexpected(contract("concurrency policy is null"));
  if (table->size != sizeof(TessoraDbRuntimeConcurrencyPolicyV1)) {
    return std::unexpected(contract("concurrency policy has the wrong structure size"));
  }
  if (table->version != 1) {
    return std::unexpected(contract("concurrency policy has an unsupported ABI version"));
  }
  if (table->start == nullptr || table->observe == nullptr || table->reset == nullptr) {
    return std::unexpected(contract("concurrency policy is missing a required callback"));
  }
  // The constructor is private, so std::make_unique could not reach it. The copy takes the context
  // and function pointers by value, so what they refer to must outlive the policy.
  return std::unique_ptr<CallbackConcurrencyPolicy>(new CallbackConcurrencyPolicy(*table));
}

Result<std::uint64_t> CallbackConcurrencyPolicy::start() {
  auto error = fresh_host_error();
  // Starts at 0, so a callback that reports success without writing a limit yields 0 rather than
  // an indeterminate value.
  std::uint64_t limit = 0;
  const auto status = table_.start(table_.context, &limit, &error);
  return limit_after(status, error, limit);
}

Result<std::uint64_t> CallbackConcurrencyPolicy::observe(
    const runtime::TransferObservation& observation) {
  TessoraDbRuntimeTransferObservationV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.duration_ns = observation.service_ns();
  record.saturated = observation.saturated() ? 1 : 0;
  // Shifted up by one from the runtime's enumerator: value 0 goes out as 1, value 1 as 2.
  // Renumbering that enum would change what hosts receive.
  record.outcome = static_cast<std::uint32_t>(observation.outcome()) + 1;
  auto error = fresh_host_error();
  std::uint64_t limit = 0;
  const auto status = table_.observe(table_.context, &record, &limit, &error);
  return limit_after(status, error, limit);
}

Result<std::uint64_t> CallbackConcurrencyPolicy::reset() {
  auto error = fresh_host_error();
  std::uint64_t limit = 0;
  const auto status = table_.reset(table_.context, &limit, &error);
  return limit_after(status, error, limit);
}

namespace {

enum class UploadPolicyKind : std::uint32_t { Fixed = 1, Adaptive = 2, Custom = 3 };
constexpr std::uint32_t kAdaptiveStartPresent = 1u << 0;

// Zero stands for an unset field, so a record of another kind must leave all of these at 0.
bool any_adaptive_field(const TessoraDbRuntimeUploadOptionsV1& record) {
  return record.adaptive_minimum != 0 || record.adaptive_middle != 0 ||
         record.adaptive_maximum != 0 || record.adaptive_sample_window != 0 ||
         record.adaptive_starting_limit != 0;
}

Result<std::unique_ptr<runtime::ConcurrencyPolicy>> upload_policy_of(
    const TessoraDbRuntimeUploadOptionsV1& record) {
  // The enum has a fixed underlying type, so casting any host number is well defined; 0 or 4, say,
  // matches no case and reaches the refusal after the switch.
  switch (static_cast<UploadPolicyKind>(record.kind)) {
    case UploadPolicyKind::Fixed: {
      if (record.flags != 0 || any_adaptive_field(record) || record.policy != nullptr) {
        return std::unexpected(contract("fixed upload options contain non-fixed values"));
      }
      auto policy = runtime::FixedConcurrencyPolicy::create(record.fixed_limit);
      if (!policy) return std::unexpected(std::move(policy.error()));
      return std::make_unique<runtime::FixedConcurrencyPolicy>(std::move(*policy));
    }
    case UploadPolicyKind::Adaptive: {
      // Works as a mask check only while the one known flag is the lowest bit: 0 and 1 pass, 2 and
      // above are refused.
      if (record.flags > kAdaptiveStartPresent) {
        return std::unexpected(contract("adaptive upload options contain unknown flags"));
      }
      if (record.fixed_limit != 0 || record.policy != nullptr) {
        return std::unexpected(contract("adaptive upload options contain non-adaptive values"));
      }
      const bool has_start = (record.flags & kAdaptiveStartPresent) != 0;
      // A starting limit of 8 with flags 0 is refused rather than ignored. The flag with a limit
      // of 0 passes here and is left to the policy's own creation to judge.
      if (!has_start && record.adaptive_starting_limit != 0) {
        return std::unexpected(contract("adaptive starting limit is present without its flag"));
      }
      auto policy = runtime::AdaptiveConcurrencyPolicy::create(
          record.adaptive_minimum, record.adaptive_middle, record.adaptive_maximum,
          record.adaptive_sample_window, has_start, record.adaptive_starting_limit);
      if (!policy) return std::unexpected(std::move(policy.error()));
      return std::make_unique<runtime::AdaptiveConcurrencyPolicy>(std::move(*policy));
    }
    case UploadPolicyKind::Custom: {
      if (record.flags != 0 || record.fixed_limit != 0 || any_adaptive_field(record)) {
        return std::unexpected(contract("custom upload options contain built-in policy values"));
      }
      auto policy = CallbackConcurrencyPolicy::from_adapter(record.policy);
      if (!policy) return std::unexpected(std::move(policy.error()));
      return std::unique_ptr<runtime::ConcurrencyPolicy>(std::move(*policy));
    }
  }
  return std::unexpected(contract("upload policy kind is invalid"));
}

}  // namespace

Result<std::optional<runtime::UploadOptions>> parse_upload_options(
    const TessoraDbRuntimeUploadOptionsV1* record) {
  // A success holding an empty optional, not an error, so callers test the result first and the
  // optional second.
  if (record == nullptr) return std::nullopt;
  if (record->size != sizeof(TessoraDbRuntimeUploadOptionsV1)) {
    return std::unexpected(contract("upload options have the wrong structure size"));
  }
  if (record->version != 1) {
    return std::unexpected(contract("upload options have an unsupported ABI version"));
  }
  auto policy = upload_policy_of(*record);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto options = runtime::UploadOptions::create(std::move(*policy), record->max_concurrency,
                                                record->max_pending);
  if (!options) return std::unexpected(std::move(options.error()));
  return std::optional<runtime::UploadOptions>(std::move(*options));
}

}  // namespace tessoradb::interface
