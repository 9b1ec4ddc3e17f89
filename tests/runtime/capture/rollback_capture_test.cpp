// Rollback captures over a real branch (in-memory store, every group
// journaled), driven the way SQLite drives a DELETE-mode journal commit:
// journal written, main pages written, main file synced, journal
// invalidated, bracket ended.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/capture/rollback_capture/rollback_capture.hpp"
#include "support/execution_observations.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test_local_branch::kPiece;
using test_local_branch::ok;
using test_local_branch::page;

// The sync refuses a write bracket that has no recorded statement, so tests record this one when
// the SQL itself does not matter. The fixed default also lets them compare a commit's recipe with
// a second call.
Statement statement(std::string_view sql = "INSERT INTO t VALUES(1)") {
  return Statement{std::string(sql), {}};
}

// Page 0 of a database whose header states `pages` pages.
Bytes header_page(std::uint32_t pages, std::uint32_t seed = 7) {
  Bytes bytes = page(seed);
  // Sixteen bytes take in the 15 characters and the terminating NUL, which is part of the SQLite
  // header string.
  std::memcpy(bytes.data(), "SQLite format 3", 16);
  // The same big-endian counter goes to offsets 24 and 92. SQLite takes the page count at offset
  // 28 as valid only when the two agree, so changing one alone would make the stated size
  // meaningless.
  const std::array<std::uint8_t, 4> counter{0, 0, 0, 9};
  std::memcpy(bytes.data() + 24, counter.data(), 4);
  std::memcpy(bytes.data() + 92, counter.data(), 4);
  // Big-endian, as the SQLite header stores it: 2 pages become 0, 0, 0, 2 and 258 pages become 0,
  // 0, 1, 2.
  const std::array<std::uint8_t, 4> size{
      static_cast<std::uint8_t>(pages >> 24), static_cast<std::uint8_t>(pages >> 16),
      static_cast<std::uint8_t>(pages >> 8), static_cast<std::uint8_t>(pages)};
  std::memcpy(bytes.data() + 28, size.data(), 4);
  return bytes;
}

Bytes journal_header() {
  // Filler rather than a parsable header. It has to be non-zero, because zeros over the first 28
  // bytes count as the commit signal, and its 512 bytes put the next free journal offset at 512.
  Bytes bytes(512, 0xd9);
  return bytes;
}

class RollbackCaptureTest : public test_local_branch::MemoryBranchTest {
 protected:
  // Opens over the fixture's current store, so a second call in one test finds the commits the
  // first left there unless the test replaces store_ in between.
  std::unique_ptr<RollbackCapture> capture() {
    auto branch = open_ok(test_local_branch::options(64, SqliteEngineProfile::RollbackV1));
    auto opened = RollbackCapture::open(std::move(branch));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(opened.has_value()) << opened.error().debug_string();
    // Groups applied while opening are forgotten here, so a test that counts applied groups sees
    // only those of its own transaction.
    journal_->clear();
    return opened ? std::move(*opened) : nullptr;
  }

  // SQLite's steps up to the main-file sync: journal header, the pages, the
  // sync. `pages` maps index to the page's bytes.
  static void write_and_sync(RollbackCapture& capture,
                             const std::map<std::uint64_t, Bytes>& pages) {
    // Has to come before the main sync, which refuses written pages without a statement to explain
    // them.
    TDB_ASSERT_OK(capture.record(statement()));
    TDB_ASSERT_OK(capture.journal_write(0, journal_header()));
    TDB_ASSERT_OK(capture.journal_sync());
    // The map iterates in ascending page order, so page 0 with the header is written first when it
    // is present, and the file grows without gaps if the indexes are consecutive.
    for (const auto& [index, bytes] : pages) {
      TDB_ASSERT_OK(capture.main_write(index * kPiece, bytes));
    }
    // This sync is what prepares the commit. Whatever should prevent the preparation, such as an
    // observer or a rollback-only mark, must be set before this helper is called.
    TDB_ASSERT_OK(capture.main_sync());
  }

