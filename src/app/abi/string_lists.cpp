/*
 * Keeps unchanging lists of texts in one process-wide registry, treating 0 as the empty list on
 * insertion and removal, though not on lookup.
 */
#include "app/abi/string_lists.hpp"

#include <utility>

#include "app/abi/handle_registries.hpp"

namespace tessoradb::app::abi {

namespace {

HandleRegistry<const StringList>& string_lists() {
  static auto* registry = new HandleRegistry<const StringList>(kStringListHandles);
  return *registry;
}

}  // namespace

Result<std::uint64_t> insert_string_list(StringList texts) {
  if (texts.empty()) return std::uint64_t{0};
  return string_lists().insert(std::make_shared<const StringList>(std::move(texts)));
}

Result<std::shared_ptr<const StringList>> lookup_string_list(std::uint64_t handle) {
  return string_lists().find(handle);
}

bool remove_string_list(std::uint64_t handle) noexcept {
  if (handle == 0) return true;
  // An exception leaving a noexcept function would terminate the process, so it becomes an
  // ordinary failure.
  try {
    return string_lists().remove(handle).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace tessoradb::app::abi
