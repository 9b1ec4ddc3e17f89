/*
 * Opens exchanges over a bucket and keeps each in a process-wide registry under a numeric handle
 * until it is closed and then released. Opening builds a collector and a context from checked
 * options; an entry counts as open while it holds that context. Sessions attach through a counted
 * ExchangeAttachment, and close and release are refused while the count is above zero. Attach and
 * close both decide under the entry's lifecycle lock, so neither can slip in between the other's
 * check and its change.
 */
#include "interface/exchange_handles.hpp"

#include <limits>

#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/sync/collection/collector.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::Result;
using runtime::TessoraDbRuntimeError;

namespace {

// Both limits are inclusive: 256 reads pass and 257 are refused.
constexpr std::uint64_t kMaxReadConcurrency = 256;
constexpr std::uint64_t kMaxWriteConcurrency = 128;

}  // namespace

// Size and version are checked first, since the meaning of the later fields depends on them; the
// first failed check decides the error.
Result<ExchangeOptions> parse_exchange_options(const TessoraDbRuntimeExchangeOptionsV1& record) {
  if (record.size != sizeof(TessoraDbRuntimeExchangeOptionsV1)) {
    return std::unexpected(contract("exchange options have the wrong structure size"));
  }
  if (record.version != 1) {
    return std::unexpected(contract("exchange options have an unsupported ABI version"));
  }
  if (record.read_concurrency == 0 || record.read_concurrency > kMaxReadConcurrency) {
    return std::unexpected(runtime::remote::read_concurrency_out_of_range(kMaxReadConcurrency));
  }
  if (record.write_concurrency == 0 || record.write_concurrency > kMaxWriteConcurrency) {
    return std::unexpected(runtime::sync::write_concurrency_out_of_range(kMaxWriteConcurrency));
  }
  ExchangeOptions options;
  options.read_concurrency = record.read_concurrency;
  options.write_concurrency = record.write_concurrency;
  const bool no_target = record.retention_target == 0;
  const bool no_watermark = record.retention_high_watermark == 0;
  // A target of 0 with a watermark of 500 gives true and false here and is refused; with both at
  // zero, retention stays null.
  if (no_target != no_watermark) {
    return std::unexpected(
        contract("retention target and high watermark must both be zero or both be positive"));
  }
  if (!no_target) {
    // Equal values are refused as well: 100 and 100 fail, while 100 and 101 go on to the policy's
    // own checks.
    if (record.retention_target >= record.retention_high_watermark) {
      return std::unexpected(runtime::sync::watermark_not_above_target());
    }
    auto policy = runtime::BoundedRetentionPolicy::create(record.retention_target,
                                                          record.retention_high_watermark);
    if (!policy) return std::unexpected(std::move(policy.error()));
    options.retention = std::make_unique<runtime::BoundedRetentionPolicy>(std::move(*policy));
  }
  return options;
}

BucketStorageIdentity BucketStorageIdentity::directory(std::string canonical_path) {
  return BucketStorageIdentity(std::move(canonical_path));
}

// Built from the pointers in the table, not from the table's own address, so two records filled
// with the same pointers yield the same values. The context counts too: the same callbacks over
// another context give a different identity.
BucketStorageIdentity BucketStorageIdentity::host(const TessoraDbRuntimeBucketAdapterV1& table) {
  const auto address = [](auto pointer) { return reinterpret_cast<std::uintptr_t>(pointer); };
  return BucketStorageIdentity(HostPointers{
      address(table.context), address(table.get), address(table.put), address(table.exists),
      address(table.list), address(table.delete_object), address(table.head_get),
      address(table.head_swap), address(table.floor_get), address(table.floor_swap)});
}

Result<runtime::PoisonableMutex::Guard> AbiExchange::lock_lifecycle(
    std::string_view poisoned_text) {
  // The thread that holds this lock may be waiting for the running callback to return, so blocking
  // here could deadlock; the lock is only tried.
  if (storage_callback_active()) {
    auto tried = lifecycle_.try_lock();
    if (!tried) return std::unexpected(recursive_entry_from_callback());
    if (tried->poisoned()) {
      return std::unexpected(
          TessoraDbRuntimeError(ErrorKind::InternalFailure, std::string(poisoned_text)));
    }
    return std::move(*tried);
  }
  auto guard = lifecycle_.lock();
  if (guard.poisoned()) {
    return std::unexpected(
        TessoraDbRuntimeError(ErrorKind::InternalFailure, std::string(poisoned_text)));
  }
  return guard;
}

