/*
 * Checks how two C records supplied by a host, a concurrency policy table and an upload options
 * record, become runtime values, and which error each bad field produces. PolicyHost plays the
 * host: its table points back at the object, so a test scripts the next reply by changing fields
 * and reads what the callback recorded. The options tests reuse that table for the kind that
 * carries a policy. The refusal cases break a valid record in a chosen place and compare the exact
 * message, so they also pin the order of the checks where two fields are wrong at once.
 */
#include "interface/upload_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "interface/lib/storage_callback.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace upload_policy_test {

using runtime::ErrorKind;
using runtime::Result;

// Scripted host behind the policy table. The table stores the raw address of this object, so it
// must stay in place and outlive every policy built from that table.
struct PolicyHost {
  std::int32_t status = 0;
  std::uint64_t answer = 12;
  bool write_limit = true;
  bool marked_inside = false;
  TessoraDbRuntimeTransferObservationV1 seen{};

  static std::int32_t reply(void* c, std::uint64_t* limit) {
    auto& h = *static_cast<PolicyHost*>(c);
    // Once set, the flag stays set, so a single check at the end of a test covers every callback
    // made before it.
    h.marked_inside = h.marked_inside || storage_callback_active();
    // Leaving the output unwritten while still returning a status shows which value the adapter
    // had put there beforehand.
    if (h.write_limit) *limit = h.answer;
    return h.status;
  }

  // The init call has to come first: the size and version that from_adapter checks are set there,
  // and only the context and the three callbacks are filled in afterwards. The lambdas capture
  // nothing, so they convert to plain function pointers and find the host through the context
  // argument.
  TessoraDbRuntimeConcurrencyPolicyV1 table() {
    TessoraDbRuntimeConcurrencyPolicyV1 t;
    tessoradb_runtime_concurrency_policy_init_v1(&t);
    t.context = this;
    t.start = [](void* c, std::uint64_t* out, TessoraDbRuntimeHostErrorV1*) {
      return reply(c, out);
    };
    t.observe = [](void* c, const TessoraDbRuntimeTransferObservationV1* observation,
                   std::uint64_t* out, TessoraDbRuntimeHostErrorV1*) {
      // Copies the record, so the test can look at its fields after the callback has returned.
      static_cast<PolicyHost*>(c)->seen = *observation;
      return reply(c, out);
    };
    t.reset = [](void* c, std::uint64_t* out, TessoraDbRuntimeHostErrorV1*) {
      return reply(c, out);
    };
    return t;
  }
};

TEST(CallbackConcurrencyPolicy, RelaysLimitsAndObservationsUnmarked) {
  PolicyHost host;
  auto table = host.table();
  auto policy = CallbackConcurrencyPolicy::from_adapter(&table);
  TDB_ASSERT_OK(policy);
  EXPECT_EQ((*policy)->start(), Result<std::uint64_t>(12));
  auto observation =
      runtime::TransferObservation::create(1500, true, runtime::TransferOutcome::Unavailable);
  TDB_ASSERT_OK(observation);
  EXPECT_EQ((*policy)->observe(*observation), Result<std::uint64_t>(12));
  // The adapter fills in the header as well as the payload: 24 bytes, version 1. The flag true
  // arrives as 1 and the Unavailable outcome as 2.
  EXPECT_EQ(host.seen.size, 24u);
  EXPECT_EQ(host.seen.version, 1u);
  EXPECT_EQ(host.seen.duration_ns, 1500u);
  EXPECT_EQ(host.seen.saturated, 1u);
  EXPECT_EQ(host.seen.outcome, 2u);
  // With status 0 and no limit written the call still succeeds and yields 0, so the output starts
  // at zero and a stale 12 cannot leak through.
  host.write_limit = false;
  EXPECT_EQ((*policy)->reset(), Result<std::uint64_t>(0));
  // By now start, observe and reset have all run, and none of them saw the storage callback marker
  // set.
  EXPECT_FALSE(host.marked_inside);

  // A nonzero status turns into an error. Code 7 maps to a known kind, Unavailable, while 25
  // matches none and is reported as a contract violation by the host.
  host.status = 7;
  TDB_ASSERT_ERROR((*policy)->start(), ErrorKind::Unavailable,
                   "host concurrency policy returned unavailable");
  host.status = 25;
  TDB_ASSERT_ERROR((*policy)->reset(), ErrorKind::ContractViolation,
                   "host policy returned an unknown error code");
}

