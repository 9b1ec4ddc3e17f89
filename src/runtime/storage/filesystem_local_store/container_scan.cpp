#include "runtime/storage/filesystem_local_store/container_scan.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime::local_store {

using platform::IoError;
using platform::IoResult;

namespace {

// Values of one length hashed together (side by side where the processor
// allows): one item of a helper's work.
constexpr std::size_t kValuesPerItem = 16;

// Computes the digests of `values` from `bytes`, which hold the file from
// `start` on; false when hashing finds no memory for its context.
bool compute_digests(std::span<ValueDigest> values, const std::uint8_t* bytes,
                     std::uint64_t start) noexcept {
  try {
    std::array<std::span<const std::uint8_t>, kValuesPerItem> messages;
    std::array<wire::Sha256, kValuesPerItem> digests;
    for (std::size_t from = 0; from < values.size(); from += kValuesPerItem) {
      const std::size_t count = std::min(kValuesPerItem, values.size() - from);
      for (std::size_t k = 0; k < count; ++k) {
        const ValueDigest& value = values[from + k];
        messages[k] = std::span<const std::uint8_t>(bytes + (value.offset - start),
                                                    static_cast<std::size_t>(value.length));
      }
      wire::sha256_each(std::span(messages).first(count), std::span(digests).first(count));
      for (std::size_t k = 0; k < count; ++k) values[from + k].sha256 = digests[k];
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Where each item of `values` begins: runs of at most `kValuesPerItem`
// values of one length, in order.
std::vector<std::size_t> value_items(const std::vector<ValueDigest>& values) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i == 0 || values[i].length != values[i - 1].length ||
        i - starts.back() == kValuesPerItem) {
      starts.push_back(i);
    }
  }
  return starts;
}

// Appends `values` to `digests`; digests that find no memory are dropped,
// which only means their values are read again.
void append_digests(std::vector<ValueDigest>& digests, std::vector<ValueDigest>&& values) noexcept {
  try {
    digests.insert(digests.end(), values.begin(), values.end());
  } catch (...) {
  }
}

// Below this many bytes waiting at the end of a scan that has started no
// helper, hashing them here costs less than starting the helpers.
constexpr std::uint64_t kHashHereBytes = std::uint64_t{1} << 20;

}  // namespace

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
  ~Hashing() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  // A buffer of a window's size to read into: a spare one, a new one while
  // fewer than the most are in flight, or else the first one freed once the
  // oldest window is hashed (hashing meanwhile). The digests of windows
  // done join `digests`. Throws only when no memory can be had.
  Buffer take_buffer(std::vector<ValueDigest>& digests) {
    std::unique_lock lock(mutex_);
    collect(digests);
    if (spare_.empty() && batches_.size() < kMostWindowsInFlight) {
      lock.unlock();
      return std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes);
    }
    while (spare_.empty()) {
      if (!hash_one(lock)) {
        done_.wait(lock, [&] { return batches_.front()->all_finished(); });
      }
      collect(digests);
    }
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  // Hands `values` and the runs `crcs`, which lie in `bytes` (the file from
  // `start` on), to the helpers, starting them the first time; `owned` is
  // the buffer holding `bytes`, if the scan read them into one. Throws,
  // keeping everything, only when no memory can be had.
  void hand_over(Buffer& owned, const std::uint8_t* bytes, std::uint64_t start,
                 std::vector<ValueDigest>& values, std::vector<CrcRun>& crcs) {
    auto batch = std::make_unique<Batch>();
    batch->value_starts = value_items(values);
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(nullptr);
      batch->owned = std::move(owned);
      batch->bytes = bytes;
      batch->start = start;
      batch->values = std::move(values);
      batch->crcs = std::move(crcs);
      batches_.back() = std::move(batch);
    }
    work_.notify_all();
    if (!started_) start_helpers();
  }

  // Hashes everything handed over, helping the helpers, and appends the
  // digests to `digests` in file order.
  void finish(std::vector<ValueDigest>& digests) noexcept {
    std::unique_lock lock(mutex_);
    collect(digests);
    while (!batches_.empty()) {
      if (!hash_one(lock)) {
        done_.wait(lock, [&] { return batches_.front()->all_finished(); });
      }
      collect(digests);
    }
  }

  // Returns once every run handed over is checksummed, checksumming runs of
  // any window meanwhile: waiting for the run a helper holds while a later
  // window has runs left would idle a core.
  void wait_for_checksums() noexcept {
    std::unique_lock lock(mutex_);
    while (true) {
      bool checksumming = false;
      Batch* open = nullptr;
      for (const auto& batch : batches_) {
        if (batch->crcs_finished == batch->crcs.size()) continue;
        checksumming = true;
        if (batch->taken < batch->crcs.size()) {
          open = batch.get();
          break;
        }
      }
      if (!checksumming) return;
      // Every change is made, and announced, under the lock.
      if (!hash_one(lock, open)) done_.wait(lock);
    }
  }

  // Returns once fewer than `most` windows are being hashed, hashing
  // meanwhile; the digests of windows done join `digests`. Answers the file
  // offset before which no window is still being hashed.
  std::uint64_t make_room(std::vector<ValueDigest>& digests, std::size_t most) noexcept {
    std::unique_lock lock(mutex_);
    collect(digests);
    while (batches_.size() >= most) {
      if (!hash_one(lock)) {
        done_.wait(lock, [&] { return batches_.front()->all_finished(); });
      }
      collect(digests);
    }
    return batches_.empty() ? std::numeric_limits<std::uint64_t>::max() : batches_.front()->start;
  }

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

  void start_helpers() noexcept {
    started_ = true;
    try {
      helpers_.reserve(helpers_wanted_);
    } catch (...) {
      return;  // no helpers: the scan hashes everything itself
    }
    for (std::size_t k = 0; k < helpers_wanted_; ++k) {
      auto helper = platform::start_named_thread(platform::kParallelWorkThreadName,
                                                 [this]() noexcept { serve(); });
      // A helper the system will not start leaves its share to the others
      // and to the scan.
      if (!helper) break;
      helpers_.push_back(std::move(*helper));
    }
  }

  void serve() noexcept {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return stopping_ || next_batch() != nullptr; });
      if (stopping_) return;
      hash_one(lock, next_batch());
    }
  }

  // The oldest window with a value nobody has taken.
  Batch* next_batch() const noexcept {
    for (const auto& batch : batches_) {
      if (batch->taken < batch->items()) return batch.get();
    }
    return nullptr;
  }

  // Takes the next item of `batch` (none: false) and does it with the lock
  // released.
  bool hash_one(std::unique_lock<std::mutex>& lock, Batch* batch) noexcept {
    if (batch == nullptr || batch->taken == batch->items()) return false;
    const std::size_t item = batch->taken++;
    const bool is_run = item < batch->crcs.size();
    lock.unlock();
    bool hashed = true;
    if (is_run) {
      const CrcRun& run = batch->crcs[item];
      *run.crc = local_codec::crc32(std::span<const std::uint8_t>(
          batch->bytes + (run.offset - batch->start), static_cast<std::size_t>(run.length)));
    } else {
      const std::size_t k = item - batch->crcs.size();
      const std::size_t begin = batch->value_starts[k];
      const std::size_t end =
          k + 1 < batch->value_starts.size() ? batch->value_starts[k + 1] : batch->values.size();
      hashed = compute_digests(std::span(batch->values).subspan(begin, end - begin), batch->bytes,
                               batch->start);
    }
    lock.lock();
    if (!hashed) batch->failed = true;
    const bool runs_done = is_run && ++batch->crcs_finished == batch->crcs.size();
    if (++batch->finished == batch->items() || runs_done) done_.notify_all();
    return true;
  }

  bool hash_one(std::unique_lock<std::mutex>& lock) noexcept {
    return hash_one(lock, next_batch());
  }

  // Takes the oldest windows whose values are all hashed off the queue: their
  // digests join `digests`, their buffers become spares. Called with the lock
  // held.
  void collect(std::vector<ValueDigest>& digests) noexcept {
    while (!batches_.empty() && batches_.front()->all_finished()) {
      Batch& batch = *batches_.front();
      // Only the hashing context's allocation can fail; a value without its
      // digest is simply read again by whoever needs it.
      if (!batch.failed) append_digests(digests, std::move(batch.values));
      if (batch.owned) {
        try {
          spare_.push_back(std::move(batch.owned));
        } catch (...) {
          // The buffer is freed; a new one is made when needed.
        }
      }
      batches_.pop_front();
    }
  }

  const std::size_t helpers_wanted_;
  bool started_ = false;              // the scan's thread only
  std::vector<std::thread> helpers_;  // the scan's thread only

  std::mutex mutex_;
  std::condition_variable work_;  // a value to hash, or the end
  std::condition_variable done_;  // a window fully hashed
  std::deque<std::unique_ptr<Batch>> batches_;          // guarded by mutex_; in file order
  std::vector<Buffer> spare_;                           // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
};

