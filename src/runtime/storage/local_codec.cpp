#include "runtime/storage/local_codec.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/domain/wire/crc32.hpp"

namespace tessoradb::runtime::local_codec {
namespace {

constexpr std::size_t kFieldLimit = std::size_t{1} << 16;

// Values of at least this size are referenced where they lie; smaller ones
// are copied into the payload's own bytes, which costs them less than a part
// of their own in every later pass.
constexpr std::size_t kReferencedValueBytes = 4096;

}  // namespace

void put_u16(std::uint8_t* out, std::uint16_t value) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

void put_u32(std::uint8_t* out, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void put_u64(std::uint8_t* out, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

std::uint16_t get_u16(const std::uint8_t* in) noexcept {
  return static_cast<std::uint16_t>(in[0] << 8 | in[1]);
}

std::uint32_t get_u32(const std::uint8_t* in) noexcept {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | in[i];
  return value;
}

std::uint64_t get_u64(const std::uint8_t* in) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

void Crc32::update(std::span<const std::uint8_t> bytes) noexcept {
  value_ = wire::crc32_update(value_, bytes);
}

namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320u;

// a times b modulo the CRC's polynomial, both in its reflected form.
constexpr std::uint32_t multiply_modulo(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kCrcPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial for k from 0 to 31; the powers repeat from
// there (the order of x divides 2^32 - 1).
constexpr std::array<std::uint32_t, 32> powers_of_x() noexcept {
  std::array<std::uint32_t, 32> powers{};
  std::uint32_t power = 1u << 30;  // x^1
  for (std::uint32_t& entry : powers) {
    entry = power;
    power = multiply_modulo(power, power);
  }
  return powers;
}
constexpr std::array<std::uint32_t, 32> kPowersOfX = powers_of_x();

// x^(8 * bytes) modulo the polynomial: what shifts a CRC over that many bytes.
std::uint32_t shift_over(std::uint64_t bytes) noexcept {
  std::uint32_t power = 1u << 31;  // x^0
  for (std::size_t k = 3; bytes != 0; ++k, bytes >>= 1) {
    if ((bytes & 1) != 0) power = multiply_modulo(kPowersOfX[k % kPowersOfX.size()], power);
  }
  return power;
}

}  // namespace

void Crc32::append(std::uint32_t crc_of_next, std::uint64_t length) noexcept {
  value_ = multiply_modulo(shift_over(length), value_) ^ crc_of_next;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  Crc32 crc;
  crc.update(bytes);
  return crc.value();
}

std::array<std::uint8_t, kRecordHeaderSize> record_header(std::span<const std::uint8_t, 4> tag,
                                                          std::uint64_t payload_length,
                                                          std::uint32_t crc) noexcept {
  std::array<std::uint8_t, kRecordHeaderSize> header{};
  std::copy(tag.begin(), tag.end(), header.begin());
  put_u64(header.data() + 4, payload_length);
  put_u32(header.data() + 12, crc);
  return header;
}

std::uint64_t operation_value_bytes(std::span<const LocalOperation> operations) noexcept {
  std::uint64_t total = 0;
  for (const LocalOperation& operation : operations) {
    if (operation.kind() == LocalOperation::Kind::Delete) continue;
    total = checked_add<std::uint64_t>(total, operation.value_size())
                .value_or(std::numeric_limits<std::uint64_t>::max());
  }
  return total;
}

Bytes GroupPayload::joined() const {
  return joined_parts(parts_);
}

std::expected<GroupPayload, LocalCodecError> encode_group_parts(
    std::string_view group_id, std::span<const LocalOperation> operations, Bytes buffer) {
  if (operations.empty()) {
    return std::unexpected(LocalCodecError("local operation group cannot be empty"));
  }
  if (group_id.size() >= kFieldLimit) {
    return std::unexpected(LocalCodecError("local group identifier is too large"));
  }
  if (operations.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LocalCodecError("local operation group is too large"));
  }
  // Sizing first also applies the name check before any byte is produced.
  // Every value is already in memory, so the sums fit in memory's size too.
  std::size_t size = kGroupFixedBytes + group_id.size();
  std::size_t referenced_values = 0;
  for (const LocalOperation& operation : operations) {
    if (operation.name().text().size() >= kFieldLimit) {
      return std::unexpected(LocalCodecError("local operation name is too large"));
    }
    const std::size_t value = operation.value_size();
    size += kOperationFixedBytes + operation.name().text().size() + value;
    if (value >= kReferencedValueBytes || operation.has_parts()) referenced_values += value;
  }

  GroupPayload payload;
  payload.size_ = size;
  Bytes& own = payload.own_;
  // Sized once and written through a cursor: a group can hold thousands of
  // operations of a few fields each. Every byte is written below, so a
  // reused buffer is not cleared first.
  own = std::move(buffer);
  own.resize(size - referenced_values);
  std::uint8_t* out = own.data();
  const auto put_bytes = [&out](const auto& bytes) {
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  // Where each referenced value goes: after this many of the own bytes. A
  // value of parts is referenced part by part, whatever its size.
  std::vector<std::pair<std::size_t, const LocalOperation*>> referenced;
  put_u16(out, static_cast<std::uint16_t>(group_id.size()));
  put_u32(out + 2, static_cast<std::uint32_t>(operations.size()));
  out += kGroupFixedBytes;
  put_bytes(group_id);
  for (const LocalOperation& operation : operations) {
    const std::string_view name = operation.name().text();
    const std::size_t value_size = operation.value_size();
    *out++ = static_cast<std::uint8_t>(operation.kind());
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    put_u64(out + 2, static_cast<std::uint64_t>(value_size));
    out += kOperationFixedBytes - 1;
    put_bytes(name);
    if (value_size < kReferencedValueBytes && !operation.has_parts()) {
      put_bytes(operation.value());
    } else {
      referenced.emplace_back(static_cast<std::size_t>(out - own.data()), &operation);
    }
  }
  assert(out == own.data() + own.size());

  // The own bytes are complete, so spans into them stay valid from here.
  const std::span<const std::uint8_t> own_bytes(own);
  std::size_t from = 0;
  for (const auto& [at, operation] : referenced) {
    if (at > from) payload.parts_.push_back(ValuePart{own_bytes.subspan(from, at - from)});
    if (operation->has_parts()) {
      for (const ValuePart& part : operation->parts()) {
        if (part.bytes.empty()) continue;
        payload.parts_.push_back(part);
        payload.has_encoded_parts_ = payload.has_encoded_parts_ || part.base64;
      }
    } else {
      payload.parts_.push_back(ValuePart{operation->value()});
    }
    from = at;
  }
  if (own_bytes.size() > from) payload.parts_.push_back(ValuePart{own_bytes.subspan(from)});
  assert(std::accumulate(payload.parts_.begin(), payload.parts_.end(), std::size_t{0},
                         [](std::size_t sum, const ValuePart& part) {
                           return sum + part.size();
                         }) == size);
  return payload;
}

std::expected<Bytes, LocalCodecError> encode_group(std::string_view group_id,
                                                   std::span<const LocalOperation> operations) {
  auto payload = encode_group_parts(group_id, operations);
  if (!payload) return std::unexpected(payload.error());
  return payload->joined();
}

}  // namespace tessoradb::runtime::local_codec
