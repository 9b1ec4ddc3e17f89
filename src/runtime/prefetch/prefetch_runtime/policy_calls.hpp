// Calls into a selection policy, contained: an error or an exception comes
// back as "nothing", for the coordinator to count and carry on.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessoradb::runtime::policy_calls {

template <class Call>
std::optional<std::vector<std::uint64_t>> proposal(Call&& call) {
  try {
    auto pages = std::forward<Call>(call)();
    if (pages) return std::move(*pages);
  } catch (...) {
    // A policy may come from a host: whatever escapes it is contained here.
  }
  return std::nullopt;
}

template <class Call>
bool succeeded(Call&& call) {
  try {
    return std::forward<Call>(call)().has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace tessoradb::runtime::policy_calls
