/*
 * Keeps a tree of directories and files in memory, each with a working state and a flushed one, so
 * that a test can cut the power and go on with what had been synced. Calls change the working
 * state; syncing a file flushes its bytes and syncing a directory flushes its names, neither doing
 * the other's part. A power cut brings back the flushed state, makes older file handles fail and
 * frees the locks. A new file thus survives with its bytes after its own sync and a sync of each
 * directory on its path. One mutex guards the shared state, which open files and locks keep alive.
 */
#include "support/power_cut_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessoradb::test {

using runtime::platform::DirectoryEntry;
using runtime::platform::File;
using runtime::platform::FileLock;
using runtime::platform::FileType;
using runtime::platform::IoError;
using runtime::platform::IoResult;
using runtime::platform::LockWait;
using runtime::platform::Metadata;
using runtime::platform::OpenOptions;
using runtime::platform::Path;

namespace {

// A file's bytes in chunks that what was written shares with what was
// flushed: a flush takes the written chunks' pointers, a power cut takes the
// flushed ones back, and a write copies only a chunk it changes that a flush
// still holds. Keeping two whole copies instead, every flush and every power
// cut copied the file, and growing it reallocated and zeroed it: most of
// the time of crash tests that replay a growing store at each step.
class Contents {
 public:
  std::size_t size() const noexcept { return size_; }

  std::size_t read(std::size_t offset, std::span<std::uint8_t> buffer) const {
    // Has to come first: the sizes are unsigned, and `size_ - offset` would wrap for an offset
    // past the end.
    if (offset >= size_) return 0;
    const std::size_t n = std::min(buffer.size(), size_ - offset);
    for (std::size_t done = 0; done < n;) {
      const std::size_t at = offset + done;
      const std::size_t within = at % kChunkBytes;
      // As far as the request or the chunk goes, whichever ends first: 10 bytes at offset 16380
      // are 4 from chunk 0 and then 6 from chunk 1.
      const std::size_t count = std::min(n - done, kChunkBytes - within);
      const Chunk& chunk = chunks_[at / kChunkBytes];
      if (chunk) {
        std::copy_n(chunk.get() + within, count, buffer.begin() + static_cast<std::ptrdiff_t>(done));
      } else {
        std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(done), count, std::uint8_t{0});
      }
      done += count;
    }
    return n;
  }

  // A write past the end also makes the gap before it zeros.
  void write(std::size_t offset, std::span<const std::uint8_t> bytes) {
    // An empty write must not grow the file, which the resize below would do for an offset past
    // the end.
    if (bytes.empty()) return;
    if (offset + bytes.size() > size_) resize(offset + bytes.size());
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t at = offset + done;
      const std::size_t within = at % kChunkBytes;
      const std::size_t count = std::min(bytes.size() - done, kChunkBytes - within);
      // `count` equals the chunk size just when the write covers the chunk from its first byte to
      // its last, and then the old bytes needn't be copied.
      std::uint8_t* chunk = writable(at / kChunkBytes, count == kChunkBytes);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), count, chunk + within);
      done += count;
    }
  }

  // A growth adds zeros; a shrink drops the bytes past `length` for good.
  void resize(std::size_t length) {
    // Needed when the new end falls inside a chunk that has bytes. Shrinking 20000 to 17000 keeps
    // 616 bytes of chunk 1 and zeroes the other 15768; without that, growing back to 20000 would
    // show the old bytes again.
    if (length < size_ && length % kChunkBytes != 0 && chunks_[length / kChunkBytes]) {
      // Past the size, a chunk holds zeros, so that a growth needs no write.
      const std::size_t within = length % kChunkBytes;
      // Goes through `writable` so that a flushed state sharing this chunk keeps its bytes, and a
      // power cut can undo the shrink.
      std::fill_n(writable(length / kChunkBytes, false) + within, kChunkBytes - within,
                  std::uint8_t{0});
    }
    // Rounds up: 0 bytes need no chunk, 16384 need one, 16385 need two. Added entries are null and
    // so read as zeros.
    chunks_.resize((length + kChunkBytes - 1) / kChunkBytes);
    size_ = length;
  }

  // Shares every chunk of `other`, copying only the pointers that differ.
  void share(const Contents& other) {
    chunks_.resize(other.chunks_.size());
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i] != other.chunks_[i]) chunks_[i] = other.chunks_[i];
    }
    size_ = other.size_;
  }

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{16} << 10;
  // None for a chunk of zeros.
  using Chunk = std::shared_ptr<std::uint8_t[]>;

  // Chunk `index`, held by these contents alone; `whole` when the caller
  // overwrites all of it, which then needs none of its bytes.
  std::uint8_t* writable(std::size_t index, bool whole) {
    Chunk& chunk = chunks_[index];
    // A count of one means that no other contents share the chunk, so it may be changed in place.
    // The count can be relied on because file contents are used under the state's mutex.
    if (chunk && chunk.use_count() == 1) return chunk.get();
    // The new chunk's bytes are not initialised, so a caller that passes `whole` must really
    // overwrite them all; otherwise they are filled below.
    Chunk fresh = std::make_shared_for_overwrite<std::uint8_t[]>(kChunkBytes);
    if (!whole) {
      if (chunk) {
        std::copy_n(chunk.get(), kChunkBytes, fresh.get());
      } else {
        std::fill_n(fresh.get(), kChunkBytes, std::uint8_t{0});
      }
    }
    // Only this pointer changes; whoever shared the old chunk keeps it with its old bytes.
    chunk = std::move(fresh);
    return chunk.get();
  }

  // Holds exactly as many entries as `size_` needs, rounded up to whole chunks; `read` and
  // `writable` index it without checking.
  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

