/*
 * Keeps the calling thread's marks as a chain through `previous_`: making one puts it in front,
 * ending it restores the one before, and a lookup asks only the front one.
 */
#include "runtime/domain/handed_bindings.hpp"

namespace tessoradb::runtime {
namespace {

thread_local const HandedBindings* current_mark = nullptr;

}  // namespace

HandedBindings::HandedBindings(const SqliteBindings& bindings) noexcept
    : bindings_(&bindings), previous_(current_mark) {
  current_mark = this;
}

HandedBindings::~HandedBindings() {
  current_mark = previous_;
}

const SqliteBindings* handed_bindings(const void* data, std::uint64_t length) noexcept {
  const HandedBindings* mark = current_mark;
  // The address is compared, not the bytes, so a copy of the same view finds nothing.
  if (mark == nullptr || data != mark->view().data() || length != mark->view().size()) {
    return nullptr;
  }
  return &mark->bindings();
}

Result<SqliteBindings> copy_of_handed_bindings(const void* data, std::uint64_t length) {
  const SqliteBindings* handed = handed_bindings(data, length);
  return handed != nullptr ? *handed : SqliteBindings();
}

}  // namespace tessoradb::runtime
