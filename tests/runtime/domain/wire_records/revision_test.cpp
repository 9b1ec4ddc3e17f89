/*
 * Holds the revision record to exact bytes and digests, and checks what building, encoding,
 * decoding and opening it accept and refuse. Most revisions come from make_revision over a
 * two-page manifest; Revision::create is called directly where a test needs a combination that
 * make_revision would not produce. Encoded texts are compared with hand-written JSON or with a
 * text built from a value tree, then decoded again. Refusals are matched by their exact text, and
 * some cases carry two faults to show which check runs first. Manifest and key checks act on a
 * finished revision, since decoding takes neither a manifest nor a key.
 */
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recipe_fixtures.hpp"
#include "record_test_support.hpp"
#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire/sealing.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "support/domain_values.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

using test::bytes_of;
using test::digest;
using test_records::digest_of_char;
using test_records::expect_invalid_record;
using test_records::text_of;
using namespace test_recipes;

// A two-page database of pieces "aa.." and "bb..". Its chunk, manifest and
// root digests, and the digests and texts of the revisions below, were
// computed outside this code base (Python hashlib, hmac and the
// cryptography package's AES-GCM) from hand-written canonical JSON.
const std::string kPieceA(64, 'a');
const std::string kPieceB(64, 'b');
const std::string kParent(64, 'c');
constexpr std::string_view kChunk =
    "5d7b3a8b40dd1364a9b22b819aeca5f337bc42d918cc62ebe3263cac939cfa17";
constexpr std::string_view kManifest =
    "0e714c672fc4aca6834e9e3b4685e498dde035ea5398a3aff993555649512867";
constexpr std::string_view kRoot =
    "69ccb9c45a7d726f5517d1c209c3ba676fd233e456b57b4cf7a35cc65ac35fb2";
// Digest of the full text of kPlainRevisionJson below, so changing one byte of that text means
// computing this again outside the code. The sealed digest is tied to kSealedRevisionJson in the
// same way.
constexpr std::string_view kPlainRevisionDigest =
    "e8d5c1ccf040a8a335be0686cc4446fda26ad7b50976eed7ddd7c9d443a5ff4e";
constexpr std::string_view kSealedRevisionDigest =
    "3e40f31cff9c6a2cb6c001521ed16cf85fd886d1b486bcc624375456fe0d8a1e";
// The identity of the key 00 01 .. 1f.
constexpr std::string_view kKeyId =
    "9912ba2cb4b91abf8ec705dd575042981bf5f68835dc9028134262e3432b0e52";
// The recipe list [legacy tx-1, checked tx-2] sealed under that key.
constexpr std::string_view kSealedRecipes =
    "pO0kvvGun768RVWO3zXPLOvNpfDbn7Pj26N8e9aKoqLYSJyaPIFxFFCoJmY9BdtSJqZIBx5DsGOB1GCOeBJo4+"
    "4dg0RH+NtuEYW0tVXB6Pl/FUhzEGm7z5X8L1K1/jxTjP24rpTi/"
    "bL3nsHgJeHnDCmkC4vJn31MgvuyN771RX9nSaF698Xn2TVHr9PCZjS4L9yiWSv8fzAMbrcEi/"
    "bR0FnkkEANodnLn5yVnjZGoiGUXXMEJG/KEHi+a7bxu8aAWDdSQirBwl/sIhc6P3eg/Pnquf/"
    "tfZP+izO9pIybSKyKJUZLm/"
    "Pn48QRpSRtJwO9Vad87Ncxm0VNSgj95UTJ+74BqjJy4cqfWw2Vddtn+yT+QSMiEajRNVeBs3Ez/"
    "hRcd201rBJc9RLUHNHEEl4K8uv3E0SQiO0yT7bIlhzyI9wA2VY0Fvq8QxHTmUHNuovTW3Re1f/ligFeiTu20xg8EEMK96+"
    "X16IIwb5dr5TqQU4wT6a0yqjq4sY5q1d0G6AxvSTD9t92vWJEeqDRAzl1pkoW6EccXp53TBSWrDK7jRaUnRmn8JyvjNR5l"
    "YELl/"
    "Td6398rCeF0oMhueq9CRwdHZm+auXkWyfEzK8tNSZxcikcQytvXU9noPQWW/YFDJlCxAfJa0gkEBGoKnbWPd5Q/"
    "xgvBQ==";

// Members stand in byte order of their names, without blanks. The decoding test cuts this text by
// exact substrings such as "format":2 and [0,1], so a change here has to be carried over to its
// table.
const std::string kPlainRevisionJson =
    R"({"client_id":"client-1","encryption_key_id":null,"engine_profile":"rollback-v1","format":2,"hot_pieces":[0,1],"manifest_digest":")" +
    std::string(kManifest) + R"(","parent":null,"recipes":[)" + kLegacyJson + R"(],"root":")" +
    std::string(kRoot) + R"(","seq":7,"transaction_ids":["tx-1"]})";

// Built from kParent, which is initialized at run time. Strings in one source file are initialized
// in the order they are defined, so kParent has to stay above this one.
const std::string kSealedRevisionJson =
    R"({"client_id":"client-1","encryption_key_id":")" + std::string(kKeyId) +
    R"(","engine_profile":"wal-exclusive-v1","format":3,"hot_pieces":[],"manifest_digest":")" +
    std::string(kManifest) + R"(","parent":")" + kParent + R"(","recipes_sealed":")" +
    std::string(kSealedRecipes) + R"(","root":")" + std::string(kRoot) +
    R"(","seq":8,"transaction_ids":["tx-1","tx-2"]})";

