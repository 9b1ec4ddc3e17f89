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
#include "runtime/owner/owner_handoffs.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_native.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/sparse_remote.hpp"
#include "runtime/remote/concurrency_policy.hpp"

namespace tessoradb::runtime::test_sparse_read {
namespace {

// The checksum runs twice on one connection and once more after the owner reopens. The first run
// has to fetch, the second has to find the pages held locally, and the third has to find them on
// disk.
TEST_P(SparseReadTest, AScanReadsEveryMissingPieceOnceAndAReopenedBranchReadsNone) {
  const SqliteRows expected = source_checksum(scratch_.path());
  {
    SparseConnection connection = ok(connect());
    EXPECT_EQ(ok(connection.sql->execute(kChecksum, SqliteBindings())), expected);
    // This repeat gives the at-most-once check below its force: if the first scan had returned
    // pages without keeping them, their keys would now stand at two GETs.
    EXPECT_EQ(ok(connection.sql->execute(kChecksum, SqliteBindings())), expected);
    // The bound is one rather than exactly one, because a base may hold pieces that the scan has
    // no need to read.
    for (const Digest& piece : chain_.pieces(0)) {
      EXPECT_LE(bucket_->calls(test::BucketOperation::Get, wire_records::piece_key(piece)->text()),
                1u)
          << piece.text();
    }
    EXPECT_GE(piece_gets(), std::uint64_t{kRows}) << "every row's page came from the bucket";
    // Reading directly needs no prefetch: its hooks answer none or succeed.
    auto status = wal() ? connection.wal->capture().prefetch_status()
                        : connection.rollback->capture().prefetch_status();
    // Two layers are checked: the call itself must succeed, and the optional inside it must be
    // empty because this connection was given no prefetching remote.
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value());
    TDB_ASSERT_OK(wal() ? connection.wal->capture().close_prefetch()
                        : connection.rollback->capture().close_prefetch());
    TDB_ASSERT_OK(connection.close());
  }
  // Residency is read through the branch's catalogue after the connection has closed, so it shows
  // what the branch kept and not what SQLite still had in its page cache.
  const auto state = ok(branch_catalogue::sparse_branch_state(access()));
  EXPECT_GE(state.resident_pieces.size(), std::size_t{kRows});

  reopen_owner();
  // The counters still hold the first scan's GETs. Without this reset the zero expected below
  // could not be told apart from them.
  bucket_->reset_counts();
  SparseConnection again = ok(connect());
  EXPECT_EQ(ok(again.sql->execute(kChecksum, SqliteBindings())), expected);
  EXPECT_EQ(piece_gets(), 0u) << "the reopened branch holds what was fetched";
  TDB_ASSERT_OK(again.close());
}

// Calls the resolution directly with hand-made read results, so each refusal can be provoked
// without SQLite. The order matters: the refusals run first, while the GET count is still zero,
// and the one successful fetch comes last because it changes the branch's residency.
TEST_P(SparseReadTest, TheResolutionServesOnlyPagesOfTheBase) {
  BranchAccess branch = access();
  SparseRemote remote(reader());
  const std::vector<Digest>& pieces = chain_.pieces(0);
  const std::uint64_t last = pieces.size() - 1;
  // Builds the error by which a local read reports a missing base page. It carries the page index
  // and the digest text, and the resolution checks both against the page the caller asked for.
  const auto required = [&](std::uint64_t index, const Digest& digest) -> Result<Bytes> {
    return std::unexpected(TessoraDbRuntimeError::remote_read_required(index, digest.text()));
  };
  // A well-formed digest that the base does not list, so it passes parsing and fails on the
  // comparison with the base.
  const Digest stranger = Digest::of(std::string_view("not a page of the base"));

  // `read` is the local outcome handed in and `index` is the page the caller wanted. They are kept
  // apart so that a case can make them disagree.
  struct Case {
    const char* name;
    Result<Bytes> read;
    std::uint64_t index;
    ErrorKind kind;
    const char* message;
  };
  // The first three errors contradict themselves or the call and count as internal failures;
  // "other index", for instance, names page 2 while page 1 was asked for. The last two are well
  // formed but do not match the base, which is an integrity failure. With a base of N pieces
  // `last` is N - 1, so "past the base" asks for index N.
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
    // Each case also runs without a remote and must give the same error, which shows that the
    // checks on identity and base come before the question of whether a fetch is possible.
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
  // Stop here if a value came back, since the next line reads the error.
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error(), required(1, pieces[1]).error());

