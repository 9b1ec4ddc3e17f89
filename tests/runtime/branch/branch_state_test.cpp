/*
 * Pins the names and the exact bytes of the records a local branch stores: sequence-numbered
 * records, pieces, identity, clock, base and quarantine tombstones. For most formats one test
 * writes a value, compares it with literal text and reads it back, and a second one feeds in
 * broken input and compares the message. Where a broken input is wrong in several places, the
 * expected message fixes which check runs first. The last tests cover two rules, on auxiliary
 * names and replay identifiers, that fail with other error kinds than the record parsers. Changing
 * an expected text here means existing stores would no longer read the same way.
 */
#include "runtime/branch/branch_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "branch_test_support.hpp"
#include "runtime/domain/canonical_json.hpp"

namespace tessoradb::runtime::branch_state {
namespace {

using test::bytes_of;
using test_branch::digest_of_char;
using test_branch::make_commit;
using test_branch::tid;
using test_records::expect_invalid_record;
using test_records::text_of;

// Sixty-four lowercase hex characters, the text form of a SHA-256 digest. They match
// digest_of_char('a') and digest_of_char('b') and let the JSON below be spelled out by hand.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// --- Names

TEST(RecordNames, FixedNamesArePortable) {
  // Each constant has to pass through name() unchanged, so a constant that breaks the naming rules
  // fails here and not when a branch first uses it.
  for (std::string_view fixed : {kIdentityName, kClockName, kBaseName, kFrozenPrefixName,
                                 kRebaseStateName, kQuarantineTombstoneMigrationName}) {
    EXPECT_EQ(name(fixed).text(), fixed);
  }
  // The double slash leaves an empty path segment. A bad fixed name is thrown as a logic_error,
  // not returned as a result.
  EXPECT_THROW(name("branch//clock"), std::logic_error);
}

TEST(RecordNames, SequenceNamesOfEveryPrefix) {
  // Sequence 7 is padded to 20 digits, so sorting the names as text also sorts them by sequence.
  // The identifier follows as hex: t is 74, x is 78, the dash is 2d and 1 is 31.
  const auto commit = make_commit(7, "tx-1", 0, 1, {{0, 'a'}});
  EXPECT_EQ(outbox_name(commit).text(), "branch/outbox/00000000000000000007-74782d31.json");
  EXPECT_EQ(prepared_name(commit).text(), "branch/prepared/00000000000000000007-74782d31.json");
  // Replay and quarantine names are built from a sequence and an identifier, whereas the outbox
  // and prepared names take the commit itself.
  EXPECT_EQ(replay_name(7, tid("tx-1")).text(),
            "branch/rebase/queue/00000000000000000007-74782d31.json");
  EXPECT_EQ(quarantine_name(7, tid("tx-1")).text(),
            "branch/quarantine/00000000000000000007-74782d31.json");

  // All four parsers must return the same two parts; only the prefix they accept differs.
  const RecordNameParts parts{7, tid("tx-1")};
  EXPECT_EQ(parse_outbox_name("branch/outbox/00000000000000000007-74782d31.json"), parts);
  EXPECT_EQ(parse_prepared_name("branch/prepared/00000000000000000007-74782d31.json"), parts);
  EXPECT_EQ(parse_replay_name("branch/rebase/queue/00000000000000000007-74782d31.json"), parts);
  EXPECT_EQ(parse_quarantine_name("branch/quarantine/00000000000000000007-74782d31.json"), parts);
}

TEST(RecordNames, SequenceRangeAndLongestName) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest 64-bit value has exactly 20 digits, so it fills the padded field and no sequence
  // needs a wider one.
  const auto top = transaction_record_name(kOutboxPrefix, kMax, tid("tx-1"));
  EXPECT_EQ(top.text(), "branch/outbox/18446744073709551615-74782d31.json");
  EXPECT_EQ(parse_outbox_name(top.text()), (RecordNameParts{kMax, tid("tx-1")}));
  // One more than the maximum still has 20 digits. The name therefore has a valid shape and fails
  // later, when the number is converted, with a message about the sequence and not about the name.
  expect_invalid_record(parse_outbox_name("branch/outbox/18446744073709551616-74782d31.json"),
                        "invalid outbox sequence: "
                        "branch/outbox/18446744073709551616-74782d31.json");
  expect_invalid_record(
      parse_replay_name("branch/rebase/queue/99999999999999999999-61.json"),
      "invalid replay sequence: branch/rebase/queue/99999999999999999999-61.json");

