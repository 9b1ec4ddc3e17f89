// The conversions of a database's status, sync results and conflict
// resolutions into their records, without a database.
#include "app/abi/database_sync_records.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "app/abi/handle_registries.hpp"
#include "app/abi/string_lists.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::database_sync {
namespace {

// The array's order is the numbering: "manual" at index 0 must give 1 and "closed" at index 8 must
// give 9. Moving or inserting a name shifts every number after it, and callers of the C interface
// read those numbers.
TEST(DatabaseSyncRecords, EveryStateNameHasItsNumberAndNothingElseDoes) {
  const char* names[] = {"manual",  "unbound",  "scheduled", "synchronizing", "idle",
                         "backoff", "conflict", "failed",    "closed"};
  for (std::uint32_t i = 0; i < 9; ++i) {
    auto number = abi::sync_state_number(names[i]);
    ASSERT_TRUE(number) << names[i];
    EXPECT_EQ(*number, i + 1) << names[i];
  }
  // Near misses on purpose: a capital letter, a trailing space and a related word. The match is
  // exact, with no trimming or case folding.
  for (const char* unknown : {"", "Idle", "idle ", "closing"}) {
    auto number = abi::sync_state_number(unknown);
    ASSERT_FALSE(number) << unknown;
    EXPECT_EQ(number.error().message, "application returned an unknown sync state");
    EXPECT_EQ(number.error().code, "internal_failure");
    EXPECT_EQ(number.error().error_class, 3);
  }
  // The refusal carries over to the whole conversion: a state without a number yields no record,
  // not one with a made-up number.
  DatabaseStatus status;
  status.state = "paused";
  EXPECT_FALSE(abi::database_status_record(status));
}

// Reads the record by byte offset instead of by member name, so a field that moves or changes
// width fails here even though code using the names would still compile.
TEST(DatabaseSyncRecords, AStatusFillsEveryFieldInPlace) {
  DatabaseStatus status;
  status.state = "backoff";
  // Each number differs from the others, so two fields swapped in the conversion cannot pass
  // unnoticed.
  status.remaining_delay_ms = 750;
  status.pending_commit_count = 3;
  status.resident_piece_bytes = 65536 * 4;
  status.local_budget_bytes = 1 << 20;
  status.connection_count = 2;
  status.base_revision = Revision{};
  status.base_revision->fill(0x11);
  status.conflict_revision = Revision{};
  status.conflict_revision->fill(0x22);
  auto record = abi::database_status_record(status);
  ASSERT_TRUE(record);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&*record);
  // Copying the bytes out avoids reading through a pointer of the wrong type or alignment.
  auto u32_at = [&](std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
  };
  auto u64_at = [&](std::size_t offset) {
    std::uint64_t value;
    std::memcpy(&value, bytes + offset, 8);
    return value;
  };
  EXPECT_EQ(u32_at(0), 128u);
  EXPECT_EQ(u32_at(4), 1u);
  // First and last byte of the 32 that hold the base revision, offsets 8 to 39: a copy that is
  // shifted or cut short misses one of them.
  EXPECT_EQ(bytes[8], 0x11);
  EXPECT_EQ(bytes[39], 0x11);
  EXPECT_EQ(u64_at(40), 3u);
  EXPECT_EQ(u64_at(48), 65536u * 4);
  EXPECT_EQ(u64_at(56), 1u << 20);
  EXPECT_EQ(u64_at(64), 2u);
  // "backoff" is at index 5 in the name list of the first case, so its number is 6.
  EXPECT_EQ(u32_at(72), 6u);
  EXPECT_EQ(u32_at(76), 1u);
  EXPECT_EQ(u64_at(80), 750u);
  EXPECT_EQ(u32_at(88), 1u);
  EXPECT_EQ(u32_at(92), 0u);
  // The conflict revision fills offsets 96 to 127, which ends exactly at the 128 bytes expected at
  // offset 0.
  EXPECT_EQ(bytes[96], 0x22);
  EXPECT_EQ(bytes[127], 0x22);
}

