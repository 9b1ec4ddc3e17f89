/*
 * Checks UTF-8 validation, decoding, encoding and repair, then white space trimming and the test
 * for invisible scalars. The UTF-8 tests are tables whose rows give the input as hex, which
 * test::hex_bytes turns into bytes, so ill-formed sequences can be spelled out. Each row runs
 * under a SCOPED_TRACE of its hex, so a failure names its input. The same bad input can yield
 * different counts of U+FFFD in the decoding and the lossy tables, because the two functions group
 * bad bytes differently.
 */
#include "runtime/domain/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/domain/unicode_text.hpp"

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  struct Row {
    const char* hex;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"41 00 7f", true},
      {"c3 a9", true},         // é
      {"e2 82 ac", true},      // €
      {"f0 9f 98 80", true},   // U+1F600
      {"f4 8f bf bf", true},   // U+10FFFF
      {"80", false},           // lone continuation
      {"c0 80", false},        // overlong NUL
      {"c1 bf", false},        // overlong
      {"e0 80 80", false},     // overlong
      {"ed a0 80", false},     // surrogate D800
      {"f4 90 80 80", false},  // above U+10FFFF
      {"f5 80 80 80", false},
      {"c3", false},  // truncated
      {"e2 82", false},
      {"e2 28 a1", false},  // bad continuation
      {"41 c3 a9 ff", false},
      // Past whole words of ASCII, at and away from a word's edge.
      {"41 41 41 41 41 41 41 41", true},
      {"41 41 41 41 41 41 41 41 80", false},
      {"41 41 41 41 41 41 41 41 41 41 41 41 41 ff 41 41", false},
      {"41 41 41 41 41 41 41 41 41 e2 82 ac 41 41 41 41 41 41 41 41 41", true},
      {"41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 e2 82", false},
      // A tail shorter than a word, after ASCII and after a sequence.
      {"41 41 41 41 41 41 41 41 41 41 41", true},
      {"41 41 41 41 41 41 41 41 41 41 ff", false},
      {"41 41 41 41 41 41 41 41 ff 41 41", false},
      {"41 41 41 41 41 41 c3 a9 41 41 41", true},
      {"41 41 41 41 41 41 41 c3 a9 41 41", true},
      {"41 41 41 41 41 41 41 41 41 c3", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    // The explicit span has the check run on raw bytes; the decoding test below passes a
    // std::string instead.
    EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(test::hex_bytes(row.hex))), row.valid);
  }
}

// Bad bytes are counted singly here: "e2 82" decodes to two U+FFFD, while lossy_utf8 below turns
// the same two bytes into one.
TEST(Utf8, DecodesScalarsAndReadsEachBadByteAsOneReplacement) {
  struct Row {
    const char* hex;
    std::vector<char32_t> points;
  };
  const Row rows[] = {
      {"41 c3 a9 e2 82 ac f0 9f 98 80", {U'A', 0xE9, 0x20AC, 0x1F600}},
      {"f4 8f bf bf", {0x10FFFF}},
      {"ff 41", {0xFFFD, U'A'}},
      {"e2 82", {0xFFFD, 0xFFFD}},             // truncated: each byte alone
      {"ed a0 80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    const std::vector<std::uint8_t> bytes = test::hex_bytes(row.hex);
    const std::string text(bytes.begin(), bytes.end());
    std::vector<char32_t> points;
    std::string encoded;
    // The loop advances only by the length decode_utf8_at returns, so that must be at least 1 even
    // for a bad byte. The first row is read at offsets 0, 1, 3 and 6 and ends at 10.
    for (std::size_t at = 0; at < text.size();) {
      const auto [point, length] = decode_utf8_at(text, at);
      points.push_back(point);
      append_utf8(encoded, point);
      at += length;
    }
    EXPECT_EQ(points, row.points);
    // Only well-formed input comes back unchanged. "ff 41" is encoded again as ef bf bd 41, which
    // differs from the input but must still be valid UTF-8.
    if (is_valid_utf8(text)) {
      EXPECT_EQ(encoded, text);
    }
    EXPECT_TRUE(is_valid_utf8(encoded));
  }
}

TEST(Utf8, LossyTextReplacesEachMaximalSubpartOnce) {
  constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD
  struct Row {
    const char* hex;
    std::string text;
  };
  // A subpart ends where the next byte can't continue it. In the last row f1 80 80 stops at e1, e1
  // 80 stops at c2, and c2 stops at 62, which gives three replacements between "a" and "b".
  const Row rows[] = {
      {"41 c3 a9", "A\xC3\xA9"},
      {"e2 82", R},                                        // truncated start: one subpart
      {"f0 9f 98 41", std::string(R) + "A"},               // three bytes of a four-byte start
      {"80 80", std::string(R) + R},                       // lone continuations each
      {"e0 80 80", std::string(R) + R + R},                // overlong: no valid start beyond E0
      {"ed a0 80", std::string(R) + R + R},                // surrogate
      {"f4 90 80 80", std::string(R) + R + R + R},         // above U+10FFFF
      {"e2 28 a1", std::string(R) + "(" + R},              // start broken by ASCII
      {"61 f1 80 80 e1 80 c2 62", std::string("a") + R + R + R + "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(lossy_utf8(test::hex_bytes(row.hex)), row.text);
  }
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndKnowsInvisibleScalars) {
  // The bytes e3 80 80 are U+3000 and c2 a0 is U+00A0, so both ends mix multi-byte spaces with
  // ASCII ones, and the space inside "SELECT 1" has to stay.
  EXPECT_EQ(trimmed_unicode_white_space("\xe3\x80\x80 \tSELECT 1\xc2\xa0\n"), "SELECT 1");
  EXPECT_EQ(trimmed_unicode_white_space(" a b "), "a b");
  EXPECT_EQ(trimmed_unicode_white_space("\xe2\x80\x8b"), "\xe2\x80\x8b");  // ZWSP is not space
  EXPECT_EQ(trimmed_unicode_white_space(" \n "), "");
  for (char32_t point : {U'\0', char32_t{0x7F}, char32_t{0xAD}, char32_t{0x200B}, char32_t{0x2028},
                         char32_t{0xFEFF}, char32_t{0xE0020}}) {
    EXPECT_TRUE(is_unicode_invisible(point)) << static_cast<std::uint32_t>(point);
  }
  // White space isn't invisible by itself: U+0020 and U+3000 must be refused here, though the
  // trimming above removes both.
  for (char32_t point : {U'a', U' ', char32_t{0xE9}, char32_t{0x3000}, char32_t{0x1F600}}) {
    EXPECT_FALSE(is_unicode_invisible(point)) << static_cast<std::uint32_t>(point);
  }
}

}  // namespace
}  // namespace tessoradb::runtime
