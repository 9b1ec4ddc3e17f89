/*
 * Checks the text forms, the identifier and the stored record of a rebase state, mostly against
 * expected values written out by hand. One conflict attempt appears as expected JSON members, as
 * an expected value and as the result of the maker under test, and agreement between the three is
 * the proof. The identifier hashes a canonical object built from the attempt's inputs with the
 * phase left out, and encoding, decoding and phase changes each check it again. Some refusal rows
 * hold several faults at once, which pins the order of the checks.
 */
#include "runtime/sync/rebase/rebase_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/record_test_support.hpp"
#include "support/domain_values.hpp"

namespace tessoradb::runtime::rebase::rebase_state_test {
namespace {

using test::bytes_of;
using test::digest;
using test::tid;
using test_records::digest_of_char;
using test_records::expect_invalid_record;
using test_records::json_string;
using test_records::Members;
using test_records::record_text;
using test_records::text_of;

// Sixty-four repeats of one hex character already form valid lowercase SHA-256 text. Each constant
// is the text of the digest that digest_of_char returns for the same letter, so JSON and values
// can be written side by side.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD(64, 'd');
const std::string kE(64, 'e');
const std::string kF(64, 'f');
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";
// The largest epoch the record can carry, 9223372036854775807. The field itself is unsigned
// 64-bit, so kMaxWire + 1 does not wrap and is a usable value just outside the range.
constexpr std::uint64_t kMaxWire = std::numeric_limits<std::int64_t>::max();

// Computed outside the code under test (Python hashlib and sha256sum over
// the hand-written canonical texts below):
//   chunk  = sha256({"format":2,"piece_digests":["d…","d…","e…"]})
//   root   = sha256(["<chunk>"])
//   id     = sha256 of the conflict identity object below
//   resync = sha256 of the resync identity object below
const std::string kConflictRoot =
    "7fb1a8019c91ce59e9e41e78b4868a6218675839d1176a11352b525303648f05";
const std::string kConflictId = "bdf8e84f362ff7a473a55e56da5aef15271d1a79ed265af54637e358b809736b";
// The root of an empty piece list. A resync state made without pieces still stores this digest as
// its manifest root, not null.
const std::string kEmptyRoot = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
// Holds for make_resync with its default epoch of 0. The epoch is part of the identity, so any
// other epoch needs another expected name.
const std::string kResyncId = "6071df5b8f8e81bbb1a3f3d27550743465601453c3d96f842fb3bf4d300169b9";

// The conflict state below, member by member.
Members conflict_members() {
  // Values are raw JSON text, so 3 and 7 are numbers while json_string adds the quotes. The
  // digests are literals and not calls into the code under test; changing any member except
  // format, identifier or phase means computing kConflictId afresh.
  return {
      {"attempt_nonce", json_string(kNonce)},
      {"format", "3"},
      {"identifier", json_string(kConflictId)},
      {"kind", R"("conflict")"},
      {"manifest_root", json_string(kConflictRoot)},
      {"phase", R"("staged")"},
      {"previous_base", json_string(kB)},
      {"remote_epoch", "7"},
      {"remote_piece_digests",
       "[" + json_string(kD) + "," + json_string(kD) + "," + json_string(kE) + "]"},
      {"remote_recipes", R"([{"recipe_digest":")" + kF + R"(","transaction_id":"t1"},)" +
                             R"({"recipe_digest":")" + kA + R"(","transaction_id":"t0"}])"},
      {"remote_revision", json_string(kC)},
      {"sync_identifier", json_string(kA)},
  };
}

// t1 comes before t0 on purpose. An encoder that sorted recipes by transaction ID would produce
// other bytes and another identifier, and the tests would notice.
std::vector<RemoteRecipeDigest> conflict_recipes() {
  return {{tid("t1"), digest_of_char('f')}, {tid("t0"), digest_of_char('a')}};
}

// The expected value, assembled field by field with the precomputed identifier. It must stay in
// step with conflict_members, which spells the same attempt as JSON, and with the arguments in
// make_conflict.
RebaseState conflict_state() {
  return RebaseState{
      .identifier = digest(kConflictId),
      .kind = RebaseKind::Conflict,
      .sync_identifier = digest_of_char('a'),
      .previous_base = digest_of_char('b'),
      .remote_revision = digest_of_char('c'),
      .remote_epoch = 7,
      // A page may repeat another page's content.
      .remote_piece_digests = {digest_of_char('d'), digest_of_char('d'), digest_of_char('e')},
      // Kept in the order given, not sorted.
      .remote_recipes = conflict_recipes(),
      .attempt_nonce = tid(kNonce),
      .phase = RebasePhase::Staged,
  };
}

// Passes the inputs of conflict_state through the maker, which has to supply the two fields not
// given here: the identifier and the starting phase, staged.
WireResult<RebaseState> make_conflict() {
  return make_rebase_state(RebaseKind::Conflict, digest_of_char('a'), digest_of_char('b'),
                           digest_of_char('c'), 7,
                           {digest_of_char('d'), digest_of_char('d'), digest_of_char('e')},
                           conflict_recipes(), tid(kNonce));
}

// A resync names no sync job, and here it also has no previous base, pieces or recipes. The epoch
// is a parameter so that a test can try the upper limit.
WireResult<RebaseState> make_resync(std::uint64_t epoch = 0) {
  return make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, digest_of_char('c'),
                           epoch, {}, {}, tid(kNonce));
}

// The words are part of the stored format, so they are fixed here in both directions. Parsing is
// case-sensitive: "Resync" is refused, and so is an empty phase.
TEST(RebaseStateText, KindsAndPhases) {
  EXPECT_EQ(rebase_kind_text(RebaseKind::Conflict), "conflict");
  EXPECT_EQ(rebase_kind_text(RebaseKind::Resync), "resync");
  EXPECT_EQ(parse_rebase_kind("resync"), RebaseKind::Resync);
  expect_invalid_record(parse_rebase_kind("Resync"), "rebase kind is invalid");
  EXPECT_EQ(rebase_phase_text(RebasePhase::Staged), "staged");
  EXPECT_EQ(rebase_phase_text(RebasePhase::Replaying), "replaying");
  EXPECT_EQ(parse_rebase_phase("replaying"), RebasePhase::Replaying);
  expect_invalid_record(parse_rebase_phase(""), "rebase phase is invalid");
}

TEST(RebaseStateIdentity, MadeStatesCarryIndependentlyComputedNames) {
  auto conflict = make_conflict();
  ASSERT_TRUE(conflict) << conflict.error().debug_string();
  // Compares the whole state, so it covers the computed identifier, the staged phase and the kept
  // order of pieces and recipes in one step.
  EXPECT_EQ(*conflict, conflict_state());

  auto resync = make_resync();
  ASSERT_TRUE(resync) << resync.error().debug_string();
  EXPECT_EQ(resync->identifier.text(), kResyncId);
  EXPECT_EQ(resync->phase, RebasePhase::Staged);

  // Calls the root function directly as well, so that a failure in the identifiers above can be
  // told apart from a failure in the root.
  EXPECT_EQ(pieces_manifest_root({}).text(), kEmptyRoot);
  EXPECT_EQ(pieces_manifest_root(conflict->remote_piece_digests).text(), kConflictRoot);
}

// Rebuilds the hashed object from the stored record's twelve members by removing three, which
// shows exactly what the name depends on.
TEST(RebaseStateIdentity, IdentityObjectHasTheNineMembers) {
  const RebaseState state = conflict_state();
  auto value = identity_value(state.kind, state.sync_identifier, state.previous_base,
                              state.remote_revision, state.remote_epoch, state.remote_piece_digests,
                              state.remote_recipes, state.attempt_nonce);
  ASSERT_TRUE(value) << value.error().debug_string();
  // The format, the identifier and the phase are not hashed: the identifier cannot contain itself,
  // and the phase has to change without renaming the attempt. The manifest root stays in, although
  // identity_value is given only the pieces it is derived from.
  Members identity = conflict_members();
  identity.erase("format");
  identity.erase("identifier");
  identity.erase("phase");
  EXPECT_EQ(text_of(canonical_json(*value)), record_text(identity));
  // Ties the canonical text to the name: hashing these bytes must give the identifier that the
  // other tests use as a literal.
  EXPECT_EQ(wire::sha256_hex(canonical_json(*value)), kConflictId);
}

TEST(RebaseStateIdentity, ChunkBoundaryEntersTheRoot) {
  // 257 pages make two chunk records, of 256 and of 1 piece.
  std::vector<Digest> pieces;
  for (std::size_t i = 0; i < 257; ++i) pieces.push_back(test_records::numbered_digest(i));
  std::string first = R"({"format":2,"piece_digests":[)";
  // Indexes 0 to 255 fill the first chunk. The comma goes before each piece except the first,
  // because canonical JSON has no trailing comma and no spaces.
  for (std::size_t i = 0; i < 256; ++i) {
    first += (i == 0 ? "" : ",") + json_string(pieces[i].text());
  }
  first += "]}";
  // Index 256 is the 257th piece and sits alone in the second chunk. A chunk limit of 255 or 257
  // would split the list elsewhere and change the root.
  const std::string second =
      R"({"format":2,"piece_digests":[)" + json_string(pieces[256].text()) + "]}";
  // The root is the hash of a JSON array holding the hex digests of the chunk records, in chunk
  // order, not a hash over the pieces themselves.
  const std::string root =
      wire::sha256_hex(bytes_of("[" + json_string(wire::sha256_hex(bytes_of(first))) + "," +
                                json_string(wire::sha256_hex(bytes_of(second))) + "]"));
  EXPECT_EQ(pieces_manifest_root(pieces).text(), root);

  // Carries the two-chunk list through a complete state, so that encoding and decoding have to
  // arrive at the same root. It also shows that a resync may have pieces.
  auto state = make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt,
                                 digest_of_char('c'), 1, pieces, {}, tid(kNonce));
  ASSERT_TRUE(state) << state.error().debug_string();
  auto bytes = encode_rebase_state(*state);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  // Looks for the stored root in the bytes before decoding, since the decoded state has no field
  // that would show it.
  EXPECT_NE(text_of(*bytes).find(R"("manifest_root":")" + root + "\""), std::string::npos);
  EXPECT_EQ(decode_rebase_state(*bytes), *state);
}

