// SHA-256 of sixteen messages of one length at once, one per 32-bit lane of
// AVX-512 registers. Opening a store hashes every page it holds, and pages
// all have one length; side by side they hash about 2.5 times as fast as
// one at a time with the SHA extensions.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/vector_intrinsics.hpp"

namespace tessoradb::runtime::wire {
namespace sha256_lanes {
namespace {

constexpr std::size_t kLanes = 16;
// Below this many messages, lanes left empty cost more than hashing the
// messages one at a time.
constexpr std::size_t kFewestWorthLanes = 6;

alignas(64) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};
constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#define TDB_SHA256_LANES_TARGET __attribute__((target("avx512f,avx512bw")))

// Runs `count` 64-byte blocks of every lane through `state`. Lane i's
// blocks start `offsets[i]` bytes after `base`; the sixteen words of a block
// are gathered across the lanes, one word of every lane per load.
TDB_SHA256_LANES_TARGET void compress(__m512i state[8], const std::uint8_t* base,
                                      __m512i offsets, std::size_t count) {
  const __m512i big_endian =
      _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  const __m512i word = _mm512_set1_epi32(4);
  for (std::size_t block = 0; block < count; ++block) {
    __m512i schedule[16];
    __m512i a = state[0], b = state[1], c = state[2], d = state[3];
    __m512i e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      __m512i w;
      if (t < 16) {
        w = _mm512_shuffle_epi8(_mm512_i32gather_epi32(offsets, base, 1), big_endian);
        offsets = _mm512_add_epi32(offsets, word);
      } else {
        const __m512i w15 = schedule[(t - 15) & 15];
        const __m512i w2 = schedule[(t - 2) & 15];
        const __m512i s0 = _mm512_ternarylogic_epi32(
            _mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3), 0x96);
        const __m512i s1 = _mm512_ternarylogic_epi32(
            _mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10), 0x96);
        w = _mm512_add_epi32(_mm512_add_epi32(schedule[t & 15], s0),
                             _mm512_add_epi32(schedule[(t - 7) & 15], s1));
      }
      schedule[t & 15] = w;
      // 0x96: x ^ y ^ z; 0xCA: choose (e ? f : g); 0xE8: majority.
      const __m512i sigma1 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
      const __m512i choose = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
      const __m512i t1 = _mm512_add_epi32(
          _mm512_add_epi32(h, sigma1),
          _mm512_add_epi32(choose, _mm512_add_epi32(
                                       w, _mm512_set1_epi32(static_cast<int>(kRoundConstants[t])))));
      const __m512i sigma0 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
      const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = b;
      b = a;
      a = _mm512_add_epi32(t1, _mm512_add_epi32(sigma0, majority));
    }
    state[0] = _mm512_add_epi32(state[0], a);
    state[1] = _mm512_add_epi32(state[1], b);
    state[2] = _mm512_add_epi32(state[2], c);
    state[3] = _mm512_add_epi32(state[3], d);
    state[4] = _mm512_add_epi32(state[4], e);
    state[5] = _mm512_add_epi32(state[5], f);
    state[6] = _mm512_add_epi32(state[6], g);
    state[7] = _mm512_add_epi32(state[7], h);
  }
}

