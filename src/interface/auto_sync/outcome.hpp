// What one automatic-sync cycle of a session produced, and what of it the
// session keeps for its status: the completion the scheduler is given, the
// transaction lists of a pull and the revision the cycle ended on. A failed
// cycle is classified here too: a busy session defers, a transient storage
// failure retries, anything else fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interface/auto_sync/scheduler.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::interface {

// The numbers a host reads as the last outcome.
enum class LastOutcomeKind : std::uint32_t {
  None = 0,
  UpToDate = 1,
  Published = 2,
  Pulled = 3,
  Conflict = 4,
  Failed = 5,
  Deferred = 6,
};

// Kept per session under its own lock; replaced whole after each cycle.
struct LastAutoSyncOutcome {
  // Filled only after a pull: the transactions the rebase replayed, and
  // those it set aside in quarantine.
  std::vector<std::string> replayed;
  std::vector<std::string> quarantined;
  std::optional<runtime::Digest> revision;
  LastOutcomeKind kind = LastOutcomeKind::None;

  bool operator==(const LastAutoSyncOutcome&) const = default;
};

struct AutoSyncCycleOutcome {
  std::vector<std::string> replayed;
  std::vector<std::string> quarantined;
  runtime::AutoSyncCompletion completion;
  std::optional<runtime::Digest> revision;

  // The lists and revision copied; the completion mapped to its number.
  LastAutoSyncOutcome last() const;
};

// The completion a cycle's error stands for: storage_unavailable,
// unavailable and sync_deferred retry; the local sync barrier's autocommit
// and bracket refusals (contained in a longer text) and the leased-session
// refusal (the exact text, as contract_violation or busy sqlite_error)
// defer; everything else fails with its kind and message.
runtime::AutoSyncCompletion auto_sync_failure(const runtime::TessoraDbRuntimeError& error);

// A cycle that ended in an error: its classified completion, no lists, no
// revision.
AutoSyncCycleOutcome failed_cycle(const runtime::TessoraDbRuntimeError& error);

// The conflict reported when the remote head moved under unpublished local
// changes: the head as text and as the revision.
AutoSyncCycleOutcome pending_conflict(const runtime::Digest& head);

// The "SVA1" pull details: both lists, each a big-endian u64 count of
// big-endian u64 length-prefixed texts.
std::vector<std::uint8_t> encode_pull_details(const LastAutoSyncOutcome& outcome);

}  // namespace tessoradb::interface
