/*
 * Checks how a list of piece digests changes as local commits are applied to it, both through a
 * ManifestState and through the free functions that go from a base list to a result in one call.
 * Strings stand for lists, one character per digest, so "abc" is three pieces. Each commit names
 * the piece count it expects and the count it leaves, and a commit whose expected count differs
 * from the current one is refused. Frozen snapshots are compared both as handles, to see whether
 * one is shared, and by content.
 */
#include "runtime/branch/manifest.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "branch_test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test_branch::digest_of_char;
using test_branch::digests;
using test_branch::make_commit;

TEST(ManifestState, FreezeSharesTheSnapshotUntilAnApply) {
  ManifestState state(digests("abc"));
  EXPECT_EQ(state.piece_count(), 3u);
  const FrozenManifest first = state.freeze();
  EXPECT_EQ(*first, digests("abc"));
  // Without a dereference this compares the handles, so an unchanged state must hand out the same
  // snapshot again, not an equal one.
  EXPECT_EQ(state.freeze(), first);
  EXPECT_EQ(state.counters(), ManifestCounters{});

  // The commit expects 3 pieces, leaves 3 and replaces piece 0, so "abc" becomes "dbc".
  TDB_ASSERT_OK(state.apply(make_commit(1, "t1", 3, 3, {{0, 'd'}})));
  // The snapshot handed out before the apply keeps the old image.
  EXPECT_EQ(*first, digests("abc"));
  const FrozenManifest second = state.freeze();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, digests("dbc"));
  EXPECT_EQ(state.freeze(), second);
  // One copy of three digests is counted although freeze ran twice after the apply; the freezes
  // before it counted nothing.
  EXPECT_EQ(state.counters(), (ManifestCounters{.commits_applied = 1,
                                                .after_images_applied = 1,
                                                .pieces_resized = 0,
                                                .snapshots_copied = 1,
                                                .digests_copied = 3}));
  state.reset_counters();
  EXPECT_EQ(state.counters(), ManifestCounters{});
}

