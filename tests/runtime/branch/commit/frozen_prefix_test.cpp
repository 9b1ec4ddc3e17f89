/*
 * Checks how a run of local commits and its resulting page digests are frozen into a prefix with
 * an identifier, written as a canonical JSON marker, read back, and matched against a snapshot
 * again. Most tests start from one two-commit snapshot and compare the results with hashes
 * computed independently of the code. Data goes from the snapshot to chunks of piece digests, from
 * there to a manifest root, and then into a payload whose hash is the identifier. The marker
 * repeats that payload with the identifier added. Later tests alter one input at a time to show
 * which values reach the identifier, which malformed markers decoding refuses, and which snapshots
 * a restore refuses.
 */
#include "runtime/branch/commit/frozen_prefix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/branch/branch_test_support.hpp"
#include "support/domain_values.hpp"

namespace tessoradb::runtime::commit {
namespace {

using test::bytes_of;
using test::digest;
using test_branch::digest_of_char;
using test_branch::digests;
using test_branch::make_commit;
using test_branch::tid;
using test_records::expect_invalid_record;
using test_records::text_of;

// Computed outside the code: the chunk record {"format":2,"piece_digests":
// ["11..1","33..3"]}, the root over its digest, and the payload
//   {"base_revision":"bb..b","commit_count":2,"format":1,
//    "manifest_root":<root>,"transaction_ids":["tx-1","tx-2"]}
// hashed with `printf ... | sha256sum`.
constexpr std::string_view kChunk =
    "e3618e7d599f3b39ae4e97593667cbdb1e2c400f38ab7733d486be729dfdb86c";
constexpr std::string_view kRoot =
    "0e36a69607506c35f832100cfcfd1e41fc66c3dfb5b6bd6ebd3506798400d597";
constexpr std::string_view kIdentifier =
    "28a6f708c71968a0c8245e8bb6afa423e10992efc62f36f5823b7fe5de285704";
// The same payload with "base_revision":null.
constexpr std::string_view kIdentifierWithoutBase =
    "b2473bc60f6921553c1c45a1c07ec0c1de7aba987a4c61c4c14cc29fdd67374f";
// The root of no chunks: the digest of "[]".
constexpr std::string_view kEmptyRoot =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// The first commit grows the piece count from 0 to 2 and writes digests 1 and 2. The second keeps
// the count at 2 and rewrites piece 1 with digest 3. The final pages are therefore "13", which is
// what snapshot() lists.
std::vector<LocalCommit> two_commits() {
  return {make_commit(1, "tx-1", 0, 2, {{0, '1'}, {1, '2'}}),
          make_commit(2, "tx-2", 2, 2, {{1, '3'}})};
}

// The piece digests are written by hand rather than derived from the commits, so a change to
// two_commits() needs a matching change here and in the known hashes above. Passing std::nullopt
// gives a snapshot with no base revision.
PrefixSnapshot snapshot(std::optional<Digest> base = digest_of_char('b')) {
  return {std::move(base), two_commits(), digests("13")};
}

SharedFrozenPrefix frozen(PrefixSnapshot from) {
  auto prefix = freeze_prefix(std::move(from));
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so can't be
  // used in a function that returns one.
  EXPECT_TRUE(prefix) << prefix.error().debug_string();
  return prefix.value();
}

// Arguments are pasted in as raw JSON, so a string value must already carry its quotes, and a test
// can put null, 7 or an array where a string belongs. Members come in alphabetical order with no
// spaces, which is the only layout the decoder accepts.
std::string marker_json(std::string_view base, std::string_view count, std::string_view format,
                        std::string_view identifier, std::string_view root,
                        std::string_view transaction_ids) {
  return R"({"base_revision":)" + std::string(base) + R"(,"commit_count":)" + std::string(count) +
         R"(,"format":)" + std::string(format) + R"(,"identifier":)" + std::string(identifier) +
         R"(,"manifest_root":)" + std::string(root) + R"(,"transaction_ids":)" +
         std::string(transaction_ids) + "}";
}

// Nothing is escaped, so the text must not contain quotes or backslashes. The callers here pass
// only letters and digits.
std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The marker that snapshot() with its default base must encode to, byte for byte.
const std::string kGoodMarker =
    marker_json(in_quotes(std::string(64, 'b')), "2", "1", in_quotes(kIdentifier), in_quotes(kRoot),
                R"(["tx-1","tx-2"])");

TEST(FrozenPrefix, IdentifierAndManifestOfAKnownSnapshot) {
  const auto prefix = frozen(snapshot());
  EXPECT_EQ(prefix->identifier, digest(kIdentifier));
  // The prefix keeps the whole snapshot, commits included, although the identifier covers only
  // part of it.
  EXPECT_EQ(prefix->snapshot, snapshot());
  ASSERT_EQ(prefix->manifest.chunk_digests, std::vector<Digest>{digest(kChunk)});
  // Stops the test before chunks[0] is read if the manifest has no chunk.
  ASSERT_EQ(prefix->manifest.chunks.size(), 1u);
  EXPECT_EQ(prefix->manifest.chunks[0].piece_digests(), digests("13"));

  // Only the base differs, so the chunk and root stay the same and the identifier changes through
  // "base_revision":null alone.
  EXPECT_EQ(frozen(snapshot(std::nullopt))->identifier, digest(kIdentifierWithoutBase));
}

TEST(FrozenPrefix, PayloadMembers) {
  const auto prefix = frozen(snapshot());
  // Rebuilds the hashed payload from the parts the prefix keeps. It has the members of the marker
  // except the identifier, which can't be part of the bytes it is the hash of.
  auto payload = frozen_payload(prefix->snapshot, prefix->manifest);
  ASSERT_TRUE(payload) << payload.error().debug_string();
  EXPECT_EQ(text_of(canonical_json(*payload)),
            R"({"base_revision":")" + std::string(64, 'b') +
                R"(","commit_count":2,"format":1,"manifest_root":")" + std::string(kRoot) +
                R"(","transaction_ids":["tx-1","tx-2"]})");
  // The identifier is written without the tree; it names the tree's bytes.
  EXPECT_EQ(prefix->identifier, Digest::of(canonical_json(*payload)));
}

