// The copy of a compaction: the frozen state streamed into a new file as one
// snapshot record (header written last over a placeholder), in steps. The
// records appended since are copied after it by copied_records.hpp.
#include "runtime/storage/filesystem_local_store/compaction_copy.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/storage/filesystem_local_store/receipt_fingerprints.hpp"
#include "runtime/storage/filesystem_local_store/receipt_hasher.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"
#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::local_store {
namespace {

using platform::File;
using platform::IoError;
using platform::IoResult;

// The most of a value read from the container at once, and the writes the
// snapshot is gathered into. Not chosen by a benchmark: a megabyte read
// costs about as much per byte on a disk as any larger read while bounding
// what a copy holds, and 64 KiB writes (one page of a store committing
// single pages) keep the many small fields of a snapshot (names, sizes,
// receipts) from costing a system call each.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;
constexpr std::size_t kWriteBufferSize = std::size_t{1} << 16;
// Not tuned: the widths of the snapshot's length and count fields.
constexpr std::uint64_t kFieldLimit = std::uint64_t{1} << 16;
constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 32;
// A backlog of groups no larger than the receipt hasher queues is what it
// left unfinished, a few milliseconds of hashing on one core: the copy
// hashes it on its own thread. Helpers started for it and joined, each
// waiting for a core of a loaded machine, held the snapshot back 20-370 ms
// for 2-7 ms of hashing (local_store_bench ContinuousAppends, tmpfs, 4 MiB
// threshold, a backlog of 7-14 groups of 64-512 KiB), and a commit at the
// container's bound waits for the snapshot. A larger backlog, such as the
// groups an open found after the container's last snapshot, is still spread
// over helpers.
constexpr std::uint64_t kBacklogHashedAlone = ReceiptHasher::kMostQueuedBytes;
// Keeps the backlog's sum from overflowing.
constexpr std::uint64_t kLargestBacklog = std::uint64_t{1} << 62;
// Where the snapshot payload starts in the compaction file.
constexpr std::uint64_t kPayloadOffset = local_codec::kSnapshotContainerOverhead;

std::unexpected<IoError> failure(std::string text) {
  return std::unexpected(IoError::other(std::move(text)));
}

IoError cancellation() {
  return IoError::other("local compaction was cancelled");
}

template <class Integer, std::size_t N>
std::span<const std::uint8_t> big_endian(std::array<std::uint8_t, N>& out, Integer value) {
  static_assert(N == sizeof(Integer));
  if constexpr (N == 2) local_codec::put_u16(out.data(), value);
  if constexpr (N == 4) local_codec::put_u32(out.data(), value);
  if constexpr (N == 8) local_codec::put_u64(out.data(), value);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Named, not anonymous: a member of the stepped snapshot's state.
namespace snapshot_writing {

// Writes the snapshot payload sequentially, keeping the running CRC-32 and
// byte count so that the payload is written once and never read back.
class SnapshotPayloadWriter {
 public:
  SnapshotPayloadWriter(File& file, std::uint64_t payload_offset)
      : file_(file), file_position_(payload_offset) {
    buffer_.reserve(kWriteBufferSize);
  }

  std::uint64_t written() const noexcept { return written_; }
  std::uint32_t crc() const noexcept { return crc_.value(); }

  IoResult<void> write(std::span<const std::uint8_t> bytes) {
    const auto total = checked_add<std::uint64_t>(written_, bytes.size());
    if (!total) return std::unexpected(snapshot_size_overflowed());
    crc_.update(bytes);
    written_ = *total;
    if (buffer_.size() + bytes.size() <= kWriteBufferSize) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return {};
    }
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() < kWriteBufferSize) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return {};
    }
    if (auto out = file_.write_at(file_position_, bytes); !out) return out;
    file_position_ += bytes.size();
    return {};
  }

  IoResult<void> flush() {
    if (buffer_.empty()) return {};
    if (auto out = file_.write_at(file_position_, buffer_); !out) return out;
    file_position_ += buffer_.size();
    buffer_.clear();
    return {};
  }

