// The outbox checkpoint: a close leaves every pending commit but its recipe
// in one value, and the next open takes the outbox from it without reading
// the records, as long as it still describes them. A checkpoint that is
// damaged or stale is ignored and the records decide; the records the open
// did not read are checked afterwards, and a damaged one is reported, never
// used.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "branch_test_peer.hpp"
#include "commit_request_fixture.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using test::Fault;
using test::FaultOp;

LocalName checkpoint_test_record(std::uint64_t sequence, std::string_view transaction_id) {
  return branch_state::transaction_record_name(branch_state::kOutboxPrefix, sequence,
                                               txn(transaction_id));
}

const std::string kCheckpointRecord(branch_state::kOutboxCheckpointName);

class OutboxCheckpointTest : public OutboxBranchTest {
 protected:
  std::unique_ptr<LocalBranch> reopen(std::unique_ptr<LocalBranch> branch) {
    EXPECT_TRUE(branch->close().has_value());
    return open_ok(options(64));
  }
  std::vector<TransactionId> ids(std::uint32_t count) {
    std::vector<TransactionId> made;
    for (std::uint32_t k = 0; k < count; ++k) made.push_back(txn("t" + std::to_string(k)));
    return made;
  }
  // The commits the stored checkpoint holds, or none when there is none or
  // it does not decode.
  std::optional<std::vector<TransactionId>> checkpointed() {
    auto bytes = stored(kCheckpointRecord);
    if (!bytes) return std::nullopt;
    auto checkpoint = local_branch::decode_outbox_checkpoint(*bytes);
    if (!checkpoint) return std::nullopt;
    std::vector<TransactionId> held;
    for (const LocalCommit& commit : checkpoint->commits.commits()) {
      held.push_back(commit.transaction_id());
    }
    return held;
  }
  // The names of the stored checkpoint segments, in order.
  std::vector<std::string> segments() {
    auto names = store_->list(
        LocalPrefix::parse(branch_state::kOutboxCheckpointSegmentPrefix).value());
    EXPECT_TRUE(names.has_value());
    std::vector<std::string> texts;
    for (const LocalName& each : names.value_or(std::vector<LocalName>{})) {
      texts.push_back(each.str());
    }
    return texts;
  }
  static std::string segment(std::uint64_t first) {
    return local_branch::outbox_checkpoint_segment_name(first).str();
  }
  // The records of t`k` and of every commit after it turn to garbage: an
  // open that read one of them would refuse.
  void garble_from(std::uint32_t k, std::uint32_t end) {
    std::vector<LocalOperation> garbled;
    for (; k < end; ++k) {
      garbled.push_back(LocalOperation::put(
          checkpoint_test_record(k, "t" + std::to_string(k)), Bytes{'{', 'x'}));
    }
    seeder().group(garbled);
  }
};

TEST_F(OutboxCheckpointTest, CheckpointRoundTripsAndRefusesDamage) {
  auto branch = branch_with(3);
  const std::vector<LocalCommit> pending = ok(branch->pending_commits());
  std::vector<LocalCommit> bare;
  local_branch::PendingEntries entries;
  for (const LocalCommit& commit : pending) {
    bare.push_back(commit.without_recipe());
    entries.push_back(commit);
  }
  const Bytes bytes = local_branch::encode_outbox_checkpoint(revision('r'), entries);
  const auto decoded = local_branch::decode_outbox_checkpoint(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->base_revision, std::optional<Digest>(revision('r')));
  EXPECT_EQ(decoded->commits.commits(), bare);

  // Every byte flipped and every length cut is refused, never misread.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    Bytes flipped = bytes;
    flipped[at] ^= 0x20;
    EXPECT_FALSE(local_branch::decode_outbox_checkpoint(flipped).has_value()) << at;
    EXPECT_FALSE(local_branch::decode_outbox_checkpoint(
                     std::span<const std::uint8_t>(bytes).first(at))
                     .has_value())
        << at;
  }
}