// A chunk holds at most 256 piece digests. The test covers 257 pieces (chunks of 256 and 1),
// exactly 256 (one chunk) and none (no chunks).
TEST(FrozenPrefix, ChunkBoundaries) {
  const auto one_commit = [](std::uint64_t pieces) {
    std::vector<AfterImage> images;
    for (std::uint64_t i = 0; i < pieces; ++i) images.push_back({i, digest_of_char('a')});
    // The 257th image differs from the rest, so the second chunk's content can't be mistaken for a
    // piece of the first. The pieces vector below is built to match.
    if (pieces == 257) images.back().digest = digest_of_char('b');
    return LocalCommit::create(1, tid("tx-1"), CaptureProfile::Wal, 0, pieces,
                               test_branch::legacy_recipe("tx-1"), std::move(images))
        .value();
  };

  std::vector<Digest> pieces(256, digest_of_char('a'));
  pieces.push_back(digest_of_char('b'));
  const auto prefix = frozen({std::nullopt, {one_commit(257)}, pieces});
  ASSERT_EQ(prefix->manifest.chunks.size(), 2u);
  EXPECT_EQ(prefix->manifest.chunks[0].piece_digests().size(), 256u);
  EXPECT_EQ(prefix->manifest.chunks[1].piece_digests(), digests("b"));
  // Independently computed chunk digests, root and identifier.
  EXPECT_EQ(prefix->manifest.chunk_digests,
            (std::vector<Digest>{
                digest("d7e654aa806fd05c659e128fec548fdfc8df37ea0725bc57dc7638f53f5fe3ac"),
                digest("8e39dfdeed927fa9c5d3e360fb68b97caaa7185cbe97943b00f29d2287c56aa4")}));
  EXPECT_EQ(prefix->identifier,
            digest("ba6765984c02865fbaa6714f56831d3b3b885b457e44cc407790ae302ccb8388"));
  EXPECT_EQ(frozen_prefix_marker(*prefix)->manifest_root,
            digest("10643d65c2843c8e3104667c9ad97b5d8b1c844b5662ea666a857104014852c5"));

  // Drops the single 'b' and leaves exactly 256 pieces. A full last chunk must not be followed by
  // an empty one.
  pieces.pop_back();
  const auto full = frozen({std::nullopt, {one_commit(256)}, pieces});
  ASSERT_EQ(full->manifest.chunks.size(), 1u);
  EXPECT_EQ(frozen_prefix_marker(*full)->manifest_root,
            digest("530ab15be7d3fa9150be03470ea7aeb0ea67997d6a1aa6430a496379ffe5e46f"));

  // A commit that shrinks the database from 3 pieces to 0 has no after images, yet it still counts
  // as a commit, so freezing succeeds. With no pieces there are no chunks, and the root is the
  // digest of an empty list.
  const auto empty = frozen({std::nullopt, {make_commit(1, "tx-1", 3, 0, {})}, {}});
  EXPECT_TRUE(empty->manifest.chunks.empty());
  EXPECT_EQ(frozen_prefix_marker(*empty)->manifest_root, digest(kEmptyRoot));
}

