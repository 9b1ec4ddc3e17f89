/*
 * Opens an exchange over a directory or a host adapter, holds it in a shared pointer and routes
 * later calls through it until the Remote closes. Both ways of opening validate the options first,
 * and failures of the exchange are translated into the SDK's own errors on the way out. Borrowers
 * receive copies of the pointer, and closing reads its use count to learn whether any are left.
 * Key rotation works across two open Remotes and wipes its copies of the keys afterwards.
 */
#include "app/sdk/remote.hpp"

#include <utility>

#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

namespace {

// The number of newest revisions a recovery keeps when the Remote's own
// retention is unbounded.
constexpr std::uint64_t kRecoveryKeepLast = 10;

// With unbounded retention the exchange's retention field is left at its default; both concurrency
// limits are passed on in either case.
integrator::ExchangeOptions exchange_options(const RemoteOptions& options) {
  integrator::ExchangeOptions exchange;
  if (const auto& bounds = options.retention.bounds()) {
    exchange.retention =
        integrator::ExchangeOptions::Retention{bounds->keep_last, bounds->collect_at};
  }
  exchange.read_concurrency = options.read_concurrency;
  exchange.write_concurrency = options.write_concurrency;
  return exchange;
}

template <typename T>
Result<T> translated(integrator::Result<T> result) {
  if (!result) return std::unexpected(translate(std::move(result.error())));
  // A void result holds no value to move out, so it needs a branch of its own.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Overwrites key material in a way the compiler may not drop as a dead store.
void wipe(std::array<std::uint8_t, 32>& key) noexcept {
  volatile std::uint8_t* bytes = key.data();
  for (std::size_t i = 0; i < key.size(); ++i) bytes[i] = 0;
}

}  // namespace

Remote::Remote(const RemoteOptions& options, integrator::Exchange exchange,
               bool tells_live_collectors)
    : retention_(options.retention),
      tells_live_collectors_(tells_live_collectors),
      read_concurrency_(options.read_concurrency),
      write_concurrency_(options.write_concurrency),
      exchange_(std::make_shared<integrator::Exchange>(std::move(exchange))) {}

Result<Remote> Remote::from_directory_with_options(std::string_view path,
                                                   const RemoteOptions& options) {
  if (path.empty()) return std::unexpected(errors::remote_path_empty());
  // Whatever takes the path as a C string would stop at an embedded NUL and open a shorter path
  // than the one given.
  if (auto clean = refuse_nul_in_path(path, "remote directory path"); !clean) {
    return std::unexpected(std::move(clean.error()));
  }
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto exchange = integrator::Exchange::open_filesystem(path, exchange_options(options));
  if (!exchange) return std::unexpected(translate(std::move(exchange.error())));
  return Remote(options, std::move(*exchange), true);
}

Result<Remote> Remote::from_directory(std::string_view path) {
  return from_directory_with_options(path, RemoteOptions{});
}

Result<Remote> Remote::from_runtime_storage_with_options(
    const TessoraDbRuntimeBucketAdapterV1& adapter, const RemoteOptions& options) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto exchange = integrator::Exchange::open_with_bucket(adapter, exchange_options(options));
  if (!exchange) return std::unexpected(translate(std::move(exchange.error())));
  return Remote(options, std::move(*exchange), false);
}

// The raw pointer adds nothing to the use count that close tests, so it must not be kept past the
// call. A moved-from Remote has no exchange and answers as closed.
Result<const integrator::Exchange*> Remote::require_open() const {
  if (closed_ || !exchange_) return std::unexpected(errors::remote_closed());
  return exchange_.get();
}

Result<RemoteReference> Remote::shared_runtime() const {
  if (closed_ || !exchange_) return std::unexpected(errors::remote_closed());
  // The copy raises the use count: with one database open, close sees 2 and refuses.
  return RemoteReference(exchange_);
}

Result<void> Remote::close() {
  if (closed_ || !exchange_) {
    // A moved-from Remote arrives here with closed_ possibly still false, so it is marked closed
    // as well.
    closed_ = true;
    return {};
  }
  // The count moves atomically, so a borrower on another thread that takes
  // or drops its reference at this moment is either seen or not: in either
  // case the Remote only closes once it is alone.
  if (exchange_.use_count() != 1) return std::unexpected(errors::remote_has_open_owners());
  if (auto closing = exchange_->close(); !closing) {
    return std::unexpected(translate(std::move(closing.error())));
  }
  // Set only once the exchange has closed. The pointer itself stays set, which is why the other
  // methods test closed_ and not the pointer alone.
  closed_ = true;
  return {};
}

Result<RemoteStatus> Remote::status() const {
  // Being closed is a state to report here, not the error that require_open gives.
  if (closed_ || !exchange_) return RemoteStatus{std::nullopt, 0, false, true};
  auto status = translated(exchange_->status());
  if (!status) return std::unexpected(std::move(status.error()));
  return RemoteStatus{status->retained_count, status->maintenance_failures,
                      status->maintenance_pending, false};
}

Result<integrator::CollectionReport> Remote::collect(const RetentionPolicy& policy) const {
  const auto& bounds = policy.bounds();
  if (!bounds) return std::unexpected(errors::collect_needs_bounded_retention());
  auto exchange = require_open();
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  // Only keep_last of the policy is used; its collect_at plays no part in a collection asked for
  // directly.
  return translated((*exchange)->collect(bounds->keep_last, false));
}

Result<integrator::CollectionReport> Remote::recover_abandoned_collection() const {
  auto exchange = require_open();
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  return translated((*exchange)->collect(recovery_keep_last(), true));
}

std::uint64_t Remote::recovery_keep_last() const noexcept {
  const auto& bounds = retention_.bounds();
  return bounds ? bounds->keep_last : kRecoveryKeepLast;
}

namespace admin {

Result<integrator::KeyRotationReport> reencrypt(
    const Remote& source, const Remote& target, const std::array<std::uint8_t, 32>& new_key,
    const std::optional<std::array<std::uint8_t, 32>>& source_key,
    const std::optional<std::array<std::uint8_t, 32>>& source_revision) {
  // Compares the objects' addresses, and does so before any key is copied, so this return has
  // nothing to wipe.
  if (&source == &target) return std::unexpected(errors::reencrypt_same_remote());

  auto options = integrator::KeyRotationOptions::create(new_key);
  options.client_id = "key-rotation";
  // Reads go to the source and writes to the target, so each Remote's own limit governs its side.
  options.read_concurrency = source.read_concurrency();
  options.write_concurrency = target.write_concurrency();
  // WAL, the profile every database of the SDK uses.
  options.engine_profile = 1;
  options.source_key = source_key;
  options.source_revision = source_revision;

  // The steps sit in a lambda so that each of their early error returns still passes through the
  // wipes below.
  auto rotate = [&]() -> Result<integrator::KeyRotationReport> {
    auto from = source.require_open();
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = target.require_open();
    if (!to) return std::unexpected(std::move(to.error()));
    return translated((*from)->rotate_encryption_key(**to, options));
  };
  auto report = rotate();
  // Clears the copies held in options; the caller's arrays are const and stay as they were.
  wipe(options.new_key);
  if (options.source_key) wipe(*options.source_key);
  return report;
}

}  // namespace admin

}  // namespace tessoradb::app
