/*
 * Checks how the C records a host passes in for SQL values and bindings are turned into the
 * program's own values, and with which message a malformed record is refused. The builders fill
 * records through the library's init functions, a test then bends single fields, and the result
 * goes to parse_value, parse_bindings or KeptBindings::parse. What parse_bindings returns is the
 * yardstick for KeptBindings, which has to give equal values, the same encoding and the same
 * refusals. Records only point at names, items and bytes, so whatever they point at has to stay
 * alive and in place until the parse is done.
 */
#include "app/abi/value_parsers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

using integrator::Bindings;
using integrator::SqlValue;

// Starts from the library's init so that the size and the fields a test doesn't touch hold what
// the parser accepts. On its own, value_of(1) parses as null, value_of(2) as false and value_of(5)
// as empty text.
TessoraDbValueV1 value_of(std::uint32_t kind) {
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  value.kind = kind;
  return value;
}

// The value record is copied into the item, so later changes to the caller's record don't reach
// it. The bytes behind its data pointer are still the caller's.
TessoraDbBindingV1 positional_item(TessoraDbValueV1 value) {
  TessoraDbBindingV1 item;
  tessoradb_binding_init_v1(&item);
  item.value = value;
  return item;
}

// The length counts bytes without the terminator: ":a" gives 2, and a colon followed by a two-byte
// character gives 3. The name itself is borrowed, so pass literals or storage that outlives the
// item.
TessoraDbBindingV1 named_item(const char* name, TessoraDbValueV1 value) {
  TessoraDbBindingV1 item = positional_item(value);
  item.name = name;
  item.name_length = std::char_traits<char>::length(name);
  return item;
}

// The record points into the caller's vector. Growing or destroying that vector before the parse
// leaves items dangling, which is why the tests keep their vectors in named variables; passing {}
// is fine because nothing is pointed at.
TessoraDbBindingsV1 bindings_of(std::uint32_t kind, const std::vector<TessoraDbBindingV1>& items) {
  TessoraDbBindingsV1 bindings;
  tessoradb_bindings_init_v1(&bindings);
  bindings.kind = kind;
  // data() of an empty vector may be null or not, so null is set explicitly to make the empty case
  // the same everywhere.
  bindings.items = items.empty() ? nullptr : items.data();
  bindings.count = items.size();
  return bindings;
}

