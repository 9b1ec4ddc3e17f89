// Exchanges: the runtime interface's handles on one remote bucket each. An
// entry owns the bucket storage, the exchange context over it (present while
// open, taken out for good by close), an identity of the bucket namespace
// and the count of sparse sessions attached to it.
//
// Every operation on an exchange's context holds the entry's lifecycle lock
// for its whole run, bucket traffic included, so operations on one exchange
// never overlap. The bucket callbacks of that traffic may run on this very
// thread; a callback that called back into an export on the same exchange
// would wait for the lock its own caller holds. Inside a storage callback
// the lock is therefore only tried, and a held lock is refused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "interface/lib/registry.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/exchange_context.hpp"
#include "runtime/sync/retention.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// The parsed exchange options record.
struct ExchangeOptions {
  std::unique_ptr<runtime::RetentionPolicy> retention;  // null: none
  std::uint64_t read_concurrency = 16;
  std::uint64_t write_concurrency = 16;
};

// Checks size, version, the two concurrencies and the retention pair, in
// that order. The caller has refused a null record.
runtime::Result<ExchangeOptions> parse_exchange_options(
    const TessoraDbRuntimeExchangeOptionsV1& record);

// Names the bucket namespace behind an exchange: the canonical path of a
// bucket directory, or a host table's context and its nine required
// callbacks. Equal identities reach the same objects.
class BucketStorageIdentity {
 public:
  static BucketStorageIdentity directory(std::string canonical_path);
  static BucketStorageIdentity host(const TessoraDbRuntimeBucketAdapterV1& table);

  friend bool operator==(const BucketStorageIdentity&, const BucketStorageIdentity&) = default;

 private:
  using HostPointers = std::array<std::uintptr_t, 10>;
  explicit BucketStorageIdentity(std::variant<std::string, HostPointers> value)
      : value_(std::move(value)) {}
  std::variant<std::string, HostPointers> value_;
};

class ExchangeAttachment;

class AbiExchange {
 public:
  AbiExchange(BucketStorageIdentity identity, std::shared_ptr<runtime::BucketStorage> bucket,
              runtime::ExchangeContext context, std::uint64_t read_concurrency)
      : identity_(std::move(identity)),
        bucket_(std::move(bucket)),
        context_(std::move(context)),
        read_concurrency_(read_concurrency) {}

  const BucketStorageIdentity& identity() const noexcept { return identity_; }
  const std::shared_ptr<runtime::BucketStorage>& bucket() const noexcept { return bucket_; }
  std::uint64_t read_concurrency() const noexcept { return read_concurrency_; }
  std::uint64_t attachments() const noexcept { return attachments_.load(); }
  // The retained history rebase preparations over this exchange's bucket
  // read through, kept from one to the next.
  const std::shared_ptr<runtime::RetainedHistoryCacheHolder>& preparation_history() const noexcept {
    return preparation_history_;
  }

  // The lifecycle lock: blocking outside a storage callback, only tried
  // inside one. Poisoned: internal_failure with `poisoned_text`.
  runtime::Result<runtime::PoisonableMutex::Guard> lock_lifecycle(
      std::string_view poisoned_text = "exchange lifecycle lock is poisoned");
  // Under the lifecycle lock: the context while open.
  std::optional<runtime::ExchangeContext>& context(const runtime::PoisonableMutex::Guard&) {
    return context_;
  }

 private:
  friend class ExchangeAttachment;
  friend runtime::Result<ExchangeAttachment> attach_to_exchange(std::uint64_t handle);

  // Raises the attachment count; false when it is exhausted. Only under the
  // lifecycle lock of an open exchange, so close never misses one.
  bool raise_attachments(const runtime::PoisonableMutex::Guard&) noexcept;
  // Lowers the count without the lock: a session ending never waits for an
  // exchange's traffic.
  void lower_attachments() noexcept { attachments_.fetch_sub(1); }

  const BucketStorageIdentity identity_;
  const std::shared_ptr<runtime::BucketStorage> bucket_;
  runtime::PoisonableMutex lifecycle_;
  // Guarded by lifecycle_. Present means open; an exchange never reopens.
  std::optional<runtime::ExchangeContext> context_;
  const std::uint64_t read_concurrency_;
  const std::shared_ptr<runtime::RetainedHistoryCacheHolder> preparation_history_ =
      std::make_shared<runtime::RetainedHistoryCacheHolder>();
  // Rises only under lifecycle_ while open, so close never misses one.
  std::atomic<std::uint64_t> attachments_{0};
};

