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
      : op_(op), holds_(std::move(holds)), fault_(std::move(fault)) {
    faults.before_every_call(
        [this](FaultOp call_op, const runtime::platform::Path& path) -> std::optional<int> {
          if (fault_) {
            if (std::optional<int> failed = fault_()) {
              const std::lock_guard lock(mutex_);
              failing_ = true;
              changed_.notify_all();
              return failed;
            }
          }
          if (call_op != op_ || !path.native().ends_with(kCompactionFile)) return std::nullopt;
          std::unique_lock lock(mutex_);
          const std::size_t call = ++calls_;
          if (std::find(holds_.begin(), holds_.end(), call) == holds_.end()) return std::nullopt;
          held_ = call;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_ >= call; });
          return std::nullopt;
        });
  }
  // Waits until the copy is held at the `nth` hold (or a call failed).
  void wait_until_held(std::size_t nth = 1) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return failing_ || held_ == holds_.at(nth - 1); }));
  }
  // Lets the copy go on past the `nth` hold and every earlier one.
  void release(std::size_t nth = 1) {
    const std::lock_guard lock(mutex_);
    released_ = holds_.at(nth - 1);
    changed_.notify_all();
  }
  void release_all() {
    const std::lock_guard lock(mutex_);
    released_ = std::numeric_limits<std::size_t>::max();
    changed_.notify_all();
  }

 private:
  const FaultOp op_;
  const std::vector<std::size_t> holds_;
  const std::function<std::optional<int>()> fault_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::size_t held_ = 0;
  std::size_t released_ = 0;
  bool failing_ = false;
};

}  // namespace tessoradb::test
