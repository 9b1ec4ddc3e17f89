/*
 * Builds and compares commits whose fields and after images share one reference-counted heap
 * block, with the recipe held beside it. Both creating functions run `check` on the borrowed parts
 * first and call `make_body` only once it passes, so refused input allocates no block. The new
 * block starts with a count of one, which the private constructor takes over without raising it;
 * copies raise the count and `let_go` lowers it.
 */
#include "runtime/domain/local_commit.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>

namespace tessoradb::runtime {

// `fetch_sub` returns the count before the subtraction, so 1 means this was the last holder and
// any larger value leaves the block to others.
void LocalCommit::Body::let_go(Body* body) noexcept {
  // Acquire too: the last holder must see every other holder's reads done.
  if (body->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // `~Body` knows nothing of the images behind it, so their destructors never run; that is right
  // only while they have nothing to release.
  static_assert(std::is_trivially_destructible_v<AfterImage>);
  body->~Body();
  ::operator delete(static_cast<void*>(body));
}

bool LocalCommit::same_apart_from_recipe(const LocalCommit& other) const {
  // Also the quick answer for a commit and its copy without a recipe, which share one body.
  if (body_ == other.body_) return true;
  const Body& a = *body_;
  const Body& b = *other.body_;
  // The number of images needs no comparison of its own, since `std::ranges::equal` is false for
  // unequal lengths. The reference count is left out: it says who holds the body, not what the
  // commit is.
  return a.sequence == b.sequence && a.transaction_id == b.transaction_id &&
         a.profile == b.profile && a.previous_piece_count == b.previous_piece_count &&
         a.piece_count == b.piece_count && std::ranges::equal(after_images(), other.after_images());
}

bool LocalCommit::operator==(const LocalCommit& other) const {
  return same_apart_from_recipe(other) && recipe_ == other.recipe_;
}

Validated<LocalCommit> LocalCommit::with_recipe(Recipe recipe) const {
  if (recipe.transaction_id() != transaction_id().text()) {
    return std::unexpected(
        ValidationError{"recipe", "recipe transaction ID disagrees with its commit"});
  }
  // The new commit holds the same body, so no image is copied and this commit stays as it was.
  return LocalCommit(*this, std::move(recipe));
}

Validated<void> LocalCommit::check(const TransactionId& transaction_id,
                                   std::uint64_t previous_piece_count, std::uint64_t piece_count,
                                   const Recipe& recipe, std::span<const AfterImage> after_images) {
  if (recipe.transaction_id() != transaction_id.text()) {
    return std::unexpected(
        ValidationError{"recipe", "recipe transaction ID disagrees with its commit"});
  }
  return check(previous_piece_count, piece_count, after_images);
}

Validated<void> LocalCommit::check(std::uint64_t previous_piece_count, std::uint64_t piece_count,
                                   std::span<const AfterImage> after_images) {
  const auto ascending = [](const AfterImage& a, const AfterImage& b) { return a.index < b.index; };
  // Negating the strict order finds the first neighbours that fail to rise, so one pass catches
  // disorder (5, 2) and duplicates (5, 5) alike. Lists of none or one pass.
  if (std::ranges::adjacent_find(after_images, std::not_fn(ascending)) != after_images.end()) {
    return std::unexpected(
        ValidationError{"after_images", "after images must be sorted with unique indexes"});
  }
  // Sorted, so the last index is the largest.
  if (!after_images.empty() && after_images.back().index >= piece_count) {
    return std::unexpected(
        ValidationError{"after_images", "after-image index is outside the committed database"});
  }
  // No images is legal when the size changes: shrinking from 10 pieces to 8 passes with none,
  // while growth is left to the next check.
  if (after_images.empty() && previous_piece_count == piece_count) {
    return std::unexpected(
        ValidationError{"after_images", "a local commit must change a page or database size"});
  }
  // Counting is enough because the checks above left unique indexes below `piece_count`. Growing
  // from 4 pieces to 7, images 1, 4, 5, 6 give three grown ones for three new pieces; 1, 4, 6 give
  // two and are refused. The condition also keeps the subtraction from wrapping.
  if (piece_count > previous_piece_count) {
    const auto grown = std::ranges::count_if(
        after_images, [&](const AfterImage& image) { return image.index >= previous_piece_count; });
    if (static_cast<std::uint64_t>(grown) != piece_count - previous_piece_count) {
      return std::unexpected(
          ValidationError{"after_images", "every newly grown piece requires an after image"});
    }
  }
  return {};
}

LocalCommit::Body* LocalCommit::make_body(std::uint64_t sequence, TransactionId transaction_id,
                                          CaptureProfile profile,
                                          std::uint64_t previous_piece_count,
                                          std::uint64_t piece_count,
                                          std::span<const AfterImage> after_images) {
  // The images are copied as raw bytes below, which the language allows only for trivially
  // copyable types.
  static_assert(std::is_trivially_copyable_v<AfterImage>);
  void* block = ::operator new(sizeof(Body) + after_images.size_bytes());
  // `references` keeps its default of 1: that reference belongs to the commit the caller builds
  // around this body.
  Body* body = ::new (block) Body{.sequence = sequence,
                                  .transaction_id = std::move(transaction_id),
                                  .profile = profile,
                                  .previous_piece_count = previous_piece_count,
                                  .piece_count = piece_count,
                                  .image_count = after_images.size()};
  // An empty span may have a null `data()`, which `memcpy` must not be given even for zero bytes.
  if (!after_images.empty()) {
    std::memcpy(static_cast<void*>(body + 1), after_images.data(), after_images.size_bytes());
  }
  return body;
}

Validated<LocalCommit> LocalCommit::create(std::uint64_t sequence, TransactionId transaction_id,
                                           CaptureProfile profile,
                                           std::uint64_t previous_piece_count,
                                           std::uint64_t piece_count, Recipe recipe,
                                           std::span<const AfterImage> after_images) {
  // Must come before the moves below, as it reads the transaction id and the recipe in place.
  if (auto checked =
          check(transaction_id, previous_piece_count, piece_count, recipe, after_images);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return LocalCommit(make_body(sequence, std::move(transaction_id), profile, previous_piece_count,
                               piece_count, after_images),
                     std::move(recipe));
}

Validated<LocalCommit> LocalCommit::create_without_recipe(std::uint64_t sequence,
                                                          TransactionId transaction_id,
                                                          CaptureProfile profile,
                                                          std::uint64_t previous_piece_count,
                                                          std::uint64_t piece_count,
                                                          std::span<const AfterImage> after_images) {
  if (auto checked = check(previous_piece_count, piece_count, after_images); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // With no recipe here, the match of transaction ids is checked later, when `with_recipe`
  // attaches one.
  return LocalCommit(make_body(sequence, std::move(transaction_id), profile, previous_piece_count,
                               piece_count, after_images),
                     std::nullopt);
}

std::vector<TransactionId> PrefixSnapshot::transaction_ids() const {
  std::vector<TransactionId> ids;
  // The final size is known, so the list allocates at most once.
  ids.reserve(commits.size());
  for (const LocalCommit& commit : commits) ids.push_back(commit.transaction_id());
  return ids;
}

}  // namespace tessoradb::runtime
