/*
 * Checks how a list of revisions is reduced to one root, how a proof carrying that root is written
 * and read, and how a range is cut from it. `AncestryProof::build` derives the root from the
 * revisions, whereas decoding takes a root from the bytes and must find it consistent with them.
 * The expected roots are fixed constants shared by the tests, so an error made by both encoder and
 * decoder still shows. Interval selection works on a proof already built and answers with a list
 * or nothing.
 */
#include "runtime/domain/wire_records/ancestry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_test_support.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

using test::bytes_of;
using test_records::digest_of_char;
using test_records::expect_invalid_record;
using test_records::text_of;

// Revisions a..f and g are the digests whose texts repeat that one character
// ('0' for g). The roots below were computed outside this code, by hashing
// the hand-written arrays with sha256sum:
//   leaf(x)    = H(["tessoradb-ancestry-leaf-v1","x"])
//   node(l, r) = H(["tessoradb-ancestry-node-v1","l","r"])
//   root       = H(["tessoradb-ancestry-frontier-v1",n,[peaks...]])
const Digest kA = digest_of_char('a');
const Digest kB = digest_of_char('b');
const Digest kC = digest_of_char('c');
const Digest kD = digest_of_char('d');
const Digest kE = digest_of_char('e');
const Digest kF = digest_of_char('f');
// The letter g is not a hexadecimal digit, so its repeated text would not be a digest; '0' stands
// in and stays distinct from a to f.
const Digest kG = digest_of_char('0');

// The leaf digest of `kA` on its own, needed to write the one-peak frontier array by hand.
const std::string kLeafA = "ac92d942b7b7ecb6d926556a0b0beed3d8443b5eecdf003e375b38519319d9bf";
// [La]
const std::string kRoot1 = "da86b4fa612140258d02025ab39468fa3637e340c77c7e0e8ab5298cb432bcba";
// [node(La, Lb)]
const std::string kRoot2 = "6fd44e6af5ff448f44016d82db65d2f5c9accd66b1d059cdfa0e1e287523f683";
// [node(La, Lb), Lc]
const std::string kRoot3 = "5b833db7f6464ab684803f6655afbbc1afa1bf3d01e4e304a82bcb6f7e0d6c69";
// [node(node(La, Lb), node(Lc, Ld))]
const std::string kRoot4 = "b6f1f7fd12c8054d9aad94ebff5e1960c2dc8ee3a60198d3db9e676689c202ca";
// [Nabcd, Le]
const std::string kRoot5 = "95eeec32fcb67b98c3e0a6e9900a20d545fe50d1aef319fe0de16d9f112ff756";
// [Nabcd, node(Le, Lf), Lg]
const std::string kRoot7 = "538a040f566316b7d54ce834bb10d168697502640672875ad56556004b8a80d8";
// [node(Lb, La)]
const std::string kRootBA = "218906cbbbbf9660e77d9076b621a76c7e52047187996d5ec4a1cc3b88953b2a";

// Builds both hashed arrays by hand for one revision, where the leaf itself is the only peak. A
// wrong leaf tag fails the first check, which does not call `ancestry_root` at all.
TEST(AncestryRoot, LeafBytes) {
  const std::string leaf = R"(["tessoradb-ancestry-leaf-v1",")" + std::string(kA.text()) + R"("])";
  EXPECT_EQ(Digest::of(leaf).text(), kLeafA);
  EXPECT_EQ(ancestry_root(std::vector{kA})->text(),
            Digest::of(R"(["tessoradb-ancestry-frontier-v1",1,[")" + kLeafA + R"("]])").text());
}

// A new leaf is a peak of size one, and two peaks of equal size merge into one. The number of
// peaks is therefore the number of set bits in the count: 4 leaves one peak, 5 = 4 + 1 leaves two,
// and 7 = 4 + 2 + 1 leaves three. The last case swaps two revisions to show that order counts.
TEST(AncestryRoot, FoldsLikeABinaryCounter) {
  const struct {
    std::vector<Digest> revisions;
    std::string root;
  } cases[] = {
      {{kA}, kRoot1},
      {{kA, kB}, kRoot2},
      {{kA, kB, kC}, kRoot3},
      {{kA, kB, kC, kD}, kRoot4},
      {{kA, kB, kC, kD, kE}, kRoot5},
      {{kA, kB, kC, kD, kE, kF, kG}, kRoot7},
      {{kB, kA}, kRootBA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revisions.size());
    auto root = ancestry_root(c.revisions);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(root);
    EXPECT_EQ(root->text(), c.root);
  }
  // With no revisions there is no peak to hash, and the function refuses instead of returning a
  // root for a count of zero.
  expect_invalid_record(ancestry_root({}), "ancestry proof cannot be empty");
}

