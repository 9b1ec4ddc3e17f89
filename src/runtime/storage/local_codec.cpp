#include "runtime/storage/local_codec.hpp"

#include <cassert>
#include <limits>

#include "runtime/domain/checked_arithmetic.hpp"

namespace tessoradb::runtime::local_codec {
namespace {

// Slicing by eight: table k advances the CRC of a byte followed by k zero
// bytes, so eight input bytes are folded per step with eight lookups.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() noexcept {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = tables[k - 1][i];
      tables[k][i] = tables[0][previous & 0xFFu] ^ (previous >> 8);
    }
  }
  return tables;
}

constexpr auto kCrcTables = make_crc_tables();

constexpr std::size_t kFieldLimit = std::size_t{1} << 16;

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
  std::uint32_t c = state_;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t low = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                   std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = kCrcTables[7][low & 0xFFu] ^ kCrcTables[6][(low >> 8) & 0xFFu] ^
        kCrcTables[5][(low >> 16) & 0xFFu] ^ kCrcTables[4][low >> 24] ^ kCrcTables[3][p[4]] ^
        kCrcTables[2][p[5]] ^ kCrcTables[1][p[6]] ^ kCrcTables[0][p[7]];
  }
  for (; n > 0; ++p, --n) c = kCrcTables[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
  state_ = c;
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
    total = checked_add<std::uint64_t>(total, operation.value().size())
                .value_or(std::numeric_limits<std::uint64_t>::max());
  }
  return total;
}

std::expected<Bytes, LocalCodecError> encode_group(std::string_view group_id,
                                                   std::span<const LocalOperation> operations) {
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
  std::size_t size = kGroupFixedBytes + group_id.size();
  for (const LocalOperation& operation : operations) {
    if (operation.name().text().size() >= kFieldLimit) {
      return std::unexpected(LocalCodecError("local operation name is too large"));
    }
    // Every value is already in memory, so the sum fits in memory's size too.
    size += kOperationFixedBytes + operation.name().text().size() + operation.value().size();
  }

  Bytes payload;
  payload.reserve(size);
  auto append_u16 = [&payload](std::uint16_t value) {
    std::array<std::uint8_t, 2> field{};
    put_u16(field.data(), value);
    payload.insert(payload.end(), field.begin(), field.end());
  };
  auto append_u32 = [&payload](std::uint32_t value) {
    std::array<std::uint8_t, 4> field{};
    put_u32(field.data(), value);
    payload.insert(payload.end(), field.begin(), field.end());
  };
  auto append_u64 = [&payload](std::uint64_t value) {
    std::array<std::uint8_t, 8> field{};
    put_u64(field.data(), value);
    payload.insert(payload.end(), field.begin(), field.end());
  };
  append_u16(static_cast<std::uint16_t>(group_id.size()));
  append_u32(static_cast<std::uint32_t>(operations.size()));
  payload.insert(payload.end(), group_id.begin(), group_id.end());
  for (const LocalOperation& operation : operations) {
    const std::string_view name = operation.name().text();
    const Bytes& value = operation.value();
    payload.push_back(static_cast<std::uint8_t>(operation.kind()));
    append_u16(static_cast<std::uint16_t>(name.size()));
    append_u64(value.size());
    payload.insert(payload.end(), name.begin(), name.end());
    payload.insert(payload.end(), value.begin(), value.end());
  }
  assert(payload.size() == size);
  return payload;
}

}  // namespace tessoradb::runtime::local_codec