TEST_F(OutboxCheckpointTest, AStoreWithoutCheckpointOpensFromItsRecordsAndGainsOneAtClose) {
  auto branch = branch_with(5);
  ASSERT_TRUE(branch->close().has_value());
  ASSERT_EQ(checkpointed(), ids(5));
  // As a build that knows no checkpoint leaves a store.
  seeder().group({LocalOperation::remove(name(kCheckpointRecord))});

  branch = open_ok(options(64));
  EXPECT_TRUE(journal_->groups.empty()) << "an open writes no checkpoint";
  EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(5));
  EXPECT_EQ(checkpointed(), std::nullopt);
  append(*branch, 5);
  ASSERT_TRUE(branch->close().has_value());
  EXPECT_EQ(checkpointed(), ids(6));

  // An emptied outbox leaves no checkpoint behind.
  branch = open_ok(options(64));
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  ASSERT_TRUE(frozen);
  ASSERT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('s')), true);
  ASSERT_TRUE(branch->close().has_value());
  EXPECT_EQ(stored(kCheckpointRecord), std::nullopt);
  branch = open_ok(options(64));
  EXPECT_EQ(ok(branch->pending_commit_count()), 0u);
}

TEST_F(OutboxCheckpointTest, AnOpenFromTheCheckpointDecodesNoRecordAndTheCheckReportsDamage) {
  auto branch = branch_with(6);
  const std::vector<LocalCommit> appended = ok(branch->pending_commits());
  ASSERT_TRUE(branch->close().has_value());
  // Records 1 and 4 turn to garbage. An open that read them would refuse.
  const Bytes garbage{'{', 'x'};
  seeder().group({LocalOperation::put(checkpoint_test_record(1, "t1"), garbage),
                  LocalOperation::put(checkpoint_test_record(4, "t4"), garbage)});

  branch = open_ok(options(64));
  EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(6));
  EXPECT_EQ(ok(branch->current_piece_digests())->size(), 2u);
  EXPECT_EQ(ok(branch->status()).damaged_pending_record, std::nullopt);

  // A reader of a damaged record refuses it by name; nothing is written and
  // local commits go on.
  const std::string damaged = checkpoint_test_record(1, "t1").str();
  const auto refused = branch->pending_commits();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Integrity);
  EXPECT_TRUE(refused.error().message().starts_with(damaged + ": ")) << refused.error().message();
  EXPECT_FALSE(branch->freeze_prefix().has_value());
  append(*branch, 6);

  // The check reads the records the open took on trust, a few at a time,
  // and reports the first damaged one without failing.
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 2), Result<bool>(false));
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 2), Result<bool>(false));
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 100), Result<bool>(true));
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 100), Result<bool>(true));
  const auto report = ok(branch->status()).damaged_pending_record;
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with(damaged + ": ")) << *report;
  EXPECT_EQ(ok(branch->pending_commit_count()), 7u);

  // Intact records are read back exactly as appended.
  seeder().group(
      {LocalOperation::put(checkpoint_test_record(1, "t1"), commit::encode_local_commit(appended[1]).value()),
       LocalOperation::put(checkpoint_test_record(4, "t4"), commit::encode_local_commit(appended[4]).value())});
  const std::vector<LocalCommit> pending = ok(branch->pending_commits());
  ASSERT_EQ(pending.size(), 7u);
  for (std::size_t k = 0; k < appended.size(); ++k) EXPECT_EQ(pending[k], appended[k]) << k;
}

TEST_F(OutboxCheckpointTest, AFreezeThatReadTheRecordsLeavesTheCheckNothingToReadAgain) {
  auto branch = branch_with(6);
  ASSERT_TRUE(branch->close().has_value());
  branch = open_ok(options(64));
  append(*branch, 6);

  // A freeze reads every record it publishes, trusted ones included; the
  // check has nothing left, and a record garbled after the read is the
  // frozen job's business, not a second report.
  ASSERT_EQ(ok(branch->freeze_prefix())->snapshot.commits.size(), 7u);
  seeder().group({LocalOperation::put(checkpoint_test_record(2, "t2"), Bytes{'{', 'x'})});
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 1), Result<bool>(true));
  EXPECT_EQ(ok(branch->status()).damaged_pending_record, std::nullopt);
}

TEST_F(OutboxCheckpointTest, AFreezeRefusedByADamagedRecordLeavesTheCheckToReportIt) {
  auto branch = branch_with(6);
  ASSERT_TRUE(branch->close().has_value());
  seeder().group({LocalOperation::put(checkpoint_test_record(3, "t3"), Bytes{'{', 'x'})});
  branch = open_ok(options(64));

  EXPECT_FALSE(branch->freeze_prefix().has_value());
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 100), Result<bool>(true));
  const auto report = ok(branch->status()).damaged_pending_record;
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with(checkpoint_test_record(3, "t3").str() + ": ")) << *report;
}

