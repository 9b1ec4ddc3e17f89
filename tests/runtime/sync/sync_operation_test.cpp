// Sync operations: the step protocol and its refusals, and whole syncs of two
// clients over one bucket directory, each step run as a work item.
#include "runtime/sync/sync_operation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/published_objects.hpp"
#include "support/scratch_directory.hpp"
#include "sync_clients.hpp"

namespace tessoradb::runtime::test_sync {
namespace {

// Hands back the error of a refused call. An unexpected success is recorded as a test failure and
// replaced by a made-up error, so the caller's comparisons can go on without reading an error that
// is not there.
template <class T>
TessoraDbRuntimeError error_of(const Result<T>& result) {
  EXPECT_FALSE(result);
  if (result) return TessoraDbRuntimeError(ErrorKind::InternalFailure, "unexpected success");
  return result.error();
}

// An empty return value means that the operation completed with nothing published, so a pending
// operation has to throw here; returning nullopt for it would make the two look the same.
std::optional<PublicationOutcome> final_outcome(const SyncOperation& operation) {
  const SyncPoll poll = operation.poll();
  const auto* completed = std::get_if<SyncCompleted>(&poll);
  if (completed == nullptr) throw std::runtime_error("operation is still pending");
  return completed->outcome;
}

// Runs the exchange as its work item on a thread of its own while the
// operation is polled, then the completion.
std::optional<PublicationOutcome> drive(SyncOperation& operation, SyncExchangePort& exchange,
                                        LocalSyncPort& local) {
  // The operation's own request is handed back to it, because begin_exchange compares the
  // operation id in the request with its own before it gives out work.
  SyncExchangeWork work = ok(operation.begin_exchange(operation.request()));
  Result<std::optional<PublicationOutcome>> result;
  // The thread uses only work, exchange and result, while this thread polls the operation. The
  // join puts the write to result before the read of it in finish_exchange.
  std::thread exchanger([&] { result = work.execute(exchange); });
  const SyncPoll meanwhile = operation.poll();
  exchanger.join();
  EXPECT_EQ(std::get<SyncPending>(meanwhile).request.operation_id, operation.operation_id());
  const std::optional<PublicationOutcome> outcome =
      ok(operation.finish_exchange(std::move(work), std::move(result)));
  // A finished exchange is not the end: the operation stays pending until the outcome has also
  // been through the completion step on the local side.
  EXPECT_TRUE(std::holds_alternative<SyncPending>(operation.poll()));
  SyncCompletionStart start = ok(operation.begin_completion(operation.request(), outcome));
  // std::get throws if begin_completion answered SyncAlreadyCompleted, so drive works only on an
  // operation that has not completed before.
  const auto& completion = std::get<SyncCompletionWork>(start);
  EXPECT_EQ(ok(operation.finish_completion(completion, completion.execute(local))), outcome);
  return final_outcome(operation);
}

// Gives each test two clients with separate branches that open the same bucket directory, so both
// compete for one remote head.
class SyncOperationTest : public ::testing::Test {
 protected:
  // Declared first so that the directory exists before the clients open it and is destroyed only
  // after they are gone.
  test::ScratchDirectory scratch;
  SyncClient a{scratch / "bucket", "client-a"};
  SyncClient b{scratch / "bucket", "client-b"};
};

TEST_F(SyncOperationTest, TheWinnerAdvancesItsBaseAndTheLoserCompletesWithAConflict) {
  a.commit("a1", {{0, 100}, {1, 200}});
  SyncOperation first = ok(SyncOperation::start(a.port, std::nullopt));
  ASSERT_TRUE(first.request().prepared);
  const auto outcome = drive(first, a.context, a.port);
  ASSERT_TRUE(outcome);
  const auto& published = std::get<PublishedSync>(*outcome);
  EXPECT_EQ(ok(a.branch->base_revision()), published.revision);
  EXPECT_EQ(ok(a.branch->pending_commit_count()), 0u);

  // Client b has not seen the first publication: its sync is prepared on no base at all, while the
  // shared head already names a's revision. That mismatch is what produces the conflict.
  b.commit("b1", {{0, 300}, {1, 301}});
  SyncOperation second = ok(SyncOperation::start(b.port, std::nullopt));
  // Ids come from one counter shared by the whole process, so this equality holds only while
  // nothing else starts an operation between the two.
  EXPECT_EQ(second.operation_id(), first.operation_id() + 1);
  const auto lost = drive(second, b.context, b.port);
  ASSERT_TRUE(lost);
  const auto& conflict = std::get<SyncConflict>(*lost);
  EXPECT_EQ(conflict.remote_revision, published.revision);
  EXPECT_EQ(conflict.reason, "remote head is not the prepared base");
  // Losing changes nothing on b's branch: its base is still unset and its commit still pending, so
  // the commit remains available for a later sync.
  EXPECT_EQ(ok(b.branch->base_revision()), std::nullopt);
  EXPECT_EQ(ok(b.branch->pending_commit_count()), 1u);

  // A completed operation answers its completion again, without work.
  SyncCompletionStart again = ok(second.begin_completion(second.request(), lost));
  EXPECT_EQ(std::get<SyncAlreadyCompleted>(again).outcome, lost);
}

TEST_F(SyncOperationTest, WithNothingToPublishTheExchangeOnlyChecksTheHead) {
  // publish_one also applies the outcome, which leaves no pending commit on the branch; the
  // operation started next therefore has nothing prepared.
  a.publish_one("a1", 100);
  SyncOperation operation = ok(SyncOperation::start(a.port, std::nullopt));
  EXPECT_FALSE(operation.request().prepared);
  EXPECT_EQ(operation.request().debug_string(),
            "SyncExchangeRequest { operation_id: " + std::to_string(operation.operation_id()) +
                ", has_prepared: false }");

  // A failed exchange returns to the inactive form: a new one may begin.
  Head head = *test::read_head(*a.files);
  // The raw bytes are kept because head_swap compares encoded bytes: they are the expected value
  // for the swap to Cleaning and the replacement when the head is put back.
  const Bytes open_head = a.files->head_get().value();
  head.state = HeadState::Cleaning;
  const Bytes cleaning = wire_records::encode_head(head).value();
  // The head is changed through files, the store beneath the scripted bucket, so the exchange
  // context meets the cleaning state as if another party had set it.
  ASSERT_TRUE(a.files->head_swap(open_head, cleaning).value());
  SyncExchangeWork work = ok(operation.begin_exchange(operation.request()));
  auto result = work.execute(a.context);
  const TessoraDbRuntimeError deferred =
      error_of(operation.finish_exchange(std::move(work), std::move(result)));
  EXPECT_EQ(deferred.kind(), ErrorKind::SyncDeferred);
  EXPECT_EQ(deferred.message(), "remote head is in a cleaning tenure");
  EXPECT_EQ(std::get<SyncOperation::AwaitingExchange>(operation.state()).exchange_active, false);
  // Puts the open head back; with the cleaning head still in place, the exchange driven below
  // would be deferred again.
  ASSERT_TRUE(a.files->head_swap(cleaning, open_head).value());

  // publish_one has already stored objects through this bucket, so the counts are cleared to make
  // the zero below speak for the empty exchange alone.
  a.bucket->reset_counts();
  EXPECT_EQ(drive(operation, a.context, a.port), std::nullopt);
  EXPECT_EQ(a.bucket->calls(test::BucketOperation::Put), 0u);
}

TEST_F(SyncOperationTest, AFailedCompletionMayBeginAgain) {
  a.commit("a1", {{0, 100}, {1, 200}});
  SyncOperation operation = ok(SyncOperation::start(a.port, std::nullopt));
  SyncExchangeWork exchange = ok(operation.begin_exchange(operation.request()));
  // Runs the work through the entry that takes a batch writer explicitly, here the context's own,
  // where the other tests use execute.
  auto result = exchange.execute_with_writer(a.context, *a.context.batch_writer());
  const auto outcome = ok(operation.finish_exchange(std::move(exchange), std::move(result)));

  auto start = ok(operation.begin_completion(operation.request(), outcome));
  // The failure is passed in as the result of a completion that was never executed. Nothing
  // reached the local branch, which is why its base is still unset afterwards.
  const TessoraDbRuntimeError busy(ErrorKind::ContractViolation,
                                   "local synchronization requires SQLite autocommit mode");
  EXPECT_EQ(error_of(operation.finish_completion(std::get<SyncCompletionWork>(start),
                                                 std::unexpected(busy))),
            busy);
  EXPECT_EQ(ok(a.branch->base_revision()), std::nullopt);

  // The failed completion left the exchange outcome in place and only ended the active attempt, so
  // the second attempt passes that same outcome and needs no new exchange.
  start = ok(operation.begin_completion(operation.request(), outcome));
  const auto& work = std::get<SyncCompletionWork>(start);
  EXPECT_EQ(ok(operation.finish_completion(work, work.execute(a.port))), outcome);
  EXPECT_EQ(ok(a.branch->base_revision()), std::get<PublishedSync>(*outcome).revision);
}

// A local side that prepares one fixed sync (or nothing) and records what it
// is asked to apply.
class FixedLocalPort final : public LocalSyncPort {
 public:
  // The fixed value is returned on each prepare_sync call, so one port can start several
  // operations that all carry the same prepared sync.
  explicit FixedLocalPort(std::optional<PreparedSync> prepared) : prepared_(std::move(prepared)) {}
  Result<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t> count) override {
    counts.push_back(count);
    return prepared_;
  }
  Result<bool> apply_sync(const PublishedSync& published) override {
    applied.push_back(published);
    return true;
  }
  std::vector<std::optional<std::uint64_t>> counts;
  std::vector<PublishedSync> applied;

