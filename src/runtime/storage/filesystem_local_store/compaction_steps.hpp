// Where one commit's time went among the compaction steps it ran, and its
// own append and flush beside them, so that a benchmark can tell what a
// slow compacting commit waited for. Taking the clock costs a few tens of
// nanoseconds a step; only commits that touch a compaction take it for the
// compaction steps.
#pragma once

#include <chrono>

namespace tessoradb::runtime::local_store {

struct CompactionStepTimes {
  using Span = std::chrono::steady_clock::duration;
  // Freezing the state and handing it to the copy thread.
  Span start{};
  // Taking a stalled copy and dropping its file, before freezing again.
  Span refreeze{};
  // Giving a copy that is behind a moment to gain: waiting for its thread,
  // or doing a share of its work (`lending`, which also counts copying the
  // last records into a parked copy after the commit's append, and
  // catching the copy up after it past the bound).
  Span pacing{};
  Span lending{};
  // Waiting at the container's bound for the copy to park.
  Span bound_wait{};
  // The install: the hold on the container's flushes, copying and flushing
  // the tail, the rename, the directory flush (inside a commit, handing it
  // to the copy's thread: the commit's own flush waits for it), opening the
  // new container, and taking its state.
  Span install_hold{};
  Span install_tail{};
  Span install_rename{};
  Span install_directory{};
  Span install_reopen{};
  Span install_adopt{};
  // Fingerprinting the commit's own group on the committing thread, which
  // a commit beside a compaction does when the receipt hasher is behind.
  Span fingerprint{};
  // The commit's own record: writing it to the container, and waiting for
  // the flush that makes it durable (none for a commit that leaves its
  // flush to a ticket). Every commit takes these, compacting or not.
  Span own_append{};
  Span own_flush{};

  Span total() const noexcept {
    return start + refreeze + pacing + lending + bound_wait + install_hold + install_tail +
           install_rename + install_directory + install_reopen + install_adopt + fingerprint +
           own_append + own_flush;
  }
};

// Adds the time from its construction to its end to one step.
class StepClock {
 public:
  explicit StepClock(CompactionStepTimes::Span& into) noexcept
      : into_(into), started_(std::chrono::steady_clock::now()) {}
  ~StepClock() { into_ += std::chrono::steady_clock::now() - started_; }
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;

 private:
  CompactionStepTimes::Span& into_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace tessoradb::runtime::local_store
