/*
 * Fetches a list of immutable objects as one batch and returns a value per requested key,
 * optionally passed through an opener. The base class reads everything first and then opens on the
 * calling thread. The platform reader prepares the distinct keys and runs the batch executor,
 * handing it the opener as a callback so that opening is part of the batch. Executor failures go
 * through `batch_failure` to become runtime errors.
 */
#include "runtime/remote/immutable_batch_reader.hpp"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "runtime/remote/immutable_read_service.hpp"
#include "runtime/remote/transfer_batch.hpp"

namespace tessoradb::runtime {

namespace {

// Moves the error or message out of the failure it is given, so the caller must not use that value
// afterwards.
Result<std::vector<Bytes>> batch_failure(TransferBatchError::Value& failure_value) {
  return std::visit(
      [](auto& failure) -> Result<std::vector<Bytes>> {
        using Failure = std::decay_t<decltype(failure)>;
        // The factories have already checked the concurrency, so a refusal here is an internal
        // failure and not the caller's mistake.
        if constexpr (std::is_same_v<Failure, TransferBatchError::InvalidConcurrency>) {
          return fail(ErrorKind::InternalFailure,
                      "immutable batch reader has an invalid concurrency limit");
        } else if constexpr (std::is_same_v<Failure, TransferBatchError::WorkerStartFailure>) {
          return fail(ErrorKind::Unavailable, "transfer worker could not start: {}",
                      failure.platform_text);
        } else if constexpr (std::is_same_v<Failure, TransferBatchError::ReadFailure>) {
          return std::unexpected(std::move(failure.error));
        } else {
          return fail(ErrorKind::InternalFailure, std::move(failure.message));
        }
      },
      failure_value);
}

}  // namespace

Result<std::vector<Bytes>> ImmutableBatchReader::read_and_open(BucketStorage& bucket,
                                                               std::span<const BucketKey> keys,
                                                               const ObjectOpener& open) const {
  auto values = read(bucket, keys);
  if (!values) return values;
  // The map borrows the key texts and is valid only while `keys` is.
  std::unordered_map<std::string_view, std::size_t> first;
  // The second bound protects against an overriding `read` that returns fewer values than keys.
  for (std::size_t at = 0; at < keys.size() && at < values->size(); ++at) {
    const auto [found, inserted] = first.try_emplace(keys[at].text(), at);
    // For keys A, B, A the opener runs at positions 0 and 1, and position 2 gets a copy of the
    // opened A. Going upwards ensures that the value copied is already opened.
    if (!inserted) {
      (*values)[at] = (*values)[found->second];
      continue;
    }
    auto opened = open(at, std::move((*values)[at]));
    if (!opened) return std::unexpected(std::move(opened.error()));
    (*values)[at] = std::move(*opened);
  }
  return values;
}

Result<PlatformImmutableBatchReader> PlatformImmutableBatchReader::create(
    std::uint64_t concurrency) {
  if (auto checked = check_read_concurrency(concurrency); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Without a pool, `workers_.get()` later passes null to the executor.
  return PlatformImmutableBatchReader(concurrency, nullptr);
}

Result<PlatformImmutableBatchReader> PlatformImmutableBatchReader::with_kept_workers(
    std::uint64_t concurrency) {
  if (auto checked = check_read_concurrency(concurrency); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The pool is held by a shared pointer, so copies of the reader use the same workers.
  return PlatformImmutableBatchReader(concurrency, transfer_worker_pool(concurrency));
}

Result<std::vector<Bytes>> PlatformImmutableBatchReader::read(
    BucketStorage& bucket, std::span<const BucketKey> keys) const {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const BucketKey& key : keys) texts.push_back(key.str());
  BucketStorageReadAdapter adapter(bucket);
  // The empty argument stands where `read_and_open` passes its opener, so the bytes come back as
  // read.
  auto values =
      execute_native_read_batch(adapter, PreparedReadBatch(texts), concurrency_, {}, workers_.get());
  if (values) return std::move(*values);
  return batch_failure(values.error().value);
}

Result<std::vector<Bytes>> PlatformImmutableBatchReader::read_and_open(
    BucketStorage& bucket, std::span<const BucketKey> keys, const ObjectOpener& open) const {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const BucketKey& key : keys) texts.push_back(key.str());
  const PreparedReadBatch batch(texts);
  // The first request position of each distinct key.
  std::vector<std::size_t> first(batch.distinct().size(), keys.size());
  // `keys.size()` marks a distinct key not met yet, as no request has that position. Batch
  // positions 0, 0, 1 give first positions 0 and 2.
  for (std::size_t at = 0; at < batch.positions().size(); ++at) {
    std::size_t& slot = first[batch.positions()[at]];
    if (slot == keys.size()) slot = at;
  }
  BucketStorageReadAdapter adapter(bucket);
  auto values = execute_native_read_batch(adapter, batch, concurrency_,
                                          [&](std::size_t distinct_index, Bytes bytes) {
                                            // The executor counts distinct keys while the opener
                                            // expects a request position, hence the lookup.
                                            // `first` is no longer changed at this point, so
                                            // several workers can read it without a lock.
                                            return open(first[distinct_index], std::move(bytes));
                                          },
                                          workers_.get());
  if (values) return std::move(*values);
  return batch_failure(values.error().value);
}

}  // namespace tessoradb::runtime