// Runs a table of single records through parse_value. Each row is either accepted with an expected
// value or refused with an exact message, so changing a message in the parser means changing it
// here too.
TEST(ApplicationValueRecords, EachKindParsesToItsValueAndRefusesStrayFields) {
  // Static storage lets the captureless lambdas in the table name this array. The leading zero
  // byte shows that a blob's extent comes from its length, not from a terminator.
  static const std::uint8_t kBytes[] = {0, 1, 2};
  // The byte 0xFF occurs nowhere in valid UTF-8, so a single one is enough to be refused.
  static const char kBadText[] = {'\xFF'};
  struct Row {
    const char* label;
    TessoraDbValueV1 record;
    const char* refusal;  // null: accepted as `expected`
    // Left empty in refused rows, where it is not read.
    SqlValue expected;
  };
  // Builds a changed record inside an expression, so that a table row can hold it. The change
  // works on a local copy and can't leak into another row.
  auto with = [](std::uint32_t kind, auto change) {
    TessoraDbValueV1 value = value_of(kind);
    change(value);
    return value;
  };
  // Some rows fix more than one field's rule. A null holding -0.0 is refused although -0.0 == 0.0,
  // so inactive reals are judged by more than numeric equality. A null or an empty blob accepts a
  // stray data pointer, because with length 0 the pointer doesn't count. The row with both kind 7
  // and a reserved field of 1 expects the reserved message, which pins the order of those two
  // checks.
  const Row rows[] = {
      {"null", value_of(1), nullptr, SqlValue::null()},
      {"null with a stray pointer and length 0", with(1, [](auto& v) { v.data = kBytes; }), nullptr,
       SqlValue::null()},
      {"null holding -0.0",
       with(1, [](auto& v) { v.real_value = -0.0; }),
       "null SQL value has nonzero inactive fields",
       {}},
      {"null with a length",
       with(1, [](auto& v) { v.length = 1; }),
       "null SQL value has nonzero inactive fields",
       {}},
      {"true", with(2, [](auto& v) { v.boolean_value = 1; }), nullptr, SqlValue::boolean(true)},
      {"false", value_of(2), nullptr, SqlValue::boolean(false)},
      {"boolean 2",
       with(2, [](auto& v) { v.boolean_value = 2; }),
       "boolean SQL value is not canonical",
       {}},
      {"boolean with an integer",
       with(2,
            [](auto& v) {
              // A boolean of 1 is valid by itself, so the refusal can only come from the integer
              // beside it.
              v.boolean_value = 1;
              v.integer_value = 5;
            }),
       "boolean SQL value is not canonical",
       {}},
      {"integer", with(3, [](auto& v) { v.integer_value = -7; }), nullptr, SqlValue::integer(-7)},
      {"integer with a boolean",
       with(3, [](auto& v) { v.boolean_value = 1; }),
       "integer SQL value has nonzero inactive fields",
       {}},
      {"real keeps its bits", with(4, [](auto& v) { v.real_value = -0.0; }), nullptr,
       SqlValue::real(-0.0)},
      {"real with a length",
       with(4, [](auto& v) { v.length = 2; }),
       "real SQL value has nonzero inactive fields",
       {}},
      {"text",
       with(5,
            [](auto& v) {
              // The record holds text as unsigned bytes, hence the cast. A string literal lives
              // for the whole program, so the pointer is still good when the loop below parses the
              // row.
              v.data = reinterpret_cast<const std::uint8_t*>("hi");
              v.length = 2;
            }),
       nullptr, SqlValue::text("hi")},
      {"empty text with null data", value_of(5), nullptr, SqlValue::text("")},
      {"text not UTF-8",
       with(5,
            [](auto& v) {
              v.data = reinterpret_cast<const std::uint8_t*>(kBadText);
              v.length = 1;
            }),
       "text SQL value is not valid UTF-8",
       {}},
      {"text with null data",
       with(5, [](auto& v) { v.length = 4; }),
       "text SQL value data is null for a nonempty slice",
       {}},
      {"text with an integer",
       with(5, [](auto& v) { v.integer_value = 1; }),
       "text SQL value has nonzero inactive fields",
       {}},
      {"blob",
       with(6,
            [](auto& v) {
              v.data = kBytes;
              v.length = 3;
            }),
       nullptr, SqlValue::blob({0, 1, 2})},
      {"empty blob whatever data holds", with(6, [](auto& v) { v.data = kBytes; }), nullptr,
       SqlValue::blob({})},
      {"blob with null data",
       with(6, [](auto& v) { v.length = 3; }),
       "blob SQL value data is null for a nonempty slice",
       {}},
      {"blob with a real",
       with(6, [](auto& v) { v.real_value = 1.5; }),
       "blob SQL value has nonzero inactive fields",
       {}},
      {"kind 0", value_of(0), "SQL value kind is invalid", {}},
      {"kind 7", value_of(7), "SQL value kind is invalid", {}},
      {"reserved before kind",
       with(7, [](auto& v) { v.reserved = 1; }),
       "SQL value reserved field must be zero",
       {}},
      {"size 47",
       with(1, [](auto& v) { v.size = 47; }),
       "SQL value has the wrong structure size",
       {}},
  };
  // The label is traced because all rows share the same assertions; without it a failure would not
  // say which row it belongs to.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto parsed = parse_value(row.record);
    if (row.refusal == nullptr) {
      // The assertion leaves the test on failure, so parsed is not dereferenced below when it
      // holds an error. The rows after it are then not run.
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->kind(), row.expected.kind());
      EXPECT_EQ(parsed->variant().index(), row.expected.variant().index());
      // Reals are compared by sign bit because == can't tell -0.0 from 0.0: a parser that dropped
      // the sign would still pass an equality check. The one accepted real row is -0.0, so the
      // sign is all there is to check; a row with another number would need its value compared as
      // well.
      if (const double* real = parsed->as_real()) {
        EXPECT_EQ(std::signbit(*real), std::signbit(*row.expected.as_real()));
      } else {
        EXPECT_EQ(*parsed, row.expected);
      }
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, row.refusal);
      // A refusal is reported as the caller's bad argument, with the same code and class whichever
      // field was at fault.
      EXPECT_EQ(parsed.error().code, "invalid_argument");
      EXPECT_EQ(parsed.error().error_class, 0);
    }
  }
}

