// The exchange context over a bucket directory shared by clients with their
// own branches: identity binding, maintenance before publication, retention
// decided after it, head checks and status. The collector is mostly
// scripted; what a real collection does to the bucket is tested with the
// collector, and one scenario here runs the real one behind the context.
#include "runtime/sync/exchange_context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/platform/named_thread.hpp"
#include "support/published_objects.hpp"
#include "support/scratch_directory.hpp"
#include "sync_clients.hpp"

namespace tessoradb::runtime::test_sync {
namespace {

using test::BucketOperation;

// The pair reads as target, then high watermark: with bounded(2, 5) nothing is asked for at four
// retained revisions, and the fifth yields a request to collect down to two.
std::unique_ptr<RetentionPolicy> bounded(std::uint64_t target, std::uint64_t high_watermark) {
  return std::make_unique<BoundedRetentionPolicy>(
      BoundedRetentionPolicy::create(target, high_watermark).value());
}

// The text is compared in full, so rewording a message in the runtime breaks these tests. The
// checks are non-fatal, and a caller has to assert first that there is an error to read.
void expect_error(const TessoraDbRuntimeError& error, ErrorKind kind, std::string_view message) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.message(), message);
}

// Puts the head into a collection's cleaning tenure, as a collector that
// claimed the bucket leaves it.
void claim_cleaning_tenure(FilesystemBucketStorage& files) {
  // The dereference needs a published head, so a test publishes before it calls this.
  Head head = *test::read_head(files);
  head.state = HeadState::Cleaning;
  // The swap compares against the raw bytes now in the bucket, hence the second read next to the
  // decoded one. Nothing else may write the head between the two. A failed assertion here returns
  // from this helper, not from the test that called it.
  const Bytes expected = files.head_get().value();
  ASSERT_TRUE(files.head_swap(expected, wire_records::encode_head(head).value()).value());
}

// The fixture owns the directory while the clients are locals of the test body, so their contexts
// and bucket handles are gone before the directory is removed.
class ExchangeContextTest : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch;
};

TEST_F(ExchangeContextTest, ConstructionChecksConcurrenciesThenItsParts) {
  // Several rows break more than one rule, and the message shows which check comes first. Row {0,
  // 0} breaks both limits and gets the read message; {1, 129} without a collector gets the write
  // message. The missing collector is named once both limits hold, as in {1, 128}. The rows also
  // show 256 reads and 128 writes as the highest accepted values.
  struct Case {
    std::uint64_t read;
    std::uint64_t write;
    bool collector;
    const char* message;
  };
  std::shared_ptr<BucketStorage> bucket = FilesystemBucketStorage::open(scratch / "bucket").value();
  for (const Case& c : {
           Case{0, 0, true, "immutable read concurrency must be between 1 and 256"},
           Case{257, 8, true, "immutable read concurrency must be between 1 and 256"},
           Case{256, 0, true, "immutable write concurrency must be between 1 and 128"},
           Case{1, 129, false, "immutable write concurrency must be between 1 and 128"},
           Case{1, 128, false, "exchange context requires a bucket and a collector"},
       }) {
    SCOPED_TRACE(c.message);
    auto refused = ExchangeContext::with_platform_transfers(
        bucket, bounded(2, 5), c.read, c.write,
        c.collector ? std::make_shared<ScriptedCollector>() : nullptr);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), ErrorKind::ContractViolation, c.message);
  }
  // A null retention policy is accepted, unlike a null collector: the context then has no one to
  // ask for collections.
  EXPECT_TRUE(
      ExchangeContext::with_defaults(bucket, nullptr, std::make_shared<ScriptedCollector>()));
}

TEST_F(ExchangeContextTest, ANewContextReportsNothingAndAnEmptyBucketHasNoHead) {
  SyncClient a(scratch / "bucket", "client-a", bounded(2, 5));
  // These calls come before any exchange has bound the context. An empty bucket is a valid state
  // for a head check: it gives no revision rather than an error, and with no request pending the
  // collector is left alone.
  EXPECT_EQ(ok(a.context.status()), ExchangeContextStatus{});
  EXPECT_EQ(ok(a.context.current_head_revision()), std::nullopt);
  EXPECT_TRUE(a.context.ensure_current_exchange());
  EXPECT_TRUE(a.collector->calls.empty());

  const PublishedSync first = a.publish_one("a1", 100);
  EXPECT_EQ(ok(a.context.current_head_revision()), first.revision);
  const ExchangeContextStatus status = ok(a.context.status());
  // The publication itself makes the retained count known. One revision is below the watermark of
  // five, so no maintenance is scheduled.
  EXPECT_EQ(status.retained_revisions, 1u);
  EXPECT_FALSE(status.maintenance_pending);
}