TEST(CallbackConcurrencyPolicy, FromAdapterChecksTheTable) {
  PolicyHost host;
  // Kept unchanged as the template. Each later case copies it again, so exactly one field is wrong
  // at a time and the message names the check that caught it.
  const auto good = host.table();
  TDB_ASSERT_ERROR(CallbackConcurrencyPolicy::from_adapter(nullptr), ErrorKind::ContractViolation,
                   "concurrency policy is null");
  auto table = good;
  table.size = 48;
  TDB_ASSERT_ERROR(CallbackConcurrencyPolicy::from_adapter(&table), ErrorKind::ContractViolation,
                   "concurrency policy has the wrong structure size");
  table = good;
  table.version = 0;
  TDB_ASSERT_ERROR(CallbackConcurrencyPolicy::from_adapter(&table), ErrorKind::ContractViolation,
                   "concurrency policy has an unsupported ABI version");
  table = good;
  // The other two callbacks stay in place, so a single missing one is enough for a refusal.
  table.reset = nullptr;
  TDB_ASSERT_ERROR(CallbackConcurrencyPolicy::from_adapter(&table), ErrorKind::ContractViolation,
                   "concurrency policy is missing a required callback");
}

}  // namespace upload_policy_test
}  // namespace tessoradb::interface

namespace tessoradb::interface {
namespace upload_options_test {

using runtime::ErrorKind;

TEST(UploadOptionsRecord, ChecksTheFieldsEachKindAllows) {
  upload_policy_test::PolicyHost host;
  // Rows capture the address of this table, and the table in turn points at the host, so both are
  // declared before the rows and outlive them.
  const auto policy_table = host.table();
  struct Row {
    const char* name;
    // A std::function rather than a plain pointer, because some rows capture the policy table.
    std::function<void(TessoraDbRuntimeUploadOptionsV1&)> change;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Row> rows = {
      {"defaults: fixed 16", [](auto&) {}, nullptr},
      {"size before version",
       [](auto& o) {
         // Both header fields are wrong here, and the size message shows that the size is checked
         // before the version.
         o.size = 48;
         o.version = 2;
       },
       "upload options have the wrong structure size"},
      {"version", [](auto& o) { o.version = 2; }, "upload options have an unsupported ABI version"},
      {"fixed with an adaptive field", [](auto& o) { o.adaptive_sample_window = 4; },
       "fixed upload options contain non-fixed values"},
      {"fixed with a policy", [&](auto& o) { o.policy = &policy_table; },
       "fixed upload options contain non-fixed values"},
      {"fixed limit 0", [](auto& o) { o.fixed_limit = 0; }, "concurrency limit must be positive"},
      {"adaptive",
       [](auto& o) {
         o.kind = 2;
         // The initialised record carries a fixed limit of 16, which another kind must clear to 0
         // before it is accepted.
         o.fixed_limit = 0;
         o.adaptive_minimum = 1;
         o.adaptive_middle = 4;
         o.adaptive_maximum = 8;
         o.adaptive_sample_window = 4;
       },
       nullptr},
      {"adaptive start without its flag",
       [](auto& o) {
         o.kind = 2;
         o.fixed_limit = 0;
         // The adaptive bounds are still zero in this row, so the missing flag is reported ahead
         // of the check that they are positive.
         o.adaptive_starting_limit = 5;
       },
       "adaptive starting limit is present without its flag"},
      {"adaptive unknown flags",
       [](auto& o) {
         o.kind = 2;
         // The fixed limit is still 16 here, yet the flags are what is reported: unknown flags are
         // looked at before leftover fixed values.
         o.flags = 2;
       },
       "adaptive upload options contain unknown flags"},
      {"adaptive with a fixed limit", [](auto& o) { o.kind = 2; },
       "adaptive upload options contain non-adaptive values"},
      {"adaptive with zero bounds",
       [](auto& o) {
         o.kind = 2;
         o.fixed_limit = 0;
       },
       "adaptive concurrency settings must be positive"},
      {"custom",
       [&](auto& o) {
         o.kind = 3;
         o.fixed_limit = 0;
         o.policy = &policy_table;
       },
       nullptr},
      {"custom without a table",
       [](auto& o) {
         o.kind = 3;
         o.fixed_limit = 0;
       },
       "concurrency policy is null"},
      {"custom with a fixed limit",
       [&](auto& o) {
         o.kind = 3;
         // The policy is valid, so the default fixed limit of 16 that was left in place is the
         // reason for the refusal.
         o.policy = &policy_table;
       },
       "custom upload options contain built-in policy values"},
      {"kind 4", [](auto& o) { o.kind = 4; }, "upload policy kind is invalid"},
      {"concurrency maximum 0", [](auto& o) { o.max_concurrency = 0; },
       "upload concurrency maximum must be between 1 and 128"},
      {"pending maximum 129", [](auto& o) { o.max_pending = 129; },
       "upload pending-object maximum must be between 1 and 128"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Initialised anew for every row, so no change carries over from the row before.
    TessoraDbRuntimeUploadOptionsV1 record;
    tessoradb_runtime_upload_options_init_v1(&record);
    row.change(record);
    auto parsed = parse_upload_options(&record);
    if (row.error == nullptr) {
      TDB_ASSERT_OK(parsed);
      EXPECT_TRUE(parsed->has_value());
    } else {
      TDB_ASSERT_ERROR(parsed, ErrorKind::ContractViolation, row.error);
    }
  }
  // A null record is not an error. It gives an empty optional, which keeps "no options given"
  // distinct from a record holding the defaults.
  auto none = parse_upload_options(nullptr);
  TDB_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace upload_options_test
}  // namespace tessoradb::interface
