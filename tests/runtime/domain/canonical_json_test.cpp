/*
 * Checks the JSON codec in both directions: which texts the strict decoder takes, which error it
 * gives for the others, and which bytes the writer produces. Table rows go through `decode`, and
 * `describe` turns a result into text so that a mismatch can be read. Some tests call the parser
 * directly, to separate what it reads from what the canonical check then refuses. Others call the
 * writer directly and compare its bytes with text built by hand. The last tests join the two
 * halves, feeding generated values through the writer and expecting the strict decoder to give
 * back equal ones.
 */
#include "runtime/domain/canonical_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using namespace std::string_view_literals;

using Decoded = std::expected<WireValue, CanonicalJsonError>;

using test::text_of;

// The byte buffer is a temporary that is gone when this returns, so a decoded value must own its
// data and not refer to its input.
Decoded decode(std::string_view text) {
  return decode_canonical_json(test::bytes_of(text));
}

// A readable form for failure output: the error's display text, or the value's
// canonical encoding.
std::string describe(const Decoded& result) {
  // A value is shown through the writer under test, so equal text alone does not prove equal
  // values; the row loop also compares the results themselves.
  if (!result) return "error " + result.error().message();
  return "value " + text_of(canonical_json(*result));
}

// Returning `std::unexpected` lets a table row hold an error where another holds a value; tests
// that need the bare error call `.error()` on it.
std::unexpected<CanonicalJsonError> invalid(std::string_view text) {
  return std::unexpected(CanonicalJsonError{CanonicalJsonError::InvalidJson{text}});
}
// The name is part of the error, so a row expecting this also checks which of several names was
// reported.
std::unexpected<CanonicalJsonError> duplicate(std::string name) {
  return std::unexpected(CanonicalJsonError{CanonicalJsonError::DuplicateKey{std::move(name)}});
}
// Expected where the text can be read as a value but is not the exact text the writer would give
// for that value.
std::unexpected<CanonicalJsonError> non_canonical() {
  return std::unexpected(CanonicalJsonError{CanonicalJsonError::NonCanonicalJson{}});
}
WireValue integer(std::int64_t value) {
  return WireValue::integer(value);
}
// Takes a view so that a literal with the `sv` suffix keeps its embedded NUL; a plain literal
// would be cut at the first NUL.
WireValue str(std::string_view text) {
  return WireValue::string(text);
}

// Wraps from the inside out, so `inner` ends up below `depth` arrays: depth 2 around 7 gives
// [[7]], and depth 0 returns `inner` unchanged.
WireValue nested_arrays(int depth, WireValue inner) {
  for (int i = 0; i < depth; ++i) inner = WireValue::array({std::move(inner)});
  return inner;
}

