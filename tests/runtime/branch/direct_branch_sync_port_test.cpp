// Two clients, each with its own branch and its own bucket store opened on
// one bucket directory, publish through the direct sync port: who wins,
// what the loser is told, how a publication survives a lost reply or a
// failed head swap, and what applying an outcome checks.
#include "runtime/branch/direct_branch_sync_port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "local_branch/commit_request_fixture.hpp"
#include "runtime/branch/publication_apply.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "runtime/sync/publication.hpp"
#include "support/published_objects.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using test::BucketOperation;

// Runs the publication path against a bucket directory on disk. A commit lands on the local
// branch, prepare_sync freezes the pending commits into a job, the publisher's exchange uploads
// the job's objects and swaps the bucket head, and apply_sync makes the published revision the
// branch's base. Stopping between exchange and apply_sync leaves the job frozen, so a later
// prepare yields the same one, which the retry tests rely on. The publisher works through a
// scripted bucket that can fail or hook calls, while checks and outside changes go straight to the
// filesystem stores and bypass both hooks and call counts.
constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;

// Members are initialized in declaration order, and later ones need earlier ones: the scripted
// bucket wraps files, the port is built from the branch, and the publisher takes the scripted
// bucket. Moving a field above one it uses would read that one before it is constructed.
// Destruction runs in reverse, so the port goes before its branch.
struct Client {
  Client(const std::filesystem::path& bucket_directory, std::string_view client_id)
      : files(FilesystemBucketStorage::open(bucket_directory).value()),
        bucket(std::make_shared<test::ScriptedBucket>(files)),
        branch(LocalBranch::open(std::make_unique<MemoryLocalStorage>(),
                                 options(64, kProfile, std::nullopt, client_id))
                   .value()),
        port(*branch, std::make_shared<BranchPieceSource>(*branch)),
        context(publication::Publisher::with_platform_transfers(bucket, kProfile,
                                                                      std::nullopt, 4, 8, false)
                    .value()) {}

  // A commit of a two-page database; each image is (index, page seed).
  void commit(std::string_view transaction_id,
              std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> images) {
    // The page count is fixed at two, so images use index 0 or 1. The ASSERT below returns only
    // from commit; the calling test carries on.
    auto appended = branch->append_commit(request(transaction_id, 2, images));
    ASSERT_TRUE(appended) << appended.error().debug_string();
  }

  // Needs a pending commit or an unapplied job. ok unwraps the result, and value() then throws if
  // there was nothing to prepare.
  PreparedSync prepare() {
    auto prepared = port.prepare_sync(std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error().debug_string();
    return ok(std::move(prepared)).value();
  }

  Result<PublicationOutcome> sync() { return context.exchange(prepare()); }

  PublishedSync publish() {
    auto outcome = ok(sync());
    const auto* published = std::get_if<PublishedSync>(&outcome);
    // The message is evaluated only when the check fails, which is when the outcome holds the
    // conflict, so the std::get in it does not throw on success.
    EXPECT_NE(published, nullptr) << std::get<SyncConflict>(outcome).debug_string();
    // EXPECT does not stop the function and ASSERT cannot be used in one that returns a value, so
    // throwing is what keeps a null pointer from being dereferenced.
    if (published == nullptr) throw std::runtime_error("not published");
    return *published;
  }

  void publish_and_apply() { EXPECT_EQ(port.apply_sync(publish()), true); }

  std::uint64_t puts() const { return files->counters().puts; }

  std::shared_ptr<FilesystemBucketStorage> files;
  std::shared_ptr<test::ScriptedBucket> bucket;
  std::unique_ptr<LocalBranch> branch;
  DirectBranchSyncPort port;
  publication::Publisher context;
};

class TwoClients : public ::testing::Test {
 protected:
  // This does not search for leftovers: the failed piece put test expects the same result while
  // the bucket holds a revision that the head does not name.
  std::string unreachable() { return test::unreachable_objects(a.files, kProfile, std::nullopt); }

