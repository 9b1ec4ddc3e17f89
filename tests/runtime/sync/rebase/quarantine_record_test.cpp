/*
 * Pins the exact bytes of quarantine records and the order in which encoding and decoding report
 * faults. Two sample records, one with a legacy recipe (format 1) and one with a checked recipe
 * (format 2), are compared with JSON written out by hand. The refusal tests start from the legacy
 * sample and break chosen members, so a change to that sample reaches most of the tests here. A
 * last test shows that errors of the underlying JSON reader come through unchanged.
 */
#include "runtime/sync/rebase/quarantine_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire_records/record_test_support.hpp"

namespace tessoradb::runtime::rebase {
namespace {

using test::bytes_of;
using test_records::expect_invalid_record;
using test_records::Members;
using test_records::record_text;
using test_records::text_of;

// Sequences are unsigned in memory but limited to the signed range on the wire. Adding 1 to this
// gives 9223372036854775808, which still fits the unsigned type without wrapping, so the encoder
// sees a value that is really too large.
constexpr std::uint64_t kMaxWire = std::numeric_limits<std::int64_t>::max();
// These bytes also sit, as Base64 text, inside the constants below. Changing them means working
// out those constants again.
const std::vector<std::uint8_t> kParams = {'S', 'V', 'B', '1', 0, 0, 0, 0};

// The recipe-list records of the two recipes below, written by hand, and
// their standard Base64 computed outside the code under test (Python
// base64.b64encode).
const std::string kLegacyList =
    R"json([{"statements":[{"params":"U1ZCMQAAAAA=","sql":"INSERT INTO t VALUES (1)"}],)json"
    R"json("transaction_id":"t1"}])json";
const std::string kLegacyBase64 =
    "W3sic3RhdGVtZW50cyI6W3sicGFyYW1zIjoiVTFaQ01RQUFBQUE9Iiwic3FsIjoiSU5TRVJUIElOVE8gdCBWQUxVRV"
    "MgKDEpIn1dLCJ0cmFuc2FjdGlvbl9pZCI6InQxIn1d";
const std::string kCheckedBase64 =
    "W3siY29udGV4dCI6ImN0eCIsImZvcm1hdCI6Miwic3RhdGVtZW50cyI6W3sib3V0Y29tZSI6eyJ0YWciOiJwaHlzaW"
    "NhbF9jb21taXQifSwicGFyYW1zIjoiVTFaQ01RQUFBQUE9Iiwic3FsIjoiVVBEQVRFIHQgU0VUIGEgPSAnw6knIn1d"
    "LCJ0cmFuc2FjdGlvbl9pZCI6InQyIn1d";

// A recipe built by create goes with format 1, one built by checked with format 2; a record whose
// format says otherwise is refused on decoding.
Recipe legacy_recipe() {
  return *Recipe::create("t1", {{"INSERT INTO t VALUES (1)", kParams}});
}

// The two escaped bytes are one non-ASCII character in UTF-8. The quote after them also ends the
// hex escape, which would otherwise take in any hex digit that followed.
Recipe checked_recipe() {
  return *Recipe::checked("t2", {{"UPDATE t SET a = '\xC3\xA9'", kParams}},
                          {StatementOutcome::physical_commit()}, "ctx");
}

// The quotes and the newline in the message make the encoder escape text, and the absent code has
// to appear as null, not be left out.
QuarantineRecord legacy_record() {
  return QuarantineRecord{
      .recipe = legacy_recipe(),
      .error_name = "replay_mismatch",
      .error_message = "constraint \"x\" failed\n",
      .error_code = std::nullopt,
      .sequence = 0,
  };
}

// Sits at the edges of what is accepted: the largest sequence, a negative code and an empty
// message. Unlike the message, the error name may not be empty.
QuarantineRecord checked_record() {
  return QuarantineRecord{
      .recipe = checked_recipe(),
      .error_name = "sqlite_error",
      .error_message = "",
      .error_code = -1,
      .sequence = kMaxWire,
  };
}

// Values are raw JSON text, so a string carries its own quotes while numbers and null stand bare.
// That lets the decoding test put in a value of the wrong type.
Members legacy_members() {
  return {
      {"error_code", "null"},
      {"error_message", R"("constraint \"x\" failed\n")"},
      {"error_name", R"("replay_mismatch")"},
      {"format", "1"},
      {"recipe", "\"" + kLegacyBase64 + "\""},
      {"sequence", "0"},
      {"transaction_id", R"("t1")"},
  };
}

TEST(QuarantineRecord, ByteExactEncodings) {
  const Members checked_members = {
      {"error_code", "-1"},
      {"error_message", R"("")"},
      {"error_name", R"("sqlite_error")"},
      {"format", "2"},
      {"recipe", "\"" + kCheckedBase64 + "\""},
      {"sequence", "9223372036854775807"},
      {"transaction_id", R"("t2")"},
  };
  const struct {
    const char* name;
    QuarantineRecord record;
    std::string expected;
  } rows[] = {
      {"legacy recipe, no code", legacy_record(), record_text(legacy_members())},
      {"checked recipe, negative code, largest sequence", checked_record(),
       record_text(checked_members)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.record.transaction_id(), row.record.recipe.transaction_id());
    auto bytes = encode_quarantine(row.record);
    ASSERT_TRUE(bytes) << bytes.error().debug_string();
    EXPECT_EQ(text_of(*bytes), row.expected);
    // Decodes the handwritten text and not the encoder's output, so a mistake made alike in both
    // directions cannot cancel itself out.
    auto decoded = decode_quarantine(bytes_of(row.expected));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, row.record);
    EXPECT_EQ(encode_quarantine(*decoded), *bytes);
  }
}

TEST(QuarantineRecord, EncodingRefusalsInOrder) {
  // Of the malformed texts below, \xFF cannot occur in UTF-8, \xC3 is a lead byte without its
  // continuation, and \xED\xA0\x80 has the shape of a three-byte sequence but spells the surrogate
  // U+D800, which UTF-8 forbids.
  const struct {
    const char* name;
    void (*alter)(QuarantineRecord&);
    const char* refusal;
  } rows[] = {
      // Each row also breaks every later rule.
      {"empty error name",
       [](QuarantineRecord& r) {
         r.error_name.clear();
         // The recipe accepts this text when it is created; the fault comes to light when the
         // record is encoded.
         r.recipe = *Recipe::create("t1", {{"\xFF", {}}});
         r.sequence = kMaxWire + 1;
       },
       "quarantine error name must be non-empty"},
      {"recipe without a JSON form",
       [](QuarantineRecord& r) {
         r.recipe = *Recipe::create("t1", {{"\xFF", {}}});
         r.sequence = kMaxWire + 1;
         r.error_message = "\xC3";
       },
       "recipe text is not valid UTF-8"},
      {"sequence beyond the wire range",
       [](QuarantineRecord& r) {
         r.sequence = kMaxWire + 1;
         r.error_message = "\xC3";
       },
       "quarantine sequence exceeds the signed 64-bit wire range"},
      {"error message not UTF-8", [](QuarantineRecord& r) { r.error_message = "bad \xC3"; },
       "quarantine error text is not valid UTF-8"},
      {"error name not UTF-8", [](QuarantineRecord& r) { r.error_name = "\xED\xA0\x80"; },
       "quarantine error text is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QuarantineRecord record = legacy_record();
    row.alter(record);
    expect_invalid_record(encode_quarantine(record), row.refusal);
  }
}

TEST(QuarantineRecord, ErrorCodeRange) {
  // Both ends of the signed 32-bit range must survive the round trip. The decoding test takes the
  // next values outward, 2147483648 and -2147483649, and expects a refusal.
  for (std::int32_t code : {std::numeric_limits<std::int32_t>::min(), -1, 0,
                            std::numeric_limits<std::int32_t>::max()}) {
    QuarantineRecord record = legacy_record();
    record.error_code = code;
    auto bytes = encode_quarantine(record);
    ASSERT_TRUE(bytes) << bytes.error().debug_string();
    EXPECT_EQ(decode_quarantine(*bytes), record);
  }
}

TEST(QuarantineRecord, DecodingRefusalsInReadingOrder) {
  // Replaces members of a valid record, or adds one: "detail" becomes an eighth member and spoils
  // the object shape.
  const auto with = [](std::initializer_list<std::pair<const char*, std::string>> changes) {
    Members members = legacy_members();
    for (const auto& [name, value] : changes) members[name] = value;
    return record_text(members);
  };
  // Wraps list text in valid Base64, so a refusal comes from the list inside and not from its
  // encoding.
  const auto recipe_of = [](const std::string& list_json) {
    return "\"" + wire::standard_base64(bytes_of(list_json)) + "\"";
  };
  // Cuts the closing bracket off the one-recipe list and appends a second recipe. The list stays
  // well formed and is refused for its count, just as the empty list is.
  const std::string two_recipes =
      kLegacyList.substr(0, kLegacyList.size() - 1) +
      R"(,{"statements":[{"params":"","sql":"DELETE FROM t"}],"transaction_id":"t3"}])";
  const std::string checked = "\"" + kCheckedBase64 + "\"";

  // Rows that break two members show which is read first: a bad format hides a bad recipe, and an
  // empty error name hides a negative sequence. The checked-recipe row also changes the id to t2,
  // so that nothing but the format disagrees.
  const struct {
    std::string json;
    std::string refusal;
  } rows[] = {
      {"null", "quarantine record must be an object"},
      {R"({"format":1})", "quarantine record has an invalid object shape"},
      {with({{"detail", "null"}}), "quarantine record has an invalid object shape"},
      {with({{"format", "0"}}), "quarantine record format is unsupported"},
      {with({{"format", "3"}}), "quarantine record format is unsupported"},
      {with({{"format", R"("1")"}, {"recipe", "1"}}), "quarantine record format is unsupported"},
      {with({{"recipe", "1"}, {"transaction_id", "1"}}), "recipe must be a string"},
      {with({{"recipe", R"("W10")"}}), "value is not canonical base64"},
      {with({{"recipe", recipe_of("{}")}}), "recipes must be an array"},
      {with({{"recipe", recipe_of(R"([{"statements":[],"transaction_id":"t1"}])")}}),
       "recipe statements cannot be empty"},
      {with({{"recipe", recipe_of("[]")}}), "quarantine recipe identity is invalid"},
      {with({{"recipe", recipe_of(two_recipes)}}), "quarantine recipe identity is invalid"},
      {with({{"format", "2"}}), "quarantine version disagrees with recipe"},
      {with({{"recipe", checked}, {"transaction_id", R"("t2")"}}),
       "quarantine version disagrees with recipe"},
      {with({{"transaction_id", "1"}}), "transaction_id must be a string"},
      {with({{"transaction_id", R"("t2")"}, {"error_code", R"("x")"}}),
       "quarantine recipe identity is invalid"},
      {with({{"transaction_id", R"("T1")"}}), "quarantine recipe identity is invalid"},
      {with({{"error_code", "2147483648"}, {"error_name", R"("")"}}),
       "quarantine error code is outside the supported range"},
      {with({{"error_code", "-2147483649"}}),
       "quarantine error code is outside the supported range"},
      {with({{"error_code", R"("1")"}}), "quarantine error code is invalid"},
      {with({{"error_code", "[]"}}), "quarantine error code is invalid"},
      {with({{"error_name", "null"}}), "error name must be a string"},
      {with({{"error_name", R"("")"}, {"sequence", "-1"}}),
       "quarantine error name must be non-empty"},
      {with({{"sequence", "-1"}, {"error_message", "1"}}),
       "quarantine sequence must be a non-negative integer"},
      {with({{"sequence", R"("0")"}}), "quarantine sequence must be a non-negative integer"},
      {with({{"error_message", "null"}}), "error message must be a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    expect_invalid_record(decode_quarantine(bytes_of(row.json)), row.refusal);
  }
}

TEST(QuarantineRecord, CanonicalReaderRefusalsPassThrough) {
  const std::string valid = record_text(legacy_members());
  EXPECT_EQ(decode_quarantine(bytes_of(" " + valid)).error().variant(),
            WireError::Variant::InvalidJson);
  // This object lacks most members too, but the duplicate key is reported before the shape is
  // looked at.
  EXPECT_EQ(decode_quarantine(bytes_of(R"({"format":1,"format":1})")).error(),
            WireError::duplicate_key("format"));
  // "\/" is a valid escape of "/", but not the canonical form.
  std::string escaped = valid;
  // The 17 characters replaced are the 15 of the name and its two quotes.
  escaped.replace(escaped.find(R"("replay_mismatch")"), 17, R"("replay\/mismatch")");
  EXPECT_EQ(decode_quarantine(bytes_of(escaped)).error(), WireError::non_canonical_json());
}

}  // namespace
}  // namespace tessoradb::runtime::rebase
