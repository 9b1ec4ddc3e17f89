// Builders shared by the publication plan and prepared sync tests: commits
// with legacy recipes, real pages with their digests, and snapshots obtained
// by applying commits to a base piece list.
#pragma once

#include <gtest/gtest.h>

#include "runtime/domain/page_size.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/prepared_piece_source.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/recipe_fixtures.hpp"

namespace tessoradb::runtime::test_plan {

// A 65,536-byte page whose every byte is `seed`, and its digest.
inline std::vector<std::uint8_t> page(std::uint8_t seed) {
  return std::vector<std::uint8_t>(kPageBytes, seed);
}
inline Digest page_digest(std::uint8_t seed) {
  return Digest::of(page(seed));
}

// The `index`th of many distinct digests.
inline Digest numbered(std::size_t index) {
  return Digest::of("piece-" + std::to_string(index));
}

inline std::vector<Digest> numbered_pieces(std::size_t count, std::size_t first = 0) {
  std::vector<Digest> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(numbered(first + i));
  return out;
}

// A rollback commit whose legacy recipe is the shared two-statement fixture.
inline LocalCommit make_commit(std::uint64_t sequence, const std::string& transaction_id,
                               std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               std::vector<AfterImage> images) {
  auto commit = LocalCommit::create(sequence, *TransactionId::parse(transaction_id),
                                    CaptureProfile::Rollback, previous_piece_count, piece_count,
                                    test_recipes::legacy_recipe(transaction_id), std::move(images));
  EXPECT_TRUE(commit) << commit.error().debug_string();
  return std::move(*commit);
}

// The pieces after applying the commits, in order, to `base`.
inline std::vector<Digest> apply_commits(std::vector<Digest> base,
                                         const std::vector<LocalCommit>& commits) {
  for (const LocalCommit& commit : commits) {
    std::vector<std::optional<Digest>> next(commit.piece_count());
    for (std::size_t i = 0; i < next.size() && i < base.size(); ++i) next[i] = base[i];
    for (const AfterImage& image : commit.after_images()) next[image.index] = image.digest;
    base.clear();
    for (auto& digest : next) base.push_back(std::move(*digest));
  }
  return base;
}

inline PrefixSnapshot snapshot_of(std::optional<Digest> base_revision,
                                  const std::vector<Digest>& base_pieces,
                                  std::vector<LocalCommit> commits) {
  std::vector<Digest> pieces = apply_commits(base_pieces, commits);
  return PrefixSnapshot{std::move(base_revision), std::move(commits), std::move(pieces)};
}

// Pages held in memory by digest; a page not in the map is not held.
// `pages` may be changed only while no exchange reads through the source.
class MapPieceSource final : public PreparedPieceSource {
 public:
  std::map<Digest, std::vector<std::uint8_t>> pages;

  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override {
    const auto found = pages.find(digest);
    if (found == pages.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(found->second);
  }
};

inline wire::EncryptionKey key_bytes(std::uint8_t first) {
  wire::EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

}  // namespace tessoradb::runtime::test_plan
