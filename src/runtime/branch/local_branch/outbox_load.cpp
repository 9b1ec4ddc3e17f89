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
// holds is checked by whichever reader loads it, and by
// `Outbox::check_records` once per open.
#include <algorithm>
#include <atomic>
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
  std::vector<LocalCommit>& commits = checkpoint->commits;
  const std::uint64_t first = commits.front().sequence();
  const std::uint64_t end = commits.back().sequence() + 1;
  if (end > next_commit) return false;
  for (const LocalCommit* commit : {&commits.front(), &commits.back()}) {
    auto there = present(storage, branch_state::outbox_name(*commit));
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) return false;
  }
  if (first > 0) {
    auto before = storage.list(branch_state::outbox_sequence_prefix(first - 1));
    if (!before) return std::unexpected(std::move(before.error()));
    if (!before->empty()) return false;
  }

  // The tail: records written after the checkpoint, each read and decoded.
  for (std::uint64_t sequence = end; sequence < next_commit; ++sequence) {
    auto names = storage.list(branch_state::outbox_sequence_prefix(sequence));
    if (!names) return std::unexpected(std::move(names.error()));
    // Missing or doubled: the records decide, and give the refusal.
    if (names->size() != 1) return false;
    auto record = storage.read(names->front());
    if (!record) return std::unexpected(std::move(record.error()));
    auto commit = commit::decode_local_commit(*record);
    if (!commit) return std::unexpected(integrity_record(names->front().text(), commit.error()));
    if (commit->sequence() != sequence || branch_state::outbox_name(*commit) != names->front()) {
      return std::unexpected(integrity("outbox record name disagrees with its contents"));
    }
    commits.push_back(commit->without_recipe());
  }

  OutboxIndex sequences;
  sequences.reserve(commits.size());
  for (const LocalCommit& commit : commits) {
    // The records decide, and give the refusal.
    if (!sequences.emplace(commit.transaction_id().text(), commit.sequence())) return false;
  }
  checkpoint_covers_ = std::pair{first, end};
  unchecked_ = std::pair{first, end};
  commits_ = std::move(commits);
  index_ = std::move(sequences);
  return true;
}

Result<void> Outbox::load_from_records(LocalStorage& storage, std::uint64_t next_commit) {
  auto names = storage.list(LocalPrefix::parse(branch_state::kOutboxPrefix).value());
  if (!names) return std::unexpected(std::move(names.error()));

  // The store lists names in byte order, which the zero-filled sequence
  // makes sequence order. The index of transaction identifiers is built as
  // the records are read, and is what finds a repeated one.
  std::vector<LocalCommit> outbox;
  outbox.reserve(names->size());
  OutboxIndex sequences;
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
    if (last == std::numeric_limits<std::uint64_t>::max() || last + 1 != next_commit) {
      return std::unexpected(integrity("outbox sequence disagrees with the durable clock"));
    }
  }
  commits_ = std::move(outbox);
  index_ = std::move(sequences);
  return {};
}

}  // namespace tessoradb::runtime::local_branch
