// Group flushing of an append-only log: a writer appends its record and
// takes a ticket at once; the flush that makes it durable waits until the
// writer has let go of whatever other callers need. Whoever waits first
// flushes, once, for every ticket issued so far, while the others wait for
// that flush, so writers that commit together share one flush.
//
// A log is one file written in order: a flush covers every record written
// before it started, so a ticket is durable once any flush that started
// after it was issued succeeded.
//
// Failure: a flush that fails fails every ticket not yet durable, and every
// ticket issued later, with the error it was given at the failure; a failed
// flush is never retried, because the file's unflushed pages may be lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"

namespace tessoradb::runtime {

class GroupFlusher;

// What a writer holds until its record is durable. A default ticket is
// durable already (stores that flush before answering hand those out).
class FlushTicket {
 public:
  FlushTicket() = default;
  FlushTicket(std::shared_ptr<GroupFlusher> flusher, std::uint64_t sequence) noexcept
      : flusher_(std::move(flusher)), sequence_(sequence) {}

  // Returns once the record is durable (flushing, when no flush that
  // covers it runs); the flush's error when it failed. Any thread; never
  // while holding what the flushing store's owner needs.
  Result<void> wait() const;
  // Whether `wait` may still have to wait or flush.
  bool pending() const noexcept;
  // The later of two tickets of one log; either when one is durable.
  static FlushTicket later(FlushTicket a, FlushTicket b) noexcept;
  // The ticket as a wait left to a caller's scope, sharing the flusher so
  // that it may be waited for after the store closed; `report` turns a
  // failed flush into what that caller reports.
  template <platform::LeftWait::Failure (*report)(const TessoraDbRuntimeError&)>
  platform::LeftWait left_to_caller() const noexcept;

 private:
  std::shared_ptr<GroupFlusher> flusher_;
  std::uint64_t sequence_ = 0;
};

// A caller that holds a lock of its own across a runtime call (the lock the
// next call on the same connection needs) opens one of these around the
// call: the call's ticket is left here instead of being waited for inside
// it, and the caller waits once it has let go, so the next call runs
// meanwhile and shares the flush. Scopes belong to a thread and nest; one
// that ends without `wait` still waits, so no caller is answered before its
// commit is durable.
class DeferredFlushWait {
 public:
  DeferredFlushWait() noexcept : outer_(current_) { current_ = this; }
  DeferredFlushWait(const DeferredFlushWait&) = delete;
  DeferredFlushWait& operator=(const DeferredFlushWait&) = delete;
  ~DeferredFlushWait() {
    current_ = outer_;
    (void)ticket_.wait();
  }
  // Leaves `ticket` to the innermost scope of this thread: false when none
  // is open, and the caller must wait itself.
  static bool defer(const FlushTicket& ticket) noexcept {
    if (current_ == nullptr) return false;
    current_->ticket_ = FlushTicket::later(std::move(current_->ticket_), ticket);
    return true;
  }
  // Waits for every ticket left here (then nothing is left).
  Result<void> wait() { return std::exchange(ticket_, FlushTicket()).wait(); }
  // What is left here, for the caller to wait for itself.
  FlushTicket take() noexcept { return std::exchange(ticket_, FlushTicket()); }

 private:
  static inline thread_local DeferredFlushWait* current_ = nullptr;
  DeferredFlushWait* outer_;
  FlushTicket ticket_;
};

// A flush that any of several threads may run, once: whichever comes to it
// first runs it, and the others wait for its outcome. A helper thread that
// is given a core starts it beside other work; a thread that needs its
// outcome runs it itself when no helper has.
class SharedFlush {
 public:
  explicit SharedFlush(std::function<platform::IoResult<void>()> flush)
      : flush_(std::move(flush)) {}
  SharedFlush(const SharedFlush&) = delete;
  SharedFlush& operator=(const SharedFlush&) = delete;

  // Runs the flush unless another thread runs or ran it; its outcome.
  platform::IoResult<void> run_or_wait();
  // Runs the flush unless another thread has begun it; never waits.
  void run_unless_begun() noexcept;

 private:
  // Whether the caller is the one to run it (under `mutex_`).
  bool claim_locked() noexcept;
  void run_claimed() noexcept;

  const std::function<platform::IoResult<void>()> flush_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool claimed_ = false;
  std::optional<platform::IoResult<void>> outcome_;
};

class GroupFlusher {
 public:
  // How a failed flush of the file becomes the error its tickets report.
  using ErrorOf = std::function<TessoraDbRuntimeError(const platform::IoError&)>;

  explicit GroupFlusher(ErrorOf error_of) : error_of_(std::move(error_of)) {}
  GroupFlusher(const GroupFlusher&) = delete;
  GroupFlusher& operator=(const GroupFlusher&) = delete;

