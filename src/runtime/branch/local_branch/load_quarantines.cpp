// Loading the quarantine records and tombstones at open. A branch created
// before tombstones existed has records but no tombstones and no marker:
// its first open gives every record a tombstone against the branch's base in
// one group and writes the marker, so that no quarantined transaction can
// come back on this branch.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/open.hpp"

namespace tessoradb::runtime {
namespace {

using local_branch::integrity;
using local_branch::integrity_record;
using local_branch::integrity_wire;

// The marker's only valid content.
const Bytes kMigrationMarker{'1'};

LocalPrefix prefix(std::string_view text) {
  // Callers pass the branch's own constant prefixes, which always parse.
  return LocalPrefix::parse(text).value();
}

// A stored sequence at the limit leaves no next one: every later quarantine
// would fail.
Result<void> below_counter_limit(const LocalName& name, std::uint64_t sequence) {
  if (sequence < local_branch::kCounterLimit) return {};
  return fail(ErrorKind::Integrity, "{}: sequence {} is at its limit", name.text(), sequence);
}

}  // namespace

Result<void> LocalBranch::Opening::load_quarantine_state() {
  if (auto loaded = load_quarantines(); !loaded) return loaded;
  // The trim to the limit is written with the open's other changes, once
  // every check has passed.
  return load_quarantine_tombstones();
}

Result<void> LocalBranch::Opening::load_quarantines() {
  auto names = branch_.storage_->list(prefix(branch_state::kQuarantinePrefix));
  if (!names) return std::unexpected(std::move(names.error()));

  std::vector<QuarantineRecord> records;
  std::set<std::uint64_t> sequences;
  for (const LocalName& name : *names) {
    auto parts = branch_state::parse_quarantine_name(name.text());
    if (!parts) return std::unexpected(integrity_wire(parts.error()));
    auto bytes = branch_.storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto record = rebase::decode_quarantine(*bytes);
    if (!record) return std::unexpected(integrity_record(name.text(), record.error()));

    if (record->sequence != parts->sequence ||
        record->transaction_id() != parts->transaction_id.text()) {
      return std::unexpected(integrity("quarantine record name disagrees with its contents"));
    }
    if (!sequences.insert(record->sequence).second) {
      return std::unexpected(integrity("quarantine repeats a sequence"));
    }
    if (auto below = below_counter_limit(name, record->sequence); !below) return below;
    records.push_back(std::move(*record));
  }
  // Listed in name order, which is sequence order only while every name is
  // canonical; the sequence decides.
  std::ranges::stable_sort(records, {}, &QuarantineRecord::sequence);
  branch_.quarantines_.adopt_loaded_records(std::move(records));
  return {};
}

Result<void> LocalBranch::Opening::load_quarantine_tombstones() {
  auto names = branch_.storage_->list(prefix(branch_state::kQuarantineTombstonePrefix));
  if (!names) return std::unexpected(std::move(names.error()));

  local_branch::QuarantineTombstones tombstones;
  for (const LocalName& name : *names) {
    auto transaction_id = branch_state::parse_quarantine_tombstone_name(name.text());
    if (!transaction_id) return std::unexpected(integrity_wire(transaction_id.error()));
    auto bytes = branch_.storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto tombstone = branch_state::decode_quarantine_tombstone(*bytes);
    if (!tombstone) return std::unexpected(integrity_record(name.text(), tombstone.error()));
    if (tombstone->transaction_id != *transaction_id) {
      return std::unexpected(integrity("quarantine tombstone name disagrees with its contents"));
    }
    if (auto below = below_counter_limit(name, tombstone->sequence); !below) return below;
    // Each name holds one transaction id, so keys cannot repeat.
    std::string key(tombstone->transaction_id.text());
    tombstones.emplace(std::move(key), std::move(*tombstone));
  }

  auto marker =
      branch_.storage_->read(branch_state::name(branch_state::kQuarantineTombstoneMigrationName));
  if (marker) {
    if (*marker != kMigrationMarker) {
      return std::unexpected(integrity("quarantine tombstone marker is invalid"));
    }
  } else if (marker.error().kind() != ErrorKind::Missing) {
    return std::unexpected(std::move(marker.error()));
  } else if (auto migrated = plan_tombstone_migration(tombstones); !migrated) {
    return migrated;
  } else {
    writes_.tombstone_migration = true;
  }

  return branch_.quarantines_.adopt_loaded_tombstones(std::move(tombstones));
}

// The one-time tombstone migration of a branch without the marker: a
// tombstone against the base for every record that has none.
Result<void> LocalBranch::Opening::plan_tombstone_migration(
    local_branch::QuarantineTombstones& tombstones) const {
  if (!branch_.base_revision_) {
    if (!branch_.quarantines_.records().empty()) {
      return std::unexpected(integrity("quarantine history has no remote base"));
    }
    return {};
  }
  local_branch::QuarantineTombstones migrated = tombstones;
  for (const QuarantineRecord& record : branch_.quarantines_.records()) {
    auto transaction_id = TransactionId::parse(record.transaction_id());
    if (!transaction_id) {
      return std::unexpected(integrity(branch_state::kInvalidQuarantineTransaction));
    }
    if (migrated.contains(record.transaction_id())) continue;
    migrated.emplace(
        record.transaction_id(),
        QuarantineTombstone{std::move(*transaction_id), record.sequence, *branch_.base_revision_});
  }
  tombstones = std::move(migrated);
  return {};
}

// Writes every tombstone and the marker in one maintenance group.
Result<void> LocalBranch::Opening::write_tombstone_migration() {
  // Every tombstone, those read and those the migration added alike.
  std::vector<LocalOperation> operations;
  for (const auto& [key, tombstone] : branch_.quarantines_.tombstones()) {
    auto bytes = branch_state::encode_quarantine_tombstone(tombstone);
    if (!bytes) return std::unexpected(local_branch::internal_wire(bytes.error()));
    operations.push_back(
        LocalOperation::put(branch_state::quarantine_tombstone_name(tombstone), std::move(*bytes)));
  }
  operations.push_back(LocalOperation::put(
      branch_state::name(branch_state::kQuarantineTombstoneMigrationName), kMigrationMarker));
  auto applied = branch_.commit_maintenance_group(std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return std::unexpected(integrity("quarantine tombstone migration has no visible state"));
  }
  return {};
}

}  // namespace tessoradb::runtime
