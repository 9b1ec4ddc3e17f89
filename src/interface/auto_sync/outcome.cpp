/*
 * Sorts the end of an automatic-sync cycle into a completion, and reduces a finished cycle to what
 * a host can read. An error passes through auto_sync_failure into failed_cycle, while a moved
 * remote head goes through pending_conflict. Either result can be condensed by last(), whose lists
 * encode_pull_details turns into bytes. The functions share no mutable state and need no call
 * order.
 */
#include "interface/auto_sync/outcome.hpp"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "interface/interface_errors.hpp"

namespace tessoradb::interface {

using runtime::AutoSyncCompletion;
using runtime::ErrorKind;
namespace completion = runtime::auto_sync;

namespace {

// Matched against error text, so rewording the refusal where it is raised would turn a deferral
// into a failure.
constexpr std::string_view kAutocommitRefusal = "requires SQLite autocommit mode";
constexpr std::string_view kBracketRefusal = "requires a terminal transaction bracket";
constexpr std::string_view kPendingConflictReason =
    "remote advanced while local changes were pending";

LastOutcomeKind kind_of(const AutoSyncCompletion& completion) {
  // The chain has no fallback: a new alternative without a branch would make the lambda return
  // void for it, and std::visit would not compile.
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, completion::Unchanged>) return LastOutcomeKind::UpToDate;
        if constexpr (std::is_same_v<T, completion::Published>) return LastOutcomeKind::Published;
        if constexpr (std::is_same_v<T, completion::Pulled>) return LastOutcomeKind::Pulled;
        if constexpr (std::is_same_v<T, completion::Conflict>) return LastOutcomeKind::Conflict;
        if constexpr (std::is_same_v<T, completion::Deferred>) return LastOutcomeKind::Deferred;
        // Both map to 5, so the kind alone does not tell a host whether a retry is possible.
        if constexpr (std::is_same_v<T, completion::Retryable> ||
                      std::is_same_v<T, completion::Failed>) {
          return LastOutcomeKind::Failed;
        }
      },
      completion);
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Highest byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

void put_texts(std::vector<std::uint8_t>& out, const std::vector<std::string>& texts) {
  put_u64(out, texts.size());
  for (const auto& text : texts) {
    // Length in bytes, not characters; an empty text still writes its eight-byte zero length.
    put_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
  }
}

}  // namespace

LastAutoSyncOutcome AutoSyncCycleOutcome::last() const {
  return LastAutoSyncOutcome{replayed, quarantined, revision, kind_of(completion)};
}

AutoSyncCompletion auto_sync_failure(const runtime::TessoraDbRuntimeError& error) {
  const ErrorKind kind = error.kind();
  const std::string& message = error.message();
  switch (kind) {
    case ErrorKind::StorageUnavailable:
    case ErrorKind::Unavailable:
    case ErrorKind::SyncDeferred:
      return completion::Retryable{message, kind};
    case ErrorKind::ContractViolation:
      if (message.find(kAutocommitRefusal) != std::string::npos ||
          message.find(kBracketRefusal) != std::string::npos || message == kActiveLocalOperation) {
        return completion::Deferred{};
      }
      // Any other contract violation falls through to Failed.
      break;
    case ErrorKind::Sqlite:
      if (message == kActiveLocalOperation) return completion::Deferred{};
      break;
    default:
      break;
  }
  return completion::Failed{message, kind};
}

AutoSyncCycleOutcome failed_cycle(const runtime::TessoraDbRuntimeError& error) {
  return AutoSyncCycleOutcome{{}, {}, auto_sync_failure(error), std::nullopt};
}

AutoSyncCycleOutcome pending_conflict(const runtime::Digest& head) {
  return AutoSyncCycleOutcome{
      {}, {}, completion::Conflict{std::string(kPendingConflictReason), head.text()}, head};
}

std::vector<std::uint8_t> encode_pull_details(const LastAutoSyncOutcome& outcome) {
  // Two empty lists give 20 bytes: the tag and two zero counts. One replayed "ab" makes it 30.
  std::vector<std::uint8_t> out{'S', 'V', 'A', '1'};
  put_texts(out, outcome.replayed);
  put_texts(out, outcome.quarantined);
  return out;
}

}  // namespace tessoradb::interface