 private:
  File& file_;
  std::uint64_t file_position_;
  std::vector<std::uint8_t> buffer_;
  local_codec::Crc32 crc_;
  std::uint64_t written_ = 0;
};

}  // namespace snapshot_writing

// Where a snapshot being written stands. The steps go through the phases in
// order, each picking up where the last one stopped.
//
// The receipts are the last part of the snapshot, and their fingerprints
// are needed only then: the snapshot is sized and its values written first,
// which gives the receipt hasher time to finish the groups it held at the
// freeze, so that few are hashed twice or read back from the container.
struct SnapshotSteps::State {
  enum class Phase { planning, opening, values, hashing, receipts, header, written };

  explicit State(const CompactionSource& from) : source(from) {}

  const CompactionSource& source;
  Phase phase = Phase::planning;
  // The frozen receipts, completed group by group while hashing.
  local_index::Receipts receipts;
  // The groups whose fingerprint is still to be found, in file order, and
  // how many of them are hashed: first from what the hasher holds, then
  // read back from the container.
  std::vector<GroupId> pending;
  std::vector<local_index::Extent> extents;
  std::vector<wire::Sha256> digests;
  std::size_t hashed = 0;
  bool asked_hasher = false;
  bool helpers = false;
  // The groups whose receipts the snapshot keeps, sorted, without
  // `keep_older`.
  std::vector<const GroupId*> recent;
  std::uint64_t forgotten_count = 0;
  local_index::Receipts forgotten;
  std::uint64_t forgotten_bytes = 0;
  std::uint64_t snapshot_size = 0;
  std::uint64_t receipt_count = 0;
  // The compaction file, removed unless the snapshot is handed over.
  std::unique_ptr<File> file;
  std::optional<snapshot_writing::SnapshotPayloadWriter> writer;
  // The value being copied: its entry, which of its extents, and how much
  // of that extent is copied.
  std::optional<local_index::Index::const_iterator> entry;
  std::optional<local_index::IndexedValue> value;
  std::size_t extent = 0;
  std::uint64_t extent_done = 0;
  std::uint64_t value_start = 0;
  local_index::Index new_index;
  std::optional<local_index::Receipts::const_iterator> receipt;
  // Grows to the longest extent copied, up to its limit: a state of small
  // values does not fault in a whole buffer's pages (a fresh megabyte took
  // about 2-3 ms of each compaction in a profile of public_call_cost_bench
  // BM_OneRowCommit on tmpfs).
  std::vector<std::uint8_t> buffer;

  bool kept(const GroupId& group) const;
  IoResult<void> plan();
  IoResult<void> take_from_hasher(std::uint64_t& budget);
  IoResult<void> hash(std::uint64_t& budget, const std::atomic<bool>& cancelled);
  IoResult<void> open();
  IoResult<void> copy_values(std::uint64_t& budget, const std::atomic<bool>& cancelled);
  IoResult<void> write_receipts(std::uint64_t& budget);
  IoResult<void> write_header();
};

bool SnapshotSteps::State::kept(const GroupId& group) const {
  const auto before = [](const GroupId* a, const GroupId* b) { return *a < *b; };
  return source.keep_older || std::binary_search(recent.begin(), recent.end(), &group, before);
}

