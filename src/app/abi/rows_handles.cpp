#include "app/abi/rows_handles.hpp"

#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/handle_registries.hpp"

namespace tessoradb::app::abi {

namespace {

HandleRegistry<const Rows>& rows_registry() {
  static auto* registry = new HandleRegistry<const Rows>(kRowsHandles);
  return *registry;
}

}  // namespace

Result<std::uint64_t> insert_rows(Rows rows) {
  return rows_registry().insert(std::make_shared<const Rows>(std::move(rows)));
}

Result<std::shared_ptr<const Rows>> lookup_rows(std::uint64_t handle) {
  return rows_registry().lookup(handle);
}

Result<void> release_rows(std::uint64_t handle) {
  if (handle == 0) return std::unexpected(rows_release_unknown());
  auto removed = rows_registry().remove(handle);
  if (removed) return {};
  // An absent handle is the caller's double release; a poisoned registry
  // is reported as it is.
  if (removed.error().code == kInvalidArgument) return std::unexpected(rows_release_unknown());
  return std::unexpected(std::move(removed.error()));
}

}  // namespace tessoradb::app::abi
