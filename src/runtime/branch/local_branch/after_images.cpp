#include "runtime/branch/local_branch/after_images.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

// Hashing is the bulk of an append's own work, so the pages of a large
// commit are hashed on a few threads: at most this many, each with at least
// kPagesPerThread pages, so that starting one costs far less than it saves.
constexpr std::size_t kHashThreads = 4;
constexpr std::size_t kPagesPerThread = 4;

std::vector<Digest> digests_of(std::span<const Bytes* const> pages) {
  std::vector<Digest> digests;
  digests.reserve(pages.size());
  for (const Bytes* page : pages) digests.push_back(Digest::of(*page));
  return digests;
}

// The SHA-256 of each page, in order.
std::vector<Digest> page_digests(std::span<const Bytes* const> pages) {
  const std::size_t threads = std::min<std::size_t>(
      {kHashThreads, std::thread::hardware_concurrency(), pages.size() / kPagesPerThread});
  if (threads <= 1) return digests_of(pages);
  const std::size_t share = (pages.size() + threads - 1) / threads;
  // This thread hashes the first share; leaving early joins the others.
  std::vector<std::future<std::vector<Digest>>> others;
  for (std::size_t from = share; from < pages.size(); from += share) {
    const auto chunk = pages.subspan(from, std::min(share, pages.size() - from));
    try {
      others.push_back(std::async(std::launch::async, [chunk] { return digests_of(chunk); }));
    } catch (const std::system_error&) {
      // No thread to spare: this one hashes the chunk when it gets there.
      others.push_back(std::async(std::launch::deferred, [chunk] { return digests_of(chunk); }));
    }
  }
  std::vector<Digest> digests = digests_of(pages.first(share));
  digests.reserve(pages.size());
  for (auto& other : others) {
    std::vector<Digest> chunk = other.get();
    digests.insert(digests.end(), std::make_move_iterator(chunk.begin()),
                   std::make_move_iterator(chunk.end()));
  }
  return digests;
}

}  // namespace

const Digest& zero_page_digest() {
  static const Digest digest = Digest::of(Bytes(kPieceBytes, 0));
  return digest;
}

Result<NormalizedImages> normalize_after_images(std::map<std::uint64_t, Bytes> after_images) {
  std::vector<const Bytes*> pages;
  pages.reserve(after_images.size());
  for (const auto& entry : after_images) {
    if (entry.second.size() != kPieceBytes) {
      return fail(ErrorKind::ContractViolation, "after-image piece has the wrong size");
    }
    pages.push_back(&entry.second);
  }
  std::vector<Digest> digests = page_digests(pages);

  NormalizedImages images;
  images.after_images.reserve(after_images.size());
  auto next_digest = digests.begin();
  for (auto& [index, bytes] : after_images) {
    Digest digest = std::move(*next_digest++);
    auto [entry, inserted] = images.pieces.try_emplace(digest);
    if (inserted) {
      entry->second = std::move(bytes);
    } else if (entry->second != bytes) {
      return fail(ErrorKind::Integrity, "content-addressed piece collision: {}", digest);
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
  images.pieces.try_emplace(zero_page_digest(), Bytes(kPieceBytes, 0));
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