// Which receipts the frozen state holds (the owner's, and one for every
// unhashed group: from the hasher where it finished one, else found while
// hashing), which of them the snapshot keeps, and so its size.
IoResult<void> SnapshotSteps::State::plan() {
  if (source.index.size() >= kCountLimit) return failure("local snapshot has too many values");
  receipts = *source.receipts;
  std::set<GroupId> unhashed;
  for (const auto& [id, at] : source.unhashed) unhashed.insert(id);
  for (const auto& [id, digest] : source.finished) {
    // A fingerprint finished after an earlier compaction took this group's
    // from the container is already a receipt.
    if (unhashed.erase(id) == 0) continue;
    receipts.emplace(id, Digest::from_bytes(digest));
  }
  for (const auto& [id, at] : source.unhashed) {
    if (!unhashed.contains(id)) continue;
    pending.push_back(id);
    extents.push_back(at);
  }
  if (receipts.size() + pending.size() != source.receipts->size() + source.unhashed.size()) {
    return failure("local snapshot receipts drifted");
  }
  // Sorted here, on whichever thread writes the snapshot: sorting a full
  // window took a freezing commit about half a millisecond of its core.
  if (!source.keep_older) {
    recent.reserve(source.recent.size());
    for (const GroupId& id : source.recent) recent.push_back(&id);
    std::sort(recent.begin(), recent.end(),
              [](const GroupId* a, const GroupId* b) { return *a < *b; });
    const auto forget = [&](const GroupId& id) {
      if (kept(id)) return;
      forgotten_bytes += local_codec::kSnapshotReceiptFixedBytes + id.text().size();
      ++forgotten_count;
    };
    for (const auto& [id, digest] : receipts) forget(id);
    for (const GroupId& id : pending) forget(id);
  }
  receipt_count = receipts.size() + pending.size() - forgotten_count;
  if (receipt_count >= kCountLimit) return failure("local snapshot has too many receipts");
  if (forgotten_bytes > source.snapshot_size) {
    return failure("local snapshot size accounting drifted");
  }
  snapshot_size = source.snapshot_size - forgotten_bytes;
  phase = Phase::opening;
  return {};
}

// The fingerprints the hasher finished since the freeze, and those of the
// copies it still queues, hashed here from memory: none of them is read back
// from the container.
IoResult<void> SnapshotSteps::State::take_from_hasher(std::uint64_t& budget) {
  asked_hasher = true;
  if (source.hasher == nullptr || pending.empty()) return {};
  std::vector<GroupId> wanted(pending.begin(), pending.end());
  std::sort(wanted.begin(), wanted.end());
  ReceiptHasher::Held held = source.hasher->take_held(wanted);
  for (const auto& [id, digest] : held.finished) receipts.emplace(id, Digest::from_bytes(digest));
  if (!held.queued.empty()) {
    std::vector<std::span<const std::uint8_t>> messages;
    messages.reserve(held.queued.size());
    std::uint64_t bytes = 0;
    for (const auto& [id, payload] : held.queued) {
      messages.emplace_back(payload);
      bytes += payload.size();
    }
    std::vector<wire::Sha256> found(held.queued.size());
    auto run = [&] { wire::sha256_each(messages, found); };
    if (!hash_unless_exiting(run)) {
      return std::unexpected(cancellation());
    }
    for (std::size_t k = 0; k < found.size(); ++k) {
      receipts.emplace(held.queued[k].first, Digest::from_bytes(found[k]));
    }
    budget -= std::min(budget, bytes);
  }
  // What is left is read back from the container, in file order.
  std::size_t left = 0;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (receipts.contains(pending[k])) continue;
    if (left != k) {
      pending[left] = std::move(pending[k]);
      extents[left] = extents[k];
    }
    ++left;
  }
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(left), pending.end());
  extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(left), extents.end());
  return {};
}