// A file apart from its names. Directory entries, hard links and open handles share one inode, so
// it lives on after its name is removed for as long as a handle or a flushed entry refers to it.
struct Inode {
  Contents data;
  Contents durable;

  void make_durable() { durable.share(data); }
  void lose_what_is_not_durable() { data.share(durable); }
};

// Declared ahead because a node may hold a directory and a directory holds nodes.
struct Directory;
using Node = std::variant<std::shared_ptr<Inode>, std::shared_ptr<Directory>>;

// Copying one map to the other copies pointers, not files: both name the same inodes, and each
// inode keeps its own flushed bytes. The map's order also makes listings come out sorted by name.
struct Directory {
  std::map<std::string, Node> entries;
  std::map<std::string, Node> durable;
};

std::unexpected<IoError> fail_errno(int code) {
  return std::unexpected(IoError::system(code));
}

FileType type_of(const Node& node) {
  return std::holds_alternative<std::shared_ptr<Directory>>(node) ? FileType::Directory
                                                                  : FileType::Regular;
}

// Brings a directory tree back to its durable state.
void revert(Directory& directory) {
  // Names come first, so the loop visits just what the flushed names reach. A file whose name was
  // not flushed drops out here even if its bytes were synced. A file with two names is reverted
  // twice, which changes nothing the second time.
  directory.entries = directory.durable;
  for (auto& [name, node] : directory.entries) {
    if (auto* sub = std::get_if<std::shared_ptr<Directory>>(&node)) {
      revert(**sub);
    } else {
      std::get<std::shared_ptr<Inode>>(node)->lose_what_is_not_durable();
    }
  }
}

}  // namespace

// The member functions take no lock themselves. Callers of `parent_of`, `find` and
// `find_directory` hold `mutex` and keep holding it while they use the raw pointers returned.
struct PowerCutFileSystem::State {
  std::mutex mutex;
  // One condition serves the locks of every path, so it is notified with `notify_all` and each
  // waiter checks its own path again.
  std::condition_variable lock_released;
  Directory root;
  // Raised by every power cut; handles of an older epoch are dead.
  std::uint64_t epoch = 0;
  // Held locks by path, each with the token of its holder.
  std::map<std::string, std::uint64_t> locks;
  // Not reset by a power cut, so a lock from before the cut can't have the same token as one taken
  // after it.
  std::uint64_t next_token = 1;