  // Declared before the clients so that the directory exists when they open it and is removed only
  // after both are destroyed.
  test::ScratchDirectory scratch;
  Client a{scratch / "bucket", "client-a"};
  Client b{scratch / "bucket", "client-b"};
};

TEST_F(TwoClients, TheFirstPublisherWinsAndTheOtherIsToldWhichRevisionBeatIt) {
  a.commit("a1", {{0, 100}, {1, 200}});
  const PublishedSync first = a.publish();
  EXPECT_EQ(first.base_revision, std::nullopt);
  EXPECT_EQ(first.head_epoch, 0u);
  EXPECT_EQ(test::head_proof_revisions(*b.files), std::vector<Digest>{first.revision});
  EXPECT_EQ(a.port.apply_sync(first), true);
  // Applying the same outcome again is not an error; false says that nothing changed.
  EXPECT_EQ(a.port.apply_sync(first), false);
  EXPECT_EQ(ok(a.branch->base_revision()), first.revision);
  EXPECT_EQ(ok(a.branch->pending_commit_count()), 0u);

  b.commit("b1", {{0, 300}, {1, 301}});
  const PreparedSync prepared = b.prepare();
  // b prepared with no base while the head already stands at a's first revision. The conflict
  // therefore carries both: the missing base b expected and the revision and epoch it found.
  EXPECT_EQ(ok(b.context.exchange(prepared)),
            PublicationOutcome(SyncConflict{prepared.identifier(), std::nullopt, first.revision, 0,
                                            "remote head is not the prepared base"}));

  a.commit("a2", {{0, 101}});
  a.publish_and_apply();
  a.commit("a3", {{0, 102}});
  a.commit("a4", {{0, 103}});
  a.publish_and_apply();
  const auto proof = test::head_proof_revisions(*b.files);
  // Four commits make three revisions: a1 alone, a2 alone, then a3 and a4 together, because one
  // job takes the whole pending prefix. The proof lists them oldest first.
  ASSERT_EQ(proof.size(), 3u);
  EXPECT_EQ(proof.front(), first.revision);
  EXPECT_EQ(proof.back(), ok(a.branch->base_revision()));
  EXPECT_EQ(unreachable(), "");
}

TEST_F(TwoClients, APublicationWhoseReplyWasLostIsPublishedAgainWithoutUploading) {
  a.commit("a1", {{0, 100}, {1, 200}});
  const PublishedSync published = a.publish();
  // The reply is lost before it was applied: the next sync prepares the
  // same frozen prefix and finds it at the head.
  const std::uint64_t puts = a.puts();
  // Nothing was applied, so the job is still frozen and its identifier must match. A new
  // identifier would make the retry look like a different publication.
  const PreparedSync again = a.prepare();
  EXPECT_EQ(again.identifier(), published.identifier);
  EXPECT_EQ(ok(a.context.exchange(again)), PublicationOutcome(published));
  EXPECT_EQ(a.puts(), puts);
  EXPECT_EQ(a.port.apply_sync(published), true);
}

TEST_F(TwoClients, AFailedHeadSwapIsReturnedAndARerunPublishes) {
  struct Case {
    const char* name;
    // Whether the store moved the head before it failed.
    bool swapped_before_failing;
  };
  // Each case gets its own directory and client, so neither a scripted failure nor a moved head
  // carries over into the next one.
  for (const Case& c : {Case{"refused", false}, Case{"failed after swapping", true}}) {
    SCOPED_TRACE(c.name);
    test::ScratchDirectory directory;
    Client client(directory / "bucket", "client-a");
    client.commit("a1", {{0, 100}, {1, 200}});
    client.publish_and_apply();
    const Digest base = ok(client.branch->base_revision()).value();
    client.commit("a2", {{0, 101}});
    const TessoraDbRuntimeError error(ErrorKind::Unavailable, "head directory flush failed");
    // The failure is armed after the first publication, so it hits the swap for a2 and not the one
    // that set the base.
    if (c.swapped_before_failing) {
      client.bucket->fail_call_after_forwarding(BucketOperation::HeadSwap, 1, error);
    } else {
      client.bucket->fail_call(BucketOperation::HeadSwap, 1, error);
    }
    const PreparedSync prepared = client.prepare();
    auto failed = client.context.exchange(prepared);
    ASSERT_FALSE(failed);
    // The error comes back unchanged in both cases: exchange does not report success even when the
    // head did move, and the caller learns the truth by running again.
    EXPECT_EQ(failed.error(), error);
    const Digest& revision = prepared.plan()->revision_digest();
    EXPECT_EQ(test::read_head(*client.files)->revision, c.swapped_before_failing ? revision : base);

    const std::uint64_t puts = client.puts();
    const PublishedSync published = client.publish();
    EXPECT_EQ(published.revision, revision);
    // Found at the head, nothing is uploaded again.
    if (c.swapped_before_failing) {
      EXPECT_EQ(client.puts(), puts);
    }
    EXPECT_EQ(client.port.apply_sync(published), true);
    EXPECT_EQ(test::unreachable_objects(client.files, kProfile, std::nullopt), "");
  }
}

TEST_F(TwoClients, AnEpochMovedBeforeTheSwapGetsEveryPieceAndChunkUploadedAndWins) {
  a.commit("a1", {{0, 100}, {1, 200}});
  a.commit("a2", {{0, 201}});
  a.publish_and_apply();
  a.commit("a3", {{0, 102}});
  // A collection's tenure ends between the upload and the swap: same
  // revision, next epoch.
  bool moved = false;
  // The hook runs before every call through a's scripted bucket. It changes the head through b's
  // filesystem store, which is not scripted, so the hook does not trigger itself and the extra
  // swap is not counted.
  a.bucket->before_each([&](const test::BucketCall& call) {
    // Only the first swap is disturbed. Without the flag, each retry would meet a newer epoch
    // again.
    if (call.operation != BucketOperation::HeadSwap || moved) return;
    moved = true;
    Head head = *test::read_head(*b.files);
    // The swap compares against the exact stored bytes, so these are read from the bucket and not
    // encoded again from the decoded head.
    const Bytes expected = b.files->head_get().value();
    head.epoch += 1;
    ASSERT_TRUE(b.files->head_swap(expected, wire_records::encode_head(head).value()).value());
  });
  const PreparedSync prepared = a.prepare();
  // Clears the counts of the first publication, whose uploads would otherwise satisfy the checks
  // below.
  a.bucket->reset_counts();
  auto outcome = ok(a.context.exchange(prepared));
  EXPECT_EQ(std::get<PublishedSync>(outcome).head_epoch, 1u);
  // The first swap loses to the epoch change and the second wins. The revision did not change, so
  // this is retried inside exchange and not reported as a conflict.
  EXPECT_EQ(a.bucket->calls(BucketOperation::HeadSwap), 2u);
  // The plan's full lists are checked, not just what a3 changed: after an epoch change, objects
  // uploaded earlier can no longer be assumed to be present.
  for (const Digest& piece : prepared.plan()->all_pieces()) {
    EXPECT_GE(a.bucket->calls(BucketOperation::Put, wire_records::piece_key(piece).value().str()),
              1u);
  }
  for (const EncodedChunk& chunk : prepared.plan()->all_chunks()) {
    EXPECT_GE(
        a.bucket->calls(BucketOperation::Put, wire_records::chunk_key(chunk.digest).value().str()),
        1u);
  }
  EXPECT_EQ(unreachable(), "");
}

// Puts run concurrently, so a revision object can be stored before the
// pieces it names; only the head swap makes it reachable.
TEST_F(TwoClients, APiecePutFailingAfterTheRevisionWasStoredLeavesTheHeadAlone) {
  a.commit("a1", {{0, 100}, {1, 200}});
  a.publish_and_apply();
  const Digest base = ok(a.branch->base_revision()).value();
  a.commit("a2", {{0, 101}});
  const PreparedSync prepared = a.prepare();
  // Page seed 101 is the image that a2 introduces, so this piece belongs to the new upload.
  const BucketKey piece = wire_records::piece_key(page_digest(101)).value();
  const BucketKey revision = publication::revision_key(prepared.plan()->revision_digest()).value();
  a.bucket->fail_call(BucketOperation::Put, 1,
                      TessoraDbRuntimeError(ErrorKind::Unavailable, "piece put refused"), piece);
  // Holds the piece's put back until the revision object is stored, which forces the order under
  // test. This works only while other puts proceed on other threads; a serial publisher would run
  // out the wait and fail the exists check below.
  a.bucket->before_each([&](const test::BucketCall& call) {
    if (call.operation != BucketOperation::Put || call.key != piece) return;
    // Waits for up to 5000 sleeps of 1 ms, about five seconds, so a broken order fails the test
    // instead of hanging it. A failed exists call counts as not stored yet.
    for (int i = 0; i < 5000 && !a.files->exists(revision).value_or(false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto failed = a.context.exchange(prepared);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "piece put refused");
  EXPECT_TRUE(a.files->exists(revision).value());
  EXPECT_EQ(test::read_head(*a.files)->revision, base);
  EXPECT_EQ(unreachable(), "");

  a.bucket->before_each(nullptr);
  const PublishedSync published = a.publish();
  EXPECT_EQ(published.revision, prepared.plan()->revision_digest());
  // The revision object was already in the bucket before the retry, so its presence must not be
  // taken as proof that its pieces are there too.
  EXPECT_TRUE(a.files->exists(piece).value());
  EXPECT_EQ(unreachable(), "");
}

TEST_F(TwoClients, ApplyAcceptsOnlyTheOutcomeOfTheFrozenPrefix) {
  a.commit("a1", {{0, 100}, {1, 200}});
  const PublishedSync published = a.publish();

  PublishedSync other_revision = published;
  other_revision.revision = Digest::of(std::string_view("another revision"));
  PublishedSync other_transactions = published;
  other_transactions.transaction_ids.push_back(txn("a9"));
  // One outcome differs only in its revision, the other only in an extra transaction id, so both
  // fields must be checked. A refusal leaves the job frozen, which is why the apply further down
  // still succeeds.
  for (const PublishedSync* wrong : {&other_revision, &other_transactions}) {
    auto refused = a.port.apply_sync(*wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(refused.error().message(), "publication outcome is not for the frozen sync job");
  }
  // Without its plan the outcome is checked against a rebuilt one.
  PublishedSync without_plan = published;
  without_plan.plan = nullptr;
  EXPECT_EQ(a.port.apply_sync(without_plan), true);

  // Nothing frozen: only the outcome already applied is accepted.
  EXPECT_EQ(a.port.apply_sync(published), false);
  auto unfrozen = a.port.apply_sync(other_revision);
  ASSERT_FALSE(unfrozen);
  EXPECT_EQ(unfrozen.error().message(), "no immutable sync prefix awaits publication");

  // Closing takes precedence over the repeat rule: the outcome that just returned false is now an
  // error.
  ASSERT_TRUE(a.branch->close());
  auto closed = a.port.apply_sync(published);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(closed.error().message(), "local branch is closed");
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
