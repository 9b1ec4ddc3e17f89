// The records a compaction copy carries after its snapshot: the owner's
// appends since the freeze, copied verbatim and indexed where they land.
#include "runtime/storage/filesystem_local_store/copied_records.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "runtime/storage/filesystem_local_store/chunked_read.hpp"
#include "runtime/storage/filesystem_local_store/container_decoder.hpp"
#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::local_store {
namespace {

using platform::File;
using platform::IoError;
using platform::IoResult;

std::unexpected<IoError> tail_fault(std::string text) {
  return std::unexpected(IoError::other(std::move(text)));
}

IoError records_cancelled() {
  return IoError::other("local compaction was cancelled");
}

// The payload length of the group record whose header is at `position`,
// read from its header alone and checked to end by `to`. The records after
// a freeze are the owner's own appends, each a whole group record; anything
// else is a fault of the copy.
IoResult<std::uint64_t> group_record_length(File& file, std::uint64_t position,
                                            std::uint64_t to) {
  std::array<std::uint8_t, local_codec::kRecordHeaderSize> header{};
  if (to - position < header.size()) return tail_fault("local compaction tail is malformed");
  if (auto got = file.read_exact(position, header); !got) {
    return std::unexpected(std::move(got.error()));
  }
  if (!std::equal(local_codec::kGroupTag.begin(), local_codec::kGroupTag.end(), header.begin())) {
    return tail_fault("local compaction tail is malformed");
  }
  const std::uint64_t length = local_codec::get_u64(header.data() + 4);
  if (length > to - position - header.size()) {
    return tail_fault("local compaction tail is malformed");
  }
  return length;
}

// Indexes the group records at [from, to) of `file` into `index` and
// `unhashed`, where they lie, each not seen before.
IoResult<void> index_records(File& file, std::uint64_t from, std::uint64_t to,
                             local_index::Index& index,
                             std::map<GroupId, local_index::Extent>& unhashed) {
  // A field at a time: the values, most of the bytes, are not read again.
  for (std::uint64_t position = from; position < to;) {
    auto payload_length = group_record_length(file, position, to);
    if (!payload_length) return std::unexpected(std::move(payload_length.error()));
    const std::uint64_t payload_offset = position + local_codec::kRecordHeaderSize;
    auto group = local_index::parse_group_fields(file, payload_offset, *payload_length);
    if (!group) {
      if (group.error().io) return std::unexpected(std::move(*group.error().io));
      return tail_fault("local compaction tail is malformed");
    }
    auto projected = local_index::project_index(index, group->operations);
    if (!projected) return tail_fault("local compaction tail is malformed");
    local_index::apply_projected_index(index, std::move(*projected));
    const local_index::Extent extent{.offset = payload_offset, .length = *payload_length};
    if (!unhashed.emplace(std::move(group->id), extent).second) {
      return tail_fault("local compaction tail repeats a group");
    }
    position = payload_offset + *payload_length;
  }
  return {};
}

}  // namespace

IoResult<std::uint64_t> records_end_within(File& container, std::uint64_t from, std::uint64_t to,
                                           std::uint64_t budget) {
  std::uint64_t end = from;
  while (end < to) {
    auto length = group_record_length(container, end, to);
    if (!length) return std::unexpected(std::move(length.error()));
    const std::uint64_t next = end + local_codec::kRecordHeaderSize + *length;
    if (end > from && next - from > budget) break;
    end = next;
  }
  return end;
}

IoResult<void> append_records(File& container, std::uint64_t to, CompactedSnapshot& copy,
                              const std::atomic<bool>* cancelled) {
  if (to < copy.copied_end) return tail_fault("local compaction tail went back");
  const std::uint64_t length = to - copy.copied_end;
  if (length == 0) return {};
  std::uint64_t at = copy.end;
  IoResult<void> written;
  auto copied = read_in_chunks(container, copy.copied_end, length, copy.buffer,
                               [&](std::span<const std::uint8_t> piece) {
                                 if (cancelled && cancelled->load(std::memory_order_relaxed)) {
                                   written = std::unexpected(records_cancelled());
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

}  // namespace tessoradb::runtime::local_store
