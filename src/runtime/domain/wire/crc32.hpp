// The CRC-32 of zlib and IEEE 802.3 (reflected polynomial 0xEDB88320), as a
// running value: stored records carry it, and opening a store checks it over
// every byte the store holds.
#pragma once

#include <cstdint>
#include <span>

namespace tessoradb::runtime::wire {

// The CRC of the bytes so far (`crc`, 0 for none) followed by `bytes`, final
// exclusive-or applied, as zlib's crc32 gives. Long inputs are folded 256
// bytes at a time with carry-less multiplication over whole vector registers
// where the processor has it.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tessoradb::runtime::wire
