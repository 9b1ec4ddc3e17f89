// Staged writes (temporary file, flush, rename, directory flush), and the
// repairs at open after interrupted writers: removal of their temporary files
// and the flushes of what they made visible.
#include <algorithm>
#include <atomic>
#include <cerrno>

#include "runtime/domain/utf8.hpp"
#include "runtime/storage/filesystem_bucket/bucket_internals.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"

namespace tessoradb::runtime {
namespace {

using filesystem_bucket::fail_directory_flush;
using filesystem_bucket::fail_step;
using platform::FileType;
using platform::Path;

// Numbers the temporary files of every directory bucket of the process.
std::atomic<std::uint64_t> temporary_id{0};

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "write-" P "-" C ".tmp" or "write-" P "-" C "-" D ".tmp": P and C decimal
// digits, D a digest text. Nothing else in staging is ours to remove.
bool is_staging_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "write-";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t first = middle.find('-');
  if (first == std::string_view::npos || !is_digits(middle.substr(0, first))) return false;
  middle.remove_prefix(first + 1);
  const std::size_t second = middle.find('-');
  if (second == std::string_view::npos) return is_digits(middle);
  return is_digits(middle.substr(0, second)) &&
         Digest::parse(middle.substr(second + 1)).has_value();
}

}  // namespace

Result<void> FilesystemBucketStorage::make_shard_durable(const Path& shard) {
  {
    std::lock_guard lock(durable_shards_mutex_);
    if (durable_shards_.contains(shard)) return {};
  }
  // Flushed whether this put created the shard or found it: the writer that
  // created it may have failed at this very flush and left it undurable.
  if (auto synced = file_system_->sync_directory(objects_); !synced) {
    return fail_step(synced.error(), "shard durability");
  }
  std::lock_guard lock(durable_shards_mutex_);
  durable_shards_.insert(shard);
  return {};
}

filesystem_bucket::GroupedDirectoryFlush& FilesystemBucketStorage::directory_flush(
    const Path& directory) {
  std::lock_guard lock(flushes_mutex_);
  auto& slot = flushes_[directory];
  if (!slot) {
    slot = std::make_unique<filesystem_bucket::GroupedDirectoryFlush>(*file_system_, directory);
  }
  return *slot;
}

platform::IoResult<void> FilesystemBucketStorage::flush_directory(const Path& directory) {
  return directory_flush(directory).flush_after_rename();
}

Result<void> FilesystemBucketStorage::atomic_write(const Path& target,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::unique_ptr<platform::FileLock>* held,
                                                   const std::function<Result<void>()>* verify) {
  platform::FileSystem& fs = *file_system_;
  const Path parent = target.parent_path();
  if (parent != cells_ && parent != objects_) {
    auto created = fs.create_directory(parent);
    if (!created) return fail_step(created.error(), "shard create");
    if (auto durable = make_shard_durable(parent); !durable) return durable;
  }

  filesystem_bucket::GroupedDirectoryFlush& flush = directory_flush(parent);
  // From here until the rename (or the failure before it), a flush of the
  // parent about to start for another writer waits for this one.
  auto arrival = flush.announce();
  const Digest name_digest = Digest::of(target.filename().string());
  const std::uint64_t pid = platform::process_id();
  Path temporary;
  std::unique_ptr<platform::File> file;
  for (;;) {
    const std::uint64_t n = temporary_id.fetch_add(1, std::memory_order_relaxed);
    temporary = staging_ / format_message("write-{}-{}-{}.tmp", pid, n, name_digest.text());
    auto created = fs.open(temporary, platform::OpenOptions::write_new());
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().kind() != platform::IoError::Kind::System ||
        created.error().code() != EEXIST) {
      return fail_step(created.error(), "staging create");
    }
  }

  auto discard = [&] { (void)fs.remove_file(temporary); };
  auto written = file->write_at(0, bytes);
  if (written) written = file->sync();
  if (written) written = file->close();
  if (!written) {
    file.reset();
    discard();
    return fail_step(written.error(), "staging write or durability");
  }
  if (verify != nullptr) {
    Result<void> verified;
    try {
      verified = (*verify)();
    } catch (...) {
      discard();
      throw;
    }
    if (!verified) {
      discard();
      return verified;
    }
  }
  if (auto replaced = fs.replace_file(temporary, target); !replaced) {
    discard();
    return fail_step(replaced.error(), "publication");
  }
  // The new content is in place from here on: a failure is ambiguous for the
  // caller, who must read again to learn the outcome. The temporary file is
  // gone, so staging recovery no longer needs the lock; a writer of the same
  // key that takes it now finds the file and flushes the directory itself
  // before it reports success.
  if (held != nullptr) held->reset();
  if (auto synced = flush.flush_after_rename(&arrival); !synced) {
    return fail_directory_flush(synced.error());
  }
  return {};
}

Result<void> FilesystemBucketStorage::recover_staging() {
  // Every writer holds one of these locks from before it creates a temporary
  // file until the file is moved or removed, so with all of them held no
  // writer of any process is between those points. Taken in one fixed order,
  // so no two recoveries can wait on each other.
  std::vector<std::unique_ptr<platform::FileLock>> held;
  held.reserve(filesystem_bucket::kLockCount);
  for (unsigned i = 0; i < filesystem_bucket::kLockCount; ++i) {
    auto lock =
        file_system_->lock(locks_ / filesystem_bucket::lock_name(i), platform::LockWait::Block);
    if (!lock) return fail_step(lock.error(), "recovery");
    held.push_back(std::move(*lock));
  }

  auto entries = file_system_->list_directory(staging_);
  if (!entries) return fail_step(entries.error(), "recovery");
  bool removed_any = false;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.type != FileType::Regular || !is_valid_utf8(entry.name) ||
        !is_staging_file_name(entry.name)) {
      continue;
    }
    if (auto removed = file_system_->remove_file(staging_ / entry.name); !removed) {
      return fail_step(removed.error(), "recovery");
    }
    removed_any = true;
  }
  if (removed_any) {
    if (auto synced = file_system_->sync_directory(staging_); !synced) {
      return fail_step(synced.error(), "recovery durability");
    }
  }
  return make_visible_durable();
}

Result<void> FilesystemBucketStorage::make_visible_durable() {
  // A writer killed between its rename and its directory flush left an
  // object, a removal or a cell swap that readers see but a power cut can
  // take back. Readers of this bucket rely on what they see, so it is made
  // durable before the open succeeds.
  auto entries = file_system_->list_directory(objects_);
  if (!entries) return fail_step(entries.error(), "recovery");
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.type != FileType::Directory) continue;
    const Path shard = objects_ / entry.name;
    if (auto synced = file_system_->sync_directory(shard); !synced) {
      return fail_step(synced.error(), "recovery durability");
    }
  }
  for (const Path* directory : {&objects_, &cells_}) {
    if (auto synced = file_system_->sync_directory(*directory); !synced) {
      return fail_step(synced.error(), "recovery durability");
    }
  }
  std::lock_guard lock(durable_shards_mutex_);
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.type == FileType::Directory) durable_shards_.insert(objects_ / entry.name);
  }
  return {};
}

}  // namespace tessoradb::runtime