  // A whole committed transaction of `pages`.
  static void commit(RollbackCapture& capture, const std::map<std::uint64_t, Bytes>& pages) {
    TDB_ASSERT_OK(capture.begin());
    write_and_sync(capture, pages);
    // Deletion has to fall between the sync and the end: before the sync the writes are
    // unsynchronized and it is refused, and without it end(true) reports a missing invalidation.
    TDB_ASSERT_OK(capture.journal_delete());
    TDB_ASSERT_OK(capture.end(true));
  }
};

// Takes a two-page transaction through its stages: the sync stores a prepared commit, the journal
// deletion moves it to the outbox, and end clears the bracket's own state. Each stage is checked
// before the next call changes it.
TEST_F(RollbackCaptureTest, SyncPreparesAndJournalDeletionPromotesIntoTheOutbox) {
  auto rollback = capture();
  TDB_ASSERT_OK(rollback->begin());
  write_and_sync(*rollback, {{0, header_page(2)}, {1, page(1)}});
  // Prepared, not yet visible.
  EXPECT_EQ(journal_->applied_group_ids().size(), 1u);
  // Prepared and pending are separate places, and a commit moves from one to the other. Here it
  // must be in the first and not yet in the second.
  EXPECT_TRUE(ok(rollback->prepared_commit()).has_value());
  EXPECT_TRUE(ok(rollback->pending_commits()).empty());
  EXPECT_TRUE(rollback->status().prepared);

  TDB_ASSERT_OK(rollback->journal_delete());
  // Taken before end, which clears the transaction identifier. The outbox entry is compared with
  // this snapshot below.
  RollbackCaptureStatus status = rollback->status();
  EXPECT_TRUE(status.signalled);
  EXPECT_FALSE(status.prepared);
  EXPECT_EQ(status.journal_length, 0u);
  EXPECT_EQ(status.captured_commits, 1u);
  EXPECT_EQ(rollback->captured_commits(), 1u);
  EXPECT_FALSE(ok(rollback->prepared_commit()).has_value());
  const std::vector<LocalCommit> outbox = ok(rollback->pending_commits());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].profile(), CaptureProfile::Rollback);
  EXPECT_EQ(outbox[0].piece_count(), 2u);
  EXPECT_EQ(outbox[0].recipe().statements(), std::vector<Statement>{statement()});
  EXPECT_EQ(outbox[0].transaction_id().str(), *status.transaction_id);

  TDB_ASSERT_OK(rollback->end(true));
  status = rollback->status();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.transaction_id, std::nullopt);
  // Two pages were written and the header states two, so both ways of sizing the file agree.
  EXPECT_EQ(status.main_file_pages, 2u);
  // Served from the branch now.
  EXPECT_EQ(ok(rollback->main_read(kPiece, kPiece)), page(1));
  EXPECT_EQ(ok(rollback->main_file_size()), 2 * kPiece);
}

