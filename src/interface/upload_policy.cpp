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
  return std::unique_ptr<CallbackConcurrencyPolicy>(new CallbackConcurrencyPolicy(*table));
}

Result<std::uint64_t> CallbackConcurrencyPolicy::start() {
  auto error = fresh_host_error();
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
  record.backlog = observation.saturated() ? 1 : 0;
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

}  // namespace tessoradb::interface