TEST_F(OutboxCheckpointTest, AStaleOrDamagedCheckpointIsIgnoredAndWrittenAgain) {
  struct Case {
    const char* what;
    // Changes the stored state after a close that wrote a checkpoint of
    // t0..t3 on base 'r'; the transaction ids the outbox holds after.
    std::function<std::vector<std::string>()> change;
  };
  const Case cases[] = {
      {"damaged",
       [this] {
         Bytes bytes = *stored(kCheckpointRecord);
         bytes[bytes.size() / 2] ^= 1;
         seeder().group({LocalOperation::put(name(kCheckpointRecord), bytes)});
         return std::vector<std::string>{"t0", "t1", "t2", "t3"};
       }},
      {"cut short",
       [this] {
         Bytes bytes = *stored(kCheckpointRecord);
         bytes.resize(bytes.size() - 1);
         seeder().group({LocalOperation::put(name(kCheckpointRecord), bytes)});
         return std::vector<std::string>{"t0", "t1", "t2", "t3"};
       }},
      {"commits appended after it by a build without checkpoints",
       [this] {
         auto branch = open_ok(options(64));
         // Seeded as that build writes them: record and clock in one group.
         append(*branch, 4);
         append(*branch, 5);
         Bytes bytes = *stored(kCheckpointRecord);
         EXPECT_TRUE(branch->close().has_value());
         seeder().group({LocalOperation::put(name(kCheckpointRecord), bytes)});
         return std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5"};
       }},
      {"published, then more commits, by a build without checkpoints",
       [this] {
         Bytes bytes = *stored(kCheckpointRecord);
         auto branch = open_ok(options(64));
         const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
         EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('s')), true);
         append(*branch, 4);
         append(*branch, 5);
         EXPECT_TRUE(branch->close().has_value());
         seeder().group({LocalOperation::put(name(kCheckpointRecord), bytes)});
         return std::vector<std::string>{"t4", "t5"};
       }},
      {"the records rewritten by a rebase",
       [this] {
         Bytes bytes = *stored(kCheckpointRecord);
         // The base moves and the outbox empties; two later commits take
         // the next sequences.
         seeder().group(
             {LocalOperation::remove(checkpoint_test_record(0, "t0")),
              LocalOperation::remove(checkpoint_test_record(1, "t1")),
              LocalOperation::remove(checkpoint_test_record(2, "t2")),
              LocalOperation::remove(checkpoint_test_record(3, "t3")),
              Seeder::put(branch_state::kBaseName,
                          branch_state::base_bytes(revision('s'), page_digests({1, 2})))});
         auto branch = open_ok(options(64));
         append(*branch, 8);
         EXPECT_TRUE(branch->close().has_value());
         seeder().group({LocalOperation::put(name(kCheckpointRecord), bytes)});
         return std::vector<std::string>{"t8"};
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = branch_with(4);
    ASSERT_TRUE(branch->close().has_value());
    ASSERT_EQ(checkpointed(), ids(4));
    const std::vector<std::string> expected = each.change();

    branch = open_ok(options(64));
    std::vector<TransactionId> expected_ids;
    for (const std::string& id : expected) expected_ids.push_back(txn(id));
    EXPECT_EQ(ok(branch->pending_transaction_ids()), expected_ids);
    // What the open took in agrees with the records, recipes and all.
    EXPECT_EQ(ok(branch->pending_commits()).size(), expected.size());
    EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 100), Result<bool>(true));
    EXPECT_EQ(ok(branch->status()).damaged_pending_record, std::nullopt);
    ASSERT_TRUE(branch->close().has_value());
    EXPECT_EQ(checkpointed(), std::optional(expected_ids)) << "written again at close";
  }
}

TEST_F(OutboxCheckpointTest, ACloseWritesWhatItsSessionAppendedAsASegment) {
  auto branch = branch_with(12);
  ASSERT_TRUE(branch->close().has_value());
  const Bytes whole = *stored(kCheckpointRecord);

  // Each session's commits go in a segment of their own; the checkpoint is
  // left alone, and an open reads none of the records.
  branch = open_ok(options(64));
  append(*branch, 12);
  append(*branch, 13);
  ASSERT_TRUE(branch->close().has_value());
  EXPECT_EQ(stored(kCheckpointRecord), whole);
  EXPECT_EQ(segments(), std::vector<std::string>{segment(12)});
  branch = open_ok(options(64));
  append(*branch, 14);
  ASSERT_TRUE(branch->close().has_value());
  EXPECT_EQ(segments(), (std::vector<std::string>{segment(12), segment(14)}));
  garble_from(0, 15);
  branch = open_ok(options(64));
  EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(15));
  // A close without a new commit writes nothing.
  journal_->clear();
  ASSERT_TRUE(branch->close().has_value());
  EXPECT_TRUE(journal_->groups.empty());

  // Once the segments would hold more than a quarter of what the checkpoint
  // covers, the whole checkpoint is written again and they go.
  store_ = std::make_shared<MemoryLocalStorage>();
  branch = branch_with(12);
  ASSERT_TRUE(branch->close().has_value());
  for (std::uint32_t k = 12; k < 16; ++k) {
    branch = open_ok(options(64));
    append(*branch, k);
    ASSERT_TRUE(branch->close().has_value());
    EXPECT_EQ(segments().size(), k < 15 ? k - 11 : 0) << k;
  }
  EXPECT_EQ(checkpointed(), ids(16));
  branch = open_ok(options(64));
  EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(16));
}

