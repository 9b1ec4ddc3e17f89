/*
 * Splits the values and checksum runs of container windows into items that helper threads and the
 * scan's own thread work off together. A window enters through `hand_over` as a batch at the back
 * of one queue; `hash_one` claims an item under the mutex, does it unlocked and counts it finished
 * under the mutex again. Only `collect`, called from the scan's side, takes finished batches off
 * the front, passing on their digests and recycling their buffers. The methods that wait first do
 * items themselves and sleep on `done_` only when none is left to claim.
 */
#include "runtime/storage/filesystem_local_store/scan_hashing.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime::local_store {
namespace {

// Values of one length hashed together (side by side where the processor
// allows): one item of a helper's work.
constexpr std::size_t kValuesPerItem = 16;

// Where each item of `values` begins: runs of at most `kValuesPerItem`
// values of one length, in order.
std::vector<std::size_t> value_items(const std::vector<ValueDigest>& values) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // For example, 20 values of 32 bytes followed by 3 of 64 give starts 0, 16 and 20: the first
    // cut comes from the item limit, the second from the change of length. The test for `i == 0`
    // must come first, as `starts` is still empty then.
    if (i == 0 || values[i].length != values[i - 1].length || i - starts.back() == kValuesPerItem) {
      starts.push_back(i);
    }
  }
  return starts;
}

}  // namespace

bool compute_digests(std::span<ValueDigest> values, const std::uint8_t* bytes,
                     std::uint64_t start) noexcept {
  try {
    std::array<std::span<const std::uint8_t>, kValuesPerItem> messages;
    std::array<wire::Sha256, kValuesPerItem> digests;
    for (std::size_t from = 0; from < values.size(); from += kValuesPerItem) {
      const std::size_t count = std::min(kValuesPerItem, values.size() - from);
      for (std::size_t k = 0; k < count; ++k) {
        const ValueDigest& value = values[from + k];
        // Each value must lie wholly within `bytes`, at or after `start`: the subtraction is
        // unsigned and would wrap for an earlier offset.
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

void append_digests(std::vector<ValueDigest>& digests, std::vector<ValueDigest>&& values) noexcept {
  try {
    digests.insert(digests.end(), values.begin(), values.end());
  } catch (...) {
  }
}

ContainerScan::Hashing::~Hashing() {
  {
    // Set under the lock so that a helper cannot test its wait condition, miss this change and
    // then sleep through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  // Joined with the lock released, because a helper must take it again to finish its item and see
  // `stopping_`.
  for (std::thread& helper : helpers_) helper.join();
}

ContainerScan::Buffer ContainerScan::Hashing::take_buffer(std::vector<ValueDigest>& digests) {
  std::unique_lock lock(mutex_);
  collect(digests);
  if (spare_.empty() && batches_.size() < kMostWindowsInFlight) {
    // The allocation needs nothing the mutex guards, so helpers can go on claiming items during
    // it.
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

void ContainerScan::Hashing::hand_over(Buffer& owned, const std::uint8_t* bytes,
                                       std::uint64_t start, std::vector<ValueDigest>& values,
                                       std::vector<CrcRun>& crcs) {
  // Everything that can run out of memory comes before the first move, so a throw leaves the
  // caller's buffer, values and runs untouched.
  auto batch = std::make_unique<Batch>();
  batch->value_starts = value_items(values);
  {
    std::lock_guard lock(mutex_);
    // Makes the queue's slot while failure is still harmless; the lock hides the null entry from
    // helpers until the finished batch replaces it.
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

void ContainerScan::Hashing::finish(std::vector<ValueDigest>& digests) noexcept {
  std::unique_lock lock(mutex_);
  collect(digests);
  while (!batches_.empty()) {
    if (!hash_one(lock)) {
      done_.wait(lock, [&] { return batches_.front()->all_finished(); });
    }
    collect(digests);
  }
}

void ContainerScan::Hashing::wait_for_checksums() noexcept {
  std::unique_lock lock(mutex_);
  while (true) {
    bool checksumming = false;
    Batch* open = nullptr;
    for (const auto& batch : batches_) {
      if (batch->crcs_finished == batch->crcs.size()) continue;
      checksumming = true;
      // Runs hold the lowest item numbers, so a `taken` below the number of runs means the next
      // claim in this batch is a run, not a value.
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

std::uint64_t ContainerScan::Hashing::make_room(std::vector<ValueDigest>& digests,
                                                std::size_t most) noexcept {
  std::unique_lock lock(mutex_);
  collect(digests);
  // Expects `most` to be at least 1, since the loop looks at the front of the queue.
  while (batches_.size() >= most) {
    if (!hash_one(lock)) {
      done_.wait(lock, [&] { return batches_.front()->all_finished(); });
    }
    collect(digests);
  }
  return batches_.empty() ? std::numeric_limits<std::uint64_t>::max() : batches_.front()->start;
}

void ContainerScan::Hashing::start_helpers() noexcept {
  // Set before anything can fail, so a failed start is not tried again for each later window.
  started_ = true;
  try {
    // With the room reserved, adding a started thread below cannot throw, which would end the
    // process in this noexcept function.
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

void ContainerScan::Hashing::serve() noexcept {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || next_batch() != nullptr; });
    if (stopping_) return;
    // The lock has been held since the wait's condition was tested, so the batch found there still
    // has an item to claim.
    hash_one(lock, next_batch());
  }
}

ContainerScan::Hashing::Batch* ContainerScan::Hashing::next_batch() const noexcept {
  for (const auto& batch : batches_) {
    if (batch->taken < batch->items()) return batch.get();
  }
  return nullptr;
}

bool ContainerScan::Hashing::hash_one(std::unique_lock<std::mutex>& lock, Batch* batch) noexcept {
  if (batch == nullptr || batch->taken == batch->items()) return false;
  // Claiming under the lock gives each item to one thread. The batch cannot be freed during the
  // unlocked work, as `collect` removes it only once this item too is counted finished.
  const std::size_t item = batch->taken++;
  const bool is_run = item < batch->crcs.size();
  lock.unlock();
  bool hashed = true;
  if (is_run) {
    const CrcRun& run = batch->crcs[item];
    *run.crc = local_codec::crc32(std::span<const std::uint8_t>(
        batch->bytes + (run.offset - batch->start), static_cast<std::size_t>(run.length)));
  } else {
    // With 2 runs and value starts 0, 16 and 20 over 23 values, item 3 becomes k = 1 and covers
    // values 16 to 19; item 4, the last, ends at 23.
    const std::size_t k = item - batch->crcs.size();
    const std::size_t begin = batch->value_starts[k];
    const std::size_t end =
        k + 1 < batch->value_starts.size() ? batch->value_starts[k + 1] : batch->values.size();
    hashed = compute_digests(std::span(batch->values).subspan(begin, end - begin), batch->bytes,
                             batch->start);
  }
  lock.lock();
  if (!hashed) batch->failed = true;
  // The count rises only for runs, and the last one wakes `wait_for_checksums` even while the
  // batch's values are still unhashed.
  const bool runs_done = is_run && ++batch->crcs_finished == batch->crcs.size();
  if (++batch->finished == batch->items() || runs_done) done_.notify_all();
  return true;
}

void ContainerScan::Hashing::collect(std::vector<ValueDigest>& digests) noexcept {
  // Stops at the first unfinished batch, even if later ones are done, which keeps the digests in
  // file order.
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

}  // namespace tessoradb::runtime::local_store
