/*
 * Checks how a PreparedSync is built and what it serves. A Fixture derives a snapshot, a matching
 * publication plan and an in-memory piece source; PreparedSync::create then compares its arguments
 * with that plan and refuses a mismatch. Reads go through the prepared object to the source, with
 * the digest's membership in the snapshot checked before the read and the returned bytes checked
 * after it. The last test starts from a frozen prefix and lets prepare_capability build both the
 * plan and the prepared object. The plan and its prepared object must be given the same key,
 * profile, client and snapshot contents.
 */
#include "runtime/sync/prepared_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plan_test_support.hpp"
#include "runtime/branch/commit/frozen_prefix.hpp"
#include "runtime/sync/prepare_capability.hpp"
#include "support/domain_values.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using namespace test_plan;
using test::digest_of_char;

// Serves the pages it was given; counts every question.
class FakePieceSource final : public PreparedPieceSource {
 public:
  // Filled by a test before its first read; the concurrent test relies on nothing changing this
  // map while its threads look pages up.
  std::map<Digest, std::vector<std::uint8_t>> pages;
  std::optional<TessoraDbRuntimeError> failure;
  // Atomic because copies of one PreparedSync share this source and may read from several threads
  // at once.
  std::atomic<int> reads{0};

  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override {
    ++reads;
    // Checked before the lookup, so once a failure is set even a page that is held can no longer
    // be read. The call has already been counted by then.
    if (failure) return std::unexpected(*failure);
    const auto found = pages.find(digest);
    // A page that is not held is a successful result with no value, which keeps absence distinct
    // from a failing source.
    if (found == pages.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(found->second);
  }
};

const ClientId kClient = *ClientId::parse(std::string_view("client-1"));

// A database of three real pages (seeds 1, 2, 3) after one commit that
// wrote page 2 (seed 3) on top of a base of two.
struct Fixture {
  // Applying the commit to the base of two gives three slots: slots 0 and 1 keep the digests of
  // pages 1 and 2, and the after-image fills slot 2 with the digest of page 3. The commit's piece
  // count of 3 and the image index 2 must stay in step, since a slot left unfilled would be
  // dereferenced empty.
  PrefixSnapshot snapshot = snapshot_of(digest_of_char('c'), {page_digest(1), page_digest(2)},
                                        {make_commit(7, "tx-1", 2, 3, {{2, page_digest(3)}})});
  Digest identifier = digest_of_char('f');
  // Starts with no pages. A const Fixture still hands out a source that can be read and counted,
  // because only the pointer is const.
  std::shared_ptr<FakePieceSource> source = std::make_shared<FakePieceSource>();

  // Builds a fresh plan on each call from the fixture's own identifier and snapshot, so a test
  // varies just the key or the profile. The manifest comes from the same piece digests as the
  // snapshot, which keeps the two in agreement.
  std::shared_ptr<const PublicationPlan> plan(
      std::optional<wire::EncryptionKey> key = {},
      SqliteEngineProfile profile = SqliteEngineProfile::RollbackV1) const {
    std::optional<wire::KeyBytes> view;
    if (key) view.emplace(*key);
    auto built = publication::make_publication_plan(
        identifier, snapshot, wire_records::build_manifest(snapshot.piece_digests), kClient,
        profile, view);
    EXPECT_TRUE(built) << built.error().debug_string();
    return std::make_shared<const PublicationPlan>(std::move(*built));
  }