  // With one it is fetched, and cached before it is returned.
  EXPECT_EQ(resolve_sparse_piece_access(branch, &remote, 1, required(1, pieces[1])), pages_[1]);
  // Both views must agree: the digest is listed as resident, and reading page 1 from the catalogue
  // yields the bytes without another resolution.
  EXPECT_TRUE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(pieces[1]));
  EXPECT_EQ(ok(branch_catalogue::read_piece(branch, 1)), pages_[1]);
}

// Index and digest both match the base here, so the local checks pass and the fetch is attempted.
// The revision still names the piece, so its absence is reported as Integrity and not as an
// ordinary Missing.
TEST_P(SparseReadTest, APieceTheBucketLostIsDamageWhileItsRevisionIsRetained) {
  BranchAccess branch = access();
  SparseRemote remote(reader());
  const Digest& lost = chain_.pieces(0)[1];
  // Removed from the underlying store after the fixture has published it, which leaves the
  // revision in place and takes away one of its pieces.
  TDB_ASSERT_OK(inner_->remove(wire_records::piece_key(lost).value()));
  TDB_ASSERT_ERROR(
      resolve_sparse_piece_access(
          branch, &remote, 1,
          std::unexpected(TessoraDbRuntimeError::remote_read_required(1, lost.text()))),
      ErrorKind::Integrity, "retained revision piece is missing");
  // The failed fetch must not mark the piece as held, or later reads would look for it locally.
  EXPECT_FALSE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(lost));
}

// A fetched page is cached before it is handed over. A store that cannot
// take it fails the read (no bytes are served that the branch would not
// hold) and keeps nothing of it; the store, unsure what the failed write
// left, takes nothing more until the branch is reopened, and the reopened
// branch fetches the page again and caches it. A scan over SQL meets the
// same failure rather than rows.
TEST_P(SparseReadTest, APageThatCannotBeCachedFailsTheReadAndIsFetchedAgainLater) {
  const Digest& piece = chain_.pieces(0)[1];
  const std::string key(wire_records::piece_key(piece)->text());
  const Result<Bytes> required =
      std::unexpected(TessoraDbRuntimeError::remote_read_required(1, piece.text()));
  {
    // The inner scope ends this branch access and its remote before the owner is reopened below.
    BranchAccess branch = access();
    SparseRemote remote(reader());
    // The fault stays on for each write until it is cleared, so a retry inside the store would not
    // get past it.
    faults_->inject(test::Fault::on(test::FaultOp::Write).with_errno(ENOSPC).always());
    const auto failed = resolve_sparse_piece_access(branch, &remote, 1, required);
    // Cleared before the second attempt on purpose: that refusal then comes from the state the
    // store is in, not from the injected error.
    faults_->clear();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::StorageFull) << failed.error().debug_string();
    EXPECT_FALSE(
        ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(piece));
    // The disk would accept writes again, yet the store still refuses, because it cannot tell what
    // the failed write left behind.
    TDB_ASSERT_ERROR(resolve_sparse_piece_access(branch, &remote, 1, required),
                     ErrorKind::StorageUnavailable,
                     "ambiguous local commit requires close and reopen");
  }
  // Two GETs for two attempts: the bytes are fetched before the store is asked to keep them, so
  // the refused second attempt also paid for a download.
  EXPECT_EQ(bucket_->calls(test::BucketOperation::Get, key), 2u);

  reopen_owner();
  BranchAccess branch = access();
  SparseRemote remote(reader());
  EXPECT_FALSE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(piece));
  EXPECT_EQ(resolve_sparse_piece_access(branch, &remote, 1, required), pages_[1]);
  EXPECT_TRUE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(piece));
  // The counter was not reset on reopening, so the two failed attempts plus this successful one
  // make three.
  EXPECT_EQ(bucket_->calls(test::BucketOperation::Get, key), 3u);

  // Page 1 is now resident but other pages are still missing, so the scan has to fetch and cache,
  // and runs into the write fault.
  SparseConnection connection = ok(connect());
  faults_->inject(test::Fault::on(test::FaultOp::Write).with_errno(ENOSPC).always());
  EXPECT_FALSE(connection.sql->execute(kChecksum, SqliteBindings()).has_value());
  faults_->clear();
  (void)connection.close();
}