TEST(ApplicationValueRecords, BindingsParseInOrderOrByName) {
  TessoraDbValueV1 one = value_of(3);
  one.integer_value = 1;
  TessoraDbValueV1 two = value_of(3);
  two.integer_value = 2;

  // A null record is not an error: it stands for an empty positional list.
  auto none = parse_bindings(nullptr);
  ASSERT_TRUE(none);
  ASSERT_NE(none->as_positional(), nullptr);
  EXPECT_TRUE(none->as_positional()->empty());
  // Both kinds accept an empty collection, here with null items and count 0.
  for (std::uint32_t kind : {1u, 2u}) {
    auto empty = bindings_of(kind, {});
    auto parsed = parse_bindings(&empty);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 0u);
  }

  // A positional item may carry a stray name pointer, not a length.
  std::vector<TessoraDbBindingV1> items = {positional_item(one), positional_item(two)};
  items[0].name = "x";
  auto positional = bindings_of(1, items);
  auto parsed = parse_bindings(&positional);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Bindings::positional({SqlValue::integer(1), SqlValue::integer(2)}));
  // With a length of 1 the name counts as given, and the item that was accepted a moment ago is
  // refused.
  items[0].name_length = 1;
  positional = bindings_of(1, items);
  EXPECT_EQ(parse_bindings(&positional).error().message,
            "positional binding has a name or nonzero reserved field");

  // Names are used byte for byte: ":a" and ":A" are two names.
  std::vector<TessoraDbBindingV1> named_items = {named_item(":a", one), named_item(":A", two)};
  // The host gives ":a" before ":A", while the expected list below has ":A" first (0x41 sorts
  // before 0x61). Equality therefore shows that the order the host chose doesn't matter for names.
  auto named = bindings_of(2, named_items);
  auto by_name = parse_bindings(&named);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name,
            Bindings::named({{":A", SqlValue::integer(2)}, {":a", SqlValue::integer(1)}}));
}

// Bindings parsed into storage the thread keeps: each statement gets exactly
// its own values whatever the ones before it held, and a statement run from
// inside another (a host callback) neither sees nor disturbs the outer one's.
TEST(ApplicationValueRecords, KeptBindingsHoldEachStatementsOwnValues) {
  // Three values of two kinds are shared by all the lists below, so a value left over from an
  // earlier statement would show up as a wrong kind, number or size.
  TessoraDbValueV1 one = value_of(3);
  one.integer_value = 1;
  TessoraDbValueV1 two = value_of(3);
  two.integer_value = 2;
  // There is no terminator here, so sizeof is 3 and is exactly the text's length.
  static const std::uint8_t kText[] = {'a', 'b', 'c'};
  TessoraDbValueV1 text = value_of(TESSORADB_VALUE_TEXT_V1);
  text.data = kText;
  text.length = sizeof kText;
  const std::vector<TessoraDbBindingV1> three = {positional_item(one), positional_item(text),
                                                 positional_item(two)};
  const std::vector<TessoraDbBindingV1> single = {positional_item(two)};
  const std::vector<TessoraDbBindingV1> by_name = {named_item(":n", one)};
  // The order is deliberate: three values, one, none, one by name, then three again. The list
  // shrinks, empties, changes kind and grows back, so storage that isn't fully reset between
  // statements gives a wrong answer in one of the steps.
  const TessoraDbBindingsV1 sequence[] = {bindings_of(1, three), bindings_of(1, single),
                                          bindings_of(1, {}), bindings_of(2, by_name),
                                          bindings_of(1, three)};
  for (const TessoraDbBindingsV1& record : sequence) {
    // Declared inside the loop so that it is destroyed before the next statement starts. Moved
    // outside, the test would no longer cover storage handed from one statement to the next.
    KeptBindings kept;
    ASSERT_TRUE(kept.parse(&record).has_value());
    EXPECT_EQ(kept.bindings(), parse_bindings(&record).value());
  }
  {
    KeptBindings none;
    ASSERT_TRUE(none.parse(nullptr).has_value());
    EXPECT_EQ(none.bindings().size(), 0u);
  }

  const TessoraDbBindingsV1 outer_record = bindings_of(1, three);
  const TessoraDbBindingsV1 inner_record = bindings_of(1, single);
  KeptBindings outer;
  // The outer object stays alive while the inner one parses, which is the nesting a host callback
  // causes.
  ASSERT_TRUE(outer.parse(&outer_record).has_value());
  {
    KeptBindings inner;
    ASSERT_TRUE(inner.parse(&inner_record).has_value());
    EXPECT_EQ(inner.bindings(), Bindings::positional({SqlValue::integer(2)}));
  }
  // Compared only after the inner object is gone, so damage done by its parse or by its
  // destruction would be seen.
  EXPECT_EQ(outer.bindings(), parse_bindings(&outer_record).value());

  // A refused item refuses as parse_bindings does, and the next statement
  // still gets its own values.
  TessoraDbValueV1 bad_kind = value_of(7);
  // The good item comes first, so the refusal happens when one value has already been taken in.
  // That is the case where a leftover could reach the next statement.
  const std::vector<TessoraDbBindingV1> bad = {positional_item(one), positional_item(bad_kind)};
  const TessoraDbBindingsV1 bad_record = bindings_of(1, bad);
  {
    // The block ends the refused statement before the next one begins.
    KeptBindings refused;
    EXPECT_EQ(refused.parse(&bad_record).error().message,
              parse_bindings(&bad_record).error().message);
  }
  KeptBindings after;
  ASSERT_TRUE(after.parse(&inner_record).has_value());
  EXPECT_EQ(after.bindings(), Bindings::positional({SqlValue::integer(2)}));
}

