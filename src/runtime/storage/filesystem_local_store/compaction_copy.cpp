// The copy of a compaction: the frozen state streamed into a new file as one
// snapshot record (header written last over a placeholder), then flushed;
// then the records appended since, copied and flushed in rounds until the
// owner takes the copy.
#include "runtime/storage/filesystem_local_store/compaction_copy.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/filesystem_local_store/chunked_read.hpp"
#include "runtime/storage/filesystem_local_store/container_decoder.hpp"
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

// The copy parks once no more than this is left for it to copy: what the
// owner copies and flushes inside the commit that installs, beside what
// lands between the copy's last look and the install. Not chosen by a
// benchmark: about one record of a 64 KiB page, so that a store committing
// single pages installs with a record or two to copy, while a store of
// larger records gets a park whenever the copy's round ends before the next
// append (on a disk, as often as the copy's flush is quicker than the
// owner's).
constexpr std::uint64_t kParkTailBytes = std::uint64_t{64} << 10;

std::unexpected<IoError> failure(std::string text) {
  return std::unexpected(IoError::other(std::move(text)));
}

IoError cancellation() {
  return IoError::other("local compaction was cancelled");
}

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

// The receipts of the frozen state: the owner's, and every unhashed group's
// fingerprint, from the hasher where it finished one and else from the
// container.
IoResult<local_index::Receipts> frozen_receipts(const CompactionSource& source,
                                                const std::atomic<bool>& cancelled) {
  local_index::Receipts receipts = *source.receipts;
  std::set<GroupId> unhashed;
  for (const auto& [id, extent] : source.unhashed) unhashed.insert(id);
  for (const auto& [id, digest] : source.finished) {
    // A fingerprint finished after an earlier compaction took this group's
    // from the container is already a receipt.
    if (unhashed.erase(id) == 0) continue;
    receipts.emplace(id, Digest::from_bytes(digest));
  }
  if (unhashed.empty()) return receipts;
  // In file order, so that the payloads are read front to back.
  std::vector<const std::pair<GroupId, local_index::Extent>*> pending;
  std::vector<local_index::Extent> extents;
  for (const auto& entry : source.unhashed) {
    if (!unhashed.contains(entry.first)) continue;
    pending.push_back(&entry);
    extents.push_back(entry.second);
  }
  std::vector<wire::Sha256> digests(pending.size());
  IoResult<void> hashed = std::unexpected(cancellation());
  auto hash = [&] {
    hashed = hash_extents(*source.container, extents, digests, true, &cancelled);
  };
  if (!hash_unless_exiting(hash)) return std::unexpected(cancellation());
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  for (std::size_t k = 0; k < pending.size(); ++k) {
    receipts.emplace(pending[k]->first, Digest::from_bytes(digests[k]));
  }
  return receipts;
}

// Removes the compaction file on every way out unless the copy is handed
// over.
class CompactionFileCleanup {
 public:
  CompactionFileCleanup(platform::FileSystem& file_system, const platform::Path& path)
      : file_system_(file_system), path_(path) {}
  ~CompactionFileCleanup() {
    if (!kept_) (void)file_system_.remove_file(path_);
  }
  CompactionFileCleanup(const CompactionFileCleanup&) = delete;
  CompactionFileCleanup& operator=(const CompactionFileCleanup&) = delete;
  void keep() noexcept { kept_ = true; }

 private:
  platform::FileSystem& file_system_;
  const platform::Path& path_;
  bool kept_ = false;
};

// Indexes the group records at [from, to) of `file` into `index` and
// `unhashed`, where they lie. They are the owner's own appends, each a whole
// group record not seen before; anything else is a fault of the copy.
IoResult<void> index_records(File& file, std::uint64_t from, std::uint64_t to,
                             local_index::Index& index,
                             std::map<GroupId, local_index::Extent>& unhashed) {
  // A field at a time: the values, most of the bytes, are not read again.
  std::array<std::uint8_t, local_codec::kRecordHeaderSize> header{};
  for (std::uint64_t position = from; position < to;) {
    if (to - position < header.size()) return failure("local compaction tail is malformed");
    if (auto got = file.read_exact(position, header); !got) return got;
    if (!std::equal(local_codec::kGroupTag.begin(), local_codec::kGroupTag.end(), header.begin())) {
      return failure("local compaction tail is malformed");
    }
    const std::uint64_t payload_offset = position + local_codec::kRecordHeaderSize;
    const std::uint64_t payload_length = local_codec::get_u64(header.data() + 4);
    if (payload_length > to - payload_offset) return failure("local compaction tail is malformed");
    auto group = local_index::parse_group_fields(file, payload_offset, payload_length);
    if (!group) {
      if (group.error().io) return std::unexpected(std::move(*group.error().io));
      return failure("local compaction tail is malformed");
    }
    auto projected = local_index::project_index(index, group->operations);
    if (!projected) return failure("local compaction tail is malformed");
    local_index::apply_projected_index(index, std::move(*projected));
    const local_index::Extent extent{.offset = payload_offset, .length = payload_length};
    if (!unhashed.emplace(std::move(group->id), extent).second) {
      return failure("local compaction tail repeats a group");
    }
    position = payload_offset + payload_length;
  }
  return {};
}

