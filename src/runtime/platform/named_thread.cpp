#include "runtime/platform/named_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace tessoradb::runtime::platform {
namespace {

// Live named threads by thread id. Never destroyed: a detached thread may
// leave the registry while the process is already running static destructors.
class Registry {
 public:
  static Registry& instance() {
    static Registry* const registry = new Registry();
    return *registry;
  }

  // False when the entry could not be made (no memory); the thread runs
  // unlisted then.
  bool enter(std::thread::id id, const std::string& full_name) noexcept {
    try {
      const std::lock_guard lock(mutex_);
      names_.insert_or_assign(id, full_name);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  void leave(std::thread::id id) noexcept {
    const std::lock_guard lock(mutex_);
    names_.erase(id);
  }

  std::vector<std::string> names() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(names_.size());
    for (const auto& [id, name] : names_) out.push_back(name);
    return out;
  }

  std::size_t count(std::string_view full_name) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(names_.begin(), names_.end(),
                      [&](const auto& entry) { return entry.second == full_name; }));
  }

 private:
  Registry() = default;

  mutable std::mutex mutex_;
  std::unordered_map<std::thread::id, std::string> names_;
};

thread_local std::optional<std::string> t_full_name;

std::atomic<int> g_injected_start_failure{0};

// The thread's side of naming: taken on when the body starts, given up when
// it returns (even by an exception on its way to terminating the process).
class Naming {
 public:
  Naming(std::string full_name, const std::string& kernel_alias) noexcept {
    // Best effort: a refused alias leaves the kernel's inherited name.
    (void)pthread_setname_np(pthread_self(), kernel_alias.c_str());
    listed_ = Registry::instance().enter(std::this_thread::get_id(), full_name);
    t_full_name = std::move(full_name);
  }
  ~Naming() {
    if (listed_) Registry::instance().leave(std::this_thread::get_id());
    t_full_name.reset();
  }
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

 private:
  bool listed_ = false;
};

}  // namespace

std::expected<std::thread, std::error_code> start_named_thread(
    ThreadName name, std::move_only_function<void()> body) {
  std::string full_name(name.full);
  std::string alias(name.kernel_alias.substr(0, kKernelThreadNameLimit));

  if (const int injected = g_injected_start_failure.exchange(0); injected != 0) {
    return std::unexpected(std::make_error_code(static_cast<std::errc>(injected)));
  }
  try {
    return std::thread([full_name = std::move(full_name), alias = std::move(alias),
                        body = std::move(body)]() mutable {
      const Naming naming(std::move(full_name), alias);
      body();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

std::optional<std::string> current_thread_name() {
  return t_full_name;
}

std::vector<std::string> live_named_threads() {
  return Registry::instance().names();
}

std::size_t count_live_named_threads(std::string_view full_name) {
  return Registry::instance().count(full_name);
}

namespace testing {
void fail_next_thread_start(std::errc error) {
  g_injected_start_failure.store(static_cast<int>(error));
}
}  // namespace testing

}  // namespace tessoradb::runtime::platform
