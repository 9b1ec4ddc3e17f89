// The helpers of a container scan: the windows it has read wait to be
// checksummed and their values hashed on the other cores, while the scan
// reads on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "runtime/storage/filesystem_local_store/container_scan.hpp"

namespace tessoradb::runtime::local_store {

// Computes the digests of `values` from `bytes`, which hold the file from
// `start` on; false when hashing finds no memory for its context.
bool compute_digests(std::span<ValueDigest> values, const std::uint8_t* bytes,
                     std::uint64_t start) noexcept;

// Appends `values` to `digests`; digests that find no memory are dropped,
// which only means their values are read again.
void append_digests(std::vector<ValueDigest>& digests, std::vector<ValueDigest>&& values) noexcept;

// Windows handed over wait here, in file order, until every run of a
// checksummed range in them is checksummed and every value hashed. The
// helpers take items one at a time from the oldest window that still has
// some, runs first, so every core works on the same few windows and those
// finish first; the scan, when it runs out of buffers to read into or needs
// a range's checksum, takes items too instead of idling.
class ContainerScan::Hashing {
 public:
  // Windows being hashed while the scan reads on; with the window itself,
  // the most buffers a scan holds.
  static constexpr std::size_t kMostWindowsInFlight = 4;
  // The same for windows seen in place, which cost no buffer: enough to keep
  // every helper busy, few enough that the pages mapped at once stay bounded.
  static constexpr std::size_t kMostViewedWindowsInFlight = 16;

  explicit Hashing(std::size_t helpers) noexcept : helpers_wanted_(helpers) {}

  // Values not yet taken are abandoned: nobody will ask for their digests.
  ~Hashing();
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  // A buffer of a window's size to read into: a spare one, a new one while
  // fewer than the most are in flight, or else the first one freed once the
  // oldest window is hashed (hashing meanwhile). The digests of windows
  // done join `digests`. Throws only when no memory can be had.
  Buffer take_buffer(std::vector<ValueDigest>& digests);

  // Hands `values` and the runs `crcs`, which lie in `bytes` (the file from
  // `start` on), to the helpers, starting them the first time; `owned` is
  // the buffer holding `bytes`, if the scan read them into one. Throws,
  // keeping everything, only when no memory can be had.
  void hand_over(Buffer& owned, const std::uint8_t* bytes, std::uint64_t start,
                 std::vector<ValueDigest>& values, std::vector<CrcRun>& crcs);

  // Hashes everything handed over, helping the helpers, and appends the
  // digests to `digests` in file order.
  void finish(std::vector<ValueDigest>& digests) noexcept;

  // Returns once every run handed over is checksummed, checksumming runs of
  // any window meanwhile: waiting for the run a helper holds while a later
  // window has runs left would idle a core.
  void wait_for_checksums() noexcept;

  // Returns once fewer than `most` windows are being hashed, hashing
  // meanwhile; the digests of windows done join `digests`. Answers the file
  // offset before which no window is still being hashed.
  std::uint64_t make_room(std::vector<ValueDigest>& digests, std::size_t most) noexcept;

  bool started() const noexcept { return started_; }

 private:
  struct Batch {
    Buffer owned;  // holds `bytes` unless they lie in the file's view
    const std::uint8_t* bytes = nullptr;
    std::uint64_t start = 0;  // the file offset of bytes[0]
    std::vector<ValueDigest> values;
    std::vector<CrcRun> crcs;
    // Where each item of `values` begins.
    std::vector<std::size_t> value_starts;
    // Items handed to a hasher and items done: the runs first, then the
    // values (the scan may be waiting for a run's checksum).
    std::size_t taken = 0;
    std::size_t finished = 0;
    std::size_t crcs_finished = 0;
    bool failed = false;  // a value found no memory to be hashed

    std::size_t items() const noexcept { return crcs.size() + value_starts.size(); }
    bool all_finished() const noexcept { return finished == items(); }
  };

  void start_helpers() noexcept;
  void serve() noexcept;

  // The oldest window with a value nobody has taken.
  Batch* next_batch() const noexcept;

  // Takes the next item of `batch` (none: false) and does it with the lock
  // released.
  bool hash_one(std::unique_lock<std::mutex>& lock, Batch* batch) noexcept;

  bool hash_one(std::unique_lock<std::mutex>& lock) noexcept {
    return hash_one(lock, next_batch());
  }

  // Takes the oldest windows whose values are all hashed off the queue: their
  // digests join `digests`, their buffers become spares. Called with the lock
  // held.
  void collect(std::vector<ValueDigest>& digests) noexcept;

  const std::size_t helpers_wanted_;
  bool started_ = false;              // the scan's thread only
  std::vector<std::thread> helpers_;  // the scan's thread only

  std::mutex mutex_;
  std::condition_variable work_;                // a value to hash, or the end
  std::condition_variable done_;                // a window fully hashed
  std::deque<std::unique_ptr<Batch>> batches_;  // guarded by mutex_; in file order
  std::vector<Buffer> spare_;                   // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
};

}  // namespace tessoradb::runtime::local_store