// Counts up from the first byte, wrapping past 255. A first byte of 0 gives 00 to 1f, the key
// behind kKeyId and kSealedRecipes; a first byte of 1 gives 01 to 20, which differs from it at
// every position.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}
const std::array<std::uint8_t, 32> kKey = key_bytes(0);
const std::array<std::uint8_t, 32> kOtherKey = key_bytes(1);

// Rebuilt on each call from the same two piece digests, so its chunk, manifest and root digests
// are the constants above. Hot piece indexes 0 and 1 lie inside this database.
Manifest two_page_manifest() {
  const std::vector<Digest> pieces = {digest(kPieceA), digest(kPieceB)};
  return build_manifest(pieces);
}

// With no parent, seq 7 and the rollback profile, one legacy recipe and hot pieces 0 and 1 make
// this exactly the revision of kPlainRevisionJson. Passing no key keeps the recipes plain.
Revision plain_revision(std::vector<Recipe> recipes, std::vector<std::uint64_t> hot = {}) {
  auto revision =
      make_revision(std::nullopt, two_page_manifest(), "client-1", SqliteEngineProfile::RollbackV1,
                    7, std::move(recipes), std::move(hot), std::nullopt);
  EXPECT_TRUE(revision) << revision.error().debug_string();
  return std::move(*revision);
}

// Parent, profile and seq match kSealedRevisionJson. The fixture can hold only if sealing the same
// recipe list under the same key gives the same bytes on every run.
Revision sealed_revision(std::vector<Recipe> recipes) {
  auto revision = make_revision(digest(kParent), two_page_manifest(), "client-1",
                                SqliteEngineProfile::WalExclusiveV1, 8, std::move(recipes), {},
                                wire::KeyBytes(kKey));
  EXPECT_TRUE(revision) << revision.error().debug_string();
  return std::move(*revision);
}

std::string encoded(const Revision& revision) {
  auto bytes = encode_revision(revision);
  EXPECT_TRUE(bytes) << bytes.error().debug_string();
  // A function that returns a value cannot use an ASSERT macro, so a refused encoding is reported
  // above and becomes an empty text, which then fails the caller's comparison.
  return bytes ? text_of(*bytes) : std::string();
}

// --- Byte-exact fixtures.

TEST(RevisionRecord, PlainLegacyRevisionIsTheFixture) {
  // Builds the revision from its parts and compares the derived fields before the text, so that a
  // wrong digest shows up by itself and not just as a difference in a long string.
  const Revision revision = plain_revision({legacy_recipe()}, {0, 1});
  EXPECT_EQ(revision.format(), 2);
  EXPECT_EQ(revision.manifest_digest(), digest(kManifest));
  EXPECT_EQ(revision.root(), digest(kRoot));
  EXPECT_EQ(two_page_manifest().chunk_digests, std::vector<Digest>{digest(kChunk)});

  const std::string bytes = encoded(revision);
  // The text is compared before its digest because a differing text shows where it differs. The
  // digest then confirms the fixture against a value computed elsewhere.
  EXPECT_EQ(bytes, kPlainRevisionJson);
  EXPECT_EQ(Digest::of(bytes).text(), kPlainRevisionDigest);
  EXPECT_EQ(decode_revision(bytes_of(kPlainRevisionJson)), revision);
}

// The list mixes a legacy and a checked recipe, which is why format 3 is expected. The format and
// the transaction ids stay readable in the record while the recipes are sealed.
TEST(RevisionRecord, SealedRevisionIsTheFixtureAndOpens) {
  const std::vector<Recipe> recipes = {legacy_recipe(), checked_recipe()};
  const Revision revision = sealed_revision(recipes);
  EXPECT_TRUE(revision.recipes().is_sealed());
  EXPECT_EQ(revision.format(), 3);
  EXPECT_EQ(revision.encryption_key_id(), digest(kKeyId));

  const std::string bytes = encoded(revision);
  EXPECT_EQ(bytes, kSealedRevisionJson);
  EXPECT_EQ(Digest::of(bytes).text(), kSealedRevisionDigest);

  // Decoding is given no key, so the recipes remain ciphertext in the result and two sealed
  // revisions compare equal by their sealed bytes. The key is first needed on opening.
  auto decoded = decode_revision(bytes_of(kSealedRevisionJson));
  ASSERT_TRUE(decoded) << decoded.error().debug_string();
  EXPECT_EQ(*decoded, revision);
  EXPECT_EQ(open_revision_recipes(*decoded, wire::KeyBytes(kKey)), recipes);
}

