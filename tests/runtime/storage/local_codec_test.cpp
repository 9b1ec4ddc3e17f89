#include "runtime/storage/local_codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::bytes_of;
using test::hex_bytes;
using test::local_name;

TEST(LocalCodecCrc32, MatchesTheCommonCheckValues) {
  EXPECT_EQ(local_codec::crc32({}), 0u);
  EXPECT_EQ(local_codec::crc32(bytes_of("123456789")), 0xCBF43926u);
  // Incremental updates give the same result as one pass.
  local_codec::Crc32 crc;
  crc.update(bytes_of("1234"));
  crc.update(bytes_of(""));
  crc.update(bytes_of("56789"));
  EXPECT_EQ(crc.value(), 0xCBF43926u);
}

// The reference: the CRC one byte at a time from a table built bit by bit
// from the polynomial.
std::uint32_t reference_crc32(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes) c = table[(c ^ byte) & 0xFFu] ^ (c >> 8);
  return ~c;
}

TEST(LocalCodecCrc32, AgreesWithTheReferenceForEveryLengthAndAlignment) {
  // The fast paths fold wide blocks from aligned addresses, with the head and
  // tail apart: every short length, at each alignment of its start, in one
  // pass and split in two, then large buffers.
  std::mt19937_64 random(14);
  std::vector<std::uint8_t> data((std::size_t{4} << 20) + 64);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  struct Case {
    std::size_t length;
    std::size_t start;
  };
  std::vector<Case> cases;
  for (std::size_t length = 0; length <= 1024; ++length) {
    for (std::size_t start : {0, 1, 3, 8, 13, 32, 63}) cases.push_back({length, start});
  }
  for (std::size_t length : {std::size_t{65'536}, std::size_t{1'048'573}, std::size_t{4} << 20}) {
    for (std::size_t start : {0, 1, 61}) cases.push_back({length, start});
  }
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes(data.data() + c.start, c.length);
    const std::uint32_t expected = reference_crc32(bytes);
    ASSERT_EQ(local_codec::crc32(bytes), expected) << c.length << " from " << c.start;
    local_codec::Crc32 split;
    split.update(bytes.first(c.length / 3));
    split.update(bytes.subspan(c.length / 3));
    ASSERT_EQ(split.value(), expected) << c.length << " from " << c.start << ", split";
    // Runs checksummed apart join in order, an empty one included.
    const std::size_t cut = c.length / 3;
    const std::size_t cut2 = c.length - c.length / 5;
    local_codec::Crc32 joined;
    joined.update(bytes.first(cut));
    joined.append(local_codec::crc32(bytes.subspan(cut, cut2 - cut)), cut2 - cut);
    joined.append(local_codec::crc32({}), 0);
    joined.append(local_codec::crc32(bytes.subspan(cut2)), c.length - cut2);
    ASSERT_EQ(joined.value(), expected) << c.length << " from " << c.start << ", joined";
  }
}

TEST(LocalCodecHeader, IsTheMagicAndVersion) {
  EXPECT_EQ(std::vector<std::uint8_t>(local_codec::kHeader.begin(), local_codec::kHeader.end()),
            hex_bytes("4b4f5256414c452d4c4f43414c2d47524f555053 0001"));
}

TEST(LocalCodecEncodeGroup, WritesTheGroupPayloadByteForByte) {
  const std::vector<LocalOperation> put{LocalOperation::put(local_name("a"), bytes_of("abc"))};
  auto payload = local_codec::encode_group("g1", put);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, hex_bytes("0002 00000001 6731 01 0001 0000000000000003 61 616263"));
  const auto header = local_codec::record_header(local_codec::kGroupTag, 23, 0x01020304);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()),
            hex_bytes("47525031 0000000000000017 01020304"));

  // Every kind, an empty value, and a delete whose value length is zero.
  const std::vector<LocalOperation> mixed{
      LocalOperation::append(local_name("x/y"), bytes_of("")),
      LocalOperation::remove(local_name("b")),
      LocalOperation::put(local_name("c"), bytes_of("z")),
  };
  auto encoded = local_codec::encode_group("t", mixed);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, hex_bytes("0001 00000003 74"
                                "02 0003 0000000000000000 782f79"
                                "03 0001 0000000000000000 62"
                                "01 0001 0000000000000001 63 7a"));
  // 6 + id + the sum of (11 + name + value).
  EXPECT_EQ(encoded->size(), 6u + 1 + (11 + 3) + (11 + 1) + (11 + 1 + 1));
  EXPECT_EQ(local_codec::operation_value_bytes(mixed), 1u);
}

