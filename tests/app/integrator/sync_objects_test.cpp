// The client's sync objects: outcome records decoded or refused without
// leaking their tokens, and each token released once (never one that a
// sync operation owns).
#include "app/integrator/sync_objects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/integrator/runtime_api.hpp"

namespace tessoradb::app::integrator {
namespace sync_objects_test {

// Checks the client's sync objects against a runtime table whose five release functions are fakes
// that write an entry such as "prepared 3" into one global log. Each test gets its table from
// logging_api, which also empties the log, and then compares the log with the exact calls
// expected, order included. Where a destructor should do the release, the object lives in a nested
// block, so the comparison must stay after the end of that block. Tokens are made-up numbers; 0
// stands for nothing to release.
struct ReleaseLog {
  std::vector<std::string> calls;
  bool fail_next = false;
};
ReleaseLog released;

std::int32_t log_release(const char* what, std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  // Logged before the outcome is decided, so a release that fails also leaves an entry. That is
  // why a failed release and its retry show up as two equal calls.
  released.calls.push_back(std::string(what) + " " + std::to_string(token));
  if (!released.fail_next) return 0;
  // The failure is one-shot: it is cleared here, so the next release succeeds without the test
  // resetting it.
  released.fail_next = false;
  // Static because the error record only gets a pointer to these bytes, which the caller reads
  // after this function has returned.
  static const std::string message = "token is invalid or released";
  if (error != nullptr) {
    error->code = 18;
    // Token 0 means that no runtime buffer stands behind the text, so reading the message must not
    // add a "buffer" entry to the log.
    error->message = {0, reinterpret_cast<const std::uint8_t*>(message.data()), message.size()};
  }
  return 18;
}
std::int32_t fake_outcome_release(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  return log_release("outcome", token, error);
}
std::int32_t fake_prepared_release(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  return log_release("prepared", token, error);
}
std::int32_t fake_rebase_release(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  return log_release("rebase", token, error);
}
std::int32_t fake_operation_release(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  return log_release("operation", token, error);
}
std::int32_t fake_buffer_release(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
  return log_release("buffer", token, error);
}

RuntimeApi logging_api() {
  // Clears the calls and a leftover fail_next, so a test or table row can't see what an earlier
  // one did.
  released = ReleaseLog{};
  // Entries that are not replaced below stay native. All five releases have to be faked, since the
  // tokens in these tests were never issued by the runtime.
  RuntimeApi api = native_runtime_api();
  api.outcome_release = &fake_outcome_release;
  api.prepared_release = &fake_prepared_release;
  api.rebase_release = &fake_rebase_release;
  api.sync_operation_release = &fake_operation_release;
  api.buffer_release = &fake_buffer_release;
  return api;
}

using Calls = std::vector<std::string>;

TessoraDbRuntimeSyncOutcomeV1 outcome_record(std::uint32_t kind, std::uint64_t token) {
  // Zeroed first, so each presence flag starts as absent and the reason buffer as token 0 without
  // bytes; a test sets just the fields it is about.
  TessoraDbRuntimeSyncOutcomeV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.kind = kind;
  record.outcome = token;
  return record;
}

TEST(SyncOutcomeDecoding, ReadsAPublicationAndAConflict) {
  const RuntimeApi api = logging_api();
  auto published = outcome_record(1, 5);
  published.identifier[0] = 1;
  published.has_base_revision = 7;  // any nonzero value means present
  published.base_revision[0] = 2;
  published.revision[0] = 3;
  published.head_epoch = 9;
  published.transaction_count = 4;
  {
    auto outcome = sync_outcome_from_raw(api, published, 77);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->published);
    EXPECT_EQ(outcome->handle(), 5u);
    EXPECT_EQ(outcome->session(), 77u);
    EXPECT_EQ(outcome->identifier[0], 1);
    ASSERT_TRUE(outcome->base_revision);
    EXPECT_EQ((*outcome->base_revision)[0], 2);
    ASSERT_TRUE(outcome->revision);
    EXPECT_EQ((*outcome->revision)[0], 3);
    // has_remote_revision was left at 0, so the field comes back as an empty optional rather than
    // as a revision of zeros.
    EXPECT_FALSE(outcome->remote_revision);
    EXPECT_EQ(outcome->head_epoch, 9u);
    EXPECT_EQ(outcome->transaction_count, 4u);
    EXPECT_TRUE(outcome->reason.empty());
  }
  // The destructor at the end of the block made the single call. The reason had token 0, so no
  // buffer release appears beside it.
  EXPECT_EQ(released.calls, Calls{"outcome 5"});

  released.calls.clear();
  auto conflict = outcome_record(2, 6);
  conflict.revision[0] = 3;  // not read for a conflict
  conflict.has_remote_revision = 1;
  conflict.remote_revision[1] = 4;
  conflict.has_remote_epoch = 1;
  conflict.remote_epoch = 12;
  static const std::string reason = "lost the race \xff";
  // The 0xff at the end is not valid UTF-8. The decoder replaces it with U+FFFD, the three bytes
  // EF BF BD expected below, instead of refusing the record.
  conflict.reason = {31, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()};
  auto outcome = sync_outcome_from_raw(api, conflict, 77);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->published);
  EXPECT_FALSE(outcome->revision);
  ASSERT_TRUE(outcome->remote_revision);
  EXPECT_EQ((*outcome->remote_revision)[1], 4);
  EXPECT_TRUE(outcome->has_remote_epoch);
  EXPECT_EQ(outcome->remote_epoch, 12u);
  EXPECT_EQ(outcome->reason, "lost the race \xEF\xBF\xBD");
  // The reason buffer is already released while the outcome is still alive. Its own token 6 is not
  // in the log yet, because the outcome goes out of scope only after this line.
  EXPECT_EQ(released.calls, Calls{"buffer 31"});
}

