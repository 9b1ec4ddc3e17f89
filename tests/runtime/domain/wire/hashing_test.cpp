/*
 * Checks SHA-256 and what is built on it: digests of many messages at once, HMAC, nonces, the key
 * id and the hex forms. Fixed vectors anchor the basic functions, and the batch and derived ones
 * are then compared with those, so a failure in sha256 or hmac_sha256 can show up in later tests
 * too. The batch tests vary length, count and distance in memory, as these decide how messages are
 * grouped, while the digests must not depend on the grouping.
 */
#include "runtime/domain/wire/hashing.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime::wire {
namespace {

using test::bytes_of;
using test::hex_bytes;

// The key is the bytes 00 to 1f in order. The nonce and key id written out below as hex hold for
// this key only, so changing it means computing them again.
std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Sha256 digest = sha256(bytes_of("abc"));
  // Compares the raw digest as well, so the order of its bytes is checked apart from the hex form.
  EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()),
            hex_bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Sha256, EachMessageGetsTheDigestOfItsOwnBytes) {
  // Runs of messages of one length are hashed side by side, sixteen at a
  // time, and what is left two at a time: lengths around the block and
  // padding edges, counts around a pair and a group of sixteen (and odd
  // ones, whose last message is hashed alone), messages overlapping
  // anywhere in one buffer.
  std::vector<std::uint8_t> pool(std::size_t{1} << 20);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // Takes bits 13 to 20 of the product, which depend on the low 21 bits of i. The pattern
    // therefore doesn't start over within the pool's 2^20 bytes, and messages at different offsets
    // hold different bytes.
    pool[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  const auto check = [&](const std::vector<std::size_t>& lengths) {
    std::vector<std::span<const std::uint8_t>> messages;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      // The modulus keeps the whole message inside the pool, provided each length is below the
      // pool's size. For k = 1 and length 64 the start is 7919 + 832 = 8751. At length 65536
      // neighbours start 7919 bytes apart and so overlap.
      const std::size_t at = (k * 7919 + lengths[k] * 13) % (pool.size() - lengths[k]);
      messages.push_back(std::span<const std::uint8_t>(pool).subspan(at, lengths[k]));
    }
    // One slot per message has to exist before the call, as sha256_each fills digests in the order
    // of the messages.
    std::vector<Sha256> digests(messages.size());
    sha256_each(messages, digests);
    for (std::size_t k = 0; k < messages.size(); ++k) {
      EXPECT_EQ(digests[k], sha256(messages[k])) << "message " << k;
    }
  };
  // Padding adds at least nine bytes, so 55 bytes still fit one 64-byte block and 56 need two; 119
  // fit two and 120 need three.
  for (const std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 65536}) {
    // A count of 21 splits into sixteen, two pairs and one message alone; 33 gives two groups of
    // sixteen and one alone.
    for (const std::size_t count : {1, 2, 3, 4, 5, 6, 15, 16, 17, 18, 21, 33}) {
      SCOPED_TRACE(::testing::Message() << count << " messages of " << length << " bytes");
      check(std::vector<std::size_t>(count, length));
    }
  }
  SCOPED_TRACE("messages all of different lengths, in pairs where the lengths are close");
  check({0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 65536, 65600, 65601});
  check({65601, 65536, 200, 0, 64, 4096, 55, 56, 121, 65, 64});
  SCOPED_TRACE("runs of several lengths");
  // Makes 43 messages. The single one of 100 bytes parts two runs of equal length, so the run of
  // twenty starts at index 8 and not on a multiple of sixteen.
  std::vector<std::size_t> mixed(7, 65536);
  mixed.push_back(100);
  mixed.insert(mixed.end(), 20, 65536);
  mixed.insert(mixed.end(), 6, 0);
  mixed.insert(mixed.end(), 9, 4096);
  check(mixed);
}

