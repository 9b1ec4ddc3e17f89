// The outbox's compact entries give back every commit exactly, in whichever
// form it is kept (an id packed into 16 bytes with its one image beside it,
// or a commit of its own for anything else), through appends, published
// prefixes across chunks, the checkpoint, and images let go and given back.
#include "runtime/branch/local_branch/pending_entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

Digest named(std::uint64_t n) { return Digest::of("piece " + std::to_string(n)); }

TransactionId id_of(const std::string& text) { return TransactionId::parse(text).value(); }

// A hex id of the kind a capture draws, varied by `n`.
std::string hex_id(std::uint64_t n) {
  std::string text = "0123456789abcdef0123456789abcdef";
  for (std::size_t at = 0; at < 16; ++at) text[31 - at] = "0123456789abcdef"[(n >> (4 * at)) & 15];
  return text;
}

struct Shape {
  const char* what;
  std::string id;
  CaptureProfile profile;
  std::uint64_t previous_piece_count;
  std::uint64_t piece_count;
  std::vector<AfterImage> images;
};

// One of each form, in turn: the packed ones and every reason to keep a
// commit whole.
std::vector<Shape> shapes(std::uint64_t n) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 32;
  // Counts an entry holds stop below this; the bits above them hold the
  // form and the profile.
  constexpr std::uint64_t kUnheld = std::uint64_t{1} << 30;
  return {
      {"hex id, one image", hex_id(n), CaptureProfile::Wal, 3, 3, {{1, named(n)}}},
      {"hex id, shrinks without an image", hex_id(n + 1), CaptureProfile::Rollback, 3, 2, {}},
      {"another id", "note-" + std::to_string(n), CaptureProfile::Wal, 2, 2, {{0, named(n)}}},
      {"upper-case hex id", "0123456789ABCDEF0123456789ABCDEF" + std::string(n % 2, 'x'),
       CaptureProfile::Wal, 2, 2, {{1, named(n)}}},
      {"two images", hex_id(n + 2), CaptureProfile::Wal, 2, 3, {{0, named(n)}, {2, named(n + 1)}}},
      {"2^32 pieces", hex_id(n + 3), CaptureProfile::Wal, kHuge, kHuge, {{kHuge - 1, named(n)}}},
      {"the largest counts held in place", hex_id(n + 4), CaptureProfile::Wal, kUnheld - 1,
       kUnheld - 1, {{kUnheld - 2, named(n)}}},
      {"2^30 pieces before, fewer after", hex_id(n + 5), CaptureProfile::Rollback, kUnheld,
       kUnheld - 1, {}},
      {"2^30 pieces after", hex_id(n + 6), CaptureProfile::Rollback, kUnheld - 1, kUnheld,
       {{kUnheld - 1, named(n)}}},
  };
}

std::vector<LocalCommit> commits_from(std::uint64_t first, std::size_t count) {
  std::vector<LocalCommit> made;
  for (std::uint64_t sequence = first; made.size() < count; ++sequence) {
    const std::vector<Shape> each = shapes(sequence * 8);
    const Shape& shape = each[sequence % each.size()];
    auto commit = LocalCommit::create_without_recipe(sequence, id_of(shape.id), shape.profile,
                                                     shape.previous_piece_count, shape.piece_count,
                                                     shape.images);
    EXPECT_TRUE(commit.has_value()) << shape.what;
    made.push_back(std::move(*commit));
  }
  return made;
}

void expect_holds(const PendingEntries& entries, std::span<const LocalCommit> commits) {
  ASSERT_EQ(entries.size(), commits.size());
  for (std::size_t position = 0; position < commits.size(); ++position) {
    const LocalCommit& expected = commits[position];
    const PendingCommit held = entries[position];
    SCOPED_TRACE(expected.transaction_id().text());
    EXPECT_EQ(held.sequence(), expected.sequence());
    EXPECT_EQ(held.transaction_id(), expected.transaction_id());
    EXPECT_TRUE(held.has_transaction_id(expected.transaction_id().text()));
    EXPECT_EQ(held.commit(), expected);
    EXPECT_TRUE(held.same_apart_from_recipe(expected));
    EXPECT_EQ(held.record_name(), branch_state::outbox_name(expected));
  }
}