// Gives the same cause to the conversion twice, once as the outcome inside a SyncResult and once
// as the call's own error, and expects a record only for the first.
TEST(DatabaseSyncRecords, AFailedOutcomeIsAResultWhileAFailedCallIsAFailure) {
  TessoraDBError cause{"bucket is unreachable", "temporarily_unavailable",
                       "Retry after storage is available.", 1};
  auto failed = abi::sync_call_record(SyncResult{SyncResult::Failed{cause}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->outcome, TESSORADB_SYNC_FAILED_V1);
  EXPECT_EQ(failed->has_revision, 0u);
  const ReportedError embedded = take_reported(failed->error);
  EXPECT_EQ(embedded.message, "bucket is unreachable");
  EXPECT_EQ(embedded.code, "temporarily_unavailable");
  EXPECT_EQ(embedded.hint, "Retry after storage is available.");
  // The record holds the class plus one: the cause's 1 becomes 2.
  EXPECT_EQ(embedded.error_class, 2u);
  EXPECT_EQ(tessoradb_sync_result_release_v1(&*failed), 0);

  // Here the cause comes back as it went in, class still 1, because it was never written into a
  // record.
  auto refused = abi::sync_call_record(std::unexpected(cause));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), cause);
}

TEST(DatabaseSyncRecords, AResolutionRegistersItsListsInOrderOrNoneAtAll) {
  ConflictResolution resolution;
  resolution.revision.fill(0x5a);
  // An empty list takes no handle and is written as 0, while the size and the revision are filled
  // in all the same.
  auto empty = abi::conflict_resolution_record(resolution);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 72u);
  EXPECT_EQ(empty->first_transaction_ids, 0u);
  EXPECT_EQ(empty->second_transaction_ids, 0u);
  EXPECT_EQ(empty->quarantined_transaction_ids, 0u);
  EXPECT_EQ(empty->third_transaction_ids, 0u);
  EXPECT_EQ(revision_of(empty->revision), resolution.revision);

  resolution.first_transaction_ids = {"f"};
  resolution.second_transaction_ids = {"s1", "s2"};
  resolution.quarantined_transaction_ids = {"q"};
  resolution.third_transaction_ids = {"t"};
  auto full = abi::conflict_resolution_record(resolution);
  ASSERT_TRUE(full);
  EXPECT_EQ(list_texts(full->first_transaction_ids), std::vector<std::string>{"f"});
  EXPECT_EQ(list_texts(full->second_transaction_ids), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(list_texts(full->quarantined_transaction_ids), std::vector<std::string>{"q"});
  EXPECT_EQ(list_texts(full->third_transaction_ids), std::vector<std::string>{"t"});
  // Handles come from a rising counter, so a smaller handle means an earlier registration.
  EXPECT_LT(full->first_transaction_ids, full->second_transaction_ids);
  EXPECT_LT(full->quarantined_transaction_ids, full->third_transaction_ids);
  EXPECT_EQ(tessoradb_conflict_resolution_release_v1(&*full), 0);

  // Room for two handles: the third list fails, and the two registered go.
  const std::uint64_t saved = abi::testing_hooks::next_handle();
  // The maximum itself is never handed out, so starting at max - 2 leaves max - 2 and max - 1. The
  // third list then finds the counter at its end.
  const std::uint64_t near_end = std::numeric_limits<std::uint64_t>::max() - 2;
  abi::testing_hooks::set_next_handle(near_end);
  auto exhausted = abi::conflict_resolution_record(resolution);
  // Put back before the first ASSERT, which would leave the test on failure. The counter belongs
  // to the whole process, so later cases would otherwise find it exhausted.
  abi::testing_hooks::set_next_handle(saved);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "string list handle space is exhausted");
  // The caller gets no record and so never learns these two handles. Had the conversion not
  // removed the lists itself, nobody could release them.
  EXPECT_FALSE(abi::lookup_string_list(near_end));
  EXPECT_FALSE(abi::lookup_string_list(near_end + 1));
}

}  // namespace
}  // namespace tessoradb::app::abi_test::database_sync
