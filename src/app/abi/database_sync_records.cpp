/*
 * Turns the SDK's synchronisation answers into the fixed C records that the sync exports copy to
 * their callers. Optional values become a presence flag beside the value, state names become
 * numbers, and lists of transaction ids are replaced by handles. An error returns in place of a
 * record, so a caller's output is not overwritten with a half-filled one.
 */
#include "app/abi/database_sync_records.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/result_records.hpp"
#include "app/abi/string_lists.hpp"
#include "app/abi/sync_result_records.hpp"

namespace tessoradb::app::abi {

namespace {

// Numbered from 1 in this order: the runtime's own automatic-sync states.
constexpr std::array<std::string_view, 9> kSyncStateNames{
    "manual", "unbound", "scheduled", "synchronizing", "idle",
    "backoff", "conflict", "failed", "closed"};

// Copies a present revision and answers the presence flag.
std::uint32_t copy_optional_revision(const std::optional<std::array<std::uint8_t, 32>>& revision,
                                     std::uint8_t (&into)[32]) {
  // `into` is left untouched here, so the record has to be initialised before this is called.
  if (!revision) return 0;
  std::copy(revision->begin(), revision->end(), into);
  return 1;
}

}  // namespace

// The number is the position in the table plus one: "manual" gives 1, "idle" 5 and "closed" 9.
// Reordering the table or inserting in its middle would renumber the states callers see. An
// unlisted name is an error, never 0.
Result<std::uint32_t> sync_state_number(std::string_view state) {
  const auto found = std::find(kSyncStateNames.begin(), kSyncStateNames.end(), state);
  if (found == kSyncStateNames.end()) return std::unexpected(unknown_sync_state());
  return static_cast<std::uint32_t>(found - kSyncStateNames.begin()) + 1;
}

Result<TessoraDbDatabaseStatusV1> database_status_record(const DatabaseStatus& status) {
  auto state = sync_state_number(status.state);
  if (!state) return std::unexpected(std::move(state.error()));
  TessoraDbDatabaseStatusV1 record;
  // Must come before the assignments, since some fields below are set just when a value is
  // present.
  write_initial(record);
  record.has_base_revision = copy_optional_revision(status.base_revision, record.base_revision);
  record.pending_commits = status.pending_commit_count;
  record.held_piece_bytes = status.resident_piece_bytes;
  record.piece_budget_bytes = status.local_budget_bytes;
  record.open_connections = status.connection_count;
  record.sync_state = *state;
  // A delay of 0 ms still sets the flag, which keeps it distinct from no delay at all.
  if (status.remaining_delay_ms) {
    record.has_next_sync_delay = 1;
    record.next_sync_delay_ms = *status.remaining_delay_ms;
  }
  record.has_conflict_revision =
      copy_optional_revision(status.conflict_revision, record.conflict_revision);
  record.closed = status.closed ? 1 : 0;
  return record;
}

// Takes the whole result, error included, so that an export can pass the sync call straight in.
Result<TessoraDbSyncResultV1> sync_call_record(Result<SyncResult> synced) {
  if (!synced) return std::unexpected(std::move(synced.error()));
  return build_sync_result(std::move(*synced));
}

Result<TessoraDbConflictResolutionV1> conflict_resolution_record(ConflictResolution resolution) {
  // Moves the four lists out of `resolution`; its revision is not moved and is still read below.
  auto handles = insert_string_lists<4>({std::move(resolution.first_transaction_ids),
                                         std::move(resolution.second_transaction_ids),
                                         std::move(resolution.quarantined_transaction_ids),
                                         std::move(resolution.third_transaction_ids)});
  if (!handles) return std::unexpected(std::move(handles.error()));
  TessoraDbConflictResolutionV1 record;
  write_initial(record);
  std::copy(resolution.revision.begin(), resolution.revision.end(), record.revision);
  // The indexes follow the order of the lists passed above: the quarantined ids are at 2, and
  // third_transaction_ids at 3.
  record.first_transaction_ids = (*handles)[0];
  record.second_transaction_ids = (*handles)[1];
  record.quarantined_transaction_ids = (*handles)[2];
  record.third_transaction_ids = (*handles)[3];
  return record;
}

}  // namespace tessoradb::app::abi
