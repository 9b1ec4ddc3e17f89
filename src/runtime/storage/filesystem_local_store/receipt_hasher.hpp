// The fingerprints of appended groups, taken on a thread of the store's own
// between commits. A compaction writes the fingerprint (SHA-256 of the
// payload) of every group appended since the last one; taken then, the
// committing caller paid for a whole container's worth of hashing at once.
// The hasher takes a copy of each appended payload and hashes it while the
// caller goes on; the compaction takes what is finished and hashes the rest
// from the container itself, so a hasher that falls behind, finds no memory
// or gets no thread only moves work back to the compaction. It does no
// input or output and touches nothing of the store: closing or crashing with
// work queued loses nothing recovery would not take again from the container.
// The same thread closes the container a compaction replaced: the kernel
// frees a file's pages as its last descriptor goes, which for a container
// held in memory took the compacting commit milliseconds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // The most payload bytes queued and not yet hashed. Not chosen by a
  // benchmark: a compaction's window, so that a hasher far behind holds no
  // more than the compaction would read at once; past it, groups are left to
  // the compaction.
  static constexpr std::uint64_t kMostQueuedBytes = std::uint64_t{16} << 20;

  ReceiptHasher() = default;
  // Stops the thread as `stop` does.
  ~ReceiptHasher();
  ReceiptHasher(const ReceiptHasher&) = delete;
  ReceiptHasher& operator=(const ReceiptHasher&) = delete;

  // Queues a copy of `payload` to be fingerprinted as `group`'s, starting
  // the thread on first use. False when it was not taken: the queue is full,
  // memory or the thread was refused, or the hasher is stopped.
  bool submit(const GroupId& group, const local_codec::GroupPayload& payload) noexcept;

  // Closes `file` on the thread, or here when the thread cannot take it.
  // Only a file nothing reads or writes any more: one renamed over.
  void retire(std::unique_ptr<platform::File> file) noexcept;

  // Drops the queued payloads not yet started and hands over every
  // fingerprint finished so far, in no particular order. Never waits for the
  // one being hashed: its fingerprint comes with a later call.
  std::vector<std::pair<GroupId, wire::Sha256>> take_finished() noexcept;

  // Drops the queue and joins the thread (after the payload in hand, if
  // any); later submissions are refused. Stopping twice does nothing.
  void stop() noexcept;

 private:
  // A payload to fingerprint as its group's, or a file to close.
  struct Job {
    std::optional<GroupId> group;
    std::vector<std::uint8_t> payload;
    std::unique_ptr<platform::File> retired;
  };

  // Queues `job`, starting the thread on first use; false when the thread
  // was refused or is stopping. Under `mutex_`.
  bool enqueue(Job& job);
  void serve() noexcept;
  // Keeps `buffer` for a later copy while few are kept. Under `mutex_`.
  void recycle(std::vector<std::uint8_t> buffer) noexcept;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;                                   // guarded by mutex_
  std::uint64_t queued_bytes_ = 0;                          // guarded by mutex_
  std::vector<std::pair<GroupId, wire::Sha256>> finished_;  // guarded by mutex_
  // Buffers of hashed payloads, reused so that a copy does not fault in
  // fresh pages.
  std::vector<std::vector<std::uint8_t>> spare_;  // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  bool start_refused_ = false;                    // guarded by mutex_
  // Started and joined by the store's owner only.
  std::thread thread_;
};

// Runs `hash` unless the process is exiting, keeping the exit handlers from
// tearing the hashing library down under it; false when it did not run
// or it threw.
// For hashing on any thread of the store's own.
bool hash_unless_exiting(Borrowed<void()> hash) noexcept;

namespace testing {
// While one lives, every hasher leaves its queue untouched (the store's
// compactions and closes go on as usual).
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
