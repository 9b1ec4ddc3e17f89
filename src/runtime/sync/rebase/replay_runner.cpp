#include "runtime/sync/rebase/replay_runner.hpp"

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime::replay_runner {
namespace {

// Primary codes BUSY, LOCKED, NOMEM, INTERRUPT, IOERR, FULL, CANTOPEN and
// PROTOCOL, one bit each over the codes 0 to 15.
constexpr std::uint32_t kTransientPrimaryCodes = 0xE6E0;

constexpr std::array<std::string_view, 6> kProfileOwnedPragmas{
    "journal_mode", "locking_mode", "mmap_size", "page_size", "synchronous", "wal_autocheckpoint"};

bool is_separator(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_leading(std::string_view text) noexcept {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  return text;
}

std::string_view trim(std::string_view text) noexcept {
  text = trim_leading(text);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sets_profile_owned_pragma(std::string_view sql) {
  sql = trim_leading(sql);
  std::size_t word_end = 0;
  while (word_end < sql.size() && !is_separator(sql[word_end])) ++word_end;
  if (word_end == sql.size() || lower(sql.substr(0, word_end)) != "pragma") return false;
  std::string_view rest = trim_leading(sql.substr(word_end));
  rest = rest.substr(0, rest.find_first_of("=("));
  rest = trim(rest);
  if (const std::size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    rest = trim(rest.substr(dot + 1));
  }
  if (rest.empty()) return false;
  const std::string name = lower(rest);
  for (std::string_view owned : kProfileOwnedPragmas) {
    if (name == owned) return true;
  }
  return false;
}

// Whether the run must stop on this recipe failure instead of setting the
// transaction aside: anything but a SQLite failure or a mismatch, and any
// failure that may pass by itself.
bool stops_run(const TessoraDbRuntimeError& error) {
  if (error.kind() != ErrorKind::Sqlite && error.kind() != ErrorKind::ReplayMismatch) return true;
  const auto* sqlite = error.detail().get<ErrorDetail::Sqlite>();
  return sqlite != nullptr && transient_sqlite_code(sqlite->primary_code);
}

class QueueReplay {
 public:
  QueueReplay(ReplayPort& port, RebaseResult& result) : port_(port), result_(result) {}

  // Removes the queue head through `remove`; it must be `expected`.
  template <class Remove>
  Result<void> take_head(const TransactionId& expected, Remove remove) {
    auto removed = remove();
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed != expected) {
      return fail(ErrorKind::Integrity, "replay completion removed another transaction");
    }
    result_.replayed.emplace_back(expected.text());
    return {};
  }

  Result<void> complete(const TransactionId& expected) {
    return take_head(expected, [this] { return port_.complete_replay_commit(); });
  }

  Result<void> quarantine(std::optional<std::int32_t> code, std::string name, std::string message) {
    auto record = port_.quarantine_replay(code, std::move(name), std::move(message));
    if (!record) return std::unexpected(std::move(record.error()));
    result_.quarantined.push_back(std::move(*record));
    return {};
  }

  Result<void> quarantine(const TessoraDbRuntimeError& error) {
    std::optional<std::int32_t> code;
    if (const auto* sqlite = error.detail().get<ErrorDetail::Sqlite>()) {
      code = sqlite->extended_code;
    }
    return quarantine(code, std::string(error.code()), error.message());
  }

  // One queue head, which must be `transaction`.
  Result<void> replay(const ReplayItem& item, const TransactionId& transaction) {
    auto pending = port_.has_pending_transaction(transaction);
    if (!pending) return std::unexpected(std::move(pending.error()));
    // An interrupted run captured this commit already.
    if (*pending) return complete(transaction);
    if (owned_profile_recipe(item)) {
      return take_head(transaction, [this] { return port_.satisfy_replay_without_commit(); });
    }

    // The connection could not be made ready: the recipe was not tried, and
    // judging it by this failure would set aside every queued transaction
    // in turn. The head stays for the next run.
    auto execution = port_.execute_replay(item);
    if (!execution) return std::unexpected(std::move(execution.error()));
    if (execution->failure && stops_run(*execution->failure)) {
      return std::unexpected(std::move(*execution->failure));
    }

    // A commit the branch accepted carries the queued recipe exactly, so
    // the transaction is replayed whatever the execution reported; it can
    // no longer be set aside either.
    pending = port_.has_pending_transaction(transaction);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) return complete(transaction);

    if (execution->failure) return quarantine(*execution->failure);
    if (execution->left_open) {
      return quarantine(std::nullopt, "ReplayIncompleteTransaction",
                        "recipe completed without closing its transaction");
    }
    return quarantine(std::nullopt, "ReplayNoWrite",
                      "recipe completed without producing a local commit");
  }

 private:
  ReplayPort& port_;
  RebaseResult& result_;
};

}  // namespace

bool transient_sqlite_code(std::int32_t primary_code) noexcept {
  return primary_code >= 0 && primary_code <= 15 &&
         ((kTransientPrimaryCodes >> primary_code) & 1U) != 0;
}

bool owned_profile_recipe(const ReplayItem& item) { return owned_profile_recipe(item.recipe); }

bool owned_profile_recipe(const Recipe& recipe) {
  if (recipe.outcomes()) return false;
  for (const Statement& statement : recipe.statements()) {
    if (!sets_profile_owned_pragma(statement.sql)) return false;
  }
  return true;
}

Result<RebaseResult> run(ReplayPort& port, std::span<const TransactionId> already_published,
                         bool connection_reset) {
  auto initial = port.rebase_state();
  if (!initial) return std::unexpected(std::move(initial.error()));
  if (!*initial || (*initial)->phase != RebasePhase::Replaying) {
    return fail(ErrorKind::ContractViolation, "no durable replay is active");
  }
  const Digest remote_revision = (*initial)->remote_revision;

  std::vector<std::string> published;
  published.reserve(already_published.size());
  for (const TransactionId& transaction : already_published) {
    published.emplace_back(transaction.text());
  }
  RebaseResult result{std::move(published), {}, {}, {}, remote_revision, connection_reset};

  QueueReplay queue(port, result);
  for (;;) {
    auto target = port.replay_target();
    if (!target) return std::unexpected(std::move(target.error()));
    auto next = port.next_replay();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) {
      // The branch ends the rebase with its last queued transaction.
      if (*target) return std::unexpected(sync::replay_queue_empty());
      return result;
    }
    if (!*target) return fail(ErrorKind::Integrity, "replay queue has no active rebase");
    if ((*target)->phase != RebasePhase::Replaying ||
        (*target)->remote_revision != remote_revision) {
      return fail(ErrorKind::Integrity, "durable replay identity changed while running");
    }
    auto transaction = TransactionId::parse((*next)->recipe.transaction_id());
    if (!transaction) return std::unexpected(sync::replay_transaction_invalid());
    if (auto replayed = queue.replay(**next, *transaction); !replayed) {
      return std::unexpected(std::move(replayed.error()));
    }
  }
}

}  // namespace tessoradb::runtime::replay_runner
