/*
 * Checks how the client turns SQL values, bindings and rows into bytes and back, against three
 * references: hex written out by hand, the runtime's own codec, and statements run in a real
 * session. The hex tables pin the byte layout and the message of each refusal. client_value_of and
 * client_rows_of turn what the runtime decoded into client values, so that both readers can be
 * compared on the same input. The fixture at the end opens a session in a scratch directory,
 * encodes bindings, executes a statement and decodes the returned buffer, then closes and releases
 * the session.
 */
#include "app/integrator/client_values.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/integrator/call_discipline.hpp"
#include "runtime/domain/sql.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::app::integrator::client_values_test {
namespace {

using test::hex_bytes;

// The error is streamed only when the expectation fails, so error() is read only on a result that
// holds one. A failed encoding continues as empty bytes, which lets the caller's own comparison
// report as well.
Bytes encoded(const Bindings& bindings) {
  Result<Bytes> bytes = bindings.encode();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().display();
  return bytes.value_or(Bytes{});
}

TEST(ClientValues, EqualityFollowsTheVariantAndThePayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Reals compare as doubles do, so a NaN differs even from itself and the two zeros are equal.
  // Tests that care about the exact bits have to compare bit patterns instead.
  EXPECT_NE(SqlValue::real(nan), SqlValue::real(nan));
  EXPECT_EQ(SqlValue::real(0.0), SqlValue::real(-0.0));
  EXPECT_NE(SqlValue::integer(1), SqlValue::real(1.0));
  EXPECT_NE(SqlValue::integer(1), SqlValue::boolean(true));
  // The bytes are the same on both sides and only the kind differs, which is enough to make the
  // values unequal. The temporary Bytes behind the span lives until the end of the statement.
  EXPECT_NE(SqlValue("ab"), SqlValue(std::span<const std::uint8_t>(Bytes{'a', 'b'})));
  EXPECT_EQ(SqlValue(std::string("ab")), SqlValue::text("ab"));
  EXPECT_EQ(SqlValue(), SqlValue::null());
  EXPECT_EQ(SqlValue::blob({1, 2}).kind(), SqlValueKind::Blob);
}

TEST(ClientValues, BindingsEncodeAsTheRuntimeReadsThem) {
  struct Row {
    const char* name;
    Bindings bindings;
    const char* hex;
  };
  // The layout is four magic bytes, one byte for the form (53 positional, 4d named), a four-byte
  // big-endian count, then the values. A named entry puts a four-byte length and the name before
  // its value. Text and blob lengths take eight bytes, so "abc" becomes 54, 0000000000000003,
  // 616263. Bindings without arguments encode as empty positional ones. In the unsigned order, z
  // (7a) comes before c3a9; compared as signed bytes, c3 would be negative and come first.
  const Row rows[] = {
      {"no bindings", Bindings(), "53564231 53 00000000"},
      {"empty positional", Bindings::positional({}), "53564231 53 00000000"},
      {"empty named", Bindings::named({}), "53564231 4d 00000000"},
      {"named in byte order",
       Bindings::named({{"b", SqlValue::integer(1)}, {"a", SqlValue::null()}}),
       "53564231 4d 00000002  00000001 61 4e  00000001 62 49 0000000000000001"},
      {"names compare as unsigned bytes",
       Bindings::named({{"\xC3\xA9", SqlValue::null()}, {"z", SqlValue::null()}}),
       "53564231 4d 00000002  00000001 7a 4e  00000002 c3a9 4e"},
      {"every variant",
       Bindings::positional({SqlValue::boolean(true), SqlValue::boolean(false),
                             SqlValue::integer(-2), SqlValue::real(-0.0), SqlValue("abc"),
                             SqlValue::blob({0x00, 0xFF}), SqlValue::text("")}),
       "53564231 53 00000007  4f01 4f00  49 fffffffffffffffe  46 8000000000000000"
       "  54 0000000000000003 616263  42 0000000000000002 00ff  54 0000000000000000"},
      {"a NaN keeps its payload",
       Bindings::positional({SqlValue::real(std::bit_cast<double>(0x7ff8'0000'dead'beefULL))}),
       "53564231 53 00000001  46 7ff80000deadbeef"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encoded(row.bindings), hex_bytes(row.hex));
  }
}

TEST(ClientValues, RowsDecodeValueByValue) {
  // A row carries its own value count, and the reader does not hold it to the number of columns:
  // with two columns declared, rows of two, one and three values all decode.
  const Result<SqliteRows> rows = decode_rows(
      hex_bytes("53565232 00000002 00000001 61 00000002 c3a9"  // columns "a", "é"
                "00000003"                                     // three rows
                "00000002 4e 4f01"                             // null, true
                "00000001 49 8000000000000000"                 // one value only: i64 min
                "00000003 46 3ff0000000000000 54 0000000000000002 6869 42 0000000000000000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"a", "\xC3\xA9"}));
  const std::vector<SqlRow> expected{{SqlValue::null(), SqlValue::boolean(true)},
                                     {SqlValue::integer(std::numeric_limits<std::int64_t>::min())},
                                     {SqlValue::real(1.0), SqlValue("hi"), SqlValue::blob({})}};
  // The decoded rows compare directly with a plain vector of rows, and the operands are tried both
  // ways round because either order may appear in a caller.
  EXPECT_EQ(*rows, expected);
  EXPECT_EQ(expected, *rows);
  std::size_t visited = 0;
  // Iterating the result itself has to walk its rows in order. The postfix increment pairs each
  // row with its expected one, and the count afterwards catches a loop that ends early.
  for (const SqlRow& row : *rows) EXPECT_EQ(row, expected[visited++]);
  EXPECT_EQ(visited, 3u);

  // Twelve bytes are the smallest valid input: the magic and two zero counts. Both counts are
  // still required when there is nothing to list.
  const Result<SqliteRows> empty = decode_rows(hex_bytes("53565232 00000000 00000000"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());
}

// A buffer whose keeper counts how often it was asked for and whether the
// last value sharing it is gone.
class CountingBuffer final : public RowsBuffer {
 public:
  // The returned pointer owns nothing: its deleter only sets the flag, because the buffer itself
  // lives on the test's stack. The flag turns true when the last copy of this pointer is gone, so
  // the buffer has to outlive all values that share it.
  std::shared_ptr<const void> keeper() override {
    ++asked;
    return std::shared_ptr<const void>(this, [this](const void*) { released = true; });
  }
  int asked = 0;
  bool released = false;
};

// "SVR2" bytes of one column and one row of `values`, each a tag and bytes.
Bytes rows_of(const std::vector<std::pair<std::uint8_t, Bytes>>& values) {
  // Seventeen bytes: the magic, one column, its name length and one-byte name, and a row count of
  // one. The value count that follows brings the header to 21 bytes, a number the sharing test
  // relies on.
  Bytes out = hex_bytes("53565232 00000001 00000001 76 00000001");
  const auto put_u32 = [&out](std::uint32_t value) {
    // Writes the highest byte first, the order the reader expects: 0x01020304 goes out as 01 02 03
    // 04. The cast keeps the low eight bits of each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  put_u32(static_cast<std::uint32_t>(values.size()));
  for (const auto& [tag, bytes] : values) {
    out.push_back(tag);
    // Lengths of texts and blobs take eight bytes. The upper four are written as zero, which holds
    // for payloads below 4 GiB.
    put_u32(0);
    put_u32(static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

TEST(ClientValues, LargeTextsAndBlobsShareTheBufferTheyAreDecodedFrom) {
  // The payloads sit one byte below the threshold, exactly on it and one above, so that a
  // comparison moved by one shows up. The empty text and the empty blob cover the other end.
  const std::size_t edge = kSharedValueBytes;
  const Bytes small_blob(edge - 1, 0xAB);
  const Bytes large_blob(edge, 0xCD);
  const Bytes large_text(edge + 1, 'x');
  Bytes bytes = rows_of({{'B', small_blob}, {'B', large_blob}, {'T', large_text}, {'T', {}},
                         {'B', {}}});
  CountingBuffer buffer;
  // Declared after the bytes and the buffer, so it is destroyed before them even when an assertion
  // ends the test early. Its last share writes to the buffer's flag.
  std::optional<SqlValue> kept;
  {
    // The inner scope destroys the decoded rows at its end, which leaves the copy in kept as the
    // one value still sharing the buffer.
    Result<SqliteRows> rows = decode_rows(bytes, &buffer);
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    const SqlRow& row = rows->rows.at(0);
    // Below the edge a value owns a copy; from it on, it points into the buffer.
    EXPECT_FALSE(row[0].is_shared());
    EXPECT_TRUE(row[1].is_shared());
    EXPECT_TRUE(row[2].is_shared());
    // The offset skips the 21-byte header, the first value's tag and length (1 + 8 = 9), its
    // payload, and the second value's own 9 bytes. An equal address proves that the blob was not
    // copied.
    EXPECT_EQ(row[1].as_blob()->data(), bytes.data() + 21 + 9 + small_blob.size() + 9);
    // Two values share the buffer, yet the keeper was fetched once, so both hold copies of the
    // same pointer.
    EXPECT_EQ(buffer.asked, 1);
    // Shared or owned, a value equals the same bytes of the same kind only.
    EXPECT_EQ(row, (SqlRow{SqlValue::blob(small_blob), SqlValue::blob(large_blob),
                           SqlValue(std::string(large_text.begin(), large_text.end())),
                           SqlValue::text(""), SqlValue::blob({})}));
    EXPECT_NE(row[1], SqlValue(std::string(large_blob.begin(), large_blob.end())));
    EXPECT_NE(row[3], row[4]);
    kept = row[2];
  }
  // A copy outlives the rows and keeps the buffer; the last one gone lets it go.
  EXPECT_FALSE(buffer.released);
  // The size is read after the rows are gone, so the copy must have taken its own share of the
  // keeper along with the pointer.
  EXPECT_EQ(kept->as_text()->size(), large_text.size());
  kept.reset();
  EXPECT_TRUE(buffer.released);

  // Without a buffer to share, or when the decoding is refused, nothing is kept.
  CountingBuffer refused;
  // Appending may move the vector's storage, which is why it waits until no value points into it
  // any more. The extra byte makes otherwise valid rows end too late.
  bytes.push_back(0);
  EXPECT_FALSE(decode_rows(bytes, &refused).has_value());
  // The reader may refuse before asking for a keeper or after it; both are accepted as long as no
  // share survives the refusal.
  EXPECT_TRUE(refused.asked == 0 || refused.released);
  bytes.pop_back();
  const Result<SqliteRows> copied = decode_rows(bytes);
  ASSERT_TRUE(copied.has_value());
  // This blob is as long as the threshold and was shared above. Without a buffer to keep alive,
  // the same value has to own a copy.
  EXPECT_FALSE(copied->rows.at(0)[1].is_shared());
}

TEST(ClientValues, RowsReaderRefusesMalformedInput) {
  struct Row {
    const char* name;
    const char* hex;
    const char* message;
  };
  constexpr const char* kTruncated = "encoded SQLite rows are truncated";
  // The cases follow the layout from the magic to the trailing bytes, cutting or spoiling one part
  // at a time. The overflowing lengths aim at a bounds check that adds: the text payload starts at
  // offset 25, and 25 + ffffffffffffffff wraps round to 24, which lies inside the 26 bytes given.
  // The blob's length wraps to 9 in the same way. Both have to be reported as truncated.
  const Row rows[] = {
      {"three bytes", "535652", kTruncated},
      {"bindings magic", "53564231", "encoded SQLite rows have invalid magic"},
      {"magic only", "53565232", kTruncated},
      {"no row count", "53565232 00000000", kTruncated},
      {"two columns in four bytes", "53565232 00000002 00000000", kTruncated},
      {"column name past the end", "53565232 00000001 00000005 6162", kTruncated},
      {"column name not UTF-8", "53565232 00000001 00000001 ff 00000000",
       "encoded SQLite column name is not UTF-8"},
      {"row count beyond the bytes", "53565232 00000000 ffffffff 00000000", kTruncated},
      {"value count beyond the bytes", "53565232 00000000 00000001 00000002 4e", kTruncated},
      {"boolean without its byte", "53565232 00000000 00000001 00000001 4f", kTruncated},
      {"boolean 2", "53565232 00000000 00000001 00000001 4f02",
       "encoded SQLite boolean is invalid"},
      {"unknown tag", "53565232 00000000 00000001 00000001 58",
       "encoded SQLite row has an unknown type"},
      {"short integer", "53565232 00000000 00000001 00000001 49 00000000000001", kTruncated},
      {"short real", "53565232 00000000 00000001 00000001 46 000000", kTruncated},
      {"text length beyond the bytes", "53565232 00000000 00000001 00000001 54 0000000000000002 61",
       kTruncated},
      {"text length that overflows", "53565232 00000000 00000001 00000001 54 ffffffffffffffff 61",
       kTruncated},
      {"blob length that overflows", "53565232 00000000 00000001 00000001 42 fffffffffffffff0 61",
       kTruncated},
      {"text not UTF-8", "53565232 00000000 00000001 00000001 54 0000000000000001 c3",
       "encoded SQLite text is not UTF-8"},
      {"trailing byte", "53565232 00000000 00000000 00", "encoded SQLite rows have trailing bytes"},
      {"trailing after a row", "53565232 00000000 00000001 00000001 4e 4e",
       "encoded SQLite rows have trailing bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<SqliteRows> decoded = decode_rows(hex_bytes(row.hex));
    ASSERT_FALSE(decoded.has_value());
    // The whole error is compared, so each refusal has to carry the same three numbers and differ
    // in its message alone.
    EXPECT_EQ(decoded.error(), (Error{row.message, 18, 0, 0}));
  }
}

// The runtime's own value as the client's, for comparing the two codecs.
SqlValue client_value_of(const runtime::SqliteValue& value) {
  // Visits the runtime's variant and picks the client's factory by the exact payload type.
  // Branches for other types are discarded at compile time, so each instantiation keeps one
  // return. A payload type added to the runtime's variant needs a branch of its own here.
  return std::visit(
      [](const auto& payload) -> SqlValue {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, std::monostate>) return SqlValue::null();
        if constexpr (std::is_same_v<Payload, bool>) return SqlValue::boolean(payload);
        if constexpr (std::is_same_v<Payload, std::int64_t>) return SqlValue::integer(payload);
        if constexpr (std::is_same_v<Payload, double>) return SqlValue::real(payload);
        if constexpr (std::is_same_v<Payload, std::string>) return SqlValue::text(payload);
        if constexpr (std::is_same_v<Payload, std::vector<std::uint8_t>>) {
          return SqlValue::blob(payload);
        }
        // Lent payloads are a pointer and a size, so the bytes are copied into a string or a
        // vector and the client value does not depend on the lender.
        if constexpr (std::is_same_v<Payload, runtime::SqliteValue::LentText>) {
          return SqlValue::text(std::string(payload.data, payload.size));
        }
        if constexpr (std::is_same_v<Payload, runtime::SqliteValue::LentBlob>) {
          return SqlValue::blob(Bytes(payload.data, payload.data + payload.size));
        }
      },
      value.payload());
}

std::vector<SqlRow> client_rows_of(const runtime::SqliteRows& rows) {
  std::vector<SqlRow> out;
  for (const runtime::SqliteRow& row : rows.rows) {
    // The reference is used up before the next emplace_back can move the rows. A row without
    // values still adds an empty row, which keeps the row counts comparable.
    SqlRow& converted = out.emplace_back();
    for (const runtime::SqliteValue& value : row) converted.push_back(client_value_of(value));
  }
  return out;
}

// Every prefix and many one-byte changes of rows the runtime wrote: the
// client's reader accepts exactly what the runtime's own reader accepts, with
// the same values (reals compared by bit pattern).
TEST(ClientValues, RowsReaderAgreesWithTheRuntimesReader) {
  runtime::SqliteRows written;
  // The names and texts hold multi-byte characters and one name is empty, so cuts and changed
  // bytes also land inside UTF-8 sequences. The rows have three, two, four and no values against
  // three columns.
  written.columns = {"id", "n\xC3\xA4me", ""};
  written.rows = {
      {runtime::SqliteValue::integer(-5), runtime::SqliteValue::text("x\xE2\x82\xAC"),
       runtime::SqliteValue::null()},
      {runtime::SqliteValue::boolean(true), runtime::SqliteValue::real(-0.0)},
      {runtime::SqliteValue::blob({0xFF, 0x00}), runtime::SqliteValue::boolean(false),
       runtime::SqliteValue::text(""), runtime::SqliteValue::real(1e300)},
      {},
  };
  // The lambda turns the runtime's error type into the client's. From here to the end of the test,
  // the local name hides the helper function called encoded.
  const Result<Bytes> encoded = [&]() -> Result<Bytes> {
    auto bytes = runtime::encode_rows(written);
    if (!bytes) return std::unexpected(contract(bytes.error().message()));
    return *bytes;
  }();
  ASSERT_TRUE(encoded.has_value());
  // Plain equality would let 0.0 pass for the -0.0 written above and would call two identical NaNs
  // different. When just one side is a real, the comparison falls back to plain inequality, which
  // tells the kinds apart.
  const auto same_bits = [](const std::vector<SqlRow>& left, const std::vector<SqlRow>& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t r = 0; r < left.size(); ++r) {
      if (left[r].size() != right[r].size()) return false;
      for (std::size_t v = 0; v < left[r].size(); ++v) {
        const double* a = left[r][v].as_real();
        const double* b = right[r][v].as_real();
        if (a != nullptr && b != nullptr) {
          if (std::bit_cast<std::uint64_t>(*a) != std::bit_cast<std::uint64_t>(*b)) return false;
        } else if (left[r][v] != right[r][v]) {
          return false;
        }
      }
    }
    return true;
  };
  const auto compare = [&](const Bytes& bytes) {
    const auto theirs = runtime::decode_rows(bytes);
    const Result<SqliteRows> ours = decode_rows(bytes);
    // The assertion leaves only this lambda, so the loops below go on with their next input. When
    // the two readers disagree, the message comes from the one that refused.
    ASSERT_EQ(ours.has_value(), theirs.has_value())
        << (ours ? theirs.error().message() : ours.error().message);
    // Here both readers refused. Their messages are not compared; agreeing on the refusal is
    // enough.
    if (!ours) return;
    EXPECT_EQ(ours->columns, theirs->columns);
    EXPECT_TRUE(same_bits(ours->rows, client_rows_of(*theirs)));
  };
  compare(*encoded);
  // The loop begins with no bytes at all and stops one short of the full length, which was
  // compared just before.
  for (std::size_t length = 0; length < encoded->size(); ++length) {
    SCOPED_TRACE(testing::Message() << "prefix " << length);
    compare(Bytes(encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(length)));
  }
  for (std::size_t at = 0; at < encoded->size(); ++at) {
    // The small numbers hit counts, lengths and booleans, while 0x80 and 0xFF make counts huge or
    // break UTF-8. N, O and T are valid tags and X is an unknown one, so a value may also turn
    // into another kind.
    for (const std::uint8_t replacement :
         std::initializer_list<std::uint8_t>{0x00, 0x01, 0x02, 0x80, 0xFF, 'N', 'O', 'T', 'X'}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int{replacement});
      // Each change starts from a fresh copy, so exactly one position is touched at a time. Some
      // replacements equal the byte already there and simply repeat the valid input.
      Bytes changed = *encoded;
      changed[at] = replacement;
      compare(changed);
    }
  }
  Bytes longer = *encoded;
  longer.push_back(0);
  compare(longer);
}

// What the client writes, the runtime's own reader decodes to the same values.
TEST(ClientValues, RuntimeDecodesTheClientsBindings) {
  const Bindings positional = Bindings::positional(
      {SqlValue::null(), SqlValue::boolean(true), SqlValue::integer(INT64_MIN),
       SqlValue::real(0.25), SqlValue("t\xC3\xA9xt"), SqlValue::blob({1, 2, 3})});
  const auto decoded = runtime::decode_bindings(encoded(positional));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // as_positional gives a null pointer for bindings of the other form, so this has to stop the
  // test before the loop dereferences it.
  ASSERT_NE(decoded->as_positional(), nullptr);
  SqlRow values;
  for (const runtime::SqliteValue& value : *decoded->as_positional()) {
    values.push_back(client_value_of(value));
  }
  EXPECT_EQ(values, *positional.as_positional());

  // The names are given out of order; encoding sorts them by their bytes as alpha, zeta, é (61,
  // 7a, c3).
  const Bindings named = Bindings::named(
      {{"zeta", SqlValue::integer(1)}, {"alpha", SqlValue("a")}, {"\xC3\xA9", SqlValue::null()}});
  const auto decoded_named = runtime::decode_bindings(encoded(named));
  ASSERT_TRUE(decoded_named.has_value()) << decoded_named.error().message();
  ASSERT_NE(decoded_named->as_named(), nullptr);
  Bindings::Named entries;
  for (const auto& [name, value] : *decoded_named->as_named()) {
    entries.emplace(name, client_value_of(value));
  }
  EXPECT_EQ(entries, *named.as_named());
}

TEST(ClientValues, PathsMustBeUtf8) {
  EXPECT_EQ(path_bytes("/tmp/r\xC3\xA9", "session root"),
            (Bytes{'/', 't', 'm', 'p', '/', 'r', 0xC3, 0xA9}));
  EXPECT_EQ(path_bytes("", "database path"), Bytes{});
  // The byte FF occurs nowhere in valid UTF-8. The second argument names the path in the message,
  // so the caller's label shows up in the error.
  const Result<Bytes> refused = path_bytes("/tmp/\xFF", "session root");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (Error{"session root must be valid UTF-8", 18, 0, 0}));
}

// The client's encoding and reading against the runtime's own: statements
// that return their parameters.
class ClientValuesThroughTheRuntime : public testing::Test {
 protected:
  void SetUp() override {
    // The options borrow this string's pointer and length, so it stays a named local until the
    // open call has returned.
    const std::string root = scratch_.path().string();
    TessoraDbRuntimeOpenOptionsV1 options;
    api_.open_options_init(&options);
    options.root_data = root.data();
    options.root_length = root.size();
    options.client_id_data = "client-values";
    // The length is passed separately and has to match the literal: "client-values" has 13
    // characters.
    options.client_id_length = 13;
    ASSERT_TRUE(checked_call(api_, api_.session_open, &options, &session_).has_value());
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp. A handle of zero means that no session was opened,
    // so there is nothing to close.
    if (session_ == 0) return;
    EXPECT_TRUE(checked_call(api_, api_.session_close, session_).has_value());
    EXPECT_TRUE(checked_call(api_, api_.session_release, session_).has_value());
  }

  // Encodes, runs and decodes in one step, passing on the first error it meets. The two views only
  // borrow the statement and the encoded bytes, so both stay alive across the call.
  Result<SqliteRows> execute(std::string_view sql, const Bindings& bindings) {
    const Result<Bytes> encoded = bindings.encode();
    if (!encoded) return std::unexpected(encoded.error());
    const TessoraDbRuntimeBytesV1 sql_view = byte_view(sql);
    const TessoraDbRuntimeBytesV1 bindings_view = byte_view(*encoded);
    TessoraDbRuntimeBufferV1 rows{};
    if (auto ran =
            checked_call(api_, api_.session_execute, session_, &sql_view, &bindings_view, &rows);
        !ran) {
      return std::unexpected(ran.error());
    }
    const Result<Bytes> bytes = take_buffer(api_, rows);
    if (!bytes) return std::unexpected(bytes.error());
    // Decoding without a buffer makes the values own their bytes, so the rows can be returned
    // although the local bytes end here.
    return decode_rows(*bytes);
  }

  test::ScratchDirectory scratch_;
  const RuntimeApi& api_ = native_runtime_api();
  std::uint64_t session_ = 0;
};

TEST_F(ClientValuesThroughTheRuntime, PositionalValuesComeBackAsBound) {
  const Bytes blob{0x00, 0xFF, 0x10};
  const Result<SqliteRows> rows =
      execute("SELECT ?1 AS n, ?2 AS i, ?3 AS r, ?4 AS t, ?5 AS b, ?6 AS o",
              Bindings::positional({SqlValue::null(), SqlValue::integer(-7), SqlValue::real(2.5),
                                    SqlValue("h\xC3\xA9"), SqlValue(std::span(blob)),
                                    SqlValue::boolean(true)}));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"n", "i", "r", "t", "b", "o"}));
  // SQLite keeps no booleans: true is bound as the integer 1.
  EXPECT_EQ(*rows, (std::vector<SqlRow>{{SqlValue::null(), SqlValue::integer(-7),
                                         SqlValue::real(2.5), SqlValue("h\xC3\xA9"),
                                         SqlValue::blob(blob), SqlValue::integer(1)}}));
}

TEST_F(ClientValuesThroughTheRuntime, NamedValuesAndEmptyResults) {
  // The statement asks for :b first, while the encoding puts a first. Getting 2 and then "one"
  // shows that values are bound by name and not by position.
  const Result<SqliteRows> rows =
      execute("SELECT :b AS b, :a AS a",
              Bindings::named({{"b", SqlValue::integer(2)}, {"a", SqlValue("one")}}));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<SqlRow>{{SqlValue::integer(2), SqlValue("one")}}));

  ASSERT_TRUE(execute("CREATE TABLE t(x)", Bindings()).has_value());
  // A query that finds nothing is a success with no rows, not an error.
  const Result<SqliteRows> none = execute("SELECT x FROM t", Bindings());
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->rows.empty());
}

}  // namespace
}  // namespace tessoradb::app::integrator::client_values_test
