// A branch over the file store: what one session writes, the next one reads
// back from the files, and a write whose fate a failed flush left unknown is
// settled by reopening.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "local_branch_fixture.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/saved_index.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;
using test::Fault;
using test::FaultOp;

constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;

class ReopenTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return scratch_ / "local"; }

  std::shared_ptr<LocalStorage> file_store(
      std::shared_ptr<platform::FileSystem> file_system = platform::FileSystem::os()) {
    auto store = FilesystemLocalStorage::open_with_threshold(file_system, root(), kNoCompaction);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::shared_ptr<LocalStorage>(std::move(*store)) : nullptr;
  }

  // A branch over a fresh file store opened in this directory, its groups
  // journaled in a fresh journal.
  Result<std::unique_ptr<LocalBranch>> open(
      BranchOpenOptions opts,
      std::shared_ptr<platform::FileSystem> file_system = platform::FileSystem::os()) {
    journal_ = std::make_shared<test::StoreJournal>();
    return LocalBranch::open(
        std::make_unique<test::RecordingLocalStorage>(file_store(file_system), journal_),
        std::move(opts));
  }

  test::ScratchDirectory scratch_;
  std::shared_ptr<test::StoreJournal> journal_;
};

TEST_F(ReopenTest, EveryRecordOfABranchSurvivesIntoTheNextSession) {
  const auto secret = key(9);
  const BranchOpenOptions opts = options(8, SqliteEngineProfile::RollbackV1, secret);
  const std::vector<Digest> base = page_digests({1, 2, 3, 4});
  {
    auto branch = ok(open(opts));
    ASSERT_EQ(branch->install_base(revision('r'), base), true);
    ASSERT_EQ(ok(branch->cache_base_pieces({{0, page(1)}, {2, page(3)}}, false)),
              (std::vector<std::uint64_t>{0, 2}));
    ASSERT_EQ(Peer::store_auxiliaries(*branch, {{name("vfs/kept"), test::bytes_of("kept")},
                                                {name("vfs/gone"), test::bytes_of("gone")}}),
              true);
    const std::vector<LocalName> gone{name("vfs/gone")};
    ASSERT_EQ(branch->delete_auxiliary(gone), true);
    EXPECT_EQ(journal_->applied_group_ids(), (Lines{"branch-init-v1", "branch-op-0", "branch-op-1",
                                                    "branch-op-2", "branch-op-3"}));
    TDB_ASSERT_OK(branch->close());
  }
  // A later session's commit, written the way the commit path writes it.
  const LocalCommit commit = page_commit(0, "t1", 4, 5, {{1, 20}, {4, 21}});
  {
    auto store = file_store();
    Seeder seeder(*store);
    seeder.group({Seeder::piece(20), Seeder::piece(21), Seeder::outbox(commit),
                  Seeder::put(branch_state::kClockName, branch_state::clock_bytes(1, 4).value())});
    TDB_ASSERT_OK(store->close());
  }
  {
    auto branch = ok(open(opts));
    EXPECT_TRUE(journal_->groups.empty()) << "reopening writes nothing";
    EXPECT_EQ(ok(branch->client_id()), "client-a");
    EXPECT_EQ(ok(branch->engine_profile()), SqliteEngineProfile::RollbackV1);
    EXPECT_EQ(ok(branch->encryption_key()), std::optional(secret));
    EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>(revision('r')));
    EXPECT_EQ(*ok(branch->shared_base_piece_digests()), base);
    EXPECT_EQ(ok(branch->pending_commits()), std::vector<LocalCommit>{commit});
    EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({1, 20, 3, 4, 21}));
    EXPECT_EQ(ok(branch->resident_piece_digests()),
              (std::set<Digest>{page_digest(1), page_digest(3), page_digest(20), page_digest(21)}));
    EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
              (std::set<Digest>{page_digest(20), page_digest(21)}));
    EXPECT_EQ(ok(branch->auxiliary_exists(name("vfs/kept"))), true);
    EXPECT_EQ(ok(branch->auxiliary_exists(name("vfs/gone"))), false);
    EXPECT_EQ(ok(Peer::read_auxiliary(*branch, name("vfs/kept"))), test::bytes_of("kept"));
    EXPECT_EQ(ok(branch->read_piece(0)), page(1));
    EXPECT_EQ(ok(branch->read_piece(4)), page(21));
    EXPECT_EQ(ok(branch->read_piece(1)), page(20));
    EXPECT_EQ(branch->read_piece(3).error(),
              TessoraDbRuntimeError::remote_read_required(3, page_digest(4).text()));

    const BranchStatus status = ok(branch->status());
    EXPECT_EQ(status.piece_count, 5u);
    EXPECT_EQ(status.pending_commits, 1u);
    EXPECT_EQ(status.resident_piece_bytes, 4 * kPiece);
    EXPECT_EQ(status.protected_piece_bytes, 2 * kPiece);
    EXPECT_EQ(status.local_budget_bytes, 8 * kPiece);

    // The clock continues where the last session left it.
    EXPECT_EQ(ok(branch->cache_base_piece(1, page(2))), true);
    EXPECT_EQ(journal_->group_ids(), Lines{"branch-op-4"});
  }
}

