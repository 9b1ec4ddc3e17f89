// The protection of page versions on its own: what the branch's state
// protects, what a commit's group may delete, and what a lost reader leaves
// to the next commit.
#include "runtime/branch/local_branch/piece_protection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/domain_values.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

using test::digest_of_char;

std::vector<Digest> digests(std::string_view chars) {
  std::vector<Digest> out;
  for (char c : chars) out.push_back(digest_of_char(c));
  return out;
}

std::set<Digest> digest_set(std::string_view chars) {
  const std::vector<Digest> list = digests(chars);
  return {list.begin(), list.end()};
}

std::set<Digest> ordered(std::span<const Digest> list) {
  return {list.begin(), list.end()};
}

// A commit writing `images` (page index, digest character) over an image of
// `previous` pages, leaving `count`.
LocalCommit commit_of(std::uint64_t sequence, std::uint64_t previous, std::uint64_t count,
                      std::initializer_list<std::pair<std::uint64_t, char>> images) {
  std::vector<AfterImage> after;
  for (const auto& [index, c] : images) after.push_back(AfterImage{index, digest_of_char(c)});
  const std::string id = "t" + std::to_string(sequence);
  return LocalCommit::create(sequence, *TransactionId::parse(id), CaptureProfile::Wal, previous,
                             count, *Recipe::create(id, {{"UPDATE t SET x = 1", {}}}),
                             std::move(after))
      .value();
}

// The branch's state, owned here and lent as sources.
struct State {
  FrozenManifest base;
  ManifestState image;
  SharedFrozenPrefix frozen;
  std::optional<LocalCommit> prepared;
  std::optional<RebaseState> rebase;
  std::set<Digest> staged;
  std::optional<WalView> view;
  ResidentPieces resident;

  explicit State(std::string_view base_chars)
      : base(std::make_shared<const std::vector<Digest>>(digests(base_chars))), image(*base) {}

  ProtectionSources sources() const {
    return {base, image, frozen, prepared, rebase, staged, view};
  }
  void reside(std::string_view chars) {
    for (const Digest& digest : digests(chars)) resident.add(digest);
  }
  // Applies `commit` to the image and the live pieces, as the branch does
  // once its group applied.
  void apply(PieceProtection& protection, const LocalCommit& commit) {
    protection.apply_commit(base, image, commit);
    ASSERT_TRUE(image.apply(commit));
  }
};

TEST(PieceProtection, ProtectsWhatUnpublishedStateReadsAndNothingElse) {
  State state("ab");
  PieceProtection protection;
  state.apply(protection, commit_of(0, 2, 3, {{0, 'c'}, {2, 'd'}}));
  state.prepared = commit_of(1, 3, 3, {{1, '1'}});
  state.staged = digest_set("2");
  // The log serves '3' where the image names 'c' and 'a' where it names
  // 'b'; it agrees with the image at page 2.
  state.view = WalView{digest_of_char('3'), digest_of_char('a'), digest_of_char('d')};
  protection.refresh(state.sources());
  // 'a' is the base's, yet protected where the log serves it; 'b' is read
  // by nothing unpublished.
  EXPECT_EQ(protection.pieces().ordered(), digest_set("cd123a"));
  EXPECT_EQ(protection.with_staging(state.sources(), {}).ordered(), digest_set("cd1"));
  EXPECT_EQ(protection.besides_live(state.sources(), digest_set("9"), false).ordered(),
            digest_set("9"));
  EXPECT_TRUE(protection.needed_besides_image(state.sources(), digest_of_char('1')));
  EXPECT_TRUE(protection.needed_besides_image(state.sources(), digest_of_char('2')));
  EXPECT_FALSE(protection.needed_besides_image(state.sources(), digest_of_char('c')));
#ifndef NDEBUG
  protection.assert_invariants();
#endif
}

TEST(PieceProtection, ACommitReleasesWhatItSupersedesUnlessSomethingElseReadsIt) {
  struct Row {
    const char* what;
    // Set up after the first commit (page 0 = 'c', page 1 = 'd').
    std::string_view prepared;
    std::string_view staged;
    bool view_serves_c;
    std::string_view unprotected;
    std::string_view evict;
  };
  const Row rows[] = {
      {"nothing else reads them", "", "", false, "cd", "cd"},
      {"the prepared commit reads 'c'", "c", "", false, "d", "d"},
      {"a staged inbox reads 'd'", "", "d", false, "c", "c"},
      {"the log serves 'c' at its page", "", "", true, "d", "d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    State state("ab");
    PieceProtection protection;
    state.apply(protection, commit_of(0, 2, 2, {{0, 'c'}, {1, 'd'}}));
    if (!row.prepared.empty()) state.prepared = commit_of(1, 2, 2, {{0, row.prepared[0]}});
    state.staged = digest_set(row.staged);
    if (row.view_serves_c) state.view = WalView{digest_of_char('c')};
    state.reside("abcdef");
    protection.refresh(state.sources());

    // The next commit rewrites both pages; with the view, it would serve
    // 'c' against the new image too.
    const LocalCommit next = commit_of(2, 2, 2, {{0, 'e'}, {1, 'f'}});
    const std::set<Digest> served = protection.served_after(state.sources(), next);
    const auto supersession =
        protection.plan_supersession(state.sources(), next, served, state.resident);
    EXPECT_EQ(ordered(supersession.unprotected), digest_set(row.unprotected));
    EXPECT_EQ(ordered(supersession.evict), digest_set(row.evict));
  }
}

TEST(PieceProtection, WhatLosesItsLastReaderWaitsForTheNextCommitsGroup) {
  State state("ab");
  PieceProtection protection;
  state.apply(protection, commit_of(0, 2, 2, {{0, 'c'}}));
  // The log serves two versions the image no longer names: '3' (resident),
  // and 'a', the base's own, which stays as its cache.
  state.view = WalView{digest_of_char('a'), digest_of_char('3')};
  state.reside("abc34");
  protection.refresh(state.sources());
  ASSERT_TRUE(protection.protects(digest_of_char('3')));

  // The log moves on: both leave the protected set as candidates.
  state.view.reset();
  protection.refresh(state.sources(), true);
  EXPECT_FALSE(protection.protects(digest_of_char('3')));

  // The next commit's group deletes the resident candidate, not the base's
  // piece and not one it writes itself.
  const LocalCommit next = commit_of(1, 2, 2, {{1, '4'}});
  const auto supersession = protection.plan_supersession(state.sources(), next, {}, state.resident);
  EXPECT_TRUE(supersession.unprotected.empty());
  EXPECT_EQ(ordered(supersession.evict), digest_set("3"));

  // Once it applied, the candidates are spent.
  protection.adopt_supersession(supersession);
  const LocalCommit later = commit_of(2, 2, 2, {{1, '5'}});
  EXPECT_TRUE(
      protection.plan_supersession(state.sources(), later, {}, state.resident).evict.empty());
}

TEST(PieceProtection, ReleasableSkipsWhatStaysProtectedWhatIsGoneAndTheBase) {
  State state("ab");
  PieceProtection protection;
  state.reside("abcde");
  EXPECT_EQ(protection.releasable(digests("abcdcfe"), DigestSet{digest_of_char('e')},
                                  state.resident, state.base),
            digests("cd"));
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