 private:
  std::optional<PreparedSync> prepared_;
};

// Two tables cover the refusals. In the first, a call is wrong for the state or the operation and
// must leave the state untouched; in the second, finish_exchange gets an unfitting outcome, which
// is refused but does end the active exchange.
TEST_F(SyncOperationTest, EveryMisuseIsRefusedAndLeavesTheStateAsItWas) {
  a.commit("a1", {{0, 100}, {1, 200}});
  const PreparedSync prepared = a.prepare();
  b.commit("b1", {{0, 300}, {1, 301}});
  // Prepared by the other client from a different commit, so an outcome built from it cannot
  // belong to an operation that carries a's prepared sync.
  const PreparedSync unrelated = b.prepare();
  // The outcomes are built directly from the prepared syncs; no exchange runs, so the protocol is
  // tested apart from any publication.
  const PublicationOutcome published = publication::published(prepared, prepared.plan(), 0);
  const PublicationOutcome conflict = publication::conflict(prepared, std::nullopt, "lost");
  const PublicationOutcome foreign = publication::published(unrelated, unrelated.plan(), 0);
  // Starts from a conflict that fits the prepared sync and changes the base alone, to show that a
  // wrong base is enough for a refusal.
  SyncConflict other_base = std::get<SyncConflict>(conflict);
  other_base.base_revision = Digest::of(std::string_view("another base"));

  // Each step a harness may be driven through before the misuse.
  struct Harness {
    // exchange and completion are set only if make went far enough, so a misuse may dereference
    // them only when its Reached value includes that step.
    SyncOperation operation;
    std::optional<SyncExchangeWork> exchange;
    std::optional<SyncCompletionWork> completion;
    std::optional<PublicationOutcome> outcome;
  };
  // Listed in protocol order. make walks the steps in this order and returns at the one asked for,
  // so a new value needs its own return at the matching place.
  enum class Reached { Awaiting, Exchanging, Finished, Completing, Completed };
  const auto make = [&](bool with_prepared, Reached reached) {
    FixedLocalPort local(with_prepared ? std::optional(prepared) : std::nullopt);
    // The count 7 has no meaning of its own; the check below shows that start passes it to
    // prepare_sync unchanged and asks just once.
    Harness h{ok(SyncOperation::start(local, 7)), {}, {}, {}};
    EXPECT_EQ(local.counts, std::vector<std::optional<std::uint64_t>>{7});
    // Without a prepared sync the outcome stays empty, which is the only kind of outcome such an
    // operation accepts.
    if (with_prepared) h.outcome = published;
    if (reached == Reached::Awaiting) return h;
    h.exchange = ok(h.operation.begin_exchange(h.operation.request()));
    if (reached == Reached::Exchanging) return h;
    // The work is passed as a copy, not moved, so the harness still holds it for the misuse that
    // follows.
    ok(h.operation.finish_exchange(*h.exchange, h.outcome));
    if (reached == Reached::Finished) return h;
    h.completion = std::get<SyncCompletionWork>(
        ok(h.operation.begin_completion(h.operation.request(), h.outcome)));
    if (reached == Reached::Completing) return h;
    // An empty initializer gives a successful result, so the operation completes without the work
    // ever being executed.
    ok(h.operation.finish_completion(*h.completion, {}));
    return h;
  };
  // Changes the id and nothing else, so a refusal can only come from the ownership check. The
  // foreign work built below follows the same idea.
  const auto foreign_request = [](const Harness& h) {
    SyncExchangeRequest request = h.operation.request();
    request.operation_id += 1000;
    return request;
  };
  const auto foreign_exchange = [](const Harness& h) {
    SyncExchangeWork work = *h.exchange;
    work.operation_id += 1000;
    return work;
  };
  // Carries the operation's real id but was not handed out by begin_exchange. It passes the
  // ownership check, so it is the operation's state that must refuse it; stale_completion does the
  // same for the completion step.
  const auto stale_exchange = [](const Harness& h) {
    return SyncExchangeWork{h.operation.request().prepared, h.operation.operation_id()};
  };
  const auto stale_completion = [](const Harness& h) {
    return SyncCompletionWork{h.outcome, h.operation.operation_id()};
  };

  struct Case {
    const char* message;
    bool with_prepared;
    Reached reached;
    // Returns the error instead of checking it, so the loop below can apply the same three checks
    // to each case.
    std::function<TessoraDbRuntimeError(Harness&)> misuse;
  };
  const std::vector<Case> cases{
      {"sync request belongs to another operation", true, Reached::Awaiting,
       [&](Harness& h) { return error_of(h.operation.begin_exchange(foreign_request(h))); }},
      {"sync operation already has an active exchange", true, Reached::Exchanging,
       [&](Harness& h) { return error_of(h.operation.begin_exchange(h.operation.request())); }},
      {"sync operation already has an exchange outcome", true, Reached::Finished,
       [&](Harness& h) { return error_of(h.operation.begin_exchange(h.operation.request())); }},
      {"sync operation already is complete", true, Reached::Completed,
       [&](Harness& h) { return error_of(h.operation.begin_exchange(h.operation.request())); }},
      {"exchange work belongs to another sync operation", true, Reached::Exchanging,
       [&](Harness& h) {
         return error_of(h.operation.finish_exchange(foreign_exchange(h), h.outcome));
       }},
      {"sync operation has no active exchange", true, Reached::Awaiting,
       [&](Harness& h) {
         return error_of(h.operation.finish_exchange(stale_exchange(h), h.outcome));
       }},
      {"sync operation is not awaiting an exchange", true, Reached::Finished,
       [&](Harness& h) {
         return error_of(h.operation.finish_exchange(stale_exchange(h), h.outcome));
       }},
      {"sync request belongs to another operation", true, Reached::Finished,
       [&](Harness& h) {
         return error_of(h.operation.begin_completion(foreign_request(h), h.outcome));
       }},
      {"sync operation has no completed exchange", true, Reached::Exchanging,
       [&](Harness& h) {
         return error_of(h.operation.begin_completion(h.operation.request(), h.outcome));
       }},
      {"sync operation already has an active completion", true, Reached::Completing,
       [&](Harness& h) {
         return error_of(h.operation.begin_completion(h.operation.request(), h.outcome));
       }},
      {"sync operation has a different pending outcome", true, Reached::Finished,
       [&](Harness& h) {
         return error_of(h.operation.begin_completion(h.operation.request(), conflict));
       }},
      {"sync operation has a different pending outcome", true, Reached::Finished,
       [&](Harness& h) {
         // An absent outcome is compared like any other: the operation holds a publication, so
         // nullopt counts as a different outcome and not as one left unspecified.
         return error_of(h.operation.begin_completion(h.operation.request(), std::nullopt));
       }},
      {"sync operation was completed with a different outcome", true, Reached::Completed,
       [&](Harness& h) {
         // Only a differing outcome is refused after completion; repeating the recorded one is
         // answered with SyncAlreadyCompleted, as the first test shows.
         return error_of(h.operation.begin_completion(h.operation.request(), conflict));
       }},
      {"completion work belongs to another sync operation", true, Reached::Completing,
       [&](Harness& h) {
         SyncCompletionWork work = *h.completion;
         work.operation_id += 1000;
         return error_of(h.operation.finish_completion(work, {}));
       }},
      {"sync operation has no active completion", true, Reached::Finished,
       [&](Harness& h) {
         return error_of(h.operation.finish_completion(stale_completion(h), {}));
       }},
      {"sync operation is not awaiting completion", true, Reached::Exchanging,
       [&](Harness& h) {
         return error_of(h.operation.finish_completion(stale_completion(h), {}));
       }},
      {"sync operation is not awaiting completion", true, Reached::Completed,
       [&](Harness& h) {
         return error_of(h.operation.finish_completion(stale_completion(h), {}));
       }},
  };
  // What a state looks like, to compare before and after a misuse.
  const auto describe = [](const SyncOperation& operation) {
    // The text covers the state's kind, its active flag and whether an outcome is present, but not
    // what the outcome contains. Reached::Completing, for example, reads "finished, active with
    // outcome".
    return std::visit(
        [](const auto& state) -> std::string {
          using State = std::decay_t<decltype(state)>;
          if constexpr (std::is_same_v<State, SyncOperation::AwaitingExchange>) {
            return state.exchange_active ? "awaiting, active" : "awaiting";
          } else if constexpr (std::is_same_v<State, SyncOperation::ExchangeFinished>) {
            return std::string(state.completion_active ? "finished, active" : "finished") +
                   (state.outcome ? " with outcome" : "");
          } else {
            // This branch takes whatever is neither of the two states above, so a further state
            // with an outcome member would also be described as completed.
            return std::string("completed") + (state.outcome ? " with outcome" : "");
          }
        },
        operation.state());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets a new operation, so what one misuse does cannot influence the next.
    Harness h = make(c.with_prepared, c.reached);
    const std::string before = describe(h.operation);
    const TessoraDbRuntimeError refused = c.misuse(h);
    EXPECT_EQ(refused.kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(refused.message(), c.message);
    EXPECT_EQ(describe(h.operation), before);
  }

  // Outcomes that do not belong to the operation are refused on finishing
  // the exchange, which ends that exchange: a new one may begin.
  struct OutcomeCase {
    const char* message;
    bool with_prepared;
    std::optional<PublicationOutcome> outcome;
  };
  // In order: a missing outcome, another client's publication, a conflict with the wrong base, and
  // an outcome for an operation that prepared nothing.
  for (const OutcomeCase& c : {
           OutcomeCase{"prepared sync operation requires a synchronization outcome", true,
                       std::nullopt},
           OutcomeCase{"sync outcome belongs to another operation", true, foreign},
           OutcomeCase{"sync outcome belongs to another operation", true,
                       PublicationOutcome(other_base)},
           OutcomeCase{"empty sync operation requires an empty outcome", false, conflict},
       }) {
    SCOPED_TRACE(c.message);
    Harness h = make(c.with_prepared, Reached::Exchanging);
    const TessoraDbRuntimeError refused =
        error_of(h.operation.finish_exchange(*h.exchange, c.outcome));
    EXPECT_EQ(refused.kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(refused.message(), c.message);
    // Unlike in the first table the state does change here, from "awaiting, active" to "awaiting";
    // if the flag stayed set, the begin_exchange below would be refused.
    EXPECT_EQ(describe(h.operation), "awaiting");
    EXPECT_TRUE(h.operation.begin_exchange(h.operation.request()));
  }

  // A conflict needs nothing applied locally; a publication is applied once.
  FixedLocalPort local(prepared);
  // The work is built by hand and run without an operation, so its id of 1 is never compared. The
  // extra parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_TRUE((SyncCompletionWork{conflict, 1}.execute(local)));
  EXPECT_TRUE((SyncCompletionWork{std::nullopt, 1}.execute(local)));
  EXPECT_TRUE(local.applied.empty());
  EXPECT_TRUE((SyncCompletionWork{published, 1}.execute(local)));
  EXPECT_EQ(local.applied, std::vector<PublishedSync>{std::get<PublishedSync>(published)});
}

TEST(SyncOperationIds, AreTakenFromOneCounterUntilItsLastValue) {
  const std::uint64_t first = allocate_operation_id().value();
  EXPECT_EQ(allocate_operation_id().value(), first + 1);

  // With the counter at max - 1, that value is still handed out and is the last one. The two
  // failing attempts that follow show that the counter neither wraps round nor recovers.
  testing_set_next_operation_id(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(allocate_operation_id().value(), std::numeric_limits<std::uint64_t>::max() - 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TessoraDbRuntimeError exhausted = error_of(allocate_operation_id());
    EXPECT_EQ(exhausted.kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(exhausted.message(), "sync-operation identifier space is exhausted");
  }
  // The port has nothing prepared and cannot fail, so the only possible cause of the refusal is
  // the id allocation.
  FixedLocalPort local(std::nullopt);
  EXPECT_EQ(error_of(SyncOperation::start(local, std::nullopt)).message(),
            "sync-operation identifier space is exhausted");
  // first and first + 1 were taken above, so first + 2 is the next unused id. Left exhausted, the
  // counter would make every later SyncOperation::start in this process fail.
  testing_set_next_operation_id(first + 2);
}

TEST(SyncOperationIds, AreDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  // Sized before the threads start: each thread appends only to its own inner vector, and the
  // outer one never reallocates under them.
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  {
    // The jthreads join when this block ends, so all ids are in place before they are merged
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&taken, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(allocate_operation_id().value());
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (const auto& ids : taken) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal ids would stand next to each other, so finding no adjacent pair proves
  // that all are distinct.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 4 threads taking 1000 ids each give 4000 distinct values, and a span of exactly 3999 leaves no
  // room for a gap. This relies on nothing else allocating ids meanwhile.
  EXPECT_EQ(all.back() - all.front(), std::uint64_t{kThreads * kEach - 1});
}

}  // namespace
}  // namespace tessoradb::runtime::test_sync
