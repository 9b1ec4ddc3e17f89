/*
 * Checks how local commits and their statement recipes are validated, compared and copied. Small
 * builders make digests, after images, statements and plain recipes, and the tests pass these to
 * factories that return either a value or a ValidationError with a field and a message. Refusal
 * tests depend on the order of the checks, because one input can break several rules while a
 * single error is reported. The later tests hold several copies at once and check that a move, a
 * settings change or the release of one copy leaves the values of the others as they were.
 */
#include "runtime/domain/local_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/domain_values.hpp"
#include "support/execution_observations.hpp"

namespace tessoradb::runtime::local_commit_test {
namespace {

using test::stepped;
using test::tid;

// Takes the digest of the decimal text of n, so the same index gives the same digest wherever it
// is built, and lists made apart can be compared.
Digest digest_of(std::uint64_t n) {
  return Digest::of(std::to_string(n));
}

// Keeps the order and the duplicates it is given, so the refusal tests can build broken lists such
// as images({3, 1}) or images({7, 7}).
std::vector<AfterImage> images(std::initializer_list<std::uint64_t> indexes) {
  std::vector<AfterImage> out;
  for (std::uint64_t index : indexes) out.push_back({index, digest_of(index)});
  return out;
}

// The result depends on count alone, so a test can rebuild the list it passed in and compare it
// with what a recipe holds or what a refusal left behind.
std::vector<Statement> statements(std::size_t count) {
  std::vector<Statement> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The parameter bytes are the same for each statement; the number in the SQL text is what
    // tells two statements apart.
    out.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")", {'S', 'V', 'B', '1', 0}});
  }
  return out;
}

// Builds a recipe without outcomes through Recipe::create. The result is dereferenced at once, so
// id must not be empty and count must be at least 1, or create would refuse and there would be no
// recipe to return.
Recipe legacy(std::string id, std::size_t count = 1) {
  return *Recipe::create(std::move(id), statements(count));
}

void expect_refusal(const ValidationError& error, std::string_view field, std::string_view text) {
  EXPECT_EQ(error.field, field);
  EXPECT_EQ(error.message(), text);
}

// --- LocalCommit::create

