#include "runtime/storage/flush_tickets.hpp"

#include <algorithm>
#include <utility>

#include "runtime/platform/io_error.hpp"
#include "runtime/storage/flush_testing_hooks.hpp"
#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime {

Result<void> FlushTicket::wait() const {
  if (!flusher_) return {};
  return flusher_->wait(sequence_);
}

bool FlushTicket::pending() const noexcept { return flusher_ != nullptr; }

FlushTicket FlushTicket::later(FlushTicket a, FlushTicket b) noexcept {
  if (!a.flusher_) return b;
  if (!b.flusher_) return a;
  return a.sequence_ >= b.sequence_ ? std::move(a) : std::move(b);
}

platform::IoResult<void> SharedFlush::run_or_wait() {
  std::unique_lock lock(mutex_);
  if (claim_locked()) {
    lock.unlock();
    run_claimed();
    lock.lock();
  }
  done_.wait(lock, [this] { return outcome_.has_value(); });
  return *outcome_;
}

void SharedFlush::run_unless_begun() noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (!claim_locked()) return;
  }
  run_claimed();
}

bool SharedFlush::claim_locked() noexcept {
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

void SharedFlush::run_claimed() noexcept {
  platform::IoResult<void> out = std::unexpected(platform::IoError::other("flush ran out of memory"));
  try {
    out = flush_();
  } catch (...) {
    // Short of memory: reported as a failed flush.
  }
  {
    const std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(out));
  }
  done_.notify_all();
}

void GroupFlusher::attach(platform::File* file) {
  const std::lock_guard lock(mutex_);
  file_ = file;
  written_end_ = 0;
  reserved_end_ = 0;
}

void GroupFlusher::reserve_ahead(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  reserve_ahead_ = bytes;
}

FlushTicket GroupFlusher::issue(std::shared_ptr<GroupFlusher> self, std::uint64_t end) {
  std::uint64_t sequence = 0;
  {
    const std::lock_guard lock(mutex_);
    sequence = ++issued_;
    written_end_ = std::max(written_end_, end);
  }
  return FlushTicket(std::move(self), sequence);
}

FlushTicket GroupFlusher::latest(std::shared_ptr<GroupFlusher> self) {
  std::uint64_t sequence = 0;
  {
    const std::lock_guard lock(mutex_);
    if (issued_ == durable_ && !failed_.load(std::memory_order_relaxed)) return FlushTicket();
    sequence = issued_;
  }
  return FlushTicket(std::move(self), sequence);
}

Result<void> GroupFlusher::wait(std::uint64_t sequence) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (sequence <= durable_) return {};
    if (failed_.load(std::memory_order_relaxed)) return std::unexpected(failure_locked());
    if (busy_) {
      changed_.wait(lock);
      continue;
    }
    if (file_ == nullptr) return std::unexpected(storage::local_closed());
    // Lead: one flush for everything issued so far, the mutex let go so
    // that writers go on appending and issuing meanwhile.
    busy_ = true;
    const std::uint64_t target = issued_;
    platform::File* file = file_;
    const std::shared_ptr<SharedFlush> directory = directory_;
    lock.unlock();
    flushes_.fetch_add(1, std::memory_order_relaxed);
    int refused = 0;
    if (auto hook = testing_hooks::before_local_flush.load(std::memory_order_acquire)) {
      refused = hook();
    }
    platform::IoResult<void> flushed =
        refused == 0 ? file->sync()
                     : platform::IoResult<void>(std::unexpected(platform::IoError::system(refused)));
    std::optional<TessoraDbRuntimeError> error = failure_of(flushed);
    lock.lock();
    if (!flushed) {
      fail_locked(std::move(error));
    } else if (!directory || settle_directory(lock, directory)) {
      // The records are in the file for good only once the rename that
      // put it in place is: its directory flush ran beside this one.
      durable_ = std::max(durable_, target);
      // The writers waiting for this flush go on; the file stays in place
      // until the room past its end is reserved.
      changed_.notify_all();
      reserve_locked(lock, file);
    }
    busy_ = false;
    changed_.notify_all();
  }
}

