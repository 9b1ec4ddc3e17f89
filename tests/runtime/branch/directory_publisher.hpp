// A publisher over a directory bucket, as the publication crash tests drive
// it step by step from a child process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/publication.hpp"

namespace tessoradb::test {

inline runtime::Result<runtime::publication::Publisher> directory_publisher(
    const std::filesystem::path& bucket_directory, runtime::SqliteEngineProfile profile) {
  auto bucket = runtime::FilesystemBucketStorage::open(bucket_directory);
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  return runtime::publication::Publisher::with_platform_transfers(
      std::shared_ptr<runtime::BucketStorage>(std::move(*bucket)), profile, std::nullopt, 4, 8,
      false);
}

}  // namespace tessoradb::test
