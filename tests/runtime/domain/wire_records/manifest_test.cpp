/*
 * Follows a list of piece digests through its two-level form and back. `build_manifest` cuts the
 * list into chunks, names each chunk by the hash of its encoded bytes and lists those names;
 * `manifest_root` hashes that list, and `flatten_manifest` looks the chunks up by name to restore
 * the pieces. Fixed digests pin the exact bytes at both levels, while numbered digests exercise
 * the size limits. The last test covers the conversion from a page count to a size in bytes.
 */
#include "runtime/domain/wire_records/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_test_support.hpp"

namespace tessoradb::runtime::wire_records::manifest_test {
namespace {

using test::bytes_of;
using test_records::digest_of_char;
using test_records::expect_invalid_record;
using test_records::numbered_digest;
using test_records::text_of;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
// sha256 of {"format":2,"piece_digests":["a...a","b...b"]}.
const std::string kChunkAbDigest =
    "5d7b3a8b40dd1364a9b22b819aeca5f337bc42d918cc62ebe3263cac939cfa17";
// sha256 of ["<kChunkAbDigest>"].
const std::string kChunkAbRoot = "69ccb9c45a7d726f5517d1c209c3ba676fd233e456b57b4cf7a35cc65ac35fb2";
// sha256 of {"chunk_digests":["<kChunkAbDigest>"],"format":2}.
const std::string kManifestAbDigest =
    "0e714c672fc4aca6834e9e3b4685e498dde035ea5398a3aff993555649512867";
// sha256 of the two bytes [].
const std::string kEmptyRoot = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// Digests with the indexes from `first` to `first + count - 1`. The same index must give the same
// digest on every call, so `numbered(256, 256)` equals the second run of `numbered(513)`.
std::vector<Digest> numbered(std::size_t count, std::size_t first = 0) {
  std::vector<Digest> digests;
  for (std::size_t i = 0; i < count; ++i) digests.push_back(numbered_digest(first + i));
  return digests;
}

TEST(ChunkRecord, ByteExactAndRoundTrips) {
  auto chunk = Chunk::create({digest_of_char('a'), digest_of_char('b')});
  ASSERT_TRUE(chunk);
  const std::string expected = R"({"format":2,"piece_digests":[")" + kA + R"(",")" + kB + R"("]})";
  EXPECT_EQ(text_of(encode_chunk(*chunk)), expected);
  // The digest of these bytes is the chunk's name in a manifest, so any change in the encoding
  // would rename chunks that are already stored.
  EXPECT_EQ(Digest::of(encode_chunk(*chunk)).text(), kChunkAbDigest);
  EXPECT_EQ(decode_chunk(bytes_of(expected)), *chunk);
}

TEST(ChunkRecord, PieceCountIsOneTo256) {
  EXPECT_TRUE(Chunk::create(numbered(1)));
  auto full = Chunk::create(numbered(256));
  ASSERT_TRUE(full);
  // Shows that the upper bound is inclusive in the decoder as well as in `create`.
  EXPECT_EQ(decode_chunk(encode_chunk(*full)), *full);
  expect_invalid_record(Chunk::create(numbered(257)), "chunk piece count is invalid");
  expect_invalid_record(Chunk::create({}), "chunk piece count is invalid");

  // The decoder applies the same bound to what it reads.
  expect_invalid_record(decode_chunk(bytes_of(R"({"format":2,"piece_digests":[]})")),
                        "chunk piece count is invalid");
  // Written by hand because `Chunk::create` refuses 257 pieces, so there is no chunk that
  // `encode_chunk` could write.
  std::string over = R"({"format":2,"piece_digests":[)";
  for (std::size_t i = 0; i < 257; ++i) {
    // The comma goes before each element except the first, since a trailing comma would fail as
    // JSON before the count was checked.
    over += (i ? ",\"" : "\"") + std::string(numbered_digest(i).text()) + "\"";
  }
  over += "]}";
  expect_invalid_record(decode_chunk(bytes_of(over)), "chunk piece count is invalid");
}

TEST(ChunkRecord, Refusals) {
  // Sorts after `format`, so the rows can append it and stay canonical.
  const std::string pieces = R"("piece_digests":[")" + kA + R"("])";
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "chunk must be an object"},
      {"{" + pieces + "}", "chunk has an invalid object shape"},
      {R"({"extra":1,"format":2,)" + pieces + "}", "chunk has an invalid object shape"},
      // The member set is checked before the format.
      {R"({"format":3,"piece_digest":[]})", "chunk has an invalid object shape"},
      {R"({"format":"2",)" + pieces + "}", "wire format version must be an integer"},
      {R"({"format":null,)" + pieces + "}", "wire format version must be an integer"},
      {R"({"format":2,"piece_digests":{}})", "piece_digests must be an array"},
      {R"({"format":2,"piece_digests":[")" + kA + R"(",7]})", "piece digest must be a string"},
      {R"({"format":2,"piece_digests":["abc"]})", "piece digest is not a lowercase SHA-256 digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_chunk(bytes_of(c.json)), c.refusal);
  }
  // The shape is valid here, so the version is reached and reported with its number. An ancestry
  // proof does it the other way round and reads the format before the member set.
  EXPECT_EQ(decode_chunk(bytes_of(R"({"format":3,)" + pieces + "}")).error(),
            WireError::unsupported_format(3));
  EXPECT_EQ(decode_chunk(bytes_of(R"({"format":3,)" + pieces + "}")).error().message(),
            "unsupported wire format version: 3");
  EXPECT_EQ(decode_chunk(bytes_of(R"({"piece_digests":[],"format":2})")).error(),
            WireError::non_canonical_json());
  // `-0` equals zero but is not the canonical spelling, so the input is refused before 0 could be
  // judged as a version.
  EXPECT_EQ(decode_chunk(bytes_of(R"({"format":-0,)" + pieces + "}")).error(),
            WireError::non_canonical_json());
  // A blank is a parse failure, not merely a non-canonical form.
  EXPECT_EQ(decode_chunk(bytes_of(R"({"format": 2,)" + pieces + "}")).error(),
            WireError::invalid_json("unexpected value"));
}

TEST(ManifestRecord, ByteExactRootAndRoundTrip) {
  const Manifest manifest = build_manifest(std::vector{digest_of_char('a'), digest_of_char('b')});
  // Two pieces fit in one chunk, so the manifest lists a single digest and not one per piece.
  ASSERT_EQ(manifest.chunk_digests.size(), 1u);
  EXPECT_EQ(manifest.chunk_digests[0].text(), kChunkAbDigest);
  ASSERT_EQ(manifest.chunks.size(), 1u);
  EXPECT_EQ(manifest.chunks[0].piece_digests(),
            (std::vector{digest_of_char('a'), digest_of_char('b')}));

  const std::string expected = R"({"chunk_digests":[")" + kChunkAbDigest + R"("],"format":2})";
  EXPECT_EQ(text_of(encode_manifest(manifest.chunk_digests)), expected);
  EXPECT_EQ(Digest::of(encode_manifest(manifest.chunk_digests)).text(), kManifestAbDigest);
  EXPECT_EQ(decode_manifest(bytes_of(expected)), manifest.chunk_digests);
  // The root covers only the array of chunk digests. It therefore differs from
  // `kManifestAbDigest`, which hashes the whole record with its format member.
  EXPECT_EQ(manifest_root(manifest.chunk_digests).text(), kChunkAbRoot);
}

// 513 = 256 + 256 + 1, so two chunks are full and the last holds one piece. Runs are cut in order
// and only the last may be short.
TEST(ManifestRecord, SplitsIntoRunsOf256) {
  const std::vector<Digest> pieces = numbered(513);
  const Manifest manifest = build_manifest(pieces);
  ASSERT_EQ(manifest.chunks.size(), 3u);
  ASSERT_EQ(manifest.chunk_digests.size(), 3u);
  EXPECT_EQ(manifest.chunks[0].piece_digests(), numbered(256, 0));
  EXPECT_EQ(manifest.chunks[1].piece_digests(), numbered(256, 256));
  EXPECT_EQ(manifest.chunks[2].piece_digests(), numbered(1, 512));
  // `chunks` and `chunk_digests` run in parallel: the digest at an index names the chunk at the
  // same index, and `flatten_manifest` callers pair them that way.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(manifest.chunk_digests[i], Digest::of(encode_chunk(manifest.chunks[i])));
  }
  // An exact multiple must not leave an empty chunk behind; one piece more opens the second chunk.
  EXPECT_EQ(build_manifest(numbered(256)).chunks.size(), 1u);
  EXPECT_EQ(build_manifest(numbered(257)).chunks.size(), 2u);
}