TEST(FrozenPrefix, WhatTheIdentifierCovers) {
  const Digest original = frozen(snapshot())->identifier;

  // Another recipe under the same identifier and pages: same prefix identity.
  PrefixSnapshot other_recipe = snapshot();
  // The capture profile changes along with the recipe. Neither is in the payload, which names a
  // commit only by its transaction ID.
  other_recipe.commits[0] =
      LocalCommit::create(1, tid("tx-1"), CaptureProfile::Rollback, 0, 2,
                          Recipe::create("tx-1", {{"UPDATE t SET x = 2", {1, 2}}}).value(),
                          {{0, digest_of_char('1')}, {1, digest_of_char('2')}})
          .value();
  EXPECT_EQ(frozen(other_recipe)->identifier, original);

  PrefixSnapshot swapped = snapshot();
  // The payload lists transaction IDs in snapshot order, so it now reads ["tx-2","tx-1"]. Freezing
  // still succeeds with sequence 2 ahead of sequence 1.
  std::swap(swapped.commits[0], swapped.commits[1]);
  EXPECT_NE(frozen(swapped)->identifier, original);

  EXPECT_NE(frozen(snapshot(digest_of_char('c')))->identifier, original);

  PrefixSnapshot other_page = snapshot();
  // The commits still say digest 3 for piece 1, and freezing is expected to succeed all the same:
  // the piece digests are taken as given. The change reaches the identifier through the chunk
  // digest and the manifest root.
  other_page.piece_digests[1] = digest_of_char('4');
  EXPECT_NE(frozen(other_page)->identifier, original);
}

TEST(FrozenPrefix, NoCommitsCannotBeFrozen) {
  expect_invalid_record(freeze_prefix({digest_of_char('b'), {}, digests("13")}),
                        "a frozen prefix must contain at least one commit");
  expect_invalid_record(freeze_with_marker({digest_of_char('b'), {}, digests("13")}),
                        "a frozen prefix must contain at least one commit");
  // The payload builder refuses an empty commit list itself, so calling it directly doesn't get
  // round the rule.
  expect_invalid_record(frozen_payload({std::nullopt, {}, {}}, Manifest{}),
                        "a frozen prefix must contain at least one commit");
}

TEST(FrozenPrefixMarker, ExactRecordBothWays) {
  const auto prefix = frozen(snapshot());
  auto bytes = encode_frozen_prefix(*prefix);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  // Encoding adds the identifier between "format" and "manifest_root", where alphabetical order
  // puts it.
  EXPECT_EQ(text_of(*bytes), kGoodMarker);

  auto marker = frozen_prefix_marker(*prefix);
  ASSERT_TRUE(marker) << marker.error().debug_string();
  EXPECT_EQ(
      *marker,
      (FrozenPrefixMarker{
          {tid("tx-1"), tid("tx-2")}, digest(kIdentifier), digest(kRoot), digest_of_char('b'), 2}));
  EXPECT_EQ(decode_frozen_prefix_marker(*bytes), *marker);

  const auto unbased = frozen(snapshot(std::nullopt));
  EXPECT_EQ(text_of(encode_frozen_prefix(*unbased).value()),
            marker_json("null", "2", "1", in_quotes(kIdentifierWithoutBase), in_quotes(kRoot),
                        R"(["tx-1","tx-2"])"));

  // Freezing with the marker in one step gives the same prefix and bytes.
  for (const auto& base : {std::optional<Digest>(digest_of_char('b')), std::optional<Digest>()}) {
    auto both = freeze_with_marker(snapshot(base));
    ASSERT_TRUE(both) << both.error().debug_string();
    // Two separate freezes are compared by content, hence the dereferences on both sides.
    EXPECT_EQ(*both->prefix, *frozen(snapshot(base)));
    EXPECT_EQ(both->marker, encode_frozen_prefix(*both->prefix).value());
  }
}