// The exact error text shows how far the reader got. For "01" the 0 is a whole integer and the 1
// is left over, which is trailing input; in "[01]" the same leftover 1 stands where a comma or
// bracket must come, so the array separator is blamed. "-0" reads as the integer 0, which is
// written "0", so it is refused as non-canonical and not as invalid.
TEST(CanonicalJson, DecodesOnlyTheCanonicalFormAndNamesEachRefusal) {
  struct Row {
    std::string_view input;
    // Holds either a value or an error, so accepted and refused inputs share one table and one
    // loop.
    Decoded expected;
  };
  // The digits 9223372036854775808 are one past the maximum and must be refused, but with a minus
  // sign they are the minimum and must be accepted. Reading the digits as a positive signed number
  // and negating it afterwards would fail on that row.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Some rows fix which of two errors wins. In {"a":1,"a":2, the input also stops short, but the
  // repeated name is reported because it is noticed once its value is read, before the reader goes
  // on to the next member. Inputs and strings holding a NUL byte need the `sv` suffix, or the
  // literal would end there.
  const Row rows[] = {
      // Literals.
      {"", invalid("unexpected end of input")},
      {"null", WireValue::null()},
      {"nul", invalid("unexpected token")},
      {"nulx", invalid("unexpected token")},
      {"nullx", invalid("trailing input")},
      {"true", invalid("booleans are not wire values")},
      {"false", invalid("booleans are not wire values")},
      {"tx", invalid("booleans are not wire values")},
      // Integers.
      {"0", integer(0)},
      {"-1", integer(-1)},
      {"9223372036854775807", integer(kMax)},
      {"-9223372036854775808", integer(kMin)},
      {"9223372036854775808", invalid("integer is outside signed 64-bit range")},
      {"-9223372036854775809", invalid("integer is outside signed 64-bit range")},
      {"18446744073709551616", invalid("integer is outside signed 64-bit range")},
      {"123456789012345678901234567890", invalid("integer is outside signed 64-bit range")},
      {"1.5", invalid("floats are not wire values")},
      {"1e3", invalid("floats are not wire values")},
      {"0E1", invalid("floats are not wire values")},
      {"-0.5", invalid("floats are not wire values")},
      {"123456789012345678901234567890.5", invalid("floats are not wire values")},
      {"+1", invalid("unexpected value")},
      {"-", invalid("unexpected end of input")},
      {"-a", invalid("invalid integer")},
      {"--1", invalid("invalid integer")},
      {"-0", non_canonical()},
      {"01", invalid("trailing input")},
      {"-01", invalid("trailing input")},
      {"[01]", invalid("invalid array separator")},
      // Whitespace is never skipped.
      {" 1", invalid("unexpected value")},
      {"[1, 2]", invalid("unexpected value")},
      {"[ ]", invalid("unexpected value")},
      {"1 ", invalid("trailing input")},
      {"1\n", invalid("trailing input")},
      {"{\"a\" :1}", invalid("unexpected token")},
      {"{\"a\": 1}", invalid("unexpected value")},
      // Arrays.
      {"[]", WireValue::array({})},
      {"[1,\"a\",null,[]]",
       WireValue::array({integer(1), str("a"), WireValue::null(), WireValue::array({})})},
      {"[", invalid("unexpected end of input")},
      {"[1", invalid("unexpected end of input")},
      {"[1,", invalid("unexpected end of input")},
      {"[1,]", invalid("unexpected value")},
      {"[1}", invalid("invalid array separator")},
      {"]", invalid("unexpected value")},
      // Objects.
      {"{}", WireValue::empty_object()},
      {"{", invalid("unexpected end of input")},
      {"{1:2}", invalid("object key is not a string")},
      {"{\"a\":1,}", invalid("object key is not a string")},
      {"{\"a\":1,", invalid("unexpected end of input")},
      {"{\"a\"", invalid("unexpected end of input")},
      {"{\"a\":", invalid("unexpected end of input")},
      {"{\"a\":1", invalid("unexpected end of input")},
      {"{\"a\":1]", invalid("invalid object separator")},
      {"{\"a\"=1}", invalid("unexpected token")},
      {"{\"a\":1,\"a\":2}", duplicate("a")},
      {"{\"b\":1,\"a\":2,\"b\":3}", duplicate("b")},
      {"{\"a\":1,\"a\":x}",
       invalid("unexpected value")},  // the value is read before the name is checked
      {"{\"a\":1,\"a\":2,", duplicate("a")},
      {"{\"b\":1,\"a\":2}", non_canonical()},
      {"{\"a\":1,\"b\":2}", WireValue::object({{"a", integer(1)}, {"b", integer(2)}})},
      {"{\"a\":1,\"ab\":2,\"b\":3}",
       WireValue::object({{"b", integer(3)}, {"ab", integer(2)}, {"a", integer(1)}})},
      {"{\"z\":1,\"\xc3\xa9\":2}",
       WireValue::object({{"\xc3\xa9", integer(2)}, {"z", integer(1)}})},
      {"{\"\xc3\xa9\":2,\"z\":1}", non_canonical()},  // names compare as unsigned bytes
      // Strings and escapes.
      {"\"\"", str("")},
      {"\"\\u00e9\"", non_canonical()},
      {"\"\xc3\xa9\"", str("\xc3\xa9")},
      {"\"\xf0\x9f\x98\x80\"", str("\xf0\x9f\x98\x80")},
      {"\"\\/\"", non_canonical()},
      {"\"/\"", str("/")},
      {"\"\\u001F\"", non_canonical()},
      {"\"\\u001f\"", str("\x1f")},
      {"\"\\u0000\"", str("\0"sv)},
      {"\"\\u000a\"", non_canonical()},
      {"\"\\u0041\"", non_canonical()},
      {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", str("\"\\\b\f\n\r\t")},
      {"\"\x1f\"", invalid("unescaped control character")},
      {"\"\0\""sv, invalid("unescaped control character")},
      {"\"\x7f\"", str("\x7f")},
      {"\"\\ud83d\\ude00\"", invalid("invalid Unicode scalar")},
      {"\"\\udfff\"", invalid("invalid Unicode scalar")},
      {"\"\\u00G0\"", invalid("invalid Unicode escape")},
      {"\"\\u12", invalid("unexpected end of input")},
      {"\"\\u", invalid("unexpected end of input")},
      {"\"\\x\"", invalid("invalid string escape")},
      {"\"\\", invalid("unexpected end of input")},
      {"\"abc", invalid("unexpected end of input")},
      // Invalid UTF-8 anywhere is refused before any parsing.
      {"\x80", invalid("input is not UTF-8")},
      {"\"a\x80\"", invalid("input is not UTF-8")},
      {"nul\x80", invalid("input is not UTF-8")},
      {"[1,\"\xed\xa0\x80\"]", invalid("input is not UTF-8")},
      {"\xc3\xa9", invalid("unexpected value")},  // valid UTF-8, but not a value
  };
  for (const Row& row : rows) {
    // `PrintToString` quotes and escapes the input, so rows with control bytes or a NUL stay
    // readable in the failure output.
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(row.input)));
    const Decoded actual = decode(row.input);
    // Compared as text first because a mismatch then prints both sides; neither check is fatal, so
    // one bad row does not hide the rows after it.
    EXPECT_EQ(describe(actual), describe(row.expected));
    // Compares the results directly, which also catches a difference that the text form would not
    // show.
    EXPECT_TRUE(actual == row.expected);
  }
}

