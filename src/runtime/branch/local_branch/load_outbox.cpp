// The outbox at open, from its checkpoint when that still describes the
// records, else from the records themselves; the checkpoint written again
// when it was missing, stale or behind; and the check, after open, of the
// records the open did not read.
//
// Why a checkpoint can be believed without reading the records it covers:
// outbox records are only ever added at the clock's next commit (which only
// grows) and removed as a prefix, by a publication or a rebase, each of
// which also moves the base. So a checkpoint whose base is the branch's,
// whose first and last records are both still there and whose end is not
// past the clock names exactly the records under its sequences; those after
// it are the tail, read and decoded one by one. A store that a build
// without checkpoints changed is told apart the same way. What a record
// holds is checked by whichever reader loads it, and by
// `check_pending_records` once per open.
#include <algorithm>
#include <array>
#include <random>
#include <string_view>
#include <atomic>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"
#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime {
namespace {

using local_branch::integrity;
using local_branch::integrity_record;
using local_branch::integrity_wire;

LocalName checkpoint_name() { return branch_state::name(branch_state::kOutboxCheckpointName); }

// Whether `name` is present, without reading it.
Result<bool> present(LocalStorage& storage, const LocalName& name) {
  auto prefix = LocalPrefix::parse(name.text());
  if (!prefix) return std::unexpected(prefix.error().into(ErrorKind::InternalFailure));
  auto names = storage.list(*prefix);
  if (!names) return std::unexpected(std::move(names.error()));
  return std::ranges::find(*names, name) != names->end();
}

}  // namespace

// A store written before checkpoints, or one whose checkpoint no longer
// holds, gains a fresh one at close (`write_outbox_checkpoint`): an open
// writes nothing it does not have to.
Result<void> LocalBranch::load_outbox() {
  auto from_checkpoint = load_outbox_from_checkpoint();
  if (!from_checkpoint) return std::unexpected(std::move(from_checkpoint.error()));
  if (*from_checkpoint) return {};
  return load_outbox_from_records();
}

Result<bool> LocalBranch::load_outbox_from_checkpoint() {
  auto bytes = storage_->read(checkpoint_name());
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::Missing) return std::unexpected(std::move(bytes.error()));
    return false;
  }
  // Damaged or stale: ignored, and written anew once the records are read.
  checkpoint_covers_ = std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto checkpoint = local_branch::decode_outbox_checkpoint(*bytes);
  bytes = Bytes();
  if (!checkpoint || checkpoint->commits.empty() ||
      checkpoint->base_revision != base_revision_) {
    return false;
  }
  std::vector<LocalCommit>& commits = checkpoint->commits;
  const std::uint64_t first = commits.front().sequence();
  const std::uint64_t end = commits.back().sequence() + 1;
  if (end > clock_.next_commit) return false;
  for (const LocalCommit* commit : {&commits.front(), &commits.back()}) {
    auto there = present(*storage_, branch_state::outbox_name(*commit));
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) return false;
  }
  if (first > 0) {
    auto before = storage_->list(branch_state::outbox_sequence_prefix(first - 1));
    if (!before) return std::unexpected(std::move(before.error()));
    if (!before->empty()) return false;
  }

  // The tail: records written after the checkpoint, each read and decoded.
  for (std::uint64_t sequence = end; sequence < clock_.next_commit; ++sequence) {
    auto names = storage_->list(branch_state::outbox_sequence_prefix(sequence));
    if (!names) return std::unexpected(std::move(names.error()));
    // Missing or doubled: the records decide, and give the refusal.
    if (names->size() != 1) return false;
    auto record = storage_->read(names->front());
    if (!record) return std::unexpected(std::move(record.error()));
    auto commit = commit::decode_local_commit(*record);
    if (!commit) return std::unexpected(integrity_record(names->front().text(), commit.error()));
    if (commit->sequence() != sequence ||
        branch_state::outbox_name(*commit) != names->front()) {
      return std::unexpected(integrity("outbox record name disagrees with its contents"));
    }
    commits.push_back(commit->without_recipe());
  }

  local_branch::OutboxIndex sequences;
  sequences.reserve(commits.size());
  for (const LocalCommit& commit : commits) {
    // The records decide, and give the refusal.
    if (!sequences.emplace(commit.transaction_id().text(), commit.sequence())) return false;
  }
  checkpoint_covers_ = std::pair{first, end};
  unchecked_ = std::pair{first, end};
  outbox_ = std::move(commits);
  outbox_sequences_ = std::move(sequences);
  return true;
}

