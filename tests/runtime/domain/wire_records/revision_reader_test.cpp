// Reading a revision for its header: the same members and the same
// refusals as reading it whole, its recipes left in the record's bytes and
// refused, as the whole read refuses them, only when they are opened.
#include "runtime/domain/wire_records/revision_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recipe_fixtures.hpp"
#include "record_test_support.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "support/domain_values.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

using test::bytes_of;
using namespace test_recipes;

// Sixty-four lowercase hex letters have the form of a SHA-256 digest, which is what reading a
// revision checks. No manifest or root stands behind them; the tests need the form and that the
// three differ.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

// The key 00 01 .. 1f.
const wire::EncryptionKey kSealingKey = [] {
  wire::EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();

// A record's members as raw JSON texts, written in canonical order; a
// member set to none is left out.
using Members = std::map<std::string, std::optional<std::string>>;

// A format 2 record that reads without refusal: one legacy recipe, its id repeated in
// transaction_ids, ascending hot pieces and a null key identity beside plain recipes. Those
// members depend on each other, so a case that changes one of them often has to change its partner
// too.
Members plain_members() {
  return {{"client_id", R"("client-1")"},
          {"encryption_key_id", "null"},
          {"engine_profile", R"("rollback-v1")"},
          {"format", "2"},
          {"hot_pieces", "[0,1]"},
          {"manifest_digest", "\"" + kDigestA + "\""},
          {"parent", "null"},
          {"recipes", "[" + kLegacyJson + "]"},
          {"root", "\"" + kDigestB + "\""},
          {"seq", "7"},
          {"transaction_ids", R"(["tx-1"])"}};
}

// Takes the members by value, so the shared base stays as it was. A name in the changes overwrites
// or adds a member, and a none value stays in the map until record_of skips it: recipes set to
// none with recipes_sealed added turns a plain record into a sealed one.
Members changed(Members members, const Members& changes) {
  for (const auto& [name, value] : changes) members[name] = value;
  return members;
}

// Names and values are joined without escaping or checking, so a case can write a malformed record
// on purpose. The map's order supplies the canonical member order, which a name added by a case
// also falls into: zzz lands last, recipes_sealed between recipes and root.
std::vector<std::uint8_t> record_of(const Members& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // Skipped before the comma is written. The comma depends on the text so far, not on the
    // position in the map, so leaving out even the first member leaves no stray comma.
    if (!value) continue;
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + *value;
  }
  return bytes_of(text + "}");
}

// The header reader takes shared ownership of the bytes, because the recipes are read out of them
// later. The copy made here keeps the header independent of the caller's vector.
WireResult<Revision> header_of(const std::vector<std::uint8_t>& bytes) {
  return decode_revision_header(std::make_shared<const std::vector<std::uint8_t>>(bytes));
}