TEST(ManifestRecord, ZeroPages) {
  // No pieces give no chunks, not one empty chunk, which would break the minimum of one piece that
  // `Chunk::create` enforces.
  const Manifest manifest = build_manifest({});
  EXPECT_TRUE(manifest.chunk_digests.empty());
  EXPECT_TRUE(manifest.chunks.empty());
  EXPECT_EQ(text_of(encode_manifest(manifest.chunk_digests)), R"({"chunk_digests":[],"format":2})");
  EXPECT_EQ(manifest_root(manifest.chunk_digests).text(), kEmptyRoot);
  EXPECT_EQ(decode_manifest(bytes_of(R"({"chunk_digests":[],"format":2})")), std::vector<Digest>{});
  // With no digests to look up, an empty map is enough and the result is a valid empty list.
  auto flat = flatten_manifest({}, {});
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->empty());
}

TEST(ManifestRecord, Refusals) {
  // The list may be empty but must be an array. A member for the chunk bodies breaks the shape,
  // since a manifest holds only their digests, and one bad digest after a good one is enough to
  // refuse the record.
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"\"manifest\"", "manifest must be an object"},
      {R"({"chunk_digests":[]})", "manifest has an invalid object shape"},
      {R"({"chunk_digests":[],"chunks":[],"format":2})", "manifest has an invalid object shape"},
      {R"({"chunk_digests":[],"format":"2"})", "wire format version must be an integer"},
      {R"({"chunk_digests":null,"format":2})", "chunk_digests must be an array"},
      {R"({"chunk_digests":[null],"format":2})", "chunk digest must be a string"},
      {R"({"chunk_digests":[")" + kA + R"(","x"],"format":2})",
       "chunk digest is not a lowercase SHA-256 digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_manifest(bytes_of(c.json)), c.refusal);
  }
  // A lower version is refused just as a higher one is.
  EXPECT_EQ(decode_manifest(bytes_of(R"({"chunk_digests":[],"format":1})")).error(),
            WireError::unsupported_format(1));
  EXPECT_EQ(decode_manifest(bytes_of(R"({"format":2,"chunk_digests":[]})")).error(),
            WireError::non_canonical_json());
}

