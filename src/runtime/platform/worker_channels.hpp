// The two first-in-first-out channels between a coordinating thread and its
// pool of workers. Both are unbounded, so a sender never blocks; what bounds
// them is the coordinator, which never has more work out than it allows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tessoradb::runtime::platform {

// Coordinator to workers, the receiving end shared by every worker. Closing
// it lets the workers drain what was sent and then end.
template <class Work>
class WorkChannel {
 public:
  // False once closed.
  bool send(Work work) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks for the next work; none once closed and empty.
  std::optional<Work> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    return work;
  }

  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> queue_;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
};

// Workers back to the coordinator. It disconnects once every sender has gone
// (or the channel was broken) and nothing is left to receive, so the
// coordinator never waits for a completion that cannot come.
template <class Completion>
class CompletionChannel {
 public:
  void add_sender() {
    const std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    {
      const std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_all();
  }

  // False once the receiver is gone.
  bool send(Completion completion) {
    {
      const std::lock_guard lock(mutex_);
      if (!receiver_) return false;
      queue_.push_back(std::move(completion));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks for the next completion; none once disconnected.
  std::optional<Completion> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0 || broken_; });
    if (queue_.empty()) return std::nullopt;
    Completion completion = std::move(queue_.front());
    queue_.pop_front();
    return completion;
  }

  // A worker lost: completions it owed will never come, so the receiver
  // must not wait for the other workers to end.
  void break_channel() {
    {
      const std::lock_guard lock(mutex_);
      broken_ = true;
    }
    ready_.notify_all();
  }

  void drop_receiver() {
    const std::lock_guard lock(mutex_);
    receiver_ = false;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Completion> queue_;  // guarded by mutex_
  std::size_t senders_ = 0;       // guarded by mutex_
  bool receiver_ = true;          // guarded by mutex_
  bool broken_ = false;           // guarded by mutex_
};

}  // namespace tessoradb::runtime::platform