TEST(ManifestState, ApplyResizesAndWritesImages) {
  const struct {
    const char* name;
    std::string_view before;
    LocalCommit commit;
    std::string_view after;
    // The distance between the old and new piece counts, whichever way it goes: "abc" to "adcef"
    // gives 2, "abcde" to "fb" gives 3. Overwritten pieces don't count.
    std::uint64_t resized;
  } cases[] = {
      {"grow: overwrite inside, append the rest", "abc",
       make_commit(1, "t", 3, 5, {{1, 'd'}, {3, 'e'}, {4, 'f'}}), "adcef", 2},
      {"shrink, then write inside the new size", "abcde", make_commit(1, "t", 5, 2, {{0, 'f'}}),
       "fb", 3},
      {"same size only overwrites", "abc", make_commit(1, "t", 3, 3, {{0, 'e'}, {2, 'f'}}), "ebf",
       0},
      {"shrink to nothing", "abc", make_commit(1, "t", 3, 0, {}), "", 3},
      {"first pages of an empty database", "", make_commit(1, "t", 0, 2, {{0, 'e'}, {1, 'f'}}),
       "ef", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so the counters checked below cover a single commit.
    ManifestState state(digests(c.before));
    TDB_ASSERT_OK(state.apply(c.commit));
    EXPECT_EQ(state.piece_count(), c.after.size());
    EXPECT_EQ(*state.freeze(), digests(c.after));
    EXPECT_EQ(state.counters().commits_applied, 1u);
    EXPECT_EQ(state.counters().after_images_applied, c.commit.after_images().size());
    EXPECT_EQ(state.counters().pieces_resized, c.resized);
  }
}

TEST(ManifestState, RefusedCommitsChangeNothing) {
  ManifestState state(digests("abcde"));
  const FrozenManifest before = state.freeze();

  // Expects 4 pieces where the state holds 5.
  const LocalCommit off_chain = make_commit(1, "t", 4, 4, {{0, 'f'}});
  TDB_ASSERT_ERROR(state.validate(off_chain), ErrorKind::Integrity,
                   "local commit previous piece count breaks the chain");
  TDB_ASSERT_ERROR(state.apply(off_chain), ErrorKind::Integrity,
                   "local commit previous piece count breaks the chain");

  ASSERT_EQ(state.counters(), ManifestCounters{});
  // The same handle as before the refusal, so the failed apply did not even cost a new snapshot.
  EXPECT_EQ(state.freeze(), before);
  EXPECT_EQ(*state.freeze(), digests("abcde"));
}

TEST(ManifestState, ValidateReturnsTheValidatedCopy) {
  const ManifestState state(digests("ab"));
  // The commit is numbered 4 though nothing was applied before it: what has to match the state is
  // the previous count, 2.
  const LocalCommit commit = make_commit(4, "t", 2, 3, {{2, 'c'}});
  auto validated = state.validate(commit);
  TDB_ASSERT_OK(validated);
  EXPECT_EQ(*validated, commit);
}

TEST(ManifestFunctions, MaterializePrefix) {
  const std::vector<LocalCommit> commits{
      make_commit(1, "t1", 2, 3, {{2, 'c'}}),
      make_commit(2, "t2", 3, 3, {{0, 'f'}}),
      make_commit(3, "t3", 3, 1, {}),
  };
  // A prefix of zero commits yields the base list.
  auto none = manifest::materialize_prefix(digests("ab"), commits, 0);
  TDB_ASSERT_OK(none);
  EXPECT_EQ(**none, digests("ab"));

  auto two = manifest::materialize_prefix(digests("ab"), commits, 2);
  TDB_ASSERT_OK(two);
  ManifestState by_hand(digests("ab"));
  TDB_ASSERT_OK(by_hand.apply(commits[0]));
  TDB_ASSERT_OK(by_hand.apply(commits[1]));
  EXPECT_EQ(**two, *by_hand.freeze());
  EXPECT_EQ(**two, digests("fbc"));

  // The three commits take "ab" through "abc" and "fbc" to "f", the last one cutting 3 pieces to 1
  // without writing an image.
  auto all = manifest::materialize_prefix(digests("ab"), commits, 3);
  TDB_ASSERT_OK(all);
  EXPECT_EQ(**all, digests("f"));

  // The first failure comes back unchanged.
  TDB_ASSERT_ERROR(manifest::materialize_prefix(digests("abc"), commits, 2), ErrorKind::Integrity,
                   "local commit previous piece count breaks the chain");
  // Asking for more commits than were given is reported as an internal failure, unlike the broken
  // chain above.
  TDB_ASSERT_ERROR(manifest::materialize_prefix(digests("ab"), commits, 4),
                   ErrorKind::InternalFailure, "prefix of 4 commits exceeds the 3 commits given");
}

TEST(ManifestState, LargeImagesKeepPageOrderAcrossChunkSizedRuns) {
  // 600 pages grown in one commit, then cut back to 257: the list stays in
  // page order and only the cut pages are released.
  std::vector<AfterImage> grown;
  std::vector<Digest> expected;
  for (std::uint64_t index = 0; index < 600; ++index) {
    // Each digest is built from its page's index, so a page out of place would show in the
    // comparison.
    grown.push_back({index, test_records::numbered_digest(index)});
    expected.push_back(test_records::numbered_digest(index));
  }
  auto growth = LocalCommit::create(1, test_branch::tid("t"), CaptureProfile::Rollback, 0, 600,
                                    test_branch::legacy_recipe("t"), grown);
  ASSERT_TRUE(growth) << growth.error().debug_string();
  ManifestState state({});
  TDB_ASSERT_OK(state.apply(*growth));
  EXPECT_EQ(*state.freeze(), expected);

  TDB_ASSERT_OK(state.apply(make_commit(2, "t", 600, 257, {{256, 'f'}})));
  // The list only shrinks here, so the fill digest is never used.
  expected.resize(257, digest_of_char('0'));
  expected[256] = digest_of_char('f');
  EXPECT_EQ(*state.freeze(), expected);
  // 600 pieces added by the first commit, then 600 - 257 = 343 cut by the second.
  EXPECT_EQ(state.counters().pieces_resized, 600u + 343u);
  // Each commit's list is counted once, at its size after that commit.
  EXPECT_EQ(state.counters().digests_copied, 600u + 257u);
}

TEST(ManifestFunctions, ApplyCommitManifest) {
  auto image =
      manifest::apply_commit_manifest(digests("ab"), make_commit(1, "t", 2, 3, {{2, 'c'}}));
  TDB_ASSERT_OK(image);
  EXPECT_EQ(**image, digests("abc"));
  // The base has one piece and the commit expects two, so the single-commit form makes the same
  // chain check.
  TDB_ASSERT_ERROR(
      manifest::apply_commit_manifest(digests("a"), make_commit(1, "t", 2, 3, {{2, 'c'}})),
      ErrorKind::Integrity, "local commit previous piece count breaks the chain");
}

}  // namespace
}  // namespace tessoradb::runtime