// Invalid input and duplicate names put a prefix before their detail, while the non-canonical
// error is a fixed sentence without any detail.
TEST(CanonicalJson, ErrorsDisplayTheirVariantText) {
  EXPECT_EQ(invalid("trailing input").error().message(), "invalid wire JSON: trailing input");
  EXPECT_EQ(duplicate("name").error().message(), "duplicate JSON key: name");
  EXPECT_EQ(non_canonical().error().message(), "wire JSON is not canonical");
  const Decoded repeated = decode("{\"k\":1,\"k\":1}");
  ASSERT_FALSE(repeated.has_value());
  // `get` answers with a pointer to the requested variant, so it must be checked for null before
  // the name is read.
  const auto* key = repeated.error().get<CanonicalJsonError::DuplicateKey>();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->name, "k");
  // These two checks pin the order of the variant's alternatives: invalid input at index 0 and
  // non-canonical text at index 2. Reordering them fails here even if the messages stay the same.
  EXPECT_EQ(decode("1 ").error().value.index(), 0u);
  EXPECT_EQ(decode("-0").error().value.index(), 2u);
}

// Containers count towards the limit and scalars do not: 128 arrays around a 7 are accepted and
// 129 are refused. An empty object counts like any other container, so it fits inside 127 arrays
// but not inside 128. Objects nested through a member follow the same bound as arrays.
TEST(CanonicalJson, NestingIsBoundedAt128Containers) {
  // Builds `depth` openings, the inner text and `depth` closings; depth 2 with "[", "7" and "]"
  // gives [[7]].
  const auto nested = [](int depth, std::string_view open, std::string_view inner,
                         std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  const Decoded deepest = decode(nested(128, "[", "7", "]"));
  ASSERT_TRUE(deepest.has_value()) << describe(deepest);
  EXPECT_EQ(*deepest, nested_arrays(128, integer(7)));
  EXPECT_EQ(describe(decode(nested(129, "[", "7", "]"))),
            "error invalid wire JSON: JSON nesting exceeds the depth limit");
  EXPECT_TRUE(decode(nested(127, "[", "{}", "]")).has_value());
  EXPECT_EQ(describe(decode(nested(128, "[", "{}", "]"))),
            "error invalid wire JSON: JSON nesting exceeds the depth limit");
  EXPECT_TRUE(decode(nested(128, "{\"a\":", "null", "}")).has_value());
  EXPECT_EQ(describe(decode(nested(129, "{\"a\":", "null", "}"))),
            "error invalid wire JSON: JSON nesting exceeds the depth limit");
  // The limit is refused when the container opens, not when input runs out.
  EXPECT_EQ(describe(decode(std::string(129, '['))),
            "error invalid wire JSON: JSON nesting exceeds the depth limit");
  // One bracket fewer stays within the limit, so here the missing rest of the input is what gets
  // reported.
  EXPECT_EQ(describe(decode(std::string(128, '['))),
            "error invalid wire JSON: unexpected end of input");
}

// The smallest integer has no positive counterpart in 64 bits, so a writer that negates before
// taking digits would overflow on it. The value one above it is the lowest that can be negated,
// which puts both sides of that edge in the table.
TEST(CanonicalJson, WritesEveryIntegerInItsShortestForm) {
  const std::pair<std::int64_t, std::string_view> rows[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::min() + 1, "-9223372036854775807"},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_of(canonical_json(integer(value))), text);
    // The strict decoder takes the text only if it is canonical, so this shows that writer and
    // reader agree on the form as well as on the number.
    const Decoded decoded = decode(text);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded);
    EXPECT_EQ(decoded->as_integer(), value);
  }
}

