// The outbox at open, from its checkpoint when that still describes the
// records, else from the records themselves.
//
// Why a checkpoint can be believed without reading the records it covers:
// outbox records are only ever added at the clock's next commit (which only
// grows) and removed as a prefix, by a publication or a rebase, each of
// which also moves the base. So a checkpoint whose base is the branch's,
// whose first and last records are both still there and whose end is not
// past the clock names exactly the records under its sequences; those after
// it are the tail, read and decoded one by one. A store that a build
// without checkpoints changed is told apart the same way. What a record
// holds is checked by whichever reader loads it, and by the idle record
// check (`Outbox::read_unchecked`) once per open.
#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/outbox.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"
#include "runtime/branch/local_branch/pending_entries.hpp"
#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

LocalName checkpoint_name() {
  return branch_state::name(branch_state::kOutboxCheckpointName);
}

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
// holds, gains a fresh one at close (`checkpoint_operation`): an open
// writes nothing it does not have to.
Result<void> Outbox::load(LocalStorage& storage, const std::optional<Digest>& base_revision,
                          std::uint64_t next_commit) {
  // Every segment is stale until the checkpoint it extends is believed.
  segments_.clear();
  auto segments = storage.list(
      LocalPrefix::parse(branch_state::kOutboxCheckpointSegmentPrefix).value());
  if (!segments) return std::unexpected(std::move(segments.error()));
  stale_segments_ = std::move(*segments);
  auto from_checkpoint = load_from_checkpoint(storage, base_revision, next_commit);
  if (!from_checkpoint) return std::unexpected(std::move(from_checkpoint.error()));
  if (*from_checkpoint) return {};
  return load_from_records(storage, next_commit);
}

Result<bool> Outbox::load_from_checkpoint(LocalStorage& storage,
                                          const std::optional<Digest>& base_revision,
                                          std::uint64_t next_commit) {
  auto bytes = storage.read(checkpoint_name());
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::Missing)
      return std::unexpected(std::move(bytes.error()));
    return false;
  }
  // Damaged or stale: ignored, and written anew once the records are read.
  checkpoint_covers_ = std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto checkpoint = decode_outbox_checkpoint(*bytes);
  bytes = Bytes();
  if (!checkpoint || checkpoint->commits.empty() || checkpoint->base_revision != base_revision) {
    return false;
  }
  PendingEntries& commits = checkpoint->commits;
  const std::uint64_t first = commits.first_sequence();
  const std::uint64_t end = first + commits.size();
  if (end > next_commit) return false;
  for (const std::size_t position : {std::size_t{0}, commits.size() - 1}) {
    auto there = present(storage, commits[position].record_name());
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) return false;
  }
  if (first > 0) {
    auto before = storage.list(branch_state::outbox_sequence_prefix(first - 1));
    if (!before) return std::unexpected(std::move(before.error()));
    if (!before->empty()) return false;
  }

  const std::uint64_t covered_end = end;
  auto extended = load_segments(storage, base_revision, end, next_commit, commits);
  if (!extended) return std::unexpected(std::move(extended.error()));
  const auto disbelieve = [this] {
    for (auto& [segment, range] : segments_) stale_segments_.push_back(std::move(segment));
    segments_.clear();
    return false;
  };

  // The tail: records written after the checkpoint, each read and decoded.
  for (std::uint64_t sequence = *extended; sequence < next_commit; ++sequence) {
    auto names = storage.list(branch_state::outbox_sequence_prefix(sequence));
    if (!names) return std::unexpected(std::move(names.error()));
    // Missing or doubled: the records decide, and give the refusal.
    if (names->size() != 1) return disbelieve();
    auto record = storage.read(names->front());
    if (!record) return std::unexpected(std::move(record.error()));
    auto commit = commit::decode_local_commit(*record);
    if (!commit) return std::unexpected(integrity_record(names->front().text(), commit.error()));
    if (commit->sequence() != sequence || branch_state::outbox_name(*commit) != names->front()) {
      return std::unexpected(integrity("outbox record name disagrees with its contents"));
    }
    commits.push_back(*commit);
  }

  commits_ = std::move(commits);
  index_.reserve(commits_.size());
  std::array<char, 32> id_room;
  std::array<char, 32> ahead_room;
  // Ids hash to random slots of an array larger than any cache: each
  // slot is asked for a few ids ahead, so its miss overlaps the work on
  // the ids before.
  constexpr std::size_t kAhead = 8;
  for (std::size_t position = 0; position < commits_.size(); ++position) {
    if (position + kAhead < commits_.size()) {
      index_.prefetch(commits_[position + kAhead].transaction_id_text(ahead_room));
    }
    const PendingCommit commit = commits_[position];
    if (!index_.emplace(commit.transaction_id_text(id_room),
                        static_cast<std::uint32_t>(commit.sequence()), holds())) {
      // The records decide, and give the refusal.
      commits_.clear();
      index_.clear();
      return disbelieve();
    }
  }
  checkpoint_covers_ = std::pair{first, covered_end};
  checkpoint_base_ = base_revision;
  unchecked_ = std::pair{first, *extended};
  return true;
}

