// The client's readers of the sync details buffers: rebase details
// ("SVQ1"/"SVQ2") and pull details ("SVA1"), strict about every count,
// flag and trailing byte, and able to read what the runtime writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/integrator/detail_reader.hpp"
#include "app/integrator/pull_details.hpp"
#include "app/integrator/rebase_details.hpp"
#include "interface/sync_records.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::app::integrator {
namespace sync_details_test {

using Bytes = std::vector<std::uint8_t>;

// Writes details the way the runtime lays them out.
class DetailWriter {
 public:
  // Appends the characters with no length before them, which is the difference from text(). Each
  // appender returns the writer so that a whole layout can be written as one chain in buffer
  // order.
  DetailWriter& magic(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  DetailWriter& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  DetailWriter& u32(std::uint32_t value) {
    // Most significant byte first: the shifts 24, 16, 8 and 0 store 0x01020304 as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(value >> shift));
    return *this;
  }
  DetailWriter& u64(std::uint64_t value) {
    // The same order over eight bytes, so a count of 5 becomes seven zero bytes and then 05.
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(value >> shift));
    return *this;
  }
  DetailWriter& text(std::string_view value) {
    // The prefix counts bytes, not characters, and takes eight bytes itself: "t1" occupies 10
    // bytes.
    u64(value.size());
    return magic(value);
  }
  DetailWriter& texts(std::vector<std::string_view> values) {
    // The number of entries comes first, then each entry with its own length. The list "b", "c"
    // takes 8 + 9 + 9 = 26 bytes.
    u64(values.size());
    for (auto value : values) text(value);
    return *this;
  }
  // One quarantine record with a single statement.
  DetailWriter& quarantine(std::uint64_t sequence, std::uint8_t has_code, std::int32_t code,
                           std::string_view transaction) {
    // The caller must write the number of quarantine records before calling this. The code is
    // written even when has_code is 0, which keeps the field at a fixed width. The cast keeps the
    // bit pattern, so -19 is stored as FF FF FF ED.
    u64(sequence).u8(has_code).u32(static_cast<std::uint32_t>(code));
    text("constraint").text("UNIQUE failed").text(transaction);
    u64(1).text("INSERT INTO t VALUES (?)").text("\x01\x02");
    return *this;
  }
  // Returns a copy, because the chains above a call usually start from a temporary writer that is
  // gone at the end of the expression.
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The arguments follow the order of the lists in the details: list 1, list 2, quarantine, list 3.
// The revision and the reset flag stay zero until a test sets them.
TessoraDbRuntimeRebaseResultV1 rebase_record(std::uint64_t first, std::uint64_t second,
                                             std::uint64_t quarantined, std::uint64_t third) {
  TessoraDbRuntimeRebaseResultV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.remote_transaction_count = first;
  record.replayed_transaction_count = second;
  record.quarantined_count = quarantined;
  record.extra_transaction_count = third;
  return record;
}

Bytes empty_svq1() {
  // Four bytes of magic and four counts of eight bytes make 36.
  return DetailWriter().magic("SVQ1").u64(0).u64(0).u64(0).u64(0).bytes();
}

TEST(RebaseDetails, EmptyDetailsAreThirtySixBytesAndDecodeToEmptyLists) {
  const Bytes details = empty_svq1();
  ASSERT_EQ(details.size(), 36u);
  auto record = rebase_record(0, 0, 0, 0);
  // The revision travels in the fixed record and not in the details, so this marker byte shows
  // that it is carried over into the result.
  record.revision[0] = 0xAB;
  auto result = rebase_result_from_raw(record, details);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->first_transaction_ids.empty());
  EXPECT_TRUE(result->second_transaction_ids.empty());
  EXPECT_TRUE(result->quarantined.empty());
  EXPECT_TRUE(result->third_transaction_ids.empty());
  EXPECT_EQ(result->revision[0], 0xAB);
  EXPECT_FALSE(result->connection_reset);
}

TEST(RebaseDetails, RefusesWhatTheRuntimeNeverWrites) {
  Bytes trailing = empty_svq1();
  trailing.push_back(0);
  // Announces one quarantine record and then ends, so zero bytes remain for it.
  Bytes truncated_quarantine = DetailWriter().magic("SVQ1").u64(0).u64(0).u64(1).bytes();
  // One quarantine record needs 45 bytes; 44 are left after its count.
  Bytes short_quarantine = DetailWriter().magic("SVQ1").u64(0).u64(0).u64(1).bytes();
  // The minimum of 45 is 8 for the sequence, 1 for the flag, 4 for the code, 3 × 8 for three empty
  // texts and 8 for the statement count.
  short_quarantine.resize(short_quarantine.size() + 44, 0);
  // The rest of the layout is complete and well formed, so the flag value 2 is the only thing to
  // refuse.
  Bytes flag_two =
      DetailWriter().magic("SVQ1").u64(0).u64(0).u64(1).quarantine(1, 2, 0, "t1").u64(0).bytes();
  // The count is 2^64-1 with nothing after it. Multiplying it by an entry size would wrap around,
  // so a bounds check must not rely on that product.
  Bytes huge_string_list = DetailWriter().magic("SVQ1").u64(~0ULL).bytes();
  // The list count of 1 passes, since the eight bytes of a text's length do follow. It is that
  // length which runs past the end, hence the truncation message and not the one about the list
  // count.
  Bytes text_past_end = DetailWriter().magic("SVQ1").u64(1).u64(~0ULL).bytes();
  // The byte FF never occurs in UTF-8. The length and the remaining counts are valid, so the
  // refusal is about the encoding alone.
  Bytes not_utf8 = DetailWriter().magic("SVQ1").u64(1).text("\xff").u64(0).u64(0).u64(0).bytes();
  Bytes statements_over = DetailWriter()
                              .magic("SVQ1")
                              .u64(0)
                              .u64(0)
                              .u64(1)
                              .u64(1)
                              .u8(0)
                              .u32(0)
                              .text("n")
                              .text("m")
                              .text("t")
                              .u64(5)
                              .bytes();
  // A statement needs at least 16 bytes, for the lengths of its SQL and its parameters. The 8 + 64
  // = 72 bytes added here have room for 72 / 16 = 4 statements, one fewer than the 5 announced;
  // the extra 8 would be the count of list 3.
  statements_over.resize(statements_over.size() + 8 + 16 * 4, 0);

  struct Row {
    const char* name;
    Bytes details;
    const char* message;
  };
  // Three bytes count as truncated and not as a wrong magic, since there are too few to compare.
  // The pull magic is refused even though the counts after it would suit a rebase.
  const Row rows[] = {
      {"three bytes", {'S', 'V', 'Q'}, "encoded rebase details are truncated"},
      {"other magic", DetailWriter().magic("SVA1").u64(0).u64(0).u64(0).u64(0).bytes(),
       "encoded rebase details have invalid magic"},
      {"one extra byte", trailing, "encoded rebase details have trailing bytes"},
      {"no list 3", DetailWriter().magic("SVQ1").u64(0).u64(0).u64(0).bytes(),
       "encoded rebase details are truncated"},
      {"quarantine count without room", truncated_quarantine,
       "encoded rebase quarantine count exceeds its remaining bytes"},
      {"quarantine count one byte short", short_quarantine,
       "encoded rebase quarantine count exceeds its remaining bytes"},
      {"error-code flag 2", flag_two, "encoded rebase error-code flag is invalid"},
      {"string list of 2^64-1", huge_string_list,
       "encoded rebase string-list count exceeds its remaining bytes"},
      {"text longer than the buffer", text_past_end, "encoded rebase details are truncated"},
      {"text not UTF-8", not_utf8, "encoded rebase string is not UTF-8"},
      {"statement count over remaining/16", statements_over,
       "encoded rebase recipe-statement count exceeds its remaining bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_rebase_details(row.details);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, row.message);
    // The code is the same for each row, so only the message tells these refusals apart.
    EXPECT_EQ(decoded.error().code, 18);
    EXPECT_EQ(decoded.error().sqlite_primary_code, 0);
  }
}

TEST(RebaseDetails, RecordCountsAndResetFlagMustAgree) {
  // Holds 1, 2, 1 and 1 entries, the counts of the "matching" row. List 2 is longer than list 1,
  // so swapping their counts would be noticed.
  const Bytes details = DetailWriter()
                            .magic("SVQ1")
                            .texts({"a"})
                            .texts({"b", "c"})
                            .u64(1)
                            .quarantine(7, 1, -19, "q")
                            .texts({"d"})
                            .bytes();
  struct Row {
    const char* name;
    TessoraDbRuntimeRebaseResultV1 record;
    const char* message;  // null: accepted
  };
  auto reset_two = rebase_record(1, 2, 1, 1);
  // The counts agree with the details, which leaves the reset flag as the only ground for refusal.
  reset_two.connections_reset = 2;
  auto reset_one = rebase_record(1, 2, 1, 1);
  reset_one.connections_reset = 1;
  // Each row marked "off" changes one count by one, so every one of the four comparisons is needed
  // for the test to pass.
  const Row rows[] = {
      {"matching", rebase_record(1, 2, 1, 1), nullptr},
      {"reset 1", reset_one, nullptr},
      {"list 1 off", rebase_record(0, 2, 1, 1),
       "encoded rebase details disagree with result counts"},
      {"list 2 off", rebase_record(1, 1, 1, 1),
       "encoded rebase details disagree with result counts"},
      {"quarantine off", rebase_record(1, 2, 2, 1),
       "encoded rebase details disagree with result counts"},
      {"list 3 off", rebase_record(1, 2, 1, 2),
       "encoded rebase details disagree with result counts"},
      {"reset 2", reset_two, "encoded rebase connection-reset flag is invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = rebase_result_from_raw(row.record, details);
    if (row.message == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->connection_reset, row.record.connections_reset == 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, row.message);
    }
  }
  // The list 3 count of 1 against the empty details.
  auto empty = rebase_result_from_raw(rebase_record(0, 0, 0, 1), empty_svq1());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "encoded rebase details disagree with result counts");
}

// The result of create is dereferenced unchecked, so the statement must remain one that it
// accepts. The same holds for the checked recipe below.
runtime::Recipe plain_recipe(std::string id) {
  return *runtime::Recipe::create(std::move(id), {{"INSERT INTO t VALUES (?)", {1, 2, 3}}});
}

runtime::Recipe checked_recipe(std::string id) {
  // One outcome is listed for the one statement; keep the two lists in step when adding to either.
  return *runtime::Recipe::checked(std::move(id), {{"INSERT INTO t VALUES (1)", {}}},
                                   {runtime::StatementOutcome::physical_commit()}, std::nullopt);
}

// What the runtime's own encoder writes reads back field for field; "SVQ2"
// carries the encoded recipe in every record, "SVQ1" in none.
TEST(RebaseDetails, ReadsWhatTheRuntimeWrites) {
  for (const bool with_checked : {false, true}) {
    SCOPED_TRACE(with_checked ? "SVQ2" : "SVQ1");
    runtime::RebaseResult written{{}, {}, {}, {}, runtime::Digest::of("base"), true};
    written.already_published = {"r1", "r2"};
    written.replayed = {"l1"};
    written.quarantined.push_back({plain_recipe("q1"), "constraint", "UNIQUE failed", -19, 3});
    // A single checked recipe is enough to select "SVQ2" for the whole buffer, although q1 stays
    // plain. The missing error code also covers a record whose code flag is 0.
    written.quarantined.push_back(
        {with_checked ? checked_recipe("q2") : plain_recipe("q2"), "other", "", std::nullopt, 4});
    written.pending = {"p1"};
    auto bytes = interface::encode_rebase_details(written);
    ASSERT_TRUE(bytes.has_value());

    auto read = decode_rebase_details(*bytes);
    ASSERT_TRUE(read) << read.error().message;
    // The client numbers its lists by their place in the buffer: first is already_published,
    // second is replayed and third is pending. The quarantine records lie between second and
    // third.
    EXPECT_EQ(read->first_transaction_ids, written.already_published);
    EXPECT_EQ(read->second_transaction_ids, written.replayed);
    EXPECT_EQ(read->third_transaction_ids, written.pending);
    // Must stop the test on failure, since the loop below indexes both records.
    ASSERT_EQ(read->quarantined.size(), 2u);
    for (std::size_t index = 0; index < 2; ++index) {
      const auto& out = read->quarantined[index];
      const auto& in = written.quarantined[index];
      EXPECT_EQ(out.transaction_id, in.transaction_id());
      EXPECT_EQ(out.error_name, in.error_name);
      EXPECT_EQ(out.error_message, in.error_message);
      EXPECT_EQ(out.error_code, in.error_code);
      EXPECT_EQ(out.sequence, in.sequence);
      ASSERT_EQ(out.statements.size(), in.recipe.statements().size());
      EXPECT_EQ(out.statements[0].sql, in.recipe.statements()[0].sql);
      EXPECT_EQ(out.statements[0].params, in.recipe.statements()[0].params);
      // Expected of both records in the checked pass, so the plain q1 must bring its encoded
      // recipe as well.
      EXPECT_EQ(out.recipe.has_value(), with_checked);
      if (with_checked) {
        auto recipes = runtime::wire_records::decode_recipes(*out.recipe);
        // The recipe bytes form a list, here of one entry, that the runtime's own decoder reads.
        // Comparing whole recipes covers more than the SQL and parameters checked above.
        ASSERT_TRUE(recipes.has_value());
        ASSERT_EQ(recipes->size(), 1u);
        EXPECT_EQ(recipes->front(), in.recipe);
      }
    }
  }
}

// The two counts belong to the first and second list of the pull details. All other fields stay
// zero.
TessoraDbRuntimeAutoSyncStatusV1 pull_record(std::uint32_t outcome, std::uint64_t first,
                                             std::uint64_t second) {
  TessoraDbRuntimeAutoSyncStatusV1 record{};
  record.last_outcome = outcome;
  record.replayed_count = first;
  record.quarantined_count = second;
  return record;
}

TEST(PullDetails, ReadStrictlyAfterAPullAndAbsentOtherwise) {
  const Bytes empty_lists = DetailWriter().magic("SVA1").u64(0).u64(0).bytes();
  // Four bytes of magic and two counts of eight bytes.
  ASSERT_EQ(empty_lists.size(), 20u);
  const Bytes one_each = DetailWriter().magic("SVA1").texts({"t1"}).texts({"t2"}).bytes();
  Bytes trailing = empty_lists;
  trailing.push_back(1);
  struct Row {
    const char* name;
    TessoraDbRuntimeAutoSyncStatusV1 record;
    Bytes details;
    const char* message;  // null: accepted
  };
  // With outcome 3 the details are required and must match both counts. With outcome 2 the buffer
  // must be empty and the quarantined count zero: even the 20 bytes that hold two empty lists are
  // refused. Truncation and list-count refusals have the same wording as for rebase details, while
  // those for magic and trailing bytes speak of pull details.
  const Row rows[] = {
      {"pulled nothing", pull_record(3, 0, 0), empty_lists, nullptr},
      {"pulled one and quarantined one", pull_record(3, 1, 1), one_each, nullptr},
      {"count 1 against an empty list", pull_record(3, 1, 0), empty_lists,
       "tessoradb Runtime returned pull details that contradict its counts"},
      {"rebase magic", pull_record(3, 0, 0), DetailWriter().magic("SVQ1").u64(0).u64(0).bytes(),
       "encoded pull details have invalid magic"},
      {"trailing byte", pull_record(3, 0, 0), trailing, "encoded pull details have trailing bytes"},
      {"pulled without details", pull_record(3, 0, 0), {}, "encoded rebase details are truncated"},
      {"list count past the end", pull_record(3, 0, 0), DetailWriter().magic("SVA1").u64(3).bytes(),
       "encoded rebase string-list count exceeds its remaining bytes"},
      {"published without details", pull_record(2, 0, 0), {}, nullptr},
      {"published with details", pull_record(2, 0, 0), empty_lists,
       "tessoradb Runtime returned pull details without a pull"},
      {"published with a count",
       pull_record(2, 0, 1),
       {},
       "tessoradb Runtime returned pull details without a pull"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pulled = decode_pull_details(row.record, row.details);
    if (row.message == nullptr) {
      ASSERT_TRUE(pulled) << pulled.error().message;
      // Also holds for the publish that is accepted without details: both lists are then empty and
      // both counts are 0.
      EXPECT_EQ(pulled->first.size(), row.record.replayed_count);
      EXPECT_EQ(pulled->second.size(), row.record.quarantined_count);
    } else {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error().message, row.message);
    }
  }
  // The loop compares sizes only, and both lists have one entry, so it would miss a swap. The ids
  // t1 and t2 show which list is which.
  auto read = decode_pull_details(pull_record(3, 1, 1), one_each);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, std::vector<std::string>{"t1"});
  EXPECT_EQ(read->second, std::vector<std::string>{"t2"});
}

}  // namespace sync_details_test
}  // namespace tessoradb::app::integrator
