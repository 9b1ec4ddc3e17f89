/*
 * Covers two small records with different encodings: the head, a canonical JSON object, and the
 * floor, which is nothing but the text of a digest. Valid values are compared with exact bytes and
 * then read back, so writer and reader are pinned separately. The refusal tables give malformed
 * bytes to the decoders and expect one particular text, which also fixes the order in which a head
 * is read.
 */
#include "runtime/domain/wire_records/cells.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "record_test_support.hpp"

namespace tessoradb::runtime::wire_records::cells_test {
namespace {

using test::bytes_of;
using test_records::digest_of_char;
using test_records::expect_invalid_record;
using test_records::text_of;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// An absent proof is left out of the object altogether. Writing it as `null` would produce bytes
// that `decode_head` refuses, as the refusal table shows.
TEST(HeadRecord, WithoutProofIsExactlyThreeMembers) {
  const Head head{digest_of_char('a'), 0, HeadState::Open, std::nullopt};
  const std::string expected = R"({"epoch":0,"revision":")" + kA + R"(","state":"open"})";
  auto bytes = encode_head(head);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(text_of(*bytes), expected);
  EXPECT_EQ(decode_head(bytes_of(expected)), head);
}

// Members go in name order, so `ancestry_proof` comes before `epoch` although it is the last field
// of the struct.
TEST(HeadRecord, WithProofPutsItFirst) {
  const Head head{digest_of_char('a'), 7, HeadState::Cleaning, digest_of_char('b')};
  const std::string expected = R"({"ancestry_proof":")" + kB + R"(","epoch":7,"revision":")" + kA +
                               R"(","state":"cleaning"})";
  auto bytes = encode_head(head);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(text_of(*bytes), expected);
  EXPECT_EQ(decode_head(bytes_of(expected)), head);
}

TEST(HeadRecord, EpochRange) {
  // The epoch is unsigned in memory but signed on the wire, so the largest one that can be written
  // is 2^63 - 1.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  Head head{digest_of_char('a'), kMax, HeadState::Open, std::nullopt};
  auto bytes = encode_head(head);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode_head(*bytes)->epoch, kMax);

  // 2^63 still fits the unsigned field without wrapping, so the encoder receives the real value
  // and has to refuse it.
  head.epoch = kMax + 1;
  expect_invalid_record(encode_head(head), "head epoch exceeds the signed 64-bit wire range");
}

TEST(HeadRecord, RefusalsInReadingOrder) {
  // Sorts between `epoch` and `state`, so the rows can insert it there and stay canonical.
  const std::string revision = R"("revision":")" + kA + R"(")";
  // Most rows spoil one thing and keep the rest valid, so the text can only come from that field.
  // A head has no `format` member, and adding one breaks its shape. An empty state, an unknown
  // state and a state of another type give three different texts.
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "head must be an object"},
      {"7", "head must be an object"},
      {R"({"epoch":0,"format":2,)" + revision + R"(,"state":"open"})",
       "head has an invalid object shape"},
      {R"({"epoch":0,)" + revision + "}", "head has an invalid object shape"},
      {R"({"ancestry_proof":null,"epoch":0,)" + revision + R"(,"state":"open"})",
       "head ancestry proof must be a string"},
      {R"({"ancestry_proof":"AB","epoch":0,)" + revision + R"(,"state":"open"})",
       "head ancestry proof is not a lowercase SHA-256 digest"},
      {R"({"epoch":0,)" + revision + R"(,"state":"Open"})", "head state is invalid"},
      {R"({"epoch":0,)" + revision + R"(,"state":"closed"})", "head state is invalid"},
      {R"({"epoch":0,)" + revision + R"(,"state":""})", "head state must be a non-empty string"},
      {R"({"epoch":0,)" + revision + R"(,"state":1})", "head state must be a string"},
      {R"({"epoch":0,"revision":")" + std::string(64, 'A') + R"(","state":"open"})",
       "head revision is not a lowercase SHA-256 digest"},
      {R"({"epoch":0,"revision":null,"state":"open"})", "head revision must be a string"},
      {R"({"epoch":-1,)" + revision + R"(,"state":"open"})",
       "head epoch must be a non-negative integer"},
      {R"({"epoch":"0",)" + revision + R"(,"state":"open"})",
       "head epoch must be a non-negative integer"},
      // The state is read before the revision and the epoch.
      {R"({"epoch":-1,"revision":null,"state":"shut"})", "head state is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_head(bytes_of(c.json)), c.refusal);
  }
}

TEST(HeadRecord, NonCanonicalBytesAreRefusedBeforeAnyField) {
  // The strict reader never skips blanks, so a blank fails as invalid JSON.
  const std::string spaced = R"({"epoch": 0,"revision":")" + kA + R"(","state":"open"})";
  EXPECT_EQ(decode_head(bytes_of(spaced)).error(), WireError::invalid_json("unexpected value"));
  const std::string reordered = R"({"revision":")" + kA + R"(","epoch":0,"state":"open"})";
  // The members are complete and valid here; only their order is wrong.
  EXPECT_EQ(decode_head(bytes_of(reordered)).error(), WireError::non_canonical_json());
  // The repeated name is reported although this object also lacks the members of a head, because
  // parsing fails before the shape is looked at.
  EXPECT_EQ(decode_head(bytes_of(R"({"state":"x","state":"y"})")).error(),
            WireError::duplicate_key("state"));
  // Empty input is a parse failure too. Only the variant is checked, so the parser's wording for
  // it stays free.
  EXPECT_EQ(decode_head(bytes_of("")).error().variant(), WireError::Variant::InvalidJson);
}

// The cell is 64 bytes long, with no quotes, no format member and no line end.
TEST(FloorCell, IsTheBareDigestText) {
  const Digest floor = digest_of_char('c');
  EXPECT_EQ(text_of(encode_floor(floor)), std::string(64, 'c'));
  EXPECT_EQ(decode_floor(bytes_of(std::string(64, 'c'))), floor);
}

// Nothing is trimmed or unwrapped before the digest check, so a trailing newline, a leading blank
// and JSON quotes are all refused. Two texts are possible: bytes that are not valid UTF-8, such as
// a lone `ff` or a `c3` without its second byte, are called not ASCII, and the rest are called not
// a digest. The two-byte character replaces two digits, which keeps that input at 64 bytes, so its
// length cannot be what gives it away.
TEST(FloorCell, Refusals) {
  const std::string digest(64, 'c');
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string refusal;
  } cases[] = {
      {bytes_of(digest + "\n"), "floor is not a lowercase SHA-256 digest"},
      {bytes_of(" " + digest), "floor is not a lowercase SHA-256 digest"},
      {bytes_of(std::string(64, 'C')), "floor is not a lowercase SHA-256 digest"},
      {bytes_of(digest.substr(1)), "floor is not a lowercase SHA-256 digest"},
      {bytes_of("\"" + digest + "\""), "floor is not a lowercase SHA-256 digest"},
      {{}, "floor is not a lowercase SHA-256 digest"},
      // Valid UTF-8 that is not ASCII is merely not a digest.
      {bytes_of("\xc3\xa9" + digest.substr(2)), "floor is not a lowercase SHA-256 digest"},
      {test::hex_bytes("ff"), "floor is not ASCII"},
      {test::hex_bytes("c3"), "floor is not ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text_of(c.bytes));
    expect_invalid_record(decode_floor(c.bytes), c.refusal);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records::cells_test
