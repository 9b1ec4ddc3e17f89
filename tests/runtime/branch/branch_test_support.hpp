// Builders shared by the branch record tests: commits with legacy recipes and
// readable digests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire_records/record_test_support.hpp"
#include "support/domain_values.hpp"

namespace tessoradb::runtime::test_branch {

using test::digest_of_char;
using test::tid;

inline Recipe legacy_recipe(std::string_view transaction_id) {
  return *Recipe::create(std::string(transaction_id), {{"INSERT INTO t VALUES (1)", {}}});
}

// A Wal commit with a legacy recipe; each after image is (index, digit of
// its digest).
inline LocalCommit make_commit(std::uint64_t sequence, std::string_view transaction_id,
                               std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               std::initializer_list<std::pair<std::uint64_t, char>> images) {
  std::vector<AfterImage> after_images;
  for (const auto& [index, c] : images) after_images.push_back({index, digest_of_char(c)});
  auto commit =
      LocalCommit::create(sequence, tid(transaction_id), CaptureProfile::Wal, previous_piece_count,
                          piece_count, legacy_recipe(transaction_id), std::move(after_images));
  EXPECT_TRUE(commit.has_value()) << commit.error().debug_string();
  return std::move(commit).value();
}

inline std::vector<Digest> digests(std::string_view chars) {
  std::vector<Digest> out;
  for (char c : chars) out.push_back(digest_of_char(c));
  return out;
}

}  // namespace tessoradb::runtime::test_branch