// The revision record as a tree of values, the way records were first
// written, to hold the streaming encoder to the same bytes.
std::string encoded_as_tree(const Revision& revision) {
  WireValue::Array hot_pieces;
  for (std::uint64_t index : revision.hot_pieces()) {
    // The cast loses nothing, since a revision refuses hot pieces above the largest signed 64-bit
    // integer. The same bound on seq covers the cast further down.
    hot_pieces.push_back(WireValue::integer(static_cast<std::int64_t>(index)));
  }
  WireValue recipes;
  if (revision.recipes().is_sealed()) {
    recipes = WireValue::string(wire::standard_base64(revision.recipes().sealed_bytes()));
  } else {
    WireValue::Array values;
    // Each recipe becomes a full value of its own, with nothing carried over from the one before.
    // That makes the result a fair reference for runs of similar recipes.
    for (const Recipe& recipe : revision.recipes().plain_recipes()) {
      values.push_back(recipe_value(recipe));
    }
    recipes = WireValue::array(std::move(values));
  }
  WireValue::Array ids;
  for (const auto& id : revision.transaction_ids()) ids.push_back(WireValue::string(id.str()));
  std::vector<std::pair<std::string, WireValue>> members;
  // The members are added in byte order of their names, as the record has them: encryption_key_id
  // before engine_profile, because c sorts before g.
  members.emplace_back("client_id", WireValue::string(revision.client_id()));
  members.emplace_back("encryption_key_id", optional_digest_value(revision.encryption_key_id()));
  members.emplace_back("engine_profile",
                       WireValue::string(engine_profile_text(revision.engine_profile())));
  members.emplace_back("format", WireValue::integer(revision.format()));
  members.emplace_back("hot_pieces", WireValue::array(std::move(hot_pieces)));
  members.emplace_back("manifest_digest", digest_value(revision.manifest_digest()));
  members.emplace_back("parent", optional_digest_value(revision.parent()));
  // The name tells a reader which representation follows, and exactly one may be present. Both
  // names sort between parent and root, so the order holds either way.
  members.emplace_back(revision.recipes().is_sealed() ? "recipes_sealed" : "recipes",
                       std::move(recipes));
  members.emplace_back("root", digest_value(revision.root()));
  members.emplace_back("seq", WireValue::integer(static_cast<std::int64_t>(revision.seq())));
  members.emplace_back("transaction_ids", WireValue::array(std::move(ids)));
  return test_records::json_of(WireValue::object(std::move(members)));
}

// A busy revision is mostly one recipe shape under other ids. Runs alike
// but for the id, ids that need escapes or are not ASCII, and recipes that
// differ from the one before in a single member each.
std::vector<Recipe> alike_but_for_ids() {
  // Builds a checked recipe of one statement with one outcome to match, then adds the settings.
  // Context and settings default to absent, so a call spells out just what sets its recipe apart.
  const auto one = [](std::string id, const Statement& statement,
                      std::optional<std::string> context = std::nullopt,
                      std::vector<std::string> settings = {}) {
    return *Recipe::with_settings(*Recipe::checked(std::move(id), {statement},
                                                   {StatementOutcome::physical_commit()},
                                                   std::move(context)),
                                  std::move(settings));
  };
  const Statement insert{"INSERT INTO t(v) VALUES ('a row')", {}};
  // The order is part of the test. For example tx-9 repeats the context of tx-8, tx-10 changes the
  // context alone, tx-11 adds a setting, tx-12 repeats it and tx-13 changes its value. Sorting or
  // regrouping the list would lose these single steps between neighbours.
  return {
      one("tx-1", insert),
      one("tx-2", insert),
      one("tx\"3\\", insert),
      one("tx-\xC3\xA9", insert),
      // The same text held apart, then other parameters, then another text.
      one("tx-5", Statement{"INSERT INTO t(v) VALUES ('a row')", {}}),
      one("tx-6", Statement{insert.sql, {1}}),
      one("tx-7", Statement{"SELECT 1", {1}}),
      one("tx-8", insert, "ctx"),
      one("tx-9", insert, "ctx"),
      one("tx-10", insert, "other"),
      one("tx-11", insert, "other", {"PRAGMA foreign_keys='1'"}),
      one("tx-12", insert, "other", {"PRAGMA foreign_keys='1'"}),
      one("tx-13", insert, "other", {"PRAGMA foreign_keys='0'"}),
      // The same statement unchecked, then recipes of several statements
      // whose outcomes differ.
      *Recipe::create("tx-14", {insert}),
      *Recipe::create("tx-15", {insert}),
      checked_recipe("tx-16"),
      checked_recipe("tx-17"),
      *Recipe::checked("tx-18", {insert_statement(), commit_statement()},
                       {StatementOutcome::observed(test::stepped(19, 2067)),
                        StatementOutcome::physical_commit()},
                       std::nullopt),
      legacy_recipe("tx-19"),
      legacy_recipe("tx-20"),
  };
}

// Enough recipes for the record to be hashed in several steps as it is
// written, the last step falling inside the recipes.
std::vector<Recipe> many_alike() {
  const Statement insert{"INSERT INTO t(v) VALUES ('a row')", {}};
  std::vector<Recipe> recipes;
  // The ids run from tx-0 to tx-699 and must be distinct, or the revision would be refused. The
  // SQL text is 33 bytes long, so the statements alone bring 23,100 bytes to the record before any
  // member names or ids.
  for (int i = 0; i < 700; ++i) {
    recipes.push_back(*Recipe::checked("tx-" + std::to_string(i), {insert},
                                       {StatementOutcome::physical_commit()}, std::nullopt));
  }
  // Ends the long run with a recipe of another shape, so the change from one shape to the next is
  // also written late in a large record.
  recipes.push_back(checked_recipe("tx-last"));
  return recipes;
}

