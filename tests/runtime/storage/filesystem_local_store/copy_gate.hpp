// Holds a file store's compaction copy at chosen calls on the compaction
// file, so that tests can land commits beside a copy at a known step.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/file_system.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"

namespace tessoradb::test {

inline constexpr std::string_view kCompactionThread = "tessoradb_runtime-local-compaction";
inline const std::string kCompactionFile(runtime::local_codec::kCompactionFileName);

// Holds the compaction copy at chosen calls on the compaction file (by
// default its first write) until each is released in turn. With `fault`,
// every call of the file system is first offered to it: a call it fails is
// not held, and wakes whoever waits for a hold, since the copy may then
// never reach it.
class CopyGate {
 public:
  explicit CopyGate(FaultInjectingFileSystem& faults, FaultOp op = FaultOp::Write,
                    std::vector<std::size_t> holds = {1},
                    std::function<std::optional<int>()> fault = {})
      : faults_(faults),
        state_(std::make_shared<State>(op, std::move(holds), std::move(fault))) {
    // The hook owns the gate's state: a copy thread still inside it, or one
    // that picked it up just before the gate went, finds it released, never
    // freed.
    faults.before_every_call(
        [state = state_](FaultOp call_op, const runtime::platform::Path& path) -> std::optional<int> {
          if (state->fault) {
            if (std::optional<int> failed = state->fault()) {
              const std::lock_guard lock(state->mutex);
              state->failing = true;
              state->changed.notify_all();
              return failed;
            }
          }
          if (call_op != state->op || !path.native().ends_with(kCompactionFile)) return std::nullopt;
          std::unique_lock lock(state->mutex);
          const std::size_t call = ++state->calls;
          if (std::find(state->holds.begin(), state->holds.end(), call) == state->holds.end()) {
            return std::nullopt;
          }
          state->held = call;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->released >= call; });
          return std::nullopt;
        });
  }
  CopyGate(const CopyGate&) = delete;
  CopyGate& operator=(const CopyGate&) = delete;
  ~CopyGate() {
    faults_.before_every_call({});
    release_all();
  }

  // Waits until the copy is held at the `nth` hold (or a call failed).
  void wait_until_held(std::size_t nth = 1) {
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return state_->failing || state_->held == state_->holds.at(nth - 1);
    }));
  }
  // Lets the copy go on past the `nth` hold and every earlier one.
  void release(std::size_t nth = 1) {
    const std::lock_guard lock(state_->mutex);
    state_->released = state_->holds.at(nth - 1);
    state_->changed.notify_all();
  }
  void release_all() {
    const std::lock_guard lock(state_->mutex);
    state_->released = std::numeric_limits<std::size_t>::max();
    state_->changed.notify_all();
  }

 private:
  struct State {
    State(FaultOp held_op, std::vector<std::size_t> held_calls,
          std::function<std::optional<int>()> failing_call)
        : op(held_op), holds(std::move(held_calls)), fault(std::move(failing_call)) {}
    const FaultOp op;
    const std::vector<std::size_t> holds;
    const std::function<std::optional<int>()> fault;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t calls = 0;
    std::size_t held = 0;
    std::size_t released = 0;
    bool failing = false;
  };

  FaultInjectingFileSystem& faults_;
  std::shared_ptr<State> state_;
};

}  // namespace tessoradb::test
