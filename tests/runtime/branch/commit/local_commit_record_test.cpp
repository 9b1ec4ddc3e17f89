#include "runtime/branch/commit/local_commit_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/branch/branch_test_support.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/domain/statement_parts.hpp"
#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "support/execution_observations.hpp"
#include "support/thread_sanitizer.hpp"

namespace tessoradb::runtime::commit {
namespace {

using test::bytes_of;
using test_branch::digest_of_char;
using test_branch::tid;
using test_records::expect_invalid_record;
using test_records::text_of;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::vector<std::uint8_t> kParams{'S', 'V', 'B', '1', 0};  // "U1ZCMQA=" in Base64

Recipe legacy(std::string_view id) {
  return Recipe::create(std::string(id), {{"INSERT INTO t VALUES (1)", kParams}}).value();
}

Recipe checked(std::string_view id, std::vector<std::string> settings = {},
               std::optional<std::string> context = std::nullopt) {
  auto recipe =
      Recipe::checked(
          std::string(id), {{"INSERT INTO t VALUES (1)", kParams}, {"COMMIT", {}}},
          {StatementOutcome::observed(test::stepped(0)), StatementOutcome::physical_commit()},
          std::move(context))
          .value();
  return Recipe::with_settings(std::move(recipe), std::move(settings)).value();
}

LocalCommit commit_with(Recipe recipe, CaptureProfile profile = CaptureProfile::Wal) {
  const std::string id(recipe.transaction_id());
  return LocalCommit::create(3, tid(id), profile, 1, 2, std::move(recipe),
                             {{0, digest_of_char('a')}, {1, digest_of_char('b')}})
      .value();
}

const std::string kLegacyRecipe =
    R"j({"statements":[{"params":"U1ZCMQA=","sql":"INSERT INTO t VALUES (1)"}],"transaction_id":"tx-1"})j";
// The checked recipe's members after "context" and "format" (and
// "settings"), which `leading` gives.
std::string checked_recipe_json(std::string_view leading) {
  return "{" + std::string(leading) +
         R"j(,"statements":[)j"
         R"j({"outcome":{"observation":{"extended":0,"in_transaction":1,"phase":"step","primary":0,)j"
         R"j("readonly":0,"step_entered":1},"tag":"observed"},"params":"U1ZCMQA=",)j"
         R"j("sql":"INSERT INTO t VALUES (1)"},)j"
         R"j({"outcome":{"tag":"physical_commit"},"params":"","sql":"COMMIT"}],"transaction_id":"tx-1"})j";
}
const std::string kCheckedRecipe = checked_recipe_json(R"("context":null,"format":2)");

// A record from its members' JSON texts, in canonical order; `changes`
// replaces members (an empty text drops one, a new key adds one).
std::string record(std::map<std::string, std::string> changes = {},
                   const std::string& recipe = kLegacyRecipe, std::string format = "1") {
  std::map<std::string, std::string> members{
      {"after_images",
       R"([{"digest":")" + kA + R"(","index":0},{"digest":")" + kB + R"(","index":1}])"},
      {"format", std::move(format)},
      {"piece_count", "2"},
      {"previous_piece_count", "1"},
      {"profile", R"("wal")"},
      {"recipe", recipe},
      {"sequence", "3"},
      {"transaction_id", R"("tx-1")"},
  };
  for (auto& [key, text] : changes) {
    if (text.empty()) {
      members.erase(key);
    } else {
      members[key] = text;
    }
  }
  std::string out = "{";
  for (const auto& [key, text] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + text;
  }
  return out + "}";
}

TEST(LocalCommitRecord, ExactBytesOfBothFormats) {
  const struct {
    const char* name;
    LocalCommit commit;
    std::string json;
  } cases[] = {
      {"legacy recipe", commit_with(legacy("tx-1")), record()},
      {"checked recipe, rollback", commit_with(checked("tx-1"), CaptureProfile::Rollback),
       record({{"profile", R"("rollback")"}}, kCheckedRecipe, "2")},
      {"checked recipe with context and settings",
       commit_with(checked("tx-1", {"PRAGMA foreign_keys='1'"}, "ctx")),
       record({},
              checked_recipe_json(
                  R"("context":"ctx","format":2,"settings":["PRAGMA foreign_keys='1'"])"),
              "2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_local_commit(c.commit);
    ASSERT_TRUE(bytes) << bytes.error().debug_string();
    EXPECT_EQ(text_of(*bytes), c.json);
    auto decoded = decode_local_commit(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, c.commit);
    EXPECT_EQ(encode_local_commit(*decoded), bytes);
    // Written into a buffer that held a longer record: nothing of it stays.
    EXPECT_EQ(encode_local_commit(c.commit, std::vector<std::uint8_t>(4096, '}')), bytes);
  }
}

struct NamedCommit {
  const char* name;
  LocalCommit commit;
};

// Every recipe shape, with the texts that need escaping, several byte
// lengths of UTF-8 and the counts at the ends of the wire range.
std::vector<NamedCommit> record_shapes() {
  constexpr std::uint64_t kMax = (std::uint64_t{1} << 63) - 1;
  const std::vector<std::uint8_t> one{0x01};
  const std::vector<std::uint8_t> two{0xff, 0x00};
  const std::vector<std::uint8_t> five{'S', 'V', 'B', '1', 0x7f};
  const std::string awkward = std::string("SELECT '\"q\" \\ \t\n\r\b\f") + '\0' + "\x1f\x7f é 😀'";
  ExecutionObservation readonly_unknown{.phase = ExecutionPhase::Prepare,
                                        .primary = 1,
                                        .extended = 1,
                                        .step_entered = false,
                                        .readonly = std::nullopt,
                                        .in_transaction = false};
  const auto checked_with = [](std::vector<Statement> statements,
                               std::vector<StatementOutcome> outcomes,
                               std::optional<std::string> context,
                               std::vector<std::string> settings) {
    auto recipe = Recipe::checked("tx-1", std::move(statements), std::move(outcomes),
                                  std::move(context));
    return Recipe::with_settings(std::move(recipe).value(), std::move(settings)).value();
  };
  const auto commit = [](Recipe recipe, CaptureProfile profile, std::uint64_t sequence,
                         std::uint64_t previous, std::uint64_t count,
                         std::vector<AfterImage> images) {
    TransactionId id = tid(recipe.transaction_id());
    return LocalCommit::create(sequence, std::move(id), profile, previous, count,
                               std::move(recipe), std::move(images))
        .value();
  };
  std::vector<Statement> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")",
                    i % 3 == 0 ? std::vector<std::uint8_t>{} : five});
  }
  std::vector<AfterImage> many_images;
  for (std::uint64_t i = 0; i < 40; ++i) many_images.push_back({i * 7, digest_of_char('c')});
  // A long application transaction as it is captured: each mutation between
  // its two change summaries, held as marks; one text with other bindings,
  // others with escapes and letters beyond ASCII, an outcome that differs
  // now and then. Long enough that the record outgrows its first room many
  // times, entries straddling the edges.
  std::vector<Statement> stored;
  std::vector<StatementOutcome> stored_outcomes;
  SummaryMarks marks;
  std::size_t place = 0;
  for (std::uint8_t i = 0; i < 250; ++i) {
    marks.mark(place++, ChangeSummary::Total);
    stored.push_back({i % 50 == 7 ? awkward + std::to_string(i) : "INSERT INTO t VALUES (?1)",
                      std::vector<std::uint8_t>{'S', 'V', 'B', '1', i, 0, i}});
    stored_outcomes.push_back(i % 40 == 3 ? StatementOutcome::non_replayable(
                                                test::stepped(19), "caf\xC3\xA9 \"constraint\"")
                                          : StatementOutcome::observed(test::stepped(0)));
    ++place;
    marks.mark(place++, ChangeSummary::ChangesAndTotal);
  }
  stored.push_back({"COMMIT", {}});
  stored_outcomes.push_back(StatementOutcome::physical_commit());
  Recipe marked =
      Recipe::checked_taking("tx-1", stored, stored_outcomes, marks, "import", {}).value();