TEST(CanonicalJson, WritesOnlyTheEscapesItMustAndDecodesThemBack) {
  EXPECT_EQ(text_of(canonical_json(str("\"\\\b\f\x1b/"))), "\"\\\"\\\\\\b\\f\\u001b/\"");
  // DEL (0x7f) and the multi-byte characters are copied raw; of the bytes below 0x80, only the
  // controls below 0x20, the quote and the backslash are escaped.
  EXPECT_EQ(text_of(canonical_json(str("\t\n\r\x7f\xc3\xa9\xf0\x9f\x98\x80"))),
            "\"\\t\\n\\r\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  EXPECT_EQ(text_of(canonical_json(str("a\0b"sv))), "\"a\\u0000b\"");
  EXPECT_EQ(text_of(canonical_json(str("\x1f"))), "\"\\u001f\"");
  // Member names go through the same escaping.
  EXPECT_EQ(text_of(canonical_json(WireValue::object({{"q\"", WireValue::null()}}))),
            "{\"q\\\"\":null}");

  // Every byte below 0x80 survives a round trip through the writer and the
  // strict reader, alone and in the middle of other text.
  for (int byte = 0; byte < 0x80; ++byte) {
    SCOPED_TRACE(byte);
    const std::string text = "x" + std::string(1, static_cast<char>(byte)) + "y";
    const std::vector<std::uint8_t> encoded = canonical_json(str(text));
    const Decoded decoded = decode_canonical_json(encoded);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded);
    EXPECT_EQ(*decoded->as_string(), text);
  }
}