  // A 96-byte identifier under the longest prefix: 20 + 1 + 192 + 5 bytes.
  const std::string id = "A" + std::string(94, 'z') + "9";
  const auto longest = replay_name(0, tid(id));
  // The total is 20 bytes of prefix, 20 digits, the dash, 192 hex digits and 5 bytes of suffix,
  // which makes 238.
  EXPECT_EQ(longest.text().size(), 238u);
  // Spells the expected hex out by hand, so the check does not depend on the encoder it is meant
  // to verify.
  std::string hex = "41";
  for (int i = 0; i < 94; ++i) hex += "7a";
  hex += "39";
  EXPECT_EQ(longest.text(), "branch/rebase/queue/00000000000000000000-" + hex + ".json");
  EXPECT_EQ(parse_replay_name(longest.text()), (RecordNameParts{0, tid(id)}));
}

TEST(RecordNames, SequenceNameRefusals) {
  // Each row names its own parser, because the message carries the record kind. The rows go from a
  // bad outer shape, through bad hex and bytes that are not ASCII, to text that decodes but is no
  // identifier.
  const struct {
    std::string_view name;
    WireResult<RecordNameParts> (*parse)(std::string_view);
    std::string refusal;
  } cases[] = {
      {"branch/outbox/0000000000000000007-74782d31.json", parse_outbox_name,
       "invalid outbox record name: branch/outbox/0000000000000000007-74782d31.json"},
      {"branch/outbox/000000000000000000007-74782d31.json", parse_outbox_name,
       "invalid outbox record name: branch/outbox/000000000000000000007-74782d31.json"},
      {"branch/prepared/0000000000000000+007-74782d31.json", parse_prepared_name,
       "invalid prepared record name: branch/prepared/0000000000000000+007-74782d31.json"},
      {"branch/rebase/queue/00000000000000000007-74782d31", parse_replay_name,
       "invalid replay record name: branch/rebase/queue/00000000000000000007-74782d31"},
      {"branch/outbox/00000000000000000007-74782d31.json", parse_quarantine_name,
       "invalid quarantine record name: branch/outbox/00000000000000000007-74782d31.json"},
      {"branch/outbox/.json", parse_outbox_name, "invalid outbox record name: branch/outbox/.json"},
      {"branch/outbox/json", parse_outbox_name, "invalid outbox record name: branch/outbox/json"},
      {"branch/outbox/00000000000000000007_74782d31.json", parse_outbox_name,
       "invalid outbox record name: branch/outbox/00000000000000000007_74782d31.json"},
      // The first dash decides, so a dash among the digits is a bad name.
      {"branch/outbox/0000000000-000000007-74782d31.json", parse_outbox_name,
       "invalid outbox record name: branch/outbox/0000000000-000000007-74782d31.json"},
      {"branch/outbox/00000000000000000007-74782D31.json", parse_outbox_name,
       "outbox transaction hex is invalid"},
      {"branch/quarantine/00000000000000000007-74782D31.json", parse_quarantine_name,
       "outbox transaction hex is invalid"},
      {"branch/outbox/00000000000000000007-.json", parse_outbox_name,
       "outbox transaction hex is invalid"},
      {"branch/outbox/00000000000000000007-747.json", parse_outbox_name,
       "outbox transaction hex is invalid"},
      {"branch/outbox/00000000000000000007-ff.json", parse_outbox_name,
       "outbox transaction hex is not ASCII"},
      // "-tx" and "tx 1" are ASCII but not identifiers.
      {"branch/outbox/00000000000000000007-2d7478.json", parse_outbox_name,
       "invalid outbox transaction encoding: branch/outbox/00000000000000000007-2d7478.json"},
      {"branch/rebase/queue/00000000000000000007-74782031.json", parse_replay_name,
       "invalid replay transaction encoding: "
       "branch/rebase/queue/00000000000000000007-74782031.json"},
  };
  // The digit count must be exactly 20, so 19 and 21 both fail, and so does a plus sign that a
  // lenient number parser might accept. In the hex part, 747 fails for its odd length and ff
  // because it lies above 7f. The hex messages say "outbox" whichever parser is used, whereas the
  // other messages name the kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_invalid_record(c.parse(c.name), c.refusal);
  }
  // 97 bytes decode to ASCII but are too long for an identifier.
  const std::string too_long =
      "branch/outbox/00000000000000000001-" + ascii_hex(std::string(97, 'a')) + ".json";
  // The hex is valid and decodes to ASCII, so the identifier's length limit is the only check left
  // to refuse it.
  expect_invalid_record(parse_outbox_name(too_long),
                        "invalid outbox transaction encoding: " + too_long);
}

