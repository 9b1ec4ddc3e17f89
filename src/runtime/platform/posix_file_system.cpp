// The operating system's file system on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <limits>
#include <system_error>

#include "runtime/platform/file_system.hpp"

namespace tessoradb::runtime::platform {
namespace {

constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirectoryMode = 0777;

FileType type_of(mode_t mode) noexcept {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

Metadata metadata_of(const struct stat& status) noexcept {
  return Metadata{.type = type_of(status.st_mode),
                  .size = static_cast<std::uint64_t>(status.st_size)};
}

// open(2), retried when a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode) noexcept {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A shared read-only mapping: its pages are the page cache's own, so
// touching them copies nothing.
class PosixFileView final : public FileView {
 public:
  PosixFileView(File& file, void* mapping, std::size_t mapped, std::uint64_t mapped_from,
                std::uint64_t offset) noexcept
      : file_(file), mapping_(mapping), mapped_(mapped), mapped_from_(mapped_from), offset_(offset) {}
  ~PosixFileView() override { ::munmap(mapping_, mapped_); }
  PosixFileView(const PosixFileView&) = delete;
  PosixFileView& operator=(const PosixFileView&) = delete;

  const std::uint8_t* data() const noexcept override {
    return static_cast<const std::uint8_t*>(mapping_) + (offset_ - mapped_from_);
  }

  IoResult<void> load(std::uint64_t offset, std::size_t length) override {
    if (length == 0) return {};
    // Page tables are filled here, where a failure is an answer; a touch of
    // a page that cannot be read would be SIGBUS instead.
    const std::uint64_t from = offset - offset % page_size();
    auto* start = static_cast<std::uint8_t*>(mapping_) + (from - mapped_from_);
    const auto span = static_cast<std::size_t>(offset + length - from);
    int rc = 0;
    do {
      rc = ::madvise(start, span, MADV_POPULATE_READ);
    } while (rc != 0 && (errno == EINTR || errno == EAGAIN));
    if (rc == 0) return {};
    const int error = errno;
    // A read of the same bytes says what went wrong, as it would have
    // without the view: a read error, or the end of a file shortened since.
    if (auto read = read_back(offset, length); !read) return read;
    return std::unexpected(IoError::system(error));
  }

  void release(std::uint64_t offset, std::size_t length) noexcept override {
    // Whole pages inside the range only: their neighbours may still be in use.
    const std::uint64_t page = page_size();
    const std::uint64_t from = (offset + page - 1) / page * page;
    const std::uint64_t to = (offset + length) / page * page;
    if (from >= to) return;
    // Drops this mapping's page-table entries; the page cache keeps the
    // pages. A failure only leaves them mapped until the view ends.
    (void)::madvise(static_cast<std::uint8_t*>(mapping_) + (from - mapped_from_),
                    static_cast<std::size_t>(to - from), MADV_DONTNEED);
  }

  static std::uint64_t page_size() noexcept {
    static const auto size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
  }

 private:
  IoResult<void> read_back(std::uint64_t offset, std::size_t length) const {
    std::array<std::uint8_t, 65536> chunk;
    for (std::size_t done = 0; done < length;) {
      const std::size_t want = std::min(chunk.size(), length - done);
      if (auto read = file_.read_exact(offset + done, std::span(chunk.data(), want)); !read) {
        return read;
      }
      done += want;
    }
    return {};
  }

  File& file_;  // the file viewed, which outlives the view
  void* mapping_;
  std::size_t mapped_;
  std::uint64_t mapped_from_;  // the file offset of the mapping's first byte
  std::uint64_t offset_;       // the file offset of data()
};

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) noexcept : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::system(errno));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::system(errno));
      }
      // A write that makes no progress without an error would loop forever.
      if (n == 0) return std::unexpected(IoError::system(EIO));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  IoResult<void> write_gathered_at(std::uint64_t offset,
                                   std::span<const std::span<const std::uint8_t>> parts) override {
    // The parts not yet written, the first of them possibly begun; at most
    // IOV_MAX of them go to one call.
    std::size_t first = 0;
    std::size_t first_done = 0;
    // Left uninitialised: a call passes only the entries just filled, and
    // zeroing all IOV_MAX of them would cost more than a small write.
    std::array<iovec, IOV_MAX> vectors;
    for (;;) {
      while (first < parts.size() && first_done == parts[first].size()) {
        ++first;
        first_done = 0;
      }
      if (first == parts.size()) return {};
      std::size_t count = 0;
      for (std::size_t i = first; i < parts.size() && count < vectors.size(); ++i, ++count) {
        const std::size_t skip = i == first ? first_done : 0;
        // pwritev takes non-const buffers but only reads them.
        vectors[count].iov_base = const_cast<std::uint8_t*>(parts[i].data() + skip);
        vectors[count].iov_len = parts[i].size() - skip;
      }
      const ssize_t n =
          ::pwritev(fd_, vectors.data(), static_cast<int>(count), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::system(errno));
      }
      if (n == 0) return std::unexpected(IoError::system(EIO));
      offset += static_cast<std::uint64_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (left > parts[first].size() - first_done) {
        left -= parts[first].size() - first_done;
        ++first;
        first_done = 0;
      }
      first_done += left;
    }
  }

  std::unique_ptr<FileView> view(std::uint64_t offset, std::uint64_t length) noexcept override {
    if (length == 0 || fd_ < 0) return nullptr;
    const std::uint64_t from = offset - offset % PosixFileView::page_size();
    const std::uint64_t span = offset + length - from;
    if (span > std::numeric_limits<std::size_t>::max() ||
        from > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return nullptr;
    }
    void* mapping = ::mmap(nullptr, static_cast<std::size_t>(span), PROT_READ, MAP_SHARED, fd_,
                           static_cast<off_t>(from));
    if (mapping == MAP_FAILED) return nullptr;
    // Read ahead generously when the pages have to come from the disk.
    (void)::madvise(mapping, static_cast<std::size_t>(span), MADV_SEQUENTIAL);
    try {
      auto view = std::make_unique<PosixFileView>(*this, mapping, static_cast<std::size_t>(span),
                                                  from, offset);
      // A kernel that cannot fill page tables on request offers no view.
      if (::madvise(mapping, 1, MADV_POPULATE_READ) != 0 && errno == EINVAL) return nullptr;
      return view;
    } catch (...) {
      ::munmap(mapping, static_cast<std::size_t>(span));
      return nullptr;
    }
  }

  bool held_in_memory() noexcept override {
    struct statfs status {};
    if (::fstatfs(fd_, &status) != 0) return false;
    return status.f_type == TMPFS_MAGIC || status.f_type == RAMFS_MAGIC;
  }

  void reserve(std::uint64_t offset, std::uint64_t length) noexcept override {
    if (length == 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
      return;
    }
    // The size stays: what a reader or the next open finds is unchanged.
    // A file system that cannot reserve, or has no room, leaves the write
    // to find room itself.
    while (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) != 0 &&
           errno == EINTR) {
    }
  }

  IoResult<Metadata> metadata() override {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return std::unexpected(IoError::system(errno));
    return metadata_of(status);
  }

  IoResult<void> truncate(std::uint64_t length) override {
    int rc = 0;
    do {
      rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::system(errno));
    return {};
  }

  IoResult<void> sync() override {
    // Data and the size needed to read it back; other metadata (times) does
    // not matter to the stores.
    if (::fdatasync(fd_) != 0) return std::unexpected(IoError::system(errno));
    return {};
  }

  IoResult<void> close() override {
    if (fd_ < 0) return std::unexpected(IoError::system(EBADF));
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is released even when close reports an error; retrying
    // could close a descriptor another thread has since been given.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::system(errno));
    return {};
  }

 private:
  int fd_;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) noexcept : fd_(fd), owner_(::getpid()) {}
  ~PosixFileLock() override {
    // After fork() the child shares the open file description and with it
    // the lock: an unlock from the child would release the parent's lock.
    // Only the process that took the lock unlocks it; any other one only
    // closes its descriptor, which leaves the lock with the description.
    if (::getpid() == owner_) {
      struct flock unlock {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      unlock.l_start = 0;
      unlock.l_len = 1;
      ::fcntl(fd_, F_OFD_SETLK, &unlock);
    }
    ::close(fd_);
  }
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

 private:
  int fd_;
  pid_t owner_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<Path> absolute(const Path& path) override {
    if (path.empty())
      return std::unexpected(IoError::invalid_input("cannot make an empty path absolute"));
    std::error_code error;
    Path result = std::filesystem::absolute(path, error);
    if (error) return std::unexpected(IoError::system(error.value()));
    return result;
  }

  IoResult<std::unique_ptr<File>> open(const Path& path, OpenOptions options) override {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (options.read && options.write) {
      flags |= O_RDWR;
    } else if (options.write) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    if (options.create_new) {
      flags |= O_CREAT | O_EXCL;
    } else if (options.create) {
      flags |= O_CREAT;
    }
    const int fd = open_retrying(path.c_str(), flags, kFileMode);
    if (fd < 0) return std::unexpected(IoError::system(errno));
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd));
  }

  IoResult<Metadata> metadata(const Path& path, bool follow_links) override {
    struct stat status {};
    const int rc = follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (rc != 0) return std::unexpected(IoError::system(errno));
    return metadata_of(status);
  }

  IoResult<bool> create_directory(const Path& path) override {
    if (::mkdir(path.c_str(), kDirectoryMode) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(IoError::system(errno));
  }

  IoResult<bool> create_directories(const Path& path) override {
    if (::mkdir(path.c_str(), kDirectoryMode) == 0) return true;
    const int error = errno;
    if (error == EEXIST) {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0) return std::unexpected(IoError::system(errno));
      if (!S_ISDIR(status.st_mode)) return std::unexpected(IoError::system(ENOTDIR));
      return false;
    }
    if (error != ENOENT) return std::unexpected(IoError::system(error));
    const Path parent = path.parent_path();
    if (parent.empty() || parent == path) return std::unexpected(IoError::system(error));
    if (auto made = create_directories(parent); !made) return std::unexpected(made.error());
    if (::mkdir(path.c_str(), kDirectoryMode) == 0) return true;
    if (errno == EEXIST) return create_directories(path);
    return std::unexpected(IoError::system(errno));
  }

  IoResult<void> remove_file(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::system(errno));
    return {};
  }

  IoResult<void> replace_file(const Path& from, const Path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::system(errno));
    return {};
  }

  IoResult<void> link_file(const Path& existing, const Path& new_name) override {
    if (::link(existing.c_str(), new_name.c_str()) != 0) {
      return std::unexpected(IoError::system(errno));
    }
    return {};
  }

  IoResult<void> sync_directory(const Path& path) override {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::system(errno));
    if (::fsync(fd) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(IoError::system(error));
    }
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::system(errno));
    return {};
  }

  IoResult<std::vector<DirectoryEntry>> list_directory(const Path& path) override {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::system(errno));
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(IoError::system(error));
    }
    std::vector<DirectoryEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(directory);
      if (entry == nullptr) {
        const int error = errno;
        ::closedir(directory);
        if (error != 0) return std::unexpected(IoError::system(error));
        return entries;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      FileType type = FileType::Other;
      switch (entry->d_type) {
        case DT_REG: type = FileType::Regular; break;
        case DT_DIR: type = FileType::Directory; break;
        case DT_LNK: type = FileType::Symlink; break;
        case DT_UNKNOWN: {
          struct stat status {};
          if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::closedir(directory);
            return std::unexpected(IoError::system(error));
          }
          type = type_of(status.st_mode);
          break;
        }
        default: break;
      }
      entries.push_back(DirectoryEntry{.name = std::string(name), .type = type});
    }
  }

  IoResult<std::unique_ptr<FileLock>> lock(const Path& path, LockWait wait) override {
    const int fd =
        open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
      const int error = errno;
      if (error == EISDIR || error == ELOOP) return std::unexpected(not_regular());
      return std::unexpected(IoError::system(error));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(IoError::system(error));
    }
    if (!S_ISREG(status.st_mode)) {
      ::close(fd);
      return std::unexpected(not_regular());
    }
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    const int command = wait == LockWait::Block ? F_OFD_SETLKW : F_OFD_SETLK;
    int rc = 0;
    do {
      rc = ::fcntl(fd, command, &request);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EAGAIN || error == EACCES) return std::unexpected(IoError::lock_held(error));
      return std::unexpected(IoError::system(error));
    }
    return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd));
  }

 private:
  static IoError not_regular() {
    return IoError::invalid_input("lock anchor is not a regular file");
  }
};

}  // namespace

std::shared_ptr<FileSystem> FileSystem::os() {
  static const std::shared_ptr<FileSystem> instance = std::make_shared<PosixFileSystem>();
  return instance;
}

IoResult<void> remove_tree(const Path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(IoError::system(error.value()));
  return {};
}

std::uint64_t process_id() noexcept {
  return static_cast<std::uint64_t>(::getpid());
}

bool process_exists(std::uint64_t id) noexcept {
  // Zero and negative values name process groups to kill(2), never one process.
  if (id == 0 || id > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

}  // namespace tessoradb::runtime::platform