// Kept bindings are encoded straight from the host's records: the bytes are
// those the copies encode to, every kind included, and none of the host's
// memory is read once the parse returned.
TEST(ApplicationValueRecords, KeptBindingsEncodeTheHostsBytesAndKeepNoneOfThem) {
  // Short of a lent list's bytes (the next case), with the text beside it.
  std::vector<std::uint8_t> blob(KeptBindings::kLentValueBytes - 100);
  // The cast keeps the low byte, so the pattern wraps: i = 36 gives 252 and i = 37 gives 259 - 256
  // = 3. Since 7 is odd, all 256 byte values occur.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  // The accented letter takes two bytes, so size() is 6 for five characters. Together with the
  // blob that makes kLentValueBytes - 94, still below the limit for lending.
  std::string text = "h\xC3\xA9llo";
  TessoraDbValueV1 large = value_of(TESSORADB_VALUE_BLOB_V1);
  large.data = blob.data();
  large.length = blob.size();
  TessoraDbValueV1 word = value_of(TESSORADB_VALUE_TEXT_V1);
  word.data = reinterpret_cast<const std::uint8_t*>(text.data());
  word.length = text.size();
  TessoraDbValueV1 flag = value_of(TESSORADB_VALUE_BOOLEAN_V1);
  flag.boolean_value = 1;
  TessoraDbValueV1 number = value_of(TESSORADB_VALUE_INTEGER_V1);
  number.integer_value = -3;
  TessoraDbValueV1 real = value_of(TESSORADB_VALUE_REAL_V1);
  // Negative zero makes a lost sign visible in the encoded bytes.
  real.real_value = -0.0;
  const std::vector<TessoraDbBindingV1> items = {
      positional_item(value_of(TESSORADB_VALUE_NULL_V1)), positional_item(flag),
      positional_item(number), positional_item(real), positional_item(word),
      positional_item(value_of(TESSORADB_VALUE_BLOB_V1)), positional_item(large)};
  const TessoraDbBindingsV1 record = bindings_of(TESSORADB_BINDINGS_POSITIONAL_V1, items);

  // Taken before the host's buffers are overwritten further down, so it can serve as the reference
  // both before and after.
  const Bindings copies = parse_bindings(&record).value();
  KeptBindings kept;
  ASSERT_TRUE(kept.parse(&record).has_value());
  EXPECT_EQ(kept.bindings().size(), items.size());
  EXPECT_EQ(kept.bindings().encode().value(), copies.encode().value());

  // The same values by name, given out of order; among them a name that
  // is a prefix of another and one past ASCII, so the byte order shows.
  const char* const names[] = {":z", ":\xC3\xA9", ":b", ":a", ":bb", ":B", ":m"};
  std::vector<TessoraDbBindingV1> named_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Pairs names and items by index, so the two lists must stay equally long. Sorted by bytes the
    // names run :B, :a, :b, :bb, :m, :z and last the one starting with 0xC3, an order the host's
    // list doesn't follow.
    named_items.push_back(named_item(names[i], items[i].value));
  }
  const TessoraDbBindingsV1 named_record =
      bindings_of(TESSORADB_BINDINGS_NAMED_V1, named_items);
  const Bindings named_copies = parse_bindings(&named_record).value();
  KeptBindings kept_named;
  ASSERT_TRUE(kept_named.parse(&named_record).has_value());
  EXPECT_EQ(kept_named.bindings().size(), items.size());
  EXPECT_EQ(kept_named.bindings().encode().value(), named_copies.encode().value());

  // Overwrites the very bytes the records point at. The text keeps its length so that its storage
  // is reused instead of replaced.
  std::fill(blob.begin(), blob.end(), 0);
  text.assign(text.size(), 'x');
  // Had the kept bindings still been reading the host's memory, they would now encode zeros and
  // x's and differ from the copies.
  EXPECT_EQ(kept.bindings().encode().value(), copies.encode().value());
  EXPECT_EQ(kept_named.bindings().encode().value(), named_copies.encode().value());
}