  // The components of an absolute path, "." and ".." resolved.
  static std::vector<std::string> components(const Path& path) {
    // Works on the text alone, without looking at the tree: "/a/./b/../c" gives a and c, and ".."
    // at the root stays at the root. A trailing slash yields an empty component, which is skipped.
    // The root is left off, so "a" and "/a" are the same path.
    std::vector<std::string> parts;
    for (const Path& part : path.relative_path()) {
      const std::string text = part.string();
      if (text.empty() || text == ".") continue;
      if (text == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(text);
    }
    return parts;
  }

  // Spellings of one path give one key, so "/a/../b" and "/b" compete for the same lock.
  static std::string key_of(const Path& path) {
    std::string key;
    for (const std::string& part : components(path)) key += "/" + part;
    return key.empty() ? "/" : key;
  }

  // The directory holding the last component of `path`, and that component.
  IoResult<std::pair<Directory*, std::string>> parent_of(const Path& path) {
    std::vector<std::string> parts = components(path);
    // The root has no parent and no name, so calls that need an entry to work on fail here with
    // EBUSY.
    if (parts.empty()) return fail_errno(EBUSY);
    const std::string name = parts.back();
    parts.pop_back();
    Directory* directory = &root;
    // Each component but the last must exist and be a directory: a missing one gives ENOENT, a
    // file in its place ENOTDIR. The last one isn't looked up, so callers can use this for names
    // they are about to create.
    for (const std::string& part : parts) {
      auto found = directory->entries.find(part);
      if (found == directory->entries.end()) return fail_errno(ENOENT);
      auto* sub = std::get_if<std::shared_ptr<Directory>>(&found->second);
      if (sub == nullptr) return fail_errno(ENOTDIR);
      directory = sub->get();
    }
    return std::pair{directory, name};
  }

  IoResult<Node> find(const Path& path) {
    if (components(path).empty()) {
      // The root is never replaced, so a non-owning pointer is safe.
      return Node(std::shared_ptr<Directory>(std::shared_ptr<Directory>(), &root));
    }
    auto parent = parent_of(path);
    if (!parent) return std::unexpected(parent.error());
    auto found = parent->first->entries.find(parent->second);
    if (found == parent->first->entries.end()) return fail_errno(ENOENT);
    return found->second;
  }

  // The pointer stays valid after the local `node` is gone, because the tree, or the state for the
  // root, still owns the directory.
  IoResult<Directory*> find_directory(const Path& path) {
    auto node = find(path);
    if (!node) return std::unexpected(node.error());
    auto* directory = std::get_if<std::shared_ptr<Directory>>(&*node);
    if (directory == nullptr) return fail_errno(ENOTDIR);
    return directory->get();
  }
};

namespace {

using State = PowerCutFileSystem::State;

class MemoryFile final : public File {
 public:
  // Reads the epoch, so it has to run under the state's mutex, as it does in `open`.
  MemoryFile(std::shared_ptr<State> state, std::shared_ptr<Inode> inode, bool writable)
      : state_(std::move(state)),
        inode_(std::move(inode)),
        epoch_(state_->epoch),
        writable_(writable) {}

  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::lock_guard guard(state_->mutex);
    if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
    // Compared while the offset still has 64 bits, before it is narrowed for the read.
    if (offset >= inode_->data.size()) return std::size_t{0};
    return inode_->data.read(static_cast<std::size_t>(offset), buffer);
  }

  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::lock_guard guard(state_->mutex);
    if (auto usable = refuse_unusable(); !usable) return usable;
    if (!writable_) return fail_errno(EBADF);
    inode_->data.write(static_cast<std::size_t>(offset), bytes);
    return {};
  }

  // Takes no lock, because `write_at` locks the same mutex for each part and would deadlock. The
  // parts are thus not one step: another call or a power cut may come between them, and after a
  // failure the earlier parts stay written.
  IoResult<void> write_gathered_at(std::uint64_t offset,
                                   std::span<const std::span<const std::uint8_t>> parts) override {
    for (const auto& part : parts) {
      if (auto written = write_at(offset, part); !written) return written;
      offset += part.size();
    }
    return {};
  }

  IoResult<Metadata> metadata() override {
    std::lock_guard guard(state_->mutex);
    if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
    return Metadata{.type = FileType::Regular, .size = inode_->data.size()};
  }

  IoResult<void> truncate(std::uint64_t length) override {
    std::lock_guard guard(state_->mutex);
    if (auto usable = refuse_unusable(); !usable) return usable;
    // A handle opened without writing gets EINVAL here but EBADF from `write_at`.
    if (!writable_) return fail_errno(EINVAL);
    inode_->data.resize(static_cast<std::size_t>(length));
    return {};
  }

  IoResult<void> sync() override {
    std::lock_guard guard(state_->mutex);
    if (auto usable = refuse_unusable(); !usable) return usable;
    // Flushes the inode's whole contents, including what was written through other handles or
    // names. It needs no write access.
    inode_->make_durable();
    return {};
  }

  IoResult<void> close() override {
    std::lock_guard guard(state_->mutex);
    // The epoch isn't checked, so a handle from before a power cut can still be closed once.
    // Closing flushes nothing.
    if (closed_) return fail_errno(EBADF);
    closed_ = true;
    return {};
  }

