// Compaction: the whole state, the committing group included, is streamed
// into a new file as one snapshot record, which then replaces the container
// (write, flush, rename, flush the directory).
#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"

namespace tessoradb::runtime {
namespace {

using platform::File;
using platform::IoError;
using platform::IoResult;

constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;
constexpr std::size_t kWriteBufferSize = std::size_t{1} << 16;
constexpr std::uint64_t kFieldLimit = std::uint64_t{1} << 16;
constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 32;

std::unexpected<IoError> failure(std::string text) {
  return std::unexpected(IoError::other(std::move(text)));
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
    if (!total) return std::unexpected(local_store::snapshot_size_overflowed());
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

// Copies `length` bytes at `offset` of the container to the writer, through
// the copy buffer. The buffer grows to the longest extent copied, up to its
// limit: a state of small values does not fault in a whole buffer's pages
// (a fresh megabyte took about 2-3 ms of each compaction in a profile of
// public_call_cost_bench BM_OneRowCommit on tmpfs).
IoResult<void> copy_extent(File& container, SnapshotPayloadWriter& writer, std::uint64_t offset,
                           std::uint64_t length, std::vector<std::uint8_t>& buffer) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferSize));
  if (buffer.size() < wanted) buffer.resize(wanted);
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::span<std::uint8_t> piece(buffer.data(), n);
    if (auto got = container.read_exact(offset, piece); !got) return got;
    if (auto out = writer.write(piece); !out) return out;
    offset += n;
    length -= n;
  }
  return {};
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

// Removes the compaction file on every way out; after a successful install
// it has been renamed away and the removal finds nothing.
class CompactionFileCleanup {
 public:
  CompactionFileCleanup(platform::FileSystem& file_system, const platform::Path& path)
      : file_system_(file_system), path_(path) {}
  ~CompactionFileCleanup() { (void)file_system_.remove_file(path_); }
  CompactionFileCleanup(const CompactionFileCleanup&) = delete;
  CompactionFileCleanup& operator=(const CompactionFileCleanup&) = delete;

 private:
  platform::FileSystem& file_system_;
  const platform::Path& path_;
};

}  // namespace