// A positional list whose texts and blobs reach a lent list's bytes views
// the host's bytes for the call, in values equal to their copies; nothing
// of it is kept for the thread's next statement. Values by name are
// encoded whatever their size.
TEST(ApplicationValueRecords, KeptBindingsLendALargeListForTheCallAndKeepNoneOfIt) {
  // Three bytes short of the limit; the text "abc" below adds exactly those three, so the list
  // just reaches it. The integer doesn't count towards the sum.
  std::vector<std::uint8_t> blob(KeptBindings::kLentValueBytes - 3);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 5);
  const std::string text = "abc";
  TessoraDbValueV1 large = value_of(TESSORADB_VALUE_BLOB_V1);
  large.data = blob.data();
  large.length = blob.size();
  TessoraDbValueV1 word = value_of(TESSORADB_VALUE_TEXT_V1);
  word.data = reinterpret_cast<const std::uint8_t*>(text.data());
  word.length = text.size();
  TessoraDbValueV1 number = value_of(TESSORADB_VALUE_INTEGER_V1);
  number.integer_value = 9;
  const std::vector<TessoraDbBindingV1> items = {positional_item(number), positional_item(large),
                                                 positional_item(word)};
  const TessoraDbBindingsV1 record = bindings_of(TESSORADB_BINDINGS_POSITIONAL_V1, items);
  const Bindings copies = parse_bindings(&record).value();
  {
    // The block ends this statement, and with it the loan, before the next one is looked at.
    KeptBindings kept;
    ASSERT_TRUE(kept.parse(&record).has_value());
    const runtime::SqliteBindings* lent = kept.bindings().as_lent();
    ASSERT_NE(lent, nullptr);
    // An equal address, not just equal content, proves that the blob is viewed in place. Index 1
    // is the blob's position in items.
    EXPECT_EQ(lent->as_positional()->at(1).as_blob()->data(), blob.data());
    EXPECT_EQ(kept.bindings().size(), items.size());
    EXPECT_EQ(kept.bindings().encode().value(), copies.encode().value());
    EXPECT_TRUE(kept.bindings() == copies);

    // One byte less, and the list is encoded as before.
    large.length = blob.size() - 1;
    const std::vector<TessoraDbBindingV1> shorter = {positional_item(number),
                                                     positional_item(large), positional_item(word)};
    const TessoraDbBindingsV1 shorter_record =
        bindings_of(TESSORADB_BINDINGS_POSITIONAL_V1, shorter);
    KeptBindings encoded;
    ASSERT_TRUE(encoded.parse(&shorter_record).has_value());
    EXPECT_NE(encoded.bindings().as_encoded(), nullptr);
  }
  // Nothing is parsed into this one, so a lent list seen here could only have come from the
  // statement before.
  KeptBindings next;
  EXPECT_EQ(next.bindings().as_lent(), nullptr);
}

