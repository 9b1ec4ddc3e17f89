// A published revision pinned for piece reads: its digest, its piece digests
// in index order and the indexes of the pieces worth reading first. The
// lists are shared and immutable, so a copy is cheap and may go to any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

class PinnedRevisionRead {
 public:
  // Refuses the hot pieces unless they strictly ascend and each is below the
  // number of piece digests.
  static Validated<PinnedRevisionRead> create(Digest revision, std::vector<Digest> piece_digests,
                                              std::vector<std::uint64_t> hot_pieces);
  // The same over lists already shared (a resolved snapshot's piece list),
  // without copying them. Both must be non-null.
  static Validated<PinnedRevisionRead> create(
      Digest revision, std::shared_ptr<const std::vector<Digest>> piece_digests,
      std::shared_ptr<const std::vector<std::uint64_t>> hot_pieces);

  const Digest& revision() const noexcept { return revision_; }
  std::span<const Digest> piece_digests() const noexcept { return *piece_digests_; }
  std::span<const std::uint64_t> hot_pieces() const noexcept { return *hot_pieces_; }

  friend bool operator==(const PinnedRevisionRead& a, const PinnedRevisionRead& b) {
    return a.revision_ == b.revision_ && *a.piece_digests_ == *b.piece_digests_ &&
           *a.hot_pieces_ == *b.hot_pieces_;
  }

 private:
  PinnedRevisionRead(Digest revision, std::shared_ptr<const std::vector<Digest>> piece_digests,
                     std::shared_ptr<const std::vector<std::uint64_t>> hot_pieces)
      : revision_(std::move(revision)),
        piece_digests_(std::move(piece_digests)),
        hot_pieces_(std::move(hot_pieces)) {}

  Digest revision_;
  // Never null.
  std::shared_ptr<const std::vector<Digest>> piece_digests_;
  // Never null; strictly ascending, each below piece_digests_->size().
  std::shared_ptr<const std::vector<std::uint64_t>> hot_pieces_;
};

}  // namespace tessoradb::runtime