TEST(LocalCommit, EachCheckRefusesInOrder) {
  // Each row breaks its own rule and, where it can, every later rule too, so
  // a check done out of order would report the wrong message.
  struct Row {
    // The leading digit is the rule the row breaks first, in the order the checks run; it shows up
    // in the trace of a failure.
    const char* name;
    std::string recipe_id;
    // Piece counts before and after the commit. When count is larger, the pieces from previous up
    // to count - 1 are new and each needs an after image.
    std::uint64_t previous;
    std::uint64_t count;
    std::vector<AfterImage> after_images;
    const char* field;
    const char* text;
  };
  // Valid indexes run from 0 to count - 1. With count 5, images({9, 9}) is both repeated and out
  // of range and must report the ordering rule, while images({5}) is one past the end and also
  // leaves pieces 2 to 4 unwritten, yet must report the range. In the last row the growth from 2
  // to 5 needs 2, 3 and 4, and 3 is missing.
  const Row rows[] = {
      {"1 recipe of another transaction", "txn-b", 2, 5, images({7, 7}), "recipe",
       "recipe transaction ID disagrees with its commit"},
      {"2 equal indexes, also out of range", "txn-a", 2, 5, images({9, 9}), "after_images",
       "after images must be sorted with unique indexes"},
      {"2 descending indexes", "txn-a", 2, 5, images({3, 1}), "after_images",
       "after images must be sorted with unique indexes"},
      {"3 index at the piece count, growth unwritten", "txn-a", 2, 5, images({5}), "after_images",
       "after-image index is outside the committed database"},
      {"3 index past a shrunk database", "txn-a", 4, 2, images({0, 3}), "after_images",
       "after-image index is outside the committed database"},
      {"4 nothing changed",
       "txn-a",
       3,
       3,
       {},
       "after_images",
       "a local commit must change a page or database size"},
      {"4 empty database unchanged",
       "txn-a",
       0,
       0,
       {},
       "after_images",
       "a local commit must change a page or database size"},
      {"5 growth without images",
       "txn-a",
       2,
       4,
       {},
       "after_images",
       "every newly grown piece requires an after image"},
      {"5 growth partly written", "txn-a", 2, 5, images({0, 2, 4}), "after_images",
       "every newly grown piece requires an after image"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The commit itself is txn-a in each row, so the recipe disagrees with it just where a row
    // names another ID.
    auto commit = LocalCommit::create(7, tid("txn-a"), CaptureProfile::Wal, row.previous, row.count,
                                      legacy(row.recipe_id), row.after_images);
    // Stops the test if the commit was accepted, since error() may be read only when there is no
    // value.
    ASSERT_FALSE(commit.has_value());
    expect_refusal(commit.error(), row.field, row.text);
  }
}

// The counterpart of the refusals: a commit needs an after image or a different piece count.
// Shrinking from 5 to 2 is a change without any image, and an image of piece 1 is allowed there
// because 1 is still below 2. Growing from 2 to 4 needs images 2 and 3 and may also rewrite an old
// piece such as 1.
TEST(LocalCommit, AcceptsEveryKindOfChange) {
  struct Row {
    const char* name;
    std::uint64_t previous;
    std::uint64_t count;
    std::vector<AfterImage> after_images;
  };
  const Row rows[] = {
      {"in-place update", 4, 4, images({0, 3})},
      {"shrink without images", 5, 2, {}},
      {"shrink with an image of a kept piece", 5, 2, images({1})},
      {"growth fully written", 2, 4, images({1, 2, 3})},
      {"first pages of an empty database", 0, 2, images({0, 1})},
      {"truncate to nothing", 3, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto commit = LocalCommit::create(9, tid("txn-a"), CaptureProfile::Rollback, row.previous,
                                      row.count, legacy("txn-a", 2), row.after_images);
    ASSERT_TRUE(commit.has_value()) << commit.error().debug_string();
    EXPECT_EQ(commit->sequence(), 9u);
    EXPECT_EQ(commit->transaction_id().text(), "txn-a");
    EXPECT_EQ(commit->profile(), CaptureProfile::Rollback);
    EXPECT_EQ(commit->previous_piece_count(), row.previous);
    EXPECT_EQ(commit->piece_count(), row.count);
    // The expected recipe is built anew, so this compares contents and not two handles to one
    // recipe.
    EXPECT_EQ(commit->recipe(), legacy("txn-a", 2));
    EXPECT_EQ(commit->after_images(), row.after_images);
  }
}

TEST(LocalCommit, CopiesCompareEqual) {
  auto commit =
      *LocalCommit::create(1, tid("t1"), CaptureProfile::Wal, 1, 1, legacy("t1"), images({0}));
  const LocalCommit copy = commit;
  EXPECT_EQ(copy, commit);
  EXPECT_EQ(copy.after_images()[0].digest, commit.after_images()[0].digest);
  // Differs from the first commit in its sequence alone, 2 against 1, so the sequence has to take
  // part in equality.
  auto other =
      *LocalCommit::create(2, tid("t1"), CaptureProfile::Wal, 1, 1, legacy("t1"), images({0}));
  EXPECT_NE(other, commit);
}

TEST(LocalCommit, ACopyOrAMoveLeavesEveryHolderItsValue) {
  const LocalCommit original =
      *LocalCommit::create(1, tid("t1"), CaptureProfile::Wal, 1, 2, legacy("t1"), images({0, 1}));
  LocalCommit source = original;
  // The move must look like a copy to the source: the checks below read source again and expect
  // the full value, which for most standard types would not be guaranteed.
  const LocalCommit moved = std::move(source);
  EXPECT_EQ(moved, original);
  // Nothing is left empty behind a move.
  EXPECT_EQ(source, original);
  EXPECT_EQ(source.recipe().transaction_id(), "t1");
  // Starts with another sequence, transaction, profile, piece count and image list, so a field
  // that the assignment failed to replace would show in the comparison.
  LocalCommit assigned =
      *LocalCommit::create(9, tid("t9"), CaptureProfile::Rollback, 1, 1, legacy("t9"), images({0}));
  assigned = original;
  EXPECT_EQ(assigned, original);
  EXPECT_EQ(assigned.sequence(), 1u);
}

// --- Recipes

TEST(Recipe, LegacyRefusals) {
  // Both the ID and the statement list are empty here, and the ID is the one reported, so it is
  // checked first.
  expect_refusal(Recipe::create("", {}).error(), "transaction_id",
                 "transaction_id must be a non-empty string");
  expect_refusal(Recipe::create("t", {}).error(), "statements",
                 "recipe statements cannot be empty");
  // Not required to be a token.
  auto recipe = Recipe::create("not a token!", statements(1));
  ASSERT_TRUE(recipe.has_value());
  EXPECT_FALSE(recipe->is_checked());
  EXPECT_EQ(recipe->outcomes(), std::nullopt);
  EXPECT_EQ(recipe->context(), std::nullopt);
  EXPECT_TRUE(recipe->settings().empty());
}

// A checked recipe needs one outcome for each statement, a physical commit as the last outcome and
// nowhere else, valid outcomes, and a context that is either absent or not empty. Breaking any of
// these gives the same field and message, so the row name is what tells the cases apart.
TEST(Recipe, CheckedPredicates) {
  const auto commit = StatementOutcome::physical_commit();
  const auto ok = StatementOutcome::observed(stepped(0));
  // The same stepped(5) is refused further down when wrapped as observed; as non_replayable it is
  // accepted, provided the reason is not empty.
  const auto busy = StatementOutcome::non_replayable(stepped(5), "busy");
  struct Row {
    const char* name;
    std::size_t statement_count;
    std::vector<StatementOutcome> outcomes;
    // No context and an empty context are different cases: std::nullopt is accepted, an empty
    // string is refused.
    std::optional<std::string> context;
    bool accepted;
  };
  const Row rows[] = {
      {"only a physical commit", 1, {commit}, std::nullopt, true},
      {"observed, refused, commit", 3, {ok, busy, commit}, "note", true},
      {"fewer outcomes than statements", 2, {commit}, std::nullopt, false},
      {"more outcomes than statements", 1, {ok, commit}, std::nullopt, false},
      {"no outcomes", 1, {}, std::nullopt, false},
      {"commit not last", 2, {commit, ok}, std::nullopt, false},
      {"two commits", 2, {commit, commit}, std::nullopt, false},
      {"no commit", 2, {ok, ok}, std::nullopt, false},
      {"invalid outcome", 2, {StatementOutcome::observed(stepped(5)), commit}, std::nullopt, false},
      {"empty reason",
       2,
       {StatementOutcome::non_replayable(stepped(5), ""), commit},
       std::nullopt,
       false},
      {"empty context", 1, {commit}, std::string(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto recipe = Recipe::checked("t", statements(row.statement_count), row.outcomes, row.context);
    if (row.accepted) {
      ASSERT_TRUE(recipe.has_value()) << recipe.error().debug_string();
      EXPECT_TRUE(recipe->is_checked());
      EXPECT_EQ(*recipe->outcomes(), row.outcomes);
      EXPECT_EQ(recipe->context(), row.context);
      EXPECT_TRUE(recipe->settings().empty());
    } else {
      ASSERT_FALSE(recipe.has_value());
      expect_refusal(recipe.error(), "outcomes", "invalid checked recipe predicates");
    }
    // The same outcomes held as runs, as a capture records them, alone and
    // behind a run of equal ones long enough for the recipe to keep its
    // lists: judged alike, and read back alike.
    for (const std::size_t leading : {0, 12}) {
      SCOPED_TRACE(leading);
      std::vector<StatementOutcome> outcomes(leading, ok);
      outcomes.insert(outcomes.end(), row.outcomes.begin(), row.outcomes.end());
      // Statements and outcomes both grow by leading, so a row keeps its verdict. With 12 in
      // front, the row with fewer outcomes has 14 statements against 13 outcomes and is still one
      // short.
      std::vector<Statement> listed = statements(leading + row.statement_count);
      OutcomeRuns runs{std::span<const StatementOutcome>(outcomes)};
      SummaryMarks none;
      // Takes listed and runs by reference and empties them when the recipe is accepted. On a
      // refusal both must keep their full length, which the two branches below check.
      const auto taken = Recipe::checked_taking("t", listed, runs, none, row.context, {});
      ASSERT_EQ(taken.has_value(), row.accepted);
      if (row.accepted) {
        EXPECT_EQ(*taken->outcomes(), outcomes);
        // A recipe made from runs must equal one made from a plain list of the same outcomes, so
        // the way they were recorded does not affect equality.
        EXPECT_EQ(*taken, *Recipe::checked("t", statements(leading + row.statement_count), outcomes,
                                           row.context));
        EXPECT_TRUE(listed.empty());
        EXPECT_TRUE(runs.empty());
      } else {
        expect_refusal(taken.error(), "outcomes", "invalid checked recipe predicates");
        EXPECT_EQ(listed.size(), leading + row.statement_count);
        EXPECT_EQ(runs.size(), outcomes.size());
      }
    }
  }
  // The legacy checks come first.
  expect_refusal(Recipe::checked("", {}, {}, std::string()).error(), "transaction_id",
                 "transaction_id must be a non-empty string");
  // One outcome for no statements also breaks the count rule, but the empty statement list has to
  // be reported first.
  expect_refusal(Recipe::checked("t", {}, {commit}, std::nullopt).error(), "statements",
                 "recipe statements cannot be empty");
}

// Each unequal recipe departs from base in one respect: the ID, the context, being checked at all,
// the parameter bytes or the settings. A new field of the recipe needs a case here too.
TEST(Recipe, EqualityCoversEveryField) {
  const auto commit = StatementOutcome::physical_commit();
  const Recipe base = *Recipe::checked("t", statements(1), {commit}, "c");
  EXPECT_EQ(base, *Recipe::checked("t", statements(1), {commit}, "c"));
  EXPECT_NE(base, *Recipe::checked("u", statements(1), {commit}, "c"));
  EXPECT_NE(base, *Recipe::checked("t", statements(1), {commit}, std::nullopt));
  EXPECT_NE(base, *Recipe::create("t", statements(1)));
  auto other_params = statements(1);
  // Copies the bytes out, adds one and assigns them back, so five bytes become six while the SQL
  // text stays the same.
  std::vector<std::uint8_t> longer = other_params[0].params.to_vector();
  longer.push_back(1);
  other_params[0].params = longer;
  EXPECT_NE(base, *Recipe::checked("t", other_params, {commit}, "c"));
  EXPECT_NE(base, *Recipe::with_settings(base, {"PRAGMA foreign_keys='1'"}));
}

TEST(Recipe, CopiesStayIndependentValues) {
  const Recipe original =
      *Recipe::checked("t", statements(2),
                       {StatementOutcome::observed(stepped(0)), StatementOutcome::physical_commit()},
                       "c");
  Recipe copy = original;
  // Changing the settings of one holder's recipe changes no other holder's.
  auto with = Recipe::with_settings(copy, {"PRAGMA foreign_keys='1'"});
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->settings(), std::vector<std::string>{"PRAGMA foreign_keys='1'"});
  EXPECT_TRUE(copy.settings().empty());
  EXPECT_TRUE(original.settings().empty());
  EXPECT_EQ(copy, original);
  // An empty list removes the settings again. The result equals the original, so a recipe keeps no
  // trace of having had settings, and the one it was made from still holds its own.
  auto back = Recipe::with_settings(*with, {});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, original);
  EXPECT_EQ(with->settings().size(), 1u);

  Recipe source = original;
  // As with commits, a recipe that was moved from still reads as the full value.
  const Recipe moved = std::move(source);
  EXPECT_EQ(source, original);
  EXPECT_EQ(moved, original);
}

// A setting is rendered only from exact parts: the schema is empty, main or temp, the name is a
// known one in lower case, and the value is letters, digits or underscores with at most one
// leading sign. A quote inside the value would end the quoted text early, so it is refused and not
// escaped.
TEST(ConnectionSetting, RendersOnlyReplayableSettings) {
  struct Row {
    const char* schema;
    const char* name;
    const char* value;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"", "foreign_keys", "1", "PRAGMA foreign_keys='1'"},
      {"main", "foreign_keys", "ON", "PRAGMA main.foreign_keys='ON'"},
      {"temp", "temp_store", "memory", "PRAGMA temp.temp_store='memory'"},
      {"", "cache_size", "-2000", "PRAGMA cache_size='-2000'"},
      {"", "cache_size", "+10", "PRAGMA cache_size='+10'"},
      {"", "query_only", "off_1", "PRAGMA query_only='off_1'"},
      {"", "trusted_schema", "0", "PRAGMA trusted_schema='0'"},
      {"", "cell_size_check", "1", "PRAGMA cell_size_check='1'"},
      {"", "recursive_triggers", "1", "PRAGMA recursive_triggers='1'"},
      {"", "case_sensitive_like", "1", "PRAGMA case_sensitive_like='1'"},
      {"", "ignore_check_constraints", "1", "PRAGMA ignore_check_constraints='1'"},
      // Refused values.
      {"", "cache_size", "", std::nullopt},
      {"", "cache_size", "-", std::nullopt},
      {"", "cache_size", "+", std::nullopt},
      {"", "cache_size", "--1", std::nullopt},
      {"", "cache_size", "1.5", std::nullopt},
      {"", "cache_size", "1 0", std::nullopt},
      {"", "cache_size", " 1", std::nullopt},
      {"", "cache_size", "1'", std::nullopt},
      {"", "cache_size", "'1'", std::nullopt},
      {"", "cache_size", "1;DROP", std::nullopt},
      {"", "cache_size", "caf\xC3\xA9", std::nullopt},
      // Refused names.
      {"", "Foreign_Keys", "1", std::nullopt},
      {"", "FOREIGN_KEYS", "1", std::nullopt},
      {"", "journal_mode", "wal", std::nullopt},
      {"", "foreign_keys ", "1", std::nullopt},
      {"", "", "1", std::nullopt},
      // Refused schemas.
      {"MAIN", "foreign_keys", "1", std::nullopt},
      {"aux", "foreign_keys", "1", std::nullopt},
      {"temp ", "foreign_keys", "1", std::nullopt},
      {"main.", "foreign_keys", "1", std::nullopt},
  };
  for (const Row& row : rows) {
    // The bars keep empty parts and stray spaces visible in the trace, as in "|cache_size| 1".
    SCOPED_TRACE(std::string(row.schema) + "|" + row.name + "|" + row.value);
    EXPECT_EQ(connection_setting(row.schema, row.name, row.value), row.text);
  }
}

TEST(Recipe, WithSettingsAcceptsOnlyCanonicalTextsOnCheckedRecipes) {
  const Recipe checked =
      *Recipe::checked("t", statements(1), {StatementOutcome::physical_commit()}, std::nullopt);
  const Recipe plain = legacy("t");

  // An empty settings list is accepted even for a recipe without outcomes, and changes nothing.
  // The next call shows that a single setting, though well formed, is refused there.
  auto unchanged = Recipe::with_settings(plain, {});
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, plain);
  expect_refusal(Recipe::with_settings(plain, {"PRAGMA foreign_keys='1'"}).error(), "settings",
                 "invalid recipe connection settings");

  const std::vector<std::string> good = {"PRAGMA foreign_keys='1'", "PRAGMA main.cache_size='-8'",
                                         "PRAGMA temp.temp_store='2'"};
  auto with = Recipe::with_settings(checked, good);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->settings(), good);
  auto emptied = Recipe::with_settings(*with, {});
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(*emptied, checked);

  // Each text is close to a valid one but not exactly what connection_setting renders: spacing,
  // letter case, the kind of quotes, the schema, the name or the end of the text is off. Texts are
  // matched as written, not normalized.
  for (const char* bad : {
           "PRAGMA foreign_keys = '1'",
           "PRAGMA foreign_keys= '1'",
           "PRAGMA foreign_keys =\'1\'",
           "PRAGMA foreign_keys=\"1\"",
           "PRAGMA foreign_keys='1' ",
           "PRAGMA  foreign_keys='1'",
           "pragma foreign_keys='1'",
           "PRAGMA foreign_keys='1",
           "PRAGMA foreign_keys='",
           "PRAGMA foreign_keys=''",
           "PRAGMA foreign_keys=1",
           "PRAGMA foreign_keys",
           "PRAGMA .foreign_keys='1'",
           "PRAGMA aux.foreign_keys='1'",
           "PRAGMA main.main.foreign_keys='1'",
           "PRAGMA journal_mode='wal'",
           "PRAGMA foreign_keys='1'='1'",
           "PRAGMA foreign_keys='1';DROP TABLE t;'",
           "PRAGMA ",
           "",
       }) {
    SCOPED_TRACE(bad);
    // The valid setting stands first, so a check that looked at the first entry alone would
    // wrongly accept the list.
    auto refused = Recipe::with_settings(checked, {"PRAGMA foreign_keys='1'", bad});
    ASSERT_FALSE(refused.has_value());
    expect_refusal(refused.error(), "settings", "invalid recipe connection settings");
  }
}

