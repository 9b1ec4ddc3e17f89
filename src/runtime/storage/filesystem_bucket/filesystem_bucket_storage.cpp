// Opening the directory bucket and its operations.
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"

#include <algorithm>
#include <cerrno>

#include "runtime/domain/utf8.hpp"
#include "runtime/storage/filesystem_bucket/bucket_internals.hpp"
#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime {
namespace {

using filesystem_bucket::fail_directory_flush;
using filesystem_bucket::fail_step;
using platform::FileSystem;
using platform::FileType;
using platform::IoError;
using platform::Path;

// The most a read sets aside on the word of a file's length alone; a longer
// object grows its buffer as it is read, as any object did before.
constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 30;

// Yields the bare error rather than a Result, so `open` can return it directly whatever its own
// value type is. It serves both the root and the four directories inside it.
std::unexpected<TessoraDbRuntimeError> not_a_real_directory(const Path& path) {
  return fail(ErrorKind::Unavailable, "bucket internal path is not a real directory: {}",
              path.string());
}

bool is_utf8(std::string_view name) {
  return is_valid_utf8(name);
}

}  // namespace

// Only works out the four paths and touches no disk. The constructor is private, so an instance
// comes from `open`, which creates the directories and lock files and runs the recovery before
// handing it out.
FilesystemBucketStorage::FilesystemBucketStorage(std::shared_ptr<FileSystem> file_system,
                                                 const Path& root)
    : file_system_(std::move(file_system)),
      objects_(root / "objects"),
      cells_(root / "cells"),
      locks_(root / "locks"),
      staging_(root / "staging") {}

Result<std::unique_ptr<FilesystemBucketStorage>> FilesystemBucketStorage::open(
    const Path& directory) {
  return open(FileSystem::os(), directory);
}

// Builds the store in an order that later steps depend on: root, inner directories, flushes of
// what was created, lock files, then recovery, which needs the staging directory and the locks.
// Any failed step returns its error and drops the half-opened store; directories already made stay
// on disk, and a later open accepts them.
Result<std::unique_ptr<FilesystemBucketStorage>> FilesystemBucketStorage::open(
    std::shared_ptr<FileSystem> file_system, const Path& directory) {
  FileSystem& fs = *file_system;
  auto absolute = fs.absolute(directory);
  if (!absolute) return fail_step(absolute.error(), "open");
  Path root = std::move(*absolute);
  // A trailing slash leaves an empty last component: "/data/bucket/" becomes "/data/bucket", so
  // that `root.parent_path()` below names "/data" and not the bucket itself. A bare "/" has no
  // relative part and stays as it is.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();

  auto created_root = fs.create_directories(root);
  if (!created_root) {
    const int code = created_root.error().code();
    // With these codes the path itself is at fault, so the caller hears of a bad argument; other
    // codes are reported as a failed step of the open.
    if (code == EEXIST || code == ENOTDIR || code == EINVAL) {
      return fail(ErrorKind::InvalidArgument, "bucket directory path {} is not a directory: {}",
                  root.string(), created_root.error().message());
    }
    return fail_step(created_root.error(), "open");
  }
  // The root may be a symbolic link to a directory, so links are followed here. The inner
  // directories are checked without following, so a link in place of "objects" or "locks" is
  // refused.
  auto root_status = fs.metadata(root, /*follow_links=*/true);
  if (!root_status) return fail_step(root_status.error(), "metadata");
  if (root_status->type != FileType::Directory) return not_a_real_directory(root);

  // Plain `new`, because `std::make_unique` cannot reach the private constructor. The file system
  // pointer is copied, not moved: `fs` refers to the same object and is used to the end.
  std::unique_ptr<FilesystemBucketStorage> store(new FilesystemBucketStorage(file_system, root));
  bool created_inside = false;
  for (const Path* inner : {&store->objects_, &store->cells_, &store->locks_, &store->staging_}) {
    auto created = fs.create_directory(*inner);
    if (!created) return fail_step(created.error(), "open");
    // A directory that was already there is no error; it only leaves the flag as it was. One new
    // directory out of the four is enough to require the root flush.
    created_inside = created_inside || *created;
    auto status = fs.metadata(*inner, /*follow_links=*/false);
    if (!status) return fail_step(status.error(), "metadata");
    if (status->type != FileType::Directory) return not_a_real_directory(*inner);
  }
  // Directories this open created must survive a crash before it succeeds;
  // flushing their ancestors stays best effort.
  if (created_inside) {
    if (auto synced = fs.sync_directory(root); !synced) {
      return fail_directory_flush(synced.error());
    }
  }
  // A directory's own entry lives in its parent: for a new "/data/bucket", flushing the root
  // covers "objects" and its siblings, while flushing "/data" covers "bucket".
  if (*created_root) {
    if (auto synced = fs.sync_directory(root.parent_path()); !synced) {
      return fail_directory_flush(synced.error());
    }
  }
  platform::sync_directory_chain(fs, root);

  // Creates every lock file, so that no later operation meets a missing one
  // or one that is not a regular file.
  for (unsigned i = 0; i < filesystem_bucket::kLockCount; ++i) {
    // Each lock is dropped at the end of its iteration, so this loop holds one at a time. It waits
    // while another holder has the lock, so an open can block behind a running writer.
    auto lock = fs.lock(store->locks_ / filesystem_bucket::lock_name(i), platform::LockWait::Block);
    if (!lock) return fail_step(lock.error(), "lock initialization");
  }

  if (auto recovered = store->recover_staging(); !recovered) {
    return std::unexpected(recovered.error());
  }
  return store;
}