// A prepared commit is promoted by deleting the journal, truncating it to zero or zeroing 28 bytes
// at offset 0. Zeros at offset 512 or a truncation to 28 bytes leave it prepared, since the start
// of the journal has not been invalidated by zeroing or removal.
TEST_F(RollbackCaptureTest, EachFormOfJournalInvalidationIsTheCommitSignal) {
  struct Case {
    const char* name;
    std::function<Result<void>(RollbackCapture&)> invalidate;
    // One flag settles three expectations: a promoting event sets signalled, puts one commit in
    // the outbox and clears prepared, while any other event in the table does the reverse.
    bool promotes;
  };
  const std::vector<Case> cases = {
      {"deleted", [](RollbackCapture& c) { return c.journal_delete(); }, true},
      {"truncated to zero", [](RollbackCapture& c) { return c.journal_truncate(0); }, true},
      {"header zeroed at offset 0",
       [](RollbackCapture& c) { return c.journal_write(0, Bytes(28, 0)); }, true},
      {"zeros written elsewhere",
       [](RollbackCapture& c) { return c.journal_write(512, Bytes(28, 0)); }, false},
      {"truncated to a header", [](RollbackCapture& c) { return c.journal_truncate(28); }, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto rollback = capture();
    TDB_ASSERT_OK(rollback->begin());
    write_and_sync(*rollback, {{0, header_page(1)}});
    TDB_ASSERT_OK(row.invalidate(*rollback));
    EXPECT_EQ(rollback->status().signalled, row.promotes);
    EXPECT_EQ(ok(rollback->pending_commits()).size(), row.promotes ? 1u : 0u);
    EXPECT_EQ(rollback->status().prepared, !row.promotes);
    // Close also aborts the commit that the non-promoting rows leave prepared.
    TDB_ASSERT_OK(rollback->close());
    // A new store for the next row. With the old one the outbox would still hold this row's commit
    // and the expected count of 1 would be 2.
    store_ = std::make_shared<MemoryLocalStorage>();
  }
}

TEST_F(RollbackCaptureTest, AJournalShorterThanItsHeaderIsNoSignal) {
  auto rollback = capture();
  TDB_ASSERT_OK(rollback->begin());
  TDB_ASSERT_OK(rollback->record(statement()));
  TDB_ASSERT_OK(rollback->main_write(0, header_page(1)));
  TDB_ASSERT_OK(rollback->main_sync());
  // The journal is empty until now, so this makes it 20 bytes long, short of the 28 that count as
  // a zeroed header. All zeros at offset 0 are therefore not enough.
  TDB_ASSERT_OK(rollback->journal_write(0, Bytes(20, 0)));
  EXPECT_FALSE(rollback->status().signalled);
  // Bytes 10 to 19 exist and 20 to 29 lie past the end; the read still returns 20 bytes, with the
  // missing ones as zeros.
  EXPECT_EQ(ok(rollback->journal_read(10, 20)), Bytes(20, 0));
  // Once signalled, a zeroed header only empties the journal.
  TDB_ASSERT_OK(rollback->journal_delete());
  TDB_ASSERT_OK(rollback->journal_write(0, Bytes(28, 0)));
  EXPECT_EQ(rollback->status().journal_length, 0u);
  // Still one commit: the second invalidation in the same bracket must not promote again.
  EXPECT_EQ(ok(rollback->pending_commits()).size(), 1u);
}

TEST_F(RollbackCaptureTest, AMainWriteAfterTheSyncKeepsTheCommitPreparedUntilEndAbortsIt) {
  auto rollback = capture();
  TDB_ASSERT_OK(rollback->begin());
  write_and_sync(*rollback, {{0, header_page(1)}});
  // Seed 8 replaces the seed 7 image that the sync prepared, so the prepared commit no longer
  // matches the file.
  TDB_ASSERT_OK(rollback->main_write(0, header_page(1, 8)));
  // Promoting now would publish the seed 7 image while the file holds seed 8, so the deletion is
  // refused and the commit stays where it was.
  TDB_ASSERT_ERROR(rollback->journal_delete(), ErrorKind::ContractViolation,
                   "journal invalidation follows unsynchronized writes");
  EXPECT_TRUE(rollback->status().prepared);
  EXPECT_TRUE(ok(rollback->prepared_commit()).has_value());
  // Syncing again cannot make the changed commit durable.
  TDB_ASSERT_OK(rollback->main_sync());
  // The second sync succeeds as a call, but marks the bracket as one that can only be rolled back.
  // That is why the next truncation to zero raises no signal.
  EXPECT_TRUE(rollback->status().rollback_only);
  // No longer a signal: the journal is only emptied.
  TDB_ASSERT_OK(rollback->journal_truncate(0));
  EXPECT_FALSE(rollback->status().signalled);
  // The error does not leave the bracket open: end still aborts the prepared commit and goes
  // inactive, as the next three checks show.
  TDB_ASSERT_ERROR(rollback->end(true), ErrorKind::ContractViolation,
                   "engine reported commit without journal invalidation");
  EXPECT_FALSE(ok(rollback->prepared_commit()).has_value());
  EXPECT_TRUE(ok(rollback->pending_commits()).empty());
  EXPECT_FALSE(rollback->status().active);
}

TEST_F(RollbackCaptureTest, EndingTheBracketAbortsOrKeepsAsTheSignalDecides) {
  // Rolled back before the signal: aborted, nothing in the outbox.
  auto rollback = capture();
  TDB_ASSERT_OK(rollback->begin());
  write_and_sync(*rollback, {{0, header_page(1)}});
  TDB_ASSERT_OK(rollback->end(false));
  EXPECT_FALSE(ok(rollback->prepared_commit()).has_value());
  EXPECT_TRUE(ok(rollback->pending_commits()).empty());
  // The aborted page is gone from the file view too, which is back to its committed size of
  // nothing.
  EXPECT_EQ(ok(rollback->main_file_size()), 0u);

  // Rolled back after the signal: an error, and the commit stays durable.
  TDB_ASSERT_OK(rollback->begin());
  write_and_sync(*rollback, {{0, header_page(1)}});
  TDB_ASSERT_OK(rollback->journal_delete());
  // The signal outranks what the engine reports. End returns the contradiction as an error, closes
  // the bracket and leaves the promoted commit in the outbox.
  TDB_ASSERT_ERROR(rollback->end(false), ErrorKind::ContractViolation,
                   "engine reported rollback after durable commit signal");
  EXPECT_FALSE(rollback->active());
  EXPECT_EQ(ok(rollback->pending_commits()).size(), 1u);
  EXPECT_EQ(ok(rollback->main_file_size()), kPiece);

  // A bracket that changed nothing commits without a signal.
  TDB_ASSERT_OK(rollback->begin());
  TDB_ASSERT_OK(rollback->record(statement("SELECT 1")));
  TDB_ASSERT_OK(rollback->main_sync());
  // No page was written, so there is no generation to sync and the counter stays at zero. The
  // journal deletion then has nothing to promote.
  EXPECT_EQ(rollback->status().main_synced_generation, 0u);
  TDB_ASSERT_OK(rollback->journal_delete());
  EXPECT_FALSE(rollback->status().signalled);
  // Accepted without a signal because nothing is dirty; after a write the same call would be
  // refused.
  TDB_ASSERT_OK(rollback->end(true));

  // Closing with a prepared commit aborts it.
  TDB_ASSERT_OK(rollback->begin());
  // Seed 9 differs from the committed seed 7, so this is a real change waiting in the prepared
  // place when the capture closes.
  write_and_sync(*rollback, {{0, header_page(1, 9)}});
  EXPECT_TRUE(ok(rollback->prepared_commit()).has_value());
  TDB_ASSERT_OK(rollback->close());
  auto reopened = open_ok(test_local_branch::options(64, SqliteEngineProfile::RollbackV1));
  EXPECT_FALSE(ok(reopened->prepared_commit()).has_value());
  // The one entry is the commit of the second bracket, which survives the close and the reopening
  // on the same store.
  EXPECT_EQ(ok(reopened->pending_commits()).size(), 1u);
}

// Three ways to withhold approval lead to the same result: the sync succeeds without preparing,
// and the journal deletion empties the journal without a signal.
TEST_F(RollbackCaptureTest, UnapprovedCommitsPrepareNothingAndJournalEventsOnlyEmptyTheJournal) {
  struct Case {
    const char* name;
    std::function<void(RollbackCapture&)> disapprove;
  };
  const std::vector<Case> cases = {
      {"commit observer not set",
       [](RollbackCapture& c) {
         // With an observer set, its flag must read true for the sync to prepare. The tests that
         // set none are not held back by this check.
         c.set_commit_observer(std::make_shared<std::atomic<bool>>(false));
       }},
      {"rollback observed",
       [](RollbackCapture& c) {
         // The sense is opposite to the commit observer's: true here means a rollback was seen and
         // blocks preparation.
         c.set_rollback_observer(std::make_shared<std::atomic<bool>>(true));
       }},
      {"rollback-only", [](RollbackCapture& c) { (void)c.mark_rollback_only(); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto rollback = capture();
    TDB_ASSERT_OK(rollback->begin());
    // Must precede the sync, because the preparation decision is taken there.
    row.disapprove(*rollback);
    write_and_sync(*rollback, {{0, header_page(1)}});
    EXPECT_FALSE(rollback->status().prepared);
    EXPECT_FALSE(ok(rollback->prepared_commit()).has_value());
    TDB_ASSERT_OK(rollback->journal_delete());
    EXPECT_FALSE(rollback->status().signalled);
    EXPECT_EQ(rollback->status().journal_length, 0u);
    TDB_ASSERT_OK(rollback->end(false));
    TDB_ASSERT_OK(rollback->close());
    store_ = std::make_shared<MemoryLocalStorage>();
  }
}

TEST_F(RollbackCaptureTest, AnApprovedCommitObserverIsResetWhenTheBracketEnds) {
  auto rollback = capture();
  auto approved = std::make_shared<std::atomic<bool>>(true);
  TDB_ASSERT_OK(rollback->begin());
  rollback->set_commit_observer(approved);
  write_and_sync(*rollback, {{0, header_page(1)}});
  TDB_ASSERT_OK(rollback->journal_delete());
  TDB_ASSERT_OK(rollback->end(true));
  // End writes false into the shared flag, so the approval of one transaction cannot carry over to
  // the next one that uses the same observer.
  EXPECT_FALSE(approved->load());
  EXPECT_EQ(ok(rollback->pending_commits()).size(), 1u);
}

TEST_F(RollbackCaptureTest, TheGuardAndATakenBackStatementActAtPromotion) {
  // Replay guard: refused, the commit stays prepared.
  auto rollback = capture();
  TDB_ASSERT_OK(rollback->begin());
  write_and_sync(*rollback, {{0, header_page(1)}});
  // Set after the sync, when the commit is already prepared, so the refusal that follows can come
  // only from the check at promotion.
  rollback->set_replay_guard(true);
  TDB_ASSERT_ERROR(rollback->journal_delete(), ErrorKind::ContractViolation,
                   "replay prefix cannot publish");
  EXPECT_TRUE(rollback->status().prepared);
  // Aborts the commit the guard held back. Nothing here clears the guard, yet the deletion in the
  // next bracket is accepted, so it does not outlast its bracket.
  TDB_ASSERT_OK(rollback->end(false));

  // A statement taken back after preparation: promotion prepares again
  // with the recipe as it is now.
  TDB_ASSERT_OK(rollback->begin());
  TDB_ASSERT_OK(rollback->record_checked(statement("CREATE TABLE t(x)"), std::nullopt));
  TDB_ASSERT_OK(rollback->complete_statement(StatementOutcome::observed(test::stepped(0))));
  TDB_ASSERT_OK(rollback->record_checked(statement("INSERT INTO t VALUES(1)"), std::nullopt));
  TDB_ASSERT_OK(rollback->main_write(0, header_page(1)));
  TDB_ASSERT_OK(rollback->main_sync());
  // The commit prepared by the sync holds both statements, including the insert that is about to
  // be taken back.
  EXPECT_EQ(ok(rollback->prepared_commit())->recipe().statements().size(), 2u);
  // From here the prepared recipe is out of date. Promoting it unchanged would publish VALUES(1),
  // which the engine no longer stands by, in place of VALUES(2).
  TDB_ASSERT_OK(rollback->unrecord_last(statement("INSERT INTO t VALUES(1)")));
  TDB_ASSERT_OK(rollback->record_checked(statement("INSERT INTO t VALUES(2)"), std::nullopt));
  TDB_ASSERT_OK(rollback->journal_delete());
  const std::vector<LocalCommit> outbox = ok(rollback->pending_commits());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].recipe().statements(),
            (std::vector<Statement>{statement("CREATE TABLE t(x)"),
                                    statement("INSERT INTO t VALUES(2)")}));
}

TEST_F(RollbackCaptureTest, GrowingFillsGapsWithZeroPagesAndPartialReadsStopAtTheEnd) {
  auto rollback = capture();
  // These pages are not built by header_page, so the committed size here follows from the pages
  // written, not from a stated page count.
  commit(*rollback, {{0, page(1)}, {1, page(2)}});
  TDB_ASSERT_OK(rollback->begin());
  TDB_ASSERT_OK(rollback->record(statement()));
  // The file has pages 0 and 1, so writing index 5 makes it six pages long and fills indexes 2, 3
  // and 4 with zeros.
  TDB_ASSERT_OK(rollback->main_write(5 * kPiece, page(5)));
  EXPECT_EQ(rollback->status().main_file_pages, 6u);
  EXPECT_EQ(ok(rollback->main_file_size()), 6 * kPiece);
  EXPECT_EQ(ok(rollback->main_read(3 * kPiece, kPiece)), Bytes(kPiece, 0));
  EXPECT_EQ(ok(rollback->main_read(kPiece, kPiece)), page(2));
  TDB_ASSERT_OK(rollback->main_sync());
  TDB_ASSERT_OK(rollback->journal_delete());
  TDB_ASSERT_OK(rollback->end(true));
  // Read from the committed state, which shows that the filled pages went into the commit and were
  // not just an effect of reading a gap.
  EXPECT_EQ(ok(rollback->read_committed_piece(4)), Bytes(kPiece, 0));

  // A read across the end of a one-page file.
  TDB_ASSERT_OK(rollback->close());
  store_ = std::make_shared<MemoryLocalStorage>();
  auto other = capture();
  commit(*other, {{0, page(1)}});
  Bytes expected(100, 0);
  // A page is 65,536 bytes, so a read at 65,500 finds 36 real bytes; the other 64 of the 100 stay
  // zero.
  std::memcpy(expected.data(), page(1).data() + 65'500, 36);
  EXPECT_EQ(ok(other->main_read(65'500, 100)), expected);
}

TEST_F(RollbackCaptureTest, ACommitAcrossTheLockPageCarriesItsZeroImage) {
  auto branch = open_ok(test_local_branch::options(64, SqliteEngineProfile::RollbackV1));
  // The base ends at index 16,379, shortly before SQLite's lock page. With 65,536-byte pages that
  // page is index 16,384, the one starting at 1 GiB.
  const std::vector<Digest> base(16'380, test_local_branch::page_digest(1));
  (void)ok(branch->install_base(test_local_branch::revision('a'), base));
  auto rollback = ok(RollbackCapture::open(std::move(branch)));
  TDB_ASSERT_OK(rollback->begin());
  TDB_ASSERT_OK(rollback->record(statement()));
  // Indexes 16,380 to 16,384 are all skipped by this write. SQLite does not write the lock page
  // itself, so its zero image has to come from the gap filling, or the commit would lack a page.
  TDB_ASSERT_OK(rollback->main_write(16'385 * kPiece, page(3)));
  TDB_ASSERT_OK(rollback->main_sync());
  TDB_ASSERT_OK(rollback->journal_delete());
  TDB_ASSERT_OK(rollback->end(true));
  EXPECT_EQ(ok(rollback->main_file_size()), 16'386 * kPiece);
  EXPECT_EQ(ok(rollback->read_committed_piece(16'384)), Bytes(kPiece, 0));
  EXPECT_EQ(ok(rollback->read_committed_piece(16'385)), page(3));
}

TEST_F(RollbackCaptureTest, TheHeaderSizeDecidesTheCommittedSize) {
  auto rollback = capture();
  TDB_ASSERT_OK(rollback->begin());
  // Four pages are written but the header states two, so the prepared commit has two pieces and
  // the images of pages 2 and 3 are left out.
  write_and_sync(*rollback, {{0, header_page(2)}, {1, page(1)}, {2, page(2)}, {3, page(3)}});
  const auto prepared = ok(rollback->prepared_commit());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->piece_count(), 2u);
  EXPECT_EQ(prepared->after_images().size(), 2u);
  TDB_ASSERT_OK(rollback->end(false));

  TDB_ASSERT_OK(rollback->begin());
  TDB_ASSERT_OK(rollback->record(statement()));
  // The previous bracket was rolled back, so the file is this single page while its header claims
  // three. There is nothing to commit for the other two, and the sync refuses.
  TDB_ASSERT_OK(rollback->main_write(0, header_page(3)));
  TDB_ASSERT_ERROR(rollback->main_sync(), ErrorKind::ContractViolation,
                   "database header size exceeds the written main file");
  EXPECT_FALSE(rollback->status().prepared);
}

TEST_F(RollbackCaptureTest, TruncationShrinksGrowsAndIsFrozenAfterTheSignal) {
  auto rollback = capture();
  commit(*rollback, {{0, page(1)}, {1, page(2)}, {2, page(3)}});
  TDB_ASSERT_OK(rollback->begin());
  TDB_ASSERT_OK(rollback->record(statement()));
  TDB_ASSERT_OK(rollback->journal_write(0, journal_header()));
  // Shrinking syncs: the commit is prepared at once.
  TDB_ASSERT_OK(rollback->main_truncate(kPiece));
  EXPECT_TRUE(rollback->status().prepared);
  EXPECT_EQ(ok(rollback->prepared_commit())->piece_count(), 1u);
  TDB_ASSERT_OK(rollback->journal_delete());
  // The file already has this size, so the call changes nothing and is allowed after the signal.
  // The two calls after it would alter a commit that is already durable.
  TDB_ASSERT_OK(rollback->main_truncate(kPiece));
  TDB_ASSERT_ERROR(rollback->main_truncate(2 * kPiece), ErrorKind::ContractViolation,
                   "main size change follows the durable commit signal");
  TDB_ASSERT_ERROR(rollback->main_write(0, page(4)), ErrorKind::ContractViolation,
                   "main write follows the durable commit signal");
  TDB_ASSERT_OK(rollback->end(true));
  EXPECT_EQ(ok(rollback->main_file_size()), kPiece);

  // Growing by truncation adds zero pages.
  TDB_ASSERT_OK(rollback->begin());
  // From one page to three, so index 2 is new and reads as zeros. Unlike shrinking, growing does
  // not prepare anything by itself.
  TDB_ASSERT_OK(rollback->main_truncate(3 * kPiece));
  EXPECT_EQ(ok(rollback->main_read(2 * kPiece, kPiece)), Bytes(kPiece, 0));
  EXPECT_FALSE(rollback->status().prepared);
}

TEST_F(RollbackCaptureTest, RefusalsComeBeforeAnyChange) {
  auto rollback = capture();
  // A complete page, so the calls that use it cannot be refused for the length of their data.
  const Bytes one = page(1);
  struct Case {
    const char* name;
    std::function<Result<void>(RollbackCapture&)> call;
    ErrorKind kind;
    const char* message;
  };
  constexpr auto outside = "SQLite file traffic occurred outside a transaction";
  const std::vector<Case> idle = {
      {"main write", [&](RollbackCapture& c) { return c.main_write(0, one); },
       ErrorKind::ContractViolation, outside},
      {"main truncate", [](RollbackCapture& c) { return c.main_truncate(0); },
       ErrorKind::ContractViolation, outside},
      {"main sync", [](RollbackCapture& c) { return c.main_sync(); }, ErrorKind::ContractViolation,
       outside},
      {"journal size",
       [](RollbackCapture& c) -> Result<void> {
         // The table needs a Result without a value, so the size is dropped and just the error is
         // passed on.
         if (auto size = c.journal_file_size(); !size) return std::unexpected(size.error());
         return {};
       },
       ErrorKind::ContractViolation, outside},
      {"journal delete", [](RollbackCapture& c) { return c.journal_delete(); },
       ErrorKind::ContractViolation, outside},
  };
  for (const Case& row : idle) {
    SCOPED_TRACE(row.name);
    TDB_ASSERT_ERROR(row.call(*rollback), row.kind, row.message);
  }

  TDB_ASSERT_OK(rollback->begin());
  // With a bracket open, these calls get past the check for one and are refused for their own
  // arguments or, for the last, for the bracket itself.
  const std::vector<Case> active = {
      {"unaligned write", [&](RollbackCapture& c) { return c.main_write(512, one); },
       ErrorKind::ContractViolation, "main xWrite offset is not page aligned"},
      {"short write", [](RollbackCapture& c) { return c.main_write(0, Bytes(4096, 1)); },
       ErrorKind::ContractViolation, "main xWrite must replace exactly one complete page"},
      {"unaligned truncate", [](RollbackCapture& c) { return c.main_truncate(100); },
       ErrorKind::ContractViolation, "main xTruncate size is not page aligned"},
      {"journal past 2^64",
       [](RollbackCapture& c) { return c.journal_write(~std::uint64_t{0} - 2, Bytes(8, 1)); },
       ErrorKind::ContractViolation, "journal write is too large"},
      {"begin again", [](RollbackCapture& c) { return c.begin(); }, ErrorKind::ContractViolation,
       "a transaction bracket is already active"},
  };
  for (const Case& row : active) {
    SCOPED_TRACE(row.name);
    TDB_ASSERT_ERROR(row.call(*rollback), row.kind, row.message);
  }
  // Taken after all the refusals: no identifier was drawn, no page became dirty and the journal
  // did not grow, so a refused call leaves nothing to undo.
  RollbackCaptureStatus status = rollback->status();
  EXPECT_EQ(status.transaction_id, std::nullopt);
  EXPECT_EQ(status.dirty_generation, 0u);
  EXPECT_EQ(status.journal_length, 0u);

  // A write without a statement reaches the sync and is refused there.
  TDB_ASSERT_OK(rollback->main_write(0, header_page(1)));
  TDB_ASSERT_ERROR(rollback->main_sync(), ErrorKind::ContractViolation,
                   "write transaction has no recorded statement");

  // Switched on inside an open bracket with a page already written, which shows that the check is
  // made at each of these calls and not just at begin.
  rollback->set_exact_revision(true);
  TDB_ASSERT_ERROR(rollback->journal_sync(), ErrorKind::ReadOnlyRevision,
                   "exact-revision session cannot write the main database");
  TDB_ASSERT_ERROR(rollback->main_write(0, one), ErrorKind::ReadOnlyRevision,
                   "exact-revision session cannot write the main database");
  rollback->set_exact_revision(false);

  TDB_ASSERT_OK(rollback->close());
  // Closing twice is allowed, so an owner can close without first asking whether it has been done.
  TDB_ASSERT_OK(rollback->close());
  TDB_ASSERT_ERROR(rollback->main_file_size(), ErrorKind::StorageUnavailable,
                   "rollback capture is closed");
  TDB_ASSERT_ERROR(rollback->begin(), ErrorKind::StorageUnavailable, "rollback capture is closed");
  EXPECT_FALSE(rollback->active());
}

TEST_F(RollbackCaptureTest, OpeningDropsTheLegacyJournalAndRefusesAClosedBranch) {
  {
    auto branch = open_ok(test_local_branch::options(64, SqliteEngineProfile::RollbackV1));
    (void)ok(LocalBranchTestPeer::store_auxiliary(
        *branch, test_local_branch::name("vfs/rollback-journal"), Bytes{1}));
    // Closed so that capture() can open the same store again and find the leftover entry.
    TDB_ASSERT_OK(branch->close());
  }
  auto rollback = capture();
  EXPECT_FALSE(stored("vfs/rollback-journal").has_value());
  TDB_ASSERT_OK(rollback->close());

  auto branch = open_ok(test_local_branch::options(64, SqliteEngineProfile::RollbackV1));
  TDB_ASSERT_OK(branch->close());
  // Refused at open, so no capture is handed out over a branch that can no longer store anything.
  TDB_ASSERT_ERROR(RollbackCapture::open(std::move(branch)), ErrorKind::StorageUnavailable,
                   "local branch is closed");
}

TEST_F(RollbackCaptureTest, AnArmedIdentifierNamesTheCommitAndIsDroppedByEnd) {
  auto rollback = capture();
  const TransactionId armed = *TransactionId::parse(std::string_view("replayed-1"));
  TDB_ASSERT_OK(rollback->arm_transaction_id(armed));
  // Arming is refused while an identifier is waiting, even when it is the same one.
  TDB_ASSERT_ERROR(rollback->arm_transaction_id(armed), ErrorKind::ContractViolation,
                   "replay transaction ID requires an idle unarmed capture");
  commit(*rollback, {{0, header_page(1)}});
  EXPECT_EQ(ok(rollback->pending_commits()).at(0).transaction_id(), armed);
  // Accepted again because the commit above used up the first arming and its bracket has ended.
  TDB_ASSERT_OK(rollback->arm_transaction_id(armed));
  TDB_ASSERT_OK(rollback->begin());
  // This bracket wrote nothing, so the identifier was not used; end drops it all the same, and it
  // cannot name a later, unrelated transaction.
  TDB_ASSERT_OK(rollback->end(true));
  // Dropped: a new transaction draws its own identifier.
  TDB_ASSERT_OK(rollback->begin());
  // The first write gives the bracket its identifier, so the status has one to compare before any
  // sync.
  TDB_ASSERT_OK(rollback->main_write(0, header_page(1, 3)));
  EXPECT_NE(rollback->status().transaction_id, armed.str());
}

}  // namespace
}  // namespace tessoradb::runtime