void GroupFlusher::reserve_locked(std::unique_lock<std::mutex>& lock,
                                  platform::File* file) noexcept {
  if (reserve_ahead_ == 0 || written_end_ == 0 || file != file_) return;
  // Room for at least half of it is left: the next reservation waits until
  // the records have used that much, so most flushes reserve nothing.
  const std::uint64_t end = written_end_;
  if (reserved_end_ > end && reserved_end_ - end >= reserve_ahead_ / 2) return;
  const std::uint64_t from = std::max(reserved_end_, end);
  std::uint64_t to = 0;
  if (__builtin_add_overflow(end, reserve_ahead_, &to) || to <= from) return;
  lock.unlock();
  file->reserve(from, to - from);
  lock.lock();
  // A replacement waits for `busy_`, so the file is still the one reserved.
  reserved_end_ = std::max(reserved_end_, to);
}

bool GroupFlusher::settle_directory(std::unique_lock<std::mutex>& lock,
                                    const std::shared_ptr<SharedFlush>& directory) {
  lock.unlock();
  platform::IoResult<void> flushed = directory->run_or_wait();
  std::optional<TessoraDbRuntimeError> error = failure_of(flushed);
  lock.lock();
  if (!flushed) {
    fail_locked(std::move(error));
    return false;
  }
  if (directory_ == directory) directory_.reset();
  return true;
}

std::optional<TessoraDbRuntimeError> GroupFlusher::failure_of(
    const platform::IoResult<void>& flushed) const noexcept {
  if (flushed) return std::nullopt;
  try {
    return error_of_(flushed.error());
  } catch (...) {
    // Out of memory for the text: failure_locked() has a fixed one.
    return std::nullopt;
  }
}

void GroupFlusher::fail_locked(std::optional<TessoraDbRuntimeError> error) noexcept {
  if (failed_.load(std::memory_order_relaxed)) return;
  failure_ = std::move(error);
  failed_.store(true, std::memory_order_release);
}

TessoraDbRuntimeError GroupFlusher::failure_locked() const {
  if (failure_) return *failure_;
  return TessoraDbRuntimeError(ErrorKind::StorageUnavailable,
                               "local storage must be reopened after failure");
}

GroupFlusher::Hold GroupFlusher::hold() {
  Hold held(this);
  std::unique_lock lock(mutex_);
  // Only the owner issues, and it is here: what is pending now is all
  // there will be until the hold ends.
  while (!failed_.load(std::memory_order_relaxed) && file_ != nullptr && durable_ < issued_) {
    const std::uint64_t pending = issued_;
    lock.unlock();
    (void)wait(pending);
    lock.lock();
  }
  // A flush in flight uses the file the owner is about to replace or close.
  while (busy_) changed_.wait(lock);
  busy_ = true;
  // A rename not yet durable would leave the replacement resting on it.
  if (const std::shared_ptr<SharedFlush> directory = directory_;
      directory && !failed_.load(std::memory_order_relaxed)) {
    (void)settle_directory(lock, directory);
  }
  held.durable_ = !failed_.load(std::memory_order_relaxed) && durable_ == issued_;
  return held;
}

void GroupFlusher::Hold::release() noexcept {
  if (flusher_ == nullptr) return;
  GroupFlusher& flusher = *std::exchange(flusher_, nullptr);
  const std::lock_guard lock(flusher.mutex_);
  flusher.busy_ = false;
  flusher.changed_.notify_all();
}

void GroupFlusher::Hold::replaced(platform::File* file,
                                  std::shared_ptr<SharedFlush> directory) noexcept {
  if (flusher_ == nullptr) return;
  GroupFlusher& flusher = *flusher_;
  {
    const std::lock_guard lock(flusher.mutex_);
    flusher.file_ = file;
    flusher.written_end_ = 0;
    flusher.reserved_end_ = 0;
    flusher.directory_ = std::move(directory);
    if (file != nullptr && !flusher.failed_.load(std::memory_order_relaxed)) {
      flusher.durable_ = flusher.issued_;
    }
  }
  release();
}

void GroupFlusher::Hold::failed(TessoraDbRuntimeError error) noexcept {
  if (flusher_ == nullptr) return;
  GroupFlusher& flusher = *flusher_;
  {
    const std::lock_guard lock(flusher.mutex_);
    flusher.fail_locked(std::move(error));
  }
  release();
}

}  // namespace tessoradb::runtime