// A short recipe's parts sit in one block with it, a long one keeps its
// lists: recipes on both sides of that line, built apart, are equal part by
// part, and a copy given other
// settings while the first is still held gets every part of its own.
TEST(Recipe, EveryPartSurvivesCopiesAndASettingsChangeOfASharedRecipe) {
  for (std::size_t count : {1u, 2u, 8u, 9u, 300u}) {
    SCOPED_TRACE(count);
    // All outcomes but the last are equal: a count of 9 gives eight observed ones and then the
    // commit, and a count of 1 gives the commit alone.
    std::vector<StatementOutcome> outcomes(count - 1, StatementOutcome::observed(stepped(0)));
    outcomes.push_back(StatementOutcome::physical_commit());
    const std::string id(60, 'r');
    const Recipe first = *Recipe::checked(id, statements(count), outcomes, "context");
    const Recipe second = *Recipe::checked(id, statements(count), outcomes, "context");
    EXPECT_EQ(first, second);
    const Recipe held = first;
    const Recipe set = *Recipe::with_settings(held, {"PRAGMA cache_size='-2000'"});
    // The expected parts come from second, which was built separately, so damage to the recipe
    // that held and set were made from cannot hide in the comparison.
    for (const Recipe* recipe : {&first, &held, &set}) {
      EXPECT_EQ(recipe->transaction_id(), id);
      EXPECT_EQ(recipe->statements(), second.statements());
      ASSERT_TRUE(recipe->outcomes().has_value());
      EXPECT_EQ(
          std::vector<StatementOutcome>(recipe->outcomes()->begin(), recipe->outcomes()->end()),
          outcomes);
      EXPECT_EQ(recipe->context(), "context");
    }
    EXPECT_TRUE(held.settings().empty());
    EXPECT_EQ(set.settings(), std::vector<std::string>{"PRAGMA cache_size='-2000'"});
  }
  const Recipe plain = legacy("t", 3);
  EXPECT_FALSE(plain.outcomes().has_value());
  EXPECT_EQ(plain.outcomes(), std::nullopt);
  // Dereferencing outcomes() without a value is expected to give an empty list. That is a promise
  // of its return type; std::optional makes no such promise.
  EXPECT_TRUE((*plain.outcomes()).empty());
}