TEST_F(OutboxCheckpointTest, ALongOutboxIsCheckpointedInPiecesThatAnOpenTakesAsOne) {
  const local_branch::testing::CheckpointPieceCommits pieces(4);
  // The checkpoint and its segments in order, each decoded, checked to hold
  // at most a piece and to start where the one before ended.
  const auto chained = [&]() -> std::vector<LocalCommit> {
    std::vector<LocalCommit> held;
    std::vector<std::string> names{kCheckpointRecord};
    for (const std::string& each : segments()) names.push_back(each);
    for (const std::string& each : names) {
      auto piece = local_branch::decode_outbox_checkpoint(stored(each).value());
      EXPECT_TRUE(piece.has_value()) << each;
      if (!piece) return {};
      EXPECT_LE(piece->commits.size(), 4u) << each;
      EXPECT_EQ(piece->commits.first_sequence(), held.size()) << each;
      for (const LocalCommit& commit : piece->commits.commits()) held.push_back(commit);
    }
    return held;
  };
  struct Case {
    std::uint32_t commits;
    std::vector<std::uint64_t> segment_starts;
  };
  // Around every piece edge; and more segments than an open decodes in
  // one batch.
  for (const Case& c : {Case{3, {}}, Case{4, {}}, Case{5, {4}}, Case{8, {4}}, Case{9, {4, 8}},
                        Case{13, {4, 8, 12}}, Case{41, {4, 8, 12, 16, 20, 24, 28, 32, 36, 40}}}) {
    SCOPED_TRACE(c.commits);
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = branch_with(c.commits);
    std::vector<LocalCommit> bare;
    for (const LocalCommit& commit : ok(branch->pending_commits())) {
      bare.push_back(commit.without_recipe());
    }
    ASSERT_TRUE(branch->close().has_value());
    std::vector<std::string> expected;
    for (const std::uint64_t first : c.segment_starts) expected.push_back(segment(first));
    EXPECT_EQ(segments(), expected);
    EXPECT_EQ(chained(), bare);
    // The open reads none of the records.
    garble_from(0, c.commits);
    branch = open_ok(options(64));
    EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(c.commits));
    EXPECT_EQ(ok(branch->pending_commit_count()), c.commits);
  }

  // A damaged segment amid a batch ends the chain there: what it and those
  // after it held is read from the records, and the close writes them anew.
  {
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = branch_with(41);
    ASSERT_TRUE(branch->close().has_value());
    Bytes bytes = *stored(segment(16));
    bytes[bytes.size() / 2] ^= 1;
    seeder().group({LocalOperation::put(name(segment(16)), bytes)});
    garble_from(0, 16);
    branch = open_ok(options(64));
    EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(41));
    ASSERT_TRUE(branch->close().has_value());
    EXPECT_EQ(chained().size(), 41u);
    garble_from(0, 41);
    branch = open_ok(options(64));
    EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(41));
  }

  // A later session's commits extend the pieces; a checkpoint written whole
  // (as a build without pieces writes it) is written again in pieces, even
  // by a close that appends nothing.
  store_ = std::make_shared<MemoryLocalStorage>();
  auto branch = branch_with(9);
  ASSERT_TRUE(branch->close().has_value());
  branch = open_ok(options(64));
  append(*branch, 9);
  ASSERT_TRUE(branch->close().has_value());
  EXPECT_EQ(segments(), (std::vector<std::string>{segment(4), segment(8), segment(9)}));
  EXPECT_EQ(chained().size(), 10u);
  {
    const local_branch::testing::CheckpointPieceCommits whole(1'000);
    branch = open_ok(options(64));
    append(*branch, 10);
    ASSERT_TRUE(branch->close().has_value());
    EXPECT_EQ(segments(), std::vector<std::string>{});
    EXPECT_EQ(checkpointed(), ids(11));
  }
  branch = open_ok(options(64));
  ASSERT_TRUE(branch->close().has_value());
  EXPECT_EQ(segments(), (std::vector<std::string>{segment(4), segment(8)}));
  EXPECT_EQ(chained().size(), 11u);
  garble_from(0, 11);
  branch = open_ok(options(64));
  EXPECT_EQ(ok(branch->pending_transaction_ids()), ids(11));
}

