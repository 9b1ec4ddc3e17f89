// Small owned states for the owner tests, with a journal shared with the test
// so that what ran, and where, stays visible after an owner ended.
#pragma once

#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/owner/owner_client.hpp"

namespace tessoradb::runtime::owner_test {

class Journal {
 public:
  void add(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }
  bool contains(const std::string& entry) const {
    const std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e == entry) return true;
    }
    return false;
  }
  void set_dropped_on(std::thread::id id) {
    const std::lock_guard lock(mutex_);
    dropped_on_ = id;
  }
  std::thread::id dropped_on() const {
    const std::lock_guard lock(mutex_);
    return dropped_on_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::thread::id dropped_on_;
};

// The owned state: a counter, a journal, and an optional latch counted down
// when the state is dropped. Its close writes "close" and returns
// `close_result`.
struct CounterState {
  std::shared_ptr<Journal> journal;
  std::shared_ptr<std::latch> on_drop;
  std::uint64_t counter = 0;
  Result<void> close_result;
  // When set, the close runs it (after writing "close") and returns its result.
  std::function<Result<void>()> close_hook;

  explicit CounterState(std::shared_ptr<Journal> j, std::shared_ptr<std::latch> drop = nullptr)
      : journal(std::move(j)), on_drop(std::move(drop)) {}
  CounterState(CounterState&& other) noexcept
      : journal(std::move(other.journal)),
        on_drop(std::move(other.on_drop)),
        counter(other.counter),
        close_result(std::move(other.close_result)),
        close_hook(std::move(other.close_hook)) {}
  CounterState& operator=(CounterState&&) = delete;
  ~CounterState() {
    if (!journal) return;
    journal->add("dropped");
    journal->set_dropped_on(std::this_thread::get_id());
    if (on_drop) on_drop->count_down();
  }

  Result<void> close() {
    journal->add("close");
    if (close_hook) return close_hook();
    return close_result;
  }
};

// An operation that writes `entry` to the journal and replies it.
inline auto note(std::shared_ptr<Journal> journal, std::string entry) {
  return [journal = std::move(journal),
          entry = std::move(entry)](CounterState&) -> Result<std::string> {
    journal->add(entry);
    return entry;
  };
}

// Runs `body` on new threads, one after another, until one of them is handed
// `ended` as its std::thread::id (the C library gives an ended thread's id to
// the next thread it creates, usually the very next one) or `attempts`
// threads ran. Returns whether one was; `body` ran on every thread either
// way.
inline bool run_on_threads_until_id_returns(std::thread::id ended, int attempts,
                                            const std::function<void()>& body) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    bool returned = false;
    std::thread([&] {
      returned = std::this_thread::get_id() == ended;
      body();
    }).join();
    if (returned) return true;
  }
  return false;
}

// Submits to its owner when destroyed and writes down how that went: the way
// to catch a queue that destroys jobs while it holds its own lock.
class SubmitsWhenDestroyed {
 public:
  SubmitsWhenDestroyed(OwnerClient<CounterState> client, std::shared_ptr<Journal> journal)
      : client_(std::move(client)), journal_(std::move(journal)) {}
  ~SubmitsWhenDestroyed() {
    // On the owner thread only maintenance goes through to the queue.
    std::string outcome = "accepted";
    if (client_.is_owner()) {
      auto submitted = client_.submit_maintenance([](CounterState&) {});
      if (!submitted) outcome = submitted.error().message();
    } else {
      auto submitted = client_.submit_fence();
      if (!submitted) outcome = submitted.error().message();
    }
    journal_->add("destructor submit: " + outcome);
  }

 private:
  OwnerClient<CounterState> client_;
  std::shared_ptr<Journal> journal_;
};

}  // namespace tessoradb::runtime::owner_test
