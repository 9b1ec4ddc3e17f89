// A committed SQLite transaction as the system holds it (`LocalCommit`): the
// pages it wrote, the database size before and after, and the `Recipe` that
// reproduces it (recipe.hpp); and a frozen run of such commits with the
// piece list of the database they produce (`PrefixSnapshot`). Every value is
// built by a validating constructor that takes its inputs over and names the
// first rule broken; once built, a value never changes. Pure: no I/O, no
// threads.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/domain/cache_hints.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/recipe.hpp"
#include "runtime/domain/recipe_values.hpp"

namespace tessoradb::runtime {

// The new content of one piece: bytes index × 65,536 up to the next piece
// boundary, named by the digest of those 65,536 bytes.
struct AfterImage {
  std::uint64_t index = 0;
  Digest digest;

  bool operator==(const AfterImage&) const = default;
};

// One committed transaction of a branch. A commit may let go of its recipe
// and keep the rest (`without_recipe`): a pending commit's recipe waits in
// its outbox record, from which the branch loads it for the few readers that
// need it, rather than in memory for as long as the commit stays pending.
class LocalCommit {
 public:
  // Checks, in this order, and names the field of the first breach:
  //   1. the recipe's transaction id is the commit's;
  //   2. after images are sorted with unique indexes,
  //   3. each inside the committed database;
  //   4. the commit changes a page or the database size;
  //   5. every newly grown piece has an after image.
  // A commit that shrinks the database needs no image of the removed pieces.
  static Validated<LocalCommit> create(std::uint64_t sequence, TransactionId transaction_id,
                                       CaptureProfile profile, std::uint64_t previous_piece_count,
                                       std::uint64_t piece_count, Recipe recipe,
                                       std::span<const AfterImage> after_images);
  static Validated<LocalCommit> create(std::uint64_t sequence, TransactionId transaction_id,
                                       CaptureProfile profile, std::uint64_t previous_piece_count,
                                       std::uint64_t piece_count, Recipe recipe,
                                       std::initializer_list<AfterImage> after_images) {
    return create(sequence, std::move(transaction_id), profile, previous_piece_count, piece_count,
                  std::move(recipe), std::span<const AfterImage>(after_images));
  }
  // The checks of `create`, on parts the caller keeps.
  static Validated<void> check(const TransactionId& transaction_id,
                               std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               const Recipe& recipe, std::span<const AfterImage> after_images);
  // The same without the recipe's check (1), for a commit that let go of it.
  static Validated<void> check(std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               std::span<const AfterImage> after_images);
  // A commit without its recipe, as `without_recipe` leaves one, from its
  // parts: for a reader that knows where the recipe is kept and loads it
  // only when asked. The checks of `create` but the recipe's.
  static Validated<LocalCommit> create_without_recipe(std::uint64_t sequence,
                                                      TransactionId transaction_id,
                                                      CaptureProfile profile,
                                                      std::uint64_t previous_piece_count,
                                                      std::uint64_t piece_count,
                                                      std::span<const AfterImage> after_images);

  // Position in the branch's commit sequence, assigned by the branch.
  std::uint64_t sequence() const noexcept { return body_->sequence; }
  const TransactionId& transaction_id() const noexcept { return body_->transaction_id; }
  CaptureProfile profile() const noexcept { return body_->profile; }
  // Database size in pieces before and after the commit.
  std::uint64_t previous_piece_count() const noexcept { return body_->previous_piece_count; }
  std::uint64_t piece_count() const noexcept { return body_->piece_count; }
  // Whether the commit still holds its recipe: every commit does but those
  // made by `without_recipe`.
  bool holds_recipe() const noexcept { return recipe_.has_value(); }
  // Only while the commit holds it.
  const Recipe& recipe() const noexcept {
    assert(recipe_.has_value());
    return *recipe_;
  }
  // Sorted by index, indexes unique and below `piece_count`.
  ValueSpan<AfterImage> after_images() const noexcept {
    return {body_->images(), body_->image_count};
  }