// A refused record leaves no token behind, unless an operation owns it.
TEST(SyncOutcomeDecoding, RefusedRecordsReleaseTheirToken) {
  struct Row {
    const char* name;
    TessoraDbRuntimeSyncOutcomeV1 record;
    // When true, the decoder is given an operation, which then owns the token, so the refusal must
    // leave the token alone.
    bool with_operation;
    const char* message;
    Calls calls;
  };
  auto null_reason = outcome_record(2, 8);
  // A length of 4 with a null pointer contradicts itself. The buffer is refused, yet its token 33
  // still has to be released.
  null_reason.reason = {33, nullptr, 4};
  // The expected calls are compared in order: the bad reason row wants buffer 33 released before
  // outcome 8. The token 0 row expects an empty log, since there is nothing to give back.
  const Row rows[] = {
      {"kind 0 with a token",
       outcome_record(0, 8),
       false,
       "tessoradb Runtime returned an invalid sync outcome",
       {"outcome 8"}},
      {"kind 3",
       outcome_record(3, 8),
       false,
       "tessoradb Runtime returned an invalid sync outcome",
       {"outcome 8"}},
      {"token 0",
       outcome_record(1, 0),
       false,
       "tessoradb Runtime returned an invalid sync outcome",
       {}},
      {"reason without bytes",
       null_reason,
       false,
       "tessoradb Runtime returned an invalid owned buffer",
       {"buffer 33", "outcome 8"}},
      {"kind 3 of an operation",
       outcome_record(3, 8),
       true,
       "tessoradb Runtime returned an invalid sync outcome",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RuntimeApi api = logging_api();
    {
      SharedSyncOperation operation;
      // The operation has token 0, so its own destruction logs nothing, and the empty list
      // expected for this row speaks for the outcome token alone.
      if (row.with_operation) operation = std::make_shared<SyncOperationResource>(api, 0);
      auto outcome = sync_outcome_from_raw(api, row.record, 1, operation);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, row.message);
    }
    EXPECT_EQ(released.calls, row.calls);
  }
}

TEST(SyncObjectRelease, EachTokenIsReleasedOnceAndKeptWhenTheReleaseFails) {
  const RuntimeApi api = logging_api();
  {
    PreparedSync prepared(api, 3, 1);
    released.fail_next = true;
    auto failed = prepared.release();
    ASSERT_FALSE(failed);
    // A failed release keeps the token. If it were dropped here, the retry below would have
    // nothing to release and the token would leak.
    EXPECT_EQ(prepared.handle(), 3u);
    ASSERT_TRUE(prepared.release());
    EXPECT_EQ(prepared.handle(), 0u);
    ASSERT_TRUE(prepared.release());  // nothing left: no call
    auto gone = prepared.require_open();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "prepared sync is released");
  }
  // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(released.calls, (Calls{"prepared 3", "prepared 3"}));

  released.calls.clear();
  {
    PreparedRebase rebase(api, 4, 1);
    PreparedRebase moved(std::move(rebase));
    // The moved-from object is read on purpose: its handle must be 0, or both destructors would
    // release token 4.
    EXPECT_EQ(rebase.handle(), 0u);
  }
  EXPECT_EQ(released.calls, Calls{"rebase 4"});
}

// Objects of a sync operation never release their tokens themselves; the
// last holder of the operation releases the operation, once.
TEST(SyncObjectRelease, TheOperationOwnsItsTokens) {
  const RuntimeApi api = logging_api();
  {
    auto operation = std::make_shared<SyncOperationResource>(api, 21);
    PreparedSync prepared(api, 3, 1, operation);
    // With an operation behind it, release only sets the handle to 0 and calls nothing; the empty
    // log further down confirms it.
    ASSERT_TRUE(prepared.release());
    EXPECT_EQ(prepared.handle(), 0u);
    auto outcome = sync_outcome_from_raw(api, outcome_record(1, 8), 1, operation);
    ASSERT_TRUE(outcome);
    // The shared outcome carries the same token 8, so it is a second holder and not a second thing
    // to release.
    auto shared = outcome->share_operation_outcome();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->handle(), 8u);
    EXPECT_EQ(released.calls, Calls{});

    // The outcome refers to this same operation object, so releasing it here makes the outcome
    // unusable at once, although its own token was never released.
    ASSERT_TRUE(operation->release());
    auto unusable = outcome->require_open();
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error().message, "sync operation is released");
    ASSERT_TRUE(operation->release());  // released: no second call
  }
  // Destroying the prepared sync, both outcomes and the already released operation adds no further
  // call.
  EXPECT_EQ(released.calls, Calls{"operation 21"});

  released.calls.clear();
  { auto dropped = std::make_shared<SyncOperationResource>(api, 22); }
  EXPECT_EQ(released.calls, Calls{"operation 22"});
}

}  // namespace sync_objects_test
}  // namespace tessoradb::app::integrator
