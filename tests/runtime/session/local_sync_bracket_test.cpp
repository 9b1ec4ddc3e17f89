#include "runtime/session/local_sync_bracket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

// What each connection answers when asked whether it is quiescent.
enum class Answer { Quiescent, InTransaction, BracketOpen };

// The probes of a few connections, shared with their owner threads: who
// was asked, and on which thread.
class Probes {
 public:
  explicit Probes(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  Result<void> ask(std::size_t index) {
    {
      const std::lock_guard lock(mutex_);
      asked_on_[index] = std::this_thread::get_id();
    }
    changed_.notify_all();
    switch (answers_[index]) {
      case Answer::Quiescent:
        return {};
      case Answer::InTransaction:
        return std::unexpected(TessoraDbRuntimeError(ErrorKind::ContractViolation,
                                                     "in transaction " + std::to_string(index)));
      case Answer::BracketOpen:
        return std::unexpected(TessoraDbRuntimeError(ErrorKind::ContractViolation,
                                                     "bracket open " + std::to_string(index)));
    }
    return {};
  }

  // Waits until `count` connections were asked; false when they were not
  // within a bound that only keeps a broken drain from hanging the test.
  bool wait_until_asked(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return asked_on_.size() >= count; });
  }
  std::map<std::size_t, std::thread::id> asked_on() const {
    const std::lock_guard lock(mutex_);
    return asked_on_;
  }

 private:
  const std::vector<Answer> answers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, std::thread::id> asked_on_;
};

struct ProbedState {
  std::shared_ptr<Probes> probes;
  std::size_t index;
  Result<void> close() { return {}; }
  Result<void> require_quiescent() { return probes->ask(index); }
};

using Owner = ConnectionOwnerInner<ProbedState>;

// Waits until `owner` has parked once (its state lent to this thread for a
// call that does nothing): a spawned owner reaches its first wait on its
// own schedule, and a loaded machine may run the caller first.
bool await_parked(const Owner& owner) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto nothing = [](ProbedState&) -> Result<void> { return {}; };
  while (!owner.client().try_here_when_idle(nothing)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<std::shared_ptr<Owner>> spawn_owners(const std::shared_ptr<Probes>& probes,
                                                 std::size_t count) {
  std::vector<std::shared_ptr<Owner>> owners;
  for (std::size_t index = 0; index < count; ++index) {
    auto owner = Owner::spawn(
        [probes, index](const OwnerClient<ProbedState>&) -> Result<ProbedState> {
          return ProbedState{probes, index};
        },
        nullptr);
    if (!owner) throw std::runtime_error(owner.error().message());
    owners.push_back(std::move(*owner));
  }
  return owners;
}

TEST(DrainConnections, AsksIdleOwnersHereAndDoesNotWaitForABusyOneBeforeAskingTheRest) {
  auto probes = std::make_shared<Probes>(
      std::vector<Answer>{Answer::Quiescent, Answer::Quiescent, Answer::Quiescent});
  const auto owners = spawn_owners(probes, 3);
  ASSERT_TRUE(await_parked(*owners[1]) && await_parked(*owners[2]));
  // The first owner is busy with a job that ends only once the other two
  // were asked: a drain that waited for it before asking them would leave
  // it waiting.
  std::thread::id first_owner_thread;
  auto busy = owners[0]->client().submit([&](ProbedState&) -> Result<bool> {
    first_owner_thread = std::this_thread::get_id();
    return probes->wait_until_asked(2);
  });
  ASSERT_TRUE(busy.has_value());
  TDB_ASSERT_OK(drain_connections(owners));
  auto others_asked_first = std::move(*busy).wait();
  ASSERT_TRUE(others_asked_first.has_value());
  EXPECT_TRUE(*others_asked_first);
  // The busy owner answered behind its work; the idle ones on this thread,
  // without a hand-off.
  const auto asked_on = probes->asked_on();
  ASSERT_EQ(asked_on.size(), 3u);
  EXPECT_EQ(asked_on.at(0), first_owner_thread);
  EXPECT_EQ(asked_on.at(1), std::this_thread::get_id());
  EXPECT_EQ(asked_on.at(2), std::this_thread::get_id());
}

TEST(DrainConnections, AnswersTheFailureAnOwnerAtATimeWouldOnceEveryProbeEnded) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    // Owners closed before the drain.
    std::vector<std::size_t> closed;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"every connection quiescent", {Answer::Quiescent, Answer::Quiescent, Answer::Quiescent},
       {}, std::nullopt},
      {"the first refusal in registration order",
       {Answer::Quiescent, Answer::BracketOpen, Answer::InTransaction}, {}, "bracket open 1"},
      {"a closed owner before any refusal",
       {Answer::InTransaction, Answer::Quiescent, Answer::Quiescent}, {2}, "local owner is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probes = std::make_shared<Probes>(c.answers);
    const auto owners = spawn_owners(probes, c.answers.size());
    for (std::size_t index : c.closed) TDB_ASSERT_OK(owners[index]->close_unchecked());
    auto drained = drain_connections(owners);
    if (c.failure) {
      ASSERT_FALSE(drained.has_value());
      EXPECT_EQ(drained.error().message(), *c.failure);
    } else {
      EXPECT_TRUE(drained.has_value()) << drained.error().message();
    }
    // Every open owner had been asked by the time the drain returned.
    EXPECT_EQ(probes->asked_on().size(), c.answers.size() - c.closed.size());
  }
}