// Expected text comes from a plain byte-by-byte rule, kept apart from the writer, so that a slip
// in handling long runs shows up as a difference at one exact position.
TEST(CanonicalJson, EscapesAtEveryPlaceOfALongText) {
  // The escape a byte below 0x80 takes, written out by the rule.
  const auto escaped = [](std::uint8_t byte) -> std::string {
    // The seven bytes with a two-character escape are taken out first; five of them are below 0x20
    // and would otherwise fall through to the hex form.
    switch (byte) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case 0x08: return "\\b";
      case 0x09: return "\\t";
      case 0x0A: return "\\n";
      case 0x0C: return "\\f";
      case 0x0D: return "\\r";
      default: break;
    }
    // Everything else from 0x20 up stands for itself, DEL included.
    if (byte >= 0x20) return std::string(1, static_cast<char>(byte));
    constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 0xF];
  };
  // Long texts are scanned a word at a time: each byte goes at every place
  // of two words and a tail, among plain ASCII and among multi-byte text.
  for (const std::string_view filler : {"abcdefghijklmnopqrstuvwxyz"sv, "\xc3\xa9\xe2\x82\xac"sv}) {
    // The filler is repeated whole: the 26 letters are enough after one round, while the 5-byte
    // multi-byte filler needs five rounds and ends at 25 bytes.
    std::string plain;
    while (plain.size() < 21) plain += filler;
    for (int byte = 0; byte < 0x80; ++byte) {
      // The bound is inclusive so that the byte is also placed after the last one.
      for (std::size_t at = 0; at <= plain.size(); ++at) {
        std::string text = plain;
        // In the multi-byte filler this can split a character and leave invalid UTF-8. That is why
        // the test compares the written bytes and does not decode them again.
        text.insert(at, 1, static_cast<char>(byte));
        std::string expected = "\"" + plain.substr(0, at) +
                               escaped(static_cast<std::uint8_t>(byte)) + plain.substr(at) + "\"";
        // A fresh buffer for each case, because `write_json_string` appends to what is already
        // there.
        std::vector<std::uint8_t> out;
        write_json_string(text, out);
        // Fatal on purpose of scale: the loops cover thousands of cases, and the first failing
        // byte and position are enough to find the cause.
        ASSERT_EQ(text_of(out), expected) << "byte " << byte << " at " << at;
      }
    }
  }
}

// Both writers must leave existing bytes alone and add no separator of their own, so the array and
// the string end up directly side by side after the prefix.
TEST(CanonicalJson, WriteCanonicalAppendsToTheCallersBuffer) {
  std::vector<std::uint8_t> out = test::bytes_of("prefix:");
  write_canonical(WireValue::array({integer(1), str("a")}), out);
  write_json_string("b", out);
  EXPECT_EQ(text_of(out), "prefix:[1,\"a\"]\"b\"");
}

// The byte 0xc3 must sort above the ASCII letters; compared as a signed char it would be negative
// and come first. A shorter name sorts before a longer one that starts with it, so "a" precedes
// "ab" and the empty name leads.
TEST(CanonicalJson, ObjectsKeepMembersInUnsignedByteOrderAndLaterPairsWin) {
  const WireValue built = WireValue::object({{"z", integer(1)}, {"a", integer(2)}});
  EXPECT_EQ(text_of(canonical_json(built)), "{\"a\":2,\"z\":1}");

  const WireValue overwritten =
      WireValue::object({{"k", integer(1)}, {"b", integer(2)}, {"k", integer(3)}});
  EXPECT_EQ(text_of(canonical_json(overwritten)), "{\"b\":2,\"k\":3}");

  // Six pairs but five names: "a" is given 4 and later 6, and the later value must be the one
  // kept.
  std::vector<std::pair<std::string, WireValue>> pairs;
  pairs.emplace_back("b", integer(1));
  pairs.emplace_back("\xc3\xa9", integer(2));  // above every ASCII byte
  pairs.emplace_back("ab", integer(3));
  pairs.emplace_back("a", integer(4));
  pairs.emplace_back("", integer(5));
  pairs.emplace_back("a", integer(6));
  const WireValue grown = WireValue::object(std::move(pairs));
  EXPECT_EQ(text_of(canonical_json(grown)), "{\"\":5,\"a\":6,\"ab\":3,\"b\":1,\"\xc3\xa9\":2}");

  const WireObject* found = grown.as_object();
  ASSERT_NE(found, nullptr);
  const WireObject& object = *found;
  EXPECT_EQ(object.size(), 5u);
  EXPECT_EQ(object.find("a")->as_integer(), 6);
  EXPECT_EQ(object.find("")->as_integer(), 5);
  EXPECT_EQ(object.find("\xc3\xa9")->as_integer(), 2);
  EXPECT_EQ(object.find("c"), nullptr);
  // The name looked up here is two bytes long, an "a" and a NUL, so it must not match "a"; a
  // comparison that stops at the NUL would find it.
  EXPECT_EQ(object.find("a\0"sv), nullptr);
  EXPECT_FALSE(object.contains("abc"));
  std::vector<std::string> names;
  for (const WireMember& member : object) names.push_back(member.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "ab", "b", "\xc3\xa9"}));
}