// Whatever reading the whole record gives, the header read gives too: the
// same revision (recipes aside) or the same refusal; and once opened, the
// same recipes or the same refusal.
void expect_same_as_whole_read(const std::vector<std::uint8_t>& bytes,
                               std::optional<wire::KeyBytes> key, const std::string& name) {
  SCOPED_TRACE(name);
  const auto whole = decode_revision(bytes);
  const auto header = header_of(bytes);
  if (!whole) {
    // The whole read refused but the header read did not, so the fault must lie in the recipes.
    // Opening them has to give the very error the whole read gave; a header that hid any other
    // fault would open without error, or with a different one, and fail here.
    if (header) {
      // Only a refusal of the recipes may wait for them to be opened.
      const auto opened = open_revision_recipes(*header, key);
      // A failed assertion leaves this helper alone, not the test that called it, so the remaining
      // cases still run.
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), whole.error()) << opened.error().debug_string();
      return;
    }
    EXPECT_EQ(header.error(), whole.error()) << header.error().debug_string();
    return;
  }
  ASSERT_TRUE(header.has_value()) << header.error().debug_string();
  EXPECT_EQ(header->client_id(), whole->client_id());
  EXPECT_EQ(header->encryption_key_id(), whole->encryption_key_id());
  EXPECT_EQ(header->engine_profile(), whole->engine_profile());
  EXPECT_EQ(header->format(), whole->format());
  EXPECT_EQ(header->hot_pieces(), whole->hot_pieces());
  EXPECT_EQ(header->manifest_digest(), whole->manifest_digest());
  EXPECT_EQ(header->parent(), whole->parent());
  EXPECT_EQ(header->root(), whole->root());
  EXPECT_EQ(header->seq(), whole->seq());
  EXPECT_EQ(header->transaction_ids(), whole->transaction_ids());
  // Whether the recipes are sealed has to be known from the header, before anything is opened.
  EXPECT_EQ(header->recipes().is_sealed(), whole->recipes().is_sealed());
  // Written again, a header read gives back the record's very bytes.
  EXPECT_EQ(encode_revision(*header).value(), bytes);
  // Both revisions are opened with the same key, and a refusal counts as agreement if both give
  // the same one.
  const auto from_header = open_revision_recipes(*header, key);
  const auto from_whole = open_revision_recipes(*whole, key);
  ASSERT_EQ(from_header.has_value(), from_whole.has_value());
  if (from_whole) {
    EXPECT_EQ(*from_header, *from_whole);
  } else {
    EXPECT_EQ(from_header.error(), from_whole.error());
  }
}

TEST(RevisionHeaderTest, ReadsWhatTheWholeReadReadsAndRefusesWhatItRefuses) {
  const Members plain = plain_members();
  // The cases up to the extra member mix accepted records with faults in the header's members or
  // in how recipes are represented. The rest have a sound header and a fault in the recipes alone,
  // the kind that may go unseen until opening.
  const std::vector<std::pair<std::string, Members>> cases = {
      {"plain legacy", plain},
      {"checked in format 3",
       changed(plain, {{"format", "3"},
                    {"recipes", "[" + kLegacyJson + "," + kCheckedJson + "]"},
                    {"transaction_ids", R"(["tx-1","tx-2"])"}})},
      {"format 3 with legacy recipes only", changed(plain, {{"format", "3"}})},
      {"no transaction", changed(plain, {{"recipes", "[]"}, {"transaction_ids", "[]"},
                                      {"hot_pieces", "[]"}, {"parent", "\"" + kDigestC + "\""}})},
      {"format 4", changed(plain, {{"format", "4"}})},
      {"format as text", changed(plain, {{"format", R"("2")"}})},
      {"unknown profile", changed(plain, {{"engine_profile", R"("other-v1")"}})},
      {"empty client", changed(plain, {{"client_id", R"("")"}})},
      {"uppercase manifest digest",
       changed(plain, {{"manifest_digest", "\"" + std::string(64, 'A') + "\""}})},
      {"parent not a digest", changed(plain, {{"parent", R"("c")"}})},
      {"root missing", changed(plain, {{"root", std::nullopt}})},
      {"negative seq", changed(plain, {{"seq", "-1"}})},
      {"seq out of range", changed(plain, {{"seq", "9223372036854775808"}})},
      {"hot pieces descending", changed(plain, {{"hot_pieces", "[1,0]"}})},
      {"repeated ids", changed(plain, {{"transaction_ids", R"(["tx-1","tx-1"])"}})},
      {"empty id", changed(plain, {{"transaction_ids", R"([""])"}})},
      {"key identity with plain recipes",
       changed(plain, {{"encryption_key_id", "\"" + kDigestC + "\""}})},
      {"sealed without key identity",
       changed(plain, {{"recipes", std::nullopt}, {"recipes_sealed", R"("AAAA")"}})},
      {"both representations", changed(plain, {{"recipes_sealed", R"("AAAA")"}})},
      {"neither representation", changed(plain, {{"recipes", std::nullopt}})},
      {"recipes as text", changed(plain, {{"recipes", R"("[]")"}})},
      {"an extra member", changed(plain, {{"zzz", "1"}})},
      // Refusals of the recipes alone, which wait for them to be opened.
      {"recipe ids not the transaction ids",
       changed(plain, {{"transaction_ids", R"(["tx-9"])"}})},
      {"checked recipe in format 2",
       changed(plain, {{"recipes", "[" + kCheckedJson + "]"}, {"transaction_ids", R"(["tx-2"])"}})},
      {"params not Base64",
       changed(plain, {{"recipes", R"([{"statements":[{"params":"%%","sql":"SELECT 1"}],)"
                                R"("transaction_id":"tx-1"}])"}})},
      {"recipe not an object", changed(plain, {{"recipes", "[1]"}})},
      {"recipe with a repeated member",
       changed(plain, {{"recipes", R"([{"statements":[],"statements":[],"transaction_id":"tx-1"}])"}})},
  };
  for (const auto& [name, members] : cases) {
    expect_same_as_whole_read(record_of(members), std::nullopt, name);
  }
  // The record names the identity of the key it is opened with, so opening gets past the key check
  // and the refusal concerns the sealed text. A single A is no complete Base64 group.
  const std::string key_id = "\"" + wire::encryption_key_id(kSealingKey) + "\"";
  expect_same_as_whole_read(
      record_of(changed(plain, {{"encryption_key_id", key_id},
                                {"recipes", std::nullopt},
                                {"recipes_sealed", R"("A")"}})),
      wire::KeyBytes(kSealingKey), "sealed text not Base64");
  // Bytes that are not the writer's exact form are read whole.
  for (const std::string& text :
       {std::string(" ") + "{}", std::string("[]"), std::string("{\"client_id\":")}) {
    expect_same_as_whole_read(bytes_of(text), std::nullopt, text);
  }
  // These are still the canonical bytes; the blank goes into the string copied from them. It
  // leaves the JSON well formed but no longer in the writer's form.
  const auto spaced = record_of(plain);
  std::string text(spaced.begin(), spaced.end());
  text.insert(text.find("\"root\""), " ");
  expect_same_as_whole_read(bytes_of(text), std::nullopt, "a space before root");
}

