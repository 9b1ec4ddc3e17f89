// `LocalBranch::Opening`: what an open does before the branch is live. It
// reads every record the branch keeps into the branch's memory, checks each
// against the others, and plans what it found due; only once every check has
// passed does it write, each change in a maintenance group of its own, so
// that a refused open leaves the store as it found it. Creating a branch in
// a store that holds none is the one earlier write: nothing after it can
// refuse a branch that has just been created.
//
// It lives for one `LocalBranch::open` and is the only code that fills a
// branch from the store; the branch's own sources (open.cpp, load_*.cpp)
// define it and nothing else includes this header.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

class LocalBranch::Opening {
 public:
  explicit Opening(LocalBranch& branch) noexcept : branch_(branch) {}
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // Every step in order, stopping at the first failure; the branch is live
  // once it succeeds.
  Result<void> run();

 private:
  // What the open writes after its checks, in this order; the trim of the
  // quarantine records to the limit comes second and is decided from
  // memory.
  struct Writes {
    // The branch predates tombstones: put every tombstone and the marker.
    bool tombstone_migration = false;
    // A prepared commit an interrupted process left, to delete, and its
    // pieces nothing else reads, deleted in the same group.
    std::optional<LocalCommit> prepared;
    std::vector<Digest> prepared_released;
    // Resident pieces beyond the budget, to delete.
    std::vector<Digest> evictions;
  };

  // --- Reading and checking (writes nothing but a new branch's identity)

  Result<void> load_auxiliary_names();
  Result<void> check_or_create_identity();
  Result<void> create_identity();
  Result<void> load_base_and_clock();
  Result<void> load_outbox();
  Result<void> rebuild_manifest();
  // The frozen prefix and the prepared commit, rebuilt from their records.
  Result<void> load_frozen();
  Result<void> load_prepared();
  // The quarantine records, then the tombstones (planning the migration of
  // a branch that predates them); integrity_error for a damaged record,
  // tombstone or marker, or a sequence at its limit.
  Result<void> load_quarantine_state();
  Result<void> load_quarantines();
  Result<void> load_quarantine_tombstones();
  Result<void> plan_tombstone_migration(local_branch::QuarantineTombstones& tombstones) const;
  Result<void> load_pieces();
  Result<void> load_rebase();
  Result<void> check_queue_against_outbox(std::span<const ReplayItem> queue) const;
  Result<void> check_protected_pieces_resident();
  // The round boundaries the outbox's resident pieces still hold whole,
  // recomputed (nothing about them is stored); let go of when they would
  // not fit the budget beside what must.
  Result<void> keep_round_boundaries();
  // An interrupted two-phase commit never reached its commit point: its
  // pieces are no longer needed once its record is discarded.
  Result<void> set_aside_prepared();
  Result<void> check_protected_budget();
  Result<void> plan_open_evictions();

  // --- Writing what the checks found due

  Result<void> write_open_changes();
  Result<void> write_tombstone_migration();
  Result<void> discard_prepared(const LocalCommit& prepared, std::span<const Digest> released);

  // No planned eviction is a protected piece, and none is also deleted
  // with the discarded prepared commit (debug builds only).
#ifdef NDEBUG
  void assert_plan() const noexcept {}
#else
  void assert_plan() const;
#endif

  LocalBranch& branch_;
  Writes writes_;
};

}  // namespace tessoradb::runtime