// The truncated list still has the right digest for page 1, so checking the requested page alone
// would find nothing wrong. The mismatch shows when the whole list is compared with the revision:
// N entries in the revision against N - 1 recorded locally.
TEST_P(SparseReadTest, ABaseOneEntryShortDisagreesWithItsRevision) {
  // A second branch whose recorded base lost its last entry.
  test::ScratchDirectory other;
  auto store = FilesystemLocalStorage::open_with_threshold(
      other.path(), FilesystemLocalStorage::kDefaultCompactionThreshold);
  ASSERT_TRUE(store);
  auto opened = LocalBranch::open(std::move(*store), test_local_branch::options(256, GetParam()));
  ASSERT_TRUE(opened);
  // A copy, so shortening it leaves the fixture's chain as it was.
  std::vector<Digest> short_base = chain_.pieces(0);
  short_base.pop_back();
  // Installing the base succeeds: the shortened list is accepted locally, and the disagreement
  // comes to light when a remote read pins the revision.
  ASSERT_EQ((*opened)->install_base(revision_, short_base), true);
  // Ownership of the opened branch moves into the access, and `opened` must not be used after
  // this.
  BranchAccess branch = BranchAccess::owned(std::move(*opened));

  SparseRemote remote(reader());
  TDB_ASSERT_ERROR(
      resolve_sparse_piece_access(
          branch, &remote, 1,
          std::unexpected(TessoraDbRuntimeError::remote_read_required(1, short_base[1].text()))),
      ErrorKind::Integrity, "local base manifest disagrees with its authenticated remote revision");
  // The pin outlives the failed read, which is why an explicit rebind is needed to drop it.
  ASSERT_TRUE(remote.pinned_read()) << "the revision was pinned to be compared";
  TDB_ASSERT_OK(remote.rebind_access(branch));
  EXPECT_FALSE(remote.pinned_read()) << "a rebind forgets the pinned revision";
  TDB_ASSERT_OK(branch.close());
}

// Counts the owner's demand installs it was asked for; installs nothing.
struct CountingDemandSubmitter final : PrefetchDemandInstallSubmitter {
  // The count goes up before the refusal is decided, so refused requests are counted as well.
  Result<void> submit() override {
    ++submits;
    if (refuse) return fail(ErrorKind::Unavailable, "owner is busy");
    return {};
  }
  int submits = 0;
  // Tests flip this while the remote already holds the submitter, to change the answer to the next
  // request.
  bool refuse = false;
};

// Background batches are never sealed without a background policy.
struct NoInstaller final : PrefetchInstallSubmitter {
  Result<void> submit(SharedPrefetchInstallBatch, PrefetchInstallCallback) override {
    return fail(ErrorKind::InternalFailure, "no background install expected");
  }
};