// A revision kept without its recipes is still the same revision, plain
// or sealed, but nothing may write or open recipes it does not hold.
TEST(RevisionRecord, ARevisionWithoutItsRecipesIsTheSameButNeitherWritesNorOpens) {
  const std::vector<Recipe> recipes = {legacy_recipe(), checked_recipe()};
  for (const Revision& whole : {plain_revision(recipes), sealed_revision(recipes)}) {
    SCOPED_TRACE(whole.recipes().is_sealed() ? "sealed" : "plain");
    // Drops the recipes but keeps whether they were sealed, along with the transaction ids, which
    // are a member of the revision and not read from the recipes.
    const Revision kept = whole.without_recipes();
    EXPECT_FALSE(kept.recipes().is_held());
    EXPECT_EQ(kept.recipes().is_sealed(), whole.recipes().is_sealed());
    EXPECT_EQ(kept.transaction_ids(), whole.transaction_ids());
    EXPECT_TRUE(kept.same_apart_from_recipes(whole));
    EXPECT_TRUE(whole.same_apart_from_recipes(kept));
    // Equality takes in the recipes, held or not, while same_apart_from_recipes leaves them out.
    // Code that compares a kept revision with a whole one therefore has to use the latter.
    EXPECT_NE(kept, whole);
    EXPECT_EQ(kept, whole.without_recipes());
    // Writing is refused outright. Writing an empty list instead would yield a different record
    // under a different digest.
    expect_invalid_record(encode_revision(kept), "revision recipes are not held to be written");
    std::optional<wire::KeyBytes> key;
    // The key suits the revision, so the refusal below is about the missing recipes. A sealed
    // revision without a key, or a plain one with a key, would be refused for the key.
    if (whole.recipes().is_sealed()) key.emplace(kKey);
    expect_invalid_record(open_revision_recipes(kept, key),
                          "revision recipes are not held to be opened");
  }
  // Any other field tells two revisions apart.
  EXPECT_FALSE(plain_revision(recipes, {0}).same_apart_from_recipes(plain_revision(recipes)));
  // These two hold the same recipes but differ in parent, profile, seq and key identity.
  EXPECT_FALSE(sealed_revision(recipes).same_apart_from_recipes(plain_revision(recipes)));
}