// The parent of the returned path is the directory that puts and deletes must flush: the objects
// directory or a shard. The key "ab" maps to "6162.obj" directly under objects; a key of 126 bytes
// has 252 hex digits, which with the suffix reach 256, so the first 2 digits name the shard and
// the other 250 the file.
Path FilesystemBucketStorage::object_path(const BucketKey& key) const {
  ObjectPlace place = encoded_name(key);
  if (place.shard.empty()) return objects_ / place.file;
  return objects_ / place.shard / place.file;
}

// The acquire load pairs with the release store in `close`. Operations that take a lock call this
// again once they have it, since the bucket may have been closed while they waited.
Result<void> FilesystemBucketStorage::refuse_closed() const {
  if (closed_.load(std::memory_order_acquire))
    return std::unexpected(storage::bucket_closed());
  return {};
}

// Taking a pointer to member lets one function raise any counter under the mutex that `counters`
// also takes.
void FilesystemBucketStorage::count(std::uint64_t BucketCounterSnapshot::*counter) {
  std::lock_guard guard(counters_mutex_);
  ++(counters_.*counter);
}

// The returned handle is the lock: destroying or resetting it releases the lock, so a caller must
// keep it until its change is in place.
Result<std::unique_ptr<platform::FileLock>> FilesystemBucketStorage::exclusive_lock(
    std::string_view name) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  auto lock = file_system_->lock(locks_ / name, platform::LockWait::Block);
  if (!lock) return fail_step(lock.error(), "locking");
  return std::move(*lock);
}

// Every read of an object or a cell goes through here. The Missing kind is part of the contract:
// `exists`, `put_object` and `cell_swap` branch on it to tell an absent file from a failed read.
// `label` only feeds the error text.
Result<Bytes> FilesystemBucketStorage::read_path(const Path& path, std::string_view label) {
  auto status = file_system_->metadata(path, /*follow_links=*/false);
  if (!status) {
    if (status.error().is_not_found()) return fail(ErrorKind::Missing, std::string(label));
    return fail_step(status.error(), "read metadata");
  }
  // Anything but a regular file is refused: a directory or link is not an
  // object, and a special file could block the reader.
  if (status->type != FileType::Regular) {
    return fail(ErrorKind::Unavailable, "bucket path is not a regular file: {}", label);
  }
  auto file = file_system_->open(path, platform::OpenOptions::read_only());
  if (!file) {
    // Readers hold no lock, so the file can be removed between the metadata call and this open;
    // that is still a plain Missing.
    if (file.error().is_not_found()) return fail(ErrorKind::Missing, std::string(label));
    return fail_step(file.error(), "read");
  }
  Bytes bytes;
  std::uint64_t offset = 0;
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  // Room for the length the file had, and the chunk that finds its end: a
  // buffer grown chunk by chunk ends up to twice the object (a revision of
  // a long backlog round is megabytes, and a collection reads many).
  if (status->size < kMostReserved) bytes.reserve(static_cast<std::size_t>(status->size) + kChunk);
  // The file's length is only a hint for the reservation; a read shorter than a chunk ends the
  // loop. For 100000 bytes, 165536 are reserved, the first read returns 65536, the second 34464,
  // and the buffer is cut to 100000. A file of exactly 65536 bytes needs a second read that
  // returns 0.
  for (;;) {
    // Resizing can move the buffer, so the span for the read is built afresh after it each time.
    bytes.resize(static_cast<std::size_t>(offset) + kChunk);
    auto got = (*file)->read_at(offset, std::span(bytes.data() + offset, kChunk));
    if (!got) return fail_step(got.error(), "read");
    offset += *got;
    if (*got < kChunk) break;
  }
  bytes.resize(static_cast<std::size_t>(offset));
  return bytes;
}

