#include "interface/upload_policy.hpp"

#include <gtest/gtest.h>

#include "interface/lib/storage_callback.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace upload_policy_test {

using runtime::ErrorKind;
using runtime::Result;

struct PolicyHost {
  std::int32_t status = 0;
  std::uint64_t answer = 12;
  bool write_limit = true;
  bool marked_inside = false;
  TessoraDbRuntimeTransferObservationV1 seen{};

  static std::int32_t reply(void* c, std::uint64_t* limit) {
    auto& h = *static_cast<PolicyHost*>(c);
    h.marked_inside = h.marked_inside || storage_callback_active();
    if (h.write_limit) *limit = h.answer;
    return h.status;
  }

  TessoraDbRuntimeConcurrencyPolicyV1 table() {
    TessoraDbRuntimeConcurrencyPolicyV1 t;
    tessoradb_runtime_concurrency_policy_init_v1(&t);
    t.context = this;
    t.start = [](void* c, std::uint64_t* out, TessoraDbRuntimeHostErrorV1*) {
      return reply(c, out);
    };
    t.observe = [](void* c, const TessoraDbRuntimeTransferObservationV1* observation,
                   std::uint64_t* out, TessoraDbRuntimeHostErrorV1*) {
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
  EXPECT_EQ(host.seen.size, 24u);
  EXPECT_EQ(host.seen.version, 1u);
  EXPECT_EQ(host.seen.duration_ns, 1500u);
  EXPECT_EQ(host.seen.backlog, 1u);
  EXPECT_EQ(host.seen.outcome, 2u);
  host.write_limit = false;
  EXPECT_EQ((*policy)->reset(), Result<std::uint64_t>(0));
  EXPECT_FALSE(host.marked_inside);

  host.status = 7;
  TDB_ASSERT_ERROR((*policy)->start(), ErrorKind::Unavailable,
                   "host concurrency policy returned unavailable");
  host.status = 25;
  TDB_ASSERT_ERROR((*policy)->reset(), ErrorKind::ContractViolation,
                   "host policy returned an unknown error code");
}

TEST(CallbackConcurrencyPolicy, FromAdapterChecksTheTable) {
  PolicyHost host;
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
  table.reset = nullptr;
  TDB_ASSERT_ERROR(CallbackConcurrencyPolicy::from_adapter(&table), ErrorKind::ContractViolation,
                   "concurrency policy is missing a required callback");
}

}  // namespace upload_policy_test
}  // namespace tessoradb::interface
