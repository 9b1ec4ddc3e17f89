// The page list of a published revision: pages are named by their piece
// digests, grouped in runs of at most 256 into chunk records, and the chunk
// records' digests form the manifest record. Every record here is immutable,
// canonical JSON and stored under the digest of its bytes, so a chunk record
// stays small however large the database grows, and the revision root
// (`manifest_root`) binds a revision to its whole page list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

struct Manifest;
namespace wire_records {
Manifest build_manifest(std::span<const Digest> piece_digests);
}  // namespace wire_records

// A run of consecutive pages of a revision, page order, 1 to 256 pieces.
class Chunk {
 public:
  static constexpr std::size_t kMaxPieces = 256;

  // Refuses an empty list or more than 256 digests.
  static WireResult<Chunk> create(std::vector<Digest> piece_digests);

  const std::vector<Digest>& piece_digests() const noexcept { return piece_digests_; }

  // The digest of the chunk's record (`encode_chunk`), its name in a bucket.
  // A chunk `build_manifest` made remembers it from naming the chunk there,
  // so checking a built manifest against its names costs no re-encoding;
  // any other chunk encodes and hashes itself on each call.
  Digest digest() const;

  friend bool operator==(const Chunk& a, const Chunk& b) noexcept {
    return a.piece_digests_ == b.piece_digests_;
  }

 private:
  friend Manifest wire_records::build_manifest(std::span<const Digest> piece_digests);

  explicit Chunk(std::vector<Digest> piece_digests);

  // Invariant: 1 to kMaxPieces digests; `digest_`, when known, is the digest
  // of this chunk's record.
  std::vector<Digest> piece_digests_;
  std::optional<Digest> digest_;
};

// The page list of one revision split into chunks. Invariant (as built by
// `build_manifest`): `chunks[i]` is the chunk whose record hashes to
// `chunk_digests[i]`, both in page order. Only `chunk_digests` is stored in
// the manifest record; the chunks are objects of their own.
struct Manifest {
  std::vector<Digest> chunk_digests;
  std::vector<Chunk> chunks;

  bool operator==(const Manifest&) const = default;
};

// The chunks of a revision as fetched, keyed by the digest they were fetched
// under.
using ChunksByDigest = std::unordered_map<Digest, Chunk>;

namespace wire_records {

// The bytes of a page count (`kPageBytes` per page), refused from
// `kPageCountLimit` on.
WireResult<std::uint64_t> database_size(std::uint64_t piece_count);

// {"format":2,"piece_digests":[...]}.
std::vector<std::uint8_t> encode_chunk(const Chunk& chunk);

// Refusals: the canonical reader's; not an object of exactly its members;
// `require_format`'s for format 2; digests that are not an array, the
// digest reader's for each, a count outside 1..256. The chunk's name is not checked here (`flatten_manifest` does).
WireResult<Chunk> decode_chunk(std::span<const std::uint8_t> bytes);

// Splits the pieces into runs of 256 (the last holds the remainder) and names
// each chunk by the digest of its record. No pieces give no chunks.
Manifest build_manifest(std::span<const Digest> piece_digests);

// {"chunk_digests":[...],"format":2}.
std::vector<std::uint8_t> encode_manifest(std::span<const Digest> chunk_digests);

// The chunk digest list; any count, zero included. Refusals: the canonical
// reader's; not an object of exactly its members; the format refusals as
// for chunks; digests that are not an array, the digest reader's for each.
WireResult<std::vector<Digest>> decode_manifest(std::span<const std::uint8_t> bytes);

// The revision root: the digest of the canonical JSON array of the digest
// texts, in order. Of a manifest's chunk digests, not of its pieces.
Digest manifest_root(std::span<const Digest> digests);

// The revision's piece digests, page 0 first, from its chunk digests and the
// fetched chunks. Every chunk is checked against its name. Refusals: a
// chunk not fetched (naming its digest), a chunk whose digest is not its
// name.
WireResult<std::vector<Digest>> flatten_manifest(std::span<const Digest> chunk_digests,
                                                 const ChunksByDigest& chunks);

}  // namespace wire_records
}  // namespace tessoradb::runtime
