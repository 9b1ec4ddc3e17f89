// Host-driven upload attempts: the requests handed out under the policy's
// limit, which failure `finish` reports, the misuse refusals, and the
// policy's start and reset around each attempt.
#include "runtime/sync/promise_upload_attempt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

// Yields `count` objects numbered from 0; fails at `fail_at` if given.
class NumberedSource final : public ImmutableObjectSource {
 public:
  // The failure point counts objects already yielded: with 4, objects 0 to 3 come out and the next
  // call fails.
  explicit NumberedSource(std::uint64_t count, std::optional<std::uint64_t> fail_at = std::nullopt)
      : count_(count), fail_at_(fail_at) {}

  Result<std::optional<ImmutableObject>> next_object() override {
    // Tested before the end of the source, so a failure point equal to the count gives an error
    // instead of a normal end. The counter does not advance, so asking again fails again.
    if (fail_at_ && yielded_ == *fail_at_) return fail(ErrorKind::Integrity, "source broke");
    if (yielded_ == count_) return std::optional<ImmutableObject>();
    const std::uint64_t n = yielded_++;
    return ImmutableObject{BucketKey::parse("objects/" + std::to_string(n)).value(),
                           Bytes{static_cast<std::uint8_t>(n)}};
  }

  std::uint64_t yielded() const { return yielded_; }

 private:
  std::uint64_t count_;
  std::optional<std::uint64_t> fail_at_;
  std::uint64_t yielded_ = 0;
};

// A fixed limit that records its calls.
class RecordingPolicy final : public ConcurrencyPolicy {
 public:
  // All three calls answer with this one limit, so the number of requests out at a time does not
  // depend on the observations.
  explicit RecordingPolicy(std::uint64_t limit) : limit_(limit) {}
  int starts = 0;
  int resets = 0;
  std::vector<TransferObservation> observations;

  Result<std::uint64_t> start() override {
    ++starts;
    return limit_;
  }
  Result<std::uint64_t> observe(const TransferObservation& observation) override {
    observations.push_back(observation);
    return limit_;
  }
  Result<std::uint64_t> reset() override {
    ++resets;
    return limit_;
  }

 private:
  std::uint64_t limit_;
};

class ManualClock final : public MonotonicClock {
 public:
  // Moves only when a test changes it, which makes measured durations exact.
  std::uint64_t now = 100;
  std::uint64_t now_ns() const override { return now; }
};

class PromiseUploads : public ::testing::Test {
 protected:
  PromiseUploads() {
    auto owned = std::make_unique<RecordingPolicy>(2);
    // Taken before ownership moves into the options. The pointer stays usable because the options
    // live as long as the fixture.
    policy_ = owned.get();
    options_ = UploadOptions::with_clock(std::move(owned), 128, 4, clock_).value();
  }

  // Attempts begun here share one policy, so its start and reset counts add up over all the
  // attempts of a test.
  PromiseUploadAttempt begin() { return options_.begin_promise_attempt().value(); }