TEST(RecordNames, AsciiHex) {
  EXPECT_EQ(ascii_hex("tx-1"), "74782d31");
  // The explicit length keeps the zero byte, at which a plain C string would end. Each byte
  // becomes two digits, so 00 keeps its leading zero.
  EXPECT_EQ(ascii_hex(std::string_view("\x00\x7f", 2)), "007f");
  EXPECT_EQ(decode_ascii_hex("74782d31"), std::string("tx-1"));
  EXPECT_EQ(decode_ascii_hex("7f00"), std::string("\x7f\x00", 2));
  // Covers empty text, an odd length, a letter beyond f, an uppercase digit and a space. Refusing
  // uppercase means an identifier has one valid spelling and so one record name.
  for (std::string_view bad : {"", "7", "7g", "7A", " 7"}) {
    SCOPED_TRACE(bad);
    expect_invalid_record(decode_ascii_hex(bad), "outbox transaction hex is invalid");
  }
  // The digits are valid hex, but 80 is the first value beyond ASCII. That is a separate message
  // from malformed hex.
  expect_invalid_record(decode_ascii_hex("7480"), "outbox transaction hex is not ASCII");
}

TEST(RecordNames, PieceNames) {
  const Digest digest = digest_of_char('c');
  // A piece is named by its digest in plain text, with no sequence and no suffix, so equal
  // contents share one name.
  EXPECT_EQ(piece_name(digest).text(), "branch/pieces/" + std::string(64, 'c'));
  EXPECT_EQ(parse_piece_name(piece_name(digest).text()), digest);
  // One digit short, one too many, uppercase, no digest at all, a wrong prefix and an added
  // suffix. They all get the same message, with the name attached.
  for (const std::string& bad :
       {"branch/pieces/" + std::string(63, 'c'), "branch/pieces/" + std::string(65, 'c'),
        "branch/pieces/" + std::string(64, 'C'), std::string("branch/pieces/"),
        "branch/piece/" + std::string(64, 'c'),
        "branch/pieces/" + std::string(64, 'c') + ".json"}) {
    SCOPED_TRACE(bad);
    expect_invalid_record(parse_piece_name(bad), "invalid local piece name: " + bad);
  }
}

