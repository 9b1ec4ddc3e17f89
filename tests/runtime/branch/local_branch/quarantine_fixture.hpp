// Fixture of the quarantine tests: quarantine records, tombstones and a
// replaying rebase written straight into the store; the peer
// (branch_test_peer.hpp) reads the tombstones and the next sequence, which
// the branch keeps in memory only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_branch_fixture.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/replay_item.hpp"
#include "support/domain_values.hpp"

namespace tessoradb::runtime {
namespace test_local_branch {

inline QuarantineRecord quarantine_record(std::string_view transaction_id, std::uint64_t sequence,
                                          std::string error_name = "ReplayMismatch") {
  return QuarantineRecord{recipe(transaction_id), std::move(error_name), "replay diverged",
                          std::int32_t{19}, sequence};
}

inline LocalOperation put_quarantine(const QuarantineRecord& record) {
  return LocalOperation::put(
      branch_state::quarantine_name(record.sequence, test::tid(record.transaction_id())),
      rebase::encode_quarantine(record).value());
}

inline QuarantineTombstone tombstone(std::string_view transaction_id, std::uint64_t sequence,
                                     const Digest& horizon) {
  return QuarantineTombstone{test::tid(transaction_id), sequence, horizon};
}

inline LocalOperation put_tombstone(const QuarantineTombstone& tombstone) {
  return LocalOperation::put(branch_state::quarantine_tombstone_name(tombstone),
                             branch_state::encode_quarantine_tombstone(tombstone).value());
}

// A resync onto `remote` without remote pieces, in phase replaying.
inline RebaseState replaying_state(const Digest& remote, std::string_view nonce = "nonce-1") {
  auto staged = rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, remote, 7,
                                          {}, {}, test::tid(nonce));
  EXPECT_TRUE(staged.has_value());
  auto replaying = rebase::with_rebase_phase(*staged, RebasePhase::Replaying);
  EXPECT_TRUE(replaying.has_value());
  return std::move(replaying).value();
}

inline ReplayItem replay_item(std::string_view transaction_id, std::uint64_t sequence) {
  return ReplayItem{recipe(transaction_id), sequence};
}

// "branch/rebase/queue/" + the record suffix of an item.
inline std::string queue_name(const ReplayItem& item) {
  return branch_state::replay_name(item.sequence, test::tid(item.recipe.transaction_id())).str();
}
inline std::string quarantine_name(std::string_view transaction_id, std::uint64_t sequence) {
  return branch_state::quarantine_name(sequence, test::tid(transaction_id)).str();
}
inline std::string tombstone_name(std::string_view transaction_id) {
  return branch_state::quarantine_tombstone_name(tombstone(transaction_id, 0, revision('x'))).str();
}

// The group a quarantine of the queue item `sequence` is written under.
inline std::string quarantine_group(const RebaseState& state, std::uint64_t sequence) {
  std::string preimage(state.identifier.text());
  preimage.push_back('\0');
  preimage += std::to_string(sequence);
  return "replay-quarantine:" + std::string(Digest::of(preimage).text());
}

// The clock's next commit once `queue` was taken from the outbox.
inline std::uint64_t queue_end(const std::vector<ReplayItem>& queue) {
  std::uint64_t end = 0;
  for (const ReplayItem& item : queue) end = std::max(end, item.sequence + 1);
  return end;
}

// The base the replaying `state` installed, its state and queue records.
inline std::vector<LocalOperation> replay_records(const RebaseState& state,
                                                  const std::vector<ReplayItem>& queue) {
  std::vector<LocalOperation> records{
      Seeder::base(state.remote_revision, state.remote_piece_digests),
      Seeder::put(branch_state::kRebaseStateName, rebase::encode_rebase_state(state).value())};
  for (const ReplayItem& item : queue) {
    const Recipe recipes[] = {item.recipe};
    records.push_back(Seeder::put(queue_name(item), wire_records::encode_recipes(recipes).value()));
  }
  return records;
}

class QuarantineTest : public MemoryBranchTest {
 protected:
  static BranchOpenOptions limited(std::uint64_t limit) {
    BranchOpenOptions opts = options();
    opts.quarantine_diagnostic_limit = limit;
    return opts;
  }

  // A branch on base `remote` replaying `queue`, opened over the rebase
  // records as an interrupted replay leaves them: the clock has counted
  // past every queued commit.
  std::unique_ptr<LocalBranch> replaying_branch(const RebaseState& state,
                                                const std::vector<ReplayItem>& queue,
                                                BranchOpenOptions opts = options()) {
    std::vector<LocalOperation> records;
    std::uint64_t next_operation = 0;
    if (stored(branch_state::kIdentityName)) {
      next_operation = stored_clock().next_operation;
    } else {
      records = {Seeder::identity(), Seeder::marker()};
    }
    records.push_back(Seeder::clock(queue_end(queue), next_operation));
    for (LocalOperation& record : replay_records(state, queue))
      records.push_back(std::move(record));
    seeder().group(std::move(records));
    return open_ok(std::move(opts));
  }

  // A branch of "client-a" on base `base` (none: no base) holding these
  // quarantine records and tombstones, with the migration marker unless
  // `migrated` is false.
  void seed(std::optional<Digest> base, const std::vector<QuarantineRecord>& records,
            const std::vector<QuarantineTombstone>& tombstones, bool migrated = true,
            BranchClock clock = {0, 0}) {
    std::vector<LocalOperation> operations{Seeder::identity(), Seeder::base(base, {}),
                                           Seeder::clock(clock.next_commit, clock.next_operation)};
    if (migrated) operations.push_back(Seeder::marker());
    for (const QuarantineRecord& record : records) operations.push_back(put_quarantine(record));
    for (const QuarantineTombstone& t : tombstones) operations.push_back(put_tombstone(t));
    seeder().group(std::move(operations));
  }
};

}  // namespace test_local_branch
}  // namespace tessoradb::runtime
