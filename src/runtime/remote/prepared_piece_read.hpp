// One piece read of a pinned revision, checked against the revision before
// any bucket access, and the opening of its envelope. Prepared reads are
// immutable values; `fetch_prepared_piece` touches only the shared bucket,
// so prefetch workers call it in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/pinned_revision_read.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

struct PreparedPieceRead {
  Digest revision;
  std::uint64_t index = 0;
  // The SHA-256 of the piece's plaintext page.
  Digest digest;
  // "pieces/" + digest.
  BucketKey key;
  bool operator==(const PreparedPieceRead&) const = default;
};

// Each (index, expected digest) as a prepared read, in order, stopping at
// the first refusal: contract_violation for an index outside the pinned
// revision or a digest that differs from the pinned revision's.
Result<std::vector<PreparedPieceRead>> prepare_piece_reads(
    const PinnedRevisionRead& pinned, std::span<const std::pair<std::uint64_t, Digest>> requests);
Result<PreparedPieceRead> prepare_piece_read(const PinnedRevisionRead& pinned, std::uint64_t index,
                                             const Digest& digest);

// Opens fetched envelope bytes: the page whose digest is the read's. Wire
// failures by their kind (a wrong page is wrong_key_or_corrupt, a sealed
// piece without key key_required, a malformed header integrity_error).
Result<Bytes> decode_prepared_piece(const std::optional<wire::EncryptionKey>& key,
                                    const PreparedPieceRead& read,
                                    std::span<const std::uint8_t> bytes);

// The bucket's get of the read's key (its error unchanged: kind missing for
// an absent piece), then the opening above.
Result<Bytes> fetch_prepared_piece(BucketStorage& bucket,
                                   const std::optional<wire::EncryptionKey>& key,
                                   const PreparedPieceRead& read);

class PreparedPieceDecoder {
 public:
  explicit PreparedPieceDecoder(std::optional<wire::EncryptionKey> key) : key_(std::move(key)) {}
  Result<Bytes> decode(const PreparedPieceRead& read, std::span<const std::uint8_t> bytes) const {
    return decode_prepared_piece(key_, read, bytes);
  }

 private:
  std::optional<wire::EncryptionKey> key_;
};

class PreparedPieceFetcher {
 public:
  PreparedPieceFetcher(std::shared_ptr<BucketStorage> bucket,
                       std::optional<wire::EncryptionKey> key)
      : bucket_(std::move(bucket)), key_(std::move(key)) {}
  Result<Bytes> fetch(const PreparedPieceRead& read) const {
    return fetch_prepared_piece(*bucket_, key_, read);
  }

 private:
  std::shared_ptr<BucketStorage> bucket_;  // never null
  std::optional<wire::EncryptionKey> key_;
};

}  // namespace tessoradb::runtime
