#include "runtime/domain/wire/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/test_support.hpp"
#include "wire_error_printer.hpp"

namespace tessoradb::runtime::wire {
namespace {

using test::bytes_of;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(StandardBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : rows) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(standard_base64(bytes_of(plain)), encoded);
    const auto decoded = decode_standard_base64(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  // Both characters beyond the letters and digits are the standard ones.
  EXPECT_EQ(standard_base64(test::hex_bytes("fb ff bf")), "+/+/");
}

TEST(DecodeStandardBase64, RefusesEveryNonCanonicalText) {
  const char* rows[] = {
      "QR==",      // non-zero trailing bits after one byte
      "QUJ=",      // non-zero trailing bits after two bytes
      "QQ",        // missing padding
      "QQ=",       // short padding
      "Q===",      // three padding characters
      "====",      // nothing but padding
      "=QQ=",      // padding in front
      "QQ==QUJD",  // padding inside the text
      "QUJD\n",    // line break
      " QUJD",     // leading whitespace
      "QU JD",     // inner whitespace
      "QUJ-",      // URL-safe alphabet
      "QUJ_",      // URL-safe alphabet
      "QUJD=",     // padding after a whole group
      "Q",         // lone character
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    const auto decoded = decode_standard_base64(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), WireError::invalid_record("value is not canonical base64"));
  }
  // An embedded NUL is a character like any other outside the alphabet.
  EXPECT_FALSE(decode_standard_base64(std::string_view("QU\0D", 4)).has_value());
  const auto accepted = decode_standard_base64("QQ==");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, bytes_of("A"));
}

// The accepted four-character texts ending in padding must be exactly the
// encodings of the one- and two-byte strings: nothing more, nothing less.
TEST(DecodeStandardBase64, AcceptsExactlyTheEncodingsOfShortInputs) {
  std::set<std::string> one_byte;
  std::set<std::string> two_bytes;
  for (int a = 0; a < 256; ++a) {
    one_byte.insert(standard_base64(std::vector<std::uint8_t>{static_cast<std::uint8_t>(a)}));
    for (int b = 0; b < 256; ++b) {
      two_bytes.insert(standard_base64(
          std::vector<std::uint8_t>{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)}));
    }
  }
  std::set<std::string> accepted_one;
  std::set<std::string> accepted_two;
  for (int x = 0; x < 64; ++x) {
    for (int y = 0; y < 64; ++y) {
      std::string text = {kAlphabet[x], kAlphabet[y], '=', '='};
      if (decode_standard_base64(text)) accepted_one.insert(text);
      for (int z = 0; z < 64; ++z) {
        text = {kAlphabet[x], kAlphabet[y], kAlphabet[z], '='};
        if (decode_standard_base64(text)) accepted_two.insert(text);
      }
    }
  }
  EXPECT_EQ(accepted_one, one_byte);
  EXPECT_EQ(accepted_two, two_bytes);
}

TEST(DecodeStandardBase64, RoundTripsRandomBytesOfEveryShortLength) {
  std::mt19937 random(20260101);
  for (std::size_t length = 0; length < 200; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::string text = standard_base64(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    const auto decoded = decode_standard_base64(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

// Long inputs are encoded many groups at a time where the processor allows;
// groups of three bytes encode alone, so the text of a long input must be
// the texts of its groups joined. Every byte value appears at every place of
// a step, and the lengths cross the steps' edges.
TEST(StandardBase64, LongInputsEncodeAsTheirGroupsJoined) {
  std::mt19937 random(20261217);
  for (const std::size_t length :
       {27, 28, 29, 30, 51, 52, 53, 54, 75, 76, 77, 99, 100, 101, 769, 770, 771, 4099}) {
    for (int fill = 0; fill < 3; ++fill) {
      std::vector<std::uint8_t> bytes(length);
      for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = fill == 0   ? static_cast<std::uint8_t>(i)
                   : fill == 1 ? static_cast<std::uint8_t>(255 - i * 7)
                               : static_cast<std::uint8_t>(random());
      }
      std::string groups;
      for (std::size_t at = 0; at < length; at += 3) {
        groups +=
            standard_base64(std::span(bytes).subspan(at, std::min<std::size_t>(3, length - at)));
      }
      SCOPED_TRACE(testing::Message() << "length " << length << ", fill " << fill);
      EXPECT_EQ(standard_base64(bytes), groups);
      std::vector<std::uint8_t> written(standard_base64_length(length));
      write_standard_base64(bytes, written.data());
      EXPECT_EQ(std::string(written.begin(), written.end()), groups);
    }
  }
}

// Appending encodes long inputs a piece at a time: each length around those
// pieces' edges gives the whole text's bytes after what the buffer held.
TEST(AppendStandardBase64, WritesTheWholeTextsBytesAfterThePrefixAtEveryPieceEdge) {
  std::mt19937 random(20261216);
  for (const std::size_t length : {0, 1, 2, 3071, 3072, 3073, 3074, 6144, 6145, 100'000}) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> out = bytes_of("prefix");
    append_standard_base64(bytes, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "prefix" + standard_base64(bytes)) << length;
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire
