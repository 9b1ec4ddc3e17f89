// Commit requests for the local-commit, sync-prefix and rebase-inbox tests:
// pages named by seeds (see `page`), and the record lines a group of them
// writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_branch_fixture.hpp"
#include "runtime/branch/local_branch/after_images.hpp"

namespace tessoradb::runtime::test_local_branch {

inline TransactionId txn(std::string_view text) {
  return *TransactionId::parse(text);
}

// A request writing pages: each image is (index, page seed).
inline CommitRequest request(std::string_view transaction_id, std::uint64_t piece_count,
                             std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> images,
                             CaptureProfile profile = CaptureProfile::Wal) {
  std::map<std::uint64_t, Bytes> pages;
  for (const auto& [index, seed] : images) pages.emplace(index, page(seed));
  return CommitRequest{txn(transaction_id), profile, recipe(transaction_id), std::move(pages),
                       piece_count};
}

inline std::string line(std::string_view verb, const LocalName& record) {
  return std::string(verb) + " " + record.str();
}
inline std::string piece_line(std::string_view verb, const Digest& digest) {
  return line(verb, branch_state::piece_name(digest));
}
inline std::string piece_line(std::string_view verb, std::uint32_t seed) {
  return piece_line(verb, page_digest(seed));
}
inline std::string record_line(std::string_view verb, std::string_view record) {
  return std::string(verb) + " " + std::string(record);
}
inline std::string outbox_line(std::uint64_t sequence, std::string_view transaction_id) {
  return line("put", branch_state::transaction_record_name(branch_state::kOutboxPrefix, sequence,
                                                           txn(transaction_id)));
}
inline std::string prepared_line(std::string_view verb, std::uint64_t sequence,
                                 std::string_view transaction_id) {
  return line(verb, branch_state::transaction_record_name(branch_state::kPreparedPrefix, sequence,
                                                          txn(transaction_id)));
}

// The seeds in the order their page digests sort: the order open numbers
// resident pieces in, oldest first.
inline std::vector<std::uint32_t> by_digest_text(std::vector<std::uint32_t> seeds) {
  std::sort(seeds.begin(), seeds.end(), [](std::uint32_t a, std::uint32_t b) {
    return page_digest(a).text() < page_digest(b).text();
  });
  return seeds;
}

// A branch over the memory store with an outbox of local commits.
class OutboxBranchTest : public MemoryBranchTest {
 public:
  // A branch on base revision 'r' of pages 1 and 2, with `commits` appended
  // and the journal cleared: commit k (from 0) is "t" k and writes page
  // k + 10 at index k % 2.
  std::unique_ptr<LocalBranch> branch_with(std::uint32_t commits, std::uint64_t budget = 64) {
    seeder().branch(revision('r'), page_digests({1, 2}), 0, 0, {}, {});
    auto branch = open_ok(options(budget));
    for (std::uint32_t k = 0; k < commits; ++k) append(*branch, k);
    journal_->clear();
    return branch;
  }
  static void append(LocalBranch& branch, std::uint32_t k) {
    const std::string id = "t" + std::to_string(k);
    EXPECT_EQ(branch.append_commit(request(id, 2, {{k % 2, k + 10}})), true);
  }
};

}  // namespace tessoradb::runtime::test_local_branch
