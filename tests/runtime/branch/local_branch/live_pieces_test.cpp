// The live pieces on their own: which pieces an image still needs beyond its
// base, and which a commit releases, for a table of commits.
#include "runtime/branch/local_branch/live_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/domain_values.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

using test::digest_of_char;

// Each case writes a base and an image as strings with one character per page, turns them into
// digests, and rebuilds a LivePieces from the two. The live set is then read back through for_each
// and compared as a sorted list. The commit table first asks released_by what a commit would free,
// then applies the same commit and checks what stays live.
std::vector<Digest> digests(std::string_view chars) {
  std::vector<Digest> out;
  for (char c : chars) out.push_back(digest_of_char(c));
  return out;
}

// After images from (index, digest character) pairs.
std::vector<AfterImage> images(std::initializer_list<std::pair<std::uint64_t, char>> pairs) {
  std::vector<AfterImage> out;
  for (const auto& [index, c] : pairs) out.push_back(AfterImage{index, digest_of_char(c)});
  return out;
}

// Sorted but not deduplicated, so a piece that for_each reported twice would fail the comparison.
std::vector<Digest> live_of(const LivePieces& live) {
  std::vector<Digest> out;
  live.for_each([&](const Digest& digest) { out.push_back(digest); });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Digest> sorted(std::string_view chars) {
  std::vector<Digest> out = digests(chars);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LivePieces, CountsOnlyPagesThatDifferFromTheBase) {
  LivePieces live;
  // Pages 0 and 2 match the base, page 1 holds 'd', and pages 3 and 4 lie past the base and share
  // 'e', which is expected once.
  live.rebuild(digests("012"), digests("0d2ee"));
  EXPECT_EQ(live_of(live), sorted("de"));
  // A second rebuild must start afresh: nothing of 'd' or 'e' may remain.
  live.rebuild(digests(""), digests("001"));
  EXPECT_EQ(live_of(live), sorted("01"));
}

TEST(LivePieces, ACommitReleasesWhatNoPageNamesAnyMore) {
  struct Case {
    const char* name;
    std::string_view base;
    std::string_view image;
    std::vector<AfterImage> after;
    // The page count after the commit. With image "def" and a count of 1, pages 1 and 2 are cut
    // off, which releases 'e' and 'f'.
    std::uint64_t piece_count;
    std::string_view released;
    std::string_view live_after;
  };
  const std::vector<Case> cases = {
      {"a rewritten page releases its piece", "", "de", images({{1, 'f'}}), 2, "e", "df"},
      {"a piece named twice stays while one page names it", "", "dd", images({{0, 'f'}}), 2, "",
       "df"},
      {"both pages of a shared piece rewritten", "", "dd", images({{0, 'f'}, {1, '9'}}), 2, "d",
       "f9"},
      {"a page written back to the base", "01", "d1", images({{0, '0'}}), 2, "d", ""},
      {"a base page rewritten releases nothing", "01", "01", images({{1, 'e'}}), 2, "", "e"},
      {"a shrink releases the pages cut off", "", "def", images({}), 1, "ef", "d"},
      {"a growth releases nothing", "", "d", images({{1, 'e'}, {2, 'f'}}), 3, "", "def"},
      {"a piece moved to another page stays", "", "de", images({{0, 'e'}, {1, 'd'}}), 2, "",
       "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Digest> base = digests(c.base);
    const std::vector<Digest> image = digests(c.image);
    LivePieces live;
    live.rebuild(base, image);
    // Asked before apply, while the counts still describe the old image. The result is not sorted
    // here, so released_by itself must return digests in ascending order.
    EXPECT_EQ(live.released_by(base, image, c.after, c.piece_count), sorted(c.released));
    live.apply(base, image, c.after, c.piece_count);
    EXPECT_EQ(live_of(live), sorted(c.live_after));
  }
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