IoResult<void> SnapshotSteps::State::hash(std::uint64_t& budget,
                                          const std::atomic<bool>& cancelled) {
  if (!asked_hasher) {
    if (auto out = take_from_hasher(budget); !out) return out;
    digests.resize(pending.size());
    std::uint64_t backlog = 0;
    for (const local_index::Extent& at : extents) {
      backlog = std::min(backlog + at.length, kLargestBacklog);
    }
    helpers = backlog > kBacklogHashedAlone;
  }
  // A group at a time, so that a step ends within its budget; a backlog too
  // large for one core in one step, spread over helpers.
  std::size_t until = hashed;
  std::uint64_t bytes = 0;
  if (helpers) {
    until = pending.size();
  } else {
    while (until < pending.size() && (until == hashed || bytes < budget)) {
      bytes += extents[until].length;
      ++until;
    }
  }
  if (until > hashed) {
    IoResult<void> out = std::unexpected(cancellation());
    const std::span<const local_index::Extent> part(extents.data() + hashed, until - hashed);
    const std::span<wire::Sha256> into(digests.data() + hashed, until - hashed);
    auto run = [&] { out = hash_extents(*source.container, part, into, helpers, &cancelled); };
    if (!hash_unless_exiting(run)) return std::unexpected(cancellation());
    if (!out) return out;
    for (std::size_t k = hashed; k < until; ++k) {
      receipts.emplace(pending[k], Digest::from_bytes(digests[k]));
    }
    hashed = until;
    budget -= std::min(budget, bytes);
  }
  if (hashed < pending.size()) return {};
  if (receipts.size() != source.receipts->size() + source.unhashed.size()) {
    return failure("local snapshot receipts drifted");
  }
  if (!source.keep_older) {
    for (auto at = receipts.begin(); at != receipts.end();) {
      if (kept(at->first)) {
        ++at;
        continue;
      }
      forgotten.insert(receipts.extract(at++));
    }
  }
  if (forgotten.size() != forgotten_count || receipts.size() != receipt_count) {
    return failure("local snapshot receipts drifted");
  }
  receipt.emplace(receipts.cbegin());
  phase = Phase::receipts;
  return {};
}

IoResult<void> SnapshotSteps::State::open() {
  // Read as well: the records copied after the snapshot are indexed where
  // they land.
  auto created = source.file_system->open(
      source.path, platform::OpenOptions{.read = true, .write = true, .create_new = true});
  if (!created) return std::unexpected(std::move(created.error()));
  file = std::move(*created);
  std::array<std::uint8_t, kPayloadOffset> prefix{};
  std::copy(local_codec::kHeader.begin(), local_codec::kHeader.end(), prefix.begin());
  const auto header = local_codec::record_header(local_codec::kSnapshotTag, snapshot_size, 0);
  std::copy(header.begin(), header.end(), prefix.begin() + local_codec::kHeaderSize);
  if (auto out = file->write_at(0, prefix); !out) return out;
  writer.emplace(*file, kPayloadOffset);
  std::array<std::uint8_t, 4> u32{};
  const auto values = static_cast<std::uint32_t>(source.index.size());
  if (auto out = writer->write(big_endian(u32, values)); !out) return out;
  if (auto out = writer->write(big_endian(u32, static_cast<std::uint32_t>(receipt_count))); !out) {
    return out;
  }
  entry.emplace(source.index.begin());
  phase = Phase::values;
  return {};
}

IoResult<void> SnapshotSteps::State::copy_values(std::uint64_t& budget,
                                                 const std::atomic<bool>& cancelled) {
  std::array<std::uint8_t, 2> u16{};
  std::array<std::uint8_t, 8> u64{};
  while (*entry != source.index.end()) {
    if (!value) {
      const std::string_view name = entry->name();
      if (name.size() >= kFieldLimit) return failure("local snapshot name is too large");
      value.emplace(entry->value());
      IoResult<void> out = writer->write(big_endian(u16, static_cast<std::uint16_t>(name.size())));
      if (out) out = writer->write(big_endian(u64, value->total));
      if (out) out = writer->write(bytes_of(name));
      if (!out) return out;
      value_start = writer->written();
      extent = 0;
      extent_done = 0;
    }
    const local_index::Extent* extents_of = value->extents.begin();
    while (extent < value->extents.size()) {
      if (budget == 0) return {};
      if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
      const local_index::Extent& at = extents_of[extent];
      const std::uint64_t left = at.length - extent_done;
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBufferSize));
      if (buffer.size() < wanted) buffer.resize(wanted);
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      const std::uint64_t offset = at.offset + extent_done;
      if (offset + n > source.frozen_end) return failure("local snapshot extent is not frozen");
      const std::span<std::uint8_t> piece(buffer.data(), n);
      if (auto got = source.container->read_exact(offset, piece); !got) return got;
      if (auto out = writer->write(piece); !out) return out;
      budget -= std::min<std::uint64_t>(budget, n);
      extent_done += n;
      if (extent_done == at.length) {
        ++extent;
        extent_done = 0;
      }
    }
    if (writer->written() - value_start != value->total) {
      return failure("local snapshot value size accounting drifted");
    }
    local_index::IndexedValue moved;
    moved.total = value->total;
    if (value->total != 0) {
      moved.extents.push_back(
          local_index::Extent{.offset = kPayloadOffset + value_start, .length = value->total});
    }
    new_index.push_back_sharing_name(*entry, std::move(moved));
    value.reset();
    ++*entry;
  }
  phase = Phase::hashing;
  return {};
}