// Under a barrier letting reads pass, a drain does not wait for an owner
// busy with nothing but a read past the barrier on a connection its last
// call left quiescent; it still waits, and asks, in every other case.
TEST(DrainConnections, PassesAnOwnerBusyOnlyWithAReadPastTheBarrierOnAQuiescentConnection) {
  struct Case {
    std::string name;
    // What the connection answers: after its last ordinary call, and to
    // the drain's probe.
    Answer answer;
    // Whether the drain may count a read past the barrier as quiescent.
    bool reading_counts_quiescent;
    // Whether a maintenance job is queued behind the read.
    bool maintenance_queued;
    // Whether the drain returns while the read still runs.
    bool passes_the_read;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"quiescent, reading", Answer::Quiescent, true, false, true, std::nullopt},
      {"left inside a transaction", Answer::InTransaction, true, false, false, "in transaction 0"},
      {"a bracket that asks every owner", Answer::Quiescent, false, false, false, std::nullopt},
      {"maintenance queued behind the read", Answer::Quiescent, true, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probes = std::make_shared<Probes>(std::vector<Answer>{c.answer});
    const auto gate = SessionAdmission::create();
    auto spawned = Owner::spawn(
        [probes](const OwnerClient<ProbedState>&) -> Result<ProbedState> {
          return ProbedState{probes, 0};
        },
        gate);
    ASSERT_TRUE(spawned.has_value());
    const std::vector<std::shared_ptr<Owner>> owners{*spawned};
    // An ordinary call notes what the connection was left as.
    TDB_ASSERT_OK(owners[0]->call([](ProbedState&) -> Result<void> { return {}; }));

    auto barrier = gate->begin_barrier_letting_reads_pass();
    ASSERT_TRUE(barrier.has_value());
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool drained = false;
    bool drained_while_reading = false;
    // The read lasts until the drain returned, or 300 ms for a drain that
    // waits for it (which then returns only after it).
    std::thread reader([&] {
      auto read = [&](ProbedState&) -> Result<std::optional<int>> {
        std::unique_lock lock(mutex);
        reading = true;
        changed.notify_all();
        drained_while_reading =
            changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return drained; });
        return std::optional<int>(1);
      };
      auto ordinary = [](ProbedState&) -> Result<int> { return 2; };
      auto answer = owners[0]->call_as_read(read, ordinary);
      EXPECT_TRUE(answer.has_value() && *answer == 1);
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reading; }));
    }
    std::optional<Result<OwnerTicket<void>>> maintenance;
    if (c.maintenance_queued) {
      maintenance.emplace(owners[0]->client().submit(
          [](ProbedState&) -> Result<void> { return {}; }, OwnerLane::Maintenance));
      ASSERT_TRUE(maintenance->has_value());
    }
    auto result = drain_connections(owners, c.reading_counts_quiescent);
    {
      const std::lock_guard lock(mutex);
      drained = true;
    }
    changed.notify_all();
    reader.join();
    if (maintenance) TDB_ASSERT_OK(std::move(**maintenance).wait());
    EXPECT_EQ(drained_while_reading, c.passes_the_read);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.failure);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
    barrier->release();
  }
}

}  // namespace
}  // namespace tessoradb::runtime