TEST(RecordNames, QuarantineTombstoneNames) {
  // The sequence 3 and the digest do not show up in the name, which is formed from the identifier
  // alone. Parsing the name can therefore return only the identifier.
  const QuarantineTombstone tombstone{tid("tx-1"), 3, digest_of_char('a')};
  EXPECT_EQ(quarantine_tombstone_name(tombstone).text(),
            "branch/quarantine-tombstone/74782d31.json");
  EXPECT_EQ(parse_quarantine_tombstone_name("branch/quarantine-tombstone/74782d31.json"),
            tid("tx-1"));
  const struct {
    std::string name;
    std::string refusal;
  } cases[] = {
      {"branch/quarantine-tombstone/74782d31",
       "invalid quarantine tombstone name: "
       "branch/quarantine-tombstone/74782d31"},
      {"branch/quarantine-tombstone/json",
       "invalid quarantine tombstone name: "
       "branch/quarantine-tombstone/json"},
      {"branch/quarantine/74782d31.json",
       "invalid quarantine tombstone name: branch/quarantine/74782d31.json"},
      {"branch/quarantine-tombstone/.json", "outbox transaction hex is invalid"},
      {"branch/quarantine-tombstone/74782D31.json", "outbox transaction hex is invalid"},
      {"branch/quarantine-tombstone/80.json", "outbox transaction hex is not ASCII"},
      {"branch/quarantine-tombstone/2d31.json",
       "invalid quarantine tombstone transaction encoding: "
       "branch/quarantine-tombstone/2d31.json"},
  };
  // A missing suffix or a wrong prefix is a bad name, but an empty identifier before .json counts
  // as bad hex. The outbox parser treats its own empty name differently, since there the digits
  // are missing first. In the last row 2d31 decodes to "-1", which is ASCII but not an identifier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_invalid_record(parse_quarantine_tombstone_name(c.name), c.refusal);
  }
}

// --- Identity

TEST(IdentityRecord, ExactBytesBothWays) {
  // A branch without an encryption key. The missing key identity is written as null and not left
  // out, since the decoder insists on all four fields.
  const BranchIdentity plain{*ClientId::parse(std::string_view("client-1")), std::nullopt,
                             SqliteEngineProfile::RollbackV1};
  const std::string plain_json =
      R"({"client_id":"client-1","encryption_key_id":null,"engine_profile":"rollback-v1","format":1})";
  EXPECT_EQ(text_of(identity_bytes(plain)), plain_json);
  EXPECT_EQ(decode_identity(bytes_of(plain_json)), plain);

  // The same record with a key identity and the other engine profile, so both forms of each field
  // are covered in both directions.
  const BranchIdentity sealed{*ClientId::parse(std::string_view("c")), digest_of_char('a'),
                              SqliteEngineProfile::WalExclusiveV1};
  const std::string sealed_json = R"({"client_id":"c","encryption_key_id":")" + kA +
                                  R"(","engine_profile":"wal-exclusive-v1","format":1})";
  EXPECT_EQ(text_of(identity_bytes(sealed)), sealed_json);
  EXPECT_EQ(decode_identity(bytes_of(sealed_json)), sealed);
}

TEST(IdentityRecord, Refusals) {
  // Takes each field as raw JSON text, quotes included, so a row can put in a value of the wrong
  // type.
  const auto record = [](std::string client, std::string key, std::string profile,
                         std::string format) {
    return R"({"client_id":)" + client + R"(,"encryption_key_id":)" + key +
           R"(,"engine_profile":)" + profile + R"(,"format":)" + format + "}";
  };
  const std::string ok_key = "\"" + kA + "\"";
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "branch identity must be an object"},
      {R"({"client_id":"c","engine_profile":"rollback-v1","format":1})",
       "branch identity has an invalid object shape"},
      {R"({"client_id":"c","encryption_key_id":null,"engine_profile":"rollback-v1","format":1,"x":1})",
       "branch identity has an invalid object shape"},
      // The format is read first, whatever else is wrong.
      {record("1", "7", "null", "2"), "branch identity format is unsupported"},
      {record("\"c\"", "null", "\"rollback-v1\"", "\"1\""),
       "branch identity format is unsupported"},
      {record("7", "null", "\"rollback-v1\"", "1"), "client_id must be a string"},
      {record("\"\"", "null", "\"rollback-v1\"", "1"), "branch client identity is invalid"},
      {record("\"-c\"", "null", "\"rollback-v1\"", "1"), "branch client identity is invalid"},
      {record("\"c\"", "null", "null", "1"), "engine profile must be a string"},
      {record("\"c\"", "null", "\"rollback\"", "1"), "branch engine profile is invalid"},
      {record("\"c\"", "null", "\"WAL-exclusive-v1\"", "1"), "branch engine profile is invalid"},
      {record("\"c\"", "7", "\"rollback-v1\"", "1"), "encryption key identity must be a string"},
      {record("\"c\"", "\"" + std::string(64, 'A') + "\"", "\"rollback-v1\"", "1"),
       "encryption key identity is not a lowercase SHA-256 digest"},
  };
  // A missing field and an additional one are both reported as a bad shape. The remaining rows
  // separate a value of the wrong type from a string with unacceptable contents: a number for
  // client_id must be a string, whereas an empty string or "-c" is an invalid identity. Profile
  // names are matched exactly, including case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_identity(bytes_of(c.json)), c.refusal);
  }
  // The same builder with good values is accepted, so the refusals above come from the fields and
  // not from the way the text is put together.
  EXPECT_TRUE(decode_identity(bytes_of(record("\"c\"", ok_key, "\"rollback-v1\"", "1"))));
}

