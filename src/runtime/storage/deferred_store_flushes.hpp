// A scope, opened inside one job of the database owner, in which the file
// store's `commit` answers once its group is written and leaves the flush
// to the store's `flush_ticket()`: for a synchronisation step that writes
// the branch while it holds back the session's calls, and waits for the
// flush once it has let them go, so that they go on meanwhile and share
// it. A scope belongs to its thread (a job runs on one), and scopes nest.
#pragma once

#include <utility>

namespace tessoradb::runtime {

class DeferredStoreFlushes {
 public:
  DeferredStoreFlushes() noexcept : outer_(std::exchange(active_, true)) {}
  ~DeferredStoreFlushes() { active_ = outer_; }
  DeferredStoreFlushes(const DeferredStoreFlushes&) = delete;
  DeferredStoreFlushes& operator=(const DeferredStoreFlushes&) = delete;

  // Whether a scope is open on the calling thread.
  static bool active() noexcept { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool outer_;
};

}  // namespace tessoradb::runtime