  static PromiseUploadRequest request(Result<PromiseUploadPoll> poll) {
    EXPECT_TRUE(poll.has_value());
    EXPECT_TRUE(std::holds_alternative<PromiseUploadRequest>(*poll));
    return std::get<PromiseUploadRequest>(std::move(*poll));
  }
  template <class State>
  static bool is(const Result<PromiseUploadPoll>& poll) {
    // An error result matches no state, so this is false for it instead of reading a missing
    // value.
    return poll.has_value() && std::holds_alternative<State>(*poll);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RecordingPolicy* policy_ = nullptr;
  UploadOptions options_;
};

constexpr std::string_view kFinished = "Promise upload attempt already is finished";

TEST_F(PromiseUploads, AnEmptySourceDrainsAtOnce) {
  auto attempt = begin();
  // The policy is started by beginning the attempt, before anything is polled.
  EXPECT_EQ(policy_->starts, 1);
  NumberedSource source(0);
  EXPECT_TRUE(is<PromiseUploadDrained>(attempt.poll(source)));
  TDB_ASSERT_OK(attempt.finish());
  EXPECT_EQ(policy_->resets, 1);
  // Once finished, the attempt refuses finish, poll and abort alike, and the reset count checked
  // below shows that the refused calls leave the policy alone.
  TDB_ASSERT_ERROR(attempt.finish(), ErrorKind::ContractViolation, kFinished);
  TDB_ASSERT_ERROR(attempt.poll(source), ErrorKind::ContractViolation, kFinished);
  TDB_ASSERT_ERROR(attempt.abort(TessoraDbRuntimeError(ErrorKind::Unavailable, "x")),
                   ErrorKind::ContractViolation, kFinished);
  EXPECT_EQ(policy_->resets, 1) << "reset once, also when the attempt is dropped";
}

TEST_F(PromiseUploads, AFixedPolicyOfTwoHandsOutTwoRequestsAtATime) {
  auto attempt = begin();
  NumberedSource source(5);
  const PromiseUploadRequest first = request(attempt.poll(source));
  const PromiseUploadRequest second = request(attempt.poll(source));
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_EQ(first.attempt, attempt.attempt());
  EXPECT_EQ(first.key.str(), "objects/0");
  EXPECT_EQ(first.bytes, Bytes{0});
  EXPECT_TRUE(is<PromiseUploadWaiting>(attempt.poll(source)));
  // The maximum includes requests already handed out: 0 and 1 are active, 2 and 3 are queued, and
  // object 4 stays in the source until one completes.
  EXPECT_EQ(source.yielded(), 4u) << "pulled up to the pending maximum of 4";

  // The duration runs from the poll that handed the request out.
  clock_->now += 250;
  // The second request completes before the first, so completions need not follow the order of
  // handing out. The clock went from 100 to 350, hence 250 ns.
  TDB_ASSERT_OK(attempt.complete(second, {}));
  ASSERT_EQ(policy_->observations.size(), 1u);
  EXPECT_EQ(policy_->observations[0].service_ns(), 250u);
  EXPECT_EQ(policy_->observations[0].outcome(), TransferOutcome::Completed);
  // Both slots allowed by the limit of two were in use when this request completed.
  EXPECT_TRUE(policy_->observations[0].saturated());
  // The first request is still out. The refusal leaves the attempt usable, as the loop below goes
  // on with it.
  TDB_ASSERT_ERROR(attempt.finish(), ErrorKind::ContractViolation,
                   "Promise upload attempt cannot finish with active requests");

  std::vector<std::uint64_t> sequences = {first.sequence, second.sequence};
  std::vector<PromiseUploadRequest> active = {first};
  // Polls until told to wait, then completes the oldest active request to free a slot. With
  // request 0 active, the first poll hands out 2, the next one waits, and completing 0 lets 3 out;
  // the same steps bring out 4 and then the drained state.
  for (;;) {
    auto poll = attempt.poll(source);
    if (is<PromiseUploadRequest>(poll)) {
      active.push_back(request(std::move(poll)));
      sequences.push_back(active.back().sequence);
      // Checks the limit after each new request, not just at the end.
      ASSERT_LE(active.size(), 2u);
    } else if (is<PromiseUploadWaiting>(poll)) {
      TDB_ASSERT_OK(attempt.complete(active.front(), {}));
      active.erase(active.begin());
    } else {
      ASSERT_TRUE(is<PromiseUploadDrained>(poll));
      break;
    }
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // The last request was handed out and completed at clock 350, a difference of zero that is
  // raised to 1.
  EXPECT_EQ(policy_->observations.back().service_ns(), 1u) << "at least 1 ns";
  // Request 4 was the only one left when it completed, below the limit of two.
  EXPECT_FALSE(policy_->observations.back().saturated());
  TDB_ASSERT_OK(attempt.finish());
  EXPECT_EQ(policy_->resets, 1);
}

TEST_F(PromiseUploads, MisusedRequestsChangeNothing) {
  auto attempt = begin();
  auto other = begin();
  // Attempt numbers grow with each begin. Both first requests have sequence 0, so the attempt
  // number is what tells them apart.
  EXPECT_GT(other.attempt(), attempt.attempt());
  NumberedSource source(1);
  NumberedSource other_source(1);
  const PromiseUploadRequest mine = request(attempt.poll(source));
  const PromiseUploadRequest foreign = request(other.poll(other_source));
  TDB_ASSERT_ERROR(attempt.complete(foreign, {}), ErrorKind::ContractViolation,
                   "Promise upload request belongs to another attempt");
  TDB_ASSERT_OK(attempt.complete(mine, {}));
  // The request was already completed, so its late failure is refused; the finish below would
  // report it had it been kept.
  TDB_ASSERT_ERROR(attempt.complete(mine, fail(ErrorKind::Integrity, "late")),
                   ErrorKind::ContractViolation, "Promise upload request is not active");
  EXPECT_TRUE(is<PromiseUploadDrained>(attempt.poll(source)));
  TDB_ASSERT_OK(attempt.finish());  // the refused outcomes were not recorded
  // After finishing, the finished state is reported ahead of the request no longer being active.
  TDB_ASSERT_ERROR(attempt.complete(mine, {}), ErrorKind::ContractViolation, kFinished);
}

TEST_F(PromiseUploads, FinishReportsTheFailureOfTheLowestSequence) {
  struct Case {
    const char* name;
    // Runs against two active requests (0 and 1) of a five-object source.
    std::function<void(PromiseUploadAttempt&, const PromiseUploadRequest&,
                       const PromiseUploadRequest&)>
        script;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"1 fails, then 0",
       [](auto& attempt, auto& zero, auto& one) {
         // The failure of 1 arrives first but must give way to that of 0, so the report follows
         // sequence and not time of arrival.
         TDB_ASSERT_OK(attempt.complete(one, fail(ErrorKind::Unavailable, "one")));
         TDB_ASSERT_OK(attempt.complete(zero, fail(ErrorKind::Integrity, "zero")));
       },
       "zero"},
      {"0 fails, then 1",
       [](auto& attempt, auto& zero, auto& one) {
         TDB_ASSERT_OK(attempt.complete(zero, fail(ErrorKind::Integrity, "zero")));
         TDB_ASSERT_OK(attempt.complete(one, fail(ErrorKind::Unavailable, "one")));
       },
       "zero"},
      {"abort, then a pulled object fails",
       [](auto& attempt, auto& zero, auto& one) {
         // The abort comes first, yet the later failure of request 1, already handed out, takes
         // precedence over it.
         TDB_ASSERT_OK(attempt.abort(TessoraDbRuntimeError(ErrorKind::Unavailable, "given up")));
         TDB_ASSERT_OK(attempt.complete(zero, {}));
         TDB_ASSERT_OK(attempt.complete(one, fail(ErrorKind::Integrity, "one")));
       },
       "one"},
      {"abort alone",
       [](auto& attempt, auto& zero, auto& one) {
         // Requests already out can still complete after an abort. Their success does not clear
         // it, so finish reports the abort's own error.
         TDB_ASSERT_OK(attempt.abort(TessoraDbRuntimeError(ErrorKind::Unavailable, "given up")));
         TDB_ASSERT_OK(attempt.complete(zero, {}));
         TDB_ASSERT_OK(attempt.complete(one, {}));
       },
       "given up"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto attempt = begin();
    NumberedSource source(5);
    const PromiseUploadRequest zero = request(attempt.poll(source));
    const PromiseUploadRequest one = request(attempt.poll(source));
    row.script(attempt, zero, one);
    // Objects 2 and 3 were pulled but not handed out. After a failure or abort they are given up,
    // so the attempt drains once both active requests are settled.
    EXPECT_TRUE(is<PromiseUploadDrained>(attempt.poll(source))) << "nothing more is handed out";
    auto finished = attempt.finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message(), row.reported);
  }
}

TEST_F(PromiseUploads, ASourceErrorStopsTheRequestsAndIsReportedByFinish) {
  auto attempt = begin();
  // The first poll can pull objects 0 to 3 up to the maximum of 4. Completing 0 makes room for one
  // more, and that pull meets the error.
  NumberedSource source(9, /*fail_at=*/4);
  const PromiseUploadRequest zero = request(attempt.poll(source));
  const PromiseUploadRequest one = request(attempt.poll(source));
  TDB_ASSERT_OK(attempt.complete(zero, {}));
  EXPECT_TRUE(is<PromiseUploadWaiting>(attempt.poll(source)))
      << "the refill met the error: objects 2 and 3 are never handed out";
  // A known source error does not let the attempt finish early; request 1 must be completed first.
  TDB_ASSERT_ERROR(attempt.finish(), ErrorKind::ContractViolation,
                   "Promise upload attempt cannot finish with active requests");
  TDB_ASSERT_OK(attempt.complete(one, {}));
  EXPECT_TRUE(is<PromiseUploadDrained>(attempt.poll(source)));
  // The success of request 1 does not hide the source error, which finish returns with its own
  // kind and message.
  TDB_ASSERT_ERROR(attempt.finish(), ErrorKind::Integrity, "source broke");
}

TEST_F(PromiseUploads, FinishingEarlyIsRefusedAndDroppingResetsOnce) {
  {
    auto attempt = begin();
    NumberedSource source(3);
    const PromiseUploadRequest zero = request(attempt.poll(source));
    TDB_ASSERT_OK(attempt.complete(zero, {}));
    // Nothing is active, but objects 1 and 2 have not been uploaded, so this refusal differs from
    // the one for active requests.
    TDB_ASSERT_ERROR(attempt.finish(), ErrorKind::ContractViolation,
                     "Promise upload attempt is not complete");
    // Both the emptied attempt and the new one are destroyed at the end of this block, and only
    // one of them may reset the policy.
    PromiseUploadAttempt moved = std::move(attempt);
    // Neither the refused finish nor the move has reset the policy; that waits for the drop.
    EXPECT_EQ(policy_->resets, 0);
  }
  EXPECT_EQ(policy_->resets, 1) << "the drop reset the policy once";
  EXPECT_EQ(policy_->starts, 1);
}

}  // namespace
}  // namespace tessoradb::runtime
