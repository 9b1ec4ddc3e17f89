#include "runtime/domain/statement_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/domain/sql.hpp"
#include "runtime/domain/wire/base64.hpp"

namespace tessoradb::runtime {
namespace {

std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

// Sizes on both sides of what is held in place; every way of copying,
// moving and assigning keeps the bytes and leaves the source usable.
TEST(StatementParams, KeepsItsBytesThroughCopiesMovesAndAssignmentsAtEverySize) {
  for (std::size_t size : {0u, 1u, 9u, 18u, 19u, 20u, 21u, 24u, 25u, 40u, 300u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = counting(size);
    const StatementParams params(bytes);
    EXPECT_EQ(params.size(), size);
    EXPECT_EQ(params.to_vector(), bytes);
    EXPECT_EQ(params, bytes);

    StatementParams copied(params);
    EXPECT_EQ(copied, params);
    StatementParams moved(std::move(copied));
    EXPECT_EQ(moved, params);
    EXPECT_TRUE(copied.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    // Assigning over each kind of value, from each kind of value.
    for (std::size_t other : {0u, 20u, 21u, 90u}) {
      StatementParams target(counting(other));
      target = params;
      EXPECT_EQ(target, params);
      StatementParams source(params);
      StatementParams assigned(counting(other));
      assigned = std::move(source);
      EXPECT_EQ(assigned, params);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
      source = assigned;
      EXPECT_EQ(source, params);
    }
    StatementParams self(params);
    const StatementParams& alias = self;
    self = alias;
    EXPECT_EQ(self, params);
  }
  // Equal sizes, one byte apart.
  std::vector<std::uint8_t> other = counting(30);
  other.back() ^= 1;
  EXPECT_FALSE(StatementParams(counting(30)) == StatementParams(other));
  EXPECT_FALSE(StatementParams(counting(3)) == StatementParams(counting(4)));
  EXPECT_EQ(StatementParams({1, 2, 3}), counting(3));
}

// Written in place on both sides of what is held in place: the filler gets
// exactly the room asked for, and the bytes are kept as if copied in.
TEST(StatementParams, WrittenInPlaceHoldsWhatTheFillerWrote) {
  for (std::size_t size : {0u, 1u, 20u, 21u, 300u, 70'000u}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = counting(size);
    std::size_t offered = 0;
    const StatementParams params =
        StatementParams::written(size, [&](std::span<std::uint8_t> room) {
          offered = room.size();
          std::copy(bytes.begin(), bytes.end(), room.begin());
        });
    EXPECT_EQ(offered, size);
    EXPECT_EQ(params, bytes);
    EXPECT_EQ(StatementParams(params), StatementParams(bytes));
  }
}

// Lent bytes are viewed, not copied, through copies, moves and assignments;
// once the lender ends, a view still held reads a copy of the bytes as they
// were, whatever the lender then does with its buffer, and a loan nobody
// views any more is copied for no one.
TEST(StatementParams, LentBytesAreViewedUntilTheLenderEndsAndCopiedOnlyForWhoStillHoldsThem) {
  std::vector<std::uint8_t> host = counting(70'000);
  const std::vector<std::uint8_t> original = host;
  std::optional<StatementParams> kept;
  {
    LentParams lender(host);
    ParamsLoan& loan = lender.loan();
    EXPECT_FALSE(loan.viewed());
    StatementParams params = StatementParams::lent(loan);
    EXPECT_TRUE(params.is_lent());
    EXPECT_EQ(params.data(), host.data());
    EXPECT_EQ(params, original);
    EXPECT_TRUE(loan.viewed());

    StatementParams copied(params);
    EXPECT_EQ(copied.data(), host.data());
    StatementParams moved(std::move(copied));
    EXPECT_FALSE(copied.is_lent());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(copied.empty());     // NOLINT(bugprone-use-after-move)
    StatementParams assigned(counting(90));
    assigned = moved;
    EXPECT_EQ(assigned.data(), host.data());
    assigned = StatementParams(counting(21));
    EXPECT_FALSE(assigned.is_lent());
    EXPECT_EQ(assigned, counting(21));
    {
      // Views that went before the lender leave nothing to copy.
      LentParams unviewed(host);
      const StatementParams gone = StatementParams::lent(unviewed.loan());
      (void)gone;
    }
    kept.emplace(std::move(moved));
  }
  std::fill(host.begin(), host.end(), 0xEE);
  host.clear();
  host.shrink_to_fit();
  ASSERT_TRUE(kept->is_lent());
  EXPECT_EQ(*kept, original);
  const StatementParams again(*kept);
  EXPECT_EQ(again.data(), kept->data());
  kept.reset();
  EXPECT_EQ(again, original);
}

TEST(StatementText, ComparesByContentAndCopiesShareOneText) {
  const StatementText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(empty, StatementText(std::string()));

  const std::string long_text(100, 'x');
  const StatementText text(long_text);
  const StatementText copy = text;
  EXPECT_EQ(copy.data(), text.data()) << "a copy shares the text";
  EXPECT_EQ(copy, text);
  EXPECT_EQ(text, StatementText(long_text)) << "separate texts of equal content";
  EXPECT_EQ(text, long_text);
  EXPECT_EQ(text, std::string_view(long_text));
  EXPECT_FALSE(text == StatementText(long_text + "y"));
  EXPECT_FALSE(text == "x");
  const std::string& as_string = text;
  EXPECT_EQ(as_string, long_text);
}

// The last holder frees the text, whichever it is; a moved-from text is
// empty and still assignable. The sanitizer trees see a leak or a double
// free here.
TEST(StatementText, KeepsItsTextThroughCopiesMovesAndAssignments) {
  const std::string words = "INSERT INTO t VALUES (?)";
  StatementText outlived;
  {
    StatementText first(words);
    outlived = first;
    StatementText moved = std::move(first);
    EXPECT_TRUE(first.empty()) << "a moved-from text is empty";
    first = moved;
    EXPECT_EQ(first, words);
    // Through a reference, as a container's element shuffle assigns.
    StatementText& same = moved;
    moved = std::move(same);
    moved = same;
    EXPECT_EQ(moved, words) << "self-assignment keeps the text";
    moved = StatementText("other");
    EXPECT_EQ(moved, "other");
    EXPECT_EQ(first, words);
  }
  EXPECT_EQ(outlived, words) << "a copy outlives every other holder";
  outlived = StatementText();
  EXPECT_TRUE(outlived.empty());
}

// Copies of one text made and dropped on several threads at once, as
// recipes shared between the connection and the database owner do.
TEST(StatementText, CopiesOnSeveralThreadsShareOneText) {
  const StatementText shared(std::string(64, 's'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      std::vector<StatementText> held;
      for (int i = 0; i < 1000; ++i) {
        held.push_back(shared);
        if (held.size() > 8) held.erase(held.begin());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared, std::string(64, 's'));
}

// Bindings whose large values stay with their owner lend their encoding in
// runs: joined, the runs are the encoding byte for byte, and so are their
// base64 texts one after the other, whatever the offsets the small values
// before leave a large one at (every run but the last a multiple of 3
// bytes); the large values are viewed where they are, never copied. Params
// over the runs compare equal to the encoding without joining it, and a
// view kept past the lender reads a copy once the owner's bytes are gone.
TEST(StatementParams, BindingsLentInRunsAreTheirEncodingAndViewTheirLargeValues) {
  std::vector<std::uint8_t> large = counting(kViewedValueBytes + 1000);
  const std::vector<std::uint8_t> exact = counting(kViewedValueBytes);
  const std::vector<std::uint8_t> below = counting(kViewedValueBytes - 1);
  const std::string text(kViewedValueBytes + 2, 'w');
  const auto lent = [](std::span<const std::uint8_t> bytes) {
    return SqliteValue::lent_blob(bytes);
  };
  struct Case {
    std::string name;
    std::vector<SqliteValue> values;
  };
  std::vector<Case> cases;
  cases.push_back({"alone", {}});
  cases.back().values.push_back(lent(large));
  cases.push_back({"after a null", {}});
  cases.back().values.push_back(SqliteValue::null());
  cases.back().values.push_back(lent(large));
  cases.push_back({"after a boolean, then small values", {}});
  cases.back().values.push_back(SqliteValue::boolean(true));
  cases.back().values.push_back(lent(large));
  cases.back().values.push_back(SqliteValue::integer(-7));
  cases.back().values.push_back(lent(below));
  cases.push_back({"two large blobs and a large text, a real among them", {}});
  cases.back().values.push_back(lent(exact));
  cases.back().values.push_back(SqliteValue::lent_text(text));
  cases.back().values.push_back(SqliteValue::real(-0.0));
  cases.back().values.push_back(lent(large));
  cases.push_back({"none large", {}});
  cases.back().values.push_back(lent(below));
  cases.push_back({"empty", {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SqliteBindings bindings = [&c] {
      // Views of the case's values, as a caller lends them.
      SqliteBindings made;
      SqliteBindings::Positional& values = made.reset_positional();
      for (const SqliteValue& value : c.values) {
        if (const auto blob = value.as_blob()) {
          values.push_back(SqliteValue::lent_blob(*blob));
        } else if (const auto words = value.as_text()) {
          values.push_back(SqliteValue::lent_text(*words));
        } else {
          values.push_back(value);
        }
      }
      return made;
    }();
    const std::vector<std::uint8_t> encoded = encode_bindings(bindings).value();
    LentParams lender;
    ParamsLoan& loan = lender.adopt(*lend_encoding_runs(bindings).value());
    EXPECT_EQ(loan.size(), encoded.size());
    std::vector<std::uint8_t> joined;
    std::string texts;
    const std::span<const ParamsLoan::Run> runs = loan.runs();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i + 1 < runs.size()) {
        EXPECT_EQ(runs[i].size() % 3, 0U) << "run " << i;
      }
      joined.insert(joined.end(), runs[i].begin(), runs[i].end());
      texts += wire::standard_base64(runs[i]);
    }
    EXPECT_EQ(joined, encoded);
    EXPECT_EQ(texts, wire::standard_base64(encoded));
    // Each large value is viewed in place, from at most its third byte on.
    for (const SqliteValue& value : *bindings.as_positional()) {
      std::span<const std::uint8_t> bytes;
      if (const auto blob = value.as_blob()) bytes = *blob;
      if (const auto words = value.as_text()) {
        bytes = {reinterpret_cast<const std::uint8_t*>(words->data()), words->size()};
      }
      if (bytes.size() < kViewedValueBytes) continue;
      EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](ParamsLoan::Run run) {
        return run.data() >= bytes.data() && run.data() < bytes.data() + 3 &&
               run.size() + 3 > bytes.size() - static_cast<std::size_t>(run.data() - bytes.data());
      }));
    }
    const StatementParams params = StatementParams::lent(loan);
    const StatementParams whole(encoded);
    EXPECT_TRUE(params == whole);
    EXPECT_TRUE(whole == params);
    EXPECT_TRUE(params == encoded);
    if (!encoded.empty()) {
      std::vector<std::uint8_t> other = encoded;
      other.back() ^= 1;
      EXPECT_FALSE(params == other);
      EXPECT_FALSE(params == StatementParams(other));
    }
    EXPECT_EQ(params.size(), encoded.size());
    EXPECT_EQ(loan.runs().size(), runs.size()) << "compared without being joined";
  }

  // Kept past the lender: the view reads a copy once the owner's bytes go.
  SqliteBindings bindings;
  SqliteBindings::Positional& values = bindings.reset_positional();
  values.push_back(SqliteValue::integer(1));
  values.push_back(SqliteValue::lent_blob(large));
  const std::vector<std::uint8_t> original = encode_bindings(bindings).value();
  std::optional<StatementParams> kept;
  {
    LentParams lender;
    kept.emplace(StatementParams::lent(lender.adopt(*lend_encoding_runs(bindings).value())));
  }
  std::fill(large.begin(), large.end(), 0xEE);
  EXPECT_EQ(kept->to_vector(), original);
  EXPECT_EQ(kept->size(), original.size());

  EXPECT_FALSE(lend_encoding_runs(SqliteBindings::named({{":a", SqliteValue::integer(1)}})));
}

}  // namespace
}  // namespace tessoradb::runtime