// The taking constructors leave a refused recipe's lists with the caller and
// take an accepted recipe's away whole.
TEST(Recipe, TakingLeavesTheListsOnlyWhenRefused) {
  std::vector<Statement> listed = statements(2);
  std::vector<StatementOutcome> outcomes = {StatementOutcome::physical_commit(),
                                            StatementOutcome::physical_commit()};
  // Two physical commits break the rule that only the last outcome may be one. The same two lists
  // are then corrected and passed again, which works because the refusal left them untouched.
  ASSERT_FALSE(Recipe::checked_taking("t", listed, outcomes, std::nullopt, {}).has_value());
  EXPECT_EQ(listed, statements(2));
  EXPECT_EQ(outcomes.size(), 2u);
  outcomes[0] = StatementOutcome::observed(stepped(0));
  const auto taken = Recipe::checked_taking("t", listed, outcomes, std::nullopt, {});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->statements(), statements(2));
  EXPECT_TRUE(listed.empty());
  // A capacity of zero shows that the storage itself is gone from the caller; clearing the vector
  // would have kept it.
  EXPECT_EQ(listed.capacity(), 0u);
  EXPECT_TRUE(outcomes.empty());

  std::vector<Statement> empty;
  EXPECT_FALSE(Recipe::create_taking("t", empty).has_value());
  std::vector<Statement> one = statements(1);
  ASSERT_TRUE(Recipe::create_taking("t", one).has_value());
  EXPECT_TRUE(one.empty());
}