IoResult<void> append_records_unless(File& container, std::uint64_t to, CompactedSnapshot& copy,
                                     const std::atomic<bool>* cancelled) {
  if (to < copy.copied_end) return failure("local compaction tail went back");
  const std::uint64_t length = to - copy.copied_end;
  if (length == 0) return {};
  std::uint64_t at = copy.end;
  IoResult<void> written;
  auto copied = read_in_chunks(container, copy.copied_end, length, copy.buffer,
                               [&](std::span<const std::uint8_t> piece) {
                                 if (cancelled && cancelled->load(std::memory_order_relaxed)) {
                                   written = std::unexpected(cancellation());
                                   return false;
                                 }
                                 written = copy.file->write_at(at, piece);
                                 at += piece.size();
                                 return written.has_value();
                               });
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (!written) return written;
  if (auto indexed =
          index_records(*copy.file, copy.end, copy.end + length, copy.index, copy.unhashed);
      !indexed) {
    return indexed;
  }
  copy.copied_end = to;
  copy.end += length;
  return {};
}

}  // namespace

IoResult<CompactedSnapshot> write_compacted_snapshot(const CompactionSource& source,
                                                      const std::atomic<bool>& cancelled) {
  const std::uint64_t value_count = source.index.size();
  if (value_count >= kCountLimit) return failure("local snapshot has too many values");

  auto receipts = frozen_receipts(source, cancelled);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  if (receipts->size() != source.receipts->size() + source.unhashed.size()) {
    return failure("local snapshot receipts drifted");
  }
  if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
  local_index::Receipts forgotten;
  std::uint64_t forgotten_bytes = 0;
  if (!source.keep_older) {
    for (auto receipt = receipts->begin(); receipt != receipts->end();) {
      if (std::binary_search(source.recent.begin(), source.recent.end(), receipt->first)) {
        ++receipt;
        continue;
      }
      forgotten_bytes += local_codec::kSnapshotReceiptFixedBytes + receipt->first.text().size();
      forgotten.insert(receipts->extract(receipt++));
    }
  }
  const std::uint64_t receipt_count = receipts->size();
  if (receipt_count >= kCountLimit) return failure("local snapshot has too many receipts");
  if (forgotten_bytes > source.snapshot_size) {
    return failure("local snapshot size accounting drifted");
  }
  const std::uint64_t snapshot_size = source.snapshot_size - forgotten_bytes;

  // Read as well: the records copied after the snapshot are indexed where
  // they land.
  auto created = source.file_system->open(
      source.path, platform::OpenOptions{.read = true, .write = true, .create_new = true});
  if (!created) return std::unexpected(std::move(created.error()));
  CompactionFileCleanup cleanup(*source.file_system, source.path);
  File& file = **created;

  constexpr std::uint64_t kPayloadOffset = local_codec::kSnapshotContainerOverhead;
  {
    std::array<std::uint8_t, kPayloadOffset> prefix{};
    std::copy(local_codec::kHeader.begin(), local_codec::kHeader.end(), prefix.begin());
    const auto header = local_codec::record_header(local_codec::kSnapshotTag, snapshot_size, 0);
    std::copy(header.begin(), header.end(), prefix.begin() + local_codec::kHeaderSize);
    if (auto out = file.write_at(0, prefix); !out) return std::unexpected(std::move(out.error()));
  }
  SnapshotPayloadWriter writer(file, kPayloadOffset);
  std::array<std::uint8_t, 2> u16{};
  std::array<std::uint8_t, 4> u32{};
  std::array<std::uint8_t, 8> u64{};
  if (auto out = writer.write(big_endian(u32, static_cast<std::uint32_t>(value_count))); !out) {
    return std::unexpected(std::move(out.error()));
  }
  if (auto out = writer.write(big_endian(u32, static_cast<std::uint32_t>(receipt_count))); !out) {
    return std::unexpected(std::move(out.error()));
  }

  // The copy buffer grows to the longest extent copied, up to its limit: a
  // state of small values does not fault in a whole buffer's pages (a fresh
  // megabyte took about 2-3 ms of each compaction in a profile of
  // public_call_cost_bench BM_OneRowCommit on tmpfs).
  std::vector<std::uint8_t> buffer;
  auto copy_extent = [&](std::uint64_t offset, std::uint64_t length) -> IoResult<void> {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferSize));
    if (buffer.size() < wanted) buffer.resize(wanted);
    while (length > 0) {
      if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      if (offset + n > source.frozen_end) return failure("local snapshot extent is not frozen");
      const std::span<std::uint8_t> piece(buffer.data(), n);
      if (auto got = source.container->read_exact(offset, piece); !got) return got;
      if (auto out = writer.write(piece); !out) return out;
      offset += n;
      length -= n;
    }
    return {};
  };

  local_index::Index new_index;
  for (const auto& [name, value] : source.index) {
    if (name.size() >= kFieldLimit) return failure("local snapshot name is too large");
    IoResult<void> out = writer.write(big_endian(u16, static_cast<std::uint16_t>(name.size())));
    if (out) out = writer.write(big_endian(u64, value.total));
    if (out) out = writer.write(bytes_of(name));
    if (!out) return std::unexpected(std::move(out.error()));
    const std::uint64_t value_start = writer.written();
    for (const local_index::Extent& extent : value.extents) {
      if (auto copied = copy_extent(extent.offset, extent.length); !copied) {
        return std::unexpected(std::move(copied.error()));
      }
    }
    if (writer.written() - value_start != value.total) {
      return failure("local snapshot value size accounting drifted");
    }
    local_index::IndexedValue moved;
    moved.total = value.total;
    if (value.total != 0) {
      moved.extents.push_back(
          local_index::Extent{.offset = kPayloadOffset + value_start, .length = value.total});
    }
    new_index.push_back(name, std::move(moved));
  }

  for (const auto& [id, digest] : *receipts) {
    const std::string_view text = id.text();
    if (text.size() >= kFieldLimit) return failure("local snapshot group is too large");
    IoResult<void> out = writer.write(big_endian(u16, static_cast<std::uint16_t>(text.size())));
    if (out) out = writer.write(bytes_of(text));
    const auto raw = digest.bytes();
    if (out) out = writer.write(raw);
    if (!out) return std::unexpected(std::move(out.error()));
  }

  if (writer.written() != snapshot_size) return failure("local snapshot size accounting drifted");
  if (auto out = writer.flush(); !out) return std::unexpected(std::move(out.error()));
  const auto header =
      local_codec::record_header(local_codec::kSnapshotTag, snapshot_size, writer.crc());
  if (auto out = file.write_at(local_codec::kHeaderSize, header); !out) {
    return std::unexpected(std::move(out.error()));
  }
  if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
  if (auto out = file.sync(); !out) return std::unexpected(std::move(out.error()));
  CompactedSnapshot copy{.file = std::move(*created),
                         .index = std::move(new_index),
                         .receipts = std::move(*receipts),
                         .forgotten = std::move(forgotten),
                         .forgotten_bytes = forgotten_bytes,
                         .unhashed = {},
                         .snapshot_end = kPayloadOffset + snapshot_size,
                         .copied_end = source.frozen_end,
                         .end = kPayloadOffset + snapshot_size,
                         .syncs = 1,
                         .buffer = std::move(buffer)};

  cleanup.keep();
  return copy;
}

