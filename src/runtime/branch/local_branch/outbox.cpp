// The outbox's commits, the recipes read back from their records, the
// checkpoint's operation and the check of the records an open trusted.
//
// A recipe is about 38 bytes a statement, and a database that never
// publishes would hold every recipe it recorded: the few readers of a
// pending commit's recipe get it from the record the commit was appended
// with.
#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <set>
#include <utility>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/outbox.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"

namespace tessoradb::runtime::local_branch {

std::optional<std::size_t> Outbox::find(const TransactionId& transaction_id) const noexcept {
  const std::optional<std::uint32_t> found = index_.find(transaction_id.text(), holds());
  if (!found) return std::nullopt;
  return position_of(*found);
}

std::vector<TransactionId> Outbox::transaction_ids() const {
  std::vector<TransactionId> ids;
  ids.reserve(commits_.size());
  for (std::size_t position = 0; position < commits_.size(); ++position) {
    ids.push_back(commits_[position].transaction_id());
  }
  return ids;
}

Result<FrozenManifest> Outbox::image_over(std::vector<Digest> image, std::size_t first,
                                          std::span<const Digest> live) const {
  assert(first <= commits_.size());
  ManifestState state(std::move(image));
  const Digest none = Digest::from_bytes(std::array<std::uint8_t, 32>{});
  for (std::size_t position = first; position < commits_.size(); ++position) {
    const PendingCommit commit = commits_[position];
    std::optional<AfterImage> taken;
    if (!commit.images_resident()) {
      // One image: only a one-image entry lets go of it.
      const std::uint64_t index = commit.image_index(0);
      taken = AfterImage{.index = index, .digest = index < live.size() ? live[index] : none};
    }
    const std::span<const AfterImage> images =
        taken ? std::span<const AfterImage>(&*taken, 1) : commit.after_images();
    if (auto applied = state.apply(commit.previous_piece_count(), commit.piece_count(), images);
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return state.freeze();
}

Result<void> Outbox::apply_to(ManifestState& manifest) const {
  for (std::size_t position = 0; position < commits_.size(); ++position) {
    const PendingCommit commit = commits_[position];
    assert(commit.images_resident());
    if (auto applied = manifest.apply(commit.previous_piece_count(), commit.piece_count(),
                                      commit.after_images());
        !applied) {
      return applied;
    }
  }
  return {};
}

void Outbox::append(const LocalCommit& commit) {
  // The record holds the recipe from here on; memory keeps the rest.
  commits_.push_back(commit);
  index_.emplace(commit.transaction_id().text(), static_cast<std::uint32_t>(commit.sequence()),
                 holds());
}

Outbox::Released Outbox::remove_prefix(std::size_t count) {
  assert(count <= commits_.size());
  Released released;
  if (count == commits_.size()) {
    // The usual case, the whole outbox published: no lookup per commit.
    released.index = index_.take_storage();
  } else {
    std::array<char, 32> id_room;
    for (std::size_t position = 0; position < count; ++position) {
      index_.erase(commits_[position].transaction_id_text(id_room), holds());
    }
  }
  released.commits = commits_.pop_front(count);
  return released;
}

void Outbox::clear() noexcept {
  commits_.clear();
  index_.clear();
}

namespace {

std::string missing_record(const LocalName& name) {
  return format_message("{}: outbox record of a pending commit is missing", name.text());
}

// The commit `bytes` hold, when they decode to `expected` apart from its
// recipe; `Expected` is a `PendingCommit` or a `LocalCommit`.
template <class Expected>
Result<LocalCommit> decoded_record(const LocalName& name, const Bytes& bytes,
                                   const Expected& expected) {
  auto stored = commit::decode_local_commit(bytes);
  if (!stored) return std::unexpected(integrity_record(name.text(), stored.error()));
  if (!expected.same_apart_from_recipe(*stored)) {
    return fail(ErrorKind::Integrity, "{}: outbox record disagrees with its pending commit",
                name.text());
  }
  return std::move(*stored);
}

// `expected` with digests that memory let go of (zero): equal apart from
// the recipe and those digests.
class ExpectedApartFromDigests {
 public:
  explicit ExpectedApartFromDigests(const LocalCommit& expected) noexcept : expected_(expected) {}
  bool same_apart_from_recipe(const LocalCommit& other) const {
    const auto mine = expected_.after_images();
    const auto theirs = other.after_images();
    return other.sequence() == expected_.sequence() &&
           other.transaction_id() == expected_.transaction_id() &&
           other.profile() == expected_.profile() &&
           other.previous_piece_count() == expected_.previous_piece_count() &&
           other.piece_count() == expected_.piece_count() &&
           std::ranges::equal(mine, theirs, [](const AfterImage& a, const AfterImage& b) {
             return a.index == b.index;
           });
  }

 private:
  const LocalCommit& expected_;
};

}  // namespace

std::optional<std::string> PendingRecordBatch::first_damage() const {
  for (const Record& record : records) {
    if (!record.bytes) return missing_record(record.name);
    auto decoded =
        record.digests_known
            ? decoded_record(record.name, *record.bytes, record.expected)
            : decoded_record(record.name, *record.bytes, ExpectedApartFromDigests(record.expected));
    if (!decoded) return decoded.error().message();
  }
  return std::nullopt;
}

Result<LocalCommit> Outbox::with_recipe(LocalStorage& storage, std::size_t position) const {
  const PendingCommit pending = commits_[position];
  const LocalName name = pending.record_name();
  auto bytes = storage.read(name);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::Missing)
      return std::unexpected(std::move(bytes.error()));
    return fail(ErrorKind::Integrity, missing_record(name));
  }
  return decoded_record(name, *bytes, pending);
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
  return SequenceRange{commits_.first_sequence(), commits_.first_sequence() + commits_.size()};
}

std::vector<Outbox::SequenceRange> Outbox::checkpoint_pieces(SequenceRange range) {
  const std::uint64_t most = checkpoint_piece_commits();
  std::vector<SequenceRange> pieces;
  for (std::uint64_t first = range.first; first < range.second;) {
    const std::uint64_t end = range.second - first > most ? first + most : range.second;
    pieces.emplace_back(first, end);
    first = end;
  }
  return pieces;
}

LocalName Outbox::checkpoint_piece_name(std::uint64_t first) const {
  return first == commits_.first_sequence()
             ? branch_state::name(branch_state::kOutboxCheckpointName)
             : outbox_checkpoint_segment_name(first);
}

Outbox::CheckpointPlan Outbox::checkpoint_plan(
    const std::optional<Digest>& base_revision) const noexcept {
  // At most this many segments after the whole pieces, together at most a
  // quarter of what those cover: an open decodes at most 1.25 times the
  // outbox, and a whole checkpoint is written again about once per quarter
  // of the outbox appended, so that each commit is encoded a bounded number
  // of times.
  constexpr std::size_t kMostSegments = 8;
  using Kind = CheckpointPlan::Kind;
  const std::optional<SequenceRange> current = current_range();
  if (!current) {
    return {.kind = checkpoint_covers_ || !segments_.empty() || !stale_segments_.empty()
                        ? Kind::Remove
                        : Kind::None};
  }
  const std::uint64_t piece = checkpoint_piece_commits();
  if (checkpoint_covers_ && checkpoint_covers_->first == current->first &&
      checkpoint_covers_->first < checkpoint_covers_->second && checkpoint_base_ == base_revision &&
      // A checkpoint written whole by a build without pieces is written
      // again in pieces.
      checkpoint_covers_->second - checkpoint_covers_->first <= piece) {
    const std::uint64_t end =
        segments_.empty() ? checkpoint_covers_->second : segments_.back().second.second;
    if (end == current->second) return {.kind = Kind::None};
    // What the last whole write covers: the checkpoint and the full pieces
    // that follow it.
    std::uint64_t whole_end = checkpoint_covers_->second;
    std::size_t whole_pieces = 0;
    if (whole_end - checkpoint_covers_->first == piece) {
      while (whole_pieces < segments_.size() &&
             segments_[whole_pieces].second.second - segments_[whole_pieces].second.first ==
                 piece) {
        whole_end = segments_[whole_pieces++].second.second;
      }
    }
    const std::uint64_t covered = whole_end - checkpoint_covers_->first;
    if (end < current->second && segments_.size() - whole_pieces < kMostSegments &&
        current->second - whole_end <= covered / 4) {
      return {.kind = Kind::Segment, .segment = {end, current->second}};
    }
  }
  return {.kind = Kind::Whole, .segment = *current};
}

std::vector<LocalOperation> Outbox::checkpoint_operations(
    const std::optional<Digest>& base_revision) const {
  using Kind = CheckpointPlan::Kind;
  const CheckpointPlan plan = checkpoint_plan(base_revision);
  const LocalName name = branch_state::name(branch_state::kOutboxCheckpointName);
  std::vector<LocalOperation> operations;
  std::set<LocalName> written;
  switch (plan.kind) {
    case Kind::None:
      break;
    case Kind::Remove:
      if (checkpoint_covers_) operations.push_back(LocalOperation::remove(name));
      break;
    case Kind::Whole:
    case Kind::Segment: {
      const std::uint64_t first = commits_.first_sequence();
      for (const SequenceRange& range : checkpoint_pieces(plan.segment)) {
        LocalName piece = checkpoint_piece_name(range.first);
        written.insert(piece);
        operations.push_back(LocalOperation::put(
            std::move(piece),
            encode_outbox_checkpoint(base_revision, commits_,
                                     static_cast<std::size_t>(range.first - first),
                                     static_cast<std::size_t>(range.second - first))));
      }
      break;
    }
  }
  if (plan.kind == Kind::Remove || plan.kind == Kind::Whole) {
    for (const auto& [segment, range] : segments_) {
      // A piece written under an old segment's name replaces it.
      if (!written.contains(segment)) operations.push_back(LocalOperation::remove(segment));
    }
  }
  for (const LocalName& stale : stale_segments_) {
    if (!written.contains(stale)) operations.push_back(LocalOperation::remove(stale));
  }
  return operations;
}

void Outbox::checkpoint_written(const std::optional<Digest>& base_revision) {
  using Kind = CheckpointPlan::Kind;
  const CheckpointPlan plan = checkpoint_plan(base_revision);
  stale_segments_.clear();
  if (plan.kind == Kind::Remove || plan.kind == Kind::Whole) {
    checkpoint_covers_.reset();
    segments_.clear();
  }
  if (plan.kind == Kind::Whole) checkpoint_base_ = base_revision;
  if (plan.kind == Kind::Whole || plan.kind == Kind::Segment) {
    for (const SequenceRange& range : checkpoint_pieces(plan.segment)) {
      if (!checkpoint_covers_) {
        checkpoint_covers_ = range;
      } else {
        segments_.emplace_back(outbox_checkpoint_segment_name(range.first), range);
      }
    }
  }
}

Result<void> Outbox::read_unchecked(LocalStorage& storage, PendingRecordBatch& batch,
                                    std::size_t most, std::size_t most_bytes) const {
  if (!batch.complete()) return read_on(storage, batch, most_bytes);
  batch = PendingRecordBatch();
  // Commits acknowledged since open are no longer the outbox's to check.
  std::uint64_t sequence = unchecked_.first;
  if (!commits_.empty()) sequence = std::max(sequence, commits_.first_sequence());
  while (batch.records.size() < most && sequence < unchecked_.second && !commits_.empty() &&
         batch.byte_count < most_bytes) {
    const std::uint64_t position = sequence - commits_.first_sequence();
    if (position >= commits_.size()) break;
    const PendingCommit pending = commits_[static_cast<std::size_t>(position)];
    PendingRecordBatch::Record record{pending.record_name(), std::nullopt,
                                      pending.commit_apart_from_digests(),
                                      pending.images_resident()};
    auto slice = storage.read_slice(record.name, 0, most_bytes - batch.byte_count);
    if (slice) {
      if (slice->bytes.size() < slice->value_length) {
        // Too long for what is left of this turn: the first record of a
        // batch of its own, read on a slice per turn.
        if (!batch.records.empty()) break;
        batch.unfinished_length = slice->value_length;
        slice->bytes.reserve(static_cast<std::size_t>(slice->value_length));
      }
      batch.byte_count += slice->bytes.size();
      record.bytes = std::move(slice->bytes);
    } else if (slice.error().kind() != ErrorKind::Missing) {
      return std::unexpected(std::move(slice.error()));
    }
    batch.records.push_back(std::move(record));
    ++sequence;
    if (!batch.complete()) break;
  }
  batch.end = sequence;
  return {};
}

Result<void> Outbox::read_on(LocalStorage& storage, PendingRecordBatch& batch,
                             std::size_t most_bytes) const {
  PendingRecordBatch::Record& record = batch.records.back();
  const std::uint64_t sequence = batch.end - 1;
  const auto start_over = [&](std::uint64_t end) {
    batch = PendingRecordBatch();
    batch.end = end;
  };
  // Acknowledged since its first slice: no longer the check's.
  if (commits_.empty() || sequence < commits_.first_sequence()) {
    start_over(sequence + 1);
    return {};
  }
  const std::uint64_t position = sequence - commits_.first_sequence();
  if (position >= commits_.size() ||
      !commits_[static_cast<std::size_t>(position)].same_apart_from_recipe(record.expected)) {
    start_over(sequence);
    return {};
  }
  Bytes& bytes = *record.bytes;
  auto slice = storage.read_slice(record.name, bytes.size(), most_bytes);
  if (!slice) {
    if (slice.error().kind() != ErrorKind::Missing) {
      return std::unexpected(std::move(slice.error()));
    }
    // Gone under the check: read again, whole, as any record is.
    start_over(sequence);
    return {};
  }
  if (slice->value_length != *batch.unfinished_length || slice->bytes.empty()) {
    start_over(sequence);
    return {};
  }
  bytes.insert(bytes.end(), slice->bytes.begin(), slice->bytes.end());
  batch.byte_count += slice->bytes.size();
  if (bytes.size() >= *batch.unfinished_length) batch.unfinished_length.reset();
  return {};
}

bool Outbox::records_checked(const PendingRecordBatch& batch, std::optional<std::string> damage) {
  // The first damage found is the one reported; every reader of the record
  // refuses it on its own.
  if (damage && !damage_) damage_ = std::move(damage);
  unchecked_.first = std::max(unchecked_.first, batch.end);
  if (!commits_.empty()) {
    unchecked_.first = std::max(unchecked_.first, commits_.first_sequence());
  }
  // Done once the range is read, or once the acknowledged commits took the
  // whole rest of it (the first sequence left may then lie past its end).
  if (commits_.empty() || unchecked_.first >= unchecked_.second ||
      unchecked_.first - commits_.first_sequence() >= commits_.size()) {
    unchecked_ = {};
  }
  return unchecked_.first >= unchecked_.second;
}

void Outbox::records_read_intact(std::size_t count) noexcept {
  if (unchecked_.first >= unchecked_.second || commits_.empty()) return;
  // Sequences before the first pending one are no longer the check's
  // either, so the read run covers all the check has left below its end.
  unchecked_.first = std::max(unchecked_.first, commits_.first_sequence() + count);
  if (unchecked_.first >= unchecked_.second) unchecked_ = {};
}

#ifndef NDEBUG
void Outbox::assert_invariants(std::uint64_t next_commit) const {
  // Contiguous ascending sequences ending just below the clock, as many
  // index entries as commits.
  assert(commits_.empty() || commits_.first_sequence() + commits_.size() == next_commit);
  (void)next_commit;
  assert(index_.size() == commits_.size());
  assert(unchecked_.first <= unchecked_.second);
  // The rest walks every commit. The branch checks after every call, so
  // unpaced it was half a debug replay's work with a thousand pending.
  if (!invariant_walk_.due(commits_.size())) return;
  // Each commit where its sequence says, and the index names each with its
  // place, so no transaction appears twice (two would share one place).
  for (std::size_t i = 0; i < commits_.size(); ++i) {
    assert(commits_[i].sequence() == commits_.first_sequence() + i);
    const auto indexed = find(commits_[i].transaction_id());
    assert(indexed == i);
    (void)indexed;
  }
}
#endif

}  // namespace tessoradb::runtime::local_branch