 private:
  // Call with the mutex held. Closed is tested first, so a closed handle answers EBADF even after
  // a power cut, and an open one from an older epoch answers EIO.
  IoResult<void> refuse_unusable() const {
    if (closed_) return fail_errno(EBADF);
    if (epoch_ != state_->epoch) return fail_errno(EIO);
    return {};
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Inode> inode_;
  std::uint64_t epoch_;
  bool writable_;
  bool closed_ = false;
};

class MemoryLock final : public FileLock {
 public:
  MemoryLock(std::shared_ptr<State> state, std::string key, std::uint64_t token)
      : state_(std::move(state)), key_(std::move(key)), token_(token) {}
  ~MemoryLock() override {
    std::lock_guard guard(state_->mutex);
    // The entry may be gone or belong to someone else after a power cut. If token 1 held the path,
    // the power was cut and token 2 took it, destroying the first lock finds 2 and leaves it
    // alone.
    auto held = state_->locks.find(key_);
    if (held != state_->locks.end() && held->second == token_) {
      state_->locks.erase(held);
      state_->lock_released.notify_all();
    }
  }
  MemoryLock(const MemoryLock&) = delete;
  MemoryLock& operator=(const MemoryLock&) = delete;

 private:
  std::shared_ptr<State> state_;
  std::string key_;
  std::uint64_t token_;
};

}  // namespace

PowerCutFileSystem::PowerCutFileSystem() : state_(std::make_shared<State>()) {}

void PowerCutFileSystem::cut_power() {
  std::lock_guard guard(state_->mutex);
  revert(state_->root);
  ++state_->epoch;
  state_->locks.clear();
  // The table is now empty, so threads waiting in `lock` can go on.
  state_->lock_released.notify_all();
}

IoResult<Path> PowerCutFileSystem::absolute(const Path& path) {
  if (path.empty())
    return std::unexpected(IoError::invalid_input("cannot make an empty path absolute"));
  if (path.is_absolute()) return path;
  // Relative paths count from the root; there is no other working directory.
  return Path("/") / path;
}