IoResult<void> append_records(File& container, std::uint64_t to, CompactedSnapshot& copy) {
  return append_records_unless(container, to, copy, nullptr);
}

bool CompactionCopy::start(CompactionSource source) noexcept {
  if (active_) return false;
  // The thread of a copy taken earlier left its park commits ago.
  if (thread_.joinable()) thread_.join();
  try {
    source_.emplace(std::move(source));
  } catch (...) {
    return false;
  }
  outcome_.reset();
  cancelled_.store(false, std::memory_order_relaxed);
  parked_.store(false, std::memory_order_relaxed);
  taken_ = false;
  resumed_ = false;
  // The snapshot still to be written weighs as much as the records behind
  // the frozen end it replaces.
  reached_.store(source_->frozen_end - std::min(source_->frozen_end, source_->snapshot_size));
  auto started = platform::start_named_thread(
      platform::ThreadName{"tessoradb_runtime-local-compaction", "tdb-compaction"},
      [this] { run(); });
  if (!started) {
    source_.reset();
    return false;
  }
  thread_ = std::move(*started);
  active_ = true;
  return true;
}

void CompactionCopy::run() noexcept {
  try {
    outcome_.emplace(write_compacted_snapshot(*source_, cancelled_));
  } catch (...) {
    // Short of memory: the cleanup removed the file as the copy unwound.
    try {
      outcome_.emplace(std::unexpected(IoError::other("local compaction ran out of memory")));
    } catch (...) {
      outcome_.reset();
    }
  }
  // A stalled copy stops once for the owner to decide; sent on, it follows
  // until it is caught up.
  bool may_stall = true;
  do {
    if (!outcome_ || !*outcome_) continue;
    try {
      if (auto followed = follow_appends(**outcome_, may_stall); !followed) {
        fail_copy(std::move(followed.error()));
      }
    } catch (...) {
      fail_copy(IoError::other("local compaction ran out of memory"));
    }
    may_stall = false;
  } while (park());
}

