// The WAL capture through the transaction-capture interface captured
// execution drives: the slots' refusals, the bracket's recorded statements
// and outcomes, identifiers, and how `end` closes each kind of bracket.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "support/execution_observations.hpp"
#include "support/test_support.hpp"
#include "wal_capture_fixture.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

using TransactionCaptureTest = WalCaptureTest;

// Walks one capture through idle, open and closed. Idle calls that need a bracket are contract
// violations; once closed, the same calls report unavailable storage instead.
TEST_F(TransactionCaptureTest, SlotsRefuseOutsideABracketAndOnAClosedCaptureChangingNothing) {
  auto capture = attach();
  // Calls go through the interface that captured execution uses, while status and close come from
  // the concrete capture.
  TransactionCapture& slots = *capture;
  const std::string outside = "SQLite file traffic occurred outside a transaction";
  TDB_ASSERT_ERROR(slots.record(statement()), ErrorKind::ContractViolation, outside);
  TDB_ASSERT_ERROR(slots.record_checked(statement(), std::nullopt), ErrorKind::ContractViolation,
                   outside);
  TDB_ASSERT_ERROR(slots.complete_statement(StatementOutcome::physical_commit()),
                   ErrorKind::ContractViolation, outside);
  TDB_ASSERT_ERROR(slots.unrecord_last(statement()), ErrorKind::ContractViolation, outside);
  TDB_ASSERT_ERROR(slots.end(true), ErrorKind::ContractViolation, outside);
  // Unlike the other slots this one is accepted while idle, though it has no lasting effect, as
  // the status after `begin` shows.
  TDB_ASSERT_OK(slots.mark_rollback_only());

  TDB_ASSERT_OK(slots.begin());
  EXPECT_FALSE(capture->status().rollback_only) << "an idle mark does not reach the next bracket";
  // The refused second `begin` must leave the first bracket open.
  TDB_ASSERT_ERROR(slots.begin(), ErrorKind::ContractViolation,
                   "a transaction bracket is already active");
  EXPECT_TRUE(slots.active());

  // Closed with the bracket still open: closing succeeds and the bracket ends with it.
  TDB_ASSERT_OK(capture->close());
  const std::string closed = "WAL capture is closed";
  TDB_ASSERT_ERROR(slots.begin(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(slots.arm_transaction_id(txn("t")), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(slots.record(statement()), ErrorKind::StorageUnavailable, closed);
  // Accepted while idle but refused here, so being closed is checked ahead of the bracket's state.
  TDB_ASSERT_ERROR(slots.mark_rollback_only(), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(slots.end(false), ErrorKind::StorageUnavailable, closed);
  EXPECT_FALSE(slots.active());
  EXPECT_FALSE(slots.transaction_signaled());
  // These setters return nothing, so the check is simply that a closed capture tolerates them.
  slots.set_replay_guard(true);
  slots.set_rollback_observer(std::make_shared<std::atomic<bool>>(false));
}

// Two brackets cover the two rules: a checked statement cannot follow an unchecked one, and each
// checked statement must be completed before the next is recorded. Refused calls leave the count
// as it was.
TEST_F(TransactionCaptureTest, CheckedRecordingFollowsTheCollectorsRules) {
  auto capture = attach();
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->record(statement("INSERT INTO t VALUES (1)")));
  TDB_ASSERT_ERROR(capture->record_checked(statement(), std::nullopt), ErrorKind::ContractViolation,
                   "checked capture cannot follow legacy statements");
  EXPECT_EQ(capture->status().recorded_statements, 1u);
  TDB_ASSERT_OK(capture->end(false));

  TDB_ASSERT_OK(capture->begin());
  EXPECT_TRUE(capture->keeps_next_settings());
  TDB_ASSERT_OK(capture->record_checked_under(statement("a"), "note", {}));
  // Only the first checked statement's settings are the recipe's.
  EXPECT_FALSE(capture->keeps_next_settings());
  TDB_ASSERT_ERROR(capture->record_checked(statement("b"), std::nullopt),
                   ErrorKind::ContractViolation, "preceding statement is incomplete");
  EXPECT_EQ(capture->status().recorded_statements, 1u);
  // A physical commit is not a valid completion for this statement. The refusal leaves it
  // incomplete, so the observed outcome below can still complete it.
  TDB_ASSERT_ERROR(capture->complete_statement(StatementOutcome::physical_commit()),
                   ErrorKind::ContractViolation, "invalid statement completion");
  TDB_ASSERT_OK(capture->complete_statement(StatementOutcome::observed(test::stepped(0))));
  TDB_ASSERT_OK(capture->record_checked(statement("b"), std::nullopt));
  // Statement "b" was never completed, and rolling back is allowed all the same.
  TDB_ASSERT_OK(capture->end(false));
  EXPECT_TRUE(capture->keeps_next_settings()) << "the next bracket keeps its own";
}

// The statement must match in both SQL and bindings: with {1, 2} recorded, {1, 3} is refused and
// the entry stays. An empty recipe gives the same refusal.
TEST_F(TransactionCaptureTest, UnrecordLastRemovesOnlyTheExactLatestStatement) {
  auto capture = attach();
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_ERROR(capture->unrecord_last(statement()), ErrorKind::ContractViolation,
                   "failed statement is not the latest recipe entry");
  TDB_ASSERT_OK(capture->record(Statement{"UPDATE t SET x = ?", {1, 2}}));
  TDB_ASSERT_ERROR(capture->unrecord_last(Statement{"UPDATE t SET x = ?", {1, 3}}),
                   ErrorKind::ContractViolation, "failed statement is not the latest recipe entry");
  EXPECT_EQ(capture->status().recorded_statements, 1u);
  TDB_ASSERT_OK(capture->unrecord_last(Statement{"UPDATE t SET x = ?", {1, 2}}));
  EXPECT_EQ(capture->status().recorded_statements, 0u);
}

// An armed identifier belongs to the next bracket alone. If it survived a bracket without changes,
// a later unrelated transaction would be committed under the replayed identity.
TEST_F(TransactionCaptureTest, ArmingNeedsAnIdleUnarmedCaptureAndTheArmedIdentityIsDroppedByEnd) {
  auto capture = attach();
  WalFrameBuilder wal;
  const std::string refused = "replay transaction ID requires an idle unarmed capture";
  TDB_ASSERT_OK(capture->arm_transaction_id(txn("replayed")));
  TDB_ASSERT_ERROR(capture->arm_transaction_id(txn("other")), ErrorKind::ContractViolation,
                   refused);
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_ERROR(capture->arm_transaction_id(txn("other")), ErrorKind::ContractViolation,
                   refused);
  // A bracket that changes nothing drops the armed identifier.
  TDB_ASSERT_OK(capture->end(true));
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->record(statement()));
  TDB_ASSERT_OK(append(*capture, wal, frames(wal, {{1, 1}}, 1)));
  // Read after the frames are written and kept as a copy, to be compared with the pending commit
  // after the bracket has ended.
  const std::optional<std::string> drawn = capture->status().transaction_id;
  ASSERT_TRUE(drawn.has_value());
  EXPECT_NE(*drawn, "replayed");
  // A drawn identifier has 32 characters, while "replayed" has 8, so the two forms cannot be
  // confused.
  EXPECT_EQ(drawn->size(), 32u);
  for (char c : *drawn) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << *drawn;
  TDB_ASSERT_OK(capture->wal_sync());
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(ok(capture->pending_commits()).back().transaction_id().text(), *drawn);
}

// Sixteen random bytes give 32 characters. With that many bits, a repeat among 64 draws would
// point to a broken source rather than to chance.
TEST_F(TransactionCaptureTest, RandomIdentifiersAre32LowercaseHexCharacters) {
  SqliteRandomTransactionIds source;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const TransactionId id = ok(source.next_transaction_id());
    ASSERT_EQ(id.text().size(), 32u);
    for (char c : id.text()) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << id.str();
    seen.insert(id.str());
  }
  EXPECT_EQ(seen.size(), 64u);
  // Each byte becomes two digits, high half first, with leading zeros kept: 0x00 gives "00", 0x01
  // gives "01" and the final 0x9c gives "9c". Dropping a zero would shorten the text and shift
  // what follows.
  const std::array<std::uint8_t, 16> bytes{0x00, 0x01, 0xab, 0xff, 0x10, 0, 0, 0,
                                           0,    0,    0,    0,    0,    0, 0, 0x9c};
  EXPECT_EQ(ok(transaction_id_from_random(bytes)).str(), "0001abff10000000000000000000009c");
}

// Each case differs in what happens inside the bracket and in the outcome the engine then reports.
// A reported commit needs a valid sync if frames were written, and is refused for a rollback-only
// bracket; a rollback is accepted with unsynced frames.
TEST_F(TransactionCaptureTest, EndingATransactionBracketAsTheEngineReportsIt) {
  struct Case {
    const char* name;
    std::function<void(WalCapture&, WalFrameBuilder&)> run;
    bool committed;
    std::optional<std::string> message;
    // Whether the log keeps the frame after `end`; true just for the synced commit.
    bool keeps_frames;
  };
  const std::vector<Case> cases = {
      {"nothing written, committed", [](WalCapture&, WalFrameBuilder&) {}, true, std::nullopt,
       false},
      {"nothing written, rolled back", [](WalCapture&, WalFrameBuilder&) {}, false, std::nullopt,
       false},
      {"frames without sync, committed",
       [](WalCapture& c, WalFrameBuilder& wal) {
         ASSERT_TRUE(append(c, wal, frames(wal, {{1, 1}}, 1)));
       },
       true, "engine reported commit without a valid WAL sync", false},
      {"frames without sync, rolled back",
       [](WalCapture& c, WalFrameBuilder& wal) {
         ASSERT_TRUE(append(c, wal, frames(wal, {{1, 1}}, 1)));
       },
       false, std::nullopt, false},
      {"rollback-only, committed",
       [](WalCapture& c, WalFrameBuilder&) { ASSERT_TRUE(c.mark_rollback_only()); }, true,
       "rollback-only transaction cannot commit", false},
      {"synced, committed",
       [](WalCapture& c, WalFrameBuilder& wal) {
         ASSERT_TRUE(append(c, wal, frames(wal, {{1, 1}}, 1)));
         ASSERT_TRUE(c.wal_sync());
       },
       true, std::nullopt, true},
  };
  // Captures and frame builders are new for each case, but the database is shared, so ownership
  // left behind by one case would disturb the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = attach();
    WalFrameBuilder wal;
    TDB_ASSERT_OK(capture->begin());
    TDB_ASSERT_OK(capture->record(statement()));
    c.run(*capture, wal);
    // The result is held back because the checks below apply to refused endings too: even when
    // `end` returns an error, the bracket is closed and the database released.
    auto ended = capture->end(c.committed);
    if (c.message) {
      TDB_ASSERT_ERROR(ended, ErrorKind::ContractViolation, *c.message);
    } else {
      TDB_ASSERT_OK(ended);
    }
    const WalCaptureStatus status = capture->status();
    EXPECT_FALSE(status.bracket_active);
    // One frame was synced and committed, so the length reaches the offset where the next would
    // start. In the other cases it is 0, including those that wrote a frame without syncing it.
    EXPECT_EQ(status.wal_length, c.keeps_frames ? frame_offset(1) : 0u);
    EXPECT_EQ(database_->mutation_owner(), std::nullopt);
    TDB_ASSERT_OK(capture->close());
  }
}

// The reference count shows who holds the flag. The test's own pointer makes 1; setting the commit
// observer leaves it at 1, setting the rollback observer raises it to 2, and `end` brings it back
// to 1. A count still at 2 would mean the capture kept the observer beyond its bracket.
TEST_F(TransactionCaptureTest, TheCommitObserverIsReleasedAtOnceTheRollbackObserverAtTheEnd) {
  auto capture = attach();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  TDB_ASSERT_OK(capture->begin());
  capture->set_commit_observer(flag);
  EXPECT_EQ(flag.use_count(), 1);
  capture->set_rollback_observer(flag);
  EXPECT_EQ(flag.use_count(), 2);
  TDB_ASSERT_OK(capture->end(false));
  EXPECT_EQ(flag.use_count(), 1);
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