ContainerScan::ContainerScan(platform::File& file, std::uint64_t start, std::uint64_t end)
    : file_(file),
      start_(start),
      end_(end),
      released_to_(start),
      window_start_(start),
      window_end_(start) {
  assert(start <= end);
  if (end - start >= kViewedBytes) view_ = file_.view(start, end - start);
}

const std::uint8_t* ContainerScan::window_bytes() const noexcept {
  return view_ ? view_->data() + (window_start_ - start_) : window_.get();
}

IoResult<const std::uint8_t*> ContainerScan::take(std::uint64_t offset, std::size_t count) {
  if (auto resident = make_resident(offset, count); !resident) {
    return std::unexpected(std::move(resident.error()));
  }
  return window_bytes() + (offset - window_start_);
}

void ContainerScan::begin_checksum(local_codec::Crc32& crc, std::uint64_t offset,
                                   std::uint64_t length) {
  assert(offset >= window_start_ && offset >= crc_to_);
  // Runs of a range that ended in a failure may still be in the helpers'
  // hands.
  if (!crc_runs_.empty() || !window_crc_runs_.empty()) {
    if (hashing_) hashing_->wait_for_checksums();
    crc_runs_.clear();
    window_crc_runs_.clear();
    crc_handed_over_ = false;
  }
  crc_ = &crc;
  crc_from_ = offset;
  crc_to_ = offset + length;
  // What is already resident was read before the range began.
  const std::uint64_t to = std::min(crc_to_, window_end_);
  if (crc_from_ < to) {
    crc.update(std::span<const std::uint8_t>(window_bytes() + (crc_from_ - window_start_),
                                             static_cast<std::size_t>(to - crc_from_)));
  }
}