IoResult<void> SnapshotSteps::State::write_receipts(std::uint64_t& budget) {
  std::array<std::uint8_t, 2> u16{};
  for (auto& at = *receipt; at != receipts.cend(); ++at) {
    if (budget == 0) return {};
    const std::string_view text = at->first.text();
    if (text.size() >= kFieldLimit) return failure("local snapshot group is too large");
    IoResult<void> out = writer->write(big_endian(u16, static_cast<std::uint16_t>(text.size())));
    if (out) out = writer->write(bytes_of(text));
    const auto raw = at->second.bytes();
    if (out) out = writer->write(raw);
    if (!out) return out;
    budget -= std::min<std::uint64_t>(budget, local_codec::kSnapshotReceiptFixedBytes + text.size());
  }
  phase = Phase::header;
  return {};
}

IoResult<void> SnapshotSteps::State::write_header() {
  if (writer->written() != snapshot_size) return failure("local snapshot size accounting drifted");
  if (auto out = writer->flush(); !out) return out;
  const auto header =
      local_codec::record_header(local_codec::kSnapshotTag, snapshot_size, writer->crc());
  if (auto out = file->write_at(local_codec::kHeaderSize, header); !out) return out;
  phase = Phase::written;
  return {};
}

SnapshotSteps::SnapshotSteps(const CompactionSource& source)
    : state_(std::make_unique<State>(source)) {}

SnapshotSteps::~SnapshotSteps() {
  if (!state_ || !state_->file) return;
  (void)state_->file->close();
  (void)state_->source.file_system->remove_file(state_->source.path);
}

std::uint64_t SnapshotSteps::left() const noexcept {
  const State& state = *state_;
  if (!state.writer) return state.source.snapshot_size;
  return state.snapshot_size - std::min(state.snapshot_size, state.writer->written());
}

IoResult<bool> SnapshotSteps::step(std::uint64_t budget, const std::atomic<bool>& cancelled) {
  State& state = *state_;
  using Phase = State::Phase;
  budget = std::max<std::uint64_t>(budget, 1);
  IoResult<void> out;
  while (out && budget > 0 && state.phase != Phase::written) {
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
    switch (state.phase) {
      case Phase::planning:
        out = state.plan();
        break;
      case Phase::opening:
        out = state.open();
        break;
      case Phase::values:
        out = state.copy_values(budget, cancelled);
        break;
      case Phase::hashing:
        out = state.hash(budget, cancelled);
        break;
      case Phase::receipts:
        out = state.write_receipts(budget);
        break;
      case Phase::header:
        out = state.write_header();
        break;
      case Phase::written:
        break;
    }
  }
  if (!out) return std::unexpected(std::move(out.error()));
  return state.phase == Phase::written;
}

CompactedSnapshot SnapshotSteps::finish() {
  State& state = *state_;
  const std::uint64_t end = kPayloadOffset + state.snapshot_size;
  CompactedSnapshot copy{.file = std::move(state.file),
                         .index = std::move(state.new_index),
                         .receipts = std::move(state.receipts),
                         .forgotten = std::move(state.forgotten),
                         .forgotten_bytes = state.forgotten_bytes,
                         .unhashed = {},
                         .snapshot_end = end,
                         .copied_end = state.source.frozen_end,
                         .end = end,
                         .syncs = 0,
                         .unflushed = true,
                         .buffer = std::move(state.buffer)};
  return copy;
}

}  // namespace tessoradb::runtime::local_store
