// The fingerprints of appended groups, taken on a thread of the store's own
// between commits. A compaction writes the fingerprint (SHA-256 of the
// payload) of every group appended since the last one; taken then, the
// committing caller paid for a whole container's worth of hashing at once.
// The hasher takes a copy of each appended payload and hashes it while the
// caller goes on; the compaction takes what is finished, takes back the
// copies still queued to hash them itself, and hashes the rest (a batch in
// hand, a group the hasher refused) from the container, so a hasher that
// falls behind, finds no memory or gets no thread only moves work back to
// the compaction. The caller
// hands payloads over in batches (a wake per batch, not per commit), and the
// thread hashes a batch's payloads of one length side by side. It does no
// input or output and touches nothing of the store: closing or crashing with
// work queued loses nothing recovery would not take again from the container.
// The same thread closes the container a compaction replaced: the kernel
// frees a file's pages as its last descriptor goes, which for a container
// held in memory took the compacting commit milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/domain/borrowed.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::local_store {

class ReceiptHasher {
 public:
  // The most payload bytes queued or in hand and not yet hashed. Not chosen
  // by a benchmark: a compaction's window, so that a hasher far behind holds
  // no more than the compaction would read at once; past it, groups are left
  // to the compaction.
  static constexpr std::uint64_t kMostQueuedBytes = std::uint64_t{16} << 20;
  // A thread collecting a batch is woken once this many payloads, or bytes,
  // are queued; short of that it takes what came within `kCollectWindow`.
  // Not tuned by a benchmark: sixteen payloads fill the hashing lanes once
  // (see wire::sha256_each) and spare fifteen wakes of sixteen; the bytes
  // keep a run of large groups from waiting; the window bounds how long a
  // trickle of commits waits (a dozen one-row commits on tmpfs). With them,
  // local_store_bench GroupCommit/1024 on tmpfs went from 27 to 18 us.
  static constexpr std::size_t kBatchPayloads = 16;
  static constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 20;
  static constexpr std::chrono::microseconds kCollectWindow{2000};

  ReceiptHasher() = default;
  // Stops the thread as `stop` does.
  ~ReceiptHasher();
  ReceiptHasher(const ReceiptHasher&) = delete;
  ReceiptHasher& operator=(const ReceiptHasher&) = delete;

  // Queues a copy of `payload` to be fingerprinted as `group`'s, starting
  // the thread on first use. False when it was not taken: the queue would
  // pass `most_queued` bytes (at most `kMostQueuedBytes`), memory or the
  // thread was refused, or the hasher is stopped. Once warm it allocates
  // nothing, and it wakes the thread only when it sleeps with nothing to do
  // or a batch is complete.
  bool submit(const GroupId& group, const local_codec::GroupPayload& payload,
              std::uint64_t most_queued = kMostQueuedBytes) noexcept;

  // Closes `file` on the thread, or here when the thread cannot take it.
  // Only a file nothing reads or writes any more: one renamed over.
  void retire(std::unique_ptr<platform::File> file) noexcept;

  // Hands over every fingerprint finished so far, in no particular order;
  // the queue goes on. Never waits for the batch being hashed: its
  // fingerprints come with a later call.
  std::vector<std::pair<GroupId, wire::Sha256>> take_finished() noexcept;

  // What the hasher holds of the `wanted` groups (ascending, each once):
  // their fingerprints finished so far, and the copies of those still
  // queued, taken out of the queue for the caller to hash. Every other
  // fingerprint stays for `take_finished`; the groups of the batch being
  // hashed come with neither, nor do any when memory is short. Safe on any
  // thread.
  struct Held {
    std::vector<std::pair<GroupId, wire::Sha256>> finished;
    std::vector<std::pair<GroupId, std::vector<std::uint8_t>>> queued;
  };
  Held take_held(std::span<const GroupId> wanted) noexcept;

  // Drops the queue and joins the thread (after the batch in hand, if any);
  // later submissions are refused. Stopping twice does nothing.
  void stop() noexcept;

 private:
  // A payload to fingerprint as its group's. Slots are kept after hashing,
  // with the capacity of their group's text and of their buffer, so that a
  // warm submission copies into memory it already has.
  struct Job {
    std::optional<GroupId> group;
    std::vector<std::uint8_t> payload;
  };
  // What the thread is waiting for, if it waits.
  enum class Waiting { no, work, batch };

  // Starts the thread on first use; false when it was refused or is
  // stopping. Under `mutex_`.
  bool ready_to_queue();
  // Whether a submission that left the queue as it is must wake the thread.
  // Under `mutex_`.
  bool wake_for_queue() const noexcept;
  void serve() noexcept;
  // Hashes `batch` (off the lock) into `digests`; false for a payload whose
  // fingerprint was not taken.
  void hash_batch(std::span<const Job> batch, std::vector<std::optional<wire::Sha256>>& digests,
                  std::vector<std::size_t>& order,
                  std::vector<std::span<const std::uint8_t>>& messages,
                  std::vector<wire::Sha256>& sorted) noexcept;
  // Keeps `job` as a slot for a later submission while few bytes are kept.
  // Under `mutex_`.
  void recycle(Job&& job) noexcept;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Job> queue_;                                  // guarded by mutex_
  std::uint64_t queued_bytes_ = 0;                          // guarded by mutex_, in hand too
  std::vector<std::unique_ptr<platform::File>> retired_;    // guarded by mutex_
  std::vector<std::pair<GroupId, wire::Sha256>> finished_;  // guarded by mutex_
  std::vector<Job> spare_;                                  // guarded by mutex_
  std::uint64_t spare_bytes_ = 0;                           // guarded by mutex_
  Waiting waiting_ = Waiting::no;                           // guarded by mutex_
  bool stopping_ = false;                                   // guarded by mutex_
  bool start_refused_ = false;                              // guarded by mutex_
  // Started and joined by the store's owner only.
  std::thread thread_;
};

// Runs `hash` unless the process is exiting, keeping the exit handlers from
// tearing the hashing library down under it; false when it did not run
// or it threw.
// For hashing on any thread of the store's own.
bool hash_unless_exiting(Borrowed<void()> hash) noexcept;

namespace testing {
// While one lives, every hasher's thread leaves its queue untouched (the
// store's compactions, which take from it, and closes go on as usual).
class HoldReceiptHashing {
 public:
  HoldReceiptHashing() noexcept;
  ~HoldReceiptHashing();
  HoldReceiptHashing(const HoldReceiptHashing&) = delete;
  HoldReceiptHashing& operator=(const HoldReceiptHashing&) = delete;
};
// Fingerprints hashers of this process have finished.
std::uint64_t receipts_hashed_in_background() noexcept;
}  // namespace testing

}  // namespace tessoradb::runtime::local_store