Result<void> LocalBranch::load_outbox_from_records() {
  auto names = storage_->list(LocalPrefix::parse(branch_state::kOutboxPrefix).value());
  if (!names) return std::unexpected(std::move(names.error()));

  // The store lists names in byte order, which the zero-filled sequence
  // makes sequence order. The index of transaction identifiers is built as
  // the records are read, and is what finds a repeated one.
  std::vector<LocalCommit> outbox;
  outbox.reserve(names->size());
  local_branch::OutboxIndex sequences;
  sequences.reserve(names->size());
  // Decoding was most of opening a long outbox, and each record decodes
  // alone: the records are read in name order a batch at a time, the batch
  // is decoded on every core, and the decoded commits are then checked in
  // name order, so that the first record in that order that fails decides
  // the error, as if one at a time. 2,048 records (about 1 MiB read ahead)
  // chosen by LocalFootprint/RemotelessCommits.
  constexpr std::size_t kBatchRecords = 2048;
  const std::size_t helpers = platform::parallel_helpers(platform::kMostParallelHelpers);
  std::vector<Bytes> records;
  std::vector<RecordNameParts> parts;
  std::vector<std::optional<WireResult<LocalCommit>>> decoded;
  for (std::size_t start = 0; start < names->size(); start += kBatchRecords) {
    const std::size_t end = std::min(names->size(), start + kBatchRecords);
    records.clear();
    parts.clear();
    std::optional<TessoraDbRuntimeError> stopped;
    for (std::size_t i = start; i < end; ++i) {
      auto name_parts = branch_state::parse_outbox_name((*names)[i].text());
      if (!name_parts) {
        stopped = integrity_wire(name_parts.error());
        break;
      }
      auto bytes = storage_->read((*names)[i]);
      if (!bytes) {
        stopped = std::move(bytes.error());
        break;
      }
      parts.push_back(std::move(*name_parts));
      records.push_back(std::move(*bytes));
    }
    decoded.clear();
    decoded.resize(records.size());
    std::atomic<bool> decoding_failed{false};
    platform::run_parallel(records.size(), helpers, [&](std::size_t k) noexcept {
      try {
        decoded[k].emplace(commit::decode_local_commit(records[k]));
      } catch (...) {
        decoding_failed.store(true);
      }
    });
    if (decoding_failed.load()) throw std::bad_alloc();
    for (std::size_t k = 0; k < decoded.size(); ++k) {
      auto& commit = *decoded[k];
      if (!commit) {
        return std::unexpected(integrity_record((*names)[start + k].text(), commit.error()));
      }
      if (parts[k].sequence != commit->sequence() ||
          parts[k].transaction_id != commit->transaction_id()) {
        return std::unexpected(integrity("outbox record name disagrees with its contents"));
      }
      if (!sequences.emplace(commit->transaction_id().text(), commit->sequence())) {
        return std::unexpected(integrity("outbox repeats a transaction ID"));
      }
      if (!outbox.empty()) {
        const std::uint64_t previous = outbox.back().sequence();
        if (previous == std::numeric_limits<std::uint64_t>::max() ||
            previous + 1 != commit->sequence()) {
          return std::unexpected(integrity("outbox commit sequence contains a gap"));
        }
      }
      // Decoded in full so that a damaged recipe refuses the open as any
      // damaged record does; the record keeps it from here on.
      outbox.push_back(commit->without_recipe());
    }
    if (stopped) return std::unexpected(std::move(*stopped));
  }
  if (!outbox.empty()) {
    const std::uint64_t last = outbox.back().sequence();
    if (last == std::numeric_limits<std::uint64_t>::max() || last + 1 != clock_.next_commit) {
      return std::unexpected(integrity("outbox sequence disagrees with the durable clock"));
    }
  }
  outbox_ = std::move(outbox);
  outbox_sequences_ = std::move(sequences);
  return {};
}

Result<void> LocalBranch::write_outbox_checkpoint() {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> covers;
  std::vector<LocalOperation> operations;
  if (outbox_.empty()) {
    if (!checkpoint_covers_) return {};
    operations.push_back(LocalOperation::remove(checkpoint_name()));
  } else {
    covers = std::pair{outbox_.front().sequence(), outbox_.back().sequence() + 1};
    if (covers == checkpoint_covers_) return {};
    operations.push_back(LocalOperation::put(
        checkpoint_name(),
        local_branch::encode_outbox_checkpoint(base_revision_, outbox_)));
  }
  // The checkpoint is a copy of memory, not a change of the branch: it
  // takes no operation number, and its group a name of its own each time,
  // since the same checkpoint may have to be written again over a damaged
  // one.
  std::array<std::uint32_t, 4> nonce{};
  std::random_device entropy;
  for (std::uint32_t& word : nonce) word = entropy();
  std::string group = "outbox-checkpoint-";
  group.append(branch_state::ascii_hex(
      std::string_view(reinterpret_cast<const char*>(nonce.data()), sizeof(nonce))));
  auto applied = commit_group(group, operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return std::unexpected(integrity("outbox checkpoint receipt has no visible state"));
  checkpoint_covers_ = covers;
  return {};
}

Result<bool> LocalBranch::check_pending_records(std::size_t most) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // Commits acknowledged since open are no longer the outbox's to check.
  if (!outbox_.empty()) unchecked_.first = std::max(unchecked_.first, outbox_.front().sequence());
  while (most > 0 && unchecked_.first < unchecked_.second && !outbox_.empty()) {
    const std::uint64_t position = unchecked_.first - outbox_.front().sequence();
    if (position >= outbox_.size()) break;
    auto loaded = pending_with_recipe(static_cast<std::size_t>(position));
    if (!loaded) {
      if (loaded.error().kind() != ErrorKind::Integrity) {
        return std::unexpected(std::move(loaded.error()));
      }
      // The first damage found is the one reported; every reader of the
      // record refuses it on its own.
      if (!pending_damage_) pending_damage_ = loaded.error().message();
    }
    ++unchecked_.first;
    --most;
  }
  if (outbox_.empty() || unchecked_.first - outbox_.front().sequence() >= outbox_.size()) {
    unchecked_ = {};
  }
  return unchecked_.first >= unchecked_.second;
}

}  // namespace tessoradb::runtime