TEST(FrozenPrefixMarker, AnIdentifierThatDisagreesIsNeverWritten) {
  // Works on a copy, since the altered identifier must not touch the shared prefix. Both calls
  // below compare the identifier with the snapshot before giving a result.
  FrozenPrefix altered = *frozen(snapshot());
  altered.identifier = digest_of_char('0');
  expect_invalid_record(frozen_prefix_marker(altered),
                        "frozen prefix identifier disagrees with its snapshot");
  expect_invalid_record(encode_frozen_prefix(altered),
                        "frozen prefix identifier disagrees with its snapshot");

  // Clearing the commits also makes the stored identifier stale. The expected message shows that
  // the empty list is reported ahead of the mismatch.
  FrozenPrefix emptied = *frozen(snapshot());
  emptied.snapshot.commits.clear();
  expect_invalid_record(encode_frozen_prefix(emptied),
                        "a frozen prefix must contain at least one commit");
}

// The cases also fix the order of the checks: object, shape, format, count type, transaction IDs,
// count against IDs, identifier, base revision, manifest root. A 7 marks a member that is wrong as
// well but must not be reported yet. For example, base "7" with identifier null is refused for the
// identifier. A count of 0 is refused even with an empty ID list that agrees with it, and 3 or 1
// is refused against two IDs.
TEST(FrozenPrefixMarker, DecodeRefusals) {
  const std::string b = in_quotes(std::string(64, 'b'));
  const std::string id = in_quotes(kIdentifier);
  const std::string root = in_quotes(kRoot);
  const std::string ids = R"(["tx-1","tx-2"])";
  // Has the right length and valid hex digits, so only the letter case can cause the refusal.
  const std::string upper = in_quotes(std::string(64, 'B'));
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "frozen prefix must be an object"},
      {R"({"commit_count":2,"format":1})", "frozen prefix has an invalid object shape"},
      {R"({"base_revision":null,"commit_count":1,"extra":1,"format":1,"identifier":null,)"
       R"("manifest_root":null,"transaction_ids":[]})",
       "frozen prefix has an invalid object shape"},
      // The format is read before everything else.
      {marker_json("7", "-1", "2", "7", "7", "7"), "frozen prefix format is unsupported"},
      {marker_json(b, "2", R"("1")", id, root, ids), "frozen prefix format is unsupported"},
      {marker_json("7", "-1", "1", "7", "7", "7"),
       "frozen commit count must be a non-negative integer"},
      {marker_json("7", R"("2")", "1", "7", "7", "7"),
       "frozen commit count must be a non-negative integer"},
      {marker_json("7", "2", "1", "7", "7", R"({})"), "frozen transaction_ids must be an array"},
      {marker_json("7", "2", "1", "7", "7", R"(["tx-1",7])"),
       "frozen transaction ID must be a string"},
      {marker_json("7", "2", "1", "7", "7", R"(["tx-1","-tx"])"),
       "frozen transaction ID is not a portable transaction ID"},
      {marker_json("7", "2", "1", "7", "7", R"(["tx-1",""])"),
       "frozen transaction ID is not a portable transaction ID"},
      {marker_json("7", "0", "1", "7", "7", "[]"), "frozen prefix commit count is invalid"},
      {marker_json("7", "3", "1", "7", "7", ids), "frozen prefix commit count is invalid"},
      {marker_json("7", "1", "1", "7", "7", ids), "frozen prefix commit count is invalid"},
      {marker_json("7", "2", "1", "null", "7", ids), "frozen prefix identifier must be a string"},
      {marker_json("7", "2", "1", upper, "7", ids),
       "frozen prefix identifier is not a lowercase SHA-256 digest"},
      {marker_json("7", "2", "1", id, "7", ids), "frozen base revision must be a string"},
      {marker_json(upper, "2", "1", id, "7", ids),
       "frozen base revision is not a lowercase SHA-256 digest"},
      {marker_json(b, "2", "1", id, "null", ids), "frozen manifest root must be a string"},
      {marker_json("null", "2", "1", id, in_quotes("abc"), ids),
       "frozen manifest root is not a lowercase SHA-256 digest"},
  };
  for (const auto& c : cases) {
    // Prints the JSON of the failing case, since all cases share the same assertion line.
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_frozen_prefix_marker(bytes_of(c.json)), c.refusal);
  }

  // One space after the first colon leaves the meaning unchanged, but the record is still refused:
  // the decoder insists on the exact canonical bytes.
  std::string spaced = kGoodMarker;
  spaced.insert(spaced.find(':') + 1, " ");
  EXPECT_EQ(decode_frozen_prefix_marker(bytes_of(spaced)).error().variant(),
            WireError::Variant::InvalidJson);
  // Apart from "format" coming first, this record is well formed: one ID, a count of 1, a null
  // base and two valid digests. Member order is thus the sole reason for the refusal.
  const std::string reordered = R"({"format":1,"base_revision":null,"commit_count":1,)"
                                R"("identifier":)" +
                                id + R"(,"manifest_root":)" + root +
                                R"(,"transaction_ids":["tx-1"]})";
  EXPECT_EQ(decode_frozen_prefix_marker(bytes_of(reordered)).error(),
            WireError::non_canonical_json());
}