TEST_F(OutboxCheckpointTest, SegmentsThatNoLongerHoldAreIgnoredAndRemoved) {
  struct Case {
    const char* what;
    // Changes the stored state after a checkpoint of t0..t11 and a segment
    // of t12, t13, with records t0..t13 there.
    std::function<void()> change;
  };
  const Case cases[] = {
      {"damaged",
       [this] {
         Bytes bytes = *stored(segment(12));
         bytes[bytes.size() / 2] ^= 1;
         seeder().group({LocalOperation::put(name(segment(12)), bytes)});
       }},
      {"under another name",
       [this] {
         const Bytes bytes = *stored(segment(12));
         seeder().group({LocalOperation::remove(name(segment(12))),
                         LocalOperation::put(name(segment(11)), bytes)});
       }},
      {"the checkpoint written whole again by a build that knows no segment",
       [this] {
         auto branch = open_ok(options(64));
         const std::vector<LocalCommit> pending = ok(branch->pending_commits());
         ASSERT_TRUE(branch->close().has_value());
         local_branch::PendingEntries entries;
         for (const LocalCommit& commit : pending) entries.push_back(commit);
         seeder().group({LocalOperation::put(
             name(kCheckpointRecord),
             local_branch::encode_outbox_checkpoint(revision('r'), entries))});
       }},
      {"its records removed by a publication and a new base",
       [this] {
         std::vector<LocalOperation> removed;
         for (std::uint32_t k = 0; k < 14; ++k) {
           removed.push_back(
               LocalOperation::remove(checkpoint_test_record(k, "t" + std::to_string(k))));
         }
         removed.push_back(Seeder::put(branch_state::kBaseName,
                                       branch_state::base_bytes(revision('s'), page_digests({1, 2}))));
         seeder().group(removed);
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = branch_with(12);
    ASSERT_TRUE(branch->close().has_value());
    branch = open_ok(options(64));
    append(*branch, 12);
    append(*branch, 13);
    const std::vector<TransactionId> expected = ok(branch->pending_transaction_ids());
    ASSERT_TRUE(branch->close().has_value());
    ASSERT_EQ(segments(), std::vector<std::string>{segment(12)});
    const bool published = std::string_view(each.what).starts_with("its records");
    each.change();

    // The records decide what the segment no longer vouches for.
    branch = open_ok(options(64));
    EXPECT_EQ(ok(branch->pending_transaction_ids()),
              published ? std::vector<TransactionId>{} : expected);
    EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 100), Result<bool>(true));
    EXPECT_EQ(ok(branch->status()).damaged_pending_record, std::nullopt);
    ASSERT_TRUE(branch->close().has_value());
    // The close leaves only what it believes, and the next open needs no
    // record.
    const bool rewritten = std::string_view(each.what).starts_with("the checkpoint");
    EXPECT_EQ(segments(), published || rewritten ? std::vector<std::string>{}
                                                 : std::vector<std::string>{segment(12)});
    if (published) {
      EXPECT_EQ(stored(kCheckpointRecord), std::nullopt);
    } else {
      garble_from(0, 14);
      branch = open_ok(options(64));
      EXPECT_EQ(ok(branch->pending_transaction_ids()), expected);
    }
  }
}

// Over the file store: a kill or a failure at any point of writing the
// checkpoint loses no commit, and the next open gives the same outbox.
class OutboxCheckpointFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalStorage> file_store(std::shared_ptr<platform::FileSystem> file_system) {
    constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;
    auto store = FilesystemLocalStorage::open_with_threshold(file_system, scratch_ / "local",
                                                             kNoCompaction);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::shared_ptr<LocalStorage>(std::move(*store)) : nullptr;
  }
  Result<std::unique_ptr<LocalBranch>> open(
      std::shared_ptr<platform::FileSystem> file_system = platform::FileSystem::os()) {
    return LocalBranch::open(std::make_unique<test::RecordingLocalStorage>(
                                 file_store(file_system), std::make_shared<test::StoreJournal>()),
                             options(64));
  }

  test::ScratchDirectory scratch_;
};