// Needs no lock because files are replaced by rename: an open file is either the old or the new
// content, never a mix. Only successful reads are counted.
Result<Bytes> FilesystemBucketStorage::get(const BucketKey& key) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  auto bytes = read_path(object_path(key), key.text());
  if (bytes) count(&BucketCounterSnapshot::gets);
  return bytes;
}

Result<void> FilesystemBucketStorage::put(const BucketKey& key,
                                          std::span<const std::uint8_t> bytes) {
  return put_object(key, bytes, nullptr);
}

Result<void> FilesystemBucketStorage::put_verified(const BucketKey& key,
                                                   std::span<const std::uint8_t> bytes,
                                                   const std::function<Result<void>()>& verify) {
  // Empty means the check has not run yet. `put_object` reaches it only when it stages a new file,
  // so the wrapper keeps the result and the call after the put runs the check just in the cases
  // where the put did not.
  std::optional<Result<void>> verified;
  const std::function<Result<void>()> verify_once = [&]() -> Result<void> {
    if (!verified) verified = verify();
    return *verified;
  };
  Result<void> stored = put_object(key, bytes, &verify_once);
  // Whatever way the put went (a duplicate, a conflict, an I/O failure), a
  // failed check is what the caller hears, as if it had come first.
  if (auto checked = verify_once(); !checked) return checked;
  return stored;
}

// Objects are write-once: the same bytes again succeed, different bytes are an error and leave the
// stored object alone. The stripe lock makes the read, the comparison and the rename one step
// against other puts and deletes of the key; keys that share the stripe wait as well.
Result<void> FilesystemBucketStorage::put_object(const BucketKey& key,
                                                 std::span<const std::uint8_t> bytes,
                                                 const std::function<Result<void>()>* verify) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  auto lock = exclusive_lock(filesystem_bucket::lock_name(stripe(key)));
  if (!lock) return std::unexpected(lock.error());
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  count(&BucketCounterSnapshot::puts);

  const Path path = object_path(key);
  auto stored = read_path(path, key.text());
  if (stored) {
    // The four-iterator form also compares lengths, so a stored object that is a mere prefix of
    // the new bytes counts as different.
    if (!std::equal(stored->begin(), stored->end(), bytes.begin(), bytes.end())) {
      return std::unexpected(storage::bucket_object_disagrees(key.text()));
    }
    // An earlier put of these bytes may have failed at its directory flush,
    // or be flushing it now without the lock; flushing here keeps a success
    // from claiming durability it never had.
    lock->reset();
    if (auto synced = flush_directory(path.parent_path()); !synced) {
      return fail_directory_flush(synced.error());
    }
    count(&BucketCounterSnapshot::put_duplicates);
    return {};
  }
  // Only a missing object may be written. Any other read failure, such as a directory at that
  // path, is returned instead of being replaced.
  if (stored.error().kind() != ErrorKind::Missing) return std::unexpected(stored.error());
  // Passes the address of the lock handle, not the lock itself, so that `atomic_write` can release
  // it after the rename and before the directory flush.
  return atomic_write(path, bytes, &*lock, verify);
}

// Reads the whole object, so it costs as much as a `get`, and an object that cannot be read gives
// an error instead of true.
Result<bool> FilesystemBucketStorage::exists(const BucketKey& key) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  count(&BucketCounterSnapshot::exists_checks);
  auto stored = read_path(object_path(key), key.text());
  if (stored) return true;
  if (stored.error().kind() == ErrorKind::Missing) return false;
  return std::unexpected(stored.error());
}

Result<std::vector<BucketKey>> FilesystemBucketStorage::list(const BucketPrefix& prefix) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  auto entries = file_system_->list_directory(objects_);
  if (!entries) return fail_step(entries.error(), "list");
  std::vector<BucketKey> keys;
  // `decoded_name` yields a key only for the exact place that key encodes to, so stray files are
  // passed over and no key can be listed twice.
  auto keep = [&](std::string_view shard, std::string_view file) {
    if (auto key = decoded_name(shard, file); key && prefix.matches(*key)) {
      keys.push_back(std::move(*key));
    }
  };
  // Looks one level deep: files directly under objects, and files inside its shard directories. No
  // lock is taken, so puts and deletes running meanwhile may or may not show up.
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.type == FileType::Symlink || !is_utf8(entry.name)) continue;
    if (entry.type == FileType::Directory) {
      auto inner = file_system_->list_directory(objects_ / entry.name);
      if (!inner) return fail_step(inner.error(), "list");
      for (const platform::DirectoryEntry& file : *inner) {
        if (file.type == FileType::Regular && is_utf8(file.name)) keep(entry.name, file.name);
      }
    } else if (entry.type == FileType::Regular) {
      keep("", entry.name);
    }
  }
  // Directory order says nothing about key order, and sharded keys arrive mixed with top-level
  // ones.
  std::sort(keys.begin(), keys.end());
  count(&BucketCounterSnapshot::lists);
  return keys;
}

