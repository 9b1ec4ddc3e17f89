// Sparse reads through both capture profiles: a connection over a branch
// holding none of its base's pieces reads the whole database from the
// bucket, each missing piece once, caching it; the resolution refuses what
// the base cannot serve and classifies what the bucket lost.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/capture/sparse_access.hpp"
#include "runtime/capture/sparse_read_fixture.hpp"
#include "runtime/prefetch/sparse_remote.hpp"

namespace tessoradb::runtime::test_sparse_read {
namespace {

TEST_P(SparseReadTest, AScanReadsEveryMissingPieceOnceAndAReopenedBranchReadsNone) {
  const SqliteRows expected = source_checksum(scratch_.path());
  {
    SparseConnection connection = ok(connect());
    EXPECT_EQ(ok(connection.sql->execute(kChecksum, SqliteBindings())), expected);
    EXPECT_EQ(ok(connection.sql->execute(kChecksum, SqliteBindings())), expected);
    for (const Digest& piece : chain_.pieces(0)) {
      EXPECT_LE(bucket_->calls(test::BucketOperation::Get, wire_records::piece_key(piece)->text()),
                1u)
          << piece.text();
    }
    EXPECT_GE(piece_gets(), std::uint64_t{kRows}) << "every row's page came from the bucket";
    TDB_ASSERT_OK(connection.close());
  }
  const auto state = ok(branch_catalogue::sparse_branch_state(access()));
  EXPECT_GE(state.resident_pieces.size(), std::size_t{kRows});

  reopen_owner();
  bucket_->reset_counts();
  SparseConnection again = ok(connect());
  EXPECT_EQ(ok(again.sql->execute(kChecksum, SqliteBindings())), expected);
  EXPECT_EQ(piece_gets(), 0u) << "the reopened branch holds what was fetched";
  TDB_ASSERT_OK(again.close());
}

TEST_P(SparseReadTest, TheResolutionServesOnlyPagesOfTheBase) {
  BranchAccess branch = access();
  SparseRemote remote(reader());
  const std::vector<Digest>& pieces = chain_.pieces(0);
  const std::uint64_t last = pieces.size() - 1;
  const auto required = [&](std::uint64_t index, const Digest& digest) -> Result<Bytes> {
    return std::unexpected(TessoraDbRuntimeError::remote_read_required(index, digest.text()));
  };
  const Digest stranger = Digest::of(std::string_view("not a page of the base"));

  struct Case {
    const char* name;
    Result<Bytes> read;
    std::uint64_t index;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> refused = {
      {"no identity", std::unexpected(TessoraDbRuntimeError{ErrorKind::RemoteReadRequired, "x"}),
       1, ErrorKind::InternalFailure, "remote-read-required error omitted its page identity"},
      {"bad digest",
       std::unexpected(TessoraDbRuntimeError::remote_read_required(1, "not-a-digest")), 1,
       ErrorKind::InternalFailure, "remote-read-required error contains an invalid digest"},
      {"other index", required(2, pieces[2]), 1, ErrorKind::InternalFailure,
       "remote-read-required page index changed"},
      {"past the base", required(last + 1, pieces[0]), last + 1, ErrorKind::Integrity,
       "missing local after-image is not recoverable from the pinned remote base"},
      {"another piece", required(1, stranger), 1, ErrorKind::Integrity,
       "missing local after-image is not recoverable from the pinned remote base"},
  };
  for (const Case& item : refused) {
    SCOPED_TRACE(item.name);
    for (SparseRemote* with : {&remote, static_cast<SparseRemote*>(nullptr)}) {
      TDB_ASSERT_ERROR(resolve_sparse_piece_access(branch, with, item.index, item.read),
                       item.kind, item.message);
    }
  }
  EXPECT_EQ(bucket_->calls(test::BucketOperation::Get), 0u) << "refused before any fetch";

  // What is not a missing page passes through, with or without a remote.
  const Bytes local(kPageBytes, 7);
  EXPECT_EQ(resolve_sparse_piece_access(branch, &remote, 1, local), local);
  TDB_ASSERT_ERROR(resolve_sparse_piece_access(
                       branch, &remote, 1,
                       std::unexpected(TessoraDbRuntimeError{ErrorKind::Missing, "gone"})),
                   ErrorKind::Missing, "gone");
  // Without a remote a page of the base stays required, unchanged.
  const auto unchanged = resolve_sparse_piece_access(branch, nullptr, 1, required(1, pieces[1]));
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error(), required(1, pieces[1]).error());

  // With one it is fetched, and cached before it is returned.
  EXPECT_EQ(resolve_sparse_piece_access(branch, &remote, 1, required(1, pieces[1])), pages_[1]);
  EXPECT_TRUE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(pieces[1]));
  EXPECT_EQ(ok(branch_catalogue::read_piece(branch, 1)), pages_[1]);
}

TEST_P(SparseReadTest, APieceTheBucketLostIsDamageWhileItsRevisionIsRetained) {
  BranchAccess branch = access();
  SparseRemote remote(reader());
  const Digest& lost = chain_.pieces(0)[1];
  TDB_ASSERT_OK(inner_->remove(wire_records::piece_key(lost).value()));
  TDB_ASSERT_ERROR(
      resolve_sparse_piece_access(
          branch, &remote, 1,
          std::unexpected(TessoraDbRuntimeError::remote_read_required(1, lost.text()))),
      ErrorKind::Integrity, "retained revision piece is missing");
  EXPECT_FALSE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(lost));
}

TEST_P(SparseReadTest, ABaseOneEntryShortDisagreesWithItsRevision) {
  // A second branch whose recorded base lost its last entry.
  test::ScratchDirectory other;
  auto store = FilesystemLocalStorage::open_with_threshold(
      other.path(), FilesystemLocalStorage::kDefaultCompactionThreshold);
  ASSERT_TRUE(store);
  auto opened = LocalBranch::open(std::move(*store), test_local_branch::options(256, GetParam()));
  ASSERT_TRUE(opened);
  std::vector<Digest> short_base = chain_.pieces(0);
  short_base.pop_back();
  ASSERT_EQ((*opened)->install_base(revision_, short_base), true);
  BranchAccess branch = BranchAccess::owned(std::move(*opened));

  SparseRemote remote(reader());
  TDB_ASSERT_ERROR(
      resolve_sparse_piece_access(
          branch, &remote, 1,
          std::unexpected(TessoraDbRuntimeError::remote_read_required(1, short_base[1].text()))),
      ErrorKind::Integrity, "local base manifest disagrees with its authenticated remote revision");
  ASSERT_TRUE(remote.pinned_read()) << "the revision was pinned to be compared";
  TDB_ASSERT_OK(remote.rebind_access(branch));
  EXPECT_FALSE(remote.pinned_read()) << "a rebind forgets the pinned revision";
  TDB_ASSERT_OK(branch.close());
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, SparseReadTest,
                         ::testing::Values(SqliteEngineProfile::WalExclusiveV1,
                                           SqliteEngineProfile::RollbackV1),
                         [](const auto& test_info) {
                           return test_info.param == SqliteEngineProfile::WalExclusiveV1
                                      ? std::string("Wal")
                                      : std::string("Rollback");
                         });

}  // namespace
}  // namespace tessoradb::runtime::test_sparse_read