// Adds a remote with prefetch state to the read fixture. Demanded pages are buffered there, and
// since the submitter merely counts requests, nothing reaches the branch until a test takes the
// batch and installs it itself. That makes each intermediate state observable.
class SparsePrefetchTest : public SparseReadTest {
 protected:
  // Builds the remote from the branch's state as it is at this moment. Pieces cached in the branch
  // afterwards are unknown to it until residency is handed over again. With `enter_foreground`
  // set, the remote starts inside the foreground, so a test may leave it straight away.
  std::shared_ptr<SparseRemote> prefetching(bool enter_foreground = false) {
    auto options = PrefetchOptions::defaults();
    // The defaults supply nothing but the memory budget; the first two arguments stay null and a
    // fixed concurrency policy of 4 is the one policy passed.
    auto statement_only =
        PrefetchOptions::create(nullptr, nullptr,
                                std::make_unique<FixedConcurrencyPolicy>(
                                    FixedConcurrencyPolicy::create(4).value()),
                                0, options.memory_budget_bytes(), 4, 256);
    EXPECT_TRUE(statement_only);
    const SparseBranchState state = ok(branch_catalogue::sparse_branch_state(access()));
    // The submitter is shared with the fixture, so a test can read its count and change its answer
    // while the remote is using it.
    return ok(SparseRemote::with_prefetch_state(reader(), state, std::move(*statement_only), 1,
                                                std::make_shared<NoInstaller>(), submitter_,
                                                enter_foreground));
  }

  std::shared_ptr<CountingDemandSubmitter> submitter_ = std::make_shared<CountingDemandSubmitter>();
};

// Follows demanded pages through their whole path: a scan fetches them into the buffer, a repeat
// is served from there, the batch is taken and installed in the branch, and the report goes back
// to the remote.
TEST_P(SparsePrefetchTest, DemandedPagesWaitInTheBufferAndServeTheStatementAgain) {
  const SqliteRows expected = source_checksum(scratch_.path());
  std::shared_ptr<SparseRemote> remote = prefetching();
  ASSERT_TRUE(remote->prefetch_bound());
  SparseConnection connection = ok(connect(remote));
  EXPECT_TRUE(wal() ? connection.wal->prefetch_enabled() : connection.rollback->prefetch_enabled());

  EXPECT_EQ(ok(connection.sql->execute(kChecksum, SqliteBindings())), expected);
  const std::uint64_t gets = piece_gets();
  EXPECT_GE(gets, std::uint64_t{kRows});
  // At least kRows pages arrived but one request was made. The first was accepted, and its mark
  // stays set until the batch is taken, which holds back further requests.
  EXPECT_EQ(submitter_->submits, 1) << "one installation asked for at a time";
  EXPECT_TRUE(remote->demand_buffer()->install_requested);
  EXPECT_GE(remote->demand_buffer()->size(), std::size_t{kRows});
  EXPECT_TRUE(ok(branch_catalogue::sparse_branch_state(access())).resident_pieces.empty())
      << "prefetched pages are installed by the owner, as a batch";

  EXPECT_EQ(ok(connection.sql->execute(kChecksum, SqliteBindings())), expected);
  EXPECT_EQ(piece_gets(), gets) << "the repeated statement was served from memory";
  auto status = wal() ? connection.wal->capture().prefetch_status()
                      : connection.rollback->capture().prefetch_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_value()) << "the runtime reports itself through the capture";

  // The owner's installation takes the buffered pages into the branch.
  BranchAccess installing = access();
  // Taking the batch also clears the request mark, as checked just below.
  auto batch = ok(remote->take_demand_batch());
  ASSERT_TRUE(batch);
  EXPECT_FALSE(remote->demand_buffer()->install_requested);
  // The generation goes into the installer together with the batch, so the installation is tied to
  // the remote state it was taken from.
  auto generation = ok(remote->install_generation());
  ASSERT_TRUE(generation);
  const PrefetchInstallReport report = ok(branch_access::install_prefetch_demand_batch(
      installing,
      PrefetchBatchInstaller{*generation, std::move(*batch)}));
  EXPECT_GE(report.cached_pages.size(), std::size_t{kRows});
  // The installer changes the branch; this step tells the remote what was cached. Both are needed
  // for the two to agree.
  TDB_ASSERT_OK(remote->apply_demand_install(report));
  TDB_ASSERT_OK(connection.close());
  TDB_ASSERT_OK(remote->close());
}