  Result<PreparedSync> prepare(std::optional<wire::EncryptionKey> key = {}) const {
    // The same key goes to the plan and to the prepared object, so this path always asks for a
    // matching pair. Tests that need a mismatch call create directly.
    return PreparedSync::create(identifier, snapshot, kClient, SqliteEngineProfile::RollbackV1, key,
                                source, plan(key));
  }
};

TEST(PreparedSync, HoldsItsArgumentsWithoutStagedWinner) {
  const Fixture f;
  auto prepared = f.prepare();
  TDB_ASSERT_OK(prepared);
  EXPECT_EQ(prepared->identifier(), f.identifier);
  EXPECT_EQ(prepared->snapshot(), f.snapshot);
  EXPECT_EQ(prepared->base_revision(), digest_of_char('c'));
  EXPECT_EQ(prepared->client_id(), kClient);
  EXPECT_EQ(prepared->engine_profile(), SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(prepared->encryption_key(), std::nullopt);
  EXPECT_EQ(prepared->staged_winner(), std::nullopt);

  const PreparedSync staged = prepared->with_staged_winner(digest_of_char('d'), 4);
  EXPECT_EQ(staged.staged_winner(), (PreparedSync::StagedWinner{digest_of_char('d'), 4}));
  // Staging again replaces the earlier winner: the result holds 'e' with 5, and nothing of 'd'
  // with 4 remains.
  const PreparedSync restaged = staged.with_staged_winner(digest_of_char('e'), 5);
  EXPECT_EQ(restaged.staged_winner(), (PreparedSync::StagedWinner{digest_of_char('e'), 5}));
  // The original is untouched; copies share the plan and the source.
  EXPECT_EQ(prepared->staged_winner(), std::nullopt);
  // These compare pointers, so a copy holding an equal but separate plan or source would fail
  // here.
  EXPECT_EQ(restaged.plan(), prepared->plan());
  EXPECT_EQ(restaged.piece_source(), prepared->piece_source());
}

// Each row departs from the fixture in one respect while the plan stays that of the fixture, so a
// refusal can be traced to the one field named by the row. A new field of the publication identity
// needs a row of its own.
TEST(PreparedSync, RefusesAPlanOfAnotherPublication) {
  const Fixture f;
  const wire::EncryptionKey key = key_bytes(0);
  const wire::EncryptionKey other = key_bytes(1);
  PrefixSnapshot other_base = f.snapshot;
  other_base.base_revision = digest_of_char('d');
  PrefixSnapshot no_base = f.snapshot;
  no_base.base_revision.reset();
  PrefixSnapshot other_commits = f.snapshot;
  // Only the sequence differs, 8 in place of 7. The resulting piece digests are the same, so the
  // mismatch can be found only by comparing the commits themselves.
  other_commits.commits = {make_commit(8, "tx-1", 2, 3, {{2, page_digest(3)}})};
  PrefixSnapshot other_pieces = f.snapshot;
  // Leaves the digests of pages 1 and 2 while the commit still speaks of three pieces. The commits
  // equal the plan's, so the piece list has to be compared separately.
  other_pieces.piece_digests.pop_back();

  const struct {
    const char* name;
    Digest identifier;
    PrefixSnapshot snapshot;
    ClientId client;
    SqliteEngineProfile profile;
    std::optional<wire::EncryptionKey> key;
    std::shared_ptr<const PublicationPlan> plan;
  } cases[] = {
      {"identifier",
       digest_of_char('e'),
       f.snapshot,
       kClient,
       SqliteEngineProfile::RollbackV1,
       {},
       f.plan()},
      {"base revision",
       f.identifier,
       other_base,
       kClient,
       SqliteEngineProfile::RollbackV1,
       {},
       f.plan()},
      {"no base revision",
       f.identifier,
       no_base,
       kClient,
       SqliteEngineProfile::RollbackV1,
       {},
       f.plan()},
      {"commits",
       f.identifier,
       other_commits,
       kClient,
       SqliteEngineProfile::RollbackV1,
       {},
       f.plan()},
      {"piece digests",
       f.identifier,
       other_pieces,
       kClient,
       SqliteEngineProfile::RollbackV1,
       {},
       f.plan()},
      {"client",
       f.identifier,
       f.snapshot,
       *ClientId::parse(std::string_view("client-2")),
       SqliteEngineProfile::RollbackV1,
       {},
       f.plan()},
      {"profile",
       f.identifier,
       f.snapshot,
       kClient,
       SqliteEngineProfile::WalExclusiveV1,
       {},
       f.plan()},
      {"key for a plain plan", f.identifier, f.snapshot, kClient, SqliteEngineProfile::RollbackV1,
       key, f.plan()},
      {"no key for a sealed plan",
       f.identifier,
       f.snapshot,
       kClient,
       SqliteEngineProfile::RollbackV1,
       {},
       f.plan(key)},
      {"another key", f.identifier, f.snapshot, kClient, SqliteEngineProfile::RollbackV1, other,
       f.plan(key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error does not say which field disagreed; the trace above names the row when an
    // expectation fails.
    TDB_ASSERT_ERROR(PreparedSync::create(c.identifier, c.snapshot, c.client, c.profile, c.key,
                                          f.source, c.plan),
                     ErrorKind::ContractViolation,
                     "prepared sync plan disagrees with its publication identity");
  }

  // The counterpart to the key rows: a sealed plan is accepted when the key matches, so those
  // refusals come from the key and not from sealing.
  auto sealed = f.prepare(key);
  TDB_ASSERT_OK(sealed);
  EXPECT_EQ(sealed->encryption_key(), key);

  // A missing plan or source has its own message, which tells an absent argument from one that
  // disagrees.
  TDB_ASSERT_ERROR(PreparedSync::create(f.identifier, f.snapshot, kClient,
                                        SqliteEngineProfile::RollbackV1, {}, f.source, nullptr),
                   ErrorKind::ContractViolation,
                   "prepared sync requires a publication plan and a piece source");
  TDB_ASSERT_ERROR(PreparedSync::create(f.identifier, f.snapshot, kClient,
                                        SqliteEngineProfile::RollbackV1, {}, nullptr, f.plan()),
                   ErrorKind::ContractViolation,
                   "prepared sync requires a publication plan and a piece source");
  // An empty snapshot pointer is reported with the same message as a missing plan or source, not
  // as a disagreement.
  TDB_ASSERT_ERROR(PreparedSync::create(f.identifier, std::shared_ptr<const PrefixSnapshot>(),
                                        kClient, SqliteEngineProfile::RollbackV1, {}, f.source,
                                        f.plan()),
                   ErrorKind::ContractViolation,
                   "prepared sync requires a publication plan and a piece source");
}

TEST(PreparedSync, APlanOverASharedSnapshotIsHeldWithoutACopy) {
  const Fixture f;
  const auto shared = std::make_shared<const PrefixSnapshot>(f.snapshot);
  auto built = publication::make_publication_plan(
      f.identifier, shared, wire_records::build_manifest(f.snapshot.piece_digests), kClient,
      SqliteEngineProfile::RollbackV1, std::nullopt);
  TDB_ASSERT_OK(built);
  // The plan keeps the very pointer it was given, which is what lets the prepared object below
  // refer to the same snapshot.
  EXPECT_EQ(built->shared_snapshot(), shared);
  const auto plan = std::make_shared<const PublicationPlan>(std::move(*built));
  auto prepared = PreparedSync::create(f.identifier, shared, kClient,
                                       SqliteEngineProfile::RollbackV1, {}, f.source, plan);
  TDB_ASSERT_OK(prepared);
  // Compares addresses, because equal contents would also be true of a copy.
  EXPECT_EQ(&prepared->snapshot(), shared.get());
  // Sharing the snapshot decides nothing else: another identifier or
  // profile is still refused, and an equal snapshot held apart agrees.
  TDB_ASSERT_ERROR(PreparedSync::create(digest_of_char('e'), shared, kClient,
                                        SqliteEngineProfile::RollbackV1, {}, f.source, plan),
                   ErrorKind::ContractViolation,
                   "prepared sync plan disagrees with its publication identity");
  TDB_ASSERT_ERROR(PreparedSync::create(f.identifier, shared, kClient,
                                        SqliteEngineProfile::WalExclusiveV1, {}, f.source, plan),
                   ErrorKind::ContractViolation,
                   "prepared sync plan disagrees with its publication identity");
  // Here the snapshot is passed as a plain value equal to the shared one, so agreement has to fall
  // back on contents when the pointers differ.
  TDB_ASSERT_OK(PreparedSync::create(f.identifier, f.snapshot, kClient,
                                     SqliteEngineProfile::RollbackV1, {}, f.source, plan));
  // The plan builder also refuses an empty snapshot pointer, with the message it uses for a prefix
  // that has nothing to publish.
  TDB_ASSERT_ERROR(
      publication::make_publication_plan(f.identifier, std::shared_ptr<const PrefixSnapshot>(),
                                         wire_records::build_manifest(f.snapshot.piece_digests),
                                         kClient, SqliteEngineProfile::RollbackV1, std::nullopt),
      ErrorKind::ContractViolation, "publication requires a non-empty frozen prefix");
}

TEST(PreparedSync, ReadsOnlyCheckedPiecesOfItsSnapshot) {
  Fixture f;
  f.source->pages[page_digest(1)] = page(1);
  // The digest belongs to the snapshot and the source does hold an entry, so neither the
  // membership check nor the lookup can catch this; only hashing the bytes does.
  f.source->pages[page_digest(2)] = page(9);  // bytes of another page
  auto prepared = f.prepare();
  TDB_ASSERT_OK(prepared);

  auto held = prepared->read_local_piece(page_digest(1));
  TDB_ASSERT_OK(held);
  EXPECT_EQ(*held, page(1));
  // For a held page both calls give the same bytes. They differ when the page is absent, as shown
  // further down.
  EXPECT_EQ(prepared->read_piece(page_digest(1)), page(1));

  // Not asked of the source at all.
  const int reads = f.source->reads;
  // Page 4 is not among the snapshot's pages 1, 2 and 3. The count is taken just before, so an
  // extra question to the source would show as a higher number.
  TDB_ASSERT_ERROR(prepared->read_local_piece(page_digest(4)), ErrorKind::ContractViolation,
                   "piece is outside the immutable sync snapshot");
  TDB_ASSERT_ERROR(prepared->read_piece(page_digest(4)), ErrorKind::ContractViolation,
                   "piece is outside the immutable sync snapshot");
  EXPECT_EQ(f.source->reads, reads);

  TDB_ASSERT_ERROR(prepared->read_local_piece(page_digest(2)), ErrorKind::Integrity,
                   "prepared piece bytes disagree with their digest");

  // Page 3 is in the snapshot but was never put in the source. The local read reports that as
  // success without a value, leaving the caller to decide what absence means.
  auto absent = prepared->read_local_piece(page_digest(3));
  TDB_ASSERT_OK(absent);
  EXPECT_EQ(*absent, std::nullopt);
  // The same absence is an integrity error for read_piece, which has to return bytes; the message
  // carries the digest so that the missing page can be identified.
  TDB_ASSERT_ERROR(prepared->read_piece(page_digest(3)), ErrorKind::Integrity,
                   "immutable local piece is missing: " + std::string(page_digest(3).text()));

  // Page 1 was readable above, so this error can come only from the source. Its kind and message
  // must pass through unchanged rather than become an integrity error.
  f.source->failure.emplace(ErrorKind::StorageUnavailable, "local branch is closed");
  TDB_ASSERT_ERROR(prepared->read_piece(page_digest(1)), ErrorKind::StorageUnavailable,
                   "local branch is closed");
}

TEST(PreparedSync, CopiesReadConcurrently) {
  Fixture f;
  f.source->pages[page_digest(1)] = page(1);
  f.source->pages[page_digest(3)] = page(3);
  auto prepared = f.prepare();
  TDB_ASSERT_OK(prepared);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns its copy of the prepared object, yet all copies reach the one shared
    // source. Even threads read page 1 and odd threads page 3, so an answer delivered to the wrong
    // reader would not match.
    threads.emplace_back([copy = *prepared, &good, t] {
      const std::uint8_t seed = t % 2 == 0 ? 1 : 3;
      for (int i = 0; i < 8; ++i) {
        // Matches are counted instead of asserted in the thread; an error or wrong bytes leaves
        // the total short.
        if (copy.read_piece(page_digest(seed)) == page(seed)) ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads with eight reads each make 32. The total is read after the joins, when no thread
  // can still add to it.
  EXPECT_EQ(good, 32);
}

TEST(PreparedSync, DiagnosticFormOmitsTheKey) {
  const Fixture f;
  auto prepared = f.prepare(key_bytes(0x41));  // key bytes "ABCD..."
  TDB_ASSERT_OK(prepared);
  const std::string text = prepared->debug_string();
  // The whole text is compared, so a newly printed field breaks the test until someone decides
  // whether it may appear. The snapshot is shown by its base and two counts, and the trailing dots
  // stand for what is left out.
  EXPECT_EQ(text, "PreparedSync { identifier: " + std::string(64, 'f') +
                      ", snapshot: PrefixSnapshot { base_revision: " + std::string(64, 'c') +
                      ", commits: 1, piece_digests: 3 }, client_id: client-1, engine_profile: " +
                      std::string(variant_name(SqliteEngineProfile::RollbackV1)) + ", .. }");
}

TEST(PrepareCapability, BuildsThePlanOfTheFrozenPrefix) {
  const Fixture f;
  auto frozen = commit::freeze_prefix(f.snapshot);
  ASSERT_TRUE(frozen) << frozen.error().debug_string();
  const wire::EncryptionKey key = key_bytes(0);

  // Runs once without a key and once with one; the prefix is frozen a single time and serves both
  // plans.
  for (const std::optional<wire::EncryptionKey>& k :
       {std::optional<wire::EncryptionKey>(), std::optional<wire::EncryptionKey>(key)}) {
    auto prepared = publication::prepare_capability(*frozen, kClient,
                                                    SqliteEngineProfile::RollbackV1, k, f.source);
    TDB_ASSERT_OK(prepared);
    // The identifier comes from the frozen prefix, not from the caller, and the plan below must
    // carry the same one.
    EXPECT_EQ(prepared->identifier(), (*frozen)->identifier);
    EXPECT_EQ(prepared->snapshot(), f.snapshot);
    EXPECT_EQ(prepared->staged_winner(), std::nullopt);
    EXPECT_EQ(prepared->encryption_key(), k);
    const PublicationPlan& plan = *prepared->plan();
    EXPECT_EQ(plan.identifier(), (*frozen)->identifier);
    EXPECT_EQ(plan.manifest(), (*frozen)->manifest.chunk_digests);
    // Recipes are sealed exactly when a key was given, so a plain plan never reports sealed
    // recipes here.
    EXPECT_EQ(plan.revision_record().recipes().is_sealed(), k.has_value());
    std::optional<wire::KeyBytes> view;
    if (k) view.emplace(*k);
    // Without a key the view is empty, and a plain plan has to match that empty view too.
    EXPECT_TRUE(plan.matches_encryption_key(view));
  }

  TDB_ASSERT_ERROR(publication::prepare_capability(nullptr, kClient,
                                                   SqliteEngineProfile::RollbackV1, {}, f.source),
                   ErrorKind::ContractViolation, "publication requires a frozen prefix");
  // The frozen prefix is valid here, so the refusal is the one PreparedSync::create gives for a
  // missing source.
  TDB_ASSERT_ERROR(publication::prepare_capability(*frozen, kClient,
                                                   SqliteEngineProfile::RollbackV1, {}, nullptr),
                   ErrorKind::ContractViolation,
                   "prepared sync requires a publication plan and a piece source");
}

}  // namespace
}  // namespace tessoradb::runtime
