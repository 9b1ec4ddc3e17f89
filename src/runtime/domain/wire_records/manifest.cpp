/*
 * Splits a revision's page list into chunks, encodes and decodes the chunk and manifest records,
 * and joins the pieces again. Writers start from `build_manifest` and pass its chunk digests to
 * `encode_manifest` and `manifest_root`. Readers take the names from `decode_manifest`, decode the
 * chunks and give both to `flatten_manifest`, which ties each chunk to its name. Digests depend on
 * the exact encoded bytes, so a change to an encoder changes the names of records.
 */
#include "runtime/domain/wire_records/manifest.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"

namespace tessoradb::runtime {

Chunk::Chunk(std::vector<Digest> piece_digests) : piece_digests_(std::move(piece_digests)) {
  // The constructor only asserts the range; `create` is where outside input gets a refusal.
  assert(!piece_digests_.empty() && piece_digests_.size() <= kMaxPieces);
}

WireResult<Chunk> Chunk::create(std::vector<Digest> piece_digests) {
  if (piece_digests.empty() || piece_digests.size() > kMaxPieces) {
    return std::unexpected(wire_records::invalid("chunk piece count is invalid"));
  }
  return Chunk(std::move(piece_digests));
}

Digest Chunk::digest() const {
  // The remembered digest stays right only while the pieces do not change, so code that alters
  // `piece_digests_` must also reset it.
  if (digest_) return *digest_;
  return Digest::of(wire_records::encode_chunk(*this));
}

namespace wire_records {
namespace {

// The only chunk and manifest format written or read.
constexpr std::int64_t kRecordFormat = 2;

Digest chunk_digest(const Chunk& chunk) {
  return chunk.digest();
}

}  // namespace

WireResult<std::uint64_t> database_size(std::uint64_t piece_count) {
  // The limit itself is refused, and the test comes before the multiplication so that no product
  // is formed for a refused count.
  if (piece_count >= kPageCountLimit) {
    return std::unexpected(invalid("database size exceeds the supported range"));
  }
  return piece_count * kPageBytes;
}

std::vector<std::uint8_t> encode_chunk(const Chunk& chunk) {
  return canonical_json(WireValue::object({
      {"format", WireValue::integer(kRecordFormat)},
      {"piece_digests", digest_list_value(chunk.piece_digests())},
  }));
}

WireResult<Chunk> decode_chunk(std::span<const std::uint8_t> bytes) {
  auto value = parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  auto object = exact_object(*value, {"format", "piece_digests"}, "chunk");
  if (!object) return std::unexpected(std::move(object.error()));
  // The shape was checked first, so a record of another format is reported as unsupported only if
  // it has these same two members; otherwise its shape is refused.
  if (auto format = require_format(**object, kRecordFormat); !format) {
    return std::unexpected(std::move(format.error()));
  }
  auto member = field(**object, "piece_digests", "piece_digests");
  if (!member) return std::unexpected(std::move(member.error()));
  auto elements = array(**member, "piece_digests");
  if (!elements) return std::unexpected(std::move(elements.error()));
  auto pieces = digest_list(**elements, "piece digest");
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  // An empty array gets through the list reader and is refused here, by the count rule in
  // `create`.
  return Chunk::create(std::move(*pieces));
}

Manifest build_manifest(std::span<const Digest> piece_digests) {
  Manifest manifest;
  // Division rounded up: 600 pieces give (600 + 255) / 256 = 3 chunks, with runs of 256, 256 and
  // 88 below. No pieces give 255 / 256 = 0, and the loop does not run.
  const std::size_t count = (piece_digests.size() + Chunk::kMaxPieces - 1) / Chunk::kMaxPieces;
  manifest.chunk_digests.reserve(count);
  manifest.chunks.reserve(count);
  for (std::size_t start = 0; start < piece_digests.size(); start += Chunk::kMaxPieces) {
    const std::size_t length = std::min(Chunk::kMaxPieces, piece_digests.size() - start);
    const auto run = piece_digests.subspan(start, length);
    // A run holds 1 to 256 digests by construction, so this cannot refuse.
    auto chunk = Chunk::create(std::vector<Digest>(run.begin(), run.end()));
    assert(chunk.has_value());
    // `encode_chunk` reads only the pieces, so the chunk can be encoded before its own digest is
    // known.
    chunk->digest_ = Digest::of(encode_chunk(*chunk));
    // The digest is copied out before the next line moves the chunk away; both lists grow
    // together, which keeps their indexes matched.
    manifest.chunk_digests.push_back(*chunk->digest_);
    manifest.chunks.push_back(std::move(*chunk));
  }
  return manifest;
}

std::vector<std::uint8_t> encode_manifest(std::span<const Digest> chunk_digests) {
  return canonical_json(WireValue::object({
      {"chunk_digests", digest_list_value(chunk_digests)},
      {"format", WireValue::integer(kRecordFormat)},
  }));
}

WireResult<std::vector<Digest>> decode_manifest(std::span<const std::uint8_t> bytes) {
  auto value = parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  auto object = exact_object(*value, {"chunk_digests", "format"}, "manifest");
  if (!object) return std::unexpected(std::move(object.error()));
  if (auto format = require_format(**object, kRecordFormat); !format) {
    return std::unexpected(std::move(format.error()));
  }
  auto member = field(**object, "chunk_digests", "chunk_digests");
  if (!member) return std::unexpected(std::move(member.error()));
  auto elements = array(**member, "chunk_digests");
  if (!elements) return std::unexpected(std::move(elements.error()));
  return digest_list(**elements, "chunk digest");
}

Digest manifest_root(std::span<const Digest> digests) {
  // The bare array is hashed, without the object and format number around it, so the root differs
  // from the digest of the `encode_manifest` bytes.
  return Digest::of(canonical_json(digest_list_value(digests)));
}

WireResult<std::vector<Digest>> flatten_manifest(std::span<const Digest> chunk_digests,
                                                 const ChunksByDigest& chunks) {
  std::vector<Digest> pieces;
  for (const Digest& name : chunk_digests) {
    const auto found = chunks.find(name);
    if (found == chunks.end()) {
      return std::unexpected(invalid(format_message("manifest chunk is missing: {}", name.text())));
    }
    // The map key only says what the chunk was fetched under, so the content is hashed and
    // compared before its pieces are used. A chunk from `decode_chunk` has no remembered digest
    // and is encoded again here.
    if (chunk_digest(found->second) != name) {
      return std::unexpected(invalid(kDigestDisagreesWithName));
    }
    const auto& run = found->second.piece_digests();
    // Order follows `chunk_digests`, not the map. A name listed twice adds its pieces twice, and
    // map entries that are not listed are ignored.
    pieces.insert(pieces.end(), run.begin(), run.end());
  }
  return pieces;
}

}  // namespace wire_records
}  // namespace tessoradb::runtime
