#include "runtime/remote/immutable_batch_reader.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "runtime/remote/immutable_read_service.hpp"
#include "runtime/remote/transfer_batch.hpp"

namespace tessoradb::runtime {

Result<PlatformImmutableBatchReader> PlatformImmutableBatchReader::create(
    std::uint64_t concurrency) {
  if (auto checked = check_read_concurrency(concurrency); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return PlatformImmutableBatchReader(concurrency);
}

Result<std::vector<Bytes>> PlatformImmutableBatchReader::read(
    BucketStorage& bucket, std::span<const BucketKey> keys) const {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const BucketKey& key : keys) texts.push_back(key.str());
  BucketStorageReadAdapter adapter(bucket);
  auto values = execute_native_read_batch(adapter, PreparedReadBatch(texts), concurrency_);
  if (values) return std::move(*values);
  return std::visit(
      [](auto& failure) -> Result<std::vector<Bytes>> {
        using Failure = std::decay_t<decltype(failure)>;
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
      values.error().value);
}

}  // namespace tessoradb::runtime