TEST(LocalCodecEncodeGroup, LargeValuesArePartsOfTheirOwnInPlace) {
  // Small values travel in the encoder's own bytes; values of 4 KiB and more
  // are referenced where they lie, between the encoder's bytes around them.
  const std::vector<LocalOperation> operations{
      LocalOperation::put(local_name("small"), Bytes(4095, 0x01)),
      LocalOperation::put(local_name("large"), Bytes(4096, 0x02)),
      LocalOperation::remove(local_name("gone")),
      LocalOperation::append(local_name("larger"), Bytes(70'000, 0x03)),
      LocalOperation::append(local_name("last"), Bytes(5000, 0x04)),
  };
  auto payload = local_codec::encode_group_parts("g", operations);
  ASSERT_TRUE(payload.has_value());
  std::vector<const std::uint8_t*> referenced;
  for (const auto& part : payload->parts()) {
    EXPECT_FALSE(part.bytes.empty());
    EXPECT_FALSE(part.base64);
    referenced.push_back(part.bytes.data());
  }
  EXPECT_EQ(referenced, (std::vector<const std::uint8_t*>{
                            payload->parts()[0].bytes.data(), operations[1].value().data(),
                            payload->parts()[2].bytes.data(), operations[3].value().data(),
                            payload->parts()[4].bytes.data(), operations[4].value().data()}));
  // Moving the payload keeps every part valid.
  const local_codec::GroupPayload moved = std::move(*payload);
  EXPECT_EQ(moved.joined(), *local_codec::encode_group("g", operations));
  EXPECT_EQ(moved.size(), moved.joined().size());
}

TEST(LocalCodecEncodeGroup, ALentValueIsEncodedAsTheSameValueGivenAndViewedInPlace) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{65'536}}) {
    SCOPED_TRACE(size);
    const Bytes value(size, 0x5A);
    const std::vector<LocalOperation> given{LocalOperation::put(local_name("p"), value),
                                            LocalOperation::remove(local_name("q"))};
    // Built by moves: a copy of a lent operation owns its bytes.
    std::vector<LocalOperation> lent;
    lent.push_back(LocalOperation::put_lent(local_name("p"), value));
    lent.push_back(LocalOperation::remove(local_name("q")));
    EXPECT_EQ(given, lent);
    const LocalOperation copy = lent[0];
    EXPECT_EQ(copy, lent[0]);
    if (size > 0) {
      EXPECT_NE(copy.value().data(), value.data());
    }
    EXPECT_EQ(*local_codec::encode_group("g", lent), *local_codec::encode_group("g", given));
    if (size >= 4096) {
      auto payload = local_codec::encode_group_parts("g", lent);
      ASSERT_TRUE(payload.has_value());
      EXPECT_EQ(payload->parts()[1].bytes.data(), value.data());
    }
  }
}

TEST(LocalCodecEncodeGroup, AReusedBufferOfOtherBytesGivesTheSamePayload) {
  const std::vector<LocalOperation> operations{
      LocalOperation::put(local_name("a"), bytes_of("xyz")),
      LocalOperation::remove(local_name("b/1")),
      LocalOperation::append(local_name("large"), Bytes(5000, 0x04)),
      LocalOperation::put(local_name("c"), Bytes()),
  };
  const Bytes fresh = *local_codec::encode_group("g", operations);
  // Larger than needed, smaller, and the buffer of an earlier payload: none
  // of its old bytes may show through.
  for (Bytes buffer :
       {Bytes(4096, 0xee), Bytes(3, 0xee),
        std::move(*local_codec::encode_group_parts("other", operations)).take_buffer()}) {
    auto payload = local_codec::encode_group_parts("g", operations, std::move(buffer));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->joined(), fresh);
    EXPECT_EQ(payload->size(), fresh.size());
  }
}

TEST(LocalCodecEncodeGroup, RefusesWhatTheFieldsCannotHold) {
  const std::vector<LocalOperation> none;
  auto empty = local_codec::encode_group("g", none);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "local operation group cannot be empty");

  const std::vector<LocalOperation> one{LocalOperation::remove(local_name("a"))};
  EXPECT_TRUE(local_codec::encode_group(std::string(65535, 'g'), one).has_value());
  auto large = local_codec::encode_group(std::string(65536, 'g'), one);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message(), "local group identifier is too large");
  // The empty list is reported before the identifier.
  EXPECT_EQ(local_codec::encode_group(std::string(65536, 'g'), none).error().message(),
            "local operation group cannot be empty");
}

}  // namespace
}  // namespace tessoradb::runtime