// --- Clock

TEST(ClockRecord, ExactBytesAndRange) {
  const std::string json = R"({"format":1,"next_commit":5,"next_operation":0})";
  // Encoding can fail, because a counter may be too large for the wire, so the result is checked
  // before it is dereferenced.
  auto bytes = clock_bytes(5, 0);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(text_of(*bytes), json);
  EXPECT_EQ(decode_clock(bytes_of(json)), (BranchClock{5, 0}));

  // The wire stores signed 64-bit integers, so the largest counter is 2^63 - 1, or
  // 9223372036854775807, although the counters themselves are unsigned.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto top = clock_bytes(kMax, kMax);
  ASSERT_TRUE(top);
  EXPECT_EQ(
      text_of(*top),
      R"({"format":1,"next_commit":9223372036854775807,"next_operation":9223372036854775807})");
  EXPECT_EQ(decode_clock(*top), (BranchClock{kMax, kMax}));
  // The commit counter is checked first.
  expect_invalid_record(clock_bytes(kMax + 1, kMax + 1),
                        "next commit exceeds the signed 64-bit wire range");
  // The commit counter is now in range, so the check on the operation counter is reached.
  expect_invalid_record(clock_bytes(0, kMax + 1),
                        "next operation exceeds the signed 64-bit wire range");
}

TEST(ClockRecord, WrittenInPlaceAsTheCanonicalTreeWouldBe) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Picks values on both sides of a change in length, such as 9, 10, 99 and 100, as well as both
  // extremes. The last one, 2^53, is where a double stops holding every integer exactly.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0}, {1, 9}, {10, 99}, {100, 1'000'000}, {kMax, 0}, {0, kMax}, {kMax - 1, 1ULL << 53}};
  for (const auto& [commit, operation] : cases) {
    auto bytes = clock_bytes(commit, operation);
    ASSERT_TRUE(bytes) << commit << " " << operation;
    // Builds the same record through the general canonical writer. The clock's own writer must
    // agree with it byte for byte, or the decoder would refuse the bytes as not canonical.
    const auto tree = canonical_json(WireValue::object({
        {"format", WireValue::integer(1)},
        {"next_commit", WireValue::integer(static_cast<std::int64_t>(commit))},
        {"next_operation", WireValue::integer(static_cast<std::int64_t>(operation))},
    }));
    EXPECT_EQ(*bytes, tree) << commit << " " << operation;
    EXPECT_EQ(decode_clock(*bytes), (BranchClock{commit, operation}));
  }
}

TEST(ClockRecord, Refusals) {
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"null", "branch clock must be an object"},
      {R"({"format":1,"next_commit":0})", "branch clock has an invalid object shape"},
      {R"({"format":0,"next_commit":-1,"next_operation":-1})",
       "branch clock format is unsupported"},
      {R"({"format":null,"next_commit":0,"next_operation":0})",
       "branch clock format is unsupported"},
      {R"({"format":1,"next_commit":-1,"next_operation":-1})",
       "next commit must be a non-negative integer"},
      {R"({"format":1,"next_commit":"1","next_operation":0})",
       "next commit must be a non-negative integer"},
      {R"({"format":1,"next_commit":1,"next_operation":[]})",
       "next operation must be a non-negative integer"},
  };
  // Rows with several faults show the order: the format is read first, so format 0 hides both
  // negative counters, and then the commit counter comes before the operation counter. A negative
  // number, a quoted number and an array all get the same message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_clock(bytes_of(c.json)), c.refusal);
  }
}