  std::vector<NamedCommit> shapes{
      {"legacy, one statement", commit_with(legacy("tx-1"))},
      {"legacy, params of every padding, empty SQL, escapes",
       commit(Recipe::create("tx-1", {{"", {}}, {"a", one}, {"b", two}, {awkward, five}}).value(),
              CaptureProfile::Rollback, 0, 0, 1, {{0, digest_of_char('a')}})},
      {"legacy, many statements and images",
       commit(Recipe::create("tx-1", many).value(), CaptureProfile::Wal, 12, 274, 274,
              many_images)},
      {"checked, no context, no settings", commit_with(checked("tx-1"))},
      {"checked, context and settings, rollback",
       commit_with(checked("tx-1", {"PRAGMA foreign_keys='1'", "PRAGMA main.cache_size='-2000'"},
                           "ctx \"quoted\"\n"),
                   CaptureProfile::Rollback)},
      {"checked, every outcome kind and escaped reason",
       commit(checked_with(
                  {{"SELECT 1", one}, {awkward, two}, {"UPDATE t SET v = 1", {}}, {"COMMIT", {}}},
                  {StatementOutcome::observed(test::stepped(0)),
                   StatementOutcome::non_replayable(readonly_unknown, "reason \"x\"\t\\"),
                   StatementOutcome::observed(test::stepped(19, 2067)),
                   StatementOutcome::physical_commit()},
                  std::nullopt, {}),
              CaptureProfile::Wal, kMax, kMax, kMax - 1, {})},
      {"checked, change summaries marked, long",
       commit(std::move(marked), CaptureProfile::Wal, 3, 1, 2, {{1, digest_of_char('d')}})},
      {"growth at the largest counts", commit(legacy("tx-1"), CaptureProfile::Wal, kMax, kMax - 1,
                                              kMax, {{kMax - 1, digest_of_char('f')}})},
  };
  return shapes;
}

// The record is written by a streaming encoder; the tree form is the
// reference it must match byte for byte.
TEST(LocalCommitRecord, StreamingEncoderMatchesTheTreeForm) {
  std::vector<Recipe> recipes;
  for (const auto& c : record_shapes()) {
    SCOPED_TRACE(c.name);
    auto streamed = encode_local_commit(c.commit);
    ASSERT_TRUE(streamed) << streamed.error().debug_string();
    auto tree = local_commit_value(c.commit);
    ASSERT_TRUE(tree) << tree.error().debug_string();
    EXPECT_EQ(text_of(*streamed), text_of(canonical_json(*tree)));
    EXPECT_EQ(decode_local_commit(*streamed), c.commit);
    // Each recipe once more under a name of its own, for the list below.
    const Recipe& recipe = c.commit.recipe();
    std::string id = "tx-list-" + std::to_string(recipes.size());
    if (!recipe.is_checked()) {
      recipes.push_back(
          Recipe::create(id, {recipe.statements().begin(), recipe.statements().end()}).value());
    } else {
      auto renamed =
          Recipe::checked(id, {recipe.statements().begin(), recipe.statements().end()},
                          {recipe.outcomes()->begin(), recipe.outcomes()->end()}, recipe.context());
      recipes.push_back(Recipe::with_settings(std::move(renamed).value(), recipe.settings()).value());
    }
  }
  // The recipe-list record streams its recipes the same way.
  WireValue::Array values;
  for (const Recipe& recipe : recipes) values.push_back(wire_records::recipe_value(recipe));
  auto list = wire_records::encode_recipes(recipes);
  ASSERT_TRUE(list) << list.error().debug_string();
  EXPECT_EQ(text_of(*list), text_of(canonical_json(WireValue::array(std::move(values)))));
}

// A binding's text left out of the record's bytes and put back where it is
// listed gives the record byte for byte, in every way the writer frames an
// entry: alone, as a statement repeated whole (which the writer would
// otherwise copy from where it first wrote it), as a run of one text with
// other bindings, between change summaries, and beside bindings small
// enough to stay in the bytes (the largest of those, one byte short).
TEST(LocalCommitRecord, LargeBindingsLeftOutGiveTheSameRecordOnceTheirTextsArePutBack) {
  const auto binding = [](std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 977);
    }
    return bytes;
  };
  const std::vector<std::uint8_t> large = binding(kLeftOutBindingBytes + 1, 1);
  const std::vector<std::uint8_t> other = binding(3 * kLeftOutBindingBytes + 2, 2);
  const std::vector<std::uint8_t> smallest = binding(kLeftOutBindingBytes, 3);
  const std::vector<std::uint8_t> kept = binding(kLeftOutBindingBytes - 1, 4);
  const auto observed = [] { return StatementOutcome::observed(test::stepped(0)); };
  const auto checked_of = [&](std::vector<Statement> statements) {
    std::vector<StatementOutcome> outcomes(statements.size() - 1, observed());
    outcomes.push_back(StatementOutcome::physical_commit());
    return Recipe::checked("tx-1", std::move(statements), std::move(outcomes), std::nullopt)
        .value();
  };
  std::vector<Statement> marked_statements;
  std::vector<StatementOutcome> marked_outcomes;
  SummaryMarks marks;
  std::size_t place = 0;
  for (std::uint8_t i = 0; i < 6; ++i) {
    marks.mark(place++, ChangeSummary::Total);
    marked_statements.push_back({"INSERT INTO t VALUES (?1)", i % 2 == 0 ? large : kept});
    marked_outcomes.push_back(observed());
    ++place;
    marks.mark(place++, ChangeSummary::ChangesAndTotal);
  }
  marked_statements.push_back({"COMMIT", {}});
  marked_outcomes.push_back(StatementOutcome::physical_commit());

  struct Case {
    std::string name;
    LocalCommit commit;
    std::size_t left_out;
    // The same commit with its bindings whole, when they are lent.
    std::optional<LocalCommit> whole_bindings = std::nullopt;
  };
  std::vector<Case> cases;
  cases.push_back({"one statement",
                   commit_with(Recipe::create("tx-1", {{"INSERT INTO t VALUES (?1)", large}}).value()),
                   1});
  cases.push_back({"the smallest left out and the largest kept",
                   commit_with(Recipe::create("tx-1", {{"INSERT INTO t VALUES (?1)", smallest},
                                                       {"INSERT INTO t VALUES (?1)", kept}})
                                   .value()),
                   1});
  cases.push_back({"repeated whole, a run of one text, small ones between",
                   commit_with(checked_of({{"INSERT INTO t VALUES (?1)", large},
                                           {"SELECT 1", kParams},
                                           {"INSERT INTO t VALUES (?1)", large},
                                           {"INSERT INTO t VALUES (?1)", other},
                                           {"INSERT INTO t VALUES (?1)", kParams},
                                           {"INSERT INTO t VALUES (?1)", other},
                                           {"COMMIT", {}}})),
                   4});
  cases.push_back(
      {"between change summaries",
       commit_with(Recipe::checked_taking("tx-1", marked_statements, marked_outcomes, marks,
                                          std::nullopt, {})
                       .value()),
       3});
  // Bindings lent in runs around a large value kept where its owner has it
  // (a host's bytes during its call): the record is the same, a run's
  // text left out alone when it is large enough; the small runs stay in
  // the bytes.
  const auto lent_bindings = [](std::int64_t number, std::span<const std::uint8_t> value) {
    SqliteBindings bindings;
    SqliteBindings::Positional& values = bindings.reset_positional();
    values.push_back(SqliteValue::integer(number));
    values.push_back(SqliteValue::lent_blob(value));
    return bindings;
  };
  LentParams first_lender;
  LentParams second_lender;
  ParamsLoan& first = first_lender.adopt(*lend_encoding_runs(lent_bindings(1, other)).value());
  ParamsLoan& second = second_lender.adopt(*lend_encoding_runs(lent_bindings(2, other)).value());
  ASSERT_GT(first.runs().size(), 1U);
  const auto one = [](StatementParams params) {
    return commit_with(
        Recipe::create("tx-1", {{"INSERT INTO t VALUES (?1, ?2)", std::move(params)}}).value());
  };
  const auto repeated = [&](StatementParams a, StatementParams b) {
    return commit_with(checked_of({{"INSERT INTO t VALUES (?1, ?2)", a},
                                   {"INSERT INTO t VALUES (?1, ?2)", a},
                                   {"INSERT INTO t VALUES (?1, ?2)", b},
                                   {"COMMIT", {}}}));
  };
  const std::vector<std::uint8_t> first_whole = encode_bindings(lent_bindings(1, other)).value();
  const std::vector<std::uint8_t> second_whole = encode_bindings(lent_bindings(2, other)).value();
  cases.push_back(
      {"lent in runs, one statement", one(StatementParams::lent(first)), 1, one(first_whole)});
  cases.push_back({"lent in runs, repeated whole and as a run of one text",
                   repeated(StatementParams::lent(first), StatementParams::lent(second)), 3,
                   repeated(first_whole, second_whole)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = encode_local_commit(c.commit);
    ASSERT_TRUE(whole) << whole.error().debug_string();
    if (c.whole_bindings) {
      EXPECT_EQ(*whole, encode_local_commit(*c.whole_bindings).value());
    }
    // A spare buffer holding an earlier, longer record is reused as it is.
    auto record = encode_local_commit_leaving_out(
        c.commit, std::vector<std::uint8_t>(whole->size() + 10, '#'));
    ASSERT_TRUE(record) << record.error().debug_string();
    ASSERT_EQ(record->left_out.size(), c.left_out);
    std::vector<std::uint8_t> put_back;
    std::size_t from = 0;
    for (const wire_records::LeftOutBase64& text : record->left_out) {
      ASSERT_GE(text.offset, from);
      ASSERT_LE(text.offset, record->bytes.size());
      EXPECT_GE(text.bytes.size(), kLeftOutBindingBytes);
      put_back.insert(put_back.end(), record->bytes.begin() + from,
                      record->bytes.begin() + text.offset);
      wire::append_standard_base64(text.bytes, put_back);
      from = text.offset;
    }
    put_back.insert(put_back.end(), record->bytes.begin() + from, record->bytes.end());
    EXPECT_TRUE(put_back == *whole) << "record of " << put_back.size() << " bytes against "
                                    << whole->size();
  }
  // A refusal is the same refusal.
  const LocalCommit refused =
      commit_with(Recipe::create("tx-1", {{"SELECT 1", large}, {std::string("SELECT '\xff'"), {}}})
                      .value());
  expect_invalid_record(encode_local_commit_leaving_out(refused, {}),
                        "recipe text is not valid UTF-8");
}