TEST(RevisionHeaderTest, RecipesOfEveryFormRoundTrip) {
  // One piece is enough, since the revision below marks index 0 as its single hot piece.
  const Manifest manifest = build_manifest(std::vector<Digest>{Digest::of(std::string_view("p"))});
  for (const bool sealed : {false, true}) {
    std::optional<wire::KeyBytes> key;
    // Giving make_revision a key is what seals the recipes; with none they are kept plain.
    if (sealed) key = wire::KeyBytes(kSealingKey);
    const Revision made =
        make_revision(Digest::parse(kDigestC).value(), manifest, "client-1",
                      SqliteEngineProfile::WalExclusiveV1, 3, varied_recipes(), {0}, key)
            .value();
    const auto bytes = encode_revision(made).value();
    expect_same_as_whole_read(bytes, key, sealed ? "sealed" : "plain");
    const Revision header = header_of(bytes).value();
    EXPECT_TRUE(header.recipes().is_unread());
    EXPECT_EQ(open_revision_recipes(header, key).value(), varied_recipes());
    // The wrong key, or none, is refused before the recipes are read.
    if (sealed) {
      // A sealed revision without a key and a plain revision with one are both refused, each with
      // its own error, so a configured key must agree with how the record was written.
      EXPECT_EQ(open_revision_recipes(header, std::nullopt).error(), WireError::key_required());
    } else {
      EXPECT_EQ(open_revision_recipes(header, wire::KeyBytes(kSealingKey)).error(),
                WireError::wrong_key_or_corrupt(
                    "configured encryption key disagrees with plaintext revision"));
    }
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records
