#include "analytics/loader.hpp"

#include <optional>
#include <utility>

#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/shared_library.hpp"

namespace tessoradb::analytics {
namespace {

// The identity path of the library loaded last and a reference to its table
// that does not keep it loaded. Replaced only by a successful load, never
// emptied: a stale entry stays until then.
struct ApiRegistry {
  runtime::PoisonableMutex mutex;
  std::optional<std::pair<std::string, std::weak_ptr<const Api>>> active;
};

ApiRegistry& api_registry() {
  // Never destroyed: a runtime released by a host's static destructor still
  // finds its registry.
  static ApiRegistry* const registry = new ApiRegistry();
  return *registry;
}

}  // namespace

std::expected<std::string, DuckDbError> library_identity_path(const std::string& path) {
  if (!path.empty() && path.find('/') == std::string::npos) return path;
  auto canonical = runtime::platform::canonical_path(path);
  if (!canonical) return std::unexpected(errors::unresolved_library(path, canonical.error()));
  return std::move(*canonical);
}

std::expected<std::shared_ptr<const Api>, DuckDbError> acquire_api(const std::string& path) {
  auto identity = library_identity_path(path);
  if (!identity) return std::unexpected(std::move(identity.error()));

  ApiRegistry& registry = api_registry();
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return std::unexpected(errors::registry_poisoned());

  if (registry.active) {
    if (auto held = registry.active->second.lock()) {
      if (registry.active->first == *identity) return held;
      return std::unexpected(errors::another_library_active(registry.active->first));
    }
  }
  // Loading under the lock: two runtimes opening at once load one copy.
  auto loaded = Api::load(*identity);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  registry.active.emplace(std::move(*identity), *loaded);
  return std::move(*loaded);
}

}  // namespace tessoradb::analytics
