// A refused open changes nothing: every branch state the branch's own
// operations leave, with each of its records damaged in turn, either refuses
// the open (naming the record that does not decode) and leaves the store as
// it was, or opens with exactly the outbox the store holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "branch_test_peer.hpp"
#include "quarantine_fixture.hpp"
#include "rebase_fixture.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Records = std::map<std::string, Bytes>;

// The stored outbox, decoded, in name (sequence) order.
std::vector<LocalCommit> stored_outbox(const Records& records) {
  std::vector<LocalCommit> outbox;
  for (const auto& [record, bytes] : records) {
    if (!record.starts_with(branch_state::kOutboxPrefix)) continue;
    outbox.push_back(commit::decode_local_commit(bytes).value());
  }
  return outbox;
}

// What the refusal of a truncated record must say to name it.
std::string naming(const std::string& record) {
  if (record.starts_with(branch_state::kPiecePrefix)) {
    return "local piece bytes disagree with name: " +
           record.substr(branch_state::kPiecePrefix.size());
  }
  if (record == branch_state::kQuarantineTombstoneMigrationName) {
    return "quarantine tombstone marker is invalid";
  }
  return record + ": ";
}

// Public, so that the rows of the table can build branches.
class RefusedOpenTest : public RebaseTest {
 public:
  // A branch replaying t0 and t2 over 'w' (the remote holds t1).
  std::unique_ptr<LocalBranch> replaying() {
    auto branch = branch_with(3);
    const RebaseState state = stage_conflict(*branch, {30, 31}, {remote_recipe("t1")});
    EXPECT_TRUE(branch->begin_rebase(state).has_value());
    return branch;
  }

  // The records a state leaves, built on a fresh store through the branch's
  // operations.
  Records build(const std::function<void(RefusedOpenTest&)>& state) {
    store_ = std::make_shared<MemoryLocalStorage>();
    state(*this);
    return store_contents();
  }

  // A damaged pending record an open took on trust: the check after open
  // names it, and so does a reader.
  static void expect_found_after_open(LocalBranch& branch, const std::string& record) {
    EXPECT_EQ(LocalBranchTestPeer::check_pending_records(branch, 1000), Result<bool>(true));
    const auto report = ok(branch.status()).damaged_pending_record;
    ASSERT_TRUE(report.has_value());
    EXPECT_NE(report->find(naming(record)), std::string::npos) << *report;
    const auto read = branch.pending_commits();
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message().find(naming(record)), std::string::npos)
        << read.error().message();
  }

  // A fresh store holding exactly `records`.
  void restore(const Records& records) {
    store_ = std::make_shared<MemoryLocalStorage>();
    std::vector<LocalOperation> puts;
    for (const auto& [record, bytes] : records) puts.push_back(Seeder::put(record, bytes));
    seeder().group(std::move(puts));
    journal_->clear();
  }
};

TEST_F(RefusedOpenTest, EveryDamagedRecordIsRefusedUnchangedOrOpensWithTheStoredOutbox) {
  struct State {
    const char* what;
    std::function<void(RefusedOpenTest&)> build;
  };
  const State states[] = {
      {"outbox", [](RefusedOpenTest& t) { t.branch_with(3); }},
      {"frozen prefix",
       [](RefusedOpenTest& t) { EXPECT_TRUE(ok(t.branch_with(2)->freeze_prefix())); }},
      {"staged rebase",
       [](RefusedOpenTest& t) {
         t.stage_conflict(*t.branch_with(2), {30, 31});
       }},
      {"replay with the head's commit",
       [](RefusedOpenTest& t) {
         EXPECT_EQ(t.replaying()->append_commit(request("t0", 2, {{0, 40}})), true);
       }},
      {"quarantined head",
       [](RefusedOpenTest& t) { TDB_ASSERT_OK(t.replaying()->quarantine_replay("E", "m", 1)); }},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.what);
    const Records intact = build(state.build);
    for (const auto& [record, bytes] : intact) {
      SCOPED_TRACE(record);
      ASSERT_FALSE(bytes.empty());
      // Cut short, the record no longer decodes: always refused.
      Records truncated = intact;
      truncated[record].pop_back();
      restore(truncated);
      auto refused = open();
      if (refused.has_value()) {
        // Only what the outbox checkpoint stands in for opens: a damaged
        // checkpoint is ignored, and a damaged record it covers is found by
        // the check after open and refused by its readers.
        ASSERT_TRUE(intact.contains(std::string(branch_state::kOutboxCheckpointName)))
            << "a truncated record was accepted";
        if (record == branch_state::kOutboxCheckpointName) {
          EXPECT_EQ(ok((*refused)->pending_commits()), stored_outbox(intact));
        } else {
          ASSERT_TRUE(record.starts_with(branch_state::kOutboxPrefix))
              << "a truncated record was accepted";
          expect_found_after_open(**refused, record);
        }
        continue;
      }
      EXPECT_NE(refused.error().message().find(naming(record)), std::string::npos)
          << refused.error().message();
      EXPECT_TRUE(journal_->applied_group_ids().empty());
      EXPECT_EQ(store_contents(), truncated);

      // Gone, the record may leave a branch that still holds together (a
      // published-looking first outbox commit, an evictable piece).
      Records deleted = intact;
      deleted.erase(record);
      restore(deleted);
      auto opened = open();
      if (!opened) {
        EXPECT_TRUE(journal_->applied_group_ids().empty()) << opened.error().message();
        EXPECT_EQ(store_contents(), deleted);
      } else if (ok(LocalBranchTestPeer::check_pending_records(**opened, 1000)) &&
                 ok((*opened)->status()).damaged_pending_record) {
        // A record the checkpoint covers, gone.
        expect_found_after_open(**opened, record);
      } else {
        EXPECT_EQ(ok((*opened)->pending_commits()), stored_outbox(deleted));
      }
    }
  }
}

// Every file under `directory`, with its bytes.
std::map<std::string, std::string> files(const std::filesystem::path& directory) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    found.emplace(entry.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return found;
}

TEST(RefusedFileStoreOpen, LeavesTheContainerByteIdentical) {
  test::ScratchDirectory scratch;
  const auto file_store = [&] {
    auto store = FilesystemLocalStorage::open_with_threshold(
        scratch / "local", FilesystemLocalStorage::kDefaultCompactionThreshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return std::move(store).value();
  };
  {
    auto created = LocalBranch::open(file_store(), options());
    ASSERT_TRUE(created.has_value());
    TDB_ASSERT_OK((*created)->close());
  }
  {
    // Records from before tombstones, beyond a limit of one: the migration
    // and the trim are both due. A piece whose bytes do not match its name
    // refuses the open after they were decided.
    auto store = file_store();
    std::vector<LocalOperation> records{
        Seeder::base(revision('r'), {}),
        LocalOperation::remove(name(branch_state::kQuarantineTombstoneMigrationName)),
        put_quarantine(quarantine_record("t0", 0)), put_quarantine(quarantine_record("t1", 1)),
        LocalOperation::put(branch_state::piece_name(page_digest(1)), page(2))};
    EXPECT_EQ(store->commit(test::group_id("seed-damage"), records), true);
    TDB_ASSERT_OK(store->close());
  }
  const auto before = files(scratch / "local");
  BranchOpenOptions limited = options();
  limited.quarantine_diagnostic_limit = 1;
  TDB_ASSERT_ERROR(LocalBranch::open(file_store(), limited), ErrorKind::Integrity,
                   "local piece bytes disagree with name: " + std::string(page_digest(1).text()));
  EXPECT_EQ(files(scratch / "local"), before);
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