// Deleting an absent key succeeds and is counted too. Unlike a put, it keeps the stripe lock until
// the directory flush is over.
Result<void> FilesystemBucketStorage::remove(const BucketKey& key) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  auto lock = exclusive_lock(filesystem_bucket::lock_name(stripe(key)));
  if (!lock) return std::unexpected(lock.error());
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());

  const Path path = object_path(key);
  if (auto removed = file_system_->remove_file(path); !removed) {
    const int code = removed.error().code();
    // The file may be gone already, or a long key's shard may never have been made; both mean
    // there is nothing to delete. The code is trusted only for errors of the System kind.
    if (removed.error().kind() != IoError::Kind::System || (code != ENOENT && code != ENOTDIR)) {
      return fail_step(removed.error(), "delete");
    }
  }
  // Flushed even when nothing was removed: a delete that failed at this
  // point before must not be answered as done without it.
  if (auto synced = flush_directory(path.parent_path()); !synced) {
    const int code = synced.error().code();
    // With no shard directory there is no entry to make durable, so a missing directory does not
    // fail the delete.
    if (synced.error().kind() != IoError::Kind::System || (code != ENOENT && code != ENOTDIR)) {
      return fail_step(synced.error(), "delete durability");
    }
  }
  count(&BucketCounterSnapshot::deletes);
  return {};
}

// Does not wait: a lock held elsewhere is an ordinary answer, `LivenessLockBusy`, and only other
// failures are errors.
Result<LivenessLockAttempt> FilesystemBucketStorage::try_lock_collector_liveness() {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  auto lock =
      file_system_->lock(locks_ / filesystem_bucket::kCollectorLockName, platform::LockWait::Fail);
  if (!lock) {
    if (lock.error().is_lock_held()) return LivenessLockBusy{};
    return fail_step(lock.error(), "locking");
  }
  // Ties the file lock to the handle the caller receives, so the lock lasts as long as the handle.
  // `close` does not release it.
  struct Held final : CollectorLivenessLock {
    explicit Held(std::unique_ptr<platform::FileLock> held) : file(std::move(held)) {}
    std::unique_ptr<platform::FileLock> file;
  };
  return std::unique_ptr<CollectorLivenessLock>(std::make_unique<Held>(std::move(*lock)));
}

// A cell that was never written comes back as a Missing error, not as empty bytes.
Result<Bytes> FilesystemBucketStorage::cell_get(BucketCell cell) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  const std::string_view name = bucket_cell_name(cell);
  auto bytes = read_path(cells_ / name, name);
  if (bytes) count(&BucketCounterSnapshot::cell_reads);
  return bytes;
}

// Compare and swap under the cell's own lock. False means the cell did not match `expected` and
// nothing was written; an error is a failure, not a mismatch.
Result<bool> FilesystemBucketStorage::cell_swap(BucketCell cell, const CellExpectation& expected,
                                                std::span<const std::uint8_t> replacement) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  const std::string_view name = bucket_cell_name(cell);
  auto lock = exclusive_lock(filesystem_bucket::cell_lock_name(cell));
  if (!lock) return std::unexpected(lock.error());
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  count(&BucketCounterSnapshot::cell_swap_attempts);

  const Path path = cells_ / name;
  // Stays empty for an absent cell, which keeps absence distinct from a cell holding zero bytes
  // when it is matched against the expectation.
  std::optional<Bytes> current;
  if (auto stored = read_path(path, name)) {
    current = std::move(*stored);
  } else if (stored.error().kind() != ErrorKind::Missing) {
    return std::unexpected(stored.error());
  }
  if (!cell_matches(expected, current)) return false;
  // The lock is not handed over here, so it is held through the directory flush, and the next swap
  // of this cell starts only after this one has finished or failed.
  if (auto written = atomic_write(path, replacement); !written) {
    return std::unexpected(written.error());
  }
  count(&BucketCounterSnapshot::cell_swaps);
  return true;
}

// Neither waits for running operations nor releases any lock; calling it again changes nothing.
Result<void> FilesystemBucketStorage::close() {
  closed_.store(true, std::memory_order_release);
  return {};
}

// Copies under the mutex, so the figures belong to one moment. It works on a closed bucket too.
BucketCounterSnapshot FilesystemBucketStorage::counters() const {
  std::lock_guard guard(counters_mutex_);
  return counters_;
}

}  // namespace tessoradb::runtime
