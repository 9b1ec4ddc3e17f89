// The session's list of the connections opened for it, by registration id.
// The registry never keeps a connection alive: it holds weak references, and
// the connection handles hold the strong ones. An entry is dead once its
// connection is gone, and closed once the connection still exists but was
// closed; registration prunes dead entries, counting prunes both.
//
// Generic over the state a connection owner keeps. Not synchronised: the
// session guards it with its own lock, and reads each connection's owner
// slot under that lock (registry first, owner slot second).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/owner/connection_owner.hpp"
#include "runtime/owner/owned_state.hpp"

namespace tessoradb::runtime {

template <ClosableOwnedState Connection>
class SessionConnectionRegistry {
 public:
  using Owner = ConnectionOwnerInner<Connection>;

  SessionConnectionRegistry() = default;
  // For tests that reach the end of the id space.
  explicit SessionConnectionRegistry(std::uint64_t next_id) : next_id_(next_id) {}

  // Gives `owner` the next id; analytical readers are registered but never
  // counted. internal_failure "session connection identity space is
  // exhausted" once the last id would be handed out; nothing changes then.
  Result<std::uint64_t> register_connection(const std::shared_ptr<Owner>& owner, bool analytical) {
    if (auto room = require_ids_for(1); !room) return std::unexpected(std::move(room.error()));
    const std::uint64_t id = next_id_++;
    std::erase_if(entries_, [](const auto& entry) { return entry.second.owner.expired(); });
    entries_.emplace(id, Entry{owner, analytical});
    return id;
  }

  // Whether `count` more registrations fit in the id space (the last id is
  // never handed out); the exhaustion error when they do not.
  Result<void> require_ids_for(std::uint64_t count) const {
    if (count > std::numeric_limits<std::uint64_t>::max() - next_id_) {
      return fail(ErrorKind::InternalFailure, "session connection identity space is exhausted");
    }
    return {};
  }

  // Removes dead and closed entries and counts the connections left that
  // were opened by connect.
  std::uint64_t prune_and_count() {
    std::erase_if(entries_, [](const auto& entry) {
      const std::shared_ptr<Owner> owner = entry.second.owner.lock();
      return !owner || !owner->is_open();
    });
    std::uint64_t count = 0;
    for (const auto& [id, entry] : entries_) count += entry.analytical ? 0 : 1;
    return count;
  }

  // Removes dead and closed entries and hands out every connection left,
  // analytical readers included, in registration order.
  std::vector<std::shared_ptr<Owner>> prune_and_collect() {
    std::vector<std::shared_ptr<Owner>> live;
    std::erase_if(entries_, [&live](const auto& entry) {
      std::shared_ptr<Owner> owner = entry.second.owner.lock();
      if (!owner || !owner->is_open()) return true;
      live.push_back(std::move(owner));
      return false;
    });
    return live;
  }

  // The session's close: marks the registry closed and hands out every
  // connection that still exists, analytical readers included, in
  // registration order. None when it was closed already.
  std::optional<std::vector<std::shared_ptr<Owner>>> close() {
    if (closed_) return std::nullopt;
    closed_ = true;
    std::vector<std::shared_ptr<Owner>> live;
    for (const auto& [id, entry] : entries_) {
      if (auto owner = entry.owner.lock()) live.push_back(std::move(owner));
    }
    entries_.clear();
    return live;
  }

  bool closed() const noexcept { return closed_; }
  // Entries held, pruned or not (for tests and diagnostics).
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::weak_ptr<Owner> owner;
    bool analytical = false;
  };

  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  bool closed_ = false;
};

}  // namespace tessoradb::runtime
