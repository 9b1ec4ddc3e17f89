#include "runtime/storage/local_codec.hpp"

#include <gtest/gtest.h>

#include <string>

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

  // Eight bytes are folded at a time: every length and split agrees with the
  // bitwise definition.
  auto bitwise = [](std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) {
      c ^= byte;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::vector<std::uint8_t> data(67);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7);
  for (std::size_t length = 0; length <= data.size(); ++length) {
    const std::span<const std::uint8_t> bytes(data.data(), length);
    EXPECT_EQ(local_codec::crc32(bytes), bitwise(bytes)) << length;
    local_codec::Crc32 split;
    split.update(bytes.first(length / 3));
    split.update(bytes.subspan(length / 3));
    EXPECT_EQ(split.value(), bitwise(bytes)) << length;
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