TEST(RebaseStateIdentity, RefusalsInCheckingOrder) {
  const Digest a = digest_of_char('a');
  const Digest c = digest_of_char('c');
  // The two entries share an ID but have different digests, so the uniqueness rule is about the
  // transaction ID alone and not about the pair.
  const std::vector<RemoteRecipeDigest> repeated = {{tid("t1"), a}, {tid("t1"), c}};
  const struct {
    const char* name;
    RebaseKind kind;
    std::optional<Digest> sync_identifier;
    std::vector<RemoteRecipeDigest> recipes;
    std::uint64_t epoch;
    const char* refusal;
  } rows[] = {
      // Each row also breaks every later rule.
      {"resync naming a sync job", RebaseKind::Resync, a, repeated, kMaxWire + 1,
       "resync state cannot name a sync job"},
      {"conflict without a sync job", RebaseKind::Conflict, std::nullopt, repeated, kMaxWire + 1,
       "conflict rebase requires a sync identifier"},
      {"repeated remote transaction", RebaseKind::Conflict, a, repeated, kMaxWire + 1,
       "remote transaction IDs must be unique"},
      {"epoch beyond the wire range",
       RebaseKind::Resync,
       std::nullopt,
       {},
       kMaxWire + 1,
       "remote epoch exceeds the signed 64-bit wire range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same inputs go to identity_value and to make_rebase_state, which must refuse with the
    // same words. A rule enforced in only one of them would fail here.
    expect_invalid_record(identity_value(row.kind, row.sync_identifier, std::nullopt, c, row.epoch,
                                         {}, row.recipes, tid(kNonce)),
                          row.refusal);
    expect_invalid_record(make_rebase_state(row.kind, row.sync_identifier, std::nullopt, c,
                                            row.epoch, {}, row.recipes, tid(kNonce)),
                          row.refusal);
  }

  // The limit itself is accepted: 9223372036854775807 encodes and reads back unchanged, while the
  // row above with one more is refused.
  auto largest = make_resync(kMaxWire);
  ASSERT_TRUE(largest) << largest.error().debug_string();
  auto bytes = encode_rebase_state(*largest);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode_rebase_state(*bytes)->remote_epoch, kMaxWire);
}