  // The commit without its recipe, sharing the rest: the recipe's memory
  // goes once no other holder keeps it.
  LocalCommit without_recipe() const noexcept { return LocalCommit(*this, std::nullopt); }
  // The commit holding `recipe`, sharing the rest; refused, naming
  // "recipe", when the recipe's transaction id is not the commit's.
  Validated<LocalCommit> with_recipe(Recipe recipe) const;

  // Field by field, a recipe held by one and not the other being a
  // difference; copies of one commit are equal without a look inside.
  bool operator==(const LocalCommit& other) const;
  // Equal in every field but the recipe, held or not.
  bool same_apart_from_recipe(const LocalCommit& other) const;

  // Warms the commit's body and first after images (see `Recipe::warm`).
  void warm() const noexcept { warm_lines(body_, sizeof(Body) + 2 * sizeof(AfterImage)); }

  // A copy shares the immutable body (see `Recipe`); a move copies.
  LocalCommit(const LocalCommit& other) noexcept : body_(other.body_), recipe_(other.recipe_) {
    body_->hold();
  }
  LocalCommit& operator=(const LocalCommit& other) noexcept {
    other.body_->hold();
    Body::let_go(body_);
    body_ = other.body_;
    recipe_ = other.recipe_;
    return *this;
  }
  ~LocalCommit() { Body::let_go(body_); }

 private:
  // One heap block per commit: the fields, then the after images. Every
  // pending commit is made at capture and freed, often by another thread,
  // when the last of the outbox, the frozen prefix and the publication lets
  // go of it; a block per part would be as many allocations and frees. The
  // recipe stays beside the block, so that a commit without it and the same
  // commit with it share one block.
  struct Body {
    std::atomic<std::size_t> references{1};
    std::uint64_t sequence;
    TransactionId transaction_id;
    CaptureProfile profile;
    std::uint64_t previous_piece_count;
    std::uint64_t piece_count;
    std::size_t image_count;

    // The images follow the body in its block.
    const AfterImage* images() const noexcept {
      return reinterpret_cast<const AfterImage*>(this + 1);
    }
    void hold() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
    static void let_go(Body* body) noexcept;
  };
  static_assert(alignof(AfterImage) <= alignof(Body) && sizeof(Body) % alignof(AfterImage) == 0);

  LocalCommit(Body* body, std::optional<Recipe> recipe) noexcept
      : body_(body), recipe_(std::move(recipe)) {}
  // A body of the parts, checked by the caller.
  static Body* make_body(std::uint64_t sequence, TransactionId transaction_id,
                         CaptureProfile profile, std::uint64_t previous_piece_count,
                         std::uint64_t piece_count, std::span<const AfterImage> after_images);
  // A copy of `other`'s body with `recipe`.
  LocalCommit(const LocalCommit& other, std::optional<Recipe> recipe) noexcept
      : body_(other.body_), recipe_(std::move(recipe)) {
    body_->hold();
  }

  // Never null, never changed but for its count of references.
  Body* body_;
  // Its transaction id is the body's.
  std::optional<Recipe> recipe_;
};

// One step, at index `at`, of a walk over `commits` that reads their recipes
// too: the commits are warmed twice the warming distance ahead and their
// recipes the distance ahead, since a recipe's address is read from its
// commit, which is in the cache by then.
inline void warm_commits_and_recipes_ahead(std::span<const LocalCommit> commits,
                                           std::size_t at) noexcept {
  warm_ahead(commits, at, &LocalCommit::warm, 2 * kWarmingDistance);
  warm_ahead(commits, at, [](const LocalCommit& ahead) {
    if (ahead.holds_recipe()) ahead.recipe().warm();
  });
}

// A frozen run of outbox commits and the database they produce.
struct PrefixSnapshot {
  // The remote revision the commits were made on; none before the first
  // publication.
  std::optional<Digest> base_revision;
  // In outbox order.
  std::vector<LocalCommit> commits;
  // One per piece of the whole resulting database, in index order.
  std::vector<Digest> piece_digests;

  // The commits' transaction identifiers, in commit order.
  std::vector<TransactionId> transaction_ids() const;

  bool operator==(const PrefixSnapshot&) const = default;
};

}  // namespace tessoradb::runtime