// Publication after publication runs on the same upload threads, and they
// end with the context: none outlives it.
TEST_F(ExchangeContextTest, UploadWorkersAreKeptForTheContextsLifeOnly) {
  constexpr std::string_view kFirstWorker = "tessoradb_runtime-immutable-write-0";
  {
    SyncClient a(scratch / "bucket", "client-a");
    a.publish_one("a1", 100);
    // A pool made and ended within one publication would show 0 here, and one added by the second
    // publication would show 2 below.
    EXPECT_EQ(platform::count_live_named_threads(kFirstWorker), 1u);
    a.publish_one("a2", 101);
    EXPECT_EQ(platform::count_live_named_threads(kFirstWorker), 1u);
  }
  // The inner block has destroyed the client, so a count of zero means that destroying the context
  // waited for its workers to end.
  EXPECT_EQ(platform::count_live_named_threads(kFirstWorker), 0u);
}

TEST_F(ExchangeContextTest, AContextPublishesForTheIdentityThatBoundItOnly) {
  SyncClient keyed(scratch / "bucket", "client-k", nullptr, test_local_branch::key(1));
  // The first publication binds the context to the identity made with key 1. Before it, the
  // context would have no identity to compare with.
  keyed.publish_one("k1", 100);

  SyncClient other_key(scratch / "bucket", "client-o", nullptr, test_local_branch::key(2));
  SyncClient no_key(scratch / "bucket", "client-n");
  for (SyncClient* other : {&other_key, &no_key}) {
    other->commit(std::string(other == &no_key ? "n1" : "o1"), {{0, 300}, {1, 301}});
    const PreparedSync prepared = other->prepare();
    // Counting starts after both sides have prepared, so the zero below covers the refused
    // exchange alone: the identity is compared before the bucket is touched.
    keyed.bucket->reset_counts();
    auto refused = keyed.context.exchange(prepared);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), ErrorKind::ContractViolation,
                 "exchange context belongs to another remote identity");
    EXPECT_EQ(keyed.bucket->total_calls(), 0u);
  }
  // A refusal leaves the binding as it was, and the rightful client goes on publishing.
  keyed.publish_one("k2", 102);
}

TEST_F(ExchangeContextTest,
       TheFifthRetainedRevisionSchedulesACollectionThatTheNextPublicationRuns) {
  SyncClient a(scratch / "bucket", "client-a", bounded(2, 5));
  for (std::uint32_t n = 1; n <= 4; ++n) {
    a.publish_one("a" + std::to_string(n), 100 + 2 * n);
    EXPECT_EQ(a.context.pending_maintenance(), std::nullopt);
  }
  EXPECT_EQ(ok(a.context.status()).retained_revisions, 4u);

  a.publish_one("a5", 200);
  // Reaching the watermark records the request and returns; the publication that caused it does
  // not pay for the collection, so the collector has no call yet.
  EXPECT_EQ(a.context.pending_maintenance(), CollectionRequest::create(2).value());
  EXPECT_TRUE(ok(a.context.status()).maintenance_pending);
  EXPECT_TRUE(a.collector->calls.empty());

  // The collection runs before anything of the next publication is read.
  CollectionReport report;
  // The figures are arbitrary but distinct, so the comparison with last_collection shows that the
  // report is passed on field by field unchanged.
  report.epoch = 1;
  report.retained = 11;
  report.deleted = 7;
  a.collector->script(report);
  a.commit("a6", {{0, 210}});
  const PreparedSync prepared = a.prepare();
  a.bucket->reset_counts();
  // Left empty if the collector is not called, which also fails the comparison with 0, so that
  // check covers both that the collection ran and that it ran first.
  std::optional<std::uint64_t> bucket_calls_at_collection;
  a.collector->on_collect = [&] { bucket_calls_at_collection = a.bucket->total_calls(); };
  auto outcome = a.context.exchange(prepared);
  ASSERT_TRUE(outcome) << outcome.error().debug_string();
  EXPECT_EQ(bucket_calls_at_collection, 0u);
  ASSERT_TRUE(std::holds_alternative<PublishedSync>(*outcome));
  // A scheduled collection passes the target from the pending request, here 2, and false as the
  // second argument; an explicit collect() passes on what its caller gave.
  EXPECT_EQ(a.collector->calls, (std::vector<ScriptedCollector::Call>{{2, false}}));
  const ExchangeContextStatus status = ok(a.context.status());
  EXPECT_EQ(status.last_collection, report);
  // This collector collected nothing: six revisions are retained, and the
  // publication asked again.
  EXPECT_EQ(status.retained_revisions, 6u);
  EXPECT_TRUE(status.maintenance_pending);
  EXPECT_EQ(status.retention_decision_failures, 0u);
}