TEST(StateRecords, NonCanonicalBytesKeepTheirWireErrors) {
  // Same fields, different order. The bytes are valid JSON but not the canonical form, and the
  // wire error is passed on as it is and not rewritten as a bad branch record.
  EXPECT_EQ(decode_clock(bytes_of(R"({"next_commit":0,"format":1,"next_operation":0})")).error(),
            WireError::non_canonical_json());
  // The repeated key also means that next_commit is missing, yet the duplicate is what gets
  // reported: the text is parsed before the object's shape is looked at.
  EXPECT_EQ(decode_clock(bytes_of(R"({"format":1,"format":1,"next_operation":0})")).error(),
            WireError::duplicate_key("format"));
  // A single space after a colon is enough for a refusal. Only the kind of error is compared here,
  // not its details.
  EXPECT_EQ(decode_base(bytes_of(R"({"format": 1,"piece_digests":[],"revision":null})"))
                .error()
                .variant(),
            WireError::Variant::InvalidJson);
}

// --- Base

TEST(BaseRecord, ExactBytesBothWays) {
  // A branch that was never published has no revision and no pieces. The revision is written as
  // null and the list as an empty array.
  const std::string fresh = R"({"format":1,"piece_digests":[],"revision":null})";
  EXPECT_EQ(text_of(base_bytes(std::nullopt, {})), fresh);
  EXPECT_EQ(decode_base(bytes_of(fresh)), (BranchBase{std::nullopt, {}}));

  // Equal pages repeat a digest, and both entries are kept.
  const std::vector<Digest> pieces{digest_of_char('a'), digest_of_char('a')};
  // The list is positional, one digest for each page, so dropping the repeated entry would shift
  // or lose pages.
  const std::string published = R"({"format":1,"piece_digests":[")" + kA + R"(",")" + kA +
                                R"("],"revision":")" + kB + R"("})";
  EXPECT_EQ(text_of(base_bytes(digest_of_char('b'), pieces)), published);
  EXPECT_EQ(decode_base(bytes_of(published)), (BranchBase{digest_of_char('b'), pieces}));
}

TEST(BaseRecord, Refusals) {
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"1", "branch base must be an object"},
      {R"({"format":1,"revision":null})", "branch base has an invalid object shape"},
      {R"({"format":2,"piece_digests":7,"revision":7})", "branch base format is unsupported"},
      {R"({"format":1,"piece_digests":[],"revision":7})", "base revision must be a string"},
      {R"({"format":1,"piece_digests":[],"revision":"abc"})",
       "base revision is not a lowercase SHA-256 digest"},
      {R"({"format":1,"piece_digests":{},"revision":null})", "base piece_digests must be an array"},
      {R"({"format":1,"piece_digests":[null],"revision":null})",
       "base piece digest must be a string"},
      {R"({"format":1,"piece_digests":[")" + std::string(64, 'A') + R"("],"revision":")" + kB +
           R"("})",
       "base piece digest is not a lowercase SHA-256 digest"},
      {R"({"format":1,"piece_digests":[")" + kA + R"("],"revision":null})",
       "an unpublished fresh branch cannot have base pieces"},
  };
  // With format 2, two more wrong fields go unmentioned, so the format is again checked first. The
  // last row is well formed field by field and fails on a rule across fields: pieces need a
  // revision they belong to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_base(bytes_of(c.json)), c.refusal);
  }
}

// --- Quarantine tombstones

