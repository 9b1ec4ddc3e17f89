// Lists of texts that a result record hands to the host by handle. A
// registered list never changes, so any number of threads read it at once;
// it lives until the release of the record holding its handle removes it.
// The empty list is never registered: it is handle 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app::abi {

using StringList = std::vector<std::string>;

// Takes the texts over and registers them; 0, without taking a handle, for
// an empty list. On failure the list is dropped.
Result<std::uint64_t> insert_string_list(StringList texts);

// The list under a handle; any absent handle, 0 included, is refused.
Result<std::shared_ptr<const StringList>> lookup_string_list(std::uint64_t handle);

// Whether the handle is gone now: 0 succeeds at once; a registered handle
// is removed; an absent handle or a poisoned registry fails. Writes no
// error.
bool remove_string_list(std::uint64_t handle) noexcept;

// Registers `lists` in order and answers their handles in that order; a
// failed registration removes the lists already registered.
template <std::size_t N>
Result<std::array<std::uint64_t, N>> insert_string_lists(std::array<StringList, N> lists) {
  std::array<std::uint64_t, N> handles{};
  for (std::size_t i = 0; i < N; ++i) {
    auto registered = insert_string_list(std::move(lists[i]));
    if (!registered) {
      for (std::uint64_t handle : handles) remove_string_list(handle);
      return std::unexpected(std::move(registered.error()));
    }
    handles[i] = *registered;
  }
  return handles;
}

}  // namespace tessoradb::app::abi
