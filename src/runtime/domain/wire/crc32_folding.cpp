// Folding keeps four 512-bit accumulators, each sixteen 128-bit lanes
// apart from its next load: a lane's 128 bits are carried 2048 bits forward by
// two carry-less products with x^k modulo the polynomial and added to the
// bytes found there. What is left at the end (the accumulators' 256 bytes and
// a tail shorter than a block) has the same CRC as everything folded into it,
// and goes through libdeflate, whose short-input path is quick.

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "runtime/domain/wire/crc32.hpp"
#include "runtime/domain/wire/vector_intrinsics.hpp"

namespace tessoradb::runtime::wire {
namespace crc32_folding {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u;
constexpr std::size_t kBlockBytes = 256;
// Below this, setting up the accumulators costs more than libdeflate's own
// 128-bit folding saves.
constexpr std::size_t kFewestFoldedBytes = 1024;

// x^e modulo the polynomial, reflected (bit 31 holds x^0).
constexpr std::uint32_t x_to_the(unsigned e) noexcept {
  std::uint32_t value = 1u << 31;  // x^0
  for (unsigned k = 0; k < e; ++k) {
    value = (value & 1) != 0 ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
  }
  return value;
}

// The two 64-bit halves of a reflected 128-bit lane are the lane's leading
// and trailing 64 coefficients. A carry-less product of a half with the
// reflected x^e (in a 64-bit field) stands for that half times x^(e + 33),
// so moving a lane d bits forward takes x^(d + 31) for the leading half
// and x^(d - 33) for the trailing one.
constexpr unsigned kFoldBits = 8 * kBlockBytes;
constexpr std::uint64_t kLeadingFold = x_to_the(kFoldBits + 31);
constexpr std::uint64_t kTrailingFold = x_to_the(kFoldBits - 33);

#define TDB_CRC32_FOLDING_TARGET __attribute__((target("avx512f,vpclmulqdq")))

TDB_CRC32_FOLDING_TARGET inline __m512i fold(__m512i lanes, __m512i constants,
                                             __m512i next) noexcept {
  const __m512i leading = _mm512_clmulepi64_epi128(lanes, constants, 0x00);
  const __m512i trailing = _mm512_clmulepi64_epi128(lanes, constants, 0x11);
  return _mm512_ternarylogic_epi32(leading, trailing, next, 0x96);
}

// `bytes.size()` is at least one block.
TDB_CRC32_FOLDING_TARGET std::uint32_t fold_blocks(std::uint32_t crc,
                                                   std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* at = bytes.data();
  const std::size_t blocks = bytes.size() / kBlockBytes;
  // The running register, before the final exclusive-or, meets the first
  // four bytes.
  __m512i a0 = _mm512_xor_si512(_mm512_loadu_si512(at),
                                _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m512i a1 = _mm512_loadu_si512(at + 64);
  __m512i a2 = _mm512_loadu_si512(at + 128);
  __m512i a3 = _mm512_loadu_si512(at + 192);
  const __m512i constants = _mm512_set_epi64(
      static_cast<long long>(kTrailingFold), static_cast<long long>(kLeadingFold),
      static_cast<long long>(kTrailingFold), static_cast<long long>(kLeadingFold),
      static_cast<long long>(kTrailingFold), static_cast<long long>(kLeadingFold),
      static_cast<long long>(kTrailingFold), static_cast<long long>(kLeadingFold));
  for (std::size_t block = 1; block < blocks; ++block) {
    at += kBlockBytes;
    a0 = fold(a0, constants, _mm512_loadu_si512(at));
    a1 = fold(a1, constants, _mm512_loadu_si512(at + 64));
    a2 = fold(a2, constants, _mm512_loadu_si512(at + 128));
    a3 = fold(a3, constants, _mm512_loadu_si512(at + 192));
  }
  alignas(64) std::uint8_t left[kBlockBytes];
  _mm512_store_si512(left, a0);
  _mm512_store_si512(left + 64, a1);
  _mm512_store_si512(left + 128, a2);
  _mm512_store_si512(left + 192, a3);
  // The accumulators hold what a register of zero would meet next: their
  // CRC from a zero register (libdeflate's start value, inverted) carries on
  // over the tail.
  const std::uint32_t folded = libdeflate_crc32(0xFFFFFFFFu, left, kBlockBytes);
  const std::size_t done = blocks * kBlockBytes;
  return static_cast<std::uint32_t>(
      libdeflate_crc32(folded, bytes.data() + done, bytes.size() - done));
}

#undef TDB_CRC32_FOLDING_TARGET

bool folding_available() noexcept {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return available;
}

}  // namespace
}  // namespace crc32_folding

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return crc;
  if (bytes.size() >= crc32_folding::kFewestFoldedBytes && crc32_folding::folding_available()) {
    return crc32_folding::fold_blocks(crc, bytes);
  }
  return static_cast<std::uint32_t>(libdeflate_crc32(crc, bytes.data(), bytes.size()));
}

}  // namespace tessoradb::runtime::wire
