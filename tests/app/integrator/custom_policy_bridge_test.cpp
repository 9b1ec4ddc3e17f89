/*
 * Drives a custom concurrency policy through the C function table that CustomPolicyBridge makes
 * for it, the way the runtime would. Each test wraps a policy in a bridge, takes its table and
 * calls the entries with the table's context. The tests then check the status, the limit and the
 * error message. Scripted policies answer, fail or throw, which shows what crosses the boundary in
 * each case. The last test lets many threads fail at once and reads the lent messages again while
 * the bridge is still alive.
 */
#include "app/integrator/custom_policy_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator::custom_policy_bridge_test {
namespace {

// The defaults match a valid quiet observation, so tests also check the observed count or a
// distinctive duration to tell a recorded call from none.
struct SeenObservation {
  std::uint64_t duration_ns = 0;
  TransferOutcome outcome = TransferOutcome::Completed;
  bool backlog = false;
};

// Answers from a script; records what observe was given.
class ScriptedPolicy final : public CustomConcurrencyPolicy {
 public:
  enum class Mode { Limit, FailText, Throw };
  explicit ScriptedPolicy(Mode mode) : mode_(mode) {}

  Answer start() override { return answer(); }
  Answer observe(std::uint64_t duration_ns, TransferOutcome outcome, bool backlog) override {
    // Counting and recording come before the answer, so calls that go on to fail or throw are
    // noted too.
    ++observed;
    seen = {duration_ns, outcome, backlog};
    return answer();
  }
  Answer reset() override { return answer(); }

  int observed = 0;
  SeenObservation seen;