// Leaves the foreground three times: with an empty buffer, with a page but no accepted request,
// and with both. The last is the one that defers the exit. Each earlier exit is followed by a new
// entry, so the next exit starts from the same state.
TEST_P(SparsePrefetchTest, LeavingTheForegroundWaitsOnlyForARequestedInstallWithPages) {
  std::shared_ptr<SparseRemote> remote = prefetching(true);
  BranchAccess branch = access();
  const std::vector<Digest>& pieces = chain_.pieces(0);
  // Plays the part of a local read that missed: it raises the required error for the page's true
  // digest and lets the remote resolve it.
  const auto miss = [&](std::uint64_t index) {
    return resolve_sparse_piece_access(
        branch, remote.get(), index,
        std::unexpected(TessoraDbRuntimeError::remote_read_required(index, pieces[index].text())));
  };

  // Nothing buffered: the runtime leaves at once.
  TDB_ASSERT_OK(remote->leave_foreground());
  EXPECT_FALSE(remote->demand_buffer()->foreground_exit_deferred);
  TDB_ASSERT_OK(remote->enter_foreground());

  // A refused request leaves the page buffered and nothing requested.
  submitter_->refuse = true;
  // The owner's refusal does not fail the read; the page is still returned to the caller.
  EXPECT_EQ(miss(1), pages_[1]);
  EXPECT_FALSE(remote->demand_buffer()->install_requested);
  TDB_ASSERT_OK(remote->leave_foreground());
  EXPECT_FALSE(remote->demand_buffer()->foreground_exit_deferred) << "no install was asked for";
  TDB_ASSERT_OK(remote->enter_foreground());

  submitter_->refuse = false;
  // A new miss asks again, and this time the submitter accepts, so a request and buffered pages
  // exist together.
  EXPECT_EQ(miss(2), pages_[2]);
  EXPECT_TRUE(remote->demand_buffer()->install_requested);
  TDB_ASSERT_OK(remote->leave_foreground());
  EXPECT_TRUE(remote->demand_buffer()->foreground_exit_deferred) << "put off for the install";

  // A failed installation drops the pages and the mark.
  TDB_ASSERT_OK(remote->fail_demand_install());
  EXPECT_EQ(remote->demand_buffer()->size(), 0u);
  EXPECT_FALSE(remote->demand_buffer()->foreground_exit_deferred);

  // After close the remote reads directly, and the branch caches what it read.
  TDB_ASSERT_OK(remote->close());
  EXPECT_FALSE(remote->prefetch_bound());
  // Page 3 has not been read before in this test, so it cannot come from earlier buffering.
  EXPECT_EQ(miss(3), pages_[3]);
  EXPECT_TRUE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(pieces[3]));
}