IoResult<std::unique_ptr<File>> PowerCutFileSystem::open(const Path& path, OpenOptions options) {
  std::lock_guard guard(state_->mutex);
  auto parent = state_->parent_of(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [directory, name] = *parent;
  auto found = directory->entries.find(name);
  if (found != directory->entries.end()) {
    // Tested before the kind of node, so `create_new` on a directory gives EEXIST, not EISDIR.
    if (options.create_new) return fail_errno(EEXIST);
    auto* inode = std::get_if<std::shared_ptr<Inode>>(&found->second);
    if (inode == nullptr) return fail_errno(EISDIR);
    return std::unique_ptr<File>(std::make_unique<MemoryFile>(state_, *inode, options.write));
  }
  if (!options.create && !options.create_new) return fail_errno(ENOENT);
  auto inode = std::make_shared<Inode>();
  directory->entries.emplace(name, inode);
  return std::unique_ptr<File>(std::make_unique<MemoryFile>(state_, inode, options.write));
}

// A node is a file or a directory, with no symbolic links, so following them makes no difference.
IoResult<Metadata> PowerCutFileSystem::metadata(const Path& path, bool /*follow_links*/) {
  std::lock_guard guard(state_->mutex);
  auto node = state_->find(path);
  if (!node) return std::unexpected(node.error());
  if (auto* inode = std::get_if<std::shared_ptr<Inode>>(&*node)) {
    return Metadata{.type = FileType::Regular, .size = (*inode)->data.size()};
  }
  return Metadata{.type = FileType::Directory, .size = 0};
}

IoResult<bool> PowerCutFileSystem::create_directory(const Path& path) {
  std::lock_guard guard(state_->mutex);
  if (State::components(path).empty()) return false;
  auto parent = state_->parent_of(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [directory, name] = *parent;
  // An existing entry is left as it is and gives false, even when it is a file;
  // `create_directories` looks at its type for that reason.
  return directory->entries.emplace(name, std::make_shared<Directory>()).second;
}

// Holds no lock of its own, since the calls it makes each lock the mutex. Other threads may
// therefore act between the steps.
IoResult<bool> PowerCutFileSystem::create_directories(const Path& path) {
  const std::vector<std::string> parts = State::components(path);
  Path partial = "/";
  bool created = false;
  for (const std::string& part : parts) {
    partial /= part;
    auto made = create_directory(partial);
    if (!made) return std::unexpected(made.error());
    if (!*made) {
      auto status = metadata(partial, true);
      if (!status) return std::unexpected(status.error());
      if (status->type != FileType::Directory) return fail_errno(ENOTDIR);
    }
    // Overwritten at each step, so the answer is about the last component; for the root, which has
    // none, it stays false.
    created = *made;
  }
  return created;
}

IoResult<void> PowerCutFileSystem::remove_file(const Path& path) {
  std::lock_guard guard(state_->mutex);
  auto parent = state_->parent_of(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [directory, name] = *parent;
  auto found = directory->entries.find(name);
  if (found == directory->entries.end()) return fail_errno(ENOENT);
  if (type_of(found->second) == FileType::Directory) return fail_errno(EISDIR);
  // Removes just the working name. Open handles go on using the inode, and a power cut before the
  // directory is synced brings the name back.
  directory->entries.erase(found);
  return {};
}

// A move changes working names, so a power cut before any directory sync restores the old ones,
// including a replaced target. Between two directories both need a sync: with just the target's, a
// cut leaves the file under both names.
IoResult<void> PowerCutFileSystem::replace_file(const Path& from, const Path& to) {
  std::lock_guard guard(state_->mutex);
  auto source = state_->parent_of(from);
  if (!source) return std::unexpected(source.error());
  auto target = state_->parent_of(to);
  if (!target) return std::unexpected(target.error());
  auto found = source->first->entries.find(source->second);
  if (found == source->first->entries.end()) return fail_errno(ENOENT);
  if (type_of(found->second) == FileType::Directory) return fail_errno(EISDIR);
  auto existing = target->first->entries.find(target->second);
  if (existing != target->first->entries.end() &&
      type_of(existing->second) == FileType::Directory) {
    return fail_errno(EISDIR);
  }
  // Copied before the erase, which would otherwise drop the pointer. Replacing a file by itself
  // also works, as the entry is erased and then inserted again; `existing` isn't used after this
  // point.
  Node node = found->second;
  source->first->entries.erase(found);
  target->first->entries.insert_or_assign(target->second, std::move(node));
  return {};
}

IoResult<void> PowerCutFileSystem::link_file(const Path& existing, const Path& new_name) {
  std::lock_guard guard(state_->mutex);
  auto source = state_->parent_of(existing);
  if (!source) return std::unexpected(source.error());
  auto target = state_->parent_of(new_name);
  if (!target) return std::unexpected(target.error());
  auto found = source->first->entries.find(source->second);
  if (found == source->first->entries.end()) return fail_errno(ENOENT);
  if (type_of(found->second) == FileType::Directory) return fail_errno(EPERM);
  if (target->first->entries.contains(target->second)) return fail_errno(EEXIST);
  // The node is shared: both names reach the same file.
  target->first->entries.emplace(target->second, found->second);
  return {};
}

// Flushes one level: the names in this directory, not the bytes of its files or the names in its
// subdirectories. To keep a new /a/b/f, sync /, /a and /a/b, besides the file itself.
IoResult<void> PowerCutFileSystem::sync_directory(const Path& path) {
  std::lock_guard guard(state_->mutex);
  auto directory = state_->find_directory(path);
  if (!directory) return std::unexpected(directory.error());
  (*directory)->durable = (*directory)->entries;
  return {};
}

IoResult<std::vector<DirectoryEntry>> PowerCutFileSystem::list_directory(const Path& path) {
  std::lock_guard guard(state_->mutex);
  auto directory = state_->find_directory(path);
  if (!directory) return std::unexpected(directory.error());
  std::vector<DirectoryEntry> entries;
  for (const auto& [name, node] : (*directory)->entries) {
    entries.push_back(DirectoryEntry{.name = name, .type = type_of(node)});
  }
  return entries;
}

IoResult<std::unique_ptr<FileLock>> PowerCutFileSystem::lock(const Path& path, LockWait wait) {
  // Called before this function takes the mutex, which `open` locks itself. The handle isn't kept:
  // the file just has to exist, while the lock lives in the table of paths.
  auto anchor = open(path, OpenOptions::read_write_create());
  if (!anchor) {
    if (anchor.error().kind() == IoError::Kind::System && anchor.error().code() == EISDIR) {
      return std::unexpected(IoError::invalid_input("lock anchor is not a regular file"));
    }
    return std::unexpected(anchor.error());
  }
  const std::string key = State::key_of(path);
  std::unique_lock guard(state_->mutex);
  if (wait == LockWait::Fail && state_->locks.contains(key)) {
    return std::unexpected(IoError::lock_held(EAGAIN));
  }
  // Releases the mutex while it waits. With `LockWait::Fail` it returns at once, because the mutex
  // has been held since the check above found the path free.
  state_->lock_released.wait(guard, [&] { return !state_->locks.contains(key); });
  const std::uint64_t token = state_->next_token++;
  state_->locks.emplace(key, token);
  return std::unique_ptr<FileLock>(std::make_unique<MemoryLock>(state_, key, token));
}

}  // namespace tessoradb::test
