// SHA-256 of sixteen messages of one length at once, one per 32-bit lane of
// AVX-512 registers. Opening a store hashes every page it holds, and pages
// all have one length; side by side they hash about 2.5 times as fast as
// one at a time with the SHA extensions.
//
// What the lanes leave goes through the SHA extensions two messages at a
// time, of one length or not: one message leaves the unit waiting on each
// round's result, and a second one's rounds fill those waits (about 1.5
// times the throughput of one at a time here). A commit of a few pages and
// the receipt hasher's batches of one-row groups are such messages.

#include <cpuid.h>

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

#define TDB_SHA256_PAIR_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One message's state in the order the SHA instructions keep it.
struct PairState {
  __m128i abef;
  __m128i cdgh;
};

TDB_SHA256_PAIR_TARGET inline __m128i big_endian_words() {
  return _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
}

TDB_SHA256_PAIR_TARGET PairState initial_pair_state() {
  const __m128i abcd = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kInitialState[0])), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kInitialState[4])), 0x1B);
  return {_mm_alignr_epi8(abcd, efgh, 8), _mm_blend_epi16(efgh, abcd, 0xF0)};
}

TDB_SHA256_PAIR_TARGET void store_pair_state(const PairState& state, Sha256& digest) {
  const __m128i feba = _mm_shuffle_epi32(state.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(state.cdgh, 0xB1);
  const __m128i abcd = _mm_blend_epi16(feba, dchg, 0xF0);
  const __m128i efgh = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest.data()),
                   _mm_shuffle_epi8(abcd, big_endian_words()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest.data() + 16),
                   _mm_shuffle_epi8(efgh, big_endian_words()));
}

// One 64-byte block of each message, their rounds interleaved.
TDB_SHA256_PAIR_TARGET void compress_pair(PairState& x, PairState& y, const std::uint8_t* p,
                                          const std::uint8_t* q) {
  __m128i xa = x.abef, xc = x.cdgh, ya = y.abef, yc = y.cdgh;
  // The schedule's last sixteen words, four to a register.
  __m128i xm[4], ym[4];
  for (int i = 0; i < 4; ++i) {
    xm[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                             big_endian_words());
    ym[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i)),
                             big_endian_words());
  }
#pragma GCC unroll 16
  for (int r = 0; r < 16; ++r) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * r]));
    __m128i xw = _mm_add_epi32(xm[r & 3], k);
    __m128i yw = _mm_add_epi32(ym[r & 3], k);
    xc = _mm_sha256rnds2_epu32(xc, xa, xw);
    yc = _mm_sha256rnds2_epu32(yc, ya, yw);
    xw = _mm_shuffle_epi32(xw, 0x0E);
    yw = _mm_shuffle_epi32(yw, 0x0E);
    xa = _mm_sha256rnds2_epu32(xa, xc, xw);
    ya = _mm_sha256rnds2_epu32(ya, yc, yw);
    if (r < 12) {
      // Words 4(r+4) to 4(r+4)+3, into the register of words 4r to 4r+3.
      __m128i xt = _mm_sha256msg1_epu32(xm[r & 3], xm[(r + 1) & 3]);
      __m128i yt = _mm_sha256msg1_epu32(ym[r & 3], ym[(r + 1) & 3]);
      xt = _mm_add_epi32(xt, _mm_alignr_epi8(xm[(r + 3) & 3], xm[(r + 2) & 3], 4));
      yt = _mm_add_epi32(yt, _mm_alignr_epi8(ym[(r + 3) & 3], ym[(r + 2) & 3], 4));
      xm[r & 3] = _mm_sha256msg2_epu32(xt, xm[(r + 3) & 3]);
      ym[r & 3] = _mm_sha256msg2_epu32(yt, ym[(r + 3) & 3]);
    }
  }
  x.abef = _mm_add_epi32(x.abef, xa);
  x.cdgh = _mm_add_epi32(x.cdgh, xc);
  y.abef = _mm_add_epi32(y.abef, ya);
  y.cdgh = _mm_add_epi32(y.cdgh, yc);
}

