#include "runtime/platform/wait_left_to_caller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessoradb::runtime::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A flush that records its key; key 0 fails.
std::vector<std::uint64_t>& flushed() {
  static thread_local std::vector<std::uint64_t> keys;
  return keys;
}

std::optional<LeftWait::Failure> record_flush(const std::shared_ptr<const void>&,
                                              std::uint64_t key) {
  flushed().push_back(key);
  if (key != 0) return std::nullopt;
  LeftWait::Failure failure;
  failure.code = 7;
  failure.message = "flush failed";
  return failure;
}

LeftWait flush(std::uint64_t key) {
  return LeftWait(std::make_shared<int>(0), key, &record_flush);
}

// A pause comes after the flush whichever was left first, and the scope
// keeps the longer of two pauses.
TEST(WaitLeftToCaller, APauseLeftBesideAFlushIsMadeAfterIt) {
  for (const bool pause_first : {true, false}) {
    flushed().clear();
    WaitLeftToCaller scope;
    WaitLeftToCaller* claimed = WaitLeftToCaller::claim();
    ASSERT_EQ(claimed, &scope);
    if (pause_first) claimed->leave_pause(40ms);
    ASSERT_TRUE(claimed->leave(flush(3)));
    claimed->leave_pause(10ms);
    if (!pause_first) claimed->leave_pause(40ms);
    // A second flush is the caller's own to wait for; a pause alone is not.
    EXPECT_FALSE(claimed->leave(flush(4)));
    claimed->unclaim();

    const LeftWait left = scope.take();
    EXPECT_TRUE(left.pending());
    EXPECT_TRUE(flushed().empty());
    const auto began = Clock::now();
    EXPECT_FALSE(left.wait().has_value());
    EXPECT_GE(Clock::now() - began, 40ms) << "pause first: " << pause_first;
    EXPECT_EQ(flushed(), std::vector<std::uint64_t>{3});
    EXPECT_FALSE(scope.take().pending());
  }
}

// A failed flush is answered at once, without the pause, so the failure is
// not held back for pacing.
TEST(WaitLeftToCaller, AFailedFlushIsAnsweredWithoutThePause) {
  flushed().clear();
  WaitLeftToCaller scope;
  ASSERT_TRUE(scope.leave(flush(0)));
  scope.leave_pause(std::chrono::milliseconds(60'000));
  const auto began = Clock::now();
  const std::optional<LeftWait::Failure> failed = scope.wait();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, 7);
  EXPECT_EQ(failed->message, "flush failed");
  EXPECT_LT(Clock::now() - began, 30s);
}

// A pause alone goes on to a caller further out as a flush does, and is
// made there once, after both scopes' owners let go of their locks.
TEST(WaitLeftToCaller, APauseAloneIsHandedOnToTheCallerFurtherOut) {
  flushed().clear();
  WaitLeftToCaller outer(WaitLeftToCaller::Takes::AlsoFromACallerInside);
  {
    WaitLeftToCaller* const taken_over = WaitLeftToCaller::claim_outer();
    ASSERT_EQ(taken_over, &outer);
    WaitLeftToCaller inner;
    WaitLeftToCaller* const claimed = WaitLeftToCaller::claim();
    ASSERT_EQ(claimed, &inner);
    claimed->leave_pause(30ms);
    claimed->unclaim();
    ASSERT_TRUE(taken_over->leave(inner.take()));
    taken_over->unclaim();
  }
  const LeftWait left = outer.take();
  ASSERT_TRUE(left.pending());
  EXPECT_FALSE(left.waits());
  const auto began = Clock::now();
  EXPECT_FALSE(left.wait().has_value());
  EXPECT_GE(Clock::now() - began, 30ms);
  EXPECT_TRUE(flushed().empty());
}

// Waiting for the flush alone leaves the pause to whoever waits next (a
// caller further out), unless the flush failed: a failure is answered at
// once and no pause follows it.
TEST(WaitLeftToCaller, AFlushWaitedForAloneLeavesThePauseUnlessItFailed) {
  static std::vector<std::chrono::milliseconds> paused;
  testing_hooks::commit_pause.store(
      +[](std::chrono::milliseconds pause) { paused.push_back(pause); });
  for (const std::uint64_t key : {std::uint64_t{3}, std::uint64_t{0}}) {
    SCOPED_TRACE("key " + std::to_string(key));
    flushed().clear();
    paused.clear();
    WaitLeftToCaller scope;
    ASSERT_TRUE(scope.leave(flush(key)));
    scope.leave_pause(25ms);
    LeftWait left = scope.take();
    const std::optional<LeftWait::Failure> failed = left.wait_for_flush();
    EXPECT_EQ(failed.has_value(), key == 0);
    EXPECT_EQ(flushed(), std::vector<std::uint64_t>{key});
    EXPECT_TRUE(paused.empty());
    EXPECT_FALSE(left.waits());
    EXPECT_EQ(left.pending(), key != 0);
    EXPECT_FALSE(left.wait().has_value());
    EXPECT_EQ(flushed(), std::vector<std::uint64_t>{key}) << "the flush was waited for twice";
    EXPECT_EQ(paused, key == 0 ? std::vector<std::chrono::milliseconds>{}
                               : std::vector<std::chrono::milliseconds>{25ms});
  }
  testing_hooks::commit_pause.store(nullptr);
}

}  // namespace
}  // namespace tessoradb::runtime::platform
