// WAL captures over a real local branch: the branch lives on a database
// owner over the in-memory store with every group journaled, and captures
// reach it through shared branch access, as a session's connections do.
// Transactions are driven the way SQLite drives them: frames written at the
// log's end, a sync, the end of the bracket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "wal_frame_builder.hpp"

namespace tessoradb::runtime::test_capture {

using test_local_branch::ok;
using test_local_branch::page;
using test_local_branch::page_digest;

inline TransactionId txn(std::string_view text) {
  return *TransactionId::parse(text);
}
inline Statement statement(std::string_view sql = "UPDATE t SET x = 1") {
  return Statement{std::string(sql), {}};
}

class WalCaptureTest : public test_local_branch::MemoryBranchTest {
 public:
  WalCaptureTest() {
    auto owner = BranchOwner<LocalBranch>::spawn(
        [store = store_, journal = journal_](const OwnerClient<LocalBranch>&) {
          return LocalBranch::open(std::make_unique<test::RecordingLocalStorage>(store, journal),
                                   test_local_branch::options());
        });
    if (!owner) throw std::runtime_error(owner.error().debug_string());
    owner_.emplace(std::move(*owner));
  }

 protected:
  BranchAccess access() const { return BranchAccess::shared(owner_->client()); }

  // A capture of the session's shared database; the journal is cleared.
  std::unique_ptr<WalCapture> attach(WalValidation validation = WalValidation::TrustSqlite) {
    auto capture = WalCapture::with_shared_branch(access(), validation, database_);
    EXPECT_TRUE(capture.has_value()) << capture.error().debug_string();
    journal_->clear();
    return capture ? std::move(*capture) : nullptr;
  }

  // Runs `operation` on the branch through the owner.
  template <class Operation>
  auto on_branch(Operation operation) {
    return ok(access().call(std::move(operation)));
  }
  std::vector<Digest> branch_image() {
    return *on_branch([](LocalBranch& branch) { return branch.current_piece_digests(); });
  }
  // The pieces the branch may not evict: what the WAL view it was told
  // keeps there shows up here.
  std::set<Digest> protected_pieces() {
    return on_branch(
        [](LocalBranch& branch) { return LocalBranchTestPeer::protected_piece_digests(branch); });
  }

 public:
  // Appends `bytes` at the log's end, with the header first on an empty log.
  static Result<void> append(WalCapture& capture, const WalFrameBuilder& wal, const Bytes& bytes) {
    auto size = capture.wal_file_size();
    if (!size) return std::unexpected(size.error());
    if (*size == 0) {
      if (auto written = capture.wal_write(0, wal.header()); !written) return written;
      *size = wal.header().size();
    }
    return capture.wal_write(*size, bytes);
  }

  // One whole write transaction: begin, a statement, the frames of `pages`
  // (page number, page seed) ending in a commit frame of `commit_size`, the
  // sync, and the end of the bracket. The transaction is named `id`.
  static Result<void> commit(WalCapture& capture, WalFrameBuilder& wal, std::string_view id,
                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pages,
                             std::uint32_t commit_size) {
    if (auto armed = capture.arm_transaction_id(txn(id)); !armed) return armed;
    if (auto begun = capture.begin(); !begun) return begun;
    if (auto recorded = capture.record(statement()); !recorded) return recorded;
    if (auto written = append(capture, wal, frames(wal, pages, commit_size)); !written) {
      return written;
    }
    if (auto synced = capture.wal_sync(); !synced) return synced;
    return capture.end(true);
  }

  static Bytes frames(WalFrameBuilder& wal,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pages,
                      std::uint32_t commit_size) {
    std::vector<std::pair<std::uint32_t, Bytes>> images;
    for (const auto& [number, seed] : pages) images.emplace_back(number, page(seed));
    return wal.transaction(images, commit_size);
  }

 protected:
  std::optional<BranchOwner<LocalBranch>> owner_;
  std::shared_ptr<WalDatabase> database_ = WalDatabase::create();
};

}  // namespace tessoradb::runtime::test_capture
