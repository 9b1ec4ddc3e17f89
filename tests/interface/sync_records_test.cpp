// The sync result records: outcome fields per kind, and the rebase details
// read back field by field so counts and bytes must agree with the record.
#include "interface/sync_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "interface/lib/buffers.hpp"
#include "interface/sync_registries.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace sync_records_test {

using runtime::Digest;
using runtime::ErrorKind;

// The same seed gives the same digest, so expected values are recomputed from short names instead
// of being stored.
Digest digest(std::string_view seed) { return Digest::of(seed); }

// An absent digest is expected as 32 zero bytes, the way the record represents it; the record's
// has_ flags tell that apart from a real value.
bool digest_is(const std::uint8_t (&field)[32], const std::optional<Digest>& expected) {
  std::array<std::uint8_t, 32> zero{};
  const auto bytes = expected ? expected->bytes() : zero;
  return std::equal(bytes.begin(), bytes.end(), field);
}

// Copies by length, without relying on a terminator, so the text stays valid after the buffer is
// released.
std::string buffer_text(const TessoraDbRuntimeBufferV1& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

TEST(SyncOutcomeRecord, FillsEachKindAndLeavesTheOthersFieldsZero) {
  // No base revision, as for a first publication. The epoch 7, the token 11 and the three ids
  // below are all different, so fields filled from the wrong source would show.
  runtime::PublishedSync first{digest("id"), std::nullopt, digest("rev"), {}, 7, nullptr};
  for (const char* id : {"t1", "t2", "t3"}) {
    first.transaction_ids.push_back(*runtime::TransactionId::parse(std::string_view(id)));
  }
  auto published = abi_outcome(11, first);
  TDB_ASSERT_OK(published);
  EXPECT_EQ(published->size, 216u);
  EXPECT_EQ(published->version, 1u);
  EXPECT_EQ(published->kind, 1u);
  EXPECT_EQ(published->outcome, 11u);
  EXPECT_TRUE(digest_is(published->identifier, digest("id")));
  EXPECT_EQ(published->has_base_revision, 0u);  // a first publication
  EXPECT_TRUE(digest_is(published->base_revision, std::nullopt));
  EXPECT_TRUE(digest_is(published->revision, digest("rev")));
  EXPECT_EQ(published->head_epoch, 7u);
  EXPECT_EQ(published->transaction_count, 3u);
  // One check for two flags: the sum is 0 only when both are.
  EXPECT_EQ(published->has_remote_revision + published->has_remote_epoch, 0u);
  EXPECT_TRUE(digest_is(published->remote_revision, std::nullopt));
  // A published outcome owns no reason buffer, so there is nothing to release in this half of the
  // test.
  EXPECT_EQ(published->reason.token, 0u);
  EXPECT_EQ(published->reason.data, nullptr);

  struct Row {
    const char* name;
    std::optional<Digest> remote;
    std::optional<std::uint64_t> epoch;
  };
  // The remote revision and epoch are optional, so a conflict is checked once with both and once
  // with neither.
  for (const Row& row : {Row{"remote head seen", digest("remote"), 4},
                         Row{"no remote head", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(row.name);
    runtime::SyncConflict lost{digest("id"), digest("base"), row.remote, row.epoch, "head moved"};
    auto conflict = abi_outcome(12, lost);
    TDB_ASSERT_OK(conflict);
    EXPECT_EQ(conflict->kind, 2u);
    EXPECT_EQ(conflict->outcome, 12u);
    EXPECT_TRUE(digest_is(conflict->identifier, digest("id")));
    EXPECT_EQ(conflict->has_base_revision, 1u);
    EXPECT_TRUE(digest_is(conflict->base_revision, digest("base")));
    EXPECT_EQ(conflict->has_remote_revision, row.remote ? 1u : 0u);
    EXPECT_EQ(conflict->has_remote_epoch, row.epoch ? 1u : 0u);
    EXPECT_TRUE(digest_is(conflict->remote_revision, row.remote));
    // A missing epoch is written as 0, which only has_remote_epoch distinguishes from a real epoch
    // of 0.
    EXPECT_EQ(conflict->remote_epoch, row.epoch.value_or(0));
    EXPECT_TRUE(digest_is(conflict->revision, std::nullopt));
    EXPECT_EQ(conflict->head_epoch + conflict->transaction_count, 0u);
    EXPECT_EQ(buffer_text(conflict->reason), "head moved");
    // Each conflict record comes with its own reason buffer, released here once per row and only
    // after its text has been read.
    TDB_ASSERT_OK(release_buffer(conflict->reason.token));
  }

  // With no outcome the record still carries its size and version, and everything else is zero.
  auto none = sync_operation_output(0, std::nullopt);
  TDB_ASSERT_OK(none);
  TessoraDbRuntimeSyncOutcomeV1 expected{};
  expected.size = 216;
  expected.version = 1;
  // Compares the whole record bytewise, so a stray value in any field fails, including fields not
  // named here.
  EXPECT_EQ(std::memcmp(&*none, &expected, sizeof expected), 0);
}

// Reads the details back as a host would.
class DetailsReader {
 public:
  // Borrows the bytes, so the details buffer must not be released while the reader is in use.
  explicit DetailsReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::string magic() {
    auto field = take(4);
    return std::string(field.begin(), field.end());
  }
  // Big-endian and at most eight bytes wide: the two bytes 01 02 give 258.
  std::uint64_t number(int width) {
    auto field = take(width);
    std::uint64_t value = 0;
    for (auto byte : field) value = (value << 8) | byte;
    return value;
  }
  std::string string() {
    auto length = number(8);
    auto field = take(length);
    return std::string(field.begin(), field.end());
  }
  // The count comes first and sizes the vector, then each element is read in place.
  std::vector<std::string> strings() {
    std::vector<std::string> values(number(8));
    for (auto& value : values) value = string();
    return values;
  }
  // True only when every byte was consumed, which catches trailing data that the field checks
  // would miss.
  bool done() const { return position_ == bytes_.size(); }

 private:
  // Throws on a short buffer, so a truncated encoding ends the test at the first missing field
  // instead of comparing made-up values.
  std::span<const std::uint8_t> take(std::size_t count) {
    if (position_ + count > bytes_.size()) throw std::runtime_error("details end early");
    auto field = bytes_.subspan(position_, count);
    position_ += count;
    return field;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// The parameters are non-empty so that the test can tell whether they survive the encoding.
runtime::Recipe legacy_recipe(std::string id, std::string sql) {
  return *runtime::Recipe::create(std::move(id), {{std::move(sql), {1, 2, 3}}});
}

// Has one statement outcome for its one statement. A recipe of this kind is what moves the details
// to "SVQ2".
runtime::Recipe checked_recipe(std::string id) {
  return *runtime::Recipe::checked(std::move(id), {{"INSERT INTO t VALUES (1)", {}}},
                                   {runtime::StatementOutcome::physical_commit()}, std::nullopt);
}

TEST(RebaseResultRecord, DetailsCarryTheListsAndRecordsTheCountsName) {
  struct Row {
    const char* name;
    bool with_checked;
    const char* magic;
  };
  // Only q2 changes between the rows; q1 is a legacy recipe in both. The second row therefore
  // shows that the format is chosen for the whole buffer, not record by record.
  for (const Row& row : {Row{"legacy recipes only", false, "SVQ1"},
                         Row{"one checked recipe switches every record", true, "SVQ2"}}) {
    SCOPED_TRACE(row.name);
    runtime::RebaseResult result{{}, {}, {}, {}, digest("base"), true};
    result.already_published = {"r1", "r2"};
    result.replayed = {"l1"};
    // The two records cover both shapes: q1 has a negative error code and a message, q2 has no
    // code and an empty message.
    result.quarantined.push_back({legacy_recipe("q1", "INSERT INTO t VALUES (9)"), "constraint",
                                  "UNIQUE failed", -19, 3});
    result.quarantined.push_back({row.with_checked ? checked_recipe("q2")
                                                   : legacy_recipe("q2", "DELETE FROM t"),
                                  "other", "", std::nullopt, 4});
    result.pending = {"p1", "p2", "p3"};

    auto record = abi_rebase_result(result);
    TDB_ASSERT_OK(record);
    EXPECT_EQ(record->size, 104u);
    EXPECT_EQ(record->connections_reset, 1u);
    EXPECT_TRUE(digest_is(record->revision, digest("base")));
    EXPECT_EQ(record->remote_transaction_count, 2u);
    EXPECT_EQ(record->replayed_transaction_count, 1u);
    EXPECT_EQ(record->quarantined_count, 2u);
    EXPECT_EQ(record->extra_transaction_count, 3u);
    ASSERT_NE(record->details.token, 0u);

    DetailsReader in({record->details.data, record->details.length});
    EXPECT_EQ(in.magic(), row.magic);
    EXPECT_EQ(in.strings(), result.already_published);
    EXPECT_EQ(in.strings(), result.replayed);
    // An assertion, because the loop below reads exactly as many records as the source has and a
    // wrong count would misread all that follows.
    ASSERT_EQ(in.number(8), record->quarantined_count);
    for (const auto& quarantined : result.quarantined) {
      EXPECT_EQ(in.number(8), quarantined.sequence);
      EXPECT_EQ(in.number(1), quarantined.error_code ? 1u : 0u);
      // The code travels as 32 bits of two's complement: -19 is written as 4294967277 and the cast
      // turns it back. Without a code the four bytes are still there and hold 0.
      EXPECT_EQ(static_cast<std::int32_t>(in.number(4)), quarantined.error_code.value_or(0));
      EXPECT_EQ(in.string(), quarantined.error_name);
      EXPECT_EQ(in.string(), quarantined.error_message);
      EXPECT_EQ(in.string(), quarantined.transaction_id());
      ASSERT_EQ(in.number(8), quarantined.recipe.statements().size());
      for (const auto& statement : quarantined.recipe.statements()) {
        EXPECT_EQ(in.string(), statement.sql);
        // Parameters have the same length-prefixed form as text, so string() can read them; the
        // bytes are then compared as numbers.
        const std::string params = in.string();
        EXPECT_EQ(std::vector<std::uint8_t>(params.begin(), params.end()), statement.params);
      }
      // In "SVQ2" the legacy q1 carries an encoded recipe as well, so this runs for both records.
      if (row.with_checked) {
        const std::string encoded = in.string();
        auto decoded = runtime::wire_records::decode_recipes(std::span(
            reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
        TDB_ASSERT_OK(decoded);
        // Each record encodes a list holding just its own recipe, which must decode to an equal
        // value.
        ASSERT_EQ(decoded->size(), 1u);
        EXPECT_EQ(decoded->front(), quarantined.recipe);
      }
    }
    EXPECT_EQ(in.strings(), result.pending);
    // Together with the reads above this accounts for every byte of the buffer.
    EXPECT_TRUE(in.done());
    TDB_ASSERT_OK(release_buffer(record->details.token));
  }
}

TEST(SyncRegistries, TokensOfOneKindAreRefusedAsAnother) {
  runtime::SyncConflict lost{digest("id"), std::nullopt, std::nullopt, std::nullopt, "lost"};
  // The 5 is the owning session's handle, stored beside the outcome and read back below.
  auto outcome = insert_outcome(5, lost);
  TDB_ASSERT_OK(outcome);
  auto held = lookup_outcome(*outcome);
  TDB_ASSERT_OK(held);
  EXPECT_EQ((*held)->session, 5u);
  EXPECT_EQ(std::get<runtime::SyncConflict>((*held)->outcome), lost);

  // One live outcome token is tried on the other three registries. Each must refuse it as unknown,
  // so a token passed to the wrong call cannot reach another kind's object.
  TDB_ASSERT_ERROR(lookup_prepared(*outcome), ErrorKind::ContractViolation,
                   "prepared-sync token is invalid or released");
  TDB_ASSERT_ERROR(lookup_sync_operation(*outcome), ErrorKind::ContractViolation,
                   "sync-operation handle is invalid or released");
  TDB_ASSERT_ERROR(lookup_rebase(*outcome), ErrorKind::ContractViolation,
                   "prepared-rebase token is invalid or released");
  // Zero gets a message of its own, so an unset token can be told from a stale one.
  TDB_ASSERT_ERROR(lookup_outcome(0), ErrorKind::ContractViolation,
                   "sync-outcome token must be nonzero");
  TDB_ASSERT_ERROR(lookup_prepared(0), ErrorKind::ContractViolation,
                   "prepared-sync token must be nonzero");
  TDB_ASSERT_ERROR(lookup_sync_operation(0), ErrorKind::ContractViolation,
                   "sync-operation handle must be nonzero");
  TDB_ASSERT_OK(sync_outcomes().remove(*outcome));
  // The token is refused although held still refers to the entry: registration decides, not the
  // lifetime of the object.
  TDB_ASSERT_ERROR(lookup_outcome(*outcome), ErrorKind::ContractViolation,
                   "sync-outcome token is invalid or released");
}

}  // namespace sync_records_test
}  // namespace tessoradb::interface