// Copies of one commit, handed to several threads and let go there in any
// order, leave the last holder a whole value (run under the thread
// sanitizer, this also shows the body is freed once, after every read).
TEST(LocalCommit, CopiesLetGoOnOtherThreadsLeaveTheLastHolderWhole) {
  std::vector<std::uint64_t> indexes;
  for (std::uint64_t i = 0; i < 64; ++i) indexes.push_back(i);
  std::vector<AfterImage> many;
  // Piece counts go from 0 to 64 below, so all of the indexes 0 to 63 are new and must be present,
  // in ascending order, for the commit to be accepted.
  for (std::uint64_t index : indexes) many.push_back({index, digest_of(index)});
  for (int round = 0; round < 20; ++round) {
    // Held in an optional so that this thread can drop its own copy early, while the others are
    // still reading theirs.
    auto commit = std::optional(*LocalCommit::create(
        1, tid("a-transaction-id-longer-than-what-fits-in-place"), CaptureProfile::Wal, 0, 64,
        legacy("a-transaction-id-longer-than-what-fits-in-place", 2), many));
    std::vector<std::thread> threads;
    std::atomic<int> equal{0};
    for (int t = 0; t < 4; ++t) {
      // The commit is copied on this thread as the lambda is built, so a later reset cannot touch
      // it. The list and the counter are captured by reference and stay alive because the threads
      // are joined within the round.
      threads.emplace_back([copy = *commit, &many, &equal] {
        if (copy.after_images() == ValueSpan<AfterImage>(many) &&
            copy.recipe().statements().size() == 2) {
          equal.fetch_add(1);
        }
      });
    }
    // In even rounds this thread lets go before joining, so the last copy may be released on a
    // worker. In odd rounds commit outlives the workers.
    if (round % 2 == 0) commit.reset();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(equal.load(), 4);
  }
}

TEST(PrefixSnapshot, TransactionIdsInCommitOrder) {
  PrefixSnapshot snapshot;
  for (const char* id : {"t2", "t1", "t3"}) {
    // All three commits have sequence 0 and the IDs are not in sorted order, so the expected order
    // can come only from their positions in the list.
    snapshot.commits.push_back(
        *LocalCommit::create(0, tid(id), CaptureProfile::Wal, 0, 1, legacy(id), images({0})));
  }
  const auto ids = snapshot.transaction_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].text(), "t2");
  EXPECT_EQ(ids[1].text(), "t1");
  EXPECT_EQ(ids[2].text(), "t3");
  EXPECT_TRUE(PrefixSnapshot{}.transaction_ids().empty());
}

}  // namespace
}  // namespace tessoradb::runtime::local_commit_test
