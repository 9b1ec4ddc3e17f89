#include "runtime/platform/growable_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "runtime/platform/memory_advice.hpp"

namespace tessoradb::runtime::platform {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// The capacity a buffer of `capacity` bytes grows to for `at_least`: at
// least double, in whole huge pages.
std::size_t grown_capacity(std::size_t at_least, std::size_t capacity) {
  if (at_least > PTRDIFF_MAX) throw std::bad_alloc();
  std::size_t grown = std::max({at_least, capacity * 2, kHugePageBytes});
  grown = (grown + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (grown < at_least || grown > PTRDIFF_MAX) throw std::bad_alloc();
  return grown;
}

#if defined(__SANITIZE_THREAD__)
#define TDB_GROW_WITHOUT_MREMAP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TDB_GROW_WITHOUT_MREMAP 1
#endif
#endif

// The mapping `old` moved to `capacity` bytes, its first `used` bytes kept;
// MAP_FAILED when there is no room.
void* move_mapping(void* old, std::size_t old_capacity, std::size_t used,
                   std::size_t capacity) noexcept {
#if defined(TDB_GROW_WITHOUT_MREMAP)
  // ThreadSanitizer does not intercept mremap, so the moved pages would keep
  // whatever it last recorded for their new addresses (a finished thread's
  // stack, say) and a later access would be reported as a race. A fresh
  // mapping, a copy and an unmap are calls it sees.
  void* memory =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return memory;
  std::memcpy(memory, old, used);
  (void)::munmap(old, old_capacity);
  return memory;
#else
  (void)used;
  return ::mremap(old, old_capacity, capacity, MREMAP_MAYMOVE);
#endif
}

// Mappings of buffers let go, each with the bytes it had written, for the
// next buffer to grow into. The kernel zeroes every page it hands over, and
// here that costs far more than the write that touches the page (a fresh
// page is a fault, a zeroing and, on a virtual machine, often an exit to
// the host): a log made anew, as each replay's is, paid for its whole
// length again, about half of a long replay. Kept memory is bounded, and
// given back once nobody has taken it for a while (seen at the next give
// or take) or when a database closes (`give_back_released`), so a host
// that stops opening logs does not keep it for good.
class ReleasedMappings {
 public:
  struct Mapping {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    std::size_t touched = 0;
    std::chrono::steady_clock::time_point kept_at{};
  };

  // Keeps `mapping`, giving back the oldest kept ones it would not fit
  // beside.
  void give(Mapping mapping) noexcept {
    if (mapping.touched == 0 || mapping.touched > kKeptBytes) {
      unmap(mapping);
      return;
    }
    mapping.kept_at = std::chrono::steady_clock::now();
    Kept dropped;
    {
      const std::lock_guard lock(mutex_);
      drop_expired(mapping.kept_at, dropped);
      while (count_ == kept_.size() || kept_bytes_ + mapping.touched > kKeptBytes) {
        dropped.push(take_at(0));
      }
      kept_[count_++] = mapping;
      kept_bytes_ += mapping.touched;
    }
    dropped.unmap_all();
  }

  void give_back_all() noexcept {
    Kept dropped;
    {
      const std::lock_guard lock(mutex_);
      while (count_ > 0) dropped.push(take_at(0));
    }
    dropped.unmap_all();
  }

  // The kept mapping with the fewest written bytes, if one is kept: a log
  // starts small, and one that stays small would hold the memory a long
  // one, a replay's, has to write.
  std::optional<Mapping> take() noexcept {
    Kept dropped;
    std::optional<Mapping> taken;
    {
      const std::lock_guard lock(mutex_);
      drop_expired(std::chrono::steady_clock::now(), dropped);
      if (count_ > 0) {
        std::size_t least = 0;
        for (std::size_t at = 1; at < count_; ++at) {
          if (kept_[at].touched < kept_[least].touched) least = at;
        }
        taken = take_at(least);
      }
    }
    dropped.unmap_all();
    return taken;
  }

 private:
  // Not compared with other figures: 128 MiB holds the 62.5 MiB log of a
  // 1,000-commit resolution (rebase_bench BM_ResolveConflictWithPendingCommits)
  // twice over, and 30 s outlasts the few seconds between the resolutions
  // of two databases written at once, while a process that stopped
  // resolving gets the memory back soon.
  static constexpr std::size_t kKeptBytes = std::size_t{128} << 20;
  static constexpr std::chrono::seconds kKeptFor{30};

  struct Kept {
    std::array<Mapping, 8> mappings{};
    std::size_t count = 0;
    void push(Mapping mapping) noexcept { mappings[count++] = mapping; }
    void unmap_all() noexcept {
      for (std::size_t at = 0; at < count; ++at) unmap(mappings[at]);
    }
  };

  static void unmap(const Mapping& mapping) noexcept {
    if (mapping.data != nullptr) (void)::munmap(mapping.data, mapping.capacity);
  }

  Mapping take_at(std::size_t at) noexcept {
    const Mapping mapping = kept_[at];
    std::move(kept_.begin() + static_cast<std::ptrdiff_t>(at) + 1,
              kept_.begin() + static_cast<std::ptrdiff_t>(count_),
              kept_.begin() + static_cast<std::ptrdiff_t>(at));
    --count_;
    kept_bytes_ -= mapping.touched;
    return mapping;
  }

  // Oldest first: the first that is young enough ends the walk.
  void drop_expired(std::chrono::steady_clock::time_point now, Kept& dropped) noexcept {
    while (count_ > 0 && now - kept_[0].kept_at >= kKeptFor) dropped.push(take_at(0));
  }

  std::mutex mutex_;
  std::array<Mapping, 8> kept_{};
  std::size_t count_ = 0;
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: buffers in static storage may be let go after it would
// have been.
ReleasedMappings& released_mappings() noexcept {
  static ReleasedMappings* const mappings = new ReleasedMappings();
  return *mappings;
}

}  // namespace

GrowableBuffer::GrowableBuffer(GrowableBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      touched_(std::exchange(other.touched_, 0)),
      file_(std::exchange(other.file_, -1)) {}

GrowableBuffer& GrowableBuffer::operator=(GrowableBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    touched_ = std::exchange(other.touched_, 0);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

void GrowableBuffer::resize(std::size_t size) {
  if (file_ >= 0) {
    if (size == 0) {
      release();
      return;
    }
    // The file's length is the contents': cut bytes are gone, added ones
    // read as zero.
    if (size > capacity_) map_file(grown_capacity(size, capacity_));
    if (resize_file(size)) {
      size_ = size;
      return;
    }
    move_to_memory();
  }
  if (size > capacity_) grow_capacity(size);
  if (size > size_) {
    // Bytes written once and cut off since must read as zero again; bytes
    // never written already do.
    const std::size_t dirty_end = std::min(size, touched_);
    if (dirty_end > size_) std::memset(data_ + size_, 0, dirty_end - size_);
    touched_ = std::max(touched_, size);
  }
  size_ = size;
}

void GrowableBuffer::write(std::size_t offset, std::span<const std::uint8_t> bytes) {
  const std::size_t end = offset + bytes.size();
  if (file_ >= 0) {
    if (bytes.empty()) {
      if (end > size_) resize(end);
      return;
    }
    if (end > capacity_) map_file(grown_capacity(end, capacity_));
    if (write_file(offset, bytes)) {
      size_ = std::max(size_, end);
      return;
    }
    move_to_memory();
  }
  if (end > capacity_) grow_capacity(end);
  if (end > size_) {
    const std::size_t dirty_gap_end = std::min(offset, touched_);
    if (dirty_gap_end > size_) std::memset(data_ + size_, 0, dirty_gap_end - size_);
    touched_ = std::max(touched_, end);
    size_ = end;
  }
  if (!bytes.empty()) std::memcpy(data_ + offset, bytes.data(), bytes.size());
}

void GrowableBuffer::grow_capacity(std::size_t at_least) {
  if (data_ == nullptr) {
    // Its written bytes are stale, not zero: `touched_` says so, and every
    // byte the buffer then hands out is zeroed or written first.
    if (const auto kept = released_mappings().take()) {
      data_ = kept->data;
      capacity_ = kept->capacity;
      touched_ = kept->touched;
      if (at_least <= capacity_) return;
    }
  }
  const std::size_t capacity = grown_capacity(at_least, capacity_);
  void* memory = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : move_mapping(data_, capacity_, touched_, capacity);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(memory, capacity);
  data_ = static_cast<std::uint8_t*>(memory);
  capacity_ = capacity;
}

void GrowableBuffer::shrink_capacity(std::size_t keep) noexcept {
  if (file_ >= 0) {
    // The file keeps every byte: what reads faulted in goes, all of it.
    (void)::madvise(data_, capacity_, MADV_DONTNEED);
    return;
  }
  keep = std::max(keep, size_);
  if (keep >= capacity_) return;
  if (keep == 0) {
    release();
    return;
  }
  // A whole number of huge pages from the start: a mapping that began on a
  // huge page boundary keeps its huge pages whole.
  const std::size_t kept = (keep + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  // Room never written holds no memory: keeping it spares a log that grows
  // past `keep` a move and an unmap at every call.
  if (kept >= capacity_ || touched_ <= kept) return;
  (void)::munmap(data_ + kept, capacity_ - kept);
  capacity_ = kept;
  touched_ = std::min(touched_, kept);
}

void GrowableBuffer::give_back_released() noexcept {
  released_mappings().give_back_all();
}

void GrowableBuffer::release() noexcept {
  if (file_ >= 0) {
    // A file's pages are no memory to hand on.
    (void)::munmap(data_, capacity_);
    close_file();
  } else if (data_ != nullptr) {
    released_mappings().give({data_, capacity_, touched_, {}});
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  touched_ = 0;
}

bool GrowableBuffer::move_to_file(const std::filesystem::path& directory) noexcept {
  if (file_ >= 0) return true;
  // Unnamed: nothing is left behind when the process dies.
  const int file = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file < 0) return false;
  const std::size_t capacity = std::max(capacity_, kHugePageBytes);
  file_ = file;
  void* memory = MAP_FAILED;
  if (write_file(0, bytes())) {
    memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  }
  if (memory == MAP_FAILED) {
    close_file();
    return false;
  }
  // Not handed on to the next buffer: the point is to hold less memory.
  if (data_ != nullptr) (void)::munmap(data_, capacity_);
  data_ = static_cast<std::uint8_t*>(memory);
  capacity_ = capacity;
  touched_ = 0;
  return true;
}

void GrowableBuffer::map_file(std::size_t capacity) {
  // The file holds the bytes: a new mapping of it needs no copy.
  void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, file_, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  (void)::munmap(data_, capacity_);
  data_ = static_cast<std::uint8_t*>(memory);
  capacity_ = capacity;
}

bool GrowableBuffer::write_file(std::size_t offset, std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written =
        ::pwrite(file_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::size_t>(written);
  }
  return true;
}

bool GrowableBuffer::resize_file(std::size_t size) noexcept {
  while (::ftruncate(file_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void GrowableBuffer::move_to_memory() {
  const std::size_t capacity = grown_capacity(size_, 0);
  void* memory =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(memory, capacity);
  std::memcpy(memory, data_, size_);
  (void)::munmap(data_, capacity_);
  close_file();
  data_ = static_cast<std::uint8_t*>(memory);
  capacity_ = capacity;
  touched_ = size_;
}

void GrowableBuffer::close_file() noexcept {
  (void)::close(file_);
  file_ = -1;
}

}  // namespace tessoradb::runtime::platform