TEST(QuarantineTombstoneRecord, ExactBytesAndRange) {
  const QuarantineTombstone tombstone{tid("tx-1"), 12, digest_of_char('a')};
  // Unlike the record's name, its body holds the identifier as plain text, next to the sequence
  // and the horizon revision.
  const std::string json =
      R"({"format":1,"horizon_revision":")" + kA + R"(","sequence":12,"transaction_id":"tx-1"})";
  auto bytes = encode_quarantine_tombstone(tombstone);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(text_of(*bytes), json);
  EXPECT_EQ(decode_quarantine_tombstone(*bytes), tombstone);

  // 2^63 is one more than the largest signed 64-bit value, so encoding fails and no negative
  // number is written.
  const QuarantineTombstone out_of_range{tid("tx-1"), std::uint64_t{1} << 63, digest_of_char('a')};
  expect_invalid_record(encode_quarantine_tombstone(out_of_range),
                        "quarantine sequence exceeds the signed 64-bit wire range");
}

TEST(QuarantineTombstoneRecord, Refusals) {
  // As in the identity test, the arguments are raw JSON fragments, so the rows add quotes where
  // they want a string.
  const auto record = [](std::string format, std::string horizon, std::string sequence,
                         std::string id) {
    return R"({"format":)" + format + R"(,"horizon_revision":)" + horizon + R"(,"sequence":)" +
           sequence + R"(,"transaction_id":)" + id + "}";
  };
  const std::string horizon = "\"" + kA + "\"";
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {R"("x")", "quarantine tombstone must be an object"},
      {R"({"format":1,"sequence":1,"transaction_id":"t"})",
       "quarantine tombstone has an invalid object shape"},
      {record("3", "null", "-1", "null"), "quarantine tombstone format is unsupported"},
      {record("1", "null", "-1", "null"), "quarantine sequence must be a non-negative integer"},
      {record("1", "null", "1", "null"), "quarantine transaction ID must be a string"},
      {record("1", "null", "1", R"("")"), "quarantine transaction ID is invalid"},
      {record("1", "null", "1", R"("a b")"), "quarantine transaction ID is invalid"},
      {record("1", "null", "1", R"("t")"), "quarantine horizon revision must be a string"},
      {record("1", R"("00")", "1", R"("t")"),
       "quarantine horizon revision is not a lowercase SHA-256 digest"},
  };
  // The rows repair one field at a time and leave the later ones broken. The messages thus show
  // the order: format, sequence, transaction identifier, then horizon revision.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_quarantine_tombstone(bytes_of(c.json)), c.refusal);
  }
  // Sequence 0 is valid; only negative values are refused.
  EXPECT_TRUE(decode_quarantine_tombstone(bytes_of(record("1", horizon, "0", R"("t")"))));
}

// --- Rules of the record operations

TEST(RecordOperations, AuxiliaryNamesLiveUnderVfs) {
  EXPECT_TRUE(require_auxiliary_name("vfs/wal"));
  EXPECT_TRUE(require_auxiliary_name("vfs/rollback-journal"));
  // The slash belongs to the required prefix, so "vfs" alone and "vfsx/wal" fail, and case
  // matters. The entries "vf" and the empty name are shorter than the prefix and must be refused
  // without reading past their end.
  for (std::string_view refused : {"branch/clock", "vfs", "vf", "", "vfsx/wal", "VFS/wal"}) {
    SCOPED_TRACE(refused);
    TDB_ASSERT_ERROR(require_auxiliary_name(refused), ErrorKind::ContractViolation,
                     "auxiliary access is restricted to the vfs namespace");
  }
}

TEST(RecordOperations, ReplayTransactionIds) {
  EXPECT_EQ(replay_transaction_id("tx-1"), tid("tx-1"));
  // Empty text, a leading dash, a space and a letter outside ASCII, written as its two UTF-8 bytes
  // c3 a9. These fail as Integrity errors, whereas a bad auxiliary name is a contract violation.
  for (std::string_view refused : {"", "-tx", "tx 1", "t\xc3\xa9"}) {
    SCOPED_TRACE(refused);
    TDB_ASSERT_ERROR(replay_transaction_id(refused), ErrorKind::Integrity,
                     "replay transaction ID is invalid");
  }
}

}  // namespace
}  // namespace tessoradb::runtime::branch_state