// The position in the array doubles as the expected numeric kind: null 0, string 1, integer 2,
// array 3, object 4. The order of the values and the order of the kinds must therefore change
// together.
TEST(CanonicalJson, AccessorsAnswerOnlyForTheirOwnVariant) {
  const WireValue values[] = {WireValue::null(), str("1"), integer(1), WireValue::array({}),
                              WireValue::empty_object()};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    const WireValue& value = values[i];
    EXPECT_EQ(static_cast<std::size_t>(value.kind()), i);
    EXPECT_EQ(value.is_null(), i == 0);
    EXPECT_EQ(value.as_string() != nullptr, i == 1);
    EXPECT_EQ(value.as_integer().has_value(), i == 2);
    EXPECT_EQ(value.as_array() != nullptr, i == 3);
    EXPECT_EQ(value.as_object() != nullptr, i == 4);
    // Compares each pair in both directions. The string "1" and the integer 1, or the empty array
    // and the empty object, must not count as equal.
    for (std::size_t j = 0; j < std::size(values); ++j) EXPECT_EQ(value == values[j], i == j);
  }
}

// Pairs differ in one respect at a time: a member's value, a missing member, a member's name, an
// array's length or order, and a trailing NUL in a string.
TEST(CanonicalJson, EqualityIsStructural) {
  const auto object = [](std::int64_t a, std::int64_t b) {
    return WireValue::object({{"a", integer(a)}, {"b", integer(b)}});
  };
  EXPECT_EQ(object(1, 2), object(1, 2));
  EXPECT_NE(object(1, 2), object(1, 3));
  EXPECT_NE(object(1, 2), WireValue::object({{"a", integer(1)}}));
  EXPECT_NE(object(1, 2), WireValue::object({{"a", integer(1)}, {"c", integer(2)}}));
  EXPECT_NE(WireValue::array({integer(1)}), WireValue::array({integer(1), integer(1)}));
  EXPECT_NE(WireValue::array({integer(1), integer(2)}), WireValue::array({integer(2), integer(1)}));
  EXPECT_NE(str("a"), str("a\0"sv));
  EXPECT_EQ(str("a\0"sv), str("a\0"sv));
}