TEST_F(ExchangeContextTest, TheRealCollectorShortensTheHistoryBeforeTheNextPublication) {
  // The last argument puts the real collector behind the context in place of the scripted one.
  SyncClient a(scratch / "bucket", "client-a", bounded(2, 5), std::nullopt, true);
  for (std::uint32_t n = 1; n <= 5; ++n) a.publish_one("a" + std::to_string(n), 100 + 2 * n);
  ASSERT_EQ(a.context.pending_maintenance(), CollectionRequest::create(2).value());

  const PublishedSync sixth = a.publish_one("a6", 210);
  const ExchangeContextStatus status = ok(a.context.status());
  ASSERT_TRUE(status.last_collection.has_value());
  EXPECT_FALSE(status.last_collection->deferred);
  // Five revisions go down to two before the sixth is published, which makes three. That is below
  // the watermark of five, so this time no new request follows.
  EXPECT_GT(status.last_collection->deleted, 0u);
  EXPECT_EQ(status.last_collection->epoch, 1u);
  EXPECT_FALSE(status.maintenance_pending);
  // The two kept revisions and the new one.
  EXPECT_EQ(status.retained_revisions, 3u);

  // The new head carries the epoch that the collection moved the bucket to, not the one the first
  // five were published under.
  EXPECT_EQ(sixth.head_epoch, 1u);

  // A fresh client reads the head over the shortened history.
  SyncClient b(scratch / "bucket", "client-b");
  EXPECT_EQ(ok(b.context.current_head_revision()), std::optional<Digest>(sixth.revision));
}

TEST_F(ExchangeContextTest, ADeferredCollectionFailsThePublicationAndStaysPending) {
  SyncClient a(scratch / "bucket", "client-a", bounded(2, 5));
  std::optional<PublishedSync> last;
  for (std::uint32_t n = 1; n <= 5; ++n) last = a.publish_one("a" + std::to_string(n), 100 + 2 * n);
  ASSERT_TRUE(a.context.pending_maintenance());

  // Two deferrals are queued because two calls below run the pending maintenance: the exchange
  // takes the first and the head check the second.
  a.collector->script(deferred_report());
  a.collector->script(deferred_report());
  a.commit("a6", {{0, 210}});
  const PreparedSync prepared = a.prepare();
  auto deferred = a.context.exchange(prepared);
  ASSERT_FALSE(deferred);
  expect_error(deferred.error(), ErrorKind::SyncDeferred,
               "scheduled retention maintenance was deferred");
  // The exchange stopped before publishing, so the head is still the fifth revision. The request
  // survives for a later try, and the deferred report is kept in the status although the call
  // failed.
  EXPECT_EQ(test::read_head(*a.files)->revision, last->revision);
  EXPECT_EQ(a.context.pending_maintenance(), CollectionRequest::create(2).value());
  EXPECT_EQ(ok(a.context.status()).last_collection, deferred_report());

  // A head check runs pending maintenance as well, and so fails for the same reason without
  // returning the head it could have read.
  auto head = a.context.current_head_revision();
  ASSERT_FALSE(head);
  expect_error(head.error(), ErrorKind::SyncDeferred,
               "scheduled retention maintenance was deferred");

  // A collector failure is returned and keeps the request too.
  const TessoraDbRuntimeError broken(ErrorKind::Unavailable, "bucket listing failed");
  a.collector->script(std::unexpected(broken));
  auto failed = a.context.exchange(prepared);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), broken);
  EXPECT_TRUE(a.context.pending_maintenance());

  // Once the collection completes, the same prepared sync publishes.
  auto outcome = ok(a.context.exchange(prepared));
  EXPECT_EQ(std::get<PublishedSync>(outcome).revision, prepared.plan()->revision_digest());
  // The deferred exchange, the deferred head check, the failed exchange and the one that went
  // through.
  EXPECT_EQ(a.collector->calls.size(), 4u);
}

