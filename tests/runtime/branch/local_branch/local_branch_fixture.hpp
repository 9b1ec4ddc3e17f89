// Shared fixture of the local branch tests: pages with known bytes, open
// options, a branch over an in-memory store whose every group is journaled,
// and a seeder that writes branch records straight into the store (the way
// an earlier session, or a later feature, would have left them).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_test_peer.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/recording_local_storage.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_local_branch {

inline constexpr std::uint64_t kPiece = kPageBytes;

using Peer = LocalBranchTestPeer;

// The value of a result that must have succeeded; the test fails (and the
// comparison is skipped) otherwise.
template <class T>
T ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().debug_string();
    throw std::runtime_error("operation failed");
  }
  return std::move(*result);
}

// A page whose bytes are a function of `seed`; distinct seeds give distinct
// pages. Tests make thousands of them: the loop runs over a raw pointer,
// since an unoptimised sanitizer build pays a checked call for every step of
// an iterator (a fifth of some branch suites' time under ThreadSanitizer).
inline Bytes page(std::uint32_t seed) {
  Bytes bytes(kPiece);
  std::uint8_t* const out = bytes.data();
  std::uint32_t state = seed * 2'654'435'761u + 1;
  for (std::uint64_t at = 0; at < kPiece; ++at) {
    state = state * 1'103'515'245u + 12'345u;
    out[at] = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

inline Digest digest_of(const Bytes& bytes) {
  return Digest::of(bytes);
}
// Tests name the same few pages thousands of times, and each digest costs a
// page made byte by byte and hashed, which the sanitizers slow tenfold and
// more: the digests are kept for the whole run.
inline Digest page_digest(std::uint32_t seed) {
  static std::mutex mutex;
  static std::unordered_map<std::uint32_t, Digest> known;
  {
    const std::lock_guard lock(mutex);
    if (const auto found = known.find(seed); found != known.end()) return found->second;
  }
  const Digest digest = digest_of(page(seed));
  const std::lock_guard lock(mutex);
  return known.emplace(seed, digest).first->second;
}

inline std::vector<Digest> page_digests(std::initializer_list<std::uint32_t> seeds) {
  std::vector<Digest> digests;
  for (std::uint32_t seed : seeds) digests.push_back(page_digest(seed));
  return digests;
}

inline ClientId client(std::string_view text = "client-a") {
  return *ClientId::parse(text);
}
// A revision named after a letter.
inline Digest revision(char c) {
  return Digest::of(std::string("revision ") + c);
}
inline LocalName name(std::string_view text) {
  return test::local_name(text);
}

inline BranchOpenOptions options(std::uint64_t budget_pieces = 64,
                                 SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1,
                                 std::optional<std::array<std::uint8_t, 32>> key = std::nullopt,
                                 std::string_view client_id = "client-a") {
  return BranchOpenOptions{client(client_id), budget_pieces * kPiece, kPiece, 100, key, profile};
}

inline std::array<std::uint8_t, 32> key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return bytes;
}

inline Recipe recipe(std::string_view transaction_id) {
  return *Recipe::create(std::string(transaction_id), {{"UPDATE t SET x = 1", {}}});
}

// A WAL commit of pages: each image is (index, page seed).
inline LocalCommit page_commit(
    std::uint64_t sequence, std::string_view transaction_id, std::uint64_t previous_piece_count,
    std::uint64_t piece_count,
    std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> images) {
  std::vector<AfterImage> after_images;
  for (const auto& [index, seed] : images) after_images.push_back({index, page_digest(seed)});
  auto commit = LocalCommit::create(sequence, *TransactionId::parse(transaction_id),
                                    CaptureProfile::Wal, previous_piece_count, piece_count,
                                    recipe(transaction_id), std::move(after_images));
  EXPECT_TRUE(commit.has_value()) << commit.error().debug_string();
  return std::move(commit).value();
}

// Every name the store holds, with its bytes: what a refused open must leave
// exactly as it was.
inline std::map<std::string, Bytes> contents(LocalStorage& store) {
  std::map<std::string, Bytes> records;
  auto names = store.list(LocalPrefix::empty());
  EXPECT_TRUE(names.has_value()) << names.error().debug_string();
  if (!names) return records;
  for (const LocalName& record : *names) {
    auto bytes = store.read(record);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().debug_string();
    if (bytes) records.emplace(record.str(), std::move(*bytes));
  }
  return records;
}

// Writes branch records straight into a store, one group per call.
class Seeder {
 public:
  explicit Seeder(LocalStorage& store) : store_(store) {}

  void group(std::vector<LocalOperation> operations) {
    const auto id = test::group_id("seed-" + std::to_string(next_++));
    auto applied = store_.commit(id, operations);
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
    ASSERT_TRUE(*applied);
  }

  static LocalOperation put(std::string_view record, Bytes bytes) {
    return LocalOperation::put(name(record), std::move(bytes));
  }
  static LocalOperation identity(
      std::string_view client_id = "client-a",
      SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1) {
    return put(branch_state::kIdentityName,
               branch_state::identity_bytes({client(client_id), std::nullopt, profile}));
  }
  static LocalOperation base(std::optional<Digest> revision, std::vector<Digest> pieces) {
    return put(branch_state::kBaseName, branch_state::base_bytes(revision, pieces));
  }
  static LocalOperation clock(std::uint64_t next_commit, std::uint64_t next_operation) {
    return put(branch_state::kClockName,
               branch_state::clock_bytes(next_commit, next_operation).value());
  }
  static LocalOperation marker() {
    return put(branch_state::kQuarantineTombstoneMigrationName, Bytes{'1'});
  }
  static LocalOperation outbox(const LocalCommit& commit) {
    return LocalOperation::put(branch_state::outbox_name(commit),
                               commit::encode_local_commit(commit).value());
  }
  static LocalOperation piece(std::uint32_t seed) {
    return LocalOperation::put(branch_state::piece_name(page_digest(seed)), page(seed));
  }

  // A branch of "client-a", WAL profile, with this base, clock and outbox,
  // and the pages of these seeds stored.
  void branch(std::optional<Digest> base_revision, std::vector<Digest> base_pieces,
              std::uint64_t next_commit, std::uint64_t next_operation,
              const std::vector<LocalCommit>& commits, std::vector<std::uint32_t> piece_seeds) {
    std::vector<LocalOperation> operations{identity(), base(base_revision, base_pieces),
                                           clock(next_commit, next_operation), marker()};
    for (const LocalCommit& commit : commits) operations.push_back(outbox(commit));
    for (std::uint32_t seed : piece_seeds) operations.push_back(piece(seed));
    group(std::move(operations));
  }

 private:
  LocalStorage& store_;
  // Shared by every seeder, so that groups of one store never share a name.
  static inline int next_ = 0;
};

// A branch over an in-memory store, every group journaled. The store stays
// open across branch closes, so the same store can be opened again.
class MemoryBranchTest : public ::testing::Test {
 protected:
  MemoryBranchTest() { journal_->keep_open = true; }

  Result<std::unique_ptr<LocalBranch>> open(BranchOpenOptions opts = options()) {
    return LocalBranch::open(std::make_unique<test::RecordingLocalStorage>(store_, journal_),
                             std::move(opts));
  }
  // Opens, failing the test on error, with the journal cleared afterwards.
  std::unique_ptr<LocalBranch> open_ok(BranchOpenOptions opts = options()) {
    auto branch = open(std::move(opts));
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    journal_->clear();
    return branch ? std::move(*branch) : nullptr;
  }

  Seeder seeder() { return Seeder(*store_); }
  std::map<std::string, Bytes> store_contents() { return contents(*store_); }

  std::optional<Bytes> stored(std::string_view record) {
    auto bytes = store_->read(name(record));
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  BranchClock stored_clock() {
    auto bytes = store_->read(name(branch_state::kClockName));
    EXPECT_TRUE(bytes.has_value());
    return branch_state::decode_clock(*bytes).value();
  }
  bool piece_stored(const Digest& digest) {
    return store_->read(branch_state::piece_name(digest)).has_value();
  }

  const test::RecordedGroup& last_group() const {
    EXPECT_FALSE(journal_->groups.empty());
    return journal_->groups.back();
  }

  std::shared_ptr<MemoryLocalStorage> store_ = std::make_shared<MemoryLocalStorage>();
  std::shared_ptr<test::StoreJournal> journal_ = std::make_shared<test::StoreJournal>();
};

}  // namespace tessoradb::runtime::test_local_branch