TEST_F(ReopenTest, AFailedFlushLeavesTheWriteToTheNextOpenToSettle) {
  auto faults = std::make_shared<test::FaultInjectingFileSystem>();
  const std::string container(local_codec::kContainerFileName);
  {
    auto branch = ok(open(options(), faults));
    faults->inject(Fault::on(FaultOp::Sync, container));
    TDB_ASSERT_ERROR(branch->install_base(revision('r'), page_digests({1})),
                     ErrorKind::StorageUnavailable,
                     "local storage failed during group commit: Input/output error");
    EXPECT_EQ(ok(branch->base_revision()), std::nullopt);
    TDB_ASSERT_ERROR(branch->select_read_only_base(revision('s'), {}),
                     ErrorKind::StorageUnavailable,
                     "ambiguous local commit requires close and reopen");
    TDB_ASSERT_OK(branch->close());
  }
  // The record reached the file whole: the group survived, and repeating
  // the installation finds it done.
  auto branch = ok(open(options()));
  EXPECT_EQ(ok(branch->base_revision()), std::optional<Digest>(revision('r')));
  EXPECT_EQ(branch->install_base(revision('r'), page_digests({1})), Result<bool>(false));
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(ReopenTest, AWriteLostToAFullDiskIsRepeatedAfterReopening) {
  auto faults = std::make_shared<test::FaultInjectingFileSystem>();
  const std::string container(local_codec::kContainerFileName);
  {
    auto branch = ok(open(options(), faults));
    faults->inject(Fault::on(FaultOp::Write, container).with_errno(ENOSPC).torn_after(20));
    TDB_ASSERT_ERROR(branch->install_base(revision('r'), page_digests({1})), ErrorKind::StorageFull,
                     "local storage is full during group commit");
  }
  auto branch = ok(open(options()));
  EXPECT_EQ(ok(branch->base_revision()), std::nullopt);
  EXPECT_EQ(branch->install_base(revision('r'), page_digests({1})), Result<bool>(true));
  EXPECT_EQ(journal_->applied_group_ids(), Lines{"branch-op-0"});
}

TEST_F(ReopenTest, PiecesTheStoreHashedAtOpenAreJudgedLikePiecesReadAgain) {
  // The file store hands the branch the digests it took of every piece it
  // read whole while opening; a piece stored as two appends is read and
  // hashed by the branch instead. A bad piece refuses the open the same way
  // on either path, and the first bad one in name order is the one reported.
  // The store scans its whole container here, as it does without a saved
  // index (an open that trusts one hashes nothing, and the branch reads
  // every piece).
  const local_store::testing::SavedIndexFloor scanned_whole(UINT64_MAX);
  const auto appended = [](const Digest& name_digest, const Bytes& bytes) {
    const LocalName piece = branch_state::piece_name(name_digest);
    const auto half = static_cast<std::ptrdiff_t>(bytes.size() / 2);
    return std::vector<LocalOperation>{
        LocalOperation::append(piece, Bytes(bytes.begin(), bytes.begin() + half)),
        LocalOperation::append(piece, Bytes(bytes.begin() + half, bytes.end()))};
  };
  Bytes short_page = page(3);
  short_page.pop_back();
  struct Row {
    const char* what;
    bool first_appended;   // the piece named page_digest(5001) is stored by appends
    bool second_appended;  // the one named page_digest(5002)
    Bytes first;           // their bytes; page(5001) / page(5002) are good
    Bytes second;
    std::optional<Digest> reported;
  };
  const Digest d1 = page_digest(5001);
  const Digest d2 = page_digest(5002);
  const std::vector<Row> rows{
      {"good on both paths", false, true, page(5001), page(5002), std::nullopt},
      {"bad, hashed at open", false, true, page(1), page(5002), d1},
      {"bad, read again", false, true, page(5001), page(2), d2},
      {"short, hashed at open", false, false, page(5001), short_page, d2},
      {"both bad, the first hashed at open", false, true, page(1), page(2), std::min(d1, d2)},
      {"both bad, the first read again", true, false, page(1), page(2), std::min(d1, d2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(root());
    {
      auto store = file_store();
      Seeder seeder(*store);
      // 200 good pieces put the bad ones in a later batch of the branch's
      // reads, whatever their names.
      std::vector<std::uint32_t> seeds(200);
      for (std::uint32_t i = 0; i < seeds.size(); ++i) seeds[i] = i + 10;
      seeder.branch(std::nullopt, {}, 0, 0, {}, seeds);
      for (const auto& [digest, bytes, by_appends] :
           {std::tuple(d1, row.first, row.first_appended),
            std::tuple(d2, row.second, row.second_appended)}) {
        seeder.group(by_appends ? appended(digest, bytes)
                                : std::vector<LocalOperation>{LocalOperation::put(
                                      branch_state::piece_name(digest), bytes)});
      }
      TDB_ASSERT_OK(store->close());
    }
    auto branch = open(options(512));
    if (!row.reported) {
      TDB_ASSERT_OK(branch);
      EXPECT_EQ(ok((*branch)->resident_piece_digests()).size(), 202u);
      EXPECT_LT(journal_->reads, 10u) << "pieces hashed at open are not read again";
      TDB_ASSERT_OK((*branch)->close());
      continue;
    }
    TDB_ASSERT_ERROR(branch, ErrorKind::Integrity,
                     "local piece bytes disagree with name: " + row.reported->text());
  }
}

TEST_F(ReopenTest, ARefusedOpenReleasesTheDirectory) {
  TDB_ASSERT_OK(ok(open(options()))->close());
  TDB_ASSERT_ERROR(open(options(64, SqliteEngineProfile::WalExclusiveV1, std::nullopt, "other")),
                   ErrorKind::IdentityRefused,
                   "durable identity mismatch for client_id: expected other, found client-a");
  // The owner lock went with the refused open's store.
  TDB_ASSERT_OK(open(options()));
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
