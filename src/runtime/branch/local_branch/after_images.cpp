/*
 * Turns the pages of one commit request into content-addressed pieces and the commit's list of
 * after images. Normalization first merges given and lent pages into one ascending run, then pairs
 * that run with the digests already known, hashes the rest and folds equal pages together. The
 * other steps work on its result: one may add the zero image of the lock page, the other writes
 * out store operations that view the piece bytes. Those views are why the images must outlive the
 * operations.
 */
#include "runtime/branch/local_branch/after_images.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"

namespace tessoradb::runtime::local_branch {

namespace {

const Bytes& zero_page() {
  static const Bytes page(kPageBytes, 0);
  return page;
}

}  // namespace

const Digest& zero_page_digest() {
  static const Digest digest = Digest::of(zero_page());
  return digest;
}

Result<NormalizedImages> normalize_after_images(std::map<std::uint64_t, Bytes> after_images,
                                                const std::map<std::uint64_t, Digest>& known,
                                                const std::map<std::uint64_t, PieceBytes>& lent) {
  NormalizedImages images;
  // Given and lent pages in one ascending run; the given buffers move into
  // the images, which the pieces then view.
  std::vector<std::pair<std::uint64_t, PieceBytes>> pages;
  pages.reserve(after_images.size() + lent.size());
  images.owned.reserve(after_images.size());
  auto next_lent = lent.begin();
  for (auto& [index, bytes] : after_images) {
    // Lent pages below this index go first. Given pages 3 and 7 with lent pages 1, 5 and 9 yield
    // 1, 3, 5, 7, and the insert after the loop adds 9.
    for (; next_lent != lent.end() && next_lent->first < index; ++next_lent)
      pages.emplace_back(*next_lent);
    if (next_lent != lent.end() && next_lent->first == index) {
      return fail(ErrorKind::ContractViolation, "after-image page is both given and lent");
    }
    images.owned.push_back(std::move(bytes));
    pages.emplace_back(index, images.owned.back());
  }
  pages.insert(pages.end(), next_lent, lent.end());

  images.after_images.reserve(pages.size());
  auto next_known = known.begin();
  for (const auto& [index, bytes] : pages) {
    if (bytes.size() != kPageBytes) {
      return fail(ErrorKind::ContractViolation, "after-image piece has the wrong size");
    }
    // Both ascend by page index: one pass pairs them.
    while (next_known != known.end() && next_known->first < index) ++next_known;
    const bool taken = next_known != known.end() && next_known->first == index;
    Digest digest = taken ? next_known->second : Digest::of(bytes);
    assert(!taken || digest == Digest::of(bytes));
    // The first page with a content supplies the piece's view; a later equal page leaves it in
    // place. The byte comparison tells such a repeat from two contents under one digest.
    auto [entry, inserted] = images.pieces.try_emplace(digest, bytes);
    if (!inserted && !std::ranges::equal(entry->second, bytes)) {
      return std::unexpected(branch::piece_collision(digest));
    }
    images.after_images.push_back({index, std::move(digest)});
  }
  return images;
}

bool add_lock_page_image(NormalizedImages& images, std::uint64_t previous_piece_count,
                         std::uint64_t piece_count) {
  // Index 16,384 exists only from a count of 16,385 on: growing from 16,384 to 16,385 pages
  // crosses it, while 16,383 to 16,384 does not, nor does a start at 16,385.
  if (previous_piece_count > kLockPageIndex || piece_count <= kLockPageIndex) return false;
  auto position = std::lower_bound(
      images.after_images.begin(), images.after_images.end(), kLockPageIndex,
      [](const AfterImage& image, std::uint64_t index) { return image.index < index; });
  if (position != images.after_images.end() && position->index == kLockPageIndex) return false;
  // Inserting at the lower bound keeps the list ascending by page index.
  images.after_images.insert(position, AfterImage{kLockPageIndex, zero_page_digest()});
  // A no-op when some other page of the commit was already all zeros.
  images.pieces.try_emplace(zero_page_digest(), zero_page());
  return true;
}

void append_piece_operations(std::vector<LocalOperation>& operations,
                             const std::vector<Digest>& evict, const std::vector<Digest>& store,
                             const NormalizedImages& images) {
  for (const Digest& digest : evict) {
    operations.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  for (const Digest& digest : store) {
    // `at` throws for a digest that has no piece, so `store` may name only digests found in
    // `images.pieces`.
    operations.push_back(
        LocalOperation::put_lent(branch_state::piece_name(digest), images.pieces.at(digest)));
  }
}

}  // namespace tessoradb::runtime::local_branch
