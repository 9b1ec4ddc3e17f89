// A commit request as a capture hands it to the branch, and the pure steps
// that turn its pages into content-addressed pieces: each distinct page
// content becomes one piece named by its SHA-256, and each written page an
// after image naming its piece.
//
// The lock page: SQLite never writes the page that holds byte offset 2^30
// (index 16,384 of 65,536-byte pages), so a transaction that grows the
// database across it hands over no image for it. The branch gives that page
// the zero image, because a commit must name every page it grows.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime {

// One captured transaction, before the branch gives it a sequence.
struct CommitRequest {
  TransactionId transaction_id;
  CaptureProfile profile = CaptureProfile::Wal;
  Recipe recipe;
  // Page index to the page's bytes; every value must be 65,536 bytes.
  std::map<std::uint64_t, Bytes> after_images;
  // The database size in pages after the transaction.
  std::uint64_t piece_count = 0;
  // Digests the capture already took of these very bytes, by page index, in
  // this process: hashing a 65,536-byte page is the dearest step of a
  // commit, so the branch hashes only the pages missing here.
  std::map<std::uint64_t, Digest> page_digests{};
  // More pages, as `after_images`, lent rather than given: views of bytes
  // that stay as they are until the call that takes the request returns.
  // A capture lends the frames of its log, so that a large transaction's
  // pages are not copied on their way to the store. No index is both given
  // and lent.
  std::map<std::uint64_t, std::span<const std::uint8_t>> lent_after_images{};
};

// A piece's bytes, viewed where the request or the images keep them.
using PieceBytes = std::span<const std::uint8_t>;

// The request's pages as pieces.
struct NormalizedImages {
  // One entry per distinct content, in digest order: views of the request's
  // lent pages, of `owned` or of the zero page.
  std::map<Digest, PieceBytes> pieces;
  // Ascending page index.
  std::vector<AfterImage> after_images;
  // The given pages' buffers; a move of the images leaves them in place.
  std::vector<Bytes> owned{};
};

namespace local_branch {

// The page that holds byte offset 2^30.
inline constexpr std::uint64_t kLockPageIndex = 16'384;

// The digest of 65,536 zero bytes.
const Digest& zero_page_digest();

// Hashes each page not in `known` once; equal pages share one piece.
// `known` must hold the true digests of those pages' bytes. Refusals:
// contract_violation for a page of the wrong size or an index both given
// and lent; `branch::piece_collision` should two different contents ever
// share a digest. The pieces of `lent` pages view the lent bytes.
Result<NormalizedImages> normalize_after_images(
    std::map<std::uint64_t, Bytes> after_images, const std::map<std::uint64_t, Digest>& known = {},
    const std::map<std::uint64_t, PieceBytes>& lent = {});

// Adds the zero image of the lock page when a commit from
// `previous_piece_count` pages to `piece_count` pages grows the database
// across it and names no image for it. Answers whether it added one.
bool add_lock_page_image(NormalizedImages& images, std::uint64_t previous_piece_count,
                         std::uint64_t piece_count);

// Appends the deletions of `evict`, then the puts of `store`, lent the bytes
// of `images.pieces`: how every group that brings new pieces in begins. The
// puts must not outlive `images` (nor the request's lent pages).
void append_piece_operations(std::vector<LocalOperation>& operations,
                             const std::vector<Digest>& evict, const std::vector<Digest>& store,
                             const NormalizedImages& images);

}  // namespace local_branch
}  // namespace tessoradb::runtime
