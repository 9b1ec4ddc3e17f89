/*
 * Turns (index, digest) requests into reads whose bucket key is derived from the digest alone,
 * then fetches and opens them. A request is compared with the pinned revision only during
 * preparation; fetching and decoding rely on that and check the page against the read's digest,
 * not against the revision.
 */
#include "runtime/remote/prepared_piece_read.hpp"

#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_checks.hpp"

namespace tessoradb::runtime {

Result<std::vector<PreparedPieceRead>> prepare_piece_reads(
    const PinnedRevisionRead& pinned, std::span<const std::pair<std::uint64_t, Digest>> requests) {
  const auto pieces = pinned.piece_digests();
  std::vector<PreparedPieceRead> reads;
  reads.reserve(requests.size());
  for (const auto& [index, digest] : requests) {
    // Must come before the lookup below, which uses the index as it is: with 3 pieces, index 2
    // passes and index 3 is refused.
    if (index >= pieces.size()) {
      return fail(ErrorKind::ContractViolation, "piece index is outside the pinned revision");
    }
    if (pieces[index] != digest) {
      return fail(ErrorKind::ContractViolation, "piece digest disagrees with the pinned revision");
    }
    auto key = wire_records::piece_key(digest);
    if (!key) return std::unexpected(std::move(key.error()));
    reads.push_back({pinned.revision(), index, digest, std::move(*key)});
  }
  return reads;
}

Result<PreparedPieceRead> prepare_piece_read(const PinnedRevisionRead& pinned, std::uint64_t index,
                                             const Digest& digest) {
  const std::pair<std::uint64_t, Digest> request{index, digest};
  // A batch of one: the request either adds one read or ends the call with an error, so front()
  // below has an element whenever the call succeeds.
  auto reads = prepare_piece_reads(pinned, std::span(&request, 1));
  if (!reads) return std::unexpected(std::move(reads.error()));
  return std::move(reads->front());
}

Result<Bytes> decode_prepared_piece(const std::optional<wire::EncryptionKey>& key,
                                    const PreparedPieceRead& read,
                                    std::span<const std::uint8_t> bytes) {
  // Stays empty when no key is given, which leaves it to decode_piece to decide whether this
  // envelope needs one.
  std::optional<wire::KeyBytes> key_bytes;
  if (key) key_bytes.emplace(*key);
  return remote_result(wire::decode_piece(read.digest.text(), bytes, key_bytes));
}

Result<Bytes> fetch_prepared_piece(BucketStorage& bucket,
                                   const std::optional<wire::EncryptionKey>& key,
                                   const PreparedPieceRead& read) {
  auto bytes = bucket.get(read.key);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_prepared_piece(key, read, *bytes);
}

}  // namespace tessoradb::runtime
