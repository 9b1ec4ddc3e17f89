// The registry of remotes. Databases and snapshots opened over a remote keep
// a reference to its entry (not its handle), so the entry outlives the
// handle's release while they exist, and they count themselves in
// `borrowers` from a successful open to a successful close.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "app/abi/handle_registries.hpp"
#include "app/sdk/remote.hpp"

namespace tessoradb::app::abi {

struct RemoteFields {
  explicit RemoteFields(Remote opened) : remote(std::move(opened)) {}

  Remote remote;
  // Open databases and snapshots over this remote.
  std::uint64_t borrowers = 0;
  Lifecycle lifecycle;
};

using RemoteEntry = GuardedEntry<RemoteFields>;

HandleRegistry<RemoteEntry>& remote_registry();

}  // namespace tessoradb::app::abi