TEST(CanonicalJson, ParserReadsOneValueAndToleratesNonCanonicalForms) {
  {
    // `parse_value` stops behind the one value it read. After "12" the position is 2, and the
    // comma is left for the caller to judge.
    const std::vector<std::uint8_t> input = test::bytes_of("12,3");
    JsonParser parser(input);
    const Decoded value = parser.parse_value(0);
    ASSERT_TRUE(value.has_value()) << describe(value);
    EXPECT_EQ(*value, integer(12));
    EXPECT_EQ(parser.position(), 2u);
  }
  {
    // Members out of order and escapes the writer would not use are read as
    // their values; only the canonical check refuses them.
    const std::vector<std::uint8_t> input =
        test::bytes_of("{\"b\":\"\\/\\u00e9\\u00E9\",\"a\":-0,\"c\":[]}");
    JsonParser parser(input);
    const Decoded value = parser.parse_value(0);
    ASSERT_TRUE(value.has_value()) << describe(value);
    EXPECT_EQ(*value, WireValue::object({{"a", integer(0)},
                                         {"b", str("/\xc3\xa9\xc3\xa9")},
                                         {"c", WireValue::array({})}}));
    EXPECT_TRUE(parser.at_end());
  }
  {
    const std::vector<std::uint8_t> input = test::bytes_of("7");
    JsonParser parser(input);
    // The argument is the number of containers already open. At the limit a scalar may still be
    // read, but opening even an empty array is refused.
    EXPECT_EQ(describe(parser.parse_value(JsonParser::kDepthLimit)), "value 7");
    const std::vector<std::uint8_t> empty_array = test::bytes_of("[]");
    JsonParser container(empty_array);
    EXPECT_EQ(describe(container.parse_value(JsonParser::kDepthLimit)),
              "error invalid wire JSON: JSON nesting exceeds the depth limit");
  }
  {
    // Calling `parse_string` directly bypasses the check the decoder makes on the whole input, so
    // this shows that the string reader also refuses bad UTF-8 by itself.
    const std::vector<std::uint8_t> input = test::bytes_of("\"a\xff\"");
    JsonParser parser(input);
    EXPECT_EQ(parser.parse_string().error(), invalid("input is not UTF-8").error());
    const std::vector<std::uint8_t> one = test::bytes_of("1");
    JsonParser not_a_string(one);
    EXPECT_EQ(not_a_string.parse_string().error(), invalid("unexpected token").error());
    // The three-byte character is cut after two bytes and no closing quote follows; the broken
    // character is reported, not the end of the input.
    const std::vector<std::uint8_t> cut = test::bytes_of("\"\xe2\x82");
    JsonParser truncated(cut);
    EXPECT_EQ(truncated.parse_string().error(), invalid("input is not UTF-8").error());
  }
}

TEST(CanonicalJson, FindsDuplicatesAmongManyMembersInAnyOrder) {
  // Descending names force the out-of-order path for every member.
  constexpr int kCount = 20000;
  // Padding to six digits makes byte order equal numeric order: 42 becomes "000042". The
  // subtraction is unsigned, so a number of more than six digits would wrap around; `kCount` stays
  // well below that.
  const auto name = [](int i) {
    std::string text = std::to_string(i);
    return std::string(6 - text.size(), '0') + text;
  };
  std::string descending = "{";
  for (int i = kCount - 1; i >= 0; --i) {
    descending += "\"" + name(i) + "\":" + std::to_string(i) + (i > 0 ? "," : "}");
  }
  const std::vector<std::uint8_t> input = test::bytes_of(descending);
  // Read with the parser because the strict decoder refuses members in descending order, as the
  // check further down confirms.
  JsonParser parser(input);
  const Decoded parsed = parser.parse_value(0);
  ASSERT_TRUE(parsed.has_value()) << describe(parsed);
  const WireObject* found = parsed->as_object();
  ASSERT_NE(found, nullptr);
  const WireObject& object = *found;
  ASSERT_EQ(object.size(), static_cast<std::size_t>(kCount));
  // Looks up every 997th name, 21 in all, which samples the whole range without testing each
  // member.
  for (int i = 0; i < kCount; i += 997) EXPECT_EQ(object.find(name(i))->as_integer(), i);
  EXPECT_EQ(decode_canonical_json(input), non_canonical());
  // Its canonical form decodes to the same value.
  EXPECT_EQ(decode_canonical_json(canonical_json(*parsed)), parsed);

  std::string repeated = descending;
  // The closing brace becomes a comma so that one more member can follow. It repeats "010000" from
  // the middle of the list. The text is also out of order, yet the duplicate is reported, because
  // it is found while parsing and the canonical check comes later.
  repeated.back() = ',';
  repeated += "\"" + name(kCount / 2) + "\":0}";
  EXPECT_EQ(decode(repeated), duplicate(name(kCount / 2)));
}