TEST(RebaseStateIdentity, EveryImmutableInputIsBoundToTheName) {
  const RebaseState valid = conflict_state();
  // The unaltered state has to pass first, otherwise the refusals below could come from the
  // starting value and not from the alteration.
  ASSERT_TRUE(validate_rebase_state(valid));

  // Each row changes one field. A null refusal means the state still obeys the kind, uniqueness
  // and range rules, so only the comparison with the recomputed identifier can catch it; a text
  // names the rule that fails before that comparison.
  const struct {
    const char* name;
    void (*alter)(RebaseState&);
    const char* refusal;
  } rows[] = {
      {"identifier", [](RebaseState& s) { s.identifier = digest_of_char('0'); }, nullptr},
      {"previous base", [](RebaseState& s) { s.previous_base.reset(); }, nullptr},
      {"sync identifier", [](RebaseState& s) { s.sync_identifier = digest_of_char('b'); }, nullptr},
      {"remote revision", [](RebaseState& s) { s.remote_revision = digest_of_char('d'); }, nullptr},
      {"remote epoch", [](RebaseState& s) { s.remote_epoch = 8; }, nullptr},
      {"piece order",
       [](RebaseState& s) { std::swap(s.remote_piece_digests[0], s.remote_piece_digests[2]); },
       nullptr},
      {"piece dropped", [](RebaseState& s) { s.remote_piece_digests.pop_back(); }, nullptr},
      {"recipe order", [](RebaseState& s) { std::swap(s.remote_recipes[0], s.remote_recipes[1]); },
       nullptr},
      {"recipe digest",
       [](RebaseState& s) { s.remote_recipes[0].recipe_digest = digest_of_char('1'); }, nullptr},
      {"attempt nonce", [](RebaseState& s) { s.attempt_nonce = tid("another-attempt"); }, nullptr},
      {"kind", [](RebaseState& s) { s.kind = RebaseKind::Resync; },
       "resync state cannot name a sync job"},
      {"sync job dropped", [](RebaseState& s) { s.sync_identifier.reset(); },
       "conflict rebase requires a sync identifier"},
      {"remote recipes repeat",
       [](RebaseState& s) { s.remote_recipes[1].transaction_id = tid("t1"); },
       "remote transaction IDs must be unique"},
      {"epoch beyond the wire range", [](RebaseState& s) { s.remote_epoch = kMaxWire + 1; },
       "remote epoch exceeds the signed 64-bit wire range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts again from the valid state, so that alterations do not add up from row to row.
    RebaseState altered = valid;
    row.alter(altered);
    const char* refusal = row.refusal != nullptr
                              ? row.refusal
                              : "rebase identifier disagrees with its immutable inputs";
    // Validation, encoding and a phase change must each refuse an inconsistent state with the same
    // error, so none of them can store or pass on a wrong name.
    expect_invalid_record(validate_rebase_state(altered), refusal);
    expect_invalid_record(encode_rebase_state(altered), refusal);
    expect_invalid_record(with_rebase_phase(altered, RebasePhase::Replaying), refusal);
  }
}

TEST(RebaseStatePhase, ChangesNeitherTheNameNorTheOtherFields) {
  const RebaseState staged = conflict_state();
  auto replaying = with_rebase_phase(staged, RebasePhase::Replaying);
  ASSERT_TRUE(replaying) << replaying.error().debug_string();
  EXPECT_EQ(replaying->phase, RebasePhase::Replaying);
  EXPECT_EQ(replaying->identifier, staged.identifier);
  // Undoing the phase on a copy and comparing whole states proves that no other field moved,
  // including fields added later if equality covers them.
  RebaseState back = *replaying;
  back.phase = RebasePhase::Staged;
  EXPECT_EQ(back, staged);
  // with_rebase_phase returns a new state and leaves its argument as it was, so a caller has to
  // keep the result.
  EXPECT_EQ(staged.phase, RebasePhase::Staged);
}

TEST(RebaseStateRecord, ByteExactEncodings) {
  // The smallest resync record. Absent digests are written as null and empty lists as [], because
  // the object shape requires the members to be present.
  Members replaying_resync = {
      {"attempt_nonce", json_string(kNonce)},
      {"format", "3"},
      {"identifier", json_string(kResyncId)},
      {"kind", R"("resync")"},
      {"manifest_root", json_string(kEmptyRoot)},
      {"phase", R"("replaying")"},
      {"previous_base", "null"},
      {"remote_epoch", "0"},
      {"remote_piece_digests", "[]"},
      {"remote_recipes", "[]"},
      {"remote_revision", json_string(kC)},
      {"sync_identifier", "null"},
  };
  auto resync = make_resync();
  ASSERT_TRUE(resync);
  auto replaying = with_rebase_phase(*resync, RebasePhase::Replaying);
  ASSERT_TRUE(replaying);

  // Between them the two rows cover both kinds, both phases, and optional digests both present and
  // null.
  const struct {
    const char* name;
    RebaseState state;
    std::string expected;
  } rows[] = {
      {"staged conflict", conflict_state(), record_text(conflict_members())},
      {"replaying resync", *replaying, record_text(replaying_resync)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = encode_rebase_state(row.state);
    ASSERT_TRUE(bytes) << bytes.error().debug_string();
    EXPECT_EQ(text_of(*bytes), row.expected);
    // Decodes the hand-written text and not the encoder's output, so that matching mistakes in the
    // encoder and the decoder cannot cancel out.
    auto decoded = decode_rebase_state(bytes_of(row.expected));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, row.state);
    EXPECT_EQ(encode_rebase_state(*decoded), *bytes);
  }
}

// Edits the stored phase and leaves the stored identifier alone. Decoding still succeeds because
// the phase is not hashed; the same kind of edit to the epoch is refused in the next test.
TEST(RebaseStateRecord, OnlyThePhaseMayChangeInStoredBytes) {
  Members members = conflict_members();
  members["phase"] = R"("replaying")";
  auto decoded = decode_rebase_state(bytes_of(record_text(members)));
  ASSERT_TRUE(decoded) << decoded.error().debug_string();
  EXPECT_EQ(decoded->phase, RebasePhase::Replaying);
  EXPECT_EQ(decoded->identifier.text(), kConflictId);
}

TEST(RebaseStateRecord, RefusalsInReadingOrder) {
  // Overwrites members of the valid record or adds new ones, so a row can give an unknown member
  // such as "manifest" as well as a bad value. The values are raw JSON text, and quotes have to be
  // part of them.
  const auto with = [](std::initializer_list<std::pair<const char*, std::string>> changes) {
    Members members = conflict_members();
    for (const auto& [name, value] : changes) members[name] = value;
    return record_text(members);
  };
  const auto without = [](const char* name) {
    Members members = conflict_members();
    members.erase(name);
    return record_text(members);
  };
  // A well-formed recipe used twice in one row, so that each entry reads correctly and only the
  // uniqueness check on the assembled state can refuse it.
  const std::string recipe_t1 = R"({"recipe_digest":")" + kF + R"(","transaction_id":"t1"})";
  // A row with two faults expects the error of the one read first. For example, a null identifier
  // together with an unknown kind reports the identifier, and an unknown phase together with a
  // wrong identifier reports the phase, because the members are parsed before the identity is
  // checked.
  const struct {
    std::string json;
    std::string refusal;
  } rows[] = {
      {"[]", "rebase state must be an object"},
      {without("phase"), "rebase state has an invalid object shape"},
      {with({{"manifest", "1"}}), "rebase state has an invalid object shape"},
      {with({{"format", "2"}}), "rebase state format is unsupported"},
      {with({{"format", R"("3")"}}), "rebase state format is unsupported"},
      // The format is checked before any other member.
      {with({{"format", "4"}, {"remote_piece_digests", "1"}}),
       "rebase state format is unsupported"},
      {with({{"remote_piece_digests", "{}"}}), "remote piece digests must be an array"},
      {with({{"remote_piece_digests", "[1]"}}), "remote piece digest must be a string"},
      {with({{"remote_piece_digests", R"(["D"])"}}),
       "remote piece digest is not a lowercase SHA-256 digest"},
      // Pieces are read before recipes.
      {with({{"remote_piece_digests", "[1]"}, {"remote_recipes", "1"}}),
       "remote piece digest must be a string"},
      {with({{"remote_recipes", "{}"}}), "remote recipes must be an array"},
      {with({{"remote_recipes", "[1]"}}), "remote recipe digest must be an object"},
      {with({{"remote_recipes", R"([{"transaction_id":"t1"}])"}}),
       "remote recipe digest has an invalid object shape"},
      {with({{"remote_recipes", R"([{"recipe_digest":")" + kF + R"(","transaction_id":1}])"}}),
       "remote transaction ID must be a string"},
      {with({{"remote_recipes", R"([{"recipe_digest":")" + kF + R"(","transaction_id":"t 1"}])"}}),
       "remote transaction ID is invalid"},
      {with({{"remote_recipes", R"([{"recipe_digest":"f","transaction_id":"t1"}])"}}),
       "remote recipe digest is not a lowercase SHA-256 digest"},
      {with({{"identifier", R"("x")"}}), "rebase identifier is not a lowercase SHA-256 digest"},
      {with({{"identifier", "null"}, {"kind", R"("other")"}}),
       "rebase identifier must be a string"},
      {with({{"kind", "0"}}), "rebase kind must be a string"},
      {with({{"kind", R"("Conflict")"}, {"sync_identifier", "1"}}), "rebase kind is invalid"},
      {with({{"sync_identifier", "1"}}), "sync identifier must be a string"},
      {with({{"sync_identifier", R"("a")"}}), "sync identifier is not a lowercase SHA-256 digest"},
      {with({{"previous_base", R"("")"}}), "previous base is not a lowercase SHA-256 digest"},
      {with({{"remote_revision", "null"}}), "remote revision must be a string"},
      {with({{"remote_epoch", "-1"}}), "remote epoch must be a non-negative integer"},
      {with({{"remote_epoch", R"("7")"}}), "remote epoch must be a non-negative integer"},
      {with({{"attempt_nonce", "7"}}), "attempt nonce must be a string"},
      {with({{"attempt_nonce", R"("")"}}), "attempt nonce is invalid"},
      {with({{"attempt_nonce", R"("-leading-dash")"}}), "attempt nonce is invalid"},
      {with({{"phase", "1"}}), "rebase phase must be a string"},
      {with({{"phase", R"("applied")"}, {"identifier", json_string(kA)}}),
       "rebase phase is invalid"},
      // The identity rules, checked on the assembled state.
      {with({{"kind", R"("resync")"}}), "resync state cannot name a sync job"},
      {with({{"sync_identifier", "null"}}), "conflict rebase requires a sync identifier"},
      {with({{"remote_recipes", "[" + recipe_t1 + "," + recipe_t1 + "]"}}),
       "remote transaction IDs must be unique"},
      {with({{"identifier", json_string(kA)}}),
       "rebase identifier disagrees with its immutable inputs"},
      {with({{"remote_epoch", "8"}}), "rebase identifier disagrees with its immutable inputs"},
      {with({{"previous_base", "null"}}), "rebase identifier disagrees with its immutable inputs"},
      {with({{"attempt_nonce", R"("0123456789abcdef0123456789abcdee")"}}),
       "rebase identifier disagrees with its immutable inputs"},
      {with({{"remote_piece_digests", "[" + json_string(kD) + "," + json_string(kE) + "]"}}),
       "rebase identifier disagrees with its immutable inputs"},
      // The identity is checked before the stored root is even read.
      {with({{"remote_epoch", "8"}, {"manifest_root", "1"}}),
       "rebase identifier disagrees with its immutable inputs"},
      {with({{"manifest_root", "1"}}), "manifest root must be a string"},
      {with({{"manifest_root", json_string(kEmptyRoot)}}),
       "rebase manifest root disagrees with its pieces"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    expect_invalid_record(decode_rebase_state(bytes_of(row.json)), row.refusal);
  }
}

// Errors found while reading the JSON itself must reach the caller unchanged, not reworded as a
// rebase state refusal.
TEST(RebaseStateRecord, CanonicalReaderRefusalsPassThrough) {
  const std::string valid = record_text(conflict_members());
  // One space after a complete record is enough to be refused, so stored bytes cannot carry
  // padding.
  EXPECT_EQ(decode_rebase_state(bytes_of(valid + " ")).error().variant(),
            WireError::Variant::InvalidJson);
  EXPECT_EQ(decode_rebase_state(bytes_of(R"({"format":3,"format":3})")).error(),
            WireError::duplicate_key("format"));
  // Members out of order: the same value, but not its canonical bytes.
  std::string reordered = valid;
  // Position 1 is just after the opening brace, so the epoch becomes the first member and for the
  // moment appears twice.
  reordered.replace(1, 0, R"("remote_epoch":7,)");
  // The pattern starts with a comma, which the copy after the brace does not have, so the search
  // finds the original member. Its 17 characters are the comma, the 14 of the quoted name, the
  // colon and the 7; removing them leaves one epoch, out of order.
  reordered.erase(reordered.find(R"(,"remote_epoch":7)"), 17);
  EXPECT_EQ(decode_rebase_state(bytes_of(reordered)).error(), WireError::non_canonical_json());
}

}  // namespace
}  // namespace tessoradb::runtime::rebase::rebase_state_test
