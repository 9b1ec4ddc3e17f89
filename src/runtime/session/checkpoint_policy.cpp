/*
 * Decides when a checkpoint is due from the log size its caller passes in, and counts what came of
 * it. A soft checkpoint goes through schedule, soft_submitted and begin_soft, the later two
 * checked against the generation the first returned; a forced, manual or invalidating call raises
 * that generation and so makes a queued one stale. Afterwards complete or fail records the outcome
 * and settles whether another is due. Counters are tested before anything changes, so an overflow
 * leaves the state as it was.
 */
#include "runtime/session/checkpoint_policy.hpp"

#include <limits>
#include <optional>

#include "runtime/domain/checked_arithmetic.hpp"

namespace tessoradb::runtime {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TessoraDbRuntimeError overflowed(const char* name) {
  return {ErrorKind::InternalFailure, format_message("{} overflowed", name)};
}

}  // namespace

Result<CheckpointOptions> CheckpointOptions::create(std::uint64_t soft_limit,
                                                    std::uint64_t forced_threshold) {
  if (soft_limit == 0) {
    return runtime::fail(ErrorKind::ContractViolation,
                         "checkpoint soft limit must be a positive integer");
  }
  if (forced_threshold == 0) {
    return fail(ErrorKind::ContractViolation,
                "forced checkpoint threshold must be a positive integer");
  }
  if (forced_threshold < soft_limit) {
    return fail(ErrorKind::ContractViolation,
                "forced checkpoint threshold must not be below the soft limit");
  }
  return CheckpointOptions{soft_limit, forced_threshold};
}

CheckpointRuntime::CheckpointRuntime(CheckpointOptions options, const CheckpointStatus& counters,
                                     std::uint64_t generation)
    : options_(options),
      soft_scheduled_(counters.soft_scheduled),
      forced_attempts_(counters.forced_attempts),
      manual_(counters.manual),
      completed_(counters.completed),
      failures_(counters.failures),
      stale_commands_(counters.stale_commands),
      verified_pages_(counters.verified_pages),
      reclaimed_bytes_(counters.reclaimed_bytes),
      generation_(generation) {}

CheckpointStatus CheckpointRuntime::status(std::uint64_t wal_bytes) const {
  return CheckpointStatus{
      .soft_scheduled = soft_scheduled_,
      .forced_attempts = forced_attempts_,
      .manual = manual_,
      .completed = completed_,
      .failures = failures_,
      .stale_commands = stale_commands_,
      .verified_pages = verified_pages_,
      .reclaimed_bytes = reclaimed_bytes_,
      .soft_limit = options_.soft_limit,
      .forced_threshold = options_.forced_threshold,
      .wal_bytes = wal_bytes,
      .due = due_,
      .scheduled = scheduled_,
  };
}

void CheckpointRuntime::observe(std::uint64_t wal_bytes, bool grown) noexcept {
  const bool over = wal_bytes >= options_.soft_limit;
  // A log past the limit that this statement did not grow leaves due_ as it is, so a flag cleared
  // by invalidate is not raised again by a mere read. Below the limit due_ is cleared whether or
  // not the log grew.
  if (over && !grown) return;
  due_ = over;
}

std::uint64_t CheckpointRuntime::schedule() noexcept {
  scheduled_ = true;
  return generation_;
}

void CheckpointRuntime::unschedule(std::uint64_t generation) noexcept {
  // A command issued since schedule has already cleared the flag, and a newer schedule may have
  // set it again for its own checkpoint, which an old generation must not undo.
  if (generation == generation_) scheduled_ = false;
}

Result<void> CheckpointRuntime::soft_submitted(std::uint64_t generation) {
  if (generation != generation_ || !scheduled_) {
    return runtime::fail(ErrorKind::InternalFailure, "checkpoint soft submission state disagrees");
  }
  if (soft_scheduled_ == kMax)
    return std::unexpected(overflowed("checkpoint soft-scheduled counter"));
  ++soft_scheduled_;
  return {};
}

Result<bool> CheckpointRuntime::begin_soft(std::uint64_t generation, std::uint64_t wal_bytes,
                                           bool quiescent) {
  // Stale commands leave before the flag is touched, since scheduled_ may by now stand for a newer
  // soft checkpoint.
  if (generation != generation_) {
    if (stale_commands_ == kMax)
      return std::unexpected(overflowed("checkpoint stale-command counter"));
    ++stale_commands_;
    return false;
  }
  // The queued checkpoint is used up here even when it does not run, so another can be scheduled.
  // Without quiescence due_ keeps its value, and the wish outlives this attempt.
  scheduled_ = false;
  if (!quiescent || !due_) return false;
  // The size is compared again at run time: if the log has fallen below the soft limit since
  // queueing, the wish is withdrawn.
  if (wal_bytes < options_.soft_limit) {
    due_ = false;
    return false;
  }
  return true;
}

Result<void> CheckpointRuntime::command(std::uint64_t& counter, const char* name) {
  // Both maxima are tested ahead of the first write; otherwise a full counter would fail with the
  // generation already advanced and a queued soft checkpoint made stale for nothing.
  if (generation_ == kMax) return std::unexpected(overflowed("checkpoint command generation"));
  if (counter == kMax) return std::unexpected(overflowed(name));
  ++generation_;
  due_ = true;
  scheduled_ = false;
  ++counter;
  return {};
}

Result<bool> CheckpointRuntime::begin_forced_checkpoint(std::uint64_t wal_bytes, bool eligible) {
  if (!eligible || wal_bytes < options_.forced_threshold) return false;
  if (auto counted = command(forced_attempts_, "forced checkpoint attempt counter"); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  return true;
}

Result<void> CheckpointRuntime::begin_manual() {
  return command(manual_, "checkpoint manual counter");
}

Result<void> CheckpointRuntime::invalidate() {
  if (generation_ == kMax) return std::unexpected(overflowed("checkpoint command generation"));
  ++generation_;
  due_ = false;
  scheduled_ = false;
  return {};
}

Result<void> CheckpointRuntime::complete(std::uint64_t wal_bytes_before,
                                         std::uint64_t wal_bytes_after,
                                         std::uint64_t verified_pages) {
  // A log that grew counts as nothing reclaimed, since the unsigned difference would wrap: 100
  // before and 40 after gives 60, 40 before and 100 after gives 0.
  const std::uint64_t reclaimed =
      wal_bytes_after > wal_bytes_before ? 0 : wal_bytes_before - wal_bytes_after;
  // All three sums are worked out before the first is stored, so an overflow in the last leaves
  // the other two untouched.
  const std::optional<std::uint64_t> completed = checked_add(completed_, std::uint64_t{1});
  if (!completed) return std::unexpected(overflowed("checkpoint completed counter"));
  const std::optional<std::uint64_t> pages = checked_add(verified_pages_, verified_pages);
  if (!pages) return std::unexpected(overflowed("checkpoint verified-page counter"));
  const std::optional<std::uint64_t> bytes = checked_add(reclaimed_bytes_, reclaimed);
  if (!bytes) return std::unexpected(overflowed("checkpoint reclaimed-byte counter"));
  completed_ = *completed;
  verified_pages_ = *pages;
  reclaimed_bytes_ = *bytes;
  due_ = wal_bytes_after >= options_.soft_limit;
  return {};
}

void CheckpointRuntime::fail() noexcept {
  if (failures_ == kMax) return;
  ++failures_;
  due_ = true;
}

}  // namespace tessoradb::runtime