TEST_F(ExchangeContextTest, AnExplicitCollectionForgetsTheVerifiedHistory) {
  SyncClient a(scratch / "bucket", "client-a", bounded(2, 5));
  // Unbound: nothing cached to forget.
  EXPECT_EQ(ok(a.context.collect(3, true)), CollectionReport{});
  EXPECT_EQ(a.collector->calls, (std::vector<ScriptedCollector::Call>{{3, true}}));

  for (std::uint32_t n = 1; n <= 5; ++n) a.publish_one("a" + std::to_string(n), 100 + 2 * n);
  ASSERT_EQ(ok(a.context.status()).retained_revisions, 5u);

  a.collector->script(deferred_report());
  EXPECT_EQ(ok(a.context.collect(2, false)), deferred_report());
  ExchangeContextStatus status = ok(a.context.status());
  // The count is unknown, not zero: a collection may have removed revisions, so the cached history
  // is dropped even when the report says deferred. The request from the fifth publication is still
  // open, since this collection did not complete.
  EXPECT_EQ(status.retained_revisions, std::nullopt);
  EXPECT_TRUE(status.maintenance_pending);

  // This check first runs the open request, which now succeeds and clears it, and then reads the
  // head anew. The bucket still holds five revisions, yet nothing is pending afterwards: a head
  // check does not ask the policy again.
  EXPECT_EQ(ok(a.context.current_head_revision()), test::read_head(*a.files)->revision);
  EXPECT_FALSE(ok(a.context.status()).maintenance_pending);
  // Two explicit collections and the scheduled one that the head check ran.
  EXPECT_EQ(a.collector->calls.size(), 3u);
}

TEST_F(ExchangeContextTest, AnInterruptedResolutionIsReportedBeforeMaintenanceRuns) {
  SyncClient a(scratch / "bucket", "client-a", bounded(2, 5));
  for (std::uint32_t n = 1; n <= 5; ++n) a.publish_one("a" + std::to_string(n), 100 + 2 * n);
  a.commit("a6", {{0, 210}});
  // The staged winner marks a resolution begun but not finished. Its second argument, 3, is the
  // epoch that comes back in the conflict.
  const PreparedSync staged =
      a.prepare().with_staged_winner(Digest::of(std::string_view("winner")), 3);
  a.bucket->reset_counts();
  // The interruption arrives as a successful outcome holding a conflict, not as an error. It is
  // found from the prepared sync alone, so neither collector nor bucket is called, and the pending
  // request waits for a later exchange.
  auto outcome = ok(a.context.exchange(staged));
  const auto& conflict = std::get<SyncConflict>(outcome);
  EXPECT_EQ(conflict.reason,
            "a conflict resolution was interrupted; resolve_conflict() completes it");
  EXPECT_EQ(conflict.remote_epoch, 3u);
  EXPECT_TRUE(a.collector->calls.empty());
  EXPECT_EQ(a.bucket->total_calls(), 0u);
  EXPECT_TRUE(a.context.pending_maintenance());
}

class FailingPolicy final : public RetentionPolicy {
 public:
  // Fails at whatever count it is given, so each decision adds one to the failure counter.
  Result<std::optional<CollectionRequest>> decide(std::uint64_t) override {
    return fail(ErrorKind::InternalFailure, "policy broke");
  }
};

TEST_F(ExchangeContextTest, AFailedRetentionDecisionOnlyCounts) {
  SyncClient a(scratch / "bucket", "client-a", std::make_unique<FailingPolicy>());
  a.publish_one("a1", 100);
  a.publish_one("a2", 102);
  const ExchangeContextStatus status = ok(a.context.status());
  // Two publications, two failed decisions. The policy is asked when the revision is already
  // published, so its error must not turn a finished publication into a failed one; the counter is
  // where it shows.
  EXPECT_EQ(status.retention_decision_failures, 2u);
  EXPECT_FALSE(status.maintenance_pending);
}

TEST_F(ExchangeContextTest, AHeadCheckDefersDuringACleaningTenure) {
  SyncClient a(scratch / "bucket", "client-a");
  a.publish_one("a1", 100);
  // The head changes behind the context, through the files directly. The check still sees it, so
  // it reads the bucket rather than trusting what the context published last.
  claim_cleaning_tenure(*a.files);
  auto head = a.context.current_head_revision();
  ASSERT_FALSE(head);
  expect_error(head.error(), ErrorKind::SyncDeferred, "remote head is in a cleaning tenure");
  auto ensured = a.context.ensure_current_exchange();
  ASSERT_FALSE(ensured);
  // Both entry points give an equal error, so a caller may treat them alike and try again once the
  // tenure is over.
  EXPECT_EQ(ensured.error(), head.error());
}

}  // namespace
}  // namespace tessoradb::runtime::test_sync