TEST(FrozenPrefixRestore, AcceptsOnlyTheSameOutbox) {
  const auto prefix = frozen(snapshot());
  const FrozenPrefixMarker marker = decode_frozen_prefix_marker(bytes_of(kGoodMarker)).value();

  auto restored = restore_frozen_prefix(marker, snapshot());
  ASSERT_TRUE(restored) << restored.error().debug_string();
  // The first dereference opens the result and the second follows the shared pointer to the
  // prefix.
  EXPECT_EQ(**restored, *prefix);

  constexpr std::string_view kDisagrees = "frozen prefix marker disagrees with the outbox";

  FrozenPrefixMarker altered_identifier = marker;
  altered_identifier.identifier = digest_of_char('0');
  expect_invalid_record(restore_frozen_prefix(altered_identifier, snapshot()), kDisagrees);

  // Every field is compared, even when the identifier was kept.
  FrozenPrefixMarker altered_root = marker;
  altered_root.manifest_root = digest(kEmptyRoot);
  expect_invalid_record(restore_frozen_prefix(altered_root, snapshot()), kDisagrees);

  PrefixSnapshot renamed = snapshot();
  // Same pages under another transaction ID, so the manifest root still agrees while the ID list
  // and the identifier don't.
  renamed.commits[0] = make_commit(1, "tx-9", 0, 2, {{0, '1'}, {1, '2'}});
  expect_invalid_record(restore_frozen_prefix(marker, renamed), kDisagrees);

  PrefixSnapshot other_image = snapshot();
  // Here the IDs, count and base agree, and the difference shows only in the manifest root and the
  // identifier.
  other_image.piece_digests[0] = digest_of_char('4');
  expect_invalid_record(restore_frozen_prefix(marker, other_image), kDisagrees);

  // An empty snapshot is refused by the freezing rule, not reported as a disagreement with the
  // marker.
  expect_invalid_record(restore_frozen_prefix(marker, {digest_of_char('b'), {}, digests("13")}),
                        "a frozen prefix must contain at least one commit");
}

// A missing base on either side counts as a difference and not as a wildcard: a marker without a
// base refuses a snapshot that has one, and the reverse.
TEST(FrozenPrefixRestore, BaseRevisionMustMatchBothWays) {
  const FrozenPrefixMarker unbased = frozen_prefix_marker(*frozen(snapshot(std::nullopt))).value();
  EXPECT_TRUE(restore_frozen_prefix(unbased, snapshot(std::nullopt)));
  expect_invalid_record(restore_frozen_prefix(unbased, snapshot()),
                        "frozen prefix marker disagrees with the outbox");
  const FrozenPrefixMarker based = frozen_prefix_marker(*frozen(snapshot())).value();
  expect_invalid_record(restore_frozen_prefix(based, snapshot(std::nullopt)),
                        "frozen prefix marker disagrees with the outbox");
}

// Decoding accepts "tx-1" twice because the count of 2 matches the list length. It also doesn't
// recompute the identifier, which belongs to a different payload here. The mismatch comes to light
// only when restoring compares the marker with the snapshot.
TEST(FrozenPrefixRestore, RepeatedIdentifiersAreLeftToTheRestore) {
  const std::string repeated =
      marker_json("null", "2", "1", in_quotes(kIdentifier), in_quotes(kRoot), R"(["tx-1","tx-1"])");
  auto marker = decode_frozen_prefix_marker(bytes_of(repeated));
  ASSERT_TRUE(marker) << marker.error().debug_string();
  EXPECT_EQ(marker->transaction_ids, (std::vector<TransactionId>{tid("tx-1"), tid("tx-1")}));
  expect_invalid_record(restore_frozen_prefix(*marker, snapshot()),
                        "frozen prefix marker disagrees with the outbox");
}

}  // namespace
}  // namespace tessoradb::runtime::commit
