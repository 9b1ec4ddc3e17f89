/*
 * Tests the layer between raw JSON bytes and the typed fields of the wire records. `parse` gives a
 * `WireValue`; the readers then narrow it to an object, text, number, digest or list, and put the
 * label they are given into the refusal. The value builders go the other way, and the last test
 * checks them against canonical bytes. Local helpers parse the inputs and compare a refusal in
 * full.
 */
#include "runtime/domain/wire_records/field_readers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_support.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

// A parse failure is recorded but does not end the test, because GoogleTest's fatal assertions
// cannot be used in a function that returns a value. The caller then goes on with a default value.
WireValue decoded(std::string_view json) {
  auto value = parse(test::bytes_of(json));
  EXPECT_TRUE(value.has_value()) << json;
  return value ? std::move(*value) : WireValue();
}

// Takes the error and not the result, so the expression passed in must already have failed.
// `text()` is the bare reason, while `message()` adds the variant's prefix.
void expect_invalid_record(const WireError& error, std::string_view text) {
  EXPECT_EQ(error.variant(), WireError::Variant::InvalidRecord) << error.debug_string();
  EXPECT_EQ(error.text(), text);
  EXPECT_EQ(error.message(), "invalid wire record: " + std::string(text));
}

const std::string kDigest(64, 'a');

TEST(WireJson, MapsEachReaderFailureOntoItsWireVariant) {
  // `true` is valid JSON in general, but the wire format has no booleans, so it is refused as
  // invalid.
  auto invalid = parse(test::bytes_of("true"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().variant(), WireError::Variant::InvalidJson);
  EXPECT_EQ(invalid.error().message(), "invalid wire JSON: booleans are not wire values");

  auto duplicate = parse(test::bytes_of(R"({"a":1,"a":2})"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), WireError::duplicate_key("a"));

  // The names are unique but out of order, which separates this failure from the duplicate above.
  auto non_canonical = parse(test::bytes_of(R"({"b":1,"a":2})"));
  ASSERT_FALSE(non_canonical);
  EXPECT_EQ(non_canonical.error(), WireError::non_canonical_json());
}

TEST(FieldReaders, ExactObjectNeedsExactlyTheNamedMembers) {
  const WireValue object = decoded(R"({"a":1,"b":2})");
  EXPECT_TRUE(exact_object(object, {"a", "b"}, "thing"));
  expect_invalid_record(exact_object(object, {"a"}, "thing").error(),
                        "thing has an invalid object shape");
  // The count of two is right and one name is wrong, so comparing sizes alone would not be enough.
  // The checks around it try a list that is too short and one that is too long.
  expect_invalid_record(exact_object(object, {"a", "c"}, "thing").error(),
                        "thing has an invalid object shape");
  expect_invalid_record(exact_object(object, {"a", "b", "c"}, "thing").error(),
                        "thing has an invalid object shape");
  // An empty array has no members, as the empty name list asks, yet it is refused for its type
  // first.
  expect_invalid_record(exact_object(decoded("[]"), {}, "thing").error(),
                        "thing must be an object");
  // The lookup uses the member name `z`, while the refusal shows the label `zed`.
  expect_invalid_record(field(*object.as_object(), "z", "zed").error(), "missing zed");
}

TEST(FieldReaders, TypedReadersRefuseWithTheirLabel) {
  const WireValue text = WireValue::string("x");
  const WireValue empty = WireValue::string("");
  const WireValue negative = WireValue::integer(-1);
  const WireValue zero = WireValue::integer(0);
  const WireValue null = WireValue::null();

  EXPECT_EQ(*string(text, "f"), "x");
  expect_invalid_record(string(zero, "f").error(), "f must be a string");
  expect_invalid_record(nonempty_string(empty, "f").error(), "f must be a non-empty string");
  // The type is checked before the length, so `null` is reported as not a string and not as an
  // empty one.
  expect_invalid_record(nonempty_string(null, "f").error(), "f must be a string");
  expect_invalid_record(array(text, "f").error(), "f must be an array");
  EXPECT_EQ(*nonnegative(zero, "n"), 0u);
  expect_invalid_record(nonnegative(negative, "n").error(), "n must be a non-negative integer");
  // A wrong type and a negative number share one text, unlike the string readers, which tell type
  // and content apart.
  expect_invalid_record(nonnegative(text, "n").error(), "n must be a non-negative integer");

  EXPECT_EQ(digest(WireValue::string(kDigest), "d")->text(), kDigest);
  expect_invalid_record(digest(null, "d").error(), "d must be a string");
  expect_invalid_record(digest(WireValue::string(std::string(64, 'A')), "d").error(),
                        "d is not a lowercase SHA-256 digest");
  // The dereference opens the result; what it holds is an empty optional. `null` is thus a
  // successful read here and a refusal in `digest`.
  EXPECT_EQ(*optional_digest(null, "d"), std::nullopt);
  expect_invalid_record(optional_digest(zero, "d").error(), "d must be a string");
}

// The list has two bad elements: 7 is not a string and "zz" is not a digest. The text is the one
// for 7, so reading ended there.
TEST(FieldReaders, ListsStopAtTheFirstBadElement) {
  const WireValue list = decoded("[\"" + kDigest + "\",7,\"zz\"]");
  expect_invalid_record(digest_list(*list.as_array(), "piece digest").error(),
                        "piece digest must be a string");
  const WireValue good = decoded("[\"" + kDigest + "\"]");
  EXPECT_EQ(digest_list(*good.as_array(), "piece digest")->size(), 1u);
}

// Only the integer 2 passes. The text "2" is an invalid record, whereas the integer 3 is an
// unsupported format that carries the number found.
TEST(FieldReaders, FormatRule) {
  EXPECT_TRUE(require_format(*decoded(R"({"format":2})").as_object(), 2));
  expect_invalid_record(require_format(*decoded(R"({"format":"2"})").as_object(), 2).error(),
                        "wire format version must be an integer");
  EXPECT_EQ(require_format(*decoded(R"({"format":3})").as_object(), 2).error(),
            WireError::unsupported_format(3));
}

TEST(ValueBuilders, WireIntegerRange) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*wire_integer(kMax, "epoch"),
            WireValue::integer(std::numeric_limits<std::int64_t>::max()));
  // 2^63 is the first value that a signed 64-bit integer cannot hold.
  expect_invalid_record(wire_integer(kMax + 1, "head epoch").error(),
                        "head epoch exceeds the signed 64-bit wire range");
  // Gives the `null` that `optional_digest` reads back as absent.
  EXPECT_TRUE(optional_digest_value(std::nullopt).is_null());
  const Digest d = *Digest::parse(kDigest);
  // The same digest twice stays twice: the builder keeps order and duplicates and leaves
  // uniqueness to records that need it, such as the ancestry proof.
  EXPECT_EQ(canonical_json(digest_list_value(std::vector<Digest>{d, d})),
            test::bytes_of("[\"" + kDigest + "\",\"" + kDigest + "\"]"));
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records