TEST_F(OutboxCheckpointFileTest, AFailureAtAnyStepOfWritingTheCheckpointLosesNothing) {
  const std::string container(local_codec::kContainerFileName);
  struct Step {
    const char* what;
    Fault fault;
  };
  const Step steps[] = {
      {"nothing written", Fault::on(FaultOp::Write, container).with_errno(EIO).torn_after(0)},
      {"a torn header", Fault::on(FaultOp::Write, container).with_errno(EIO).torn_after(9)},
      {"most of the value", Fault::on(FaultOp::Write, container).with_errno(EIO).torn_after(300)},
      {"written, not flushed", Fault::on(FaultOp::Sync, container)},
  };
  for (std::size_t round = 0; round < std::size(steps); ++round) {
    const Step& step = steps[round];
    SCOPED_TRACE(step.what);
    std::vector<LocalCommit> appended;
    {
      auto faults = std::make_shared<test::FaultInjectingFileSystem>();
      auto branch = ok(open(faults));
      if (round == 0) {
        ASSERT_EQ(branch->install_base(revision('r'), page_digests({1, 2})), true);
      }
      const std::uint32_t first = static_cast<std::uint32_t>(ok(branch->pending_commit_count()));
      for (std::uint32_t k = first; k < first + 3; ++k) {
        const std::string id = "t" + std::to_string(k);
        ASSERT_EQ(branch->append_commit(request(id, 2, {{k % 2, k + 10}})), true);
      }
      appended = ok(branch->pending_commits());
      // The close's checkpoint group is its only write.
      faults->inject(step.fault);
      static_cast<void>(branch->close());
    }
    auto branch = ok(open());
    EXPECT_EQ(ok(branch->pending_commits()), appended);
    EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 100), Result<bool>(true));
    EXPECT_EQ(ok(branch->status()).damaged_pending_record, std::nullopt);
    TDB_ASSERT_OK(branch->close());
    // A clean close leaves a checkpoint the next open believes.
    branch = ok(open());
    EXPECT_EQ(ok(branch->pending_commits()), appended);
    TDB_ASSERT_OK(branch->close());
  }
}

TEST_F(OutboxCheckpointFileTest, AFailureAtAnyStepOfWritingASegmentLosesNothing) {
  const std::string container(local_codec::kContainerFileName);
  const Fault faults[] = {
      Fault::on(FaultOp::Write, container).with_errno(EIO).torn_after(0),
      Fault::on(FaultOp::Write, container).with_errno(EIO).torn_after(9),
      Fault::on(FaultOp::Write, container).with_errno(EIO).torn_after(300),
      Fault::on(FaultOp::Sync, container),
  };
  // A checkpoint large enough that each close below adds a segment.
  {
    auto branch = ok(open());
    ASSERT_EQ(branch->install_base(revision('r'), page_digests({1, 2})), true);
    for (std::uint32_t k = 0; k < 60; ++k) {
      ASSERT_EQ(branch->append_commit(request("t" + std::to_string(k), 2, {{k % 2, k + 10}})),
                true);
    }
    TDB_ASSERT_OK(branch->close());
  }
  for (std::size_t round = 0; round < std::size(faults); ++round) {
    SCOPED_TRACE(round);
    std::vector<LocalCommit> appended;
    {
      auto injected = std::make_shared<test::FaultInjectingFileSystem>();
      auto branch = ok(open(injected));
      const std::uint32_t first = static_cast<std::uint32_t>(ok(branch->pending_commit_count()));
      for (std::uint32_t k = first; k < first + 3; ++k) {
        ASSERT_EQ(branch->append_commit(request("t" + std::to_string(k), 2, {{k % 2, k + 10}})),
                  true);
      }
      appended = ok(branch->pending_commits());
      injected->inject(faults[round]);
      static_cast<void>(branch->close());
    }
    auto branch = ok(open());
    EXPECT_EQ(ok(branch->pending_commits()), appended);
    EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 1000), Result<bool>(true));
    EXPECT_EQ(ok(branch->status()).damaged_pending_record, std::nullopt);
    TDB_ASSERT_OK(branch->close());
    branch = ok(open());
    EXPECT_EQ(ok(branch->pending_commits()), appended);
    TDB_ASSERT_OK(branch->close());
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
