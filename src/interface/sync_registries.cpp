/*
 * Keeps one process-wide registry for each kind of intermediate sync value and wraps the calls on
 * them. An insert puts the value into a shared entry, for the first three kinds together with its
 * session, and gives back the token under which a lookup finds it. Lookups pass on the registry's
 * error for a token it refuses, and differ in what they hand out: a copy, a read-only pointer or a
 * shared mutable one.
 */
#include "interface/sync_registries.hpp"

#include <utility>

namespace tessoradb::interface {
namespace {

// The static exists once per `Entry` type, not per kind: the kind given on the first call is kept
// and later ones are ignored. Two kinds sharing an entry type would therefore share a registry.
template <class Entry>
Registry<Entry>& registry_of(const RegistryKind& kind) {
  // Never destroyed: host threads may still call in while the process exits.
  static auto* registry = new Registry<Entry>(kind);
  return *registry;
}

}  // namespace

Registry<PreparedEntry>& prepared_syncs() {
  return registry_of<PreparedEntry>(registry_kinds::kPrepared);
}
Registry<OutcomeEntry>& sync_outcomes() {
  return registry_of<OutcomeEntry>(registry_kinds::kOutcomes);
}
Registry<RebaseEntry>& prepared_rebases() {
  return registry_of<RebaseEntry>(registry_kinds::kRebases);
}
Registry<AbiSyncOperation>& sync_operations() {
  return registry_of<AbiSyncOperation>(registry_kinds::kSyncOperations);
}

runtime::Result<std::uint64_t> insert_prepared(std::uint64_t session,
                                               runtime::PreparedSync prepared) {
  return prepared_syncs().insert(
      std::make_shared<PreparedEntry>(PreparedEntry{std::move(prepared), session}));
}

runtime::Result<std::uint64_t> insert_outcome(std::uint64_t session,
                                              runtime::PublicationOutcome outcome) {
  return sync_outcomes().insert(
      std::make_shared<OutcomeEntry>(OutcomeEntry{std::move(outcome), session}));
}

runtime::Result<std::uint64_t> insert_rebase(std::uint64_t session,
                                             runtime::PreparedRebase rebase) {
  // Constructed in place from its arguments, so the mutex inside the entry is never moved.
  return prepared_rebases().insert(std::make_shared<RebaseEntry>(session, std::move(rebase)));
}

// Takes an object that is already shared, so a caller that kept its pointer works on the same
// operation as later lookups.
runtime::Result<std::uint64_t> insert_sync_operation(std::shared_ptr<AbiSyncOperation> operation) {
  return sync_operations().insert(std::move(operation));
}

runtime::Result<PreparedEntry> lookup_prepared(std::uint64_t token) {
  auto entry = prepared_syncs().lookup(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The first star opens the result, the second the shared pointer; the copy no longer depends on
  // the token.
  return **entry;
}

runtime::Result<std::shared_ptr<const OutcomeEntry>> lookup_outcome(std::uint64_t token) {
  auto entry = sync_outcomes().lookup(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Converting to a pointer to const shares the entry without copying it, and keeps it alive for
  // as long as the caller holds it.
  return std::shared_ptr<const OutcomeEntry>(std::move(*entry));
}

runtime::Result<std::shared_ptr<RebaseEntry>> lookup_rebase(std::uint64_t token) {
  return prepared_rebases().lookup(token);
}

runtime::Result<std::shared_ptr<AbiSyncOperation>> lookup_sync_operation(std::uint64_t handle) {
  return sync_operations().lookup(handle);
}

runtime::TessoraDbRuntimeError sync_operation_lock_poisoned() {
  return {runtime::ErrorKind::InternalFailure, "sync-operation lifecycle lock is poisoned"};
}

runtime::TessoraDbRuntimeError sync_operation_released() {
  return {runtime::ErrorKind::ContractViolation, "sync-operation handle is released"};
}

}  // namespace tessoradb::interface
