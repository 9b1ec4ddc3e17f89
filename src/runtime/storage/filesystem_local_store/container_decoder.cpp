#include "runtime/storage/filesystem_local_store/container_decoder.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tessoradb::runtime::local_index {
namespace {

using local_codec::get_u16;
using local_codec::get_u32;
using local_codec::get_u64;

// Reads a payload front to back from `Source` (the recovery scan, or a file
// read in small pieces); values are passed over, and handed to the source
// for their digests.
template <class Source>
class PayloadReader {
 public:
  PayloadReader(Source& scan, std::uint64_t start, std::uint64_t length)
      : scan_(scan), position_(start), end_(start + length) {}

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t remaining() const noexcept { return end_ - position_; }

  // The next `count` bytes (at most a 65,535-byte name), or malformed when
  // the payload ends first.
  Decoded<const std::uint8_t*> take(std::size_t count) {
    if (count > remaining()) return std::unexpected(DecodeFailure::malformed());
    auto bytes = scan_.take(position_, count);
    if (!bytes) return std::unexpected(DecodeFailure{std::move(bytes.error())});
    position_ += count;
    return *bytes;
  }

  // Moves over a value of `count` bytes, or malformed when the payload ends
  // first.
  Decoded<void> skip_value(std::uint64_t count) {
    if (count > remaining()) return std::unexpected(DecodeFailure::malformed());
    if (auto hashed = scan_.hash_value(position_, count); !hashed) {
      return std::unexpected(DecodeFailure{std::move(hashed.error())});
    }
    position_ += count;
    return {};
  }

 private:
  Source& scan_;
  std::uint64_t position_;
  std::uint64_t end_;
};

// A payload ending at `end` of a file, read a field at a time: a value
// longer than the read-ahead is never read. Each read takes up to
// `kReadAhead` bytes from the field on, within the payload, so that the
// small fields that follow one another (the fixed part and the id, an
// operation's entry and name, a short value and the next entry) come with one
// system call rather than one each: a read per field was 17 % of the store's
// work in a profile of public_call_cost_bench BM_OneRowCommit on tmpfs,
// indexing the records a compaction's install copies.
class FieldReader {
 public:
  // Not chosen by a benchmark: a page, more than the fields of an operation
  // with a short name and value, far less than the page-sized values passed
  // over.
  static constexpr std::uint64_t kReadAhead = 4096;

  FieldReader(platform::File& file, std::uint64_t end) : file_(file), end_(end) {}
  platform::IoResult<const std::uint8_t*> take(std::uint64_t offset, std::size_t count) {
    if (offset >= start_ && offset - start_ <= buffer_.size() &&
        count <= buffer_.size() - (offset - start_)) {
      return buffer_.data() + (offset - start_);
    }
    // The payload reader checked that the field ends inside the payload.
    const auto length = static_cast<std::size_t>(
        std::max<std::uint64_t>(count, std::min<std::uint64_t>(kReadAhead, end_ - offset)));
    buffer_.resize(length);
    if (auto got = file_.read_exact(offset, buffer_); !got) {
      buffer_.clear();
      return std::unexpected(got.error());
    }
    start_ = offset;
    return buffer_.data();
  }
  platform::IoResult<void> hash_value(std::uint64_t, std::uint64_t) { return {}; }

