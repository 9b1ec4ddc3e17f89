// The bytes of the local container: its header, its two record kinds, the
// group encoding (which is also what a group's fingerprint is taken of) and
// the CRC-32 that guards each record.
//
// Container: "KORVALE-LOCAL-GROUPS" 0x00 0x01, then records back to back.
// Record: tag (4), payload length (u64), CRC-32 of the payload (u32), payload.
// Every integer is unsigned big-endian; nothing is padded.
//
// GRP1 payload: id length (u16), operation count (u32), id, then per
// operation: kind (1 = put, 2 = append, 3 = delete), name length (u16), value
// length (u64, 0 for a delete), name, value.
//
// SNP1 payload: value count (u32), receipt count (u32), then per present name
// in ascending byte order: name length (u16), value length (u64), name, value;
// then per receipt in ascending byte order of group id: id length (u16), id,
// the 32 raw bytes of the fingerprint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/storage/local_storage.hpp"
#include "runtime/storage/value_parts.hpp"

namespace tessoradb::runtime::local_codec {

inline constexpr std::string_view kContainerFileName = "tessoradb_runtime-local-v1.bin";
inline constexpr std::string_view kCompactionFileName = "tessoradb_runtime-local-v1.compact.tmp";
inline constexpr std::string_view kLockFileName = "tessoradb_runtime-local-v1.lock";

inline constexpr std::size_t kHeaderSize = 22;
inline constexpr std::array<std::uint8_t, kHeaderSize> kHeader{
    'K', 'O', 'R', 'V', 'A', 'L', 'E', '-', 'L', 'O',  'C',
    'A', 'L', '-', 'G', 'R', 'O', 'U', 'P', 'S', 0x00, 0x01};

inline constexpr std::size_t kRecordHeaderSize = 16;
inline constexpr std::array<std::uint8_t, 4> kGroupTag{'G', 'R', 'P', '1'};
inline constexpr std::array<std::uint8_t, 4> kSnapshotTag{'S', 'N', 'P', '1'};

// Fixed bytes of a group payload (id length, operation count), of one
// operation entry (kind, name length, value length), of a snapshot payload
// (the two counts), of a snapshot value entry and of a snapshot receipt entry
// without its id.
inline constexpr std::uint64_t kGroupFixedBytes = 6;
inline constexpr std::uint64_t kOperationFixedBytes = 11;
inline constexpr std::uint64_t kSnapshotFixedBytes = 8;
inline constexpr std::uint64_t kSnapshotValueFixedBytes = 10;
inline constexpr std::uint64_t kSnapshotReceiptFixedBytes = 34;
// A container holding only a snapshot is the snapshot payload plus this.
inline constexpr std::uint64_t kSnapshotContainerOverhead = kHeaderSize + kRecordHeaderSize;

// A refusal of the group encoder; callers turn it into contract_violation
// with the same text.
class LocalCodecError {
 public:
  explicit LocalCodecError(std::string_view text) : text_(text) {}
  std::string_view message() const noexcept { return text_; }
  bool operator==(const LocalCodecError&) const = default;

 private:
  std::string_view text_;
};

// A GRP1 payload as the runs it is written from, in order: the encoder's
// own bytes (counts, lengths, kinds, the id, names and small values) and, in
// place, the large values of the operations and the parts of values made of
// parts, which are not copied (a base64 part is encoded a slice at a time by
// whoever reads the payload). Valid while those operations live; movable,
// not copyable.
class GroupPayload {
 public:
  GroupPayload(GroupPayload&&) noexcept = default;
  GroupPayload& operator=(GroupPayload&&) noexcept = default;
  GroupPayload(const GroupPayload&) = delete;
  GroupPayload& operator=(const GroupPayload&) = delete;

  // None of the parts is empty.
  std::span<const ValuePart> parts() const noexcept { return parts_; }
  std::uint64_t size() const noexcept { return size_; }
  // Whether a part is base64 to encode, so that the payload cannot be
  // written from the parts' bytes as they are.
  bool has_encoded_parts() const noexcept { return has_encoded_parts_; }
  // Calls `run(std::span<const std::uint8_t>)` with the payload's bytes in
  // order, as `for_each_run` does; false when `run` stopped it.
  template <class Run>
  bool for_each_run(Run&& run) const {
    EncodedSlices slices;
    return runtime::for_each_run(parts_, slices, std::forward<Run>(run));
  }
  // The payload in one buffer.
  Bytes joined() const;
  // The buffer of the bytes it holds itself, for a later encoding to reuse;
  // the payload is spent.
  Bytes take_buffer() && noexcept { return std::move(own_); }

 private:
  friend std::expected<GroupPayload, LocalCodecError> encode_group_parts(
      std::string_view group_id, std::span<const LocalOperation> operations, Bytes buffer);
  GroupPayload() = default;

  // Moving a vector keeps its buffer, so the parts that point into it stay
  // valid when the payload moves.
  Bytes own_;
  std::vector<ValuePart> parts_;
  std::uint64_t size_ = 0;
  bool has_encoded_parts_ = false;
};

// The GRP1 payload of a group. Refuses, before producing any byte: an empty
// operation list, an id of 65,536 bytes or more, 2^32 operations or more and a
// name of 65,536 bytes or more.
// `buffer`, when given, is reused for the bytes the payload holds itself.
std::expected<GroupPayload, LocalCodecError> encode_group_parts(
    std::string_view group_id, std::span<const LocalOperation> operations, Bytes buffer = {});
// The same payload in one buffer.
std::expected<Bytes, LocalCodecError> encode_group(std::string_view group_id,
                                                   std::span<const LocalOperation> operations);

// The sum of the value lengths of the puts and appends (saturating; a sum
// beyond 2^64 cannot be held in memory).
std::uint64_t operation_value_bytes(std::span<const LocalOperation> operations) noexcept;

// CRC-32 of zlib and IEEE 802.3: reflected polynomial 0xEDB88320, initial
// value and final exclusive-or 0xFFFFFFFF.
class Crc32 {
 public:
  void update(std::span<const std::uint8_t> bytes) noexcept;
  // As `update` with the next `length` bytes, given only their own CRC
  // (`crc32` of them alone), so that runs checksummed elsewhere join in order.
  void append(std::uint32_t crc_of_next, std::uint64_t length) noexcept;
  std::uint32_t value() const noexcept { return value_; }

 private:
  // The CRC of the bytes so far, final exclusive-or applied.
  std::uint32_t value_ = 0;
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// The 16-byte record header of a payload.
std::array<std::uint8_t, kRecordHeaderSize> record_header(std::span<const std::uint8_t, 4> tag,
                                                          std::uint64_t payload_length,
                                                          std::uint32_t crc) noexcept;

// Big-endian integers.
void put_u16(std::uint8_t* out, std::uint16_t value) noexcept;
void put_u32(std::uint8_t* out, std::uint32_t value) noexcept;
void put_u64(std::uint8_t* out, std::uint64_t value) noexcept;
std::uint16_t get_u16(const std::uint8_t* in) noexcept;
std::uint32_t get_u32(const std::uint8_t* in) noexcept;
std::uint64_t get_u64(const std::uint8_t* in) noexcept;

}  // namespace tessoradb::runtime::local_codec
