#include "runtime/storage/filesystem_local_store/receipt_hasher.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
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

bool ReceiptHasher::submit(const GroupId& group,
                           const local_codec::GroupPayload& payload) noexcept {
  try {
    std::vector<std::uint8_t> copy;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_ || start_refused_) return false;
      if (payload.size() > kMostQueuedBytes - queued_bytes_) return false;
      if (!spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Copied outside the lock, so that the thread is not kept from its next
    // payload meanwhile.
    // Appended, not resized and overwritten: resizing would first fill the
    // reused buffer with zeros (a memset of the whole payload per commit in
    // a profile of public_call_cost_bench BM_OneRowCommit).
    copy.clear();
    copy.reserve(static_cast<std::size_t>(payload.size()));
    for (const auto& part : payload.parts()) copy.insert(copy.end(), part.begin(), part.end());
    Job job{.group = group, .payload = std::move(copy), .retired = nullptr};
    {
      const std::lock_guard lock(mutex_);
      if (!enqueue(job)) return false;
    }
    ready_.notify_one();
    return true;
  } catch (...) {
    // Short of memory: the compaction fingerprints this group itself.
    return false;
  }
}

void ReceiptHasher::retire(std::unique_ptr<platform::File> file) noexcept {
  try {
    Job job{.group = std::nullopt, .payload = {}, .retired = std::move(file)};
    {
      const std::lock_guard lock(mutex_);
      if (!enqueue(job)) return;
    }
    ready_.notify_one();
  } catch (...) {
    // Short of memory: the file is closed here as it leaves.
  }
}

bool ReceiptHasher::enqueue(Job& job) {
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
  queued_bytes_ += job.payload.size();
  queue_.push_back(std::move(job));
  return true;
}

std::vector<std::pair<GroupId, wire::Sha256>> ReceiptHasher::take_finished() noexcept {
  const std::lock_guard lock(mutex_);
  while (!queue_.empty()) {
    recycle(std::move(queue_.front().payload));
    queue_.pop_front();
  }
  queued_bytes_ = 0;
  return std::exchange(finished_, {});
}

void ReceiptHasher::stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    spare_.clear();
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReceiptHasher::recycle(std::vector<std::uint8_t> buffer) noexcept {
  std::size_t kept = 0;
  for (const auto& spare : spare_) kept += spare.capacity();
  if (kept + buffer.capacity() > kMostSpareBytes) return;
  try {
    spare_.push_back(std::move(buffer));
  } catch (...) {
    // Not kept: the next copy allocates.
  }
}

void ReceiptHasher::serve() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      ready_.wait(lock);
      continue;
    }
    if (holds.load(std::memory_order_acquire) > 0) {
      // Only tests hold hashing; they release it without a signal.
      ready_.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= job.payload.size();
    lock.unlock();
    if (job.retired) {
      job.retired.reset();
      lock.lock();
      continue;
    }
    std::optional<wire::Sha256> digest;
    // Once the process exits nothing reads the fingerprint: none is taken.
    if (ExitGate::instance().enter()) {
      try {
        digest = wire::sha256(job.payload);
      } catch (...) {
        // Short of memory: the compaction fingerprints this group itself.
      }
      ExitGate::instance().leave();
    }
    lock.lock();
    if (digest) {
      try {
        finished_.emplace_back(std::move(*job.group), *digest);
        hashed_in_background.fetch_add(1, std::memory_order_relaxed);
      } catch (...) {
        // Not kept: the compaction fingerprints this group itself.
      }
    }
    recycle(std::move(job.payload));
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