 private:
  platform::File& file_;
  std::uint64_t end_;
  // The bytes at `start_` last read.
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> buffer_;
};

std::string_view text_of(const std::uint8_t* bytes, std::size_t length) {
  return std::string_view(reinterpret_cast<const char*>(bytes), length);
}

template <class T, class Reader>
Decoded<T> parse_text(Reader& reader, std::size_t length) {
  auto bytes = reader.take(length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = T::parse(text_of(*bytes, length));
  if (!parsed) return std::unexpected(DecodeFailure::malformed());
  return std::move(*parsed);
}

template <class Source>
Decoded<DecodedGroup> parse_group(Source& scan, std::uint64_t payload_offset,
                                  std::uint64_t payload_length) {
  PayloadReader<Source> reader(scan, payload_offset, payload_length);
  auto fixed = reader.take(local_codec::kGroupFixedBytes);
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  const std::uint16_t id_length = get_u16(*fixed);
  const std::uint32_t count = get_u32(*fixed + 2);
  auto id = parse_text<GroupId>(reader, id_length);
  if (!id) return std::unexpected(std::move(id.error()));
  // Every entry takes at least 12 bytes (11 fixed and a name), so a count
  // beyond that cannot be honest; checked before anything is allocated.
  if (count == 0 || count > reader.remaining() / 12) {
    return std::unexpected(DecodeFailure::malformed());
  }

  // Not reserved from the count: an entry in memory is larger than on disk.
  DecodedGroup group{.id = std::move(*id), .operations = {}};
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = reader.take(local_codec::kOperationFixedBytes);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const std::uint8_t kind = (*entry)[0];
    const std::uint16_t name_length = get_u16(*entry + 1);
    const std::uint64_t value_length = get_u64(*entry + 3);
    if (kind < 1 || kind > 3) return std::unexpected(DecodeFailure::malformed());
    const auto operation_kind = static_cast<LocalOperation::Kind>(kind);
    if (operation_kind == LocalOperation::Kind::Delete && value_length != 0) {
      return std::unexpected(DecodeFailure::malformed());
    }
    auto name = parse_text<LocalName>(reader, name_length);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::uint64_t value_offset = reader.position();
    if (auto skipped = reader.skip_value(value_length); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
    group.operations.push_back(IndexedOperation{
        .kind = operation_kind,
        .name = std::move(*name),
        .value = Extent{.offset = value_offset, .length = value_length},
    });
  }
  if (reader.remaining() != 0) return std::unexpected(DecodeFailure::malformed());
  return group;
}

}  // namespace

Decoded<DecodedGroup> parse_group_index(local_store::ContainerScan& scan,
                                        std::uint64_t payload_offset,
                                        std::uint64_t payload_length) {
  return parse_group(scan, payload_offset, payload_length);
}

Decoded<DecodedGroup> parse_group_fields(platform::File& file, std::uint64_t payload_offset,
                                         std::uint64_t payload_length) {
  FieldReader fields(file, payload_offset + payload_length);
  return parse_group(fields, payload_offset, payload_length);
}

Decoded<DecodedSnapshot> parse_snapshot_index(local_store::ContainerScan& scan,
                                              std::uint64_t payload_offset,
                                              std::uint64_t payload_length) {
  PayloadReader<local_store::ContainerScan> reader(scan, payload_offset, payload_length);
  auto counts = reader.take(local_codec::kSnapshotFixedBytes);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const std::uint64_t value_count = get_u32(*counts);
  const std::uint64_t receipt_count = get_u32(*counts + 4);
  // Both products fit easily in 64 bits; the sum bounds what follows.
  if (value_count * 11 + receipt_count * 35 > reader.remaining()) {
    return std::unexpected(DecodeFailure::malformed());
  }

  DecodedSnapshot snapshot;
  std::string previous;
  for (std::uint64_t i = 0; i < value_count; ++i) {
    auto entry = reader.take(local_codec::kSnapshotValueFixedBytes);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const std::uint16_t name_length = get_u16(*entry);
    const std::uint64_t value_length = get_u64(*entry + 2);
    auto name = parse_text<LocalName>(reader, name_length);
    if (!name) return std::unexpected(std::move(name.error()));
    if (i > 0 && !(previous < name->text())) return std::unexpected(DecodeFailure::malformed());
    previous.assign(name->text());
    IndexedValue value;
    value.total = value_length;
    if (value_length != 0) {
      value.extents.push_back(Extent{.offset = reader.position(), .length = value_length});
    }
    if (auto skipped = reader.skip_value(value_length); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
    snapshot.values.push_back(name->text(), std::move(value));
  }
  for (std::uint64_t i = 0; i < receipt_count; ++i) {
    auto length = reader.take(2);
    if (!length) return std::unexpected(std::move(length.error()));
    auto id = parse_text<GroupId>(reader, get_u16(*length));
    if (!id) return std::unexpected(std::move(id.error()));
    if (!snapshot.receipts.empty() && !(snapshot.receipts.back().first < *id)) {
      return std::unexpected(DecodeFailure::malformed());
    }
    auto fingerprint = reader.take(32);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    snapshot.receipts.emplace_back(
        std::move(*id), Digest::from_bytes(std::span<const std::uint8_t, 32>(*fingerprint, 32)));
  }
  if (reader.remaining() != 0) return std::unexpected(DecodeFailure::malformed());
  return snapshot;
}

}  // namespace tessoradb::runtime::local_index
