#include "interface/duckdb_idle_runtimes.hpp"

#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tessoradb::interface::duckdb_idle_runtimes {
namespace {

using analytics::DuckDbAnalyticalRuntime;

struct IdleRuntime {
  std::string identity;
  std::unique_ptr<DuckDbAnalyticalRuntime> runtime;
};

struct IdleRuntimes {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<IdleRuntime>> by_session;
  // Sessions whose close has let go of their runtimes. Session tokens are
  // never reused, so a retired token never comes back.
  std::set<std::uint64_t> retired;
};

IdleRuntimes& idle_runtimes() {
  // Never destroyed, as the handle registry: hosts may call in while the
  // process exits.
  static IdleRuntimes* const runtimes = new IdleRuntimes();
  return *runtimes;
}

// Closing DuckDB joins its worker threads: done after the mutex is let go.
void close_all(std::vector<IdleRuntime> runtimes) {
  for (auto& idle : runtimes) (void)idle.runtime->close();
}

}  // namespace

std::unique_ptr<DuckDbAnalyticalRuntime> take(std::uint64_t session, const std::string& identity,
                                              std::uint64_t readers) {
  IdleRuntimes& idle = idle_runtimes();
  std::unique_ptr<DuckDbAnalyticalRuntime> taken;
  {
    const std::lock_guard lock(idle.mutex);
    auto found = idle.by_session.find(session);
    if (found == idle.by_session.end()) return nullptr;
    auto& waiting = found->second;
    for (auto at = waiting.begin(); at != waiting.end(); ++at) {
      if (at->identity == identity && at->runtime->reader_count() == readers) {
        taken = std::move(at->runtime);
        waiting.erase(at);
        break;
      }
    }
    if (waiting.empty()) idle.by_session.erase(found);
  }
  // Kept only when idle and open; checked again, as nothing may reach a
  // runtime while it waits.
  if (taken && (!taken->is_open() || !taken->require_idle())) return nullptr;
  return taken;
}

void keep(std::uint64_t session, const std::string& identity,
          std::unique_ptr<DuckDbAnalyticalRuntime>& runtime) {
  if (!runtime || !runtime->is_open()) return;
  IdleRuntimes& idle = idle_runtimes();
  const std::lock_guard lock(idle.mutex);
  if (idle.retired.contains(session)) return;
  auto& waiting = idle.by_session[session];
  if (waiting.size() >= kPerSession) return;
  waiting.push_back(IdleRuntime{identity, std::move(runtime)});
}

void release_other_libraries(const std::string& identity) {
  IdleRuntimes& idle = idle_runtimes();
  std::vector<IdleRuntime> released;
  {
    const std::lock_guard lock(idle.mutex);
    for (auto session = idle.by_session.begin(); session != idle.by_session.end();) {
      auto& waiting = session->second;
      for (auto at = waiting.begin(); at != waiting.end();) {
        if (at->identity != identity) {
          released.push_back(std::move(*at));
          at = waiting.erase(at);
        } else {
          ++at;
        }
      }
      session = waiting.empty() ? idle.by_session.erase(session) : std::next(session);
    }
  }
  close_all(std::move(released));
}

void retire(std::uint64_t session) {
  IdleRuntimes& idle = idle_runtimes();
  std::vector<IdleRuntime> released;
  {
    const std::lock_guard lock(idle.mutex);
    idle.retired.insert(session);
    auto found = idle.by_session.find(session);
    if (found != idle.by_session.end()) {
      released = std::move(found->second);
      idle.by_session.erase(found);
    }
  }
  close_all(std::move(released));
}

std::size_t count_for_testing(std::uint64_t session) {
  IdleRuntimes& idle = idle_runtimes();
  const std::lock_guard lock(idle.mutex);
  auto found = idle.by_session.find(session);
  return found == idle.by_session.end() ? 0 : found->second.size();
}

}  // namespace tessoradb::interface::duckdb_idle_runtimes
