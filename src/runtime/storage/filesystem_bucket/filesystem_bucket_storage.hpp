// A bucket over one directory tree, shared safely by threads and processes:
//
//   R/objects/(hex of key).obj          objects of keys up to 125 bytes
//   R/objects/(shard)/(last 250 hex).obj objects of longer keys
//   R/cells/head, R/cells/floor          the cells' bytes; a missing file is an absent cell
//   R/locks/object-00.lock .. object-63.lock, head.lock, floor.lock
//   R/locks/collector.lock               the collector liveness lock
//   R/staging/write-(pid)-(n)-(digest of the target's name).tmp
//
// Every writer holds a lock file (an open-file-description lock, which
// excludes other threads of this process as well as other processes) from
// before it creates a temporary file until that file is moved into place or
// removed. Each new file is written under a temporary name, flushed, renamed
// over its target and the directory flushed, so a reader never sees a partial
// object or cell and a crash leaves at worst a stray temporary file, which
// the next open removes. Writers that rename into one directory while its
// flush runs share the next flush (directory_flush.hpp): one directory flush
// per batch of concurrent puts, none returning before its own rename is
// durable. A crash between a rename and its directory flush
// leaves a change that is visible but not yet durable; the next open flushes
// it before anyone can rely on it. Readers take no lock.
//
// A swap or put that fails at its final directory flush has already replaced
// the file: the failure is ambiguous, and a caller must read the cell or
// object again before deciding what happened.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/platform/file_system.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/storage/filesystem_bucket/directory_flush.hpp"

namespace tessoradb::runtime {

class FilesystemBucketStorage final : public BucketStorage {
 public:
  // Part of the directory's layout, not a tuning: every process writing the
  // bucket takes the same lock files, so the figure can never change.
  static constexpr unsigned kStripeCount = 64;

  // Opens the bucket in `directory`, creating whatever is missing and removing
  // temporary files left by interrupted writers.
  static Result<std::unique_ptr<FilesystemBucketStorage>> open(const platform::Path& directory);
  // The same over another file system (tests inject failures through it).
  static Result<std::unique_ptr<FilesystemBucketStorage>> open(
      std::shared_ptr<platform::FileSystem> file_system, const platform::Path& directory);

  Result<Bytes> get(const BucketKey& key) override;
  Result<void> put(const BucketKey& key, std::span<const std::uint8_t> bytes) override;
  // Runs `verify` once the bytes are staged and flushed, before they are
  // moved into place: a large object's check overlaps its write.
  Result<void> put_verified(const BucketKey& key, std::span<const std::uint8_t> bytes,
                            const std::function<Result<void>()>& verify) override;
  Result<bool> exists(const BucketKey& key) override;
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override;
  Result<void> remove(const BucketKey& key) override;
  // An open-file-description lock on "collector.lock": it excludes other
  // instances in this process as well as other processes, and the kernel
  // drops it when the holding process dies.
  Result<LivenessLockAttempt> try_lock_collector_liveness() override;
  // Only marks the store closed; operations past their closed checks finish.
  Result<void> close() override;
  BucketCounterSnapshot counters() const override;

  // Where an object lives: a shard directory (empty for the objects
  // directory itself) and a file name.
  struct ObjectPlace {
    std::string shard;
    std::string file;
    bool operator==(const ObjectPlace&) const = default;
  };
  // The one place of a key: its bytes in lowercase hexadecimal and ".obj",
  // split into a shard directory and a 254-character file name once the
  // name would reach 256 characters.
  static ObjectPlace encoded_name(const BucketKey& key);
  // The key whose one place this is; none for anything else.
  static std::optional<BucketKey> decoded_name(std::string_view shard, std::string_view file);
  // The stripe lock (0 to 63) that puts and deletes of the key take: the low
  // six bits of the second byte of the key's SHA-256.
  static unsigned stripe(const BucketKey& key);

 private:
  FilesystemBucketStorage(std::shared_ptr<platform::FileSystem> file_system,
                          const platform::Path& root);

  platform::Path object_path(const BucketKey& key) const;
  Result<void> refuse_closed() const;
  Result<std::unique_ptr<platform::FileLock>> exclusive_lock(std::string_view name);
  // Removes interrupted writers' temporary files and, with every lock held,
  // flushes the objects directory, its shards and the cells directory.
  Result<void> recover_staging();
  Result<void> make_visible_durable();
  Result<Bytes> read_path(const platform::Path& path, std::string_view label);
  // Both puts; `verify`, when given, runs before the staged file is moved
  // into place.
  Result<void> put_object(const BucketKey& key, std::span<const std::uint8_t> bytes,
                          const std::function<Result<void>()>* verify);
  // `held`, when given, is the writer's lock: released once the file is in
  // place, before the directory flush, so the next writer of its stripe
  // need not wait for a flush that does not concern it. `verify`, when
  // given, runs between the staged file's flush and its move into place; its
  // failure removes the staged file and is returned.
  Result<void> atomic_write(const platform::Path& target, std::span<const std::uint8_t> bytes,
                            std::unique_ptr<platform::FileLock>* held = nullptr,
                            const std::function<Result<void>()>* verify = nullptr);
  // Flushes the objects directory once per shard, so the shard's own entry
  // is durable before any object in it is reported stored.
  Result<void> make_shard_durable(const platform::Path& shard);
  // Makes the directory's entries durable after a rename or removal in it,
  // sharing the flush with the other writers of that directory.
  platform::IoResult<void> flush_directory(const platform::Path& directory);
  // The shared flushes of one directory, made on first use and kept for
  // the bucket's life.
  filesystem_bucket::GroupedDirectoryFlush& directory_flush(const platform::Path& directory);
  Result<Bytes> cell_get(BucketCell cell) override;
  Result<bool> cell_swap(BucketCell cell, const CellExpectation& expected,
                         std::span<const std::uint8_t> replacement) override;
  void count(std::uint64_t BucketCounterSnapshot::*counter);

  std::shared_ptr<platform::FileSystem> file_system_;
  platform::Path objects_;
  platform::Path cells_;
  platform::Path locks_;
  platform::Path staging_;
  mutable std::mutex counters_mutex_;
  BucketCounterSnapshot counters_;  // guarded by counters_mutex_
  // Shard directories whose entry in the objects directory this bucket has
  // flushed. A shard found on disk may have been made by a writer whose
  // flush failed; until this bucket's own flush succeeds, no put into it can
  // claim durability.
  std::mutex durable_shards_mutex_;
  std::set<platform::Path> durable_shards_;  // guarded by durable_shards_mutex_
  std::mutex flushes_mutex_;
  // One per directory written so far; never removed while the bucket lives.
  std::map<platform::Path, std::unique_ptr<filesystem_bucket::GroupedDirectoryFlush>>
      flushes_;  // guarded by flushes_mutex_
  std::atomic<bool> closed_ = false;
};

}  // namespace tessoradb::runtime