TEST(ManifestRoot, IsOverTheListItIsGiven) {
  // The revision root hashes chunk digests, not pieces: the same pieces
  // listed directly give another root.
  const std::vector pieces{digest_of_char('a'), digest_of_char('b')};
  // Spelled out as a compact JSON array to pin the exact bytes that are hashed.
  const std::string piece_list = "[\"" + kA + "\",\"" + kB + "\"]";
  EXPECT_EQ(manifest_root(pieces), Digest::of(piece_list));
  EXPECT_NE(manifest_root(pieces), manifest_root(build_manifest(pieces).chunk_digests));
}

TEST(FlattenManifest, GivesPagesInOrderAndChecksEveryChunk) {
  // 600 = 256 + 256 + 88, which gives three chunks.
  const std::vector<Digest> pieces = numbered(600);
  const Manifest manifest = build_manifest(pieces);
  ChunksByDigest chunks;
  // The map finds a chunk by its digest and has no say in the order; the digest list passed
  // alongside decides that.
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    chunks.emplace(manifest.chunk_digests[i], manifest.chunks[i]);
  }
  EXPECT_EQ(flatten_manifest(manifest.chunk_digests, chunks), pieces);

  // A missing chunk is named.
  ChunksByDigest lacking = chunks;
  // Removes the middle chunk, so the lookup must fail after one success and name that chunk's
  // digest.
  lacking.erase(manifest.chunk_digests[1]);
  expect_invalid_record(
      flatten_manifest(manifest.chunk_digests, lacking),
      "manifest chunk is missing: " + std::string(manifest.chunk_digests[1].text()));

  // A chunk stored under another chunk's name.
  ChunksByDigest swapped = chunks;
  // The key already exists, so `emplace` would leave the old chunk in place. The chunk put there
  // is valid in itself, and only hashing it again and comparing with the key shows the mismatch.
  swapped.insert_or_assign(manifest.chunk_digests[2], manifest.chunks[0]);
  expect_invalid_record(flatten_manifest(manifest.chunk_digests, swapped),
                        "content-addressed object digest disagrees with its name");
}

TEST(DatabaseSize, PagesBelow2To48) {
  // A page is 65536 = 2^16 bytes, so 2^48 - 1 pages take 2^64 - 65536 bytes, the largest multiple
  // that fits. One page more would be 2^64 and wrap to 0.
  constexpr std::uint64_t kLargest = (std::uint64_t{1} << 48) - 1;
  EXPECT_EQ(database_size(0), 0u);
  EXPECT_EQ(database_size(3), 3u * 65536u);
  EXPECT_EQ(database_size(kLargest), kLargest * 65536u);
  expect_invalid_record(database_size(kLargest + 1), "database size exceeds the supported range");
  // The range must be checked before multiplying: this count times 65536 wraps to 2^64 - 65536,
  // the same size as the largest valid count, so the product would not give it away.
  expect_invalid_record(database_size(std::numeric_limits<std::uint64_t>::max()),
                        "database size exceeds the supported range");
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records::manifest_test
