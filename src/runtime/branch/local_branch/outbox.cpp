// The outbox's commits, the recipes read back from their records, the
// checkpoint's operation and the check of the records an open trusted.
//
// A recipe is about 38 bytes a statement, and a database that never
// publishes would hold every recipe it recorded: the few readers of a
// pending commit's recipe get it from the record the commit was appended
// with.
#include <algorithm>
#include <cassert>
#include <set>
#include <utility>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/outbox.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"

namespace tessoradb::runtime::local_branch {

const LocalCommit* Outbox::find(const TransactionId& transaction_id) const noexcept {
  const std::optional<std::uint64_t> found = index_.find(transaction_id.text());
  if (!found) return nullptr;
  // Sequences are contiguous, so the sequence is the position.
  const LocalCommit& commit = commits_[*found - commits_.front().sequence()];
  assert(commit.transaction_id() == transaction_id);
  return &commit;
}

std::vector<TransactionId> Outbox::transaction_ids() const {
  std::vector<TransactionId> ids;
  ids.reserve(commits_.size());
  for (const LocalCommit& commit : commits_) ids.push_back(commit.transaction_id());
  return ids;
}

void Outbox::append(const LocalCommit& commit) {
  // The record holds the recipe from here on; memory keeps the rest.
  commits_.push_back(commit.without_recipe());
  index_.emplace(commits_.back().transaction_id().text(), commits_.back().sequence());
}

OutboxIndex::Storage Outbox::remove_prefix(std::size_t count) {
  assert(count <= commits_.size());
  OutboxIndex::Storage released;
  if (count == commits_.size()) {
    // The usual case, the whole outbox published: no lookup per commit.
    released = index_.take_storage();
  } else {
    for (std::size_t position = 0; position < count; ++position) {
      index_.erase(commits_[position].transaction_id().text());
    }
  }
  commits_.erase(commits_.begin(), commits_.begin() + static_cast<std::ptrdiff_t>(count));
  return released;
}

void Outbox::clear() noexcept {
  commits_.clear();
  index_.clear();
}

Result<LocalCommit> Outbox::with_recipe(LocalStorage& storage, std::size_t position) const {
  const LocalCommit& pending = commits_[position];
  if (pending.holds_recipe()) return pending;
  const LocalName name = branch_state::outbox_name(pending);
  auto bytes = storage.read(name);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::Missing)
      return std::unexpected(std::move(bytes.error()));
    return fail(ErrorKind::Integrity, "{}: outbox record of a pending commit is missing",
                name.text());
  }
  auto stored = commit::decode_local_commit(*bytes);
  if (!stored) return std::unexpected(integrity_record(name.text(), stored.error()));
  if (!stored->same_apart_from_recipe(pending)) {
    return fail(ErrorKind::Integrity, "{}: outbox record disagrees with its pending commit",
                name.text());
  }
  // The pending commit's own block, so that copies of it and of the outbox
  // commit are one commit.
  auto loaded = pending.with_recipe(stored->recipe());
  // The record decoded as this very commit, whose id its recipe carries.
  if (!loaded) return std::unexpected(loaded.error().into(ErrorKind::InternalFailure));
  return std::move(*loaded);
}

Result<std::vector<LocalCommit>> Outbox::with_recipes(LocalStorage& storage,
                                                      std::size_t count) const {
  std::vector<LocalCommit> commits;
  commits.reserve(count);
  for (std::size_t position = 0; position < count; ++position) {
    auto commit = with_recipe(storage, position);
    if (!commit) return std::unexpected(std::move(commit.error()));
    commits.push_back(std::move(*commit));
  }
  return commits;
}

std::optional<Outbox::SequenceRange> Outbox::current_range() const noexcept {
  if (commits_.empty()) return std::nullopt;
  return SequenceRange{commits_.front().sequence(), commits_.back().sequence() + 1};
}

std::optional<LocalOperation> Outbox::checkpoint_operation(
    const std::optional<Digest>& base_revision) const {
  const LocalName name = branch_state::name(branch_state::kOutboxCheckpointName);
  if (commits_.empty()) {
    if (!checkpoint_covers_) return std::nullopt;
    return LocalOperation::remove(name);
  }
  if (current_range() == checkpoint_covers_) return std::nullopt;
  return LocalOperation::put(name, encode_outbox_checkpoint(base_revision, commits_));
}

Result<bool> Outbox::check_records(LocalStorage& storage, std::size_t most) {
  // Commits acknowledged since open are no longer the outbox's to check.
  if (!commits_.empty()) {
    unchecked_.first = std::max(unchecked_.first, commits_.front().sequence());
  }
  while (most > 0 && unchecked_.first < unchecked_.second && !commits_.empty()) {
    const std::uint64_t position = unchecked_.first - commits_.front().sequence();
    if (position >= commits_.size()) break;
    auto loaded = with_recipe(storage, static_cast<std::size_t>(position));
    if (!loaded) {
      if (loaded.error().kind() != ErrorKind::Integrity) {
        return std::unexpected(std::move(loaded.error()));
      }
      // The first damage found is the one reported; every reader of the
      // record refuses it on its own.
      if (!damage_) damage_ = loaded.error().message();
    }
    ++unchecked_.first;
    --most;
  }
  // Done once the range is read, or once the acknowledged commits took the
  // whole rest of it (the first sequence left may then lie past its end).
  if (commits_.empty() || unchecked_.first >= unchecked_.second ||
      unchecked_.first - commits_.front().sequence() >= commits_.size()) {
    unchecked_ = {};
  }
  return unchecked_.first >= unchecked_.second;
}

#ifndef NDEBUG
void Outbox::assert_invariants(std::uint64_t next_commit) const {
  // Contiguous ascending sequences ending just below the clock, each
  // transaction once.
  std::set<TransactionId> transactions;
  for (std::size_t i = 0; i < commits_.size(); ++i) {
    assert(i == 0 || commits_[i].sequence() == commits_[i - 1].sequence() + 1);
    assert(transactions.insert(commits_[i].transaction_id()).second);
  }
  assert(commits_.empty() || commits_.back().sequence() + 1 == next_commit);
  (void)next_commit;
  // The index names exactly the commits, with their sequences.
  assert(index_.size() == commits_.size());
  for (const LocalCommit& commit : commits_) {
    const auto indexed = index_.find(commit.transaction_id().text());
    assert(indexed == commit.sequence());
    (void)indexed;
  }
  // The records hold the recipes.
  assert(std::ranges::none_of(commits_, &LocalCommit::holds_recipe));
  assert(unchecked_.first <= unchecked_.second);
}
#endif

}  // namespace tessoradb::runtime::local_branch