// A stamp of 0 means the runtime holds no stamped residency. The expected course is 0, then
// `first` after a writing statement, `second` once piece 2 is cached, 0 again after an
// installation report, and `second` once more. The handoff counts show when the branch's thread
// had to be asked.
TEST_P(SparsePrefetchTest, AWritingStatementHandsOverResidencyOnlyWhenTheBasePiecesHeldChanged) {
  std::shared_ptr<SparseRemote> remote = prefetching();
  ASSERT_TRUE(remote->prefetch_bound());
  BranchAccess branch = access();
  const NativePrefetchRuntime& runtime = *remote->prefetch_runtime();
  EXPECT_EQ(ok(runtime.residency_stamp()), 0u) << "the binding's residency has no stamp";

  TDB_ASSERT_OK(remote->end_statement_access(branch, false));
  EXPECT_EQ(ok(runtime.residency_stamp()), 0u) << "a statement that wrote nothing reads none";
  // Jobs the end of a writing statement hands to the branch's thread.
  const auto jobs_to_end_writing = [&] {
    const std::uint64_t before = owner_handoffs();
    EXPECT_TRUE(remote->end_statement_access(branch, true).has_value());
    return owner_handoffs() - before;
  };
  EXPECT_EQ(jobs_to_end_writing(), 1u) << "the runtime holds no residency yet: the branch is asked";
  const std::uint64_t first = ok(runtime.residency_stamp());
  EXPECT_NE(first, 0u);
  EXPECT_EQ(jobs_to_end_writing(), 0u) << "unchanged: the published stamp answers";
  EXPECT_EQ(ok(runtime.residency_stamp()), first) << "unchanged: nothing handed over again";

  // Cached directly in the branch, behind the remote's back, so the stamp is the one sign that
  // residency changed.
  ASSERT_EQ(ok(branch_catalogue::cache_base_piece(branch, 2, pages_[2])), true);
  EXPECT_EQ(jobs_to_end_writing(), 1u) << "a changed residency is read from the branch";
  const std::uint64_t second = ok(runtime.residency_stamp());
  EXPECT_NE(second, first) << "a base piece arrived";
  EXPECT_EQ(jobs_to_end_writing(), 0u);

  // An installation report replaces the runtime's residency by other means:
  // the next writing statement hands the branch's over again.
  auto generation = ok(remote->install_generation());
  ASSERT_TRUE(generation);
  // A hand-made report with nothing cached but the current generation, enough to make the remote
  // replace its residency without touching the branch.
  PrefetchInstallReport report{std::set<Digest>{}, {}, {}, *generation,
                               PrefetchInstallOutcome::Installed};
  TDB_ASSERT_OK(remote->apply_demand_install(std::move(report)));
  EXPECT_EQ(ok(runtime.residency_stamp()), 0u);
  EXPECT_EQ(jobs_to_end_writing(), 1u);
  // The same value as before the report, because the pieces held by the branch have not changed
  // since piece 2 arrived.
  EXPECT_EQ(ok(runtime.residency_stamp()), second);

  // A closed branch publishes no stamp, so its refusal still reaches the
  // statement's end.
  TDB_ASSERT_OK(branch.call([](LocalBranch& held) { return held.close(); }));
  EXPECT_FALSE(remote->end_statement_access(branch, true));
  TDB_ASSERT_OK(remote->close());
}

// Failing to bind is not an error for the caller: the remote is still built and falls back to
// direct reads, which skip the buffer and cache in the branch at once.
TEST_P(SparsePrefetchTest, BindingWhileTheBucketIsUnavailableLeavesPrefetchUnbound) {
  // Fails the first GET alone. Binding uses it up, so the later page read succeeds.
  bucket_->fail_call(test::BucketOperation::Get, 1,
                     TessoraDbRuntimeError{ErrorKind::Unavailable, "bucket offline"});
  std::shared_ptr<SparseRemote> remote = prefetching();
  EXPECT_FALSE(remote->prefetch_bound());
  BranchAccess branch = access();
  const Digest& piece = chain_.pieces(0)[2];
  EXPECT_EQ(resolve_sparse_piece_access(
                branch, remote.get(), 2,
                std::unexpected(TessoraDbRuntimeError::remote_read_required(2, piece.text()))),
            pages_[2]);
  EXPECT_TRUE(ok(branch_catalogue::sparse_branch_state(branch)).resident_pieces.contains(piece))
      << "read directly, and cached";
  EXPECT_EQ(remote->demand_buffer()->size(), 0u);
  TDB_ASSERT_OK(remote->close());
}

// The derived fixture needs its own instantiation; GoogleTest does not carry over the one for
// SparseReadTest, nor rerun that suite's tests here.
INSTANTIATE_TEST_SUITE_P(BothProfiles, SparsePrefetchTest,
                         ::testing::Values(SqliteEngineProfile::WalExclusiveV1,
                                           SqliteEngineProfile::RollbackV1),
                         [](const auto& test_info) {
                           // Any profile other than WAL is named Rollback. A third value would
                           // need its own name, since names within an instantiation must be
                           // unique.
                           return test_info.param == SqliteEngineProfile::WalExclusiveV1
                                      ? std::string("Wal")
                                      : std::string("Rollback");
                         });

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
