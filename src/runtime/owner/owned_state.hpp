// What the session-level owner handles ask of the state an owner keeps: a
// close that ends it for good. A database owner's state closes its branch
// and store; a connection owner's state closes its SQLite connection.
#pragma once

#include <concepts>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

template <class State>
concept ClosableOwnedState = requires(State& state) {
  { state.close() } -> std::same_as<Result<void>>;
};

}  // namespace tessoradb::runtime
