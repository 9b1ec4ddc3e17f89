#include "runtime/branch/local_branch/after_images.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"

namespace tessoradb::runtime::local_branch {

const Digest& zero_page_digest() {
  static const Digest digest = Digest::of(Bytes(kPageBytes, 0));
  return digest;
}

Result<NormalizedImages> normalize_after_images(std::map<std::uint64_t, Bytes> after_images,
                                                const std::map<std::uint64_t, Digest>& known) {
  NormalizedImages images;
  images.after_images.reserve(after_images.size());
  auto next_known = known.begin();
  for (auto& [index, bytes] : after_images) {
    if (bytes.size() != kPageBytes) {
      return fail(ErrorKind::ContractViolation, "after-image piece has the wrong size");
    }
    // Both maps ascend by page index: one pass pairs them.
    while (next_known != known.end() && next_known->first < index) ++next_known;
    const bool taken = next_known != known.end() && next_known->first == index;
    Digest digest = taken ? next_known->second : Digest::of(bytes);
    assert(!taken || digest == Digest::of(bytes));
    auto [entry, inserted] = images.pieces.try_emplace(digest);
    if (inserted) {
      entry->second = std::move(bytes);
    } else if (entry->second != bytes) {
      return std::unexpected(branch::piece_collision(digest));
    }
    images.after_images.push_back({index, std::move(digest)});
  }
  return images;
}

bool add_lock_page_image(NormalizedImages& images, std::uint64_t previous_piece_count,
                         std::uint64_t piece_count) {
  if (previous_piece_count > kLockPageIndex || piece_count <= kLockPageIndex) return false;
  auto position = std::lower_bound(
      images.after_images.begin(), images.after_images.end(), kLockPageIndex,
      [](const AfterImage& image, std::uint64_t index) { return image.index < index; });
  if (position != images.after_images.end() && position->index == kLockPageIndex) return false;
  images.after_images.insert(position, AfterImage{kLockPageIndex, zero_page_digest()});
  images.pieces.try_emplace(zero_page_digest(), Bytes(kPageBytes, 0));
  return true;
}

void append_piece_operations(std::vector<LocalOperation>& operations,
                             const std::vector<Digest>& evict, const std::vector<Digest>& store,
                             NormalizedImages& images) {
  for (const Digest& digest : evict) {
    operations.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  for (const Digest& digest : store) {
    operations.push_back(
        LocalOperation::put(branch_state::piece_name(digest), std::move(images.pieces[digest])));
  }
}

}  // namespace tessoradb::runtime::local_branch
