#include "runtime/storage/filesystem_local_store/receipt_hasher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <optional>

#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime::local_store {
namespace {

std::atomic<int> holds{0};
std::atomic<std::uint64_t> hashed_in_background{0};

// Keeps hashing out of the process's exit. A host may exit with a database
// still open and a payload queued; the hashing library tears its state down
// in an exit handler, and a hash running then crashes the exiting process.
// This gate's handler, registered after that library's (it is used first),
// runs before it: it waits for the hash in hand, and no hash starts after.
class ExitGate {
 public:
  static ExitGate& instance() noexcept {
    // Never destroyed: threads may consult it while the process exits.
    static ExitGate* const gate = new ExitGate();
    return *gate;
  }

  // Registers the exit handler once per process.
  void arm() noexcept {
    std::call_once(armed_, [] {
      (void)wire::sha256({});
      std::atexit([] { instance().close(); });
    });
  }

  // False once the process exits: the hash must not start.
  bool enter() noexcept {
    const std::lock_guard lock(mutex_);
    if (exiting_) return false;
    ++hashing_;
    return true;
  }

  void leave() noexcept {
    {
      const std::lock_guard lock(mutex_);
      --hashing_;
    }
    idle_.notify_all();
  }

 private:
  void close() noexcept {
    std::unique_lock lock(mutex_);
    exiting_ = true;
    idle_.wait(lock, [&] { return hashing_ == 0; });
  }

  std::once_flag armed_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t hashing_ = 0;  // guarded by mutex_
  bool exiting_ = false;     // guarded by mutex_
};

// Bytes of spare buffers kept between commits: a few one-row groups' worth
// (as the store's own spare payload, bounding what an idle store keeps).
constexpr std::size_t kMostSpareBytes = std::size_t{4} << 20;

}  // namespace

ReceiptHasher::~ReceiptHasher() {
  stop();
}

bool ReceiptHasher::submit(const GroupId& group, const local_codec::GroupPayload& payload,
                           std::uint64_t most_queued) noexcept {
  try {
    Job job;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_ || start_refused_) return false;
      const std::uint64_t most = std::min(most_queued, kMostQueuedBytes);
      if (queued_bytes_ > most || payload.size() > most - queued_bytes_) return false;
      if (!spare_.empty()) {
        job = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= job.payload.capacity();
      }
    }
    // Filled outside the lock, so that the thread is not kept from its
    // batch meanwhile. Assigned, the group's text reuses the slot's.
    if (job.group) {
      *job.group = group;
    } else {
      job.group.emplace(group);
    }
    // Appended, not resized and overwritten: resizing would first fill the
    // reused buffer with zeros (a memset of the whole payload per commit in
    // a profile of public_call_cost_bench BM_OneRowCommit).
    job.payload.clear();
    job.payload.reserve(static_cast<std::size_t>(payload.size()));
    payload.for_each_run([&job](std::span<const std::uint8_t> run) {
      job.payload.insert(job.payload.end(), run.begin(), run.end());
      return true;
    });
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (!ready_to_queue()) return false;
      queue_.push_back(std::move(job));
      queued_bytes_ += queue_.back().payload.size();
      wake = wake_for_queue();
      // One wake is enough until the thread waits again.
      if (wake) waiting_ = Waiting::no;
    }
    if (wake) ready_.notify_one();
    return true;
  } catch (...) {
    // Short of memory: the compaction fingerprints this group itself.
    return false;
  }
}

void ReceiptHasher::retire(std::unique_ptr<platform::File> file) noexcept {
  try {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (!ready_to_queue()) return;
      retired_.push_back(std::move(file));
      wake = waiting_ != Waiting::no;
      waiting_ = Waiting::no;
    }
    if (wake) ready_.notify_one();
  } catch (...) {
    // Short of memory: the file is closed here as it leaves.
  }
}

bool ReceiptHasher::ready_to_queue() {
  if (stopping_ || start_refused_) return false;
  if (!thread_.joinable()) {
    ExitGate::instance().arm();
    auto started = platform::start_named_thread(
        platform::ThreadName{"tessoradb_runtime-receipt-hash", "tdb-receipts"},
        [this] { serve(); });
    if (!started) {
      start_refused_ = true;
      return false;
    }
    thread_ = std::move(*started);
  }
  return true;
}

bool ReceiptHasher::wake_for_queue() const noexcept {
  switch (waiting_) {
    case Waiting::work: return true;
    case Waiting::batch: return queue_.size() >= kBatchPayloads || queued_bytes_ >= kBatchBytes;
    case Waiting::no: break;
  }
  return false;
}

std::vector<std::pair<GroupId, wire::Sha256>> ReceiptHasher::take_finished() noexcept {
  const std::lock_guard lock(mutex_);
  return std::exchange(finished_, {});
}