// Sixteen messages of one length that lie too far apart for the lanes'
// offsets go to the pairs instead, with the same digests.
TEST(Sha256, MessagesFarApartGetTheDigestsOfTheirOwnBytes) {
  constexpr std::size_t kBytes = std::size_t{1} << 20;
  void* near = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(near, MAP_FAILED);
  void* far = MAP_FAILED;
  // 3 GiB or more past the first, where the address space is free.
  for (std::uintptr_t step = 1; step <= 16 && far == MAP_FAILED; ++step) {
    const std::uintptr_t gap = step * (std::uintptr_t{3} << 30);
    void* hint = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(near) + gap);
    // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped, instead of
    // replacing it. A kernel that doesn't know the flag takes the address as a mere hint and may
    // map elsewhere, so any other address is given back and the next gap tried, from 3 up to 48
    // GiB.
    far = ::mmap(hint, kBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (far != MAP_FAILED && far != hint) {
      ::munmap(far, kBytes);
      far = MAP_FAILED;
    }
  }
  if (far == MAP_FAILED) {
    ::munmap(near, kBytes);
    GTEST_SKIP() << "no mapping far enough away";
  }
  const std::array<std::uint8_t*, 2> blocks = {static_cast<std::uint8_t*>(near),
                                               static_cast<std::uint8_t*>(far)};
  for (std::size_t i = 0; i < kBytes; ++i) {
    blocks[0][i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    // A different pattern from the near block's, so that a message read from the wrong block shows
    // in its digest.
    blocks[1][i] = static_cast<std::uint8_t>((i * 40503u) >> 7);
  }
  for (const std::size_t length : {0, 100, 65536, 65600}) {
    SCOPED_TRACE(::testing::Message() << "messages of " << length << " bytes");
    std::vector<std::span<const std::uint8_t>> messages;
    for (std::size_t k = 0; k < 17; ++k) {
      // Neighbouring messages alternate between the blocks, so a group of sixteen spans the gap.
      // Seventeen messages leave one over after the sixteen.
      messages.emplace_back(blocks[k % 2] + k * 977 % (kBytes - length), length);
    }
    std::vector<Sha256> digests(messages.size());
    sha256_each(messages, digests);
    for (std::size_t k = 0; k < messages.size(); ++k) {
      EXPECT_EQ(digests[k], sha256(messages[k])) << "message " << k;
    }
  }
  ::munmap(near, kBytes);
  ::munmap(far, kBytes);
}

// Each thread reuses one context: a digest must not carry anything of the
// one before it on the same thread, whatever its length, and threads must
// not share it.
TEST(Sha256, EachDigestStartsAfreshOnEveryThread) {
  std::vector<std::uint8_t> page(65536);
  std::iota(page.begin(), page.end(), std::uint8_t{1});
  StreamingSha256 streamed;
  // Splitting at 1000 leaves 40 bytes of an unfinished block (15 * 64 = 960), which the second
  // update has to complete. The expected digest comes from the streaming class, so sha256 isn't
  // compared with itself.
  streamed.update(std::span(page).first(1000));
  streamed.update(std::span(page).subspan(1000));
  const Sha256 page_digest = streamed.finish();
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

  // A long, a short and an empty message follow each other, and the next round puts the long one
  // after the empty one. The result is returned, so each thread reports through its own bool.
  const auto run = [&] {
    for (int round = 0; round < 3; ++round) {
      if (sha256(page) != page_digest) return false;
      if (sha256_hex(bytes_of("abc")) != abc) return false;
      if (sha256_hex({}) != "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(run());
  // An array of bool gives each thread a separate object to write; std::vector<bool> may pack them
  // into shared words, which would be a data race. The values are read only after every join.
  std::array<bool, 4> agreed{};
  std::vector<std::thread> threads;
  for (bool& result : agreed) threads.emplace_back([&run, &result] { result = run(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(agreed, (std::array<bool, 4>{true, true, true, true}));
}

TEST(LowerHex, WritesHighNibbleFirstInLowerCase) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x0f;
  bytes[1] = 0xa0;
  bytes[31] = 0xff;
  // Bytes 2 to 30 stay zero: 29 bytes, hence 58 digits between the four in front and the two at
  // the end.
  EXPECT_EQ(lower_hex(bytes), "0fa0" + std::string(58, '0') + "ff");
}

// RFC 4231 cases 1 to 4 have keys of at most 32 bytes. HMAC pads every key
// shorter than the 64-byte block with zeros, so the same key padded to 32
// bytes must give the published MAC.
TEST(HmacSha256, Rfc4231VectorsWithKeysPaddedTo32Bytes) {
  struct Row {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> message;
    const char* mac;
  };
  const Row rows[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex_bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mac);
    std::array<std::uint8_t, 32> key{};
    // Each key in the table must fit in 32 bytes, or this copy would run past the array. The
    // longest has 25.
    std::copy(row.key.begin(), row.key.end(), key.begin());
    EXPECT_EQ(lower_hex(hmac_sha256(key, row.message)), row.mac);
  }
}

TEST(DeterministicNonce, IsTheFirstTwelveBytesOfTheHmac) {
  const auto key = counting_key();
  const auto message = bytes_of("any message");
  const Sha256 mac = hmac_sha256(key, message);
  const Nonce nonce = deterministic_nonce(key, message);
  // std::equal runs over the nonce's length, so only the front of the longer MAC is compared.
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), mac.begin()));
}

TEST(ContentNonce, IsTheHmacOfTheHexDigestNotOfTheBytes) {
  const auto key = counting_key();
  const Nonce nonce = content_nonce(key, bytes_of("abc"));
  EXPECT_EQ(std::vector<std::uint8_t>(nonce.begin(), nonce.end()),
            hex_bytes("4632ec1a59eabb3ab8873022"));
  // The message under the HMAC is the 64-character hex text of the digest. The last check would
  // fail if the content itself were used instead.
  EXPECT_EQ(nonce, deterministic_nonce(key, bytes_of(sha256_hex(bytes_of("abc")))));
  EXPECT_NE(nonce, deterministic_nonce(key, bytes_of("abc")));
}

TEST(EncryptionKeyId, IsTheHmacOfTheFixedLabel) {
  const auto key = counting_key();
  EXPECT_EQ(encryption_key_id(key),
            "9912ba2cb4b91abf8ec705dd575042981bf5f68835dc9028134262e3432b0e52");
  std::array<std::uint8_t, 32> other = key;
  // Turns the last key byte from 1f into 1e, so an id that left out the end of the key would be
  // caught.
  other[31] ^= 1;
  EXPECT_NE(encryption_key_id(other), encryption_key_id(key));
}

TEST(IsLowerSha256Hex, AcceptsOnly64LowercaseHexCharacters) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_lower_sha256_hex(good));
  EXPECT_TRUE(
      is_lower_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_lower_sha256_hex(""));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_sha256_hex(std::string(65, 'a')));
  // Several of these sit right beside the accepted ranges in ASCII: '/' before '0', ':' after '9',
  // '`' before 'a' and 'g' after 'f'. Each replaces one character in the middle, so the length
  // stays 64 and only the character can be the reason for refusal.
  for (const char bad : {'A', 'F', 'g', ' ', '\0', '/', ':', '`'}) {
    std::string text = good;
    text[17] = bad;
    EXPECT_FALSE(is_lower_sha256_hex(text)) << int{bad};
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire
