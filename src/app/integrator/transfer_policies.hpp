// How one exchange uploads its objects: a fixed, adaptive or application
// policy for the number of uploads at once, and the two maxima around it.
// The options become a TessoraDbRuntimeUploadOptionsV1 only for the call
// that uses them (`UploadOptions::with_raw`); the checks run first, so a
// refused option never reaches the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/integrator/client_error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

struct FixedConcurrencyPolicy {
  std::uint32_t limit = 16;

  // Refuses a limit of 0.
  static Result<FixedConcurrencyPolicy> create(std::uint32_t limit);
};

struct AdaptiveConcurrencyPolicy {
  std::optional<std::uint32_t> start;
  std::uint32_t minimum = 0;
  std::uint32_t middle = 0;
  std::uint32_t maximum = 0;
  std::uint32_t window = 0;

  // The same policy when every setting is positive, minimum <= middle <=
  // maximum and a starting limit lies within minimum..=maximum; otherwise
  // the first rule broken, in that order.
  Result<AdaptiveConcurrencyPolicy> validate() const;
};

// How a finished transfer went, as an application policy sees it.
enum class TransferOutcome : std::uint8_t { Completed = 0, Unavailable = 1, Failed = 2 };

// A policy the application supplies. Each call answers the limit to use from
// then on, or a failure text the runtime reports. One upload may call it from
// several threads at once, so it must be safe for that; an exception that
// escapes it is contained and reported as a failure.
class CustomConcurrencyPolicy {
 public:
  using Answer = std::expected<std::uint64_t, std::string>;

  virtual ~CustomConcurrencyPolicy() = default;
  virtual Answer start() = 0;
  virtual Answer observe(std::uint64_t duration_ns, TransferOutcome outcome, bool backlog) = 0;
  virtual Answer reset() = 0;
};

class CustomPolicyBridge;

// The record of one call and, for a custom policy, the callback table and the
// bridge behind it. Built by `RawUploadOptions::build`; the record points into
// this object, which stays where it was built (it is never moved).
class RawUploadOptions {
 public:
  RawUploadOptions();
  ~RawUploadOptions();
  RawUploadOptions(const RawUploadOptions&) = delete;
  RawUploadOptions& operator=(const RawUploadOptions&) = delete;

  const TessoraDbRuntimeUploadOptionsV1* record() const noexcept { return &record_; }

 private:
  friend class UploadOptions;

  TessoraDbRuntimeUploadOptionsV1 record_{};
  TessoraDbRuntimeConcurrencyPolicyV1 table_{};
  std::unique_ptr<CustomPolicyBridge> bridge_;
};

class UploadOptions {
 public:
  using Policy = std::variant<FixedConcurrencyPolicy, AdaptiveConcurrencyPolicy,
                              std::shared_ptr<CustomConcurrencyPolicy>>;

  Policy policy = FixedConcurrencyPolicy{};
  std::uint32_t max_concurrency = 128;
  std::uint32_t max_pending = 128;

  // Checks the options (the two maxima, then the policy) and fills `raw`,
  // which must outlive every use of its record.
  Result<void> build(RawUploadOptions& raw) const;

  // Builds the record and makes `call` with it; the record, and a custom
  // policy's table and bridge, live until `call` returns. The result is the
  // call's own, or the check that refused the options (then `call` is not
  // made).
  template <class Call>
  auto with_raw(Call&& call) const
      -> Result<std::invoke_result_t<Call&, const TessoraDbRuntimeUploadOptionsV1*>> {
    RawUploadOptions raw;
    if (auto built = build(raw); !built) return std::unexpected(std::move(built.error()));
    return std::invoke(call, raw.record());
  }
};

}  // namespace tessoradb::app::integrator