ReceiptHasher::Held ReceiptHasher::take_held(std::span<const GroupId> wanted) noexcept {
  const auto is_wanted = [&](const GroupId& group) {
    return std::binary_search(wanted.begin(), wanted.end(), group);
  };
  Held held;
  const std::lock_guard lock(mutex_);
  // Room first, so that nothing is taken out that could not be handed over.
  try {
    held.finished.reserve(static_cast<std::size_t>(
        std::count_if(finished_.begin(), finished_.end(),
                      [&](const auto& done) { return is_wanted(done.first); })));
    held.queued.reserve(static_cast<std::size_t>(std::count_if(
        queue_.begin(), queue_.end(), [&](const Job& job) { return is_wanted(*job.group); })));
  } catch (...) {
    return {};
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < finished_.size(); ++k) {
    if (is_wanted(finished_[k].first)) {
      held.finished.push_back(std::move(finished_[k]));
    } else {
      if (kept != k) finished_[kept] = std::move(finished_[k]);
      ++kept;
    }
  }
  finished_.erase(finished_.begin() + static_cast<std::ptrdiff_t>(kept), finished_.end());
  kept = 0;
  for (std::size_t k = 0; k < queue_.size(); ++k) {
    Job& job = queue_[k];
    if (is_wanted(*job.group)) {
      queued_bytes_ -= job.payload.size();
      held.queued.emplace_back(std::move(*job.group), std::move(job.payload));
    } else {
      if (kept != k) queue_[kept] = std::move(job);
      ++kept;
    }
  }
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
  return held;
}

void ReceiptHasher::stop() noexcept {
  std::vector<std::unique_ptr<platform::File>> retired;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    spare_.clear();
    spare_bytes_ = 0;
    retired.swap(retired_);
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReceiptHasher::recycle(Job&& job) noexcept {
  if (spare_bytes_ + job.payload.capacity() > kMostSpareBytes) return;
  try {
    spare_bytes_ += job.payload.capacity();
    spare_.push_back(std::move(job));
  } catch (...) {
    // Not kept: the next copy allocates.
    spare_bytes_ -= job.payload.capacity();
  }
}

void ReceiptHasher::hash_batch(std::span<const Job> batch,
                               std::vector<std::optional<wire::Sha256>>& digests,
                               std::vector<std::size_t>& order,
                               std::vector<std::span<const std::uint8_t>>& messages,
                               std::vector<wire::Sha256>& sorted) noexcept {
  digests.assign(batch.size(), std::nullopt);
  // Once the process exits nothing reads the fingerprints: none is taken.
  if (!ExitGate::instance().enter()) return;
  try {
    // Payloads of one length side by side, in as few calls as there are
    // lengths: the lanes take a run of equal lengths at once.
    order.resize(batch.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return batch[a].payload.size() < batch[b].payload.size();
    });
    messages.clear();
    for (const std::size_t k : order) messages.emplace_back(batch[k].payload);
    sorted.resize(batch.size());
    wire::sha256_each(messages, sorted);
    for (std::size_t k = 0; k < order.size(); ++k) digests[order[k]] = sorted[k];
  } catch (...) {
    // Short of memory: the compaction fingerprints these groups itself.
    digests.assign(batch.size(), std::nullopt);
  }
  ExitGate::instance().leave();
}

void ReceiptHasher::serve() noexcept {
  // The thread's own, reused batch after batch.
  std::vector<Job> batch;
  std::vector<std::unique_ptr<platform::File>> retired;
  std::vector<std::optional<wire::Sha256>> digests;
  std::vector<std::size_t> order;
  std::vector<std::span<const std::uint8_t>> messages;
  std::vector<wire::Sha256> sorted;
  bool collected = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!retired_.empty()) {
      retired.swap(retired_);
      lock.unlock();
      retired.clear();
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      waiting_ = Waiting::work;
      ready_.wait(lock);
      waiting_ = Waiting::no;
      continue;
    }
    if (holds.load(std::memory_order_acquire) > 0) {
      // Only tests hold hashing; they release it without a signal.
      ready_.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    if (!collected && queue_.size() < kBatchPayloads && queued_bytes_ < kBatchBytes) {
      // Woken by the first payload: the rest of a batch is likely on its way.
      waiting_ = Waiting::batch;
      ready_.wait_for(lock, kCollectWindow);
      waiting_ = Waiting::no;
      collected = true;
      continue;
    }
    collected = false;
    batch.swap(queue_);
    lock.unlock();
    hash_batch(batch, digests, order, messages, sorted);
    lock.lock();
    // Stopping dropped the count with the queue; the batch goes unread.
    if (stopping_) return;
    std::uint64_t hashed = 0;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      queued_bytes_ -= batch[k].payload.size();
      if (!digests[k]) continue;
      try {
        // Copied, not moved: the slot keeps its text's memory for the next.
        finished_.emplace_back(*batch[k].group, *digests[k]);
        ++hashed;
      } catch (...) {
        // Not kept: the compaction fingerprints this group itself.
      }
    }
    hashed_in_background.fetch_add(hashed, std::memory_order_relaxed);
    for (Job& job : batch) recycle(std::move(job));
    batch.clear();
  }
}

bool hash_unless_exiting(Borrowed<void()> hash) noexcept {
  ExitGate& gate = ExitGate::instance();
  gate.arm();
  if (!gate.enter()) return false;
  try {
    hash();
  } catch (...) {
    gate.leave();
    return false;
  }
  gate.leave();
  return true;
}

namespace testing {

HoldReceiptHashing::HoldReceiptHashing() noexcept {
  holds.fetch_add(1, std::memory_order_acq_rel);
}

HoldReceiptHashing::~HoldReceiptHashing() {
  holds.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t receipts_hashed_in_background() noexcept {
  return hashed_in_background.load(std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace tessoradb::runtime::local_store