TEST(AncestryProofBuild, Checks) {
  auto proof = AncestryProof::build(kD, {kA, kB, kC});
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->revisions(), (std::vector{kA, kB, kC}));
  EXPECT_EQ(proof->predecessor(), kD);
  // This is the root of a, b, c alone, so the predecessor `kD` takes no part in the hash. Two
  // proofs that differ only in predecessor share a root.
  EXPECT_EQ(proof->root().text(), kRoot3);

  // The repeated revision is first and third, so a check that compares only neighbours would miss
  // it.
  expect_invalid_record(AncestryProof::build(std::nullopt, {kA, kB, kA}),
                        "ancestry proof revisions must be non-empty and unique");
  expect_invalid_record(AncestryProof::build(std::nullopt, {}),
                        "ancestry proof revisions must be non-empty and unique");
  // The predecessor must lie outside the list. It is tried against the first revision here and
  // against the last one below.
  expect_invalid_record(AncestryProof::build(kA, {kA, kB, kC}),
                        "ancestry predecessor repeats a proof revision");
  expect_invalid_record(AncestryProof::build(kC, {kA, kB, kC}),
                        "ancestry predecessor repeats a proof revision");
}

// Puts the members in name order without blanks, as the canonical form requires. `predecessor`,
// `revisions` and `format` are inserted as raw JSON, so a caller can pass `null`, a number or a
// quoted text; only `root` gets its quotes here.
std::string proof_json(const std::string& predecessor, const std::string& revisions,
                       const std::string& root, const std::string& format = "2") {
  return R"({"format":)" + format + R"(,"predecessor":)" + predecessor + R"(,"revisions":[)" +
         revisions + R"(],"root":")" + root + R"("})";
}

std::string quoted(const Digest& digest) {
  return "\"" + std::string(digest.text()) + "\"";
}

TEST(AncestryProofRecord, ByteExactAndRoundTrips) {
  auto one = AncestryProof::build(std::nullopt, {kA});
  ASSERT_TRUE(one);
  // An absent predecessor is written as `null` and its member stays in the record, unlike the
  // optional proof in a head, which is left out.
  const std::string one_json = proof_json("null", quoted(kA), kRoot1);
  EXPECT_EQ(text_of(encode_ancestry_proof(*one)), one_json);
  // sha256 of that record, as computed by hand.
  EXPECT_EQ(Digest::of(encode_ancestry_proof(*one)).text(),
            "ee152aa62006df2d02b7b6c552322b8ed85c94657c3c3cecaac820c53579ac63");
  EXPECT_EQ(decode_ancestry_proof(bytes_of(one_json)), *one);

  auto two = AncestryProof::build(kG, {kA, kB});
  ASSERT_TRUE(two);
  // Covers what the first record lacks: a predecessor that is a digest, and a comma between two
  // revisions.
  const std::string two_json = proof_json(quoted(kG), quoted(kA) + "," + quoted(kB), kRoot2);
  EXPECT_EQ(text_of(encode_ancestry_proof(*two)), two_json);
  EXPECT_EQ(decode_ancestry_proof(bytes_of(two_json)), *two);
}