// Sends each malformed record through both parsers, which have to refuse it with the same message.
TEST(ApplicationValueRecords, BindingsRefuseMalformedRecordsAndItems) {
  TessoraDbValueV1 value = value_of(1);
  TessoraDbValueV1 bad_kind = value_of(7);
  struct Row {
    const char* label;
    std::uint32_t kind;
    std::vector<TessoraDbBindingV1> items;
    // 24 is the size the parser accepts; one row passes 23 to be refused for that alone.
    std::uint32_t record_size;
    std::uint64_t count;  // 0: the items' count
    bool null_items;
    const char* refusal;
  };
  // Both helpers take the item by value and return the changed copy, so a row can spoil one field
  // in place.
  auto sized = [](TessoraDbBindingV1 item, std::uint32_t size) {
    item.size = size;
    return item;
  };
  auto reserved = [](TessoraDbBindingV1 item) {
    item.reserved = 1;
    return item;
  };
  // Two rows have null items with count 3, one of them also with the bad kind 9. Both expect the
  // message about the items, so that check has to come before the one on the kind. The wrong item
  // sizes are 71 and 73, one too small and one too large.
  const Row rows[] = {
      {"record size 23", 1, {}, 23, 0, false, "bindings has the wrong structure size"},
      {"items null with count 3",
       1,
       {},
       24,
       3,
       true,
       "binding items are null for a nonempty collection"},
      {"bad kind with null items reports the items",
       9,
       {},
       24,
       3,
       true,
       "binding items are null for a nonempty collection"},
      {"kind 0", 0, {positional_item(value)}, 24, 0, false, "bindings kind is invalid"},
      {"item size 71",
       1,
       {sized(positional_item(value), 71)},
       24,
       0,
       false,
       "binding has the wrong structure size"},
      {"named item size 73",
       2,
       {sized(named_item(":a", value), 73)},
       24,
       0,
       false,
       "binding has the wrong structure size"},
      {"positional reserved",
       1,
       {reserved(positional_item(value))},
       24,
       0,
       false,
       "positional binding has a name or nonzero reserved field"},
      {"named reserved",
       2,
       {reserved(named_item(":a", value))},
       24,
       0,
       false,
       "named binding reserved field must be zero"},
      {"named without a name",
       2,
       {positional_item(value)},
       24,
       0,
       false,
       "named binding name is empty"},
      {"named twice",
       2,
       {named_item(":a", value), named_item(":a", value)},
       24,
       0,
       false,
       "named binding :a is duplicated"},
      {"name not UTF-8",
       2,
       {named_item("\xC3", value)},
       24,
       0,
       false,
       "binding name is not valid UTF-8"},
      {"value refused unchanged",
       2,
       {named_item(":a", bad_kind)},
       24,
       0,
       false,
       "SQL value kind is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto bindings = bindings_of(row.kind, row.items);
    // The faults are put in after the builder has run, since it would otherwise fill in a correct
    // count and pointer from the vector.
    bindings.size = row.record_size;
    if (row.count != 0) bindings.count = row.count;
    if (row.null_items) bindings.items = nullptr;
    auto parsed = parse_bindings(&bindings);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, row.refusal);
    EXPECT_EQ(parsed.error().code, "invalid_argument");
    EXPECT_EQ(parsed.error().error_class, 0);
    // The same record is parsed a second time, so the first parse must leave it unchanged.
    KeptBindings kept;
    auto kept_parse = kept.parse(&bindings);
    ASSERT_FALSE(kept_parse);
    EXPECT_EQ(kept_parse.error().message, row.refusal);
  }
}

// A host's count used to size the value list before any item was read:
// 2^40 asked for terabytes and ended as a contained internal failure. Only
// the first item is read here, and it decides the outcome.
TEST(ApplicationValueRecords, AHugeCountDoesNotSizeAnAllocation) {
  // The item has to be one that is refused. With a valid one the parser would go on to a second
  // item, which this vector doesn't have, and read past its end.
  std::vector<TessoraDbBindingV1> items = {positional_item(value_of(7))};
  // The second count is the largest 64-bit number: multiplied by the size of an item it would
  // overflow, where 2^40 is merely too much to allocate.
  for (std::uint64_t count : {std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    auto bindings = bindings_of(1, items);
    bindings.count = count;
    auto parsed = parse_bindings(&bindings);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "SQL value kind is invalid");
    EXPECT_EQ(parsed.error().error_class, 0);
  }
}

}  // namespace
}  // namespace tessoradb::app::abi