TEST(LocalCommitRecord, ShrinkWithoutImagesRoundTrips) {
  const LocalCommit shrink =
      LocalCommit::create(0, tid("tx-1"), CaptureProfile::Rollback, 5, 2, legacy("tx-1"), {})
          .value();
  auto bytes = encode_local_commit(shrink);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(text_of(*bytes), record({{"after_images", "[]"},
                                     {"piece_count", "2"},
                                     {"previous_piece_count", "5"},
                                     {"profile", R"("rollback")"},
                                     {"sequence", "0"}}));
  EXPECT_EQ(decode_local_commit(*bytes), shrink);
}

TEST(LocalCommitRecord, WireRangeOnEncoding) {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;  // one past the wire range
  const auto create = [](std::uint64_t sequence, std::uint64_t previous, std::uint64_t count,
                         std::vector<AfterImage> images) {
    return LocalCommit::create(sequence, tid("tx-1"), CaptureProfile::Wal, previous, count,
                               legacy("tx-1"), std::move(images))
        .value();
  };
  const struct {
    const char* name;
    LocalCommit commit;
    std::string refusal;
  } cases[] = {
      {"image index", create(0, kTop + 5, kTop + 5, {{kTop, digest_of_char('a')}}),
       "after-image index exceeds the signed 64-bit wire range"},
      {"piece count", create(0, kTop - 1, kTop, {{kTop - 1, digest_of_char('a')}}),
       "piece count exceeds the signed 64-bit wire range"},
      {"previous piece count", create(0, kTop, kTop - 1, {}),
       "previous piece count exceeds the signed 64-bit wire range"},
      {"sequence", create(kTop, 1, 0, {}), "commit sequence exceeds the signed 64-bit wire range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_invalid_record(encode_local_commit(c.commit), c.refusal);
  }
  const std::uint64_t kMax = kTop - 1;
  auto top = encode_local_commit(create(kMax, kMax, kMax - 1, {}));
  ASSERT_TRUE(top) << top.error().debug_string();
  EXPECT_EQ(decode_local_commit(*top)->sequence(), kMax);
}

TEST(LocalCommitRecord, RecipeTextWithoutJsonFormIsNotWritten) {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;  // one past the wire range
  const auto commit = [](std::vector<Statement> statements, std::uint64_t sequence = 0) {
    return LocalCommit::create(sequence, tid("tx-1"), CaptureProfile::Wal, 0, 1,
                               Recipe::create("tx-1", std::move(statements)).value(),
                               {{0, digest_of_char('a')}})
        .value();
  };
  const Statement bad{std::string("SELECT '\xff'"), {}};
  const Statement good{"SELECT 1", kParams};
  const struct {
    const char* name;
    LocalCommit commit;
  } cases[] = {
      {"one statement", commit({bad})},
      {"after repeated entries", commit({good, good, good, bad, good})},
      // The text is refused before the sequence, as the tree form does.
      {"and a sequence beyond the wire range", commit({good, bad}, kTop)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_invalid_record(encode_local_commit(c.commit), "recipe text is not valid UTF-8");
    expect_invalid_record(local_commit_value(c.commit), "recipe text is not valid UTF-8");
  }
}

TEST(LocalCommitRecord, DecodeRefusals) {
  const std::string image_a = R"({"digest":")" + kA + R"(","index":0})";
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "local commit must be an object"},
      {record({{"zzz", "1"}}), "local commit has an invalid object shape"},
      {record({{"sequence", ""}}), "local commit has an invalid object shape"},
      // The format comes first, whatever else is wrong.
      {record({{"format", "3"}, {"after_images", "7"}, {"profile", "7"}}),
       "local commit format is unsupported"},
      {record({{"format", "0"}, {"sequence", "-1"}}), "local commit format is unsupported"},
      {record({{"format", R"("1")"}}), "local commit format is unsupported"},
      {record({{"after_images", "{}"}}), "local commit after_images must be an array"},
      {record({{"after_images", "[7]"}}), "local after image must be an object"},
      {record({{"after_images", R"([{"index":0}])"}}),
       "local after image has an invalid object shape"},
      {record({{"after_images", R"([{"digest":")" + kA + R"(","index":-1}])"}}),
       "after-image index must be a non-negative integer"},
      {record({{"after_images", R"([{"digest":7,"index":0}])"}}),
       "after-image digest must be a string"},
      {record({{"after_images", R"([{"digest":")" + std::string(64, 'A') + R"(","index":0}])"}}),
       "after-image digest is not a lowercase SHA-256 digest"},
      {record({{"transaction_id", "1"}}), "transaction_id must be a string"},
      {record({{"transaction_id", R"("")"}}), "transaction_id is not a portable transaction ID"},
      {record({{"transaction_id", R"("-tx")"}}), "transaction_id is not a portable transaction ID"},
      {record({{"transaction_id", "\"" + std::string(97, 't') + "\""}}),
       "transaction_id is not a portable transaction ID"},
      {record({{"sequence", R"("3")"}}), "commit sequence must be a non-negative integer"},
      {record({{"profile", "null"}}), "commit profile must be a string"},
      {record({{"profile", R"("WAL")"}}), "commit profile must be rollback or wal"},
      {record({{"profile", R"("Rollback")"}}), "commit profile must be rollback or wal"},
      {record({{"previous_piece_count", "-1"}}),
       "previous piece count must be a non-negative integer"},
      {record({{"piece_count", "null"}}), "piece count must be a non-negative integer"},
      {record({{"recipe", "[]"}}), "recipe must be an object"},
      // The constructor's rules, checked on the decoded fields.
      {record({{"after_images", "[" + image_a + "," + image_a + "]"}}),
       "local commit is invalid: after images must be sorted with unique indexes"},
      {record({{"after_images", R"([{"digest":")" + kB + R"(","index":1},)" + image_a + "]"}}),
       "local commit is invalid: after images must be sorted with unique indexes"},
      {record({{"after_images", R"([{"digest":")" + kA + R"(","index":2}])"},
               {"previous_piece_count", "2"}}),
       "local commit is invalid: after-image index is outside the committed database"},
      {record({{"after_images", "[]"}, {"previous_piece_count", "2"}}),
       "local commit is invalid: a local commit must change a page or database size"},
      {record({{"transaction_id", R"("tx-2")"}}),
       "local commit is invalid: recipe transaction ID disagrees with its commit"},
      // The format must agree with the recipe it carries.
      {record({}, kLegacyRecipe, "2"), "local commit version disagrees with recipe"},
      {record({}, kCheckedRecipe, "1"), "local commit version disagrees with recipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_local_commit(bytes_of(c.json)), c.refusal);
  }
  // A 96-byte identifier is accepted.
  const std::string id96(96, 't');
  std::string recipe96 = kLegacyRecipe;
  recipe96.replace(recipe96.find("tx-1"), 4, id96);
  auto longest =
      decode_local_commit(bytes_of(record({{"transaction_id", "\"" + id96 + "\""}}, recipe96)));
  ASSERT_TRUE(longest) << longest.error().debug_string();
  EXPECT_EQ(longest->transaction_id().text(), id96);
}

TEST(LocalCommitRecord, NonCanonicalBytesKeepTheirWireErrors) {
  std::string spaced = record();
  spaced.insert(spaced.find(':') + 1, " ");
  EXPECT_EQ(decode_local_commit(bytes_of(spaced)).error().variant(),
            WireError::Variant::InvalidJson);
  std::string format_first = record({{"format", ""}});
  format_first.insert(1, R"("format":1,)");
  EXPECT_EQ(decode_local_commit(bytes_of(format_first)).error(), WireError::non_canonical_json());
  EXPECT_EQ(decode_local_commit(bytes_of(R"({"format":1,"format":1})")).error(),
            WireError::duplicate_key("format"));
}

// Records are read without the tree when they are exactly as written; the
// tree reader is the reference. Both must accept the same bytes, read them
// as the same commit, and the decoder must answer exactly as the tree reader
// does (value or error): on every record shape, on every damaged form of the
// smaller ones, and on the near-misses a byte edit cannot make.
TEST(LocalCommitRecord, DirectReaderAgreesWithTheTreeReader) {
  // The decoder is the direct reader with the tree reader behind it for
  // whatever the direct one refuses (and, in debug builds, beside it as a
  // check). Each reader is compared with the tree on every form; the decoder
  // itself on every near-miss below and on a sample of the edits, accepted
  // and refused alike: what it answers is the direct reader's value, already
  // compared, or the tree's, while every call decodes once more with the
  // tree (twice in debug builds for a form the direct reader accepts). On
  // every accepted edit that was a third of this test's time under
  // AddressSanitizer, for no other path.
  std::size_t edits = 0;
  const auto agree = [&edits](const std::vector<std::uint8_t>& bytes, bool every = false) {
    const auto tree = decode_local_commit_tree(bytes);
    const auto direct = read_written_local_commit(bytes);
    EXPECT_EQ(direct.has_value(), tree.has_value())
        << text_of(bytes) << "\n"
        << (tree ? std::string("tree reads it") : tree.error().debug_string());
    if (direct && tree) {
      EXPECT_EQ(*direct, *tree) << text_of(bytes);
    }
    if (every || edits++ % 16 == 0) {
      EXPECT_EQ(decode_local_commit(bytes), tree) << text_of(bytes);
    }
    return direct.has_value();
  };

  // Bytes that turn a record into something else: structure, digits, signs,
  // escapes, controls, and the lead and continuation bytes of UTF-8.
  const std::uint8_t replacements[] = {'"', '\\', '0', '1', '-', ',', ':', '}', ']', '{',
                                       'u', ' ',  0x00, 0x1f, 0x7f, 0x80, 0xc3, 0xff};
  const std::uint8_t insertions[] = {'0', '\\', ' ', 0xe2};
  std::size_t damaged_but_read = 0;
  for (const auto& c : record_shapes()) {
    SCOPED_TRACE(c.name);
    auto written = encode_local_commit(c.commit);
    ASSERT_TRUE(written) << written.error().debug_string();
    const std::vector<std::uint8_t>& bytes = *written;
    ASSERT_EQ(read_written_local_commit(bytes), c.commit);
    agree(bytes, true);
    // The large shapes add length, not forms: a sample of their positions.
    // The long transaction (~150 KB) gets a dozen, spread over its repeated
    // entries: every edit decodes the whole record twice, and more
    // positions cost minutes under the thread sanitizer for nothing new.
    constexpr std::size_t kLong = 64 << 10;
    const std::size_t every = bytes.size() > kLong  ? bytes.size() / 12 + 1
                              : bytes.size() > 2048 ? 499
                                                    : 1;
    // The test starts no thread: ThreadSanitizer edits every eighth of these
    // positions, the plain and AddressSanitizer trees all of them.
    const std::size_t stride = every * test::single_threaded_size(1, 8);
    for (std::size_t at = 0; at < bytes.size() && !HasFailure(); at += stride) {
      agree(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(at)));
      std::vector<std::uint8_t> edited = bytes;
      edited.erase(edited.begin() + static_cast<long>(at));
      agree(edited);
      edited = bytes;
      for (const std::uint8_t byte : replacements) {
        if (byte == bytes[at]) continue;
        edited[at] = byte;
        damaged_but_read += agree(edited) ? 1 : 0;
      }
      edited[at] = static_cast<std::uint8_t>(bytes[at] + 1);
      damaged_but_read += agree(edited) ? 1 : 0;
      for (const std::uint8_t byte : insertions) {
        edited = bytes;
        edited.insert(edited.begin() + static_cast<long>(at), byte);
        damaged_but_read += agree(edited) ? 1 : 0;
      }
    }
  }
  // Many edits leave a record that still reads (a changed SQL byte, digit or
  // digest nibble): the comparison above covered accepted values too.
  EXPECT_GT(damaged_but_read, 100u);

  // Forms one byte edit cannot reach: the canonical reader's other
  // spellings of the same value, the ends of the integer ranges and UTF-8
  // that is well formed only in appearance.
  const std::string every_kind = [] {
    for (const auto& c : record_shapes()) {
      if (std::string_view(c.name).starts_with("checked, every outcome kind")) {
        return text_of(encode_local_commit(c.commit).value());
      }
    }
    return std::string();
  }();
  const std::string with_settings = text_of(
      encode_local_commit(commit_with(checked("tx-1", {"PRAGMA foreign_keys='1'"}, "ctx")))
          .value());
  ASSERT_NE(every_kind.find(R"("readonly":null)"), std::string::npos);
  const struct {
    const std::string& base;
    std::string from;
    std::string to;
    bool reads;
  } near_misses[] = {
      {with_settings, R"("index":0)", R"("index":-0)", false},
      {with_settings, R"("index":0)", R"("index":00)", false},
      {with_settings, R"("index":0)", R"("index":0.0)", false},
      {with_settings, R"("index":0)", R"("index":0e0)", false},
      {with_settings, R"("sequence":3)", R"("sequence":9223372036854775807)", true},
      {with_settings, R"("sequence":3)", R"("sequence":9223372036854775808)", false},
      {with_settings, R"("sequence":3)", R"("sequence":-9223372036854775808)", false},
      {with_settings, R"("sequence":3)", R"("sequence":18446744073709551619)", false},
      {with_settings, R"("sequence":3)", R"("sequence":12345678901234567890123)", false},
      {with_settings, R"("context":"ctx")", R"("context":"")", false},
      {with_settings, R"("context":"ctx")", R"("context":null)", true},
      {with_settings, R"("context":"ctx")", R"("context":"c\u0074x")", false},
      {with_settings, R"("context":"ctx")", R"("context":"c\/x")", false},
      {with_settings, R"("context":"ctx")", R"("context":"c\u0001x")", true},
      {with_settings, R"("context":"ctx")", R"("context":"c\u001Fx")", false},
      {with_settings, R"("context":"ctx")", R"("context":"c\u000ax")", false},
      {with_settings, R"("context":"ctx")", R"("context":"c\u0020x")", false},
      {with_settings, R"("context":"ctx")", R"("context":"c\nx")", true},
      {with_settings, R"("context":"ctx")", "\"context\":\"c\xc3\xa9x\"", true},
      {with_settings, R"("context":"ctx")", "\"context\":\"c\xc0\xa9x\"", false},
      {with_settings, R"("context":"ctx")", "\"context\":\"c\xed\xa0\x80x\"", false},
      {with_settings, R"("context":"ctx")", "\"context\":\"c\xf4\x90\x80\x80x\"", false},
      {with_settings, R"("context":"ctx")", "\"context\":\"c\xf0\x9f\x98\x80x\"", true},
      {with_settings, R"("context":"ctx")", "\"context\":\"c\xf0\x9f\x98x\"", false},
      {with_settings, R"("settings":["PRAGMA foreign_keys='1'"])", R"("settings":[])", false},
      {with_settings, R"("settings":["PRAGMA foreign_keys='1'"])", R"("settings":[1])", false},
      {with_settings, R"("settings":["PRAGMA foreign_keys='1'"])", R"("settings":["x"])", false},
      {with_settings, R"("format":2,"piece_count")", R"("format":1,"piece_count")", false},
      {with_settings, R"("profile":"wal")", R"("profile":"rollback")", true},
      {with_settings, R"("profile":"wal")", R"("profile":"wa\u006c")", false},
      {with_settings, R"({"after_images")", R"({ "after_images")", false},
      {with_settings, R"(,"format":2,"piece)", R"(,"piece)", false},
      {every_kind, R"("readonly":null)", R"("readonly":0)", true},
      {every_kind, R"("readonly":null)", R"("readonly":2)", false},
      {every_kind, R"("extended":0,)", R"("extended":-0,)", false},
      {every_kind, R"("extended":1,)", R"("extended":2147483648,)", false},
      {every_kind, R"("extended":1,)", R"("extended":-2147483649,)", false},
      {every_kind, R"("primary":1,)", R"("primary":-1,)", false},
      {every_kind, R"("tag":"observed")", R"("tag":"observed ")", false},
      {every_kind, R"("tag":"non_replayable")", R"("tag":"observed")", false},
      {every_kind, R"("reason":"reason )", R"("reason":"\u0072eason )", false},
      {every_kind, R"(\u0000)", R"(\u0008)", false},
      {every_kind, R"(\u0000)", R"(\b)", true},
      {every_kind, R"(\\)", R"(\u005c)", false},
      {every_kind, R"(\")", R"(\u0022)", false},
      {every_kind, R"(\t)", R"(\u0009)", false},
      {every_kind, R"("params":"AQ==")", R"("params":"AQ=")", false},
      {every_kind, R"("params":"AQ==")", R"("params":"AR==")", false},
      {every_kind, R"("phase":"step")", R"("phase":"Step")", false},
  };
  for (const auto& m : near_misses) {
    SCOPED_TRACE(m.to);
    const std::size_t at = m.base.find(m.from);
    ASSERT_NE(at, std::string::npos) << m.from;
    std::string text = m.base;
    text.replace(at, m.from.size(), m.to);
    EXPECT_EQ(agree(bytes_of(text), true), m.reads);
  }
}

TEST(LocalCommitReaders, TransactionIdAndProfile) {
  EXPECT_EQ(transaction_id(WireValue::string("tx-1"), "frozen transaction ID"), tid("tx-1"));
  expect_invalid_record(transaction_id(WireValue::integer(1), "label"), "label must be a string");
  expect_invalid_record(transaction_id(WireValue::string("a b"), "label"),
                        "label is not a portable transaction ID");

  EXPECT_EQ(capture_profile(WireValue::string("rollback")), CaptureProfile::Rollback);
  EXPECT_EQ(capture_profile(WireValue::string("wal")), CaptureProfile::Wal);
  expect_invalid_record(capture_profile(WireValue::string("wal ")),
                        "commit profile must be rollback or wal");
  expect_invalid_record(capture_profile(WireValue::null()), "commit profile must be a string");
}

TEST(LocalCommitReaders, ValidateReturnsAnEqualCopy) {
  const LocalCommit commit = commit_with(checked("tx-1"));
  EXPECT_EQ(validate_local_commit(commit), commit);
}

}  // namespace
}  // namespace tessoradb::runtime::commit
