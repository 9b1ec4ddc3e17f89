/*
 * Feeds hand-built runtime records and bare flag words to the client's status decoders, then
 * checks the decoded fields or the exact refusal text. Within a test one record is often changed
 * step by step, so an expectation depends on the assignments made before it. Flag words are mostly
 * strict: 0 and 1 are accepted and a larger value is an error. The exceptions are the last-insert
 * read after a mutation and the presence words of the branch status, where a nonzero value counts
 * as present.
 */
#include "app/integrator/status_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessoradb::app::integrator::status_records_test {
namespace {

std::string message_of(const Error& error) {
  return error.message;
}

TEST(StatusRecordDecoding, LastInsertIsStrictAloneAndLenientAfterAMutation) {
  struct Case {
    std::uint32_t flag;
    std::optional<std::int64_t> strict;  // absent: refused
    // Tells apart the two rows in which no strict id is expected: flag 0 decodes without error to
    // an empty optional, while flag 2 is an error.
    bool strict_refused;
    std::optional<std::int64_t> lenient;
  };
  const Case cases[] = {
      {0, std::nullopt, false, std::nullopt},
      {1, 42, false, 42},
      {2, std::nullopt, true, 42},
      {0xFFFF'FFFF, std::nullopt, true, 42},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.flag);
    // The result wraps an optional, so there are two levels to check: has_value() says whether the
    // flag was accepted, and *strict is the id or nothing. Flag 1 gives 42 and flag 0 gives
    // nullopt.
    auto strict = decode_last_insert(row.flag, 42);
    if (row.strict_refused) {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(message_of(strict.error()),
                "tessoradb Runtime returned an invalid last-insert flag");
    } else {
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(*strict, row.strict);
    }
    // Runs for the refused rows too: flag 2 fails the strict decoder above and still yields 42
    // here.
    EXPECT_EQ(decode_mutation_last_insert(row.flag, 42), row.lenient);
  }
}

TEST(StatusRecordDecoding, PrefetchStatus) {
  // The braces zero each field, so present is 0 for the first decode and the state of 200 goes
  // unchallenged.
  TessoraDbRuntimePrefetchStatusV1 record{};
  record.size = sizeof record;
  record.version = 1;
  record.limit = 5;
  record.limit_decreases = 9;

  // Disabled: absent, whatever else the record holds.
  record.state = 200;
  auto absent = decode_prefetch_status(record);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  record.present = 1;
  // The highest state accepted; 9 below is the first one refused.
  record.state = 8;
  auto closed = decode_prefetch_status(record);
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(closed->has_value());
  EXPECT_EQ((*closed)->background_state, 8u);
  // The unequal values 5 and 9 pin the slots: limit is copied to slot 0 and limit_decreases to
  // slot 21.
  EXPECT_EQ((*closed)->counters[0], 5u);
  EXPECT_EQ((*closed)->counters[21], 9u);

  record.state = 9;
  auto beyond = decode_prefetch_status(record);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(message_of(beyond.error()),
            "tessoradb Runtime returned an invalid prefetch background state");

  // The state returns to a valid value so that only the flag is left to refuse.
  record.state = 0;
  record.present = 2;
  auto bad_flag = decode_prefetch_status(record);
  ASSERT_FALSE(bad_flag.has_value());
  EXPECT_EQ(message_of(bad_flag.error()),
            "tessoradb Runtime returned an invalid prefetch enabled flag");
}

TEST(StatusRecordDecoding, CheckpointStatus) {
  TessoraDbRuntimeCheckpointStatusV1 record{};
  record.size = sizeof record;
  record.version = 1;
  record.soft_checkpoint_due = 7;  // not read while unavailable
  auto absent = decode_checkpoint_status(record);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  record.available = 1;
  record.soft_checkpoint_due = 1;
  record.wal_bytes = 4096;
  record.reclaimed_byte_count = 77;
  auto present = decode_checkpoint_status(record);
  ASSERT_TRUE(present.has_value());
  ASSERT_TRUE(present->has_value());
  EXPECT_TRUE((*present)->soft_checkpoint_due);
  EXPECT_FALSE((*present)->soft_checkpoint_queued);
  EXPECT_EQ((*present)->wal_bytes, 4096u);
  EXPECT_EQ((*present)->reclaimed_byte_count, 77u);

  record.soft_checkpoint_queued = 2;
  auto bad_flag = decode_checkpoint_status(record);
  ASSERT_FALSE(bad_flag.has_value());
  EXPECT_EQ(message_of(bad_flag.error()),
            "tessoradb Runtime returned an invalid checkpoint status flag");

  // With the queued flag valid again, the refusal can come only from the availability value 3.
  record.soft_checkpoint_queued = 0;
  record.available = 3;
  auto bad_availability = decode_checkpoint_status(record);
  ASSERT_FALSE(bad_availability.has_value());
  EXPECT_EQ(message_of(bad_availability.error()),
            "tessoradb Runtime returned an invalid checkpoint availability flag");
}

TEST(StatusRecordDecoding, SessionStatusFlagsAreStrict) {
  struct Case {
    std::uint32_t open, exact, closed, reserved;
    bool accepted;
  };
  // The accepted rows use both 0 and 1 for open, exact and closed. Each refused row spoils a
  // single field: a flag of 2, or a reserved word that is not 0.
  const Case cases[] = {
      {1, 0, 0, 0, true},  {0, 1, 1, 0, true},  {2, 0, 0, 0, false},
      {1, 2, 0, 0, false}, {1, 0, 2, 0, false}, {1, 0, 0, 1, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(testing::Message() << row.open << row.exact << row.closed << row.reserved);
    // Filled by position, so the values must follow the member order of the record: size, version
    // 1, then the four words of the row.
    TessoraDbRuntimeSessionStatusV1 record{sizeof record, 1,          row.open,
                                           row.exact,     row.closed, row.reserved};
    auto decoded = decode_session_status(record);
    if (row.accepted) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, (SessionStatusFlags{row.open == 1, row.exact == 1, row.closed == 1}));
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(message_of(decoded.error()),
                "tessoradb Runtime returned an invalid session status");
    }
  }
}

TEST(StatusRecordDecoding, BranchStatusReadsPresenceAsNonzero) {
  TessoraDbRuntimeBranchStatusV1 record{};
  record.size = sizeof record;
  record.version = 1;
  record.engine_profile = 1;
  record.piece_count = 3;
  record.pending_commit_count = 2;
  record.local_budget_bytes = 1024;
  record.replay_queue_length = 99;  // not part of the client's status
  // Presence is a test against zero here, so 5 is as good as 1, unlike the strict flags above.
  record.base_revision_present = 5;
  record.base_revision[0] = 0xAB;
  record.frozen_prefix_identifier[31] = 0xCD;  // absent: its bytes are not read

  BranchStatus decoded = decode_branch_status(record);
  EXPECT_EQ(decoded.piece_count, 3u);
  EXPECT_EQ(decoded.pending_commit_count, 2u);
  EXPECT_EQ(decoded.local_budget_bytes, 1024u);
  ASSERT_TRUE(decoded.base_revision.has_value());
  EXPECT_EQ((*decoded.base_revision)[0], 0xAB);
  EXPECT_FALSE(decoded.frozen_prefix_identifier.has_value());
  EXPECT_FALSE(decoded.write_ahead_log);

  // Profile 1 left write_ahead_log false above; 0, 2 and 7 set it, so an unfamiliar profile is not
  // an error.
  for (std::uint32_t profile : {0u, 2u, 7u}) {
    record.engine_profile = profile;
    EXPECT_TRUE(decode_branch_status(record).write_ahead_log) << profile;
  }
}

TEST(StatusRecordDecoding, ReadonlyFlagIsStrict) {
  EXPECT_EQ(decode_readonly_flag(0), false);
  EXPECT_EQ(decode_readonly_flag(1), true);
  auto refused = decode_readonly_flag(2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message_of(refused.error()),
            "tessoradb Runtime returned an invalid statement-readonly flag");
}

}  // namespace
}  // namespace tessoradb::app::integrator::status_records_test