IoResult<void> ContainerScan::finish_checksum() {
  const std::uint64_t to = crc_to_;
  auto resident = make_resident(to, 0);
  if (resident) settle_checksum();
  crc_ = nullptr;
  return resident;
}

IoResult<void> ContainerScan::hash_value(std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || length > kWindowBytes) return {};
  if (auto resident = make_resident(offset, static_cast<std::size_t>(length)); !resident) {
    return resident;
  }
  pending_.push_back(ValueDigest{.offset = offset, .length = length});
  return {};
}

std::vector<ValueDigest> ContainerScan::take_digests() {
  if (!pending_.empty()) {
    std::uint64_t bytes = 0;
    for (const ValueDigest& value : pending_) bytes += value.length;
    const bool helpers_pay = (hashing_ && hashing_->started()) || bytes >= kHashHereBytes;
    if (helpers_pay) {
      try {
        if (!hashing_) {
          hashing_ = std::make_unique<Hashing>(
              platform::parallel_helpers(platform::kMostParallelHelpers));
        }
        hashing_->hand_over(window_, window_bytes(), window_start_, pending_, window_crc_runs_);
        window_crc_runs_.clear();
        // The window's bytes went with its values: nothing is resident now.
        window_.reset();
        window_start_ = window_end_;
      } catch (...) {
      }
    }
    hash_pending_here();
  }
  if (hashing_) hashing_->finish(digests_);
  assert(std::is_sorted(digests_.begin(), digests_.end(),
                        [](const ValueDigest& a, const ValueDigest& b) { return a.offset < b.offset; }));
  return std::move(digests_);
}

ContainerScan::~ContainerScan() = default;

IoResult<void> ContainerScan::make_resident(std::uint64_t offset, std::size_t count) {
  assert(offset >= window_start_ && count <= kWindowBytes);
  if (offset + count <= window_end_) return {};
  if (offset + count > end_) return std::unexpected(IoError::other("container ended early"));
  // The window is about to move: the values waiting in it go to the helpers,
  // with its buffer, and the window continues in another.
  if (!pending_.empty()) hash_pending(std::min(offset, window_end_));
  if (!view_ && !window_) window_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes);
  // What stays in this buffer is about to be overwritten (in a view, the
  // runs are simply done before the window moves past them).
  checksum_window_runs();
  // Bytes before `offset` are no longer needed; those after the window are
  // read (and checksummed) on the way, never skipped.
  while (offset > window_end_) {
    window_start_ = window_end_;
    if (auto filled = fill(); !filled) return filled;
    checksum_window_runs();
  }
  if (!view_) {
    const auto kept = static_cast<std::size_t>(window_end_ - offset);
    std::memmove(window_.get(), window_.get() + (offset - window_start_), kept);
  }
  window_start_ = offset;
  if (auto filled = fill(); !filled) return filled;
  assert(offset + count <= window_end_);
  return {};
}

