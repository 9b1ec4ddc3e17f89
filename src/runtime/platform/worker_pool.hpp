// Long-lived named worker threads for work that comes in many small batches
// (the pieces of a key rotation, sixteen at a time). Starting and joining
// threads for every batch costs more than a small batch's work on a busy
// machine; a pool starts each thread once, when it is first needed, and
// keeps it until the pool is destroyed. Jobs handed out together form a
// `Group` whose end the caller awaits, as it would join scoped threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessoradb::runtime::platform {

class WorkerPool {
 public:
  // Jobs whose ends are awaited together. A group may be reused once waited
  // for; destroying it waits too, so no job outlives what it refers to.
  class Group {
   public:
    Group();
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Returns once every job handed out in this group has returned and its
    // captures are destroyed.
    void wait();

   private:
    friend class WorkerPool;
    struct State;
    std::shared_ptr<State> state_;
  };

  // At most `size` (at least 1) threads; thread `n`, from 0, is named
  // `name_prefix` + n, with `alias_prefix` + n for the kernel.
  WorkerPool(std::size_t size, std::string name_prefix, std::string alias_prefix);
  // Lets every job already handed out finish, then joins the threads. Never
  // destroy a pool from one of its own jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `job` to an idle thread, starting one when none is idle and fewer
  // than `size` exist; otherwise it waits for the first thread to come free,
  // in the order jobs were handed out. When the system refuses the thread
  // the job needed, returns its error and drops `job` unrun. `job` must not
  // throw (as with any thread body, an escaping exception ends the process).
  std::expected<void, std::error_code> run(Group& group, std::move_only_function<void()> job);

  std::size_t size() const noexcept { return size_; }

 private:
  struct Queued {
    std::move_only_function<void()> job;
    std::shared_ptr<Group::State> group;
  };

  void serve() noexcept;

  const std::size_t size_;
  const std::string name_prefix_;
  const std::string alias_prefix_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Queued> queue_;           // guarded by mutex_
  std::size_t idle_ = 0;               // guarded by mutex_; threads waiting for a job
  bool stopping_ = false;              // guarded by mutex_
  std::vector<std::thread> threads_;   // guarded by mutex_
};

}  // namespace tessoradb::runtime::platform
