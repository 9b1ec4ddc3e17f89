#include "interface/sync_steps.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include "interface/borrowed_ports.hpp"
#include "interface/exchange_handles.hpp"
#include "interface/interface_errors.hpp"
#include "interface/session_slots.hpp"
#include "interface/sync_records.hpp"
#include "interface/sync_registries.hpp"
#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_sync_port.hpp"

namespace tessoradb::interface {
namespace {

std::atomic<void (*)()> after_durable_apply{nullptr};

template <class Entry>
runtime::Result<void> release_from(Registry<Entry>& registry, std::uint64_t token) {
  if (token == 0) return {};
  auto removed = registry.remove(token);
  if (!removed) return std::unexpected(std::move(removed.error()));
  removed->reset();  // the last reference of a copy goes here, outside the lock
  return {};
}

}  // namespace

runtime::Result<std::uint64_t> prepare_session_sync(std::uint64_t session,
                                                    std::uint64_t prefix_count) {
  const std::optional<std::uint64_t> count =
      prefix_count == kEveryPendingCommit ? std::nullopt : std::optional(prefix_count);
  auto prepared = with_session(
      session, [&](runtime::SqliteSession& held) {
        return borrowed_sync_port(held).prepare_sync(count);
      });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return std::uint64_t{0};
  return insert_prepared(session, std::move(**prepared));
}

runtime::Result<TessoraDbRuntimeSyncOutcomeV1> execute_prepared_sync(
    std::uint64_t exchange, std::uint64_t prepared, runtime::ImmutableBatchWriter* writer) {
  auto entry = lookup_prepared(prepared);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto outcome = with_open_exchange(
      exchange, [&](runtime::ExchangeContext& context, AbiExchange&) {
        return writer ? context.exchange_with_writer(entry->prepared, *writer)
                      : context.exchange(entry->prepared);
      });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (const auto* conflict = std::get_if<runtime::SyncConflict>(&*outcome)) {
    // Seen before the outcome is registered, so a host that reads the
    // scheduler after this call finds the conflict.
    if (auto owner = lookup_session(entry->session)) {
      auto guard = (*owner)->auto_sync_mutex.lock();
      if (!guard.poisoned()) {
        (*owner)->scheduler.observe_conflict(
            conflict->remote_revision
                ? std::optional<std::string>(conflict->remote_revision->text())
                : std::nullopt,
            conflict->reason);
      }
    }
  }
  auto token = insert_outcome(entry->session, *outcome);
  if (!token) return std::unexpected(std::move(token.error()));
  auto record = abi_outcome(*token, *outcome);
  if (!record) {
    // Nothing is left behind for an outcome the host never hears of.
    static_cast<void>(sync_outcomes().remove(*token));
    return std::unexpected(std::move(record.error()));
  }
  return record;
}

runtime::Result<bool> apply_session_sync(std::uint64_t session, std::uint64_t outcome) {
  auto entry = lookup_outcome(outcome);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->session != session) {
    return std::unexpected(contract("sync outcome belongs to another session handle"));
  }
  const auto* published = std::get_if<runtime::PublishedSync>(&entry->outcome);
  if (published == nullptr) {
    return std::unexpected(contract("a conflict outcome cannot be applied"));
  }
  auto owner = lookup_session(session);
  if (!owner) return std::unexpected(std::move(owner.error()));
  auto applied = run_in_slot(
      **owner, LeaseWait::Refuse,
      [&](runtime::SqliteSession& held) {
        return borrowed_sync_port(held).apply_sync(*published);
      });
  if (!applied) return applied;
  if (auto hook = after_durable_apply.load()) hook();
  resolve_auto_sync_conflict(**owner);
  return applied;
}

runtime::Result<std::uint64_t> clear_session_quarantines(std::uint64_t session) {
  return with_idle_session(session, [](runtime::SqliteSession& held) {
    return runtime::clear_quarantines(held);
  });
}

runtime::Result<void> release_prepared(std::uint64_t token) {
  return release_from(prepared_syncs(), token);
}
runtime::Result<void> release_outcome(std::uint64_t token) {
  return release_from(sync_outcomes(), token);
}
runtime::Result<void> release_rebase(std::uint64_t token) {
  return release_from(prepared_rebases(), token);
}

namespace testing_hooks {
void set_after_durable_apply(void (*hook)()) { after_durable_apply.store(hook); }
}  // namespace testing_hooks

}  // namespace tessoradb::interface