TEST(RevisionRecord, StreamingEncoderWritesTheTreesBytes) {
  const std::vector<Recipe> varied = varied_recipes();
  // The largest value the record can carry, 9223372036854775807. It is used both as seq and as a
  // hot piece to exercise the widest numbers.
  const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  // Covers empty and filled lists, a present and an absent parent, text that needs escapes, and
  // plain and sealed recipes, so that the branches of the tree builder above are also taken.
  const struct {
    const char* name;
    std::optional<Digest> parent;
    std::string client_id;
    std::uint64_t seq;
    std::vector<Recipe> recipes;
    std::vector<std::uint64_t> hot;
    std::optional<wire::KeyBytes> key;
  } cases[] = {
      {"plain, every recipe form",
       digest(kParent),
       "client-1",
       7,
       varied,
       {0, 1, 255, 256},
       std::nullopt},
      {"plain, no recipes", std::nullopt, "c", 0, {}, {}, std::nullopt},
      {"plain, runs alike but for their ids",
       digest(kParent),
       "client-1",
       3,
       alike_but_for_ids(),
       {1},
       std::nullopt},
      {"plain, escaped client and widest numbers",
       digest(kParent),
       "cli\"ent\\\x01\xC3\xA9",
       largest,
       {legacy_recipe()},
       {0, largest},
       std::nullopt},
      {"plain, hashed in several steps",
       digest(kParent),
       "client-1",
       4,
       many_alike(),
       {0},
       std::nullopt},
      {"sealed, every recipe form",
       digest(kParent),
       "client-1",
       9,
       varied,
       {3},
       wire::KeyBytes(kKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hot pieces such as 255 and 256 lie far outside the two-page manifest and are still accepted
    // here. Building a revision checks their order and wire range; their place in the database is
    // checked by validate_revision_manifest.
    auto revision =
        make_revision(c.parent, two_page_manifest(), c.client_id,
                      SqliteEngineProfile::WalExclusiveV1, c.seq, c.recipes, c.hot, c.key);
    ASSERT_TRUE(revision) << revision.error().debug_string();
    const std::string bytes = encoded(*revision);
    EXPECT_EQ(bytes, encoded_as_tree(*revision));
    EXPECT_EQ(decode_revision(bytes_of(bytes)), *revision);
    // Hashed while written: the same bytes, named by their digest.
    auto hashed = encode_revision_with_digest(*revision);
    ASSERT_TRUE(hashed) << hashed.error().debug_string();
    EXPECT_EQ(text_of(hashed->bytes), bytes);
    // The digest is recomputed in one go over the returned bytes, so a portion hashed twice,
    // skipped or hashed before it was final would show up.
    EXPECT_EQ(hashed->digest, Digest::of(hashed->bytes));
  }
}

TEST(RevisionRecord, AnIdThatIsNotUtf8IsRefusedWhereverItStandsInARun) {
  const Statement insert{"INSERT INTO t(v) VALUES ('a row')", {}};
  const auto one = [&](std::string id) {
    return *Recipe::checked(std::move(id), {insert}, {StatementOutcome::physical_commit()},
                            std::nullopt);
  };
  // The bad id is tried as the first, a middle and the last recipe of a run that is otherwise
  // alike, because an encoder that treats repeats differently could check the first id and miss a
  // later one.
  for (std::size_t bad : {0, 1, 2}) {
    SCOPED_TRACE(bad);
    std::vector<Recipe> recipes = {one("tx-1"), one("tx-2"), one("tx-3")};
    // C3 opens a two-byte UTF-8 sequence and the second byte is absent. With A9 after it, as in
    // the list of similar recipes above, the id is valid.
    recipes[bad] = one("tx-\xC3");
    auto revision = make_revision(digest(kParent), two_page_manifest(), "client-1",
                                  SqliteEngineProfile::WalExclusiveV1, 1, recipes, {}, std::nullopt);
    // The revision itself is built without complaint: the constructor wants ids to be non-empty
    // and unique but does not look at their encoding. The refusal comes from the encoders, and
    // both must give it.
    ASSERT_TRUE(revision) << revision.error().debug_string();
    expect_invalid_record(encode_revision(*revision), "recipe text is not valid UTF-8");
    expect_invalid_record(encode_revision_with_digest(*revision), "recipe text is not valid UTF-8");
  }
}

// --- Formats.

TEST(RevisionRecord, FormatFollowsCheckedRecipes) {
  // One checked recipe anywhere in the list raises the format from 2 to 3, and an empty list stays
  // at 2. make_revision settles this for sealed recipes as well, although the finished record no
  // longer shows which kind it holds.
  const struct {
    const char* name;
    Revision revision;
    std::uint8_t format;
  } cases[] = {
      {"plain legacy", plain_revision({legacy_recipe()}), 2},
      {"plain, one checked", plain_revision({legacy_recipe(), checked_recipe()}), 3},
      {"plain, none", plain_revision({}), 2},
      {"sealed legacy", sealed_revision({legacy_recipe()}), 2},
      {"sealed, one checked", sealed_revision({checked_recipe()}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.revision.format(), c.format);
    // Every form reads back as it was written.
    EXPECT_EQ(decode_revision(bytes_of(encoded(c.revision))), c.revision);
  }
}

TEST(RevisionRecord, ReaderKeepsTheFormatItRead) {
  // The replaced text "format":2 is ten characters long. Format 3 permits legacy recipes alone, so
  // the reader has to keep the 3 it found; working the format out again would give 2, and writing
  // the record back would change its bytes and digest.
  std::string as_three = kPlainRevisionJson;
  as_three.replace(as_three.find(R"("format":2)"), 10, R"("format":3)");
  auto decoded = decode_revision(bytes_of(as_three));
  ASSERT_TRUE(decoded) << decoded.error().debug_string();
  EXPECT_EQ(decoded->format(), 3);
  EXPECT_EQ(encoded(*decoded), as_three);

  // The opposite change is refused, because format 2 has no room for checked recipes.
  std::string checked_as_two = encoded(plain_revision({checked_recipe()}));
  checked_as_two.replace(checked_as_two.find(R"("format":3)"), 10, R"("format":2)");
  expect_invalid_record(decode_revision(bytes_of(checked_as_two)),
                        "checked recipes require revision format 3");
}

// --- Validating constructor.

TEST(RevisionRecord, CreateRefusalsInOrder) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Each default is valid by itself, so a case names just the fields that matter to it. Designated
  // initializers must follow the order of declaration here, which limits how fields may be moved.
  struct Case {
    const char* name;
    std::string client_id = "client-1";
    std::uint64_t seq = 0;
    std::vector<std::string> ids = {"tx-1"};
    std::vector<std::uint64_t> hot = {};
    std::optional<Digest> key_id = std::nullopt;
    bool sealed = false;
    std::vector<Recipe> recipes = {legacy_recipe()};
    std::string refusal;
  };
  // The first three cases carry a later fault as well: an empty client with a seq out of range,
  // that seq with an empty id, and an empty id with descending hot pieces. The expected text shows
  // that client, seq, ids and hot pieces are checked in that order.
  const Case cases[] = {
      {.name = "empty client",
       .client_id = "",
       .seq = kMax + 1,
       .refusal = "revision client_id must be a non-empty string"},
      {.name = "seq",
       .seq = kMax + 1,
       .ids = {""},
       .refusal = "revision seq exceeds the signed 64-bit wire range"},
      {.name = "empty id",
       .ids = {""},
       .hot = {2, 1},
       .refusal = "revision transaction IDs must be non-empty and unique"},
      {.name = "repeated id",
       .ids = {"a", "a"},
       .refusal = "revision transaction IDs must be non-empty and unique"},
      {.name = "hot repeated",
       .hot = {3, 3},
       .refusal = "hot piece indexes must be sorted and unique"},
      {.name = "hot descending",
       .hot = {5, 2},
       .refusal = "hot piece indexes must be sorted and unique"},
      {.name = "hot out of wire range",
       .hot = {kMax + 1},
       .refusal = "hot piece indexes must be sorted and unique"},
      {.name = "sealed without key",
       .sealed = true,
       .refusal = "sealed recipes require an encryption key ID"},
      {.name = "plain with key",
       .key_id = digest_of_char('d'),
       .refusal = "plaintext recipes and transaction IDs are not aligned"},
      {.name = "plain, other order",
       .ids = {"tx-2", "tx-1"},
       .recipes = {legacy_recipe("tx-1"), legacy_recipe("tx-2")},
       .refusal = "plaintext recipes and transaction IDs are not aligned"},
      {.name = "plain, fewer ids",
       .ids = {"tx-1"},
       .recipes = {legacy_recipe("tx-1"), legacy_recipe("tx-2")},
       .refusal = "plaintext recipes and transaction IDs are not aligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sealed payload is three arbitrary bytes. The constructor never opens it and can judge no
    // more than whether a key identity accompanies it.
    expect_invalid_record(
        Revision::create(
            std::nullopt, digest(kManifest), digest(kRoot), c.client_id,
            SqliteEngineProfile::RollbackV1, c.key_id, c.seq, c.ids,
            c.sealed ? RecipePayload::sealed({1, 2, 3}) : RecipePayload::plain(c.recipes), c.hot),
        c.refusal);
  }

  // The accepted limits: no transactions, the largest seq and hot piece.
  auto limits = Revision::create(std::nullopt, digest(kManifest), digest(kRoot), "c",
                                 SqliteEngineProfile::RollbackV1, std::nullopt, kMax, {},
                                 RecipePayload::plain({}), {0, kMax});
  // Zero and the largest signed 64-bit integer are both accepted as hot pieces, and the record
  // must survive writing and reading at these limits, not just construction.
  ASSERT_TRUE(limits) << limits.error().debug_string();
  EXPECT_EQ(decode_revision(bytes_of(encoded(*limits))), *limits);
}

TEST(RevisionRecord, MakeRevisionRefusesDuplicateIdsEitherWay) {
  // The two recipes differ in kind and share just the id, which is enough to refuse them. With a
  // key the refusal has its own text; without one it is the constructor's, so the two calls are
  // held to different messages.
  const Manifest manifest = two_page_manifest();
  expect_invalid_record(
      make_revision(std::nullopt, manifest, "c", SqliteEngineProfile::RollbackV1, 0,
                    {legacy_recipe("x"), checked_recipe("x")}, {}, wire::KeyBytes(kKey)),
      "transaction IDs must be unique");
  expect_invalid_record(
      make_revision(std::nullopt, manifest, "c", SqliteEngineProfile::RollbackV1, 0,
                    {legacy_recipe("x"), checked_recipe("x")}, {}, std::nullopt),
      "revision transaction IDs must be non-empty and unique");
}

// --- Reading.

TEST(RevisionRecord, DecodeRefusalsInReadingOrder) {
  // Replaces the first occurrence of `from` in the plain fixture.
  const auto plain_with = [](std::string_view from, std::string_view to) {
    std::string json = kPlainRevisionJson;
    const auto at = json.find(from);
    // Reports which text was not found. Replacing at npos then throws out_of_range, so a row that
    // no longer fits the fixture cannot pass unnoticed.
    EXPECT_NE(at, std::string::npos) << from;
    json.replace(at, from.size(), to);
    return json;
  };
  // Edits the sealed fixture in the same way, for faults that a plain record cannot show: a sealed
  // text of the wrong type, broken Base64 and a missing key identity.
  const auto sealed_with = [](std::string_view from, std::string_view to) {
    std::string json = kSealedRevisionJson;
    json.replace(json.find(from), from.size(), to);
    return json;
  };
  // Includes the comma that follows the member, so cutting it out leaves well-formed JSON and the
  // refusal concerns the record's members, not its syntax.
  const std::string recipes_member = R"("recipes":[)" + kLegacyJson + "],";
  // Some rules exist twice under different texts. An empty client id is refused here as "client_id
  // must be a non-empty string", while the constructor's text begins with "revision", which shows
  // that the reader catches it first. In the Base64 row, dropping one of the two padding signs
  // leaves a length that is not a multiple of four.
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "revision must be an object"},
      {plain_with(recipes_member, ""), "revision must carry exactly one recipe representation"},
      {plain_with(recipes_member, recipes_member + R"("recipes_sealed":"",)"),
       "revision must carry exactly one recipe representation"},
      // Checked before the member set: a record with neither and an extra
      // member still names the representation.
      {plain_with(
           recipes_member + R"("root":")" + std::string(kRoot) +
               R"(","seq":7,"transaction_ids":["tx-1"])",
           R"("root":")" + std::string(kRoot) + R"(","seq":7,"transaction_ids":["tx-1"],"zz":1)"),
       "revision must carry exactly one recipe representation"},
      {plain_with(R"("client_id":"client-1",)", ""), "revision has an invalid object shape"},
      {plain_with(R"("client_id")", R"("client")"), "revision has an invalid object shape"},
      {plain_with(R"("format":2)", R"("format":4)"), "unsupported revision format"},
      {plain_with(R"("format":2)", R"("format":"3")"), "unsupported revision format"},
      {plain_with(R"("format":2)", R"("format":null)"), "unsupported revision format"},
      {plain_with(R"("engine_profile":"rollback-v1")", R"("engine_profile":1)"),
       "engine profile must be a string"},
      {plain_with(R"("engine_profile":"rollback-v1")", R"("engine_profile":"rollback")"),
       "revision engine profile is invalid"},
      {plain_with(R"(["tx-1"])", R"("tx-1")"), "transaction_ids must be an array"},
      {plain_with(R"(["tx-1"])", R"([""])"), "transaction_id must be a non-empty string"},
      {plain_with("[0,1]", "0"), "hot_pieces must be an array"},
      {plain_with("[0,1]", "[0,-1]"), "hot piece must be a non-negative integer"},
      {plain_with(R"("encryption_key_id":null)", R"("encryption_key_id":"ab")"),
       "encryption key ID is not a lowercase SHA-256 digest"},
      {plain_with(recipes_member, R"("recipes":{},)"), "recipes must be an array"},
      {plain_with(recipes_member, R"("recipes":[1],)"), "recipe must be an object"},
      {sealed_with(std::string(R"("recipes_sealed":")") + std::string(kSealedRecipes) + "\"",
                   R"("recipes_sealed":7)"),
       "recipes_sealed must be a string"},
      {sealed_with("vBQ==", "vBQ="), "recipes_sealed is not canonical base64"},
      {plain_with(R"("parent":null)", R"("parent":"")"),
       "parent revision is not a lowercase SHA-256 digest"},
      {plain_with(std::string(kManifest), kPieceA.substr(0, 63)),
       "manifest digest is not a lowercase SHA-256 digest"},
      {plain_with(R"("root":")" + std::string(kRoot) + "\"", R"("root":null)"),
       "revision root must be a string"},
      {plain_with(R"("client_id":"client-1")", R"("client_id":"")"),
       "client_id must be a non-empty string"},
      {plain_with(R"("seq":7)", R"("seq":-7)"), "revision seq must be a non-negative integer"},
      // Then the constructor's own rules.
      {plain_with("[0,1]", "[1,1]"), "hot piece indexes must be sorted and unique"},
      {plain_with(R"("encryption_key_id":null)", R"("encryption_key_id":")" + kPieceA + "\""),
       "plaintext recipes and transaction IDs are not aligned"},
      {plain_with(R"(["tx-1"])", R"(["tx-9"])"),
       "plaintext recipes and transaction IDs are not aligned"},
      {sealed_with(R"("encryption_key_id":")" + std::string(kKeyId) + "\"",
                   R"("encryption_key_id":null)"),
       "sealed recipes require an encryption key ID"},
      {plain_with(R"(["tx-1"])", R"(["tx-1","tx-1"])"),
       "revision transaction IDs must be non-empty and unique"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the edited record itself identifies a failing one.
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_revision(bytes_of(c.json)), c.refusal);
  }

  // The canonical reader refuses first.
  auto spaced = decode_revision(bytes_of(" " + kPlainRevisionJson));
  ASSERT_FALSE(spaced);
  // A leading blank is a fault of the JSON form, not of the revision, so the error is of another
  // variant than the refusals in the table. Its exact kind is left open here.
  EXPECT_NE(spaced.error().variant(), WireError::Variant::InvalidRecord);
}

