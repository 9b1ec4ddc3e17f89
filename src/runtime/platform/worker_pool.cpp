#include "runtime/platform/worker_pool.hpp"

#include <algorithm>
#include <utility>

#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime::platform {

struct WorkerPool::Group::State {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t pending = 0;  // guarded by mutex

  void add() {
    const std::lock_guard lock(mutex);
    ++pending;
  }

  // Notifies under the lock: the waiter cannot return, and so cannot end
  // the caller's frame, before this thread is done with the state.
  void finish() {
    const std::lock_guard lock(mutex);
    if (--pending == 0) done.notify_all();
  }
};

WorkerPool::Group::Group() : state_(std::make_shared<State>()) {}

WorkerPool::Group::~Group() {
  wait();
}

void WorkerPool::Group::wait() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->pending == 0; });
}

WorkerPool::WorkerPool(std::size_t size, std::string name_prefix, std::string alias_prefix)
    : size_(std::max<std::size_t>(size, 1)),
      name_prefix_(std::move(name_prefix)),
      alias_prefix_(std::move(alias_prefix)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

std::expected<void, std::error_code> WorkerPool::run(Group& group,
                                                     std::move_only_function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    // Idle threads not yet claimed by queued jobs.
    if (idle_ <= queue_.size() && threads_.size() < size_) {
      const std::string n = std::to_string(threads_.size());
      auto started = start_named_thread({name_prefix_ + n, alias_prefix_ + n},
                                        [this] { serve(); });
      if (!started) return std::unexpected(started.error());
      threads_.push_back(std::move(*started));
    }
    queue_.push_back({std::move(job), group.state_});
    group.state_->add();
  }
  ready_.notify_one();
  return {};
}

void WorkerPool::serve() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    next.job();
    next.job = nullptr;  // captures go before the group hears of the end
    next.group->finish();
    lock.lock();
  }
}

}  // namespace tessoradb::runtime::platform
