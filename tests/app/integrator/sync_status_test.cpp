// The automatic-sync status as the client decodes it: every check in its
// order, and the three buffers released whatever the record holds.
#include "app/integrator/sync_status.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/integrator/auto_sync_control.hpp"
#include "app/integrator/runtime_api.hpp"
#include "interface/lib/buffers.hpp"

namespace tessoradb::app::integrator {
namespace sync_status_test {

using Bytes = std::vector<std::uint8_t>;

// A record as the runtime writes it for a bound automatic session that has
// not run a cycle yet.
TessoraDbRuntimeAutoSyncStatusV1 scheduled_record() {
  // Zeroed first, so flags, reserved fields, revisions and counters start at 0. The result has to
  // decode without error, because the refusal table relies on its own change being the only fault.
  TessoraDbRuntimeAutoSyncStatusV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.mode = 1;
  // Decoded as SyncState::Scheduled; the table below refuses 0 and 10.
  record.state = 3;
  // With the flag set, the delay of 0 counts as present: the decoder reports a remaining delay of
  // 0 and not a missing one.
  record.has_delay = 1;
  record.delay_ms = 0;
  // These five intervals equal the defaults of SyncPolicy, and a test below compares the decoded
  // policy with SyncPolicy{}. If the defaults change, these values have to follow.
  record.outbound_debounce_ms = 30;
  record.active_pull_interval_ms = 200;
  record.idle_pull_interval_ms = 1000;
  record.retry_initial_ms = 250;
  record.retry_max_ms = 30000;
  return record;
}

// Takes the bytes up to the terminating zero, without it, so a text made here can't contain a zero
// byte.
Bytes text(const char* value) {
  return Bytes(value, value + std::strlen(value));
}

TEST(AutoSyncStatusDecoding, RefusesEachFaultWithItsMessageInOrder) {
  struct Row {
    const char* name;
    // A plain function pointer: the generic lambdas in the rows convert to it because they capture
    // nothing.
    void (*change)(TessoraDbRuntimeAutoSyncStatusV1&);
    Bytes error_text;
    Bytes reason;
    const char* message;
  };
  // The rows need the baseline to be valid, since the decoder reports just the first fault it
  // meets. For instance, replayed_count 1 is refused because last_outcome is still 0, and the bad
  // retry limit gets the message of the policy's own validation.
  const Row rows[] = {
      {"delay flag 2",
       [](auto& r) { r.has_delay = 2; },
       {},
       {},
       "tessoradb Runtime returned invalid automatic-sync status flags"},
      {"conflict flag 2",
       [](auto& r) { r.has_conflict_revision = 2; },
       {},
       {},
       "tessoradb Runtime returned invalid automatic-sync status flags"},
      {"attempt flag 2",
       [](auto& r) { r.has_attempt_revision = 2; },
       {},
       {},
       "tessoradb Runtime returned invalid automatic-sync status flags"},
      {"reserved at 28",
       [](auto& r) { r.reserved = 1; },
       {},
       {},
       "tessoradb Runtime returned invalid automatic-sync status flags"},
      {"reserved at 140",
       [](auto& r) { r.reserved2 = 1; },
       {},
       {},
       "tessoradb Runtime returned invalid automatic-sync status flags"},
      {"outcome 7",
       [](auto& r) { r.last_outcome = 7; },
       {},
       {},
       "tessoradb Runtime returned an unknown automatic-sync outcome"},
      {"absent nonzero attempt revision",
       [](auto& r) { r.attempt_revision[31] = 1; },
       {},
       {},
       "tessoradb Runtime returned an absent nonzero attempt revision"},
      {"pull details counted without a pull",
       [](auto& r) { r.replayed_count = 1; },
       {},
       {},
       "tessoradb Runtime returned pull details without a pull"},
      {"mode 3",
       [](auto& r) { r.mode = 3; },
       {},
       {},
       "tessoradb Runtime returned an unknown automatic-sync mode"},
      {"mode checked before state",
       [](auto& r) {
         // Two faults at once: the mode message shows that the mode is looked at before the state.
         r.mode = 0;
         r.state = 0;
       },
       {},
       {},
       "tessoradb Runtime returned an unknown automatic-sync mode"},
      {"state 0",
       [](auto& r) { r.state = 0; },
       {},
       {},
       "tessoradb Runtime returned an unknown automatic-sync state"},
      {"state 10",
       [](auto& r) { r.state = 10; },
       {},
       {},
       "tessoradb Runtime returned an unknown automatic-sync state"},
      {"policy out of range",
       [](auto& r) { r.retry_max_ms = 86'400'001; },
       {},
       {},
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {"error text not UTF-8",
       [](auto& r) { r.error_code = 7; },
       text("\xc3"),
       {},
       "tessoradb Runtime returned a non-UTF-8 automatic-sync error"},
      {"reason not UTF-8",
       [](auto&) {},
       {},
       text("\xff"),
       "tessoradb Runtime returned a non-UTF-8 conflict reason"},
      {"error code 22 has no name",
       [](auto& r) { r.error_code = 22; },
       text("x"),
       {},
       "tessoradb Runtime returned an unknown automatic-sync error"},
      {"error text without a code",
       [](auto&) {},
       text("x"),
       {},
       "tessoradb Runtime returned an automatic-sync error without an error code"},
      {"absent nonzero conflict revision",
       [](auto& r) { r.conflict_revision[0] = 9; },
       {},
       {},
       "tessoradb Runtime returned an absent nonzero conflict revision"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh record for each row, so one row's fault can't carry over into the next.
    auto record = scheduled_record();
    row.change(record);
    // The last argument holds the bytes of the pull details, empty here. This entry point takes
    // the texts as plain bytes, so no runtime buffers are involved.
    auto status = decode_auto_sync_status_parts(record, row.error_text, row.reason, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, row.message);
    EXPECT_EQ(status.error().code, 18);
  }
}

TEST(AutoSyncStatusDecoding, KeepsWhatTheRecordSays) {
  auto record = scheduled_record();
  {
    auto status = decode_auto_sync_status_parts(record, {}, {}, {});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->state, SyncState::Scheduled);
    EXPECT_EQ(status->remaining_delay_ms, std::optional<std::uint64_t>(0));
    EXPECT_EQ(status->policy, SyncPolicy{});
    // Error code 0 means no error, so code, name and message are all absent, not empty.
    EXPECT_FALSE(status->last_error_code);
    EXPECT_FALSE(status->last_error_message);
    EXPECT_FALSE(status->last_error_code_name);
    EXPECT_FALSE(status->conflict_reason);
    EXPECT_FALSE(status->conflict_revision);
    EXPECT_EQ(status->last_outcome, LastSyncOutcome::None);
  }
  // A failed cycle with its error, a conflict, and a manual policy.
  record.mode = 2;
  // The decoder takes these numbers one by one: state 7 and last_outcome 4 both come out as
  // Conflict, though they belong to different enums.
  record.state = 7;
  // The flag alone makes the delay absent. The value is zeroed with it, as an absent delay should
  // not carry a number.
  record.has_delay = 0;
  record.delay_ms = 0;
  record.error_code = 7;
  record.consecutive_retries = 3;
  record.has_conflict_revision = 1;
  record.conflict_revision[5] = 0xCD;
  record.last_outcome = 4;
  // Without this flag the nonzero attempt revision below would be refused. It comes back under
  // another name, last_outcome_revision.
  record.has_attempt_revision = 1;
  record.attempt_revision[0] = 0xEF;
  record.cycles_started = 11;
  record.failures = 4;
  auto status = decode_auto_sync_status_parts(record, text("remote down"), text("lost"), {});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->state, SyncState::Conflict);
  EXPECT_EQ(status->policy.mode, SyncMode::Manual);
  EXPECT_FALSE(status->remaining_delay_ms);
  EXPECT_EQ(status->last_error_code, std::optional<std::uint32_t>(7));
  // The name is derived from code 7 by the client; the record carries just the number and the
  // message text.
  EXPECT_EQ(status->last_error_code_name, std::optional<std::string>("unavailable"));
  EXPECT_EQ(status->last_error_message, std::optional<std::string>("remote down"));
  EXPECT_EQ(status->conflict_reason, std::optional<std::string>("lost"));
  ASSERT_TRUE(status->conflict_revision);
  EXPECT_EQ((*status->conflict_revision)[5], 0xCD);
  ASSERT_TRUE(status->last_outcome_revision);
  EXPECT_EQ((*status->last_outcome_revision)[0], 0xEF);
  EXPECT_EQ(status->last_outcome, LastSyncOutcome::Conflict);
  // Taken from consecutive_retries (3), not from the failures counter (4); the two values differ
  // so that a mix-up would show.
  EXPECT_EQ(status->consecutive_failures, 3u);
  EXPECT_EQ(status->counters.cycles_started, 11u);
  EXPECT_EQ(status->counters.failures, 4u);

  // A code with an empty text still reports the (empty) message.
  record = scheduled_record();
  record.error_code = 18;
  auto empty_text = decode_auto_sync_status_parts(record, {}, {}, {});
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(empty_text->last_error_message, std::optional<std::string>(""));
}

// Finds out whether a token is gone by releasing it again: a nonzero result means that it was
// already released. If it was still live, this call frees it, so the answer is meaningful once per
// token.
bool released(std::uint64_t token) {
  TessoraDbRuntimeErrorV1 error;
  // Must come before the release call, which may write into the record.
  tessoradb_runtime_error_init_v1(&error);
  const bool gone = tessoradb_runtime_buffer_release_v1(token, &error) != 0;
  // The error message of the failed release sits in a runtime buffer with a token of its own,
  // which has to be released as well. A null error pointer is passed since the result is of no
  // interest.
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  return gone;
}

// Every buffer is released, also when the record is refused before any of
// them is looked at.
TEST(AutoSyncStatusDecoding, ReleasesAllThreeBuffersEvenWhenRefused) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    auto record = scheduled_record();
    record.error_code = 4;
    // Outcome 3 counts as a pull, so replayed_count 1 and the pull details are allowed; with
    // outcome 0 the record would be refused in the accepted case too.
    record.last_outcome = 3;
    record.replayed_count = 1;
    // State 10 is unknown, so decoding fails although all three buffers are well formed.
    if (refused) record.state = 10;
    auto error_text = interface::allocate_text_buffer("storage offline");
    auto reason = interface::allocate_text_buffer("remote advanced");
    const Bytes pull{'S', 'V', 'A', '1', 0, 0,   0, 0, 0, 0, 0, 1, 0, 0, 0,
                     0,   0,   0,   0,   1, 'a', 0, 0, 0, 0, 0, 0, 0, 0};
    auto details = interface::allocate_buffer(pull);
    // Checked before use, because each allocation may fail and the results are dereferenced below.
    ASSERT_TRUE(error_text && reason && details);
    // The record gets copies of the buffer descriptions. The locals keep the tokens, so they can
    // still be probed after decoding.
    record.error = *error_text;
    record.conflict_reason = *reason;
    record.pull_details = *details;

    // Uses the native table, as the buffers were really allocated and their release has to reach
    // the runtime.
    auto status = decode_auto_sync_status(native_runtime_api(), record);
    EXPECT_EQ(status.has_value(), !refused);
    if (status) {
      // Shows that the pull details were decoded before their buffer was released, and that the id
      // was copied out of it.
      EXPECT_EQ(status->pulled_first_ids, std::vector<std::string>{"a"});
    }
    // Probed after both the accepted and the refused decode. One token still live here would mean
    // that a path through the decoder leaks it.
    EXPECT_TRUE(released(error_text->token));
    EXPECT_TRUE(released(reason->token));
    EXPECT_TRUE(released(details->token));
  }
}

}  // namespace sync_status_test
}  // namespace tessoradb::app::integrator