// --- Manifest checks.

TEST(RevisionRecord, ValidateAgainstManifest) {
  const Manifest manifest = two_page_manifest();
  ChunksByDigest chunks;
  // Chunks and their digests are parallel lists, and the map is keyed by digest, so entry i of one
  // has to be stored under entry i of the other.
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    chunks.emplace(manifest.chunk_digests[i], manifest.chunks[i]);
  }
  const std::vector<Digest> pieces = {digest(kPieceA), digest(kPieceB)};

  // Success returns the piece digests of the whole database in page order, not just the hot ones
  // named by the revision.
  EXPECT_EQ(validate_revision_manifest(plain_revision({}, {0, 1}), manifest.chunk_digests, chunks),
            pieces);

  // The chunk of this one-piece manifest is not in the map either, yet the refusal names the
  // digest. The list of chunk digests is thus compared with the revision's manifest digest before
  // any chunk is looked up.
  const Manifest other = build_manifest(std::vector<Digest>{digest(kPieceA)});
  expect_invalid_record(validate_revision_manifest(plain_revision({}), other.chunk_digests, chunks),
                        "content-addressed object digest disagrees with its name");

  // The right manifest under a root that does not match it.
  auto wrong_root = Revision::create(std::nullopt, digest(kManifest), digest_of_char('e'), "c",
                                     SqliteEngineProfile::RollbackV1, std::nullopt, 0, {},
                                     RecipePayload::plain({}), {});
  // The constructor accepts any well-formed root, since it has no manifest to compare it with. The
  // mismatch can come to light only in the validation below.
  ASSERT_TRUE(wrong_root);
  expect_invalid_record(validate_revision_manifest(*wrong_root, manifest.chunk_digests, chunks),
                        "revision root disagrees with its manifest");

  // With the right digest list but no chunks at hand, the refusal names the absent chunk, so a
  // caller can tell which object is needed.
  expect_invalid_record(
      validate_revision_manifest(plain_revision({}), manifest.chunk_digests, ChunksByDigest{}),
      "manifest chunk is missing: " + std::string(kChunk));

  // Hot pieces must lie inside the database: index 2 of 2 pieces does not.
  expect_invalid_record(
      validate_revision_manifest(plain_revision({}, {1, 2}), manifest.chunk_digests, chunks),
      "revision hot piece index is outside the database");

  // An empty database: no chunks, no pieces, no hot pieces allowed.
  const Manifest empty = build_manifest({});
  auto empty_revision = make_revision(std::nullopt, empty, "c", SqliteEngineProfile::RollbackV1, 0,
                                      {}, {}, std::nullopt);
  ASSERT_TRUE(empty_revision);
  // No chunks and no pieces is a valid database and gives an empty list, not a refusal.
  EXPECT_EQ(validate_revision_manifest(*empty_revision, {}, {}), std::vector<Digest>{});
}