IoResult<local_index::Index> FilesystemLocalStorage::replace_with_snapshot(
    const local_index::Projection& projection, const GroupId& group, const Digest& fingerprint,
    std::uint64_t snapshot_size, std::uint64_t candidate_size) {
  // The new state's name count: the index, less the names the group deletes,
  // plus the ones it creates.
  std::uint64_t value_count = index_.size();
  for (const auto& [name, outcome] : projection) {
    const bool stored = index_.contains(name->text());
    if (outcome && !stored) ++value_count;
    if (!outcome && stored) --value_count;
  }
  const std::uint64_t receipt_count = receipts_.size() + 1;
  if (value_count >= kCountLimit) return failure("local snapshot has too many values");
  if (receipt_count >= kCountLimit) return failure("local snapshot has too many receipts");

  auto created = file_system_->open(compaction_path_, platform::OpenOptions::write_new());
  if (!created) return std::unexpected(std::move(created.error()));
  CompactionFileCleanup cleanup(*file_system_, compaction_path_);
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

  std::vector<std::uint8_t> copy_buffer;
  local_index::Index new_index;

  // One entry: its fixed fields and name, then the value from its parts.
  auto write_value = [&](std::string_view text, std::uint64_t total,
                         auto&& write_parts) -> IoResult<void> {
    if (text.size() >= kFieldLimit) return failure("local snapshot name is too large");
    if (auto out = writer.write(big_endian(u16, static_cast<std::uint16_t>(text.size()))); !out) {
      return out;
    }
    if (auto out = writer.write(big_endian(u64, total)); !out) return out;
    if (auto out = writer.write(bytes_of(text)); !out) return out;
    const std::uint64_t value_start = writer.written();
    if (auto out = write_parts(); !out) return out;
    if (writer.written() - value_start != total) {
      return failure("local snapshot value size accounting drifted");
    }
    local_index::IndexedValue value;
    value.total = total;
    if (total != 0) {
      value.extents.push_back(
          local_index::Extent{.offset = kPayloadOffset + value_start, .length = total});
    }
    new_index.push_back(text, std::move(value));
    return {};
  };
  auto write_projected = [&](std::string_view name, const local_index::ProjectedParts& parts) {
    return write_value(name, parts.total, [&]() -> IoResult<void> {
      for (const local_index::ProjectedPart& part : parts.parts) {
        if (const auto* extent = std::get_if<local_index::Extent>(&part)) {
          if (auto out =
                  copy_extent(*container_, writer, extent->offset, extent->length, copy_buffer);
              !out) {
            return out;
          }
        } else if (auto out = writer.write(std::get<std::span<const std::uint8_t>>(part)); !out) {
          return out;
        }
      }
      return {};
    });
  };
  auto write_indexed = [&](std::string_view name, const local_index::IndexedValue& value) {
    return write_value(name, value.total, [&]() -> IoResult<void> {
      for (const local_index::Extent& extent : value.extents) {
        if (auto out = copy_extent(*container_, writer, extent.offset, extent.length, copy_buffer);
            !out) {
          return out;
        }
      }
      return {};
    });
  };

  // Both are in byte order of names; a name the group touches takes its
  // outcome from the projection.
  auto stored = index_.begin();
  auto touched = projection.begin();
  while (stored != index_.end() || touched != projection.end()) {
    IoResult<void> out;
    if (touched == projection.end() ||
        (stored != index_.end() && stored.name() < touched->name->text())) {
      out = write_indexed(stored.name(), stored.value());
      ++stored;
    } else {
      if (stored != index_.end() && stored.name() == touched->name->text()) ++stored;
      if (touched->outcome) out = write_projected(touched->name->text(), *touched->outcome);
      ++touched;
    }
    if (!out) return std::unexpected(std::move(out.error()));
  }

  auto write_receipt = [&](const GroupId& id, const Digest& digest) -> IoResult<void> {
    const std::string_view text = id.text();
    if (text.size() >= kFieldLimit) return failure("local snapshot group is too large");
    if (auto out = writer.write(big_endian(u16, static_cast<std::uint16_t>(text.size()))); !out) {
      return out;
    }
    if (auto out = writer.write(bytes_of(text)); !out) return out;
    const auto raw = digest.bytes();
    return writer.write(raw);
  };
  bool group_written = false;
  for (const auto& [id, digest] : receipts_) {
    if (!group_written && group < id) {
      if (auto out = write_receipt(group, fingerprint); !out) return std::unexpected(out.error());
      group_written = true;
    }
    if (auto out = write_receipt(id, digest); !out) return std::unexpected(out.error());
  }
  if (!group_written) {
    if (auto out = write_receipt(group, fingerprint); !out) return std::unexpected(out.error());
  }

  if (writer.written() != snapshot_size) return failure("local snapshot size accounting drifted");
  if (auto out = writer.flush(); !out) return std::unexpected(std::move(out.error()));
  const auto header =
      local_codec::record_header(local_codec::kSnapshotTag, snapshot_size, writer.crc());
  if (auto out = file.write_at(local_codec::kHeaderSize, header); !out) {
    return std::unexpected(std::move(out.error()));
  }
  ++counters_.syncs;
  if (auto out = file.sync(); !out) return std::unexpected(std::move(out.error()));
  if (auto out = file.close(); !out) return std::unexpected(std::move(out.error()));

  if (auto out = file_system_->replace_file(compaction_path_, container_path_); !out) {
    return std::unexpected(std::move(out.error()));
  }
  // The old container stays open until the new one is: on a failure below the
  // store is poisoned and only closes it.
  if (auto out = file_system_->sync_directory(root_); !out) {
    return std::unexpected(std::move(out.error()));
  }
  auto reopened = file_system_->open(container_path_, platform::OpenOptions::read_write());
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  // Closing the replaced container frees its pages, which the commit need
  // not wait for.
  receipt_hasher_.retire(std::exchange(container_, std::move(*reopened)));
  adopt_container_end(snapshot_size + local_codec::kSnapshotContainerOverhead);

  ++counters_.compactions;
  const std::uint64_t compacted = snapshot_size + local_codec::kSnapshotContainerOverhead;
  counters_.reclaimed_bytes += candidate_size > compacted ? candidate_size - compacted : 0;
  return new_index;
}

}  // namespace tessoradb::runtime
