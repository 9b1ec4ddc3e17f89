/*
 * Hands every caller the same read-only table of the library's exports.
 */
#include "app/integrator/runtime_api.hpp"

namespace tessoradb::app::integrator {

const RuntimeApi& native_runtime_api() noexcept {
  static const RuntimeApi api;
  return api;
}

}  // namespace tessoradb::app::integrator
