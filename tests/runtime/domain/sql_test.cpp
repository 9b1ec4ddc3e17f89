/*
 * Checks the SQL value types and their two binary codecs, one for statement bindings and one for
 * result rows, against fixtures spelled out in hexadecimal. The fixture helpers put the right
 * magic in front of a body, so the expected bytes stay independent of the encoder under test. The
 * codec tests go in both directions: value to exact bytes, bytes back to an equal value, and
 * malformed bytes to one exact error message. Lent values, which view memory owned by someone
 * else, are tested by overwriting that memory and seeing which values change. The row encoder is
 * driven as begin, one add per row, then finish, and is compared with encoding the whole result at
 * once. Smaller tests cover appending and comparing results, the connection settings and the
 * statement holder.
 */
#include "runtime/domain/sql.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/value_limits.hpp"
#include "support/test_support.hpp"
#include "support/unreadable_region.hpp"

namespace tessoradb::runtime {
namespace {

using test::hex_bytes;

// "SVB1" and "SVR2" in hexadecimal, to prefix fixtures with.
constexpr const char* kSvb1 = "53 56 42 31 ";
constexpr const char* kSvr2 = "53 56 52 32 ";

// The body starts right after the four magic bytes, so "53 00 00 00 00" gives a nine-byte input.
std::vector<std::uint8_t> bindings_hex(std::string_view body) {
  return hex_bytes(std::string(kSvb1) + std::string(body));
}

// Passing one codec's fixture to the other codec's decoder is how the refusal tests get a wrong
// magic of the right length.
std::vector<std::uint8_t> rows_hex(std::string_view body) {
  return hex_bytes(std::string(kSvr2) + std::string(body));
}

SqliteValue text(std::string value) {
  return SqliteValue::text(std::move(value));
}

// The value must hold text, because the accessor's result is dereferenced without a check. The
// address shows whether a text views the lender's memory, which comparing contents cannot.
const char* as_text_data(const SqliteValue& value) {
  return value.as_text()->data();
}

// A literal converted to a string view ends at its first NUL, so bytes that contain zero need a
// view with an explicit length, as the three-byte blob in the round-trip test has.
SqliteValue blob(std::string_view bytes) {
  return SqliteValue::blob(test::bytes_of(bytes));
}

// Builds a real from its exact bit pattern, which is how the tests reach NaN payloads that a
// decimal literal cannot express.
SqliteValue real_bits(std::uint64_t bits) {
  return SqliteValue::real(std::bit_cast<double>(bits));
}

// Equality on doubles treats 0.0 and -0.0 as the same and a NaN as different from itself, so tests
// of exact preservation compare the bits instead. The value must be a real.
std::uint64_t bits_of(const SqliteValue& value) {
  return std::bit_cast<std::uint64_t>(*value.as_real());
}

// Pins the numbers 0 to 5 behind the kinds, so reordering the enumeration fails here. A
// default-constructed value counts as null.
TEST(SqliteValue, KindsFollowTheirOrdinals) {
  EXPECT_EQ(SqliteValue().kind(), SqliteValueKind::Null);
  EXPECT_EQ(static_cast<int>(SqliteValue::null().kind()), 0);
  EXPECT_EQ(static_cast<int>(SqliteValue::boolean(true).kind()), 1);
  EXPECT_EQ(static_cast<int>(SqliteValue::integer(7).kind()), 2);
  EXPECT_EQ(static_cast<int>(SqliteValue::real(0.5).kind()), 3);
  EXPECT_EQ(static_cast<int>(text("x").kind()), 4);
  EXPECT_EQ(static_cast<int>(blob("x").kind()), 5);
}

// Values of different kinds are unequal even when their payloads look alike, so integer 1 differs
// from real 1.0 and from true. Within reals the rules of double apply: 0.0 equals -0.0, and NaN
// equals nothing.
TEST(SqliteValue, EqualityComparesVariantThenPayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    SqliteValue left;
    SqliteValue right;
    bool equal;
  };
  const Row rows[] = {
      {"null", SqliteValue::null(), SqliteValue::null(), true},
      {"booleans", SqliteValue::boolean(true), SqliteValue::boolean(true), true},
      {"different booleans", SqliteValue::boolean(true), SqliteValue::boolean(false), false},
      {"integers", SqliteValue::integer(-5), SqliteValue::integer(-5), true},
      {"zero and negative zero", SqliteValue::real(0.0), SqliteValue::real(-0.0), true},
      {"nan", SqliteValue::real(nan), SqliteValue::real(nan), false},
      {"texts", text("abc"), text("abc"), true},
      {"blobs", blob("abc"), blob("abc"), true},
      {"integer and real", SqliteValue::integer(1), SqliteValue::real(1.0), false},
      {"boolean and integer", SqliteValue::boolean(true), SqliteValue::integer(1), false},
      {"text and blob", text("abc"), blob("abc"), false},
      {"null and empty text", SqliteValue::null(), text(""), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.left == row.right, row.equal);
    // Checked in both directions, since an asymmetric comparison would pass the first check alone.
    EXPECT_EQ(row.right == row.left, row.equal);
  }
  const SqliteValue nan_value = SqliteValue::real(nan);
  // Both sides are the same object, so a shortcut that treats identical addresses as equal would
  // fail here.
  EXPECT_NE(nan_value, nan_value);
}

// A lent value is the same value as its owned form; a copy of it owns its
// bytes, so it survives the lender, while a move keeps lending.
TEST(SqliteValue, ALentValueEqualsItsOwnedFormAndItsCopiesOwnTheirBytes) {
  std::string lender_text = "caf\xc3\xa9";
  std::vector<std::uint8_t> lender_blob = {0, 1, 2, 0xFF};
  const SqliteValue lent_text = SqliteValue::lent_text(lender_text);
  const SqliteValue lent_blob = SqliteValue::lent_blob(lender_blob);
  EXPECT_EQ(lent_text.kind(), SqliteValueKind::Text);
  EXPECT_EQ(lent_blob.kind(), SqliteValueKind::Blob);
  EXPECT_EQ(lent_text, text("caf\xc3\xa9"));
  EXPECT_EQ(text("caf\xc3\xa9"), lent_text);
  EXPECT_EQ(lent_blob, SqliteValue::blob({0, 1, 2, 0xFF}));
  EXPECT_NE(lent_blob, SqliteValue::blob({0, 1, 2}));
  EXPECT_NE(lent_text, blob("caf\xc3\xa9"));
  // An empty span may have a null data pointer, and it must still compare equal to an owned empty
  // blob.
  EXPECT_EQ(SqliteValue::lent_blob({}), SqliteValue::blob({}));
  // Equal addresses show that lending copied nothing; equal contents would not tell a view from a
  // copy.
  EXPECT_EQ(as_text_data(lent_text), lender_text.data());

  SqliteValue copy = lent_blob;
  SqliteValue assigned;
  assigned = lent_text;
  SqliteValue moved = SqliteValue(lent_blob);  // a copy, then moved: owned
  SqliteValue still_lent = SqliteValue::lent_text(lender_text);
  // A move hands the view on, so the new value still depends on the lender being alive.
  SqliteValue moved_lent = std::move(still_lent);
  EXPECT_FALSE(copy.is_lent());
  EXPECT_FALSE(assigned.is_lent());
  EXPECT_FALSE(moved.is_lent());
  EXPECT_TRUE(moved_lent.is_lent());
  // The lenders are changed in place and keep their size, so the lent views remain valid while
  // their contents change. Copies taken earlier must still show the old bytes.
  std::fill(lender_blob.begin(), lender_blob.end(), 7);
  lender_text[0] = 'K';
  EXPECT_EQ(copy, SqliteValue::blob({0, 1, 2, 0xFF}));
  EXPECT_EQ(assigned, text("caf\xc3\xa9"));
  // The moved value reads the new first letter through the lender, which shows that it still views
  // that memory.
  EXPECT_EQ(*moved_lent.as_text(), "Kaf\xc3\xa9");
}

// The two bytes c3 a9 form one valid UTF-8 character, while ff cannot occur anywhere in UTF-8.
TEST(SqliteValue, CheckedTextRefusesInvalidUtf8) {
  auto valid = SqliteValue::checked_text("caf\xc3\xa9");
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(*valid->as_text(), "caf\xc3\xa9");
  EXPECT_FALSE(SqliteValue::checked_text("\xff").has_value());
}

// A value is one tag byte followed by its payload. Null has no payload, a boolean has one byte,
// and numbers take eight big-endian bytes, so -2 in two's complement ends in fe. Texts and blobs
// put an eight-byte length before their bytes, which makes "abc" 1 + 8 + 3 = 12 bytes long.
TEST(SqliteValueEncoding, WritesTheTaggedForms) {
  struct Row {
    SqliteValue value;
    const char* hex;
  };
  const Row rows[] = {
      {SqliteValue::null(), "4e"},
      {SqliteValue::boolean(false), "4f 00"},
      {SqliteValue::boolean(true), "4f 01"},
      {SqliteValue::integer(1), "49 00 00 00 00 00 00 00 01"},
      {SqliteValue::integer(-2), "49 ff ff ff ff ff ff ff fe"},
      {SqliteValue::real(1.5), "46 3f f8 00 00 00 00 00 00"},
      {SqliteValue::real(-0.0), "46 80 00 00 00 00 00 00 00"},
      {real_bits(0x7ff8000000000123), "46 7f f8 00 00 00 00 01 23"},
      {text("abc"), "54 00 00 00 00 00 00 00 03 61 62 63"},
      {text(""), "54 00 00 00 00 00 00 00 00"},
      {blob("\x01\x02"), "42 00 00 00 00 00 00 00 02 01 02"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    // The byte aa is there before the call, so an encoder that clears or overwrites its output
    // fails the comparison.
    std::vector<std::uint8_t> out = {0xaa};  // appends, keeps what was there
    encode_value(out, row.value);
    std::vector<std::uint8_t> expected = {0xaa};
    const std::vector<std::uint8_t> encoded = hex_bytes(row.hex);
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    EXPECT_EQ(out, expected);
  }
}

// After the magic come a kind byte, 53 for positional or 4d for named, and a four-byte count. A
// named entry puts a four-byte name length and the name before its value. Default-constructed
// bindings encode as an empty positional list, which differs from an empty named set.
TEST(SqliteBindingsCodec, EncodesExactBytes) {
  struct Row {
    const char* name;
    SqliteBindings bindings;
    std::vector<std::uint8_t> bytes;
  };
  const Row rows[] = {
      {"empty positional", SqliteBindings(), bindings_hex("53 00 00 00 00")},
      {"positional",
       SqliteBindings::positional(
           {SqliteValue::integer(1), text("abc"), SqliteValue::boolean(true), SqliteValue::null()}),
       bindings_hex("53 00 00 00 04"
                    " 49 00 00 00 00 00 00 00 01"
                    " 54 00 00 00 00 00 00 00 03 61 62 63"
                    " 4f 01"
                    " 4e")},
      {"empty named", SqliteBindings::named({}), bindings_hex("4d 00 00 00 00")},
      {"named, in byte order of the names",
       SqliteBindings::named({{":b", SqliteValue::integer(1)}, {":a", SqliteValue::null()}}),
       bindings_hex("4d 00 00 00 02"
                    " 00 00 00 02 3a 61 4e"
                    " 00 00 00 02 3a 62 49 00 00 00 00 00 00 00 01")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto encoded = encode_bindings(row.bindings);
    TDB_ASSERT_OK(encoded);
    EXPECT_EQ(*encoded, row.bytes);
    // Decoding starts from the handwritten bytes, not from the encoder's output, so a mistake
    // shared by both directions cannot cancel out.
    auto decoded = decode_bindings(row.bytes);
    TDB_ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, row.bindings);
  }
}

// What a recorded statement writes in place must be the encoding itself:
// a size off by one byte would corrupt the recipe or overrun its room.
TEST(SqliteBindingsCodec, WritingInPlaceGivesTheEncodingsExactBytes) {
  // 70,000 is 0x11170, so the length field needs more than its two lowest bytes and a length cut
  // to 16 bits would show.
  const std::vector<std::uint8_t> large(70'000, 0xA5);
  const SqliteBindings cases[] = {
      SqliteBindings(),
      SqliteBindings::named({}),
      SqliteBindings::positional({SqliteValue::null(), SqliteValue::boolean(false),
                                  SqliteValue::integer(-2), SqliteValue::real(-0.0), text(""),
                                  text("h\xC3\xA9"), SqliteValue::blob({}),
                                  SqliteValue::blob(large)}),
      SqliteBindings::named({{":z", SqliteValue::blob(large)}, {":a", text("x")}, {"", SqliteValue::null()}}),
  };
  for (const SqliteBindings& bindings : cases) {
    auto expected = encode_bindings(bindings);
    TDB_ASSERT_OK(expected);
    auto size = encoded_bindings_size(bindings);
    TDB_ASSERT_OK(size);
    // This stops the test on a mismatch, because the next steps size the output buffer from this
    // number and write into it.
    ASSERT_EQ(*size, expected->size());
    // The buffer is filled with ee, a byte that occurs in none of these encodings, so a position
    // left unwritten shows up as a difference.
    std::vector<std::uint8_t> written(*size, 0xEE);
    write_bindings(bindings, written);
    EXPECT_EQ(written, *expected);
  }
}

TEST(SqliteBindingsCodec, RoundTripsEveryVariantBitForBit) {
  // The top mantissa bit is clear, which is what makes this NaN signalling. A conversion that
  // quiets it would set that bit and change the pattern.
  const std::uint64_t nan_bits = 0xfff0000000000001;  // signalling NaN, sign set, payload 1
  const SqliteBindings positional = SqliteBindings::positional({
      SqliteValue::null(),
      SqliteValue::boolean(false),
      SqliteValue::integer(std::numeric_limits<std::int64_t>::min()),
      SqliteValue::integer(std::numeric_limits<std::int64_t>::max()),
      SqliteValue::real(-0.0),
      real_bits(nan_bits),
      SqliteValue::real(std::numeric_limits<double>::infinity()),
      text("\xf0\x9f\x98\x80 and \xc3\xa9"),
      blob(std::string_view("\x00\xff\x80", 3)),
      SqliteValue::blob({}),
  });
  auto encoded = encode_bindings(positional);
  TDB_ASSERT_OK(encoded);
  auto decoded = decode_bindings(*encoded);
  TDB_ASSERT_OK(decoded);
  const SqliteBindings::Positional* decoded_values = decoded->as_positional();
  // The pointer is null when the bindings are not positional, so this check has to come before the
  // dereference below.
  ASSERT_NE(decoded_values, nullptr);
  const SqliteBindings::Positional& values = *decoded_values;
  const SqliteBindings::Positional& originals = *positional.as_positional();
  ASSERT_EQ(values.size(), originals.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(values[i].kind(), originals[i].kind());
    // Reals go through their bits because the list holds a NaN, for which ordinary equality would
    // fail even after a perfect round trip.
    if (values[i].kind() == SqliteValueKind::Real) {
      EXPECT_EQ(bits_of(values[i]), bits_of(originals[i]));
    } else {
      EXPECT_EQ(values[i], originals[i]);
    }
  }
  // Index 4 is the -0.0 from the list above; its sign is invisible to equality, so it is tested
  // separately.
  EXPECT_TRUE(std::signbit(*values[4].as_real()));
  EXPECT_NE(values[5], values[5]);  // a NaN stays unequal to itself
  auto reencoded = encode_bindings(*decoded);
  TDB_ASSERT_OK(reencoded);
  // Comparing encodings covers the NaN as well, since bytes can be equal where the decoded values
  // cannot.
  EXPECT_EQ(*reencoded, *encoded);
}

// Bindings decoded for one call lend their texts and blobs from the input
// (a large value is not copied on its way to SQLite), decode to the same
// values as the owned decoding, and the recipe written from them is the
// input's own bytes.
TEST(SqliteBindingsCodec, LentDecodingViewsTheInputAndWritesItBack) {
  const std::vector<std::uint8_t> large(70'000, 0x5A);
  const SqliteBindings cases[] = {
      SqliteBindings::positional({SqliteValue::null(), SqliteValue::integer(3), text(""),
                                  text("h\xC3\xA9"), SqliteValue::blob({}),
                                  SqliteValue::blob(large)}),
      SqliteBindings::named({{":big", SqliteValue::blob(large)}, {":t", text("x")}}),
  };
  for (const SqliteBindings& bindings : cases) {
    auto encoded = encode_bindings(bindings);
    TDB_ASSERT_OK(encoded);
    SqliteBindings lent;
    // The decoded values may point into the encoded buffer, so that buffer has to stay alive and
    // unchanged until the last use of them in this iteration.
    TDB_ASSERT_OK(decode_lent_bindings_into(*encoded, lent));
    EXPECT_EQ(lent, bindings);
    // Holds a non-empty blob to two conditions: it is marked as lent, and its whole range lies
    // between the first input byte and one past the last. An empty blob has no bytes to locate, so
    // it passes, as do the other kinds.
    const auto within_input = [&](const SqliteValue& value) {
      const std::uint8_t* first = encoded->data();
      const std::uint8_t* last = first + encoded->size();
      if (const auto blob = value.as_blob(); blob && !blob->empty()) {
        return value.is_lent() && blob->data() >= first && blob->data() + blob->size() <= last;
      }
      return true;
    };
    if (const auto* values = lent.as_positional()) {
      for (const SqliteValue& value : *values) EXPECT_TRUE(within_input(value));
    } else {
      for (const auto& entry : *lent.as_named()) EXPECT_TRUE(within_input(entry.second));
    }
    // The size is taken from the lent values themselves, so measuring and writing are both
    // exercised on views rather than on owned data.
    auto size = encoded_bindings_size(lent);
    TDB_ASSERT_OK(size);
    std::vector<std::uint8_t> written(*size, 0xEE);
    write_bindings(lent, written);
    EXPECT_EQ(written, *encoded);
  }
  // A refusal is the owned decoding's refusal.
  SqliteBindings out;
  // One positional text of length 1 whose single byte is ff: the structure is complete, so the
  // refusal comes from the UTF-8 check and not from a missing byte.
  const auto bad = bindings_hex("53 00 00 00 01 54 00 00 00 00 00 00 00 01 ff");
  auto owned = decode_bindings(bad);
  auto refused = decode_lent_bindings_into(bad, out);
  ASSERT_FALSE(owned);
  ASSERT_FALSE(refused);
  // The two decoders are compared with each other instead of with a literal, which keeps them in
  // step if the wording changes.
  EXPECT_EQ(refused.error().message(), owned.error().message());
}

TEST(SqliteBindingsCodec, NamedBindingsFollowTheByteOrderOfTheirNames) {
  // The names are inserted out of order on purpose, so the order seen below comes from the
  // container. Compared as unsigned bytes they run: empty, Z (5a), a (61), z (7a), and then the
  // name starting with c3.
  SqliteBindings::Named entries;
  entries.emplace("z", SqliteValue::integer(1));
  entries.emplace("\xc3\xa9", SqliteValue::integer(2));  // é sorts after every ASCII name
  entries.emplace("", SqliteValue::integer(3));
  entries.emplace("Z", SqliteValue::integer(4));
  entries.emplace("a", SqliteValue::integer(5));
  const SqliteBindings bindings = SqliteBindings::named(std::move(entries));

  const SqliteBindings::Named* named = bindings.as_named();
  ASSERT_NE(named, nullptr);
  std::vector<std::string> order;
  for (const auto& [name, value] : *named) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"", "Z", "a", "z", "\xc3\xa9"}));

  auto encoded = encode_bindings(bindings);
  TDB_ASSERT_OK(encoded);
  auto decoded = decode_bindings(*encoded);
  TDB_ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, bindings);
}