// The digests of sixteen messages of `length` bytes that all lie within
// 2^31 bytes of `base`, the lowest of them.
TDB_SHA256_LANES_TARGET void hash_sixteen(const std::array<const std::uint8_t*, kLanes>& messages,
                                          const std::uint8_t* base, std::size_t length,
                                          std::array<Sha256*, kLanes>& digests) {
  alignas(64) std::int32_t offsets[kLanes];
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    offsets[lane] = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(messages[lane]) -
                                              reinterpret_cast<std::uintptr_t>(base));
  }
  __m512i state[8];
  for (int k = 0; k < 8; ++k) state[k] = _mm512_set1_epi32(static_cast<int>(kInitialState[k]));
  const std::size_t whole = length / 64;
  compress(state, base, _mm512_load_si512(offsets), whole);

  // The last partial block, the 0x80 byte and the length in bits, big-endian.
  alignas(64) std::uint8_t tails[kLanes][128];
  const std::size_t left = length % 64;
  const std::size_t tail_blocks = left < 56 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    std::uint8_t* tail = tails[lane];
    std::memset(tail, 0, sizeof(tails[lane]));
    if (left != 0) std::memcpy(tail, messages[lane] + whole * 64, left);
    tail[left] = 0x80;
    for (std::size_t k = 0; k < 8; ++k) {
      tail[tail_blocks * 64 - 1 - k] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
    offsets[lane] = static_cast<std::int32_t>(lane * sizeof(tails[lane]));
  }
  compress(state, &tails[0][0], _mm512_load_si512(offsets), tail_blocks);

  alignas(64) std::uint32_t words[8][kLanes];
  for (int k = 0; k < 8; ++k) _mm512_store_si512(words[k], state[k]);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    if (digests[lane] == nullptr) continue;
    Sha256& digest = *digests[lane];
    for (std::size_t k = 0; k < 8; ++k) {
      const std::uint32_t value = words[k][lane];
      digest[4 * k] = static_cast<std::uint8_t>(value >> 24);
      digest[4 * k + 1] = static_cast<std::uint8_t>(value >> 16);
      digest[4 * k + 2] = static_cast<std::uint8_t>(value >> 8);
      digest[4 * k + 3] = static_cast<std::uint8_t>(value);
    }
  }
}

#undef TDB_SHA256_LANES_TARGET

bool lanes_available() noexcept {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return available;
}

// Hashes `messages[from, to)`, all of one length, sixteen at a time; a last
// group of fewer fills its empty lanes with its first message and drops
// their digests. A group whose messages lie too far apart for 32-bit
// offsets is hashed one message at a time.
void hash_in_lanes(std::span<const std::span<const std::uint8_t>> messages,
                   std::span<Sha256> digests, std::size_t from, std::size_t to) {
  for (std::size_t first = from; first < to; first += kLanes) {
    const std::size_t count = std::min(kLanes, to - first);
    std::array<const std::uint8_t*, kLanes> starts{};
    std::array<Sha256*, kLanes> outputs{};
    // Addresses compared as numbers: the messages need not share an array.
    const auto address = [](const std::uint8_t* bytes) {
      return reinterpret_cast<std::uintptr_t>(bytes);
    };
    const std::uint8_t* lowest = messages[first].data();
    std::uintptr_t highest = address(lowest);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const std::size_t index = first + (lane < count ? lane : 0);
      starts[lane] = messages[index].data();
      outputs[lane] = lane < count ? &digests[index] : nullptr;
      if (address(starts[lane]) < address(lowest)) lowest = starts[lane];
      highest = std::max(highest, address(starts[lane]));
    }
    const std::size_t length = messages[first].size();
    if (static_cast<std::uint64_t>(highest - address(lowest)) + length + 64 >
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      for (std::size_t k = first; k < first + count; ++k) digests[k] = sha256(messages[k]);
      continue;
    }
    hash_sixteen(starts, lowest, length, outputs);
  }
}

}  // namespace
}  // namespace sha256_lanes

void sha256_each(std::span<const std::span<const std::uint8_t>> messages,
                 std::span<Sha256> digests) {
  using sha256_lanes::kFewestWorthLanes;
  assert(digests.size() == messages.size());
  const bool lanes = sha256_lanes::lanes_available();
  for (std::size_t from = 0; from < messages.size();) {
    std::size_t to = from + 1;
    while (to < messages.size() && messages[to].size() == messages[from].size()) ++to;
    if (lanes && to - from >= kFewestWorthLanes) {
      // Whole groups of sixteen, then the rest in lanes only when enough
      // are left.
      const std::size_t rest = (to - from) % sha256_lanes::kLanes;
      const std::size_t in_lanes = rest >= kFewestWorthLanes ? to - from : to - from - rest;
      sha256_lanes::hash_in_lanes(messages, digests, from, from + in_lanes);
      for (std::size_t k = from + in_lanes; k < to; ++k) digests[k] = sha256(messages[k]);
    } else {
      for (std::size_t k = from; k < to; ++k) digests[k] = sha256(messages[k]);
    }
    from = to;
  }
}

}  // namespace tessoradb::runtime::wire