// --- Keys.

TEST(RevisionRecord, EncryptionIdentityTable) {
  const Revision sealed = sealed_revision({legacy_recipe()});
  const Revision plain = plain_revision({legacy_recipe()});
  const wire::KeyBytes key(kKey);
  const wire::KeyBytes other(kOtherKey);

  // The two agreeing pairs: a sealed revision with the key whose identity it names, and a plain
  // revision with no key.
  EXPECT_TRUE(verify_revision_encryption_identity(sealed, key));
  EXPECT_TRUE(verify_revision_encryption_identity(plain, std::nullopt));

  // The table refers to the two revisions above without copying them, so they have to outlive it.
  const struct {
    const char* name;
    const Revision& revision;
    std::optional<wire::KeyBytes> key;
    WireError error;
  } cases[] = {
      {"sealed, other key", sealed, other,
       WireError::wrong_key_or_corrupt("revision encryption key identity disagrees")},
      {"sealed, no key", sealed, std::nullopt, WireError::key_required()},
      {"plain, a key", plain, key,
       WireError::wrong_key_or_corrupt(
           "configured encryption key disagrees with plaintext revision")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_revision_encryption_identity(c.revision, c.key);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.error);
    // Opening must give the same error as the identity check alone. A wrong key is therefore named
    // as such through the identity, without an attempt to decrypt.
    auto opened = open_revision_recipes(c.revision, c.key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_EQ(open_revision_recipes(plain, std::nullopt), std::vector<Recipe>{legacy_recipe()});
}

TEST(RevisionRecord, OpeningSealedRecipesChecksWhatTheyHold) {
  const wire::KeyBytes key(kKey);
  const Digest key_id = digest(kKeyId);
  // Seals a recipe list directly, without make_revision, so that the ids and format of the
  // surrounding record can be made to disagree with what is sealed inside.
  const auto sealed_over = [&](const std::vector<Recipe>& recipes) {
    auto sealed = wire::seal(key, *encode_recipes(recipes));
    EXPECT_TRUE(sealed);
    return RecipePayload::sealed(std::move(*sealed));
  };
  // The record always names the identity of the key used here. Opening gets past the key check,
  // and a refusal must come from the sealed content.
  const auto with = [&](RecipePayload payload, std::vector<std::string> ids) {
    auto revision = Revision::create(std::nullopt, digest(kManifest), digest(kRoot), "c",
                                     SqliteEngineProfile::RollbackV1, key_id, 0, std::move(ids),
                                     std::move(payload), {});
    EXPECT_TRUE(revision) << revision.error().debug_string();
    return std::move(*revision);
  };

  const std::vector<Recipe> two = {legacy_recipe("tx-1"), legacy_recipe("tx-2")};
  EXPECT_EQ(open_revision_recipes(with(sealed_over(two), {"tx-1", "tx-2"}), key), two);
  // The constructor cannot see this mismatch, because the ids in the payload are encrypted.
  // Opening compares them by position, so the same two ids in another order are refused, as is a
  // list that is one id short.
  expect_invalid_record(open_revision_recipes(with(sealed_over(two), {"tx-2", "tx-1"}), key),
                        "transaction IDs are not aligned with recipes");
  expect_invalid_record(open_revision_recipes(with(sealed_over(two), {"tx-1"}), key),
                        "transaction IDs are not aligned with recipes");

  // A sealed record claims format 2 (only legacy recipes) but holds a
  // checked one.
  const Revision understated = with(sealed_over({checked_recipe("tx-1")}), {"tx-1"});
  // Given sealed bytes, the constructor cannot tell that a checked recipe is among them and
  // settles on 2. The contradiction appears once the recipes are decrypted.
  EXPECT_EQ(understated.format(), 2);
  expect_invalid_record(open_revision_recipes(understated, key),
                        "checked recipes require revision format 3");

  // Damaged ciphertext fails authentication.
  std::vector<std::uint8_t> damaged = with(sealed_over(two), {}).recipes().sealed_bytes();
  // Flips one bit and keeps the length. Authenticated encryption rejects any changed bit, so no
  // altered recipes come out.
  damaged[20] ^= 1;
  auto opened = open_revision_recipes(with(RecipePayload::sealed(damaged), {}), key);
  ASSERT_FALSE(opened);
  // The variant covers a wrong key and damaged data together, since failed authentication does not
  // reveal which of the two it was.
  EXPECT_EQ(opened.error().variant(), WireError::Variant::WrongKeyOrCorrupt);

  // The plaintext must be a recipe list.
  auto not_a_list = wire::seal(key, bytes_of(kLegacyJson));
  // The sealed plaintext is a single recipe object without its enclosing list. It is encrypted
  // correctly, so decryption succeeds and the refusal comes from reading the recipes. The record's
  // ids are empty, but the shape is refused before they are compared.
  ASSERT_TRUE(not_a_list);
  expect_invalid_record(
      open_revision_recipes(with(RecipePayload::sealed(std::move(*not_a_list)), {}), key),
      "recipes must be an array");
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records
