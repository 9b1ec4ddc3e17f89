// Statement identity (text and plan details, never the read-only flag) and
// the cache view's residency and pending checks.
#include "runtime/prefetch/statement_hint.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/prefetch/cache_view.hpp"

namespace tessoradb::runtime {
namespace statement_hint_test {

TEST(StatementIdentity, CountsTextAndDetailsButNotReadOnly) {
  using Details = std::vector<std::string>;
  struct Case {
    StatementHint a;
    StatementHint b;
    bool equal;
  };
  // The first pair differs only in the read-only flag and is equal. The third shares its first
  // detail, but the extra one sets the identities apart, so the whole list counts.
  const Case cases[] = {
      {StatementHint::create("SELECT 1", true, {"SCAN t"}),
       StatementHint::create("SELECT 1", false, {"SCAN t"}), true},
      {StatementHint::create("SELECT 1", true, {"SCAN t"}),
       StatementHint::create("SELECT 1", true, {"SEARCH t"}), false},
      {StatementHint::create("SELECT 1", true, {"SCAN t"}),
       StatementHint::create("SELECT 1", true, {"SCAN t", "SCAN u"}), false},
      {StatementHint::create("SELECT 1", true, {}), StatementHint::create("SELECT 2", true, {}),
       false},
      {StatementHint::create("", false, Details{""}), StatementHint::create("", false, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.sql + " / " + c.b.sql);
    const auto a = StatementIdentity::from(c.a);
    const auto b = StatementIdentity::from(c.b);
    EXPECT_EQ(a == b, c.equal);
    // Ordered containers tell keys apart by ordering alone, so the ordering must call two
    // identities equivalent exactly when == does.
    EXPECT_EQ((a <=> b) == 0, c.equal);
  }
}

TEST(StatementIdentity, OrdersBytewiseTextFirstThenDetailsWithPrefixesFirst) {
  // Builds the identity directly, without a hint, so that only the comparison is under test.
  const auto identity = [](std::string sql, std::vector<std::string> details) {
    return StatementIdentity{std::move(sql), std::move(details)};
  };
  // Each sorts strictly before the next.
  const std::vector<StatementIdentity> ascending = {
      identity("A", {"z"}),          identity("AB", {}),         identity("AB", {"a"}),
      identity("AB", {"a", "b"}),    identity("AB", {"b"}),      identity("a", {}),
      identity("\x7f", {}),          identity("\x80", {}),       identity("\xff", {}),
  };
  // "A" with detail "z" precedes "AB" with none, so details matter only between equal texts. The
  // last three entries need bytes compared as unsigned: as signed values, 0x80 and 0xff would be
  // negative and sort before 0x7f.
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(ascending[i - 1], ascending[i]);
  }
}

TEST(CacheView, ResidencyIsByDigestAndWithinThePageCount) {
  const Digest revision = Digest::of(std::string_view("revision"));
  const Digest shared = Digest::of(std::string_view("shared"));
  const Digest other = Digest::of(std::string_view("other"));
  // Pages 0 and 2 share a digest, so the single resident entry for it makes both of them resident.
  const std::vector<Digest> pieces = {shared, other, shared};
  // The second digest belongs to no page of this view and must not make any page resident.
  const std::set<Digest> resident = {shared, Digest::of(std::string_view("elsewhere"))};
  // Page 7 lies beyond the 3 pages, yet is_pending(7) is expected to be true: pending is answered
  // from the set alone, while residency also depends on the page count.
  const std::set<std::uint64_t> pending = {1, 7};
  const std::vector<std::uint64_t> hints = {0, 2};
  const CacheView view(revision, pieces, resident, pending, hints);

  struct Case {
    std::uint64_t index;
    bool resident;
    bool pending;
  };
  const Case cases[] = {
      {0, true, false}, {1, false, true}, {2, true, false},
      // The page count itself and beyond are never resident.
      {3, false, false}, {7, false, true}, {UINT64_MAX, false, false},
  };
  // The largest index guards the range check: one written as index + 1 <= count would wrap to 0
  // and let it through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(view.is_resident(c.index), c.resident);
    EXPECT_EQ(view.is_pending(c.index), c.pending);
  }
  EXPECT_EQ(view.page_count(), 3u);
}

}  // namespace statement_hint_test
}  // namespace tessoradb::runtime
