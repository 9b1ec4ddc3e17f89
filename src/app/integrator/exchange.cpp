#include "app/integrator/exchange.hpp"

#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"
#include "app/integrator/exchange_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

namespace {
constexpr std::string_view kExchange = "exchange";
constexpr std::string_view kExchangeHandle = "exchange handle";
constexpr std::string_view kBucketRoot = "bucket root";
}  // namespace

Result<Exchange> Exchange::opened(const RuntimeApi& api, std::int32_t status,
                                  const TessoraDbRuntimeErrorV1& error, std::uint64_t handle) {
  if (auto done = checked(api, status, error); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto returned = returned_handle(handle, kExchangeHandle);
  if (!returned) return std::unexpected(std::move(returned.error()));
  return Exchange(api, *returned);
}

Result<Exchange> Exchange::open_filesystem(std::string_view root, const ExchangeOptions& options,
                                           const RuntimeApi& api) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(std::move(abi.error()));
  if (!runtime::is_valid_utf8(root)) return std::unexpected(path_not_utf8(kBucketRoot));
  const auto record = raw_exchange_options(options);
  const auto path = byte_view(root);
  auto error = native_error();
  std::uint64_t handle = 0;
  const std::int32_t status = api.exchange_open_filesystem(&record, &path, &handle, &error);
  return opened(api, status, error, handle);
}

Result<Exchange> Exchange::open_with_bucket(const TessoraDbRuntimeBucketAdapterV1& adapter,
                                            const ExchangeOptions& options, const RuntimeApi& api) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(std::move(abi.error()));
  const auto record = raw_exchange_options(options);
  auto error = native_error();
  std::uint64_t handle = 0;
  const std::int32_t status = api.exchange_open_with_bucket(&record, &adapter, &handle, &error);
  return opened(api, status, error, handle);
}

Exchange::Exchange(Exchange&& other) noexcept
    : api_(other.api_),
      handle_(std::exchange(other.handle_, 0)),
      adapter_(std::exchange(other.adapter_, std::nullopt)) {}

Exchange& Exchange::operator=(Exchange&& other) noexcept {
  if (this != &other) {
    (void)close();
    api_ = other.api_;
    handle_ = std::exchange(other.handle_, 0);
    adapter_ = std::exchange(other.adapter_, std::nullopt);
  }
  return *this;
}

Exchange::~Exchange() {
  (void)close();
}

Result<std::uint64_t> Exchange::require_open() const {
  if (auto open = integrator::require_open(handle_, kExchange); !open) {
    return std::unexpected(std::move(open.error()));
  }
  return handle_;
}

Result<std::optional<BucketStorageCallGuard>> Exchange::begin_bucket_call() const {
  if (!adapter_ || adapter_->scope == nullptr) return std::optional<BucketStorageCallGuard>();
  auto guard = BucketStorageCallScope::begin_call(adapter_->scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::optional<BucketStorageCallGuard>(std::move(*guard));
}

Result<Exchange::OpenCall> Exchange::begin_call() const {
  auto handle = require_open();
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto scope = begin_bucket_call();
  if (!scope) return std::unexpected(std::move(scope.error()));
  return OpenCall{*handle, std::move(*scope)};
}

Result<void> Exchange::ensure_current() const {
  auto call = begin_call();
  if (!call) return std::unexpected(std::move(call.error()));
  return checked_call(*api_, api_->exchange_ensure_current, call->handle);
}

Result<std::optional<Digest>> Exchange::current_revision() const {
  auto call = begin_call();
  if (!call) return std::unexpected(std::move(call.error()));
  Digest revision{};
  std::uint32_t present = 0;
  if (auto done = checked_call(*api_, api_->exchange_current_revision, call->handle,
                               revision.data(), &present);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return current_revision_of(present, revision);
}

Result<TessoraDbRuntimeBucketCounterSnapshotV1> Exchange::bucket_counters() const {
  auto call = begin_call();
  if (!call) return std::unexpected(std::move(call.error()));
  TessoraDbRuntimeBucketCounterSnapshotV1 counters{};
  if (auto done = checked_call(*api_, api_->exchange_bucket_counters, call->handle, &counters,
                               static_cast<std::uint32_t>(sizeof(counters)));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return counters;
}

Result<ExchangeStatus> Exchange::status() const {
  auto call = begin_call();
  if (!call) return std::unexpected(std::move(call.error()));
  TessoraDbRuntimeExchangeStatusV1 record{};
  if (auto done = checked_call(*api_, api_->exchange_status, call->handle, &record,
                               static_cast<std::uint32_t>(sizeof(record)));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return exchange_status(record);
}

namespace {
TessoraDbRuntimeCollectionReportV1 fresh_report() noexcept {
  TessoraDbRuntimeCollectionReportV1 record{};
  record.size = sizeof(TessoraDbRuntimeCollectionReportV1);
  record.version = 1;
  return record;
}
}  // namespace

Result<CollectionReport> Exchange::collect(std::uint64_t keep_last, bool recover_abandoned) const {
  if (keep_last == 0) return std::unexpected(exchange_errors::keep_last_not_positive());
  auto call = begin_call();
  if (!call) return std::unexpected(std::move(call.error()));
  auto record = fresh_report();
  if (auto done = checked_call(*api_, api_->exchange_collect, call->handle, keep_last,
                               recover_abandoned ? 1u : 0u, &record,
                               static_cast<std::uint32_t>(sizeof(record)));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto report = collection_report(record);
  if (!report) return std::unexpected(std::move(report.error()));
  if (!*report) return std::unexpected(exchange_errors::no_collection_report());
  return std::move(**report);
}

Result<std::optional<CollectionReport>> Exchange::maintain() const {
  auto call = begin_call();
  if (!call) return std::unexpected(std::move(call.error()));
  auto record = fresh_report();
  if (auto done = checked_call(*api_, api_->exchange_maintain_report, call->handle, &record,
                               static_cast<std::uint32_t>(sizeof(record)));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return collection_report(record);
}

Result<KeyRotationReport> Exchange::rotate_encryption_key(const Exchange& target,
                                                          const KeyRotationOptions& options) const {
  auto source_handle = require_open();
  if (!source_handle) return std::unexpected(std::move(source_handle.error()));
  auto target_handle = target.require_open();
  if (!target_handle) return std::unexpected(std::move(target_handle.error()));
  const auto record = raw_key_rotation_options(options);
  TessoraDbRuntimeKeyRotationReportV1 report{};
  report.size = sizeof(report);
  report.version = 1;
  auto source_scope = begin_bucket_call();
  if (!source_scope) return std::unexpected(std::move(source_scope.error()));
  auto target_scope = target.begin_bucket_call();
  if (!target_scope) return std::unexpected(std::move(target_scope.error()));
  if (auto done = checked_call(*api_, api_->rotate_encryption_key, &record, *source_handle,
                               *target_handle, &report, static_cast<std::uint32_t>(sizeof(report)));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return key_rotation_report(report);
}

Result<void> Exchange::close() {
  if (handle_ == 0) {
    adapter_.reset();
    return {};
  }
  {
    auto scope = begin_bucket_call();
    if (!scope) return std::unexpected(std::move(scope.error()));
    if (auto closed = checked_call(*api_, api_->exchange_close, handle_); !closed) {
      return std::unexpected(std::move(closed.error()));
    }
    if (auto released = checked_call(*api_, api_->exchange_release, handle_); !released) {
      return std::unexpected(std::move(released.error()));
    }
  }
  handle_ = 0;
  if (adapter_) adapter_->release();
  adapter_.reset();
  return {};
}

}  // namespace tessoradb::app::integrator
