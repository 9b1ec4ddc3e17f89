/*
 * Checks AES-256-GCM against published vectors, then the `seal` and `open_sealed` pair built on
 * it. Sealing derives the nonce from the key and the plaintext and writes nonce, ciphertext and
 * tag in that order. Opening splits those parts, authenticates, and only then compares the nonce
 * with the one the recovered plaintext calls for. That order decides which error each refusal row
 * expects.
 */
#include "runtime/domain/wire/sealing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <random>

#include "runtime/domain/wire/aes_gcm.hpp"
#include "support/test_support.hpp"
#include "wire_error_printer.hpp"

namespace tessoradb::runtime::wire::sealing_test {
namespace {

using test::bytes_of;
using test::hex_bytes;

using Key = std::array<std::uint8_t, 32>;

// Holds the bytes 0 to 31. The byte-exact fixtures below were computed under this key, so changing
// it invalidates them.
Key counting_key() {
  Key key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

// The text must decode to no more than 32 bytes, since the copy is bounded only by its source. A
// shorter one would leave zeros at the end.
Key key_from_hex(std::string_view hex) {
  const auto bytes = hex_bytes(hex);
  Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Encrypts under any nonce, as something other than `seal` might.
std::vector<std::uint8_t> seal_with_nonce(const Key& key, const Nonce& nonce,
                                          std::span<const std::uint8_t> plaintext) {
  // The ciphertext buffer must already have the length of the plaintext, because encryption fills
  // a span and cannot grow it.
  std::vector<std::uint8_t> ciphertext(plaintext.size());
  aes_gcm::Tag tag{};
  EXPECT_TRUE(aes_gcm::encrypt(key, nonce, plaintext, ciphertext, tag));
  return concat({nonce, ciphertext, tag});
}

// Test cases 13 to 15 of McGrew and Viega's GCM paper (AES-256, 96-bit IV, no AAD).
TEST(AesGcm, PublishedVectors) {
  struct Row {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
  };
  // The first row has no plaintext, so its only output is the tag, and it runs both directions on
  // empty buffers. The last row covers 64 bytes, which is four AES blocks.
  const Row rows[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    const Key key = key_from_hex(row.key);
    Nonce nonce{};
    const auto nonce_bytes = hex_bytes(row.nonce);
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    const auto plaintext = hex_bytes(row.plaintext);

    std::vector<std::uint8_t> ciphertext(plaintext.size());
    aes_gcm::Tag tag{};
    ASSERT_TRUE(aes_gcm::encrypt(key, nonce, plaintext, ciphertext, tag));
    EXPECT_EQ(ciphertext, hex_bytes(row.ciphertext));
    EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), hex_bytes(row.tag));

    std::vector<std::uint8_t> opened(ciphertext.size());
    EXPECT_EQ(aes_gcm::decrypt(key, nonce, ciphertext, tag, opened), aes_gcm::Opened::Authentic);
    EXPECT_EQ(opened, plaintext);
    // Flipping one bit of the tag after a successful decryption shows that the same inputs are
    // refused for the tag alone.
    tag[15] ^= 0x80;
    EXPECT_EQ(aes_gcm::decrypt(key, nonce, ciphertext, tag, opened), aes_gcm::Opened::NotAuthentic);
  }
}

TEST(AesGcm, EncryptsInPlace) {
  const Key key = counting_key();
  // Both runs must share the key and the nonce, otherwise their outputs could not be compared.
  const Nonce nonce{};
  const auto plaintext = bytes_of("sealed where it lies");
  std::vector<std::uint8_t> separate(plaintext.size());
  aes_gcm::Tag separate_tag{};
  ASSERT_TRUE(aes_gcm::encrypt(key, nonce, plaintext, separate, separate_tag));
  // A copy is needed because the second run overwrites its input, while `plaintext` has to stay as
  // it was for the first.
  std::vector<std::uint8_t> in_place = plaintext;
  aes_gcm::Tag in_place_tag{};
  // The same vector is passed as input and output. Ciphertext and tag must match the run with
  // separate buffers, so the tag may not be computed from bytes that were overwritten too early.
  ASSERT_TRUE(aes_gcm::encrypt(key, nonce, in_place, in_place, in_place_tag));
  EXPECT_EQ(in_place, separate);
  EXPECT_EQ(in_place_tag, separate_tag);
}

// Fixtures computed independently: nonce = first 12 bytes of
// HMAC-SHA-256(key, sha256_hex(plaintext)), then ciphertext and tag.
TEST(Seal, ByteExactFixtures) {
  const Key key = counting_key();
  // The groups in each string are nonce, ciphertext and tag. "abc" gives 12 + 3 + 16 = 31 bytes,
  // and an empty plaintext still gives 28.
  const std::pair<const char*, const char*> rows[] = {
      {"abc", "4632ec1a59eabb3ab8873022 bb3bf6 402837b2d2e4b076f5a7a064adbdc17d"},
      {"", "1d599a6a088a2ac210a6cdab 4e04adfafb3952d833a37145634c98fc"},
  };
  for (const auto& [plain, sealed] : rows) {
    SCOPED_TRACE(plain);
    const auto result = seal(key, bytes_of(plain));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, hex_bytes(sealed));
    const auto opened = open_sealed(key, *result);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    EXPECT_EQ(*opened, bytes_of(plain));
  }
}

TEST(Seal, IsDeterministicPerKeyAndPlaintext) {
  const Key key = counting_key();
  Key other = key;
  // A single changed key bit is enough to require a different result.
  other[0] ^= 1;
  const auto plaintext = bytes_of("[{\"transaction\":1}]");
  const auto first = seal(key, plaintext);
  const auto second = seal(key, plaintext);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // The overhead is 12 bytes of nonce and 16 of tag, so this 19-byte text seals to 47 bytes.
  EXPECT_EQ(first->size(), plaintext.size() + 28);
  EXPECT_NE(*seal(other, plaintext), *first);
  EXPECT_NE(*seal(key, bytes_of("[{\"transaction\":2}]")), *first);
}

TEST(OpenSealed, Refusals) {
  const Key key = counting_key();
  Key other = key;
  other[31] ^= 0x40;
  const auto plaintext = bytes_of("recipe list");
  const std::vector<std::uint8_t> sealed = *seal(key, plaintext);

  // The plaintext has 11 bytes, so the sealed form has 39: the nonce at 0 to 11, the ciphertext at
  // 12 to 22 and the tag at 23 to 38. The rows flip one bit in each region.
  auto flipped = [&](std::size_t index) {
    std::vector<std::uint8_t> bytes = sealed;
    bytes[index] ^= 0x01;
    return bytes;
  };
  Nonce random_nonce{};
  std::mt19937 random(7);
  for (auto& byte : random_nonce) byte = static_cast<std::uint8_t>(random());

  struct Row {
    const char* name;
    Key key;
    std::vector<std::uint8_t> bytes;
    WireError error;
  };
  // At 28 bytes the input is long enough to split, so zeros of that length fail authentication
  // while 27 bytes count as truncated. An altered nonce also fails authentication, because the
  // canonical check comes later. Only messages whose tag verifies reach that check, which is why
  // the last two rows encrypt properly under a nonce the plaintext does not yield.
  const Row rows[] = {
      {"empty", key, {}, WireError::wrong_key_or_corrupt("ciphertext is truncated")},
      {"27 bytes", key, std::vector<std::uint8_t>(27, 0),
       WireError::wrong_key_or_corrupt("ciphertext is truncated")},
      {"28 zero bytes", key, std::vector<std::uint8_t>(28, 0),
       WireError::wrong_key_or_corrupt("authentication failed")},
      {"other key", other, sealed, WireError::wrong_key_or_corrupt("authentication failed")},
      {"altered nonce", key, flipped(0), WireError::wrong_key_or_corrupt("authentication failed")},
      {"altered ciphertext", key, flipped(12),
       WireError::wrong_key_or_corrupt("authentication failed")},
      {"altered tag", key, flipped(sealed.size() - 1),
       WireError::wrong_key_or_corrupt("authentication failed")},
      {"truncated tag", key, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1),
       WireError::wrong_key_or_corrupt("authentication failed")},
      {"authentic under a random nonce", key, seal_with_nonce(key, random_nonce, plaintext),
       WireError::wrong_key_or_corrupt("nonce is not canonical")},
      {"authentic under the nonce of another plaintext", key,
       seal_with_nonce(key, content_nonce(key, bytes_of("other")), plaintext),
       WireError::wrong_key_or_corrupt("nonce is not canonical")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto opened = open_sealed(row.key, row.bytes);
    ASSERT_FALSE(opened.has_value());
    // Comparing the whole error, not just the refusal, is what separates a failed tag from a nonce
    // that is not canonical.
    EXPECT_EQ(opened.error(), row.error) << opened.error().debug_string();
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire::sealing_test