 private:
  Answer answer() {
    switch (mode_) {
      case Mode::Limit: return 12;
      case Mode::FailText: return std::unexpected(std::string("policy says no"));
      case Mode::Throw: throw std::runtime_error("the policy's own bug");
    }
    // Each mode returns or throws inside the switch; this line is there for a value outside the
    // enum.
    return 0;
  }
  Mode mode_;
};

// Mind the order: backlog comes before outcome here, the reverse of the policy's own observe. Both
// are plain 32-bit integers, so swapped arguments would still compile. The backlog travels in the
// field named saturated.
TessoraDbRuntimeTransferObservationV1 observation(std::uint64_t duration, std::uint32_t backlog,
                                                  std::uint32_t outcome) {
  TessoraDbRuntimeTransferObservationV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.duration_ns = duration;
  record.saturated = backlog;
  record.outcome = outcome;
  return record;
}

TessoraDbRuntimeHostErrorV1 host_error() {
  // The braces zero all other fields, so an error the bridge never touches reads as an empty
  // message with both SQLite codes at 0.
  TessoraDbRuntimeHostErrorV1 error{};
  error.size = sizeof(error);
  error.version = 1;
  return error;
}

// The view borrows the message, so it can be read only as long as the storage behind the error
// lasts.
std::string_view message_of(const TessoraDbRuntimeHostErrorV1& error) {
  return {error.message_data, static_cast<std::size_t>(error.message_length)};
}

TEST(CustomPolicyBridgeTest, ObservationsAreCheckedBeforeThePolicyIsAsked) {
  struct Case {
    std::uint32_t backlog;
    std::uint32_t outcome;
    const char* message;
  };
  // Valid outcomes run from 1 to 3, so 0 and 4 lie just outside on either side. The third case
  // pairs a valid outcome with a backlog flag of 2, leaving the flag as the only thing to refuse.
  const Case cases[] = {
      {0, 0, "native transfer outcome is invalid"},
      {1, 4, "native transfer outcome is invalid"},
      {2, 1, "native transfer backlog flag is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The test keeps its own share of the policy, so it can look inside after the bridge has used
    // it.
    auto policy = std::make_shared<ScriptedPolicy>(ScriptedPolicy::Mode::Limit);
    CustomPolicyBridge bridge(policy);
    auto table = bridge.table();
    auto record = observation(5, c.backlog, c.outcome);
    auto error = host_error();
    // A refused call must leave the limit alone. 99 is a value the scripted policy never answers,
    // so any write would show.
    std::uint64_t limit = 99;
    EXPECT_EQ(table.observe(table.context, &record, &limit, &error), 1);
    EXPECT_EQ(message_of(error), c.message);
    EXPECT_EQ(limit, 99u);
    EXPECT_EQ(policy->observed, 0);
  }
}

TEST(CustomPolicyBridgeTest, ObserveHandsThePolicyTheDurationOutcomeAndBacklog) {
  struct Case {
    std::uint32_t backlog;
    std::uint32_t outcome;
    TransferOutcome expected;
  };
  const Case cases[] = {{0, 1, TransferOutcome::Completed},
                        {1, 2, TransferOutcome::Unavailable},
                        {0, 3, TransferOutcome::Failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    auto policy = std::make_shared<ScriptedPolicy>(ScriptedPolicy::Mode::Limit);
    CustomPolicyBridge bridge(policy);
    auto table = bridge.table();
    auto record = observation(1234, c.backlog, c.outcome);
    auto error = host_error();
    std::uint64_t limit = 0;
    EXPECT_EQ(table.observe(table.context, &record, &limit, &error), 0);
    // The limit began at 0, so 12 proves that the policy's answer was written through the pointer.
    EXPECT_EQ(limit, 12u);
    EXPECT_EQ(policy->seen.duration_ns, 1234u);
    EXPECT_EQ(policy->seen.outcome, c.expected);
    EXPECT_EQ(policy->seen.backlog, c.backlog == 1);
  }
}

TEST(CustomPolicyBridgeTest, EveryCallbackReportsFailuresAndContainsExceptions) {
  struct Case {
    ScriptedPolicy::Mode mode;
    std::int32_t status;
    const char* message;
  };
  // A failure text is passed on word for word, whereas an exception is replaced by a fixed message
  // and its own text does not appear.
  const Case cases[] = {
      {ScriptedPolicy::Mode::Limit, 0, ""},
      {ScriptedPolicy::Mode::FailText, 1, "policy says no"},
      {ScriptedPolicy::Mode::Throw, 1, "custom concurrency policy panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto policy = std::make_shared<ScriptedPolicy>(c.mode);
    CustomPolicyBridge bridge(policy);
    auto table = bridge.table();
    auto record = observation(1, 0, 1);
    // The same script runs through start, observe and reset in turn. Each call gets a new error
    // and limit, so nothing can carry over from the one before.
    for (int which = 0; which < 3; ++which) {
      SCOPED_TRACE(which);
      auto error = host_error();
      std::uint64_t limit = 0;
      const std::int32_t status = which == 0 ? table.start(table.context, &limit, &error)
                                  : which == 1
                                      ? table.observe(table.context, &record, &limit, &error)
                                      : table.reset(table.context, &limit, &error);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(message_of(error), c.message);
      EXPECT_EQ(error.sqlite_primary_code, 0);
      EXPECT_EQ(error.sqlite_extended_code, 0);
      if (status == 0) {
        EXPECT_EQ(limit, 12u);
      }
    }
    // After three calls the bridge still reports the latest failure text, or an empty one if none
    // of them failed.
    EXPECT_EQ(bridge.last_message(), c.message);
  }
}

// Fails every observation with a text of its own per call.
class FailingEveryObservation final : public CustomConcurrencyPolicy {
 public:
  Answer start() override { return 16; }
  // Putting the duration into the text makes each message unique, and its length forces a heap
  // allocation, so reused or freed storage would not go unnoticed.
  Answer observe(std::uint64_t duration_ns, TransferOutcome, bool) override {
    return std::unexpected(
        runtime::format_message("observation {} refused by a policy with a long enough text to "
                                "live outside any small-string buffer",
                                duration_ns));
  }
  Answer reset() override { return 16; }
};

// Transfer threads fail at once: every message handed out must still read as
// the text of its own failure when the runtime copies it, however many other
// failures came after it.
TEST(CustomPolicyBridgeTest, ConcurrentFailuresEachKeepTheirWholeMessage) {
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 200;
  CustomPolicyBridge bridge(std::make_shared<FailingEveryObservation>());
  const auto table = bridge.table();
  // Holds the lent pointer beside a copy made at once, so the two can be compared after all
  // threads are done.
  struct Handed {
    const char* data;
    std::size_t length;
    std::string expected;
  };
  // One list per thread, created up front. Each thread appends to its own list only, so no lock is
  // needed.
  std::vector<std::vector<Handed>> handed(kThreads);
  std::barrier start_together(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds each thread until all sixteen have arrived, so that their failures overlap.
      start_together.arrive_and_wait();
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Gives each call a number of its own: thread 3, call 7 has 3 × 200 + 7 = 607.
        const std::uint64_t id = static_cast<std::uint64_t>(t) * kCallsPerThread + i;
        auto record = observation(id, 1, 3);
        auto error = host_error();
        std::uint64_t limit = 0;
        // A call with another status is skipped here and noticed later, when its thread's list
        // falls short of 200.
        if (table.observe(table.context, &record, &limit, &error) != 1) continue;
        // Copy now, as the runtime does on return, and keep the pointer to
        // read again once every other thread has failed too.
        std::string copied(error.message_data, error.message_length);
        // "observation " is 12 characters long, so the number has to begin at 12. Looking for 7 in
        // a message about 17 would find it at 13 and fail.
        EXPECT_EQ(copied.find(std::to_string(id) + " refused"), 12u) << copied;
        handed[t].push_back({error.message_data, static_cast<std::size_t>(error.message_length),
                             std::move(copied)});
      }
    });
  }
  // Joining first means that all 3,200 failures have happened before any kept pointer is read
  // again.
  for (auto& thread : threads) thread.join();
  for (const auto& per_thread : handed) {
    ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kCallsPerThread));
    for (const auto& h : per_thread) {
      // The assertion ends the test at the first message that changed, instead of reporting
      // thousands.
      ASSERT_EQ(std::string_view(h.data, h.length), h.expected);
    }
  }
}

}  // namespace
}  // namespace tessoradb::app::integrator::custom_policy_bridge_test
