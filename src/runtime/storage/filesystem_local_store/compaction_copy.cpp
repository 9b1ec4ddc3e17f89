// The copy of a compaction: the frozen state streamed into a new file as one
// snapshot record (header written last over a placeholder), then flushed;
// and the records appended since, copied verbatim after it and indexed.
#include "runtime/storage/filesystem_local_store/compaction_copy.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>

#include "runtime/domain/checked_arithmetic.hpp"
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
  std::uint64_t backlog = 0;
  for (const auto& entry : source.unhashed) {
    if (!unhashed.contains(entry.first)) continue;
    pending.push_back(&entry);
    extents.push_back(entry.second);
    backlog = std::min(backlog + entry.second.length, kLargestBacklog);
  }
  std::vector<wire::Sha256> digests(pending.size());
  IoResult<void> hashed = std::unexpected(cancellation());
  const bool helpers = backlog > kBacklogHashedAlone;
  auto hash = [&] {
    hashed = hash_extents(*source.container, extents, digests, helpers, &cancelled);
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

IoResult<void> append_records(File& container, std::uint64_t to, CompactedSnapshot& copy,
                              const std::atomic<bool>* cancelled) {
  return append_records_unless(container, to, copy, cancelled);
}

}  // namespace tessoradb::runtime::local_store