TEST(PendingEntries, EveryFormGivesItsCommitBack) {
  for (const Shape& shape : shapes(40)) {
    SCOPED_TRACE(shape.what);
    auto commit = LocalCommit::create_without_recipe(9, id_of(shape.id), shape.profile,
                                                     shape.previous_piece_count, shape.piece_count,
                                                     shape.images);
    ASSERT_TRUE(commit.has_value());
    PendingEntries entries;
    entries.push_back(*commit);
    expect_holds(entries, std::span(&*commit, 1));
    // Near misses are other commits.
    const PendingCommit held = entries[0];
    std::string other = shape.id;
    other.back() = other.back() == '0' ? '1' : '0';
    EXPECT_FALSE(held.has_transaction_id(other));
    EXPECT_FALSE(held.has_transaction_id(shape.id + "0"));
    auto moved = LocalCommit::create_without_recipe(10, id_of(shape.id), shape.profile,
                                                    shape.previous_piece_count,
                                                    shape.piece_count, shape.images);
    EXPECT_FALSE(held.same_apart_from_recipe(*moved));
  }
}

TEST(PendingEntries, PublishedPrefixesAcrossChunksLeaveTheRestIntact) {
  // Three chunks and more, the forms mixed.
  std::vector<LocalCommit> commits = commits_from(500, 3000);
  PendingEntries entries;
  for (const LocalCommit& commit : commits) entries.push_back(commit);
  expect_holds(entries, commits);

  std::size_t removed = 0;
  for (const std::size_t count : {1u, 1022u, 1u, 1500u}) {
    static_cast<void>(entries.pop_front(count));
    removed += count;
    EXPECT_EQ(entries.first_sequence(), 500 + removed);
    expect_holds(entries, std::span(commits).subspan(removed));
  }
  // Appends go on after a prefix left, and after the whole outbox did.
  const std::vector<LocalCommit> more = commits_from(3500, 700);
  for (const LocalCommit& commit : more) entries.push_back(commit);
  commits.insert(commits.end(), more.begin(), more.end());
  expect_holds(entries, std::span(commits).subspan(removed));
  static_cast<void>(entries.pop_front(entries.size()));
  EXPECT_TRUE(entries.empty());
  const std::vector<LocalCommit> after = commits_from(4200, 5);
  for (const LocalCommit& commit : after) entries.push_back(commit);
  expect_holds(entries, after);
}