// Random values, for the property that decoding the writer's output gives
// back an equal value.
class ValueGenerator {
 public:
  // A fixed seed makes a failure repeatable with the same build.
  explicit ValueGenerator(std::uint32_t seed) : random_(seed) {}

  // Draws a kind and recurses with a greater depth for each child. Containers can appear at depths
  // 0 to 4 only, so at most five are nested, far below the reader's limit, and the recursion must
  // end.
  WireValue value(int depth) {
    // With 3 as the bound the draw is 0, 1 or 2, which leaves null, string and integer; with 5 it
    // may also be an array (3) or an object (4).
    switch (pick(depth > 4 ? 3 : 5)) {
      case 0: return WireValue::null();
      case 1: return WireValue::string(text());
      case 2: return integer(number());
      case 3: {
        WireValue::Array elements;
        for (int i = pick(5); i > 0; --i) elements.push_back(value(depth + 1));
        return WireValue::array(std::move(elements));
      }
      default: {
        std::vector<std::pair<std::string, WireValue>> pairs;
        // Names may repeat, and then the later pair wins. C++ does not fix which of the two
        // arguments is evaluated first, so another compiler may build other values from the same
        // seed; the property holds for either.
        for (int i = pick(5); i > 0; --i) pairs.emplace_back(text(), value(depth + 1));
        return WireValue::object(std::move(pairs));
      }
    }
  }

 private:
  // Gives a number from 0 to `bound` - 1. The bound must be positive, since a zero would divide by
  // zero.
  int pick(int bound) { return static_cast<int>(random_() % static_cast<std::uint32_t>(bound)); }

  // About one draw in three is a special value, which is where negative numbers and the extremes
  // come from. The others start from 32 random bits, so they are not negative, and the random
  // shift spreads them over many lengths; a shift of 32 or more gives 0.
  std::int64_t number() {
    const std::int64_t specials[] = {0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()};
    if (pick(3) == 0) return specials[pick(5)];
    return static_cast<std::int64_t>(random_()) >> pick(64);
  }

  // Joins up to five pieces, possibly none. Each piece is a whole character, so any sequence of
  // them is valid UTF-8, which the strict reader requires.
  std::string text() {
    // Controls, escapes, ASCII and one to four-byte scalars.
    static constexpr std::string_view kPieces[] = {"\0"sv,
                                                   "\x01",
                                                   "\x1f",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "\b",
                                                   "\t",
                                                   "\n",
                                                   "\f",
                                                   "\r",
                                                   "\x7f",
                                                   "a",
                                                   "Z",
                                                   " ",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xef\xbf\xbf",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xf4\x8f\xbf\xbf"};
    std::string result;
    for (int i = pick(6); i > 0; --i) result += kPieces[pick(std::size(kPieces))];
    return result;
  }

  // Every draw advances this one state, so adding or removing a draw changes all values generated
  // after it.
  std::mt19937 random_;
};

TEST(CanonicalJson, EveryWrittenValueDecodesToAnEqualValue) {
  ValueGenerator generator(20240601);
  for (int i = 0; i < 2000; ++i) {
    const WireValue value = generator.value(0);
    const std::vector<std::uint8_t> encoded = canonical_json(value);
    const Decoded decoded = decode_canonical_json(encoded);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded) << " for " << text_of(encoded);
    ASSERT_EQ(*decoded, value) << text_of(encoded);
  }
  // The writer puts no bound on nesting, but the reader does: 128 arrays plus the object make 129
  // containers and are refused, while 127 plus the object fit exactly. The round trip holds only
  // within that limit.
  const WireValue deepest = nested_arrays(128, WireValue::object({{"a", str("b")}}));
  EXPECT_EQ(describe(decode_canonical_json(canonical_json(deepest))),
            "error invalid wire JSON: JSON nesting exceeds the depth limit");
  const WireValue deep = nested_arrays(127, WireValue::object({{"a", str("b")}}));
  EXPECT_EQ(decode_canonical_json(canonical_json(deep)), deep);
}

}  // namespace
}  // namespace tessoradb::runtime