// The table's inputs are canonical JSON, so the refusals come from the record's own rules and not
// from the parser. The rows move from the outer shape to single fields and then to rules across
// fields. An empty list paired with `kRoot1` reports the list, which shows that the revisions are
// judged before the root is compared.
TEST(AncestryProofRecord, Refusals) {
  const std::string a = quoted(kA);
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "ancestry proof must be an object"},
      {R"({"predecessor":null})", "ancestry proof has an invalid object shape"},
      {R"({"extra":1,"format":2,"predecessor":null,"revisions":[],"root":"x"})",
       "ancestry proof has an invalid object shape"},
      {proof_json("null", a, kRoot1, "\"2\""), "wire format version must be an integer"},
      {proof_json("7", a, kRoot1), "ancestry predecessor must be a string"},
      {proof_json("\"abc\"", a, kRoot1), "ancestry predecessor is not a lowercase SHA-256 digest"},
      {R"({"format":2,"predecessor":null,"revisions":{},"root":")" + kRoot1 + R"("})",
       "ancestry revisions must be an array"},
      {proof_json("null", a + ",1", kRoot1), "ancestry revision must be a string"},
      {proof_json("null", a, "ABC"), "ancestry root is not a lowercase SHA-256 digest"},
      {proof_json("null", "", kRoot1), "ancestry proof revisions must be non-empty and unique"},
      {proof_json("null", a + "," + a, kRoot1),
       "ancestry proof revisions must be non-empty and unique"},
      {proof_json(a, a, kRoot1), "ancestry predecessor repeats a proof revision"},
      {proof_json("null", a, kRoot2), "ancestry proof root is inconsistent"},
      // The right root for the same revisions in another order.
      {proof_json("null", quoted(kB) + "," + a, kRoot2), "ancestry proof root is inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_ancestry_proof(bytes_of(c.json)), c.refusal);
  }

  // The format is read before the member set.
  EXPECT_EQ(decode_ancestry_proof(bytes_of(R"({"extra":1,"format":3})")).error(),
            WireError::unsupported_format(3));
  // Here the member set is right and only the version is wrong. A version of another number gives
  // `UnsupportedFormat`, while a version of another type, as in the table, gives `InvalidRecord`.
  EXPECT_EQ(decode_ancestry_proof(bytes_of(proof_json("null", a, kRoot1, "3"))).error(),
            WireError::unsupported_format(3));
  // Canonical form is checked before the format is looked at.
  EXPECT_EQ(decode_ancestry_proof(bytes_of(R"({"format":3,"extra":1})")).error(),
            WireError::non_canonical_json());
}

TEST(AncestryRoot, SharesPeaksButNotRoots) {
  // Two and three revisions share the first peak node(La, Lb); the count and
  // the peak list are hashed together, so their roots differ.
  EXPECT_NE(*ancestry_root(std::vector{kA, kB}), *ancestry_root(std::vector{kA, kB, kC}));
  // Both lists fold into one node over the same two leaves, and the node hashes left before right,
  // so swapping them changes the root.
  EXPECT_NE(*ancestry_root(std::vector{kA, kB}), *ancestry_root(std::vector{kB, kA}));
}

// The head must be the last revision of the proof, otherwise there is no interval. With a floor,
// the answer runs from the floor to the head, both included, and a floor outside the list gives
// nothing. Without a floor the whole list is returned, but only if the proof has no predecessor:
// `rooted` gives a, b, c where `cut` gives nothing.
TEST(SelectAncestryInterval, FloorToHead) {
  auto rooted = AncestryProof::build(std::nullopt, {kA, kB, kC});
  auto cut = AncestryProof::build(kG, {kA, kB, kC});
  ASSERT_TRUE(rooted && cut);
  using List = std::vector<Digest>;
  const struct {
    // A reference, so the proofs declared above must outlive the table.
    const AncestryProof& proof;
    Digest head;
    std::optional<Digest> floor;
    // `std::nullopt` means that no interval exists, which is a different answer from an empty
    // list.
    std::optional<List> expected;
  } cases[] = {
      {*rooted, kC, kB, List{kB, kC}},
      {*rooted, kC, kC, List{kC}},
      {*rooted, kC, kA, List{kA, kB, kC}},
      {*rooted, kC, kD, std::nullopt},
      {*rooted, kC, std::nullopt, List{kA, kB, kC}},
      {*cut, kC, std::nullopt, std::nullopt},
      {*cut, kC, kB, List{kB, kC}},
      // The predecessor is not part of the retained list.
      {*cut, kC, kG, std::nullopt},
      {*rooted, kB, kA, std::nullopt},
      {*rooted, kB, kB, std::nullopt},
      {*rooted, kB, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names a case by the first character of its digests, such as "c floor b".
    SCOPED_TRACE(std::string(c.head.text().substr(0, 1)) + " floor " +
                 (c.floor ? std::string(c.floor->text().substr(0, 1)) : "none"));
    EXPECT_EQ(select_ancestry_interval(c.proof, c.head, c.floor), c.expected);
  }

  // With one revision, head and first entry coincide, so a missing floor and a floor equal to the
  // head give the same single-element list.
  auto single = AncestryProof::build(std::nullopt, {kA});
  ASSERT_TRUE(single);
  EXPECT_EQ(select_ancestry_interval(*single, kA, std::nullopt), List{kA});
  EXPECT_EQ(select_ancestry_interval(*single, kA, kA), List{kA});
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records