IoResult<void> CompactionCopy::follow_appends(CompactedSnapshot& copy, bool may_stall) {
  const CompactionSource& source = *source_;
  note_reached(copy.copied_end);
  std::uint64_t left_before = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    if (cancelled_.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
    const std::uint64_t appended = source.appended_end->load(std::memory_order_acquire);
    if (appended < copy.copied_end) return failure("local compaction tail went back");
    const std::uint64_t left = appended - copy.copied_end;
    if (left <= kParkTailBytes) return {};
    // A round that gained nothing means the owner appends as fast as the
    // copy flushes (on a disk, a record or two during each flush): waiting
    // for a shorter tail would leave the container growing to its bound.
    if (left >= left_before && left <= kInstallTailBytes) return {};
    if (may_stall && appended - source.frozen_end > source.stalled_carry) return {};
    left_before = left;
    if (auto out = append_records_unless(*source.container, appended, copy, &cancelled_); !out) {
      return out;
    }
    // A flush cannot be cut short: a commit cancelling the copy would wait
    // for it.
    if (cancelled_.load(std::memory_order_relaxed)) return std::unexpected(cancellation());
    ++copy.syncs;
    if (auto out = copy.file->sync(); !out) return out;
    note_reached(copy.copied_end);
  }
}

void CompactionCopy::fail_copy(IoError error) noexcept {
  (void)(*outcome_)->file->close();
  (void)source_->file_system->remove_file(source_->path);
  try {
    outcome_.emplace(std::unexpected(std::move(error)));
  } catch (...) {
    outcome_.reset();
  }
}

void CompactionCopy::note_reached(std::uint64_t position) noexcept {
  reached_.store(position);
  if (owner_waits_.load()) {
    const std::lock_guard lock(mutex_);
    progress_signal_.notify_all();
  }
}

bool CompactionCopy::park() noexcept {
  std::unique_lock lock(mutex_);
  parked_.store(true, std::memory_order_release);
  progress_signal_.notify_all();
  owner_signal_.wait(lock, [this] { return taken_ || resumed_; });
  if (taken_) return false;
  resumed_ = false;
  return true;
}

const CompactedSnapshot* CompactionCopy::parked_copy() const noexcept {
  if (!parked() || !outcome_ || !*outcome_) return nullptr;
  return &**outcome_;
}

void CompactionCopy::wait_until_parked() noexcept {
  if (!active_) return;
  std::unique_lock lock(mutex_);
  progress_signal_.wait(lock, [this] { return parked_.load(std::memory_order_acquire); });
}

bool CompactionCopy::wait_until_reached(std::uint64_t position,
                                        std::chrono::microseconds limit) noexcept {
  if (!active_) return false;
  std::unique_lock lock(mutex_);
  // Set before the first look, so that a round the thread ends after it
  // signals (the thread stores its position before it reads this).
  owner_waits_.store(true);
  const bool reached = progress_signal_.wait_for(lock, limit, [&] {
    return parked_.load(std::memory_order_acquire) || reached_.load() >= position;
  });
  owner_waits_.store(false);
  return reached;
}

void CompactionCopy::resume() noexcept {
  if (!parked()) return;
  const std::lock_guard lock(mutex_);
  parked_.store(false, std::memory_order_relaxed);
  resumed_ = true;
  owner_signal_.notify_all();
}

void CompactionCopy::release_thread() noexcept {
  active_ = false;
  const std::lock_guard lock(mutex_);
  taken_ = true;
  owner_signal_.notify_all();
}

IoResult<CompactedSnapshot> CompactionCopy::take() {
  if (!active_) return std::unexpected(IoError::other("no local compaction is in flight"));
  wait_until_parked();
  std::optional<IoResult<CompactedSnapshot>> outcome = std::move(outcome_);
  outcome_.reset();
  release_thread();
  source_.reset();
  if (!outcome) return std::unexpected(IoError::other("local compaction ran out of memory"));
  return std::move(*outcome);
}

void CompactionCopy::cancel() noexcept {
  if (active_) {
    cancelled_.store(true, std::memory_order_relaxed);
    wait_until_parked();
    if (outcome_ && *outcome_) {
      // Parked caught up before it saw the request: the file was kept for
      // the owner.
      (void)(*outcome_)->file->close();
      (void)source_->file_system->remove_file(source_->path);
    }
    outcome_.reset();
    release_thread();
    source_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessoradb::runtime::local_store
