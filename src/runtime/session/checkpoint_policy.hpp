// When a WAL connection checkpoints. The profile keeps the write-ahead log
// in memory and turns SQLite's own checkpointing off, so the log grows until
// the connection owner checkpoints it: a soft checkpoint queued to its own
// maintenance lane after a statement once the log reaches the soft limit, a
// forced one in line before a statement that may write once it reaches the
// forced threshold, and manual ones the host asks for.
//
// `CheckpointRuntime` is the bookkeeping, pure: no I/O, no lock (it lives
// on the owner thread). Every forced, manual or invalidating command
// advances the generation; a queued soft checkpoint carries the generation
// it was queued under and, finding a newer one, only counts itself stale.
// Counters only grow; an increment at the maximum fails with an internal
// failure naming the counter and changes nothing.
#pragma once

#include <cstdint>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// Sizes of the in-memory log, in bytes.
struct CheckpointOptions {
  static constexpr std::uint64_t kDefaultSoftLimit = 67'108'864;
  static constexpr std::uint64_t kDefaultForcedThreshold = 134'217'728;

  // Refuses, in this order, with contract_violation: a soft limit of 0, a
  // forced threshold of 0, a forced threshold below the soft limit.
  static Result<CheckpointOptions> create(std::uint64_t soft_limit, std::uint64_t forced_threshold);

  std::uint64_t soft_limit = kDefaultSoftLimit;
  std::uint64_t forced_threshold = kDefaultForcedThreshold;

  bool operator==(const CheckpointOptions&) const = default;
};

// What a connection reports of its checkpoints.
struct CheckpointStatus {
  std::uint64_t soft_scheduled = 0;
  std::uint64_t forced_attempts = 0;
  std::uint64_t manual = 0;
  std::uint64_t completed = 0;
  std::uint64_t failures = 0;
  std::uint64_t stale_commands = 0;
  std::uint64_t verified_pages = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t soft_limit = 0;
  std::uint64_t forced_threshold = 0;
  // The log's size when the status was taken.
  std::uint64_t wal_bytes = 0;
  // A checkpoint is wanted.
  bool due = false;
  // A soft checkpoint is queued and has not run.
  bool scheduled = false;

  bool operator==(const CheckpointStatus&) const = default;
};

class CheckpointRuntime {
 public:
  explicit CheckpointRuntime(CheckpointOptions options) : options_(options) {}
  // For tests that reach the counters' end: starts from `counters` (their
  // limits, size and flags ignored) and `generation`.
  CheckpointRuntime(CheckpointOptions options, const CheckpointStatus& counters,
                    std::uint64_t generation);

  const CheckpointOptions& options() const noexcept { return options_; }
  std::uint64_t generation() const noexcept { return generation_; }
  bool due() const noexcept { return due_; }
  bool scheduled() const noexcept { return scheduled_; }
  CheckpointStatus status(std::uint64_t wal_bytes) const;

  // After a statement: `due` follows the log against the soft limit, except
  // that a statement that did not grow the log never raises it.
  void observe(std::uint64_t wal_bytes, bool grown) noexcept;
  // A soft checkpoint is about to be queued: `scheduled`, and the
  // generation it carries.
  std::uint64_t schedule() noexcept;
  // It could not be queued: unscheduled unless a command came meanwhile.
  void unschedule(std::uint64_t generation) noexcept;
  // It was queued. An internal failure unless it is still the scheduled one
  // of this generation.
  Result<void> soft_submitted(std::uint64_t generation);
  // The queued soft checkpoint runs: whether to checkpoint now. A stale one
  // only counts itself.
  Result<bool> begin_soft(std::uint64_t generation, std::uint64_t wal_bytes, bool quiescent);
  // Whether to force a checkpoint before a statement: only when eligible at
  // or above the forced threshold, which then counts an attempt.
  Result<bool> begin_forced_checkpoint(std::uint64_t wal_bytes, bool eligible);
  Result<void> begin_manual();
  // Queued soft checkpoints become stale; nothing is due.
  Result<void> invalidate();
  // A checkpoint completed; still due when the log did not shrink below the
  // soft limit.
  Result<void> complete(std::uint64_t wal_bytes_before, std::uint64_t wal_bytes_after,
                        std::uint64_t verified_pages);
  // A checkpoint failed: one more failure, and due. At the counter's end
  // nothing changes (and nothing is reported: the checkpoint's own failure
  // is what the caller hears).
  void fail() noexcept;

 private:
  // Advances the generation and counts a command in `counter`, both or
  // neither.
  Result<void> command(std::uint64_t& counter, const char* name);

  CheckpointOptions options_;
  std::uint64_t soft_scheduled_ = 0;
  std::uint64_t forced_attempts_ = 0;
  std::uint64_t manual_ = 0;
  std::uint64_t completed_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t stale_commands_ = 0;
  std::uint64_t verified_pages_ = 0;
  std::uint64_t reclaimed_bytes_ = 0;
  std::uint64_t generation_ = 0;
  bool due_ = false;
  bool scheduled_ = false;
};

}  // namespace tessoradb::runtime
