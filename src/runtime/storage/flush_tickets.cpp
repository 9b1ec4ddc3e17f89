#include "runtime/storage/flush_tickets.hpp"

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

void GroupFlusher::attach(platform::File* file) {
  const std::lock_guard lock(mutex_);
  file_ = file;
}

FlushTicket GroupFlusher::issue(std::shared_ptr<GroupFlusher> self) {
  std::uint64_t sequence = 0;
  {
    const std::lock_guard lock(mutex_);
    sequence = ++issued_;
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
    lock.unlock();
    flushes_.fetch_add(1, std::memory_order_relaxed);
    int refused = 0;
    if (auto hook = testing_hooks::before_local_flush.load(std::memory_order_acquire)) {
      refused = hook();
    }
    platform::IoResult<void> flushed =
        refused == 0 ? file->sync()
                     : platform::IoResult<void>(std::unexpected(platform::IoError::system(refused)));
    std::optional<TessoraDbRuntimeError> error;
    if (!flushed) {
      try {
        error.emplace(error_of_(flushed.error()));
      } catch (...) {
        // Out of memory for the text: failure_locked() has a fixed one.
      }
    }
    lock.lock();
    busy_ = false;
    if (!flushed) {
      fail_locked(std::move(error));
    } else if (target > durable_) {
      durable_ = target;
    }
    changed_.notify_all();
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

void GroupFlusher::Hold::replaced(platform::File* file) noexcept {
  if (flusher_ == nullptr) return;
  GroupFlusher& flusher = *flusher_;
  {
    const std::lock_guard lock(flusher.mutex_);
    flusher.file_ = file;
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