// Entries put together from parts, as an open joins the checkpoint's
// pieces: whole chunks taken over on a chunk's edge (the kept commits of
// each part renumbered), copied anywhere else, reserved room given way.
TEST(PendingEntries, PartsAppendedOnAndOffAChunkEdgeGiveEveryCommitBack) {
  struct Case {
    const char* what;
    std::vector<std::size_t> parts;
    std::size_t reserved_before_each;
  };
  const std::vector<Case> cases = {
      {"whole chunks, then a short tail", {1024, 2048, 300}, 0},
      {"a short part first: the rest are copied", {5, 1024, 1024}, 0},
      {"off the edge, then back on it", {1000, 24, 1024, 1}, 0},
      {"room reserved before each part", {1024, 1024, 7}, 1500},
      {"an empty part", {1024, 0, 1024}, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    std::vector<LocalCommit> commits;
    PendingEntries entries;
    std::uint64_t next = 300;
    for (const std::size_t count : each.parts) {
      const std::vector<LocalCommit> part_commits = commits_from(next, count);
      PendingEntries part;
      part.reserve(count);
      for (const LocalCommit& commit : part_commits) part.push_back(commit);
      entries.reserve(each.reserved_before_each);
      entries.append(std::move(part));
      EXPECT_TRUE(part.empty());
      commits.insert(commits.end(), part_commits.begin(), part_commits.end());
      next += count;
      expect_holds(entries, commits);
    }
    // What follows a joined outbox still works: a published prefix across
    // the parts, appends after it.
    static_cast<void>(entries.pop_front(1030));
    const std::vector<LocalCommit> more = commits_from(next, 1100);
    for (const LocalCommit& commit : more) entries.push_back(commit);
    commits.insert(commits.end(), more.begin(), more.end());
    expect_holds(entries, std::span(commits).subspan(1030));
  }
}

TEST(PendingEntries, TheCheckpointKeepsEveryForm) {
  const std::vector<LocalCommit> commits = commits_from(77, 40);
  PendingEntries entries;
  for (const LocalCommit& commit : commits) entries.push_back(commit);
  const auto decoded = decode_outbox_checkpoint(encode_outbox_checkpoint(std::nullopt, entries));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  expect_holds(decoded->commits, commits);
}

// An open lets go of the one-image commits' digests in whole chunks before
// the checkpoint's end; their pages stay known and compared, and the
// digests given back make every commit whole again.
TEST(PendingEntries, ImagesLetGoOfKeepTheirPagesAndComeBackWhole) {
  struct Case {
    const char* what;
    std::size_t published_first;
    std::uint64_t end_offset;
    std::size_t count;
  };
  // The mixed forms put a one-image commit every ninth.
  const std::vector<Case> cases = {
      {"two whole chunks before the end, a third partly", 0, 2100, 2500},
      {"the end on a chunk's last commit", 0, 2048, 2500},
      {"the end one short of it", 0, 2047, 2500},
      {"a prefix published first: the first chunk's head is gone", 1000, 2100, 3100},
      {"every chunk whole and before the end", 0, 5000, 3072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t first = 100;
    std::vector<LocalCommit> commits = commits_from(first, c.count);
    PendingEntries entries;
    for (const LocalCommit& commit : commits) entries.push_back(commit);
    static_cast<void>(entries.pop_front(c.published_first));
    const std::span<const LocalCommit> left = std::span(commits).subspan(c.published_first);
    entries.let_go_of_images(first + c.end_offset);

    // Only whole chunks, all of whose commits lie before the end: counted
    // from the entries' own chunk edges (the first chunk's head included).
    std::size_t let_go = 0;
    for (std::size_t position = 0; position < left.size(); ++position) {
      const PendingCommit held = entries[position];
      const LocalCommit& expected = left[position];
      // Chunks lie on multiples of 1,024 of the commits first appended.
      const std::size_t chunk_end = (c.published_first + position) / 1024 * 1024 + 1024;
      const bool whole_before = chunk_end <= c.count && chunk_end <= c.end_offset;
      const bool one_image = held.image_count() == 1 && expected.after_images().size() == 1 &&
                             expected.transaction_id().text().size() == 32 &&
                             expected.transaction_id().text().find_first_not_of(
                                 "0123456789abcdef") == std::string::npos &&
                             expected.piece_count() < (std::uint64_t{1} << 30) &&
                             expected.previous_piece_count() < (std::uint64_t{1} << 30);
      ASSERT_EQ(held.images_resident(), !(whole_before && one_image)) << position;
      ASSERT_EQ(held.image_count(), expected.after_images().size());
      for (std::size_t k = 0; k < held.image_count(); ++k) {
        EXPECT_EQ(held.image_index(k), expected.after_images()[k].index);
      }
      EXPECT_TRUE(held.same_apart_from_recipe(expected));
      if (!held.images_resident()) {
        ++let_go;
        // Another digest at the same page is not told apart; another page is.
        auto other_digest = LocalCommit::create_without_recipe(
            expected.sequence(), expected.transaction_id(), expected.profile(),
            expected.previous_piece_count(), expected.piece_count(),
            std::vector<AfterImage>{{expected.after_images()[0].index, named(999'999)}});
        EXPECT_TRUE(held.same_apart_from_recipe(*other_digest));
        auto other_page = LocalCommit::create_without_recipe(
            expected.sequence(), expected.transaction_id(), expected.profile(),
            expected.piece_count(), expected.piece_count(),
            std::vector<AfterImage>{{(expected.after_images()[0].index + 1) %
                                         expected.piece_count(),
                                     expected.after_images()[0].digest}});
        if (other_page && expected.previous_piece_count() == expected.piece_count()) {
          EXPECT_FALSE(held.same_apart_from_recipe(*other_page));
        }
        EXPECT_EQ(held.commit_apart_from_digests().after_images()[0].index,
                  expected.after_images()[0].index);
      } else {
        EXPECT_EQ(held.commit(), expected);
      }
    }
    EXPECT_EQ(entries.images_resident(0, entries.size()), let_go == 0);
    if (let_go == 0) continue;

    // Given back only in part and abandoned: still let go.
    for (std::size_t position = 0; position < left.size(); ++position) {
      if (entries[position].images_resident()) continue;
      entries.restore_image(position, left[position].after_images()[0]);
      break;
    }
    entries.images_restored(false);
    EXPECT_FALSE(entries.images_resident(0, entries.size()));
    // Given back whole: every commit as it was, appends and prefixes going on.
    for (std::size_t position = 0; position < left.size(); ++position) {
      if (entries[position].images_resident()) continue;
      entries.restore_image(position, left[position].after_images()[0]);
    }
    entries.images_restored(true);
    EXPECT_TRUE(entries.images_resident(0, entries.size()));
    expect_holds(entries, left);
    const std::vector<LocalCommit> more = commits_from(first + c.count, 1500);
    for (const LocalCommit& commit : more) entries.push_back(commit);
    commits.insert(commits.end(), more.begin(), more.end());
    static_cast<void>(entries.pop_front(1100));
    expect_holds(entries, std::span(commits).subspan(c.published_first + 1100));
  }
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
