// The registries that name runtime objects by token. The host never sees a
// pointer: each kind of object lives in one process-wide map from token to a
// shared entry, behind its own mutex that is held for one map operation
// only. A lookup hands out a new reference, so an entry removed by a release
// stays alive for a call that already holds it and goes with the last
// reference, never under the registry lock.
//
// Registries are created on first use and never destroyed: host threads may
// still call in while the process exits, so no static destructor may tear
// one down under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "interface/lib/resource_tokens.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/remembered_lookup.hpp"

namespace tessoradb::interface {

// What one registry calls its tokens in its failures.
struct RegistryKind {
  std::string_view word;          // the kind word of token exhaustion
  std::string_view zero_token;    // contract_violation
  std::string_view unregistered;  // contract_violation
  std::string_view poisoned;      // internal_failure
  std::string_view collision;     // internal_failure

  runtime::TessoraDbRuntimeError zero_token_error() const;
  runtime::TessoraDbRuntimeError unregistered_error() const;
  runtime::TessoraDbRuntimeError poisoned_error() const;
  runtime::TessoraDbRuntimeError collision_error() const;
};

namespace registry_kinds {
extern const RegistryKind kSessions;
extern const RegistryKind kConnections;
extern const RegistryKind kExchanges;
extern const RegistryKind kPrepared;
extern const RegistryKind kOutcomes;
extern const RegistryKind kRebases;
extern const RegistryKind kSyncOperations;
// Token 0 names the empty buffer and is never looked up.
extern const RegistryKind kBuffers;
}  // namespace registry_kinds

template <class Entry>
class Registry {
 public:
  explicit Registry(const RegistryKind& kind) : kind_(kind) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const RegistryKind& kind() const noexcept { return kind_; }

  // Takes a token first, then registers `entry` under it. On any failure
  // the entry is dropped (after the lock is given back).
  runtime::Result<std::uint64_t> insert(std::shared_ptr<Entry> entry) {
    auto token = take_resource_token(kind_.word);
    if (!token) return std::unexpected(std::move(token.error()));
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(kind_.poisoned_error());
    auto [position, inserted] = entries_.try_emplace(*token, std::move(entry));
    if (!inserted) return std::unexpected(kind_.collision_error());
    return *token;
  }

  // A new reference to the entry; zero and unregistered tokens are refused.
  runtime::Result<std::shared_ptr<Entry>> lookup(std::uint64_t token) const {
    if (token == 0) return std::unexpected(kind_.zero_token_error());
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(kind_.poisoned_error());
    auto found = entries_.find(token);
    if (found == entries_.end()) return std::unexpected(kind_.unregistered_error());
    return found->second;
  }

  // `lookup` for a thread that looks the same token up call after call,
  // reusing `remembered` (this thread's own) while it still holds (see
  // remembered_lookup.hpp).
  using Remembered = runtime::platform::RememberedLookup<Entry>;
  runtime::Result<std::shared_ptr<Entry>> lookup_remembered(std::uint64_t token,
                                                            Remembered& remembered) const {
    return remembered.find(token, removals_, mutex_.is_poisoned(),
                           [this](std::uint64_t key) { return lookup(key); });
  }

  // Whether any registered entry satisfies `predicate`, asked under the
  // lock; `predicate` must not call back into a registry.
  template <class Predicate>
  runtime::Result<bool> any_of(Predicate predicate) const {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(kind_.poisoned_error());
    for (const auto& [token, entry] : entries_) {
      if (predicate(*entry)) return true;
    }
    return false;
  }

  // Unregisters the entry and hands back the registry's reference, which the
  // caller drops outside the lock. A release checks the entry's own state
  // before, under the entry's lock alone; an entry removed meanwhile gives
  // the unregistered-token failure.
  runtime::Result<std::shared_ptr<Entry>> remove(std::uint64_t token) {
    if (token == 0) return std::unexpected(kind_.zero_token_error());
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(kind_.poisoned_error());
    auto node = entries_.extract(token);
    if (node.empty()) return std::unexpected(kind_.unregistered_error());
    removals_.fetch_add(1, std::memory_order_acq_rel);
    return std::move(node.mapped());
  }

 private:
  const RegistryKind& kind_;
  mutable runtime::PoisonableMutex mutex_;
  // Entries removed so far; what `lookup_remembered` trusts its memory by.
  std::atomic<std::uint64_t> removals_{0};
  // Invariant: no key is 0 and every mapped reference is non-null.
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace tessoradb::interface