// The process-wide registry of exchanges.
Registry<AbiExchange>& exchanges();

// Builds the context and registers the entry; the handle, or the context's
// failure, or a registry failure (the storage is then the caller's to close).
runtime::Result<std::uint64_t> open_exchange(ExchangeOptions options,
                                             std::shared_ptr<runtime::BucketStorage> bucket,
                                             BucketStorageIdentity identity);

runtime::Result<std::shared_ptr<AbiExchange>> lookup_exchange(std::uint64_t handle);

// contract_violation: a call on an exchange handle that was closed.
runtime::TessoraDbRuntimeError exchange_closed();

// Runs `operation(context, entry)` with exclusive use of an open exchange's
// context: looks the handle up, takes the lifecycle lock (tried only inside
// a storage callback), refuses a closed exchange, and holds the lock for the
// whole operation. `operation` returns a Result.
template <class Operation>
auto with_open_exchange(std::uint64_t handle, Operation&& operation)
    -> decltype(operation(std::declval<runtime::ExchangeContext&>(),
                          std::declval<AbiExchange&>())) {
  auto entry = lookup_exchange(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto guard = (*entry)->lock_lifecycle();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& context = (*entry)->context(*guard);
  if (!context) return std::unexpected(exchange_closed());
  return std::forward<Operation>(operation)(*context, **entry);
}

// A sparse session's hold on the exchange it reads from: while one exists
// the exchange refuses close and release. Dropping it, or `release`, gives
// it back (the count falls) without taking the exchange's lock.
class ExchangeAttachment {
 public:
  ExchangeAttachment(ExchangeAttachment&& other) noexcept : exchange_(std::move(other.exchange_)) {}
  ExchangeAttachment& operator=(ExchangeAttachment&& other) noexcept;
  ExchangeAttachment(const ExchangeAttachment&) = delete;
  ExchangeAttachment& operator=(const ExchangeAttachment&) = delete;
  ~ExchangeAttachment() { release(); }

  // Gives the attachment back now; later calls and the drop do nothing.
  void release() noexcept;
  // The attached exchange; null once released.
  const std::shared_ptr<AbiExchange>& exchange() const noexcept { return exchange_; }

 private:
  friend runtime::Result<ExchangeAttachment> attach_to_exchange(std::uint64_t handle);
  explicit ExchangeAttachment(std::shared_ptr<AbiExchange> exchange)
      : exchange_(std::move(exchange)) {}

  std::shared_ptr<AbiExchange> exchange_;
};

// Attaches a sparse session to an open exchange: looks the handle up, takes
// the lifecycle lock (tried only inside a storage callback), refuses a
// closed exchange and an exhausted count, and raises the count.
runtime::Result<ExchangeAttachment> attach_to_exchange(std::uint64_t handle);

// What a sparse session reads through and the attachment that keeps its
// exchange open.
template <class Source>
struct SparseSourceReservation {
  Source source;
  ExchangeAttachment attachment;
};

// Attaches to the exchange, then builds the session's source with
// `build(bucket, read_concurrency)` (a Result) from the exchange's bucket
// storage and immutable read concurrency. A failed build gives the
// attachment back and is returned unchanged.
template <class Build>
auto reserve_sparse_source(std::uint64_t handle, Build&& build)
    -> runtime::Result<SparseSourceReservation<typename decltype(build(
        std::declval<const std::shared_ptr<runtime::BucketStorage>&>(),
        std::uint64_t{}))::value_type>> {
  auto attachment = attach_to_exchange(handle);
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  const auto& exchange = *attachment->exchange();
  auto source = std::forward<Build>(build)(exchange.bucket(), exchange.read_concurrency());
  if (!source) return std::unexpected(std::move(source.error()));  // the attachment drops
  return SparseSourceReservation<typename decltype(source)::value_type>{std::move(*source),
                                                                        std::move(*attachment)};
}

// Close: refused inside a storage callback and while sessions are attached;
// takes the context out, drops it and closes the bucket storage once. A
// closed exchange succeeds at once.
runtime::Result<void> close_exchange(std::uint64_t handle);
// Release: only of a closed exchange without attachments, checked under the
// entry's lifecycle lock alone; then removed under the registry lock.
runtime::Result<void> release_exchange(std::uint64_t handle);

}  // namespace tessoradb::interface