// The input lists b before a. Decoding accepts this, and encoding the result sorts the names, so
// decoding and encoding again need not give back the same bytes.
TEST(SqliteBindingsCodec, AcceptsNamedEntriesInAnyOrder) {
  const auto bytes = bindings_hex(
      "4d 00 00 00 02"
      " 00 00 00 01 62 4f 00"
      " 00 00 00 01 61 4f 01");
  auto decoded = decode_bindings(bytes);
  TDB_ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, SqliteBindings::named(
                          {{"a", SqliteValue::boolean(true)}, {"b", SqliteValue::boolean(false)}}));
  // Encoding writes the canonical order back.
  auto encoded = encode_bindings(*decoded);
  TDB_ASSERT_OK(encoded);
  EXPECT_EQ(*encoded, bindings_hex("4d 00 00 00 02"
                                   " 00 00 00 01 61 4f 01"
                                   " 00 00 00 01 62 4f 00"));
}

// One malformed input and the exact message it must produce. Because several checks could apply to
// one input, the message also fixes which of them comes first.
struct Refusal {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* message;
};

TEST(SqliteBindingsCodec, RefusesMalformedInput) {
  // Several rows pin the order of checks. A lone kind byte 58 is truncated, but with a count after
  // it the kind is invalid, so the count is read before the kind is judged. A blob length of
  // 2^64-14 starts at offset 18, and 18 plus that length passes 2^64, so it is too large rather
  // than truncated. The forged named count of 3 needs 15 bytes and finds 14.
  const Refusal refusals[] = {
      {"empty input", {}, "encoded SQLite bindings are truncated"},
      {"part of the magic", hex_bytes("53 56 42"), "encoded SQLite bindings are truncated"},
      {"rows magic", rows_hex("00 00 00 00 00 00 00 00"),
       "encoded SQLite bindings have invalid magic"},
      {"magic alone", bindings_hex(""), "encoded SQLite bindings are truncated"},
      {"kind without count", bindings_hex("58"), "encoded SQLite bindings are truncated"},
      {"unknown kind", bindings_hex("58 00 00 00 00"), "encoded SQLite bindings have invalid kind"},
      {"trailing byte", bindings_hex("53 00 00 00 00 00"),
       "encoded SQLite bindings have trailing bytes"},
      {"positional count beyond the input", bindings_hex("53 00 00 00 02 4e"),
       "encoded SQLite bindings are truncated"},
      {"forged positional count", bindings_hex("53 ff ff ff ff 4e 4e 4e"),
       "encoded SQLite bindings are truncated"},
      // Three entries need at least 15 bytes; refused before any entry is read,
      // although the first entry would be malformed.
      {"named count beyond the input",
       bindings_hex("4d 00 00 00 03 00 00 00 01 ff 58 00 00 00 00 00 00 00 00"),
       "encoded SQLite bindings are truncated"},
      {"name length beyond the input", bindings_hex("4d 00 00 00 01 00 00 00 09 61 4e"),
       "encoded SQLite bindings are truncated"},
      {"name not UTF-8", bindings_hex("4d 00 00 00 01 00 00 00 01 ff 4e"),
       "encoded SQLite binding key is not UTF-8"},
      {"duplicated name", bindings_hex("4d 00 00 00 02 00 00 00 01 61 4e 00 00 00 01 61 4f 01"),
       "encoded SQLite binding key is duplicated"},
      {"value of a duplicated name checked first",
       bindings_hex("4d 00 00 00 02 00 00 00 01 61 4e 00 00 00 01 61 4f 07"),
       "encoded SQLite boolean is invalid"},
      {"unknown value tag", bindings_hex("53 00 00 00 01 58"),
       "encoded SQLite binding has an unknown type"},
      {"boolean byte 2", bindings_hex("53 00 00 00 01 4f 02"), "encoded SQLite boolean is invalid"},
      {"boolean without its byte", bindings_hex("53 00 00 00 01 4f"),
       "encoded SQLite bindings are truncated"},
      {"integer cut short", bindings_hex("53 00 00 00 01 49 00 00 00 00 00 00 00"),
       "encoded SQLite bindings are truncated"},
      {"real cut short", bindings_hex("53 00 00 00 01 46 3f f8"),
       "encoded SQLite bindings are truncated"},
      {"text length cut short", bindings_hex("53 00 00 00 01 54 00 00 00"),
       "encoded SQLite bindings are truncated"},
      {"text length 2^64-1", bindings_hex("53 00 00 00 01 54 ff ff ff ff ff ff ff ff 61"),
       "encoded SQLite bindings are too large"},
      {"text length one beyond the end",
       bindings_hex("53 00 00 00 01 54 00 00 00 00 00 00 00 02 61"),
       "encoded SQLite bindings are truncated"},
      {"blob length 2^64-14", bindings_hex("53 00 00 00 01 42 ff ff ff ff ff ff ff f2"),
       "encoded SQLite bindings are too large"},
      {"blob length one beyond the end", bindings_hex("53 00 00 00 01 42 00 00 00 00 00 00 00 01"),
       "encoded SQLite bindings are truncated"},
      {"text not UTF-8", bindings_hex("53 00 00 00 01 54 00 00 00 00 00 00 00 02 c3 28"),
       "encoded SQLite text is not UTF-8"},
      {"trailing byte after a named entry", bindings_hex("4d 00 00 00 01 00 00 00 01 61 4e 4e"),
       "encoded SQLite bindings have trailing bytes"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    TDB_ASSERT_ERROR(decode_bindings(refusal.bytes), ErrorKind::ContractViolation, refusal.message);
    // Malformed input carries no further detail, unlike the oversized value in the last test,
    // which reports SQLite codes.
    EXPECT_TRUE(decode_bindings(refusal.bytes).error().detail().is_none());
  }
}

// After the magic come a four-byte column count, the names with four-byte lengths, a four-byte row
// count, and then for each row its own cell count and values. Since a row states its own length,
// it may be longer or shorter than the column list, or empty.
TEST(SqliteRowsCodec, EncodesExactBytes) {
  struct Row {
    const char* name;
    SqliteRows rows;
    std::vector<std::uint8_t> bytes;
  };
  const Row rows[] = {
      {"empty result", SqliteRows{}, rows_hex("00 00 00 00 00 00 00 00")},
      {"rows longer and shorter than the columns",
       SqliteRows{{"id", "name"},
                  {{SqliteValue::integer(1), text("abc"), SqliteValue::boolean(true)},
                   {SqliteValue::null()},
                   {}}},
       rows_hex("00 00 00 02 00 00 00 02 69 64 00 00 00 04 6e 61 6d 65"
                " 00 00 00 03"
                " 00 00 00 03 49 00 00 00 00 00 00 00 01 54 00 00 00 00 00 00 00 03 61 62 63 4f 01"
                " 00 00 00 01 4e"
                " 00 00 00 00")},
      {"columns without rows", SqliteRows{{"x"}, {}},
       rows_hex("00 00 00 01 00 00 00 01 78 00 00 00 00")},
      {"rows without columns", SqliteRows{{}, {{SqliteValue::null()}}},
       rows_hex("00 00 00 00 00 00 00 01 00 00 00 01 4e")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto encoded = encode_rows(row.rows);
    TDB_ASSERT_OK(encoded);
    EXPECT_EQ(*encoded, row.bytes);
    // Row by row, as a statement steps, the same bytes.
    RowsEncoder encoder;
    // The names are given at the start and again at the finish; here they are the same, and the
    // next test lets them differ.
    encoder.begin(row.rows.columns);
    for (const SqliteRow& values : row.rows.rows) encoder.add_row(values);
    auto streamed = encoder.finish(row.rows.columns);
    TDB_ASSERT_OK(streamed);
    EXPECT_EQ(*streamed, row.bytes);
    auto decoded = decode_rows(row.bytes);
    TDB_ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, row.rows);
    EXPECT_EQ(decoded->columns, row.rows.columns);
  }
}

// The blocks a `RowsEncoder` offered for advice, in order.
std::vector<std::pair<const void*, std::size_t>> advised_blocks;
// A plain function cannot carry state, so it records into a list at namespace scope, which a test
// must clear before relying on it. Only the address and capacity are kept and the block is not
// read, so an entry may outlive its memory.
void note_advised_block(const void* block, std::size_t capacity) noexcept {
  advised_blocks.emplace_back(block, capacity);
}

// Rows encoded as they come: values lent for the call alone, a large row
// between small ones (which the buffer grows around), names that changed
// after `begin` (longer, shorter, gone), and the encoder used again after a
// finish. Each time the bytes `encode_rows` gives for the same rows; the
// block offered advice last is the one the rows end in, so advice never
// reaches memory the encoder let go.
TEST(SqliteRowsCodec, RowsEncodedAsTheyComeMatchTheWholeEncoding) {
  const std::string large(200'000, 'x');
  const std::vector<std::uint8_t> blob(70'000, 0xA5);
  const std::vector<SqliteRow> owned = {
      {SqliteValue::integer(1), text("a")},
      {SqliteValue::blob(blob), SqliteValue::text(large), SqliteValue::null()},
      {SqliteValue::real(0.5)},
      {},
  };
  struct Case {
    const char* name;
    std::vector<std::string> begun;
    std::vector<std::string> finished;
  };
  // Names come before the rows in the encoding, so changing them moves where the rows belong. For
  // "names grew", the column count and names take 4 + 6 = 10 bytes at the start and 4 + 14 + 9 + 9
  // = 36 at the finish, which puts the rows 26 bytes further on. The last two cases remove the
  // names entirely or add the first one.
  const Case cases[] = {
      {"same names", {"id", "v"}, {"id", "v"}},
      {"names grew", {"id"}, {"identifier", "value", "extra"}},
      {"names shrank", {"identifier", "value"}, {"v"}},
      {"names gone", {"id", "v"}, {}},
      {"names came", {}, {"id"}},
  };
  // One encoder serves all the cases, so state left behind by a finish would corrupt the next
  // case.
  RowsEncoder encoder(note_advised_block);
  EXPECT_FALSE(encoder.begun());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the list here makes its last entry belong to the current case.
    advised_blocks.clear();
    encoder.begin(c.begun);
    EXPECT_TRUE(encoder.begun());
    for (const SqliteRow& row : owned) {
      // Lent, and overwritten once added: nothing may point into them.
      std::string text_copy(large);
      std::vector<std::uint8_t> blob_copy(blob);
      SqliteRow lent;
      for (const SqliteValue& value : row) {
        // The large text is recognised by its size, so the one-letter text is passed as an
        // ordinary copy, as are the numbers and the null. Both large buffers start out equal to
        // the originals, which keeps the expected bytes the same as for the owned rows.
        if (value.kind() == SqliteValueKind::Text && value.as_text()->size() == large.size()) {
          lent.push_back(SqliteValue::lent_text(text_copy));
        } else if (value.kind() == SqliteValueKind::Blob) {
          lent.push_back(SqliteValue::lent_blob(blob_copy));
        } else {
          lent.push_back(value);
        }
      }
      encoder.add_row(lent);
      // From here on the lent row would read changed data. If the encoder had kept a view instead
      // of copying the bytes, the comparison with the whole encoding would fail.
      std::fill(text_copy.begin(), text_copy.end(), 'y');
      std::fill(blob_copy.begin(), blob_copy.end(), 0);
    }
    // Includes the row without cells, so the count is 4. It is read before finish, which ends the
    // encoding.
    EXPECT_EQ(encoder.rows(), owned.size());
    auto streamed = encoder.finish(c.finished);
    TDB_ASSERT_OK(streamed);
    EXPECT_FALSE(encoder.begun());
    auto whole = encode_rows(SqliteRows{c.finished, owned});
    TDB_ASSERT_OK(whole);
    EXPECT_EQ(*streamed, *whole);
    ASSERT_FALSE(advised_blocks.empty());
    // With unchanged names the returned vector must be the very block that was last offered, with
    // the same address and capacity, so the result was handed over without being copied or shrunk.
    // Where the names differ, the test only requires that some block was offered.
    if (c.begun == c.finished) {
      EXPECT_EQ(advised_blocks.back().first, streamed->data());
      EXPECT_EQ(advised_blocks.back().second, streamed->capacity());
    }
  }
}

// Uses a NaN with a payload and a negative zero, the two cases where equality on doubles cannot
// confirm that the bits survived.
TEST(SqliteRowsCodec, RoundTripsRealBitPatterns) {
  const SqliteRows rows{{"r"}, {{real_bits(0x7ff8dead00000001)}, {SqliteValue::real(-0.0)}}};
  auto encoded = encode_rows(rows);
  TDB_ASSERT_OK(encoded);
  auto decoded = decode_rows(*encoded);
  TDB_ASSERT_OK(decoded);
  ASSERT_EQ(decoded->rows.size(), 2u);
  EXPECT_EQ(bits_of(decoded->rows[0][0]), 0x7ff8dead00000001u);
  EXPECT_NE(decoded->rows[0][0], decoded->rows[0][0]);
  EXPECT_EQ(bits_of(decoded->rows[1][0]), 0x8000000000000000u);
}

TEST(SqliteRowsCodec, RefusesMalformedInput) {
  // The message tells which check refused. A count too big for the remaining input reports
  // truncated rows, while a field cut short reports truncated bindings. Two rows need at least 8
  // bytes for their cell counts: with 7 left the row count is refused, and with the 8 bytes 00 00
  // 00 01 4e 00 00 00 it passes and the second cell count then fails on its three bytes.
  const Refusal refusals[] = {
      {"empty input", {}, "encoded SQLite bindings are truncated"},
      {"first three magic bytes", hex_bytes("53 56 52"), "encoded SQLite bindings are truncated"},
      {"bindings magic", bindings_hex("53 00 00 00 00 00 00 00"),
       "encoded SQLite rows have invalid magic"},
      {"magic alone", rows_hex(""), "encoded SQLite bindings are truncated"},
      {"column count beyond the input", rows_hex("00 00 00 02 00 00 00 00 00 00 00"),
       "encoded SQLite rows are truncated"},
      {"forged column count", rows_hex("ff ff ff ff 00 00 00 00"),
       "encoded SQLite rows are truncated"},
      {"column name length beyond the input", rows_hex("00 00 00 01 00 00 00 09 61 00 00 00 00"),
       "encoded SQLite bindings are truncated"},
      {"column name not UTF-8", rows_hex("00 00 00 01 00 00 00 01 ff 00 00 00 00"),
       "encoded SQLite column name is not UTF-8"},
      {"row count missing", rows_hex("00 00 00 00"), "encoded SQLite bindings are truncated"},
      {"row count beyond the input", rows_hex("00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"),
       "encoded SQLite rows are truncated"},
      {"second cell count cut short", rows_hex("00 00 00 00 00 00 00 02 00 00 00 01 4e 00 00 00"),
       "encoded SQLite bindings are truncated"},
      {"cell count beyond the input", rows_hex("00 00 00 00 00 00 00 01 00 00 00 02 4e"),
       "encoded SQLite rows are truncated"},
      {"value cut short", rows_hex("00 00 00 00 00 00 00 01 00 00 00 01 49 00 00"),
       "encoded SQLite bindings are truncated"},
      {"unknown value tag", rows_hex("00 00 00 00 00 00 00 01 00 00 00 01 58"),
       "encoded SQLite binding has an unknown type"},
      {"boolean byte 2", rows_hex("00 00 00 00 00 00 00 01 00 00 00 01 4f 02"),
       "encoded SQLite boolean is invalid"},
      {"text not UTF-8",
       rows_hex("00 00 00 00 00 00 00 01 00 00 00 01 54 00 00 00 00 00 00 00 01 80"),
       "encoded SQLite text is not UTF-8"},
      {"blob length 2^64-1",
       rows_hex("00 00 00 00 00 00 00 01 00 00 00 01 42 ff ff ff ff ff ff ff ff"),
       "encoded SQLite bindings are too large"},
      {"trailing byte", rows_hex("00 00 00 00 00 00 00 00 00"),
       "encoded SQLite rows have trailing bytes"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    TDB_ASSERT_ERROR(decode_rows(refusal.bytes), ErrorKind::ContractViolation, refusal.message);
  }
}

// Reads 28 bytes in order: 4 of magic, which the reader has already passed, then 1, 4 and 8 for
// the integers, 8 + 2 for the sized field and 1 for the null value.
TEST(BindingReader, ReadsBigEndianFieldsAfterTheMagic) {
  const auto bytes = bindings_hex(
      "07 01 02 03 04 00 00 00 00 00 00 01 00"
      " 00 00 00 00 00 00 00 02 aa bb 4e");
  BindingReader reader(bytes);
  EXPECT_EQ(reader.position(), 4u);
  EXPECT_EQ(reader.byte().value(), 7u);
  EXPECT_EQ(reader.u32().value(), 0x01020304u);
  EXPECT_EQ(reader.u64().value(), 256u);
  auto sized = reader.sized();
  TDB_ASSERT_OK(sized);
  EXPECT_EQ(std::vector<std::uint8_t>(sized->begin(), sized->end()), hex_bytes("aa bb"));
  EXPECT_EQ(reader.value().value(), SqliteValue::null());
  EXPECT_TRUE(reader.at_end());
  TDB_ASSERT_ERROR(reader.byte(), ErrorKind::ContractViolation,
                   "encoded SQLite bindings are truncated");
  // A refused read leaves the position where it was.
  EXPECT_EQ(reader.position(), bytes.size());
}

TEST(BindingReader, ChecksOverflowBeforeTheEndOfInput) {
  const auto bytes = bindings_hex("00");
  BindingReader reader(bytes);
  // The position is 4, and adding 2^64-1 to it would wrap to 3, which looks like an offset inside
  // the input. The overflow therefore has to be caught before the comparison with the end.
  TDB_ASSERT_ERROR(reader.bytes(std::numeric_limits<std::uint64_t>::max()),
                   ErrorKind::ContractViolation, "encoded SQLite bindings are too large");
  // Four less makes the sum exactly 2^64-1, which still fits, so the same call now reports
  // truncation. The two lines mark both sides of the boundary.
  TDB_ASSERT_ERROR(reader.bytes(std::numeric_limits<std::uint64_t>::max() - 4),
                   ErrorKind::ContractViolation, "encoded SQLite bindings are truncated");
  TDB_ASSERT_ERROR(reader.u32(), ErrorKind::ContractViolation,
                   "encoded SQLite bindings are truncated");
  // The last byte is still readable, so none of the three refused reads moved the position.
  EXPECT_EQ(reader.byte().value(), 0u);
}

// Rows accumulate over every append, while the names are replaced as a whole by the latest result
// that has some; an empty list of names leaves the old ones in place.
TEST(SqliteRows, AppendTakesNamesOnlyFromAResultThatHasThem) {
  SqliteRows result{{"a"}, {{SqliteValue::integer(1)}}};

  result.append(SqliteRows{{}, {{SqliteValue::integer(2)}, {SqliteValue::integer(3)}}});
  EXPECT_EQ(result.columns, std::vector<std::string>{"a"});
  EXPECT_EQ(result.rows.size(), 3u);

  result.append(SqliteRows{{"b", "c"}, {{text("x"), text("y")}}});
  EXPECT_EQ(result.columns, (std::vector<std::string>{"b", "c"}));

  result.append(SqliteRows{{"d"}, {}});  // names without rows still replace
  EXPECT_EQ(result.columns, std::vector<std::string>{"d"});

  result.append(SqliteRows{});
  EXPECT_EQ(result.columns, std::vector<std::string>{"d"});
  const std::vector<SqliteRow> expected = {
      {SqliteValue::integer(1)},
      {SqliteValue::integer(2)},
      {SqliteValue::integer(3)},
      {text("x"), text("y")},
  };
  EXPECT_EQ(result.rows, expected);

  // The argument is the target itself, so an append that empties its source or reads it while
  // growing it would lose rows. The four rows must become eight, with indexes 4 to 7 repeating 0
  // to 3 in order.
  result.append(std::move(result));
  EXPECT_EQ(result.columns, std::vector<std::string>{"d"});
  ASSERT_EQ(result.rows.size(), 8u);
  EXPECT_EQ(result.rows[4], expected[0]);
  EXPECT_EQ(result.rows[7], expected[3]);
}

// Against a plain list of rows only the cells and their number matter, in either operand order.
// This lets tests write expected rows without repeating the column names.
TEST(SqliteRows, ComparesWithPlainRowsIgnoringColumnNames) {
  const SqliteRows result{{"n"}, {{SqliteValue::integer(1)}, {SqliteValue::null()}}};
  const std::vector<SqliteRow> same = {{SqliteValue::integer(1)}, {SqliteValue::null()}};
  const std::vector<SqliteRow> fewer = {{SqliteValue::integer(1)}};
  const std::vector<SqliteRow> other = {{SqliteValue::integer(1)}, {SqliteValue::integer(0)}};
  EXPECT_TRUE(result == same);
  EXPECT_TRUE(same == result);
  EXPECT_FALSE(result == fewer);
  EXPECT_FALSE(fewer == result);
  EXPECT_FALSE(result == other);
  EXPECT_TRUE(SqliteRows({{"other"}, same}) == same);
  EXPECT_FALSE(SqliteRows({{"other"}, same}) == result);  // whole results compare names too

  // The source is constant, so a copy is made to be consumed. The rows are then moved out one at a
  // time and must arrive complete and in order.
  SqliteRows consumed = result;
  std::vector<SqliteRow> plain;
  for (SqliteRow& row : std::move(consumed).into_rows()) plain.push_back(std::move(row));
  EXPECT_EQ(plain, same);
}

TEST(SqliteConfig, MemoryAndVfs) {
  const SqliteConfig memory = SqliteConfig::memory();
  EXPECT_EQ(memory.path, ":memory:");
  EXPECT_FALSE(memory.vfs.has_value());

  // Setting the VFS twice keeps the later name and leaves the path as it was, so calls can be
  // chained.
  SqliteConfig config =
      SqliteConfig{"/tmp/db.sqlite", std::nullopt}.with_vfs("first").with_vfs("second");
  EXPECT_EQ(config.path, "/tmp/db.sqlite");
  EXPECT_EQ(config.vfs, "second");
  const SqliteConfig copy = config;
  EXPECT_EQ(copy, config);
}

TEST(StatementCall, KeepsSqlAndBindings) {
  const StatementCall call("SELECT ?", SqliteBindings::positional({SqliteValue::integer(3)}));
  EXPECT_EQ(call.sql, "SELECT ?");
  EXPECT_EQ(call.bindings.size(), 1u);
  EXPECT_TRUE(call.bindings.is_positional());
}

// A value longer than SQLite binds is refused as SQLite refuses it, before
// the decoder reads a byte of it: past the header the input faults on any
// read, so a copy or a UTF-8 check would end the test.
TEST(SqlBindingCodec, AValueBeyondSqlitesLimitIsRefusedBeforeItIsCopied) {
  // Both kinds are tried because text has a UTF-8 check on top of the copy, and either step would
  // touch the value's bytes.
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "blob");
    // Encoding a one-byte value supplies a genuine header: 4 bytes of magic, 1 of kind, 4 of
    // count, 1 of tag and 8 of length. Without the value byte that leaves 18 bytes, ending in the
    // length field to be replaced.
    auto header = encode_bindings(SqliteBindings::positional(
        {text ? SqliteValue::text("x") : SqliteValue::blob({std::uint8_t{1}})}));
    ASSERT_TRUE(header);
    header->pop_back();  // the one value byte
    const std::uint64_t length = kSqliteMaxValueBytes + 1;
    // With i = 0 the lowest byte goes to the last position, index 17, and with i = 7 the highest
    // goes to index 10.
    for (int i = 0; i < 8; ++i) {  // the big-endian length that ends the header
      (*header)[header->size() - 1 - i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    const test::UnreadableRegion input(4096 + length, 4096);
    ASSERT_NE(input.data(), nullptr);
    // Places the header so that it ends exactly at offset 4096, which means it starts at 4096 - 18
    // = 4078 and the value's first byte falls on the boundary.
    std::uint8_t* start = input.data() + 4096 - header->size();
    std::copy(header->begin(), header->end(), start);
    // The span really covers the length the header claims, so the refusal cannot come from the
    // truncation check and has to come from the size limit.
    auto decoded = decode_bindings(std::span<const std::uint8_t>(start, header->size() + length));
    ASSERT_FALSE(decoded);
    // This is reported as an SQLite error, not as the contract violation used for malformed input,
    // because the encoding itself is well formed.
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Sqlite);
    EXPECT_EQ(decoded.error().message(), kOversizedValueMessage);
    const ErrorDetail too_big{ErrorDetail::Sqlite{kSqliteTooBigCode, kSqliteTooBigCode}};
    EXPECT_EQ(decoded.error().detail(), too_big);
  }
}

}  // namespace
}  // namespace tessoradb::runtime