  // The owner's side. `file` is flushed until replaced under a hold.
  void attach(platform::File* file);
  // After each flush, the flushing thread keeps room for at least half of
  // `bytes` reserved past the last record written, `bytes` at a time (see
  // platform::File::reserve; 0, the default, reserves nothing). For a file
  // held in memory, where each append past the end otherwise has the kernel
  // find and account its new pages while the writer holds what the next
  // commit needs, and a flush has nothing else to wait for: the flushing
  // writer has let go of all of that.
  void reserve_ahead(std::uint64_t bytes);
  // A record was written, ending at `end` in the file: its ticket.
  FlushTicket issue(std::shared_ptr<GroupFlusher> self, std::uint64_t end = 0);
  // The ticket of the newest record issued (durable when none is pending).
  FlushTicket latest(std::shared_ptr<GroupFlusher> self);
  // Flushes what is pending, then lets no flush start until the returned
  // hold ends: the owner replaces or closes the file under it. Any thread
  // that is not waiting on a ticket of this flusher.
  class Hold;
  Hold hold();
  // The failure that poisoned the log, if any (readable from any thread).
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Flushes made, for the store's counters.
  std::uint64_t flushes() const noexcept { return flushes_.load(std::memory_order_relaxed); }

  // Waits until `sequence` is durable, leading a flush when none runs.
  Result<void> wait(std::uint64_t sequence);

 private:
  friend class Hold;

  // Reserves room past the last record when `reserve_ahead` asks for it,
  // with `lock` let go meanwhile. Only by the thread that leads a flush,
  // while `busy_` keeps the file from being replaced or closed.
  void reserve_locked(std::unique_lock<std::mutex>& lock, platform::File* file) noexcept;
  // Runs or waits for the directory flush a replacement left, with `lock`
  // let go meanwhile; false (and the log failed) when it failed.
  bool settle_directory(std::unique_lock<std::mutex>& lock,
                        const std::shared_ptr<SharedFlush>& directory);

  // The error a failed flush reports, made with no lock held; none for a
  // flush that succeeded, or when the text could not be made.
  std::optional<TessoraDbRuntimeError> failure_of(
      const platform::IoResult<void>& flushed) const noexcept;
  // Both under `mutex_`.
  void fail_locked(std::optional<TessoraDbRuntimeError> error) noexcept;
  TessoraDbRuntimeError failure_locked() const;

  const ErrorOf error_of_;
  // Lock order: the store's owner may take this while holding anything of
  // its own; nothing is taken while holding it, and it is never held
  // across a flush.
  std::mutex mutex_;
  std::condition_variable changed_;
  platform::File* file_ = nullptr;
  std::uint64_t issued_ = 0;
  std::uint64_t durable_ = 0;
  // What `reserve_ahead` asked for; where the last record issued ends, and
  // how far the file is reserved (both 0 for a file just attached or put in
  // place).
  std::uint64_t reserve_ahead_ = 0;
  std::uint64_t written_end_ = 0;
  std::uint64_t reserved_end_ = 0;
  // A flush runs, or a hold keeps them from starting.
  bool busy_ = false;
  std::optional<TessoraDbRuntimeError> failure_;
  // The flush of the directory whose rename put `file_` in place, until it
  // succeeds: records written to the file since count as durable only once
  // it has, and the next hold waits for it too.
  std::shared_ptr<SharedFlush> directory_;
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> flushes_{0};
};

// The owner's exclusive use of the flushed file; ends by `release`,
// `replaced` or `failed`, or when destroyed (which releases).
class GroupFlusher::Hold {
 public:
  explicit Hold(GroupFlusher* flusher) noexcept : flusher_(flusher) {}
  Hold(Hold&& other) noexcept : flusher_(std::exchange(other.flusher_, nullptr)) {}
  Hold& operator=(Hold&&) = delete;
  ~Hold() { release(); }

  // Whether every ticket was durable when the hold began (false once the
  // log failed or a flush taken for the hold failed).
  bool durable() const noexcept { return durable_; }
  // The file stays; flushes may start again.
  void release() noexcept;
  // The records live on, all durable, in `file` in place of the old file
  // (nullptr: closed, and nothing may be flushed any more). With
  // `directory`, the rename that put `file` in place is durable only once
  // that flush succeeds: every record written after it waits for it beside
  // the file's own flush, and a failure fails them as a failed flush does.
  void replaced(platform::File* file,
                std::shared_ptr<SharedFlush> directory = nullptr) noexcept;
  // The owner met `error` while holding: every pending and later ticket
  // fails with it.
  void failed(TessoraDbRuntimeError error) noexcept;

 private:
  friend class GroupFlusher;
  GroupFlusher* flusher_;
  bool durable_ = false;
};

template <platform::LeftWait::Failure (*report)(const TessoraDbRuntimeError&)>
platform::LeftWait FlushTicket::left_to_caller() const noexcept {
  if (!flusher_) return platform::LeftWait();
  return platform::LeftWait(
      flusher_, sequence_,
      [](const std::shared_ptr<const void>& target,
         std::uint64_t sequence) -> std::optional<platform::LeftWait::Failure> {
        // Waiting changes only the flusher's own state, under its mutex.
        auto& flusher = const_cast<GroupFlusher&>(*static_cast<const GroupFlusher*>(target.get()));
        if (auto durable = flusher.wait(sequence); !durable) return report(durable.error());
        return std::nullopt;
      });
}

}  // namespace tessoradb::runtime