// The last partial block of a message of `length` bytes, the 0x80 byte and
// the length in bits, big-endian: one block or two.
std::size_t padded_tail(const std::uint8_t* message, std::size_t length,
                        std::uint8_t (&tail)[128]) {
  const std::size_t whole = length / 64;
  const std::size_t left = length % 64;
  const std::size_t blocks = left < 56 ? 1 : 2;
  std::memset(tail, 0, sizeof(tail));
  if (left != 0) std::memcpy(tail, message + whole * 64, left);
  tail[left] = 0x80;
  const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  for (std::size_t k = 0; k < 8; ++k) {
    tail[blocks * 64 - 1 - k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return blocks;
}

// A message as the blocks the hash takes: its whole 64-byte blocks, then
// its padded tail.
class PaddedBlocks {
 public:
  explicit PaddedBlocks(std::span<const std::uint8_t> message) noexcept
      : message_(message.data()),
        whole_(message.size() / 64),
        count_(whole_ + padded_tail(message.data(), message.size(), tail_)) {}
  std::size_t count() const noexcept { return count_; }
  const std::uint8_t* block(std::size_t k) const noexcept {
    return k < whole_ ? message_ + 64 * k : tail_ + 64 * (k - whole_);
  }

 private:
  const std::uint8_t* message_;
  std::size_t whole_;
  std::uint8_t tail_[128];
  std::size_t count_;
};

// The digests of two messages of any lengths: their blocks side by side
// while both have some, then the longer one's rest beside a copy of
// itself, whose result is dropped (see `worth_pairing`).
TDB_SHA256_PAIR_TARGET void hash_two(std::span<const std::uint8_t> first,
                                     std::span<const std::uint8_t> second, Sha256& first_digest,
                                     Sha256& second_digest) {
  const PaddedBlocks a(first);
  const PaddedBlocks b(second);
  PairState x = initial_pair_state();
  PairState y = initial_pair_state();
  const std::size_t both = std::min(a.count(), b.count());
  for (std::size_t k = 0; k < both; ++k) compress_pair(x, y, a.block(k), b.block(k));
  PairState dropped = initial_pair_state();
  for (std::size_t k = both; k < a.count(); ++k) compress_pair(x, dropped, a.block(k), a.block(k));
  for (std::size_t k = both; k < b.count(); ++k) compress_pair(dropped, y, b.block(k), b.block(k));
  store_pair_state(x, first_digest);
  store_pair_state(y, second_digest);
}

#undef TDB_SHA256_PAIR_TARGET

// Asked of the processor itself: not every compiler's builtin names the SHA
// extensions.
bool pairs_available() noexcept {
  static const bool available = [] {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return available;
}

// Whether two messages hash sooner as a pair than one after the other. A
// pair's block costs about 1.3 blocks alone, so the longer one's rest,
// hashed beside a dropped copy, must not outweigh what the common blocks
// save: the shorter has at least half the longer's length.
bool worth_pairing(std::size_t first_length, std::size_t second_length) noexcept {
  const std::size_t shorter = std::min(first_length, second_length);
  const std::size_t longer = std::max(first_length, second_length);
  return shorter >= longer / 2;
}

// Hashes the messages it is given two at a time where the processor has
// the SHA extensions and their lengths are close (as those of one run, or
// the receipt hasher's one-row groups, are); one left over waits for the
// next, and `finish` hashes the last one alone.
class PairedHashing {
 public:
  PairedHashing(std::span<const std::span<const std::uint8_t>> messages,
                std::span<Sha256> digests) noexcept
      : messages_(messages), digests_(digests), pairs_(pairs_available()) {}

  void add(std::size_t k) {
    if (!pairs_) {
      digests_[k] = sha256(messages_[k]);
    } else if (!has_waiting_) {
      waiting_ = k;
      has_waiting_ = true;
    } else if (!worth_pairing(messages_[waiting_].size(), messages_[k].size())) {
      digests_[waiting_] = sha256(messages_[waiting_]);
      waiting_ = k;
    } else {
      hash_two(messages_[waiting_], messages_[k], digests_[waiting_], digests_[k]);
      has_waiting_ = false;
    }
  }
  void add_range(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) add(k);
  }
  void finish() {
    if (has_waiting_) digests_[waiting_] = sha256(messages_[waiting_]);
    has_waiting_ = false;
  }

 private:
  std::span<const std::span<const std::uint8_t>> messages_;
  std::span<Sha256> digests_;
  bool pairs_;
  std::size_t waiting_ = 0;
  bool has_waiting_ = false;
};

bool lanes_available() noexcept {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return available;
}

// Hashes `messages[from, to)`, all of one length, sixteen at a time; a last
// group of fewer fills its empty lanes with its first message and drops
// their digests. A group whose messages lie too far apart for 32-bit
// offsets goes to `apart`, in pairs (separately allocated messages, as the
// receipt hasher's copies are, may lie anywhere).
void hash_in_lanes(std::span<const std::span<const std::uint8_t>> messages,
                   std::span<Sha256> digests, std::size_t from, std::size_t to,
                   PairedHashing& apart) {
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
      apart.add_range(first, first + count);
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
  // What the lanes leave, in pairs across runs too: the receipt hasher's
  // one-row groups differ in length by a few bytes.
  sha256_lanes::PairedHashing paired(messages, digests);
  for (std::size_t from = 0; from < messages.size();) {
    std::size_t to = from + 1;
    while (to < messages.size() && messages[to].size() == messages[from].size()) ++to;
    if (lanes && to - from >= kFewestWorthLanes) {
      // Whole groups of sixteen, then the rest in lanes only when enough
      // are left.
      const std::size_t rest = (to - from) % sha256_lanes::kLanes;
      const std::size_t in_lanes = rest >= kFewestWorthLanes ? to - from : to - from - rest;
      sha256_lanes::hash_in_lanes(messages, digests, from, from + in_lanes, paired);
      paired.add_range(from + in_lanes, to);
    } else {
      paired.add_range(from, to);
    }
    from = to;
  }
  paired.finish();
}

}  // namespace tessoradb::runtime::wire