// The unnamed guard parameter makes the caller show that it holds a lock. At the maximum the count
// is refused, because wrapping to zero would let a close pass with sessions attached.
bool AbiExchange::raise_attachments(const runtime::PoisonableMutex::Guard&) noexcept {
  // Detaches may lower the count meanwhile; only raises are serialised.
  std::uint64_t count = attachments_.load();
  // A failed exchange reloads the count, so the limit is tested again on the fresh value: if 3 was
  // read and a detach made it 2, the next round stores 3.
  do {
    if (count == std::numeric_limits<std::uint64_t>::max()) return false;
  } while (!attachments_.compare_exchange_weak(count, count + 1));
  return true;
}

ExchangeAttachment& ExchangeAttachment::operator=(ExchangeAttachment&& other) noexcept {
  if (this != &other) {
    // The attachment held so far is given up first; otherwise its exchange would keep a raised
    // count and could not be closed.
    release();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

// The pointer is null after the first call, so one attachment lowers the count once. Lowering
// comes before the reset, which may destroy the entry.
void ExchangeAttachment::release() noexcept {
  if (exchange_ == nullptr) return;
  exchange_->lower_attachments();
  exchange_.reset();
}

Result<ExchangeAttachment> attach_to_exchange(std::uint64_t handle) {
  auto entry = lookup_exchange(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto guard = (*entry)->lock_lifecycle();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // This test and the raise below share one guard, so a close either sees the new attachment or
  // has already emptied the context.
  if (!(*entry)->context(*guard)) return std::unexpected(exchange_closed());
  if (!(*entry)->raise_attachments(*guard)) {
    return std::unexpected(TessoraDbRuntimeError(ErrorKind::InternalFailure,
                                                 "exchange attachment count is exhausted"));
  }
  // The count is already raised; the returned object takes over the duty to lower it.
  return ExchangeAttachment(std::move(*entry));
}

Registry<AbiExchange>& exchanges() {
  static auto* registry = new Registry<AbiExchange>(registry_kinds::kExchanges);
  return *registry;
}

TessoraDbRuntimeError exchange_closed() {
  return contract("exchange handle is closed");
}

Result<std::uint64_t> open_exchange(ExchangeOptions options,
                                    std::shared_ptr<runtime::BucketStorage> bucket,
                                    BucketStorageIdentity identity) {
  auto collector = runtime::Collector::with_platform_reader(bucket, options.read_concurrency);
  if (!collector) return std::unexpected(std::move(collector.error()));
  auto context = runtime::ExchangeContext::with_platform_transfers(
      bucket, std::move(options.retention), options.read_concurrency, options.write_concurrency,
      std::make_shared<runtime::Collector>(std::move(*collector)));
  if (!context) return std::unexpected(std::move(context.error()));
  // The bucket was copied into the calls above and is moved only here, at its last use. Nothing is
  // registered before this point, so a failure leaves no handle behind.
  auto entry = std::make_shared<AbiExchange>(std::move(identity), std::move(bucket),
                                             std::move(*context), options.read_concurrency);
  return exchanges().insert(std::move(entry));
}

Result<std::shared_ptr<AbiExchange>> lookup_exchange(std::uint64_t handle) {
  return exchanges().lookup(handle);
}

Result<void> close_exchange(std::uint64_t handle) {
  // Tested before the lookup, so a callback gets this error even for an unknown handle.
  if (storage_callback_active()) {
    return std::unexpected(recursive_close_from_callback());
  }
  auto entry = lookup_exchange(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto guard = (*entry)->lock_lifecycle();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A detach needs no lifecycle lock and may lower the count right after this test, but a count of
  // zero cannot rise while the guard is held.
  if ((*entry)->attachments() != 0) {
    return std::unexpected(contract("exchange handle has an attached sparse session"));
  }
  auto& context = (*entry)->context(*guard);
  // A repeated close ends here with success and does not close the bucket twice.
  if (!context) return {};
  // Emptied before the bucket is closed, so the handle counts as closed even when the bucket's
  // close reports an error.
  context.reset();
  return (*entry)->bucket()->close();
}

Result<void> release_exchange(std::uint64_t handle) {
  // Checked under the entry's own lock alone: a publication may hold it for
  // long, and holding the registry lock meanwhile would stall every lookup
  // (and deadlock a callback of that publication that looks one up).
  // Closed is final and attachments never rise once closed, so the checks
  // stay true until the removal.
  {
    auto entry = lookup_exchange(handle);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Declared after the entry, the guard is destroyed first, so the mutex still exists when it is
    // unlocked.
    auto guard = (*entry)->lock_lifecycle();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if ((*entry)->attachments() != 0) {
      return std::unexpected(contract("exchange handle has an attached sparse session"));
    }
    if ((*entry)->context(*guard)) {
      return std::unexpected(contract("exchange handle must be closed before release"));
    }
  }
  // A thread that looked the entry up earlier holds its own shared pointer, so the entry outlives
  // its removal for as long as that thread needs it.
  auto removed = exchanges().remove(handle);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace tessoradb::interface