IoResult<void> ContainerScan::fill() {
  const std::uint64_t to = std::min(end_, window_start_ + kWindowBytes);
  if (to <= window_end_) return {};
  if (view_) {
    if (auto loaded = view_->load(window_end_, static_cast<std::size_t>(to - window_end_));
        !loaded) {
      return loaded;
    }
  } else {
    const std::span<std::uint8_t> target(window_.get() + (window_end_ - window_start_),
                                         static_cast<std::size_t>(to - window_end_));
    if (auto got = file_.read_exact(window_end_, target); !got) return got;
  }
  if (crc_ != nullptr) {
    const std::uint64_t from = std::max(crc_from_, window_end_);
    const std::uint64_t until = std::min(crc_to_, to);
    if (from < until) {
      try {
        window_crc_runs_.reserve(window_crc_runs_.size() + 1);
        auto& run = crc_runs_.emplace_back(until - from, 0u);
        window_crc_runs_.push_back(CrcRun{.offset = from, .length = until - from, .crc = &run.second});
      } catch (...) {
        // No memory to note the run: it joins the checksum here, after the
        // runs before it.
        settle_checksum();
        crc_->update(std::span<const std::uint8_t>(window_bytes() + (from - window_start_),
                                                   static_cast<std::size_t>(until - from)));
      }
    }
  }
  window_end_ = to;
  return {};
}

void ContainerScan::hash_pending(std::uint64_t keep_from) noexcept {
  assert(keep_from >= window_start_ && keep_from <= window_end_);
  if (view_) {
    // The bytes stay where they are: the helpers hash them in place, and
    // the window moves on over the same view.
    const std::uint64_t handed_from = window_start_;
    std::uint64_t hashed_to = 0;
    try {
      if (!hashing_) {
        hashing_ =
            std::make_unique<Hashing>(platform::parallel_helpers(platform::kMostParallelHelpers));
      }
      hashed_to = hashing_->make_room(digests_, Hashing::kMostViewedWindowsInFlight);
      const bool runs = !window_crc_runs_.empty();
      hashing_->hand_over(window_, window_bytes(), window_start_, pending_, window_crc_runs_);
      window_crc_runs_.clear();
      crc_handed_over_ = crc_handed_over_ || runs;
    } catch (...) {
      hash_pending_here();
    }
    window_start_ = keep_from;
    // Windows still being hashed begin at `hashed_to` or later, the one just
    // handed over at `handed_from`.
    release_view(std::min(hashed_to, handed_from));
    return;
  }
  Buffer next;
  try {
    if (!hashing_) {
      hashing_ = std::make_unique<Hashing>(platform::parallel_helpers(platform::kMostParallelHelpers));
    }
    next = hashing_->take_buffer(digests_);
  } catch (...) {
    // No memory for another buffer: the window's values are hashed here
    // and now, and it moves on in place.
    hash_pending_here();
    return;
  }
  const auto kept = static_cast<std::size_t>(window_end_ - keep_from);
  std::memcpy(next.get(), window_.get() + (keep_from - window_start_), kept);
  try {
    const bool runs = !window_crc_runs_.empty();
    hashing_->hand_over(window_, window_.get(), window_start_, pending_, window_crc_runs_);
    window_crc_runs_.clear();
    crc_handed_over_ = crc_handed_over_ || runs;
  } catch (...) {
    hash_pending_here();
  }
  window_ = std::move(next);
  window_start_ = keep_from;
}

void ContainerScan::release_view(std::uint64_t before) noexcept {
  // Released in large steps: each is a system call.
  if (before < released_to_ + kReleaseBytes) return;
  view_->release(released_to_, static_cast<std::size_t>(before - released_to_));
  released_to_ = before;
}

void ContainerScan::hash_pending_here() noexcept {
  checksum_window_runs();
  if (pending_.empty()) return;
  // Digests stay in file order: what was handed over before comes first.
  if (hashing_) hashing_->finish(digests_);
  if (compute_digests(pending_, window_bytes(), window_start_)) {
    append_digests(digests_, std::move(pending_));
  }
  pending_.clear();
}

void ContainerScan::checksum_window_runs() noexcept {
  for (const CrcRun& run : window_crc_runs_) {
    *run.crc = local_codec::crc32(std::span<const std::uint8_t>(
        window_bytes() + (run.offset - window_start_), static_cast<std::size_t>(run.length)));
  }
  window_crc_runs_.clear();
}

void ContainerScan::settle_checksum() noexcept {
  checksum_window_runs();
  if (crc_handed_over_) {
    hashing_->wait_for_checksums();
    crc_handed_over_ = false;
  }
  for (const auto& [length, crc] : crc_runs_) crc_->append(crc, length);
  crc_runs_.clear();
}

}  // namespace tessoradb::runtime::local_store