// A segment is believed by the checkpoint's own rule: on the same base, its
// first and last records there, starting where what is believed so far
// ends, and not past the clock. The first that is not ends the chain.
//
// Decoding and first writing the entries of a million commits was most of
// the open: the segments are read in name order a batch at a time, the
// batch is decoded on every core, each into entries of its own, and then
// believed in name order, as if one at a time; believed entries join the
// outbox without a copy (`PendingEntries::append`). Those of a batch after
// the first one not believed were decoded for nothing, and are dropped.
Result<std::uint64_t> Outbox::load_segments(LocalStorage& storage,
                                            const std::optional<Digest>& base_revision,
                                            std::uint64_t end, std::uint64_t next_commit,
                                            PendingEntries& commits) {
  // Eight segments (8 MiB read ahead) keep each core busy for a batch.
  constexpr std::size_t kBatchSegments = 8;
  const std::size_t helpers = platform::parallel_helpers(kBatchSegments - 1);
  std::vector<Bytes> read;
  // A deque: decoded pieces never move, which their entries could not
  // without a copy.
  std::deque<std::optional<WireResult<OutboxCheckpoint>>> decoded;
  // Listed in name order, which the zero-filled first sequence makes
  // sequence order.
  std::size_t believed = 0;
  bool chain_ends = false;
  while (!chain_ends && believed < stale_segments_.size()) {
    const std::size_t batch_end = std::min(stale_segments_.size(), believed + kBatchSegments);
    read.clear();
    // A segment that cannot be read ends the batch; the failure is the
    // open's only if the chain gets that far, as when read one at a time.
    std::optional<TessoraDbRuntimeError> unread;
    for (std::size_t i = believed; i < batch_end; ++i) {
      auto bytes = storage.read(stale_segments_[i]);
      if (!bytes) {
        // Missing: the chain ends there.
        if (bytes.error().kind() != ErrorKind::Missing) unread = std::move(bytes.error());
        chain_ends = true;
        break;
      }
      read.push_back(std::move(*bytes));
    }
    decoded.clear();
    decoded.resize(read.size());
    std::atomic<bool> decoding_failed{false};
    platform::run_parallel(read.size(), helpers, [&](std::size_t k) noexcept {
      try {
        decoded[k].emplace(decode_outbox_checkpoint(read[k]));
        read[k] = Bytes();
      } catch (...) {
        decoding_failed.store(true);
      }
    });
    if (decoding_failed.load()) throw std::bad_alloc();
    bool batch_believed = true;
    for (std::size_t k = 0; k < decoded.size(); ++k) {
      const LocalName& name = stale_segments_[believed];
      auto& segment = *decoded[k];
      if (name != outbox_checkpoint_segment_name(end) || !segment || segment->commits.empty() ||
          segment->base_revision != base_revision || segment->commits.first_sequence() != end ||
          next_commit - end < segment->commits.size()) {
        chain_ends = true;
        batch_believed = false;
        break;
      }
      bool there = true;
      for (const std::size_t position : {std::size_t{0}, segment->commits.size() - 1}) {
        auto present_record = present(storage, segment->commits[position].record_name());
        if (!present_record) return std::unexpected(std::move(present_record.error()));
        there = there && *present_record;
      }
      if (!there) {
        chain_ends = true;
        batch_believed = false;
        break;
      }
      const std::uint64_t segment_end = end + segment->commits.size();
      commits.append(std::move(segment->commits));
      segments_.emplace_back(name, SequenceRange{end, segment_end});
      end = segment_end;
      ++believed;
    }
    if (unread && batch_believed &&
        stale_segments_[believed] == outbox_checkpoint_segment_name(end)) {
      return std::unexpected(std::move(*unread));
    }
  }
  stale_segments_.erase(stale_segments_.begin(),
                        stale_segments_.begin() + static_cast<std::ptrdiff_t>(believed));
  return end;
}

Result<void> Outbox::load_from_records(LocalStorage& storage, std::uint64_t next_commit) {
  auto names = storage.list(LocalPrefix::parse(branch_state::kOutboxPrefix).value());
  if (!names) return std::unexpected(std::move(names.error()));

  // The store lists names in byte order, which the zero-filled sequence
  // makes sequence order. The index of transaction identifiers is built as
  // the records are read, and is what finds a repeated one.
  commits_.clear();
  index_.clear();
  index_.reserve(names->size());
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
      auto bytes = storage.read((*names)[i]);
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
      if (index_.find(commit->transaction_id().text(), holds())) {
        return std::unexpected(integrity("outbox repeats a transaction ID"));
      }
      if (!commits_.empty()) {
        const std::uint64_t previous = commits_.first_sequence() + commits_.size() - 1;
        if (previous == std::numeric_limits<std::uint64_t>::max() ||
            previous + 1 != commit->sequence()) {
          return std::unexpected(integrity("outbox commit sequence contains a gap"));
        }
      }
      // Decoded in full so that a damaged recipe refuses the open as any
      // damaged record does; the record keeps it from here on.
      commits_.push_back(*commit);
      index_.emplace(commit->transaction_id().text(), static_cast<std::uint32_t>(commit->sequence()),
                     holds());
    }
    if (stopped) return std::unexpected(std::move(*stopped));
  }
  if (!commits_.empty()) {
    const std::uint64_t last = commits_.first_sequence() + commits_.size() - 1;
    if (last == std::numeric_limits<std::uint64_t>::max() || last + 1 != next_commit) {
      return std::unexpected(integrity("outbox sequence disagrees with the durable clock"));
    }
  }
  return {};
}

}  // namespace tessoradb::runtime::local_branch
