/*
 * Checks how upload options become the C record the runtime reads, without starting any transfer.
 * A table case builds an UploadOptions value and hands with_raw a callback. with_raw either
 * returns an error and leaves the callback uncalled, or calls it with the filled record and passes
 * its return value back. Two builders supply defaults that pass validation, so a case spells out
 * just the values it is about. The last test calls the policies' own validation directly.
 */
#include "app/integrator/transfer_policies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tessoradb::app::integrator::transfer_policies_test {
namespace {

// Answers 4 to every call, so a limit of 4 obtained through the C record shows that the call
// reached this object.
class ConstantPolicy final : public CustomConcurrencyPolicy {
 public:
  Answer start() override { return 4; }
  Answer observe(std::uint64_t, TransferOutcome, bool) override { return 4; }
  Answer reset() override { return 4; }
};

// Both maxima default to 128, the largest accepted value, so a case about the policy gets past the
// two checks that run before it.
UploadOptions options_with(UploadOptions::Policy policy, std::uint32_t concurrency = 128,
                           std::uint32_t pending = 128) {
  UploadOptions options;
  options.policy = std::move(policy);
  options.max_concurrency = concurrency;
  options.max_pending = pending;
  return options;
}

// The window comes before the start in the argument list: adaptive(2, 4, 8, 3, 8) means window 3
// and start 8.
AdaptiveConcurrencyPolicy adaptive(std::uint32_t minimum, std::uint32_t middle,
                                   std::uint32_t maximum, std::uint32_t window = 8,
                                   std::optional<std::uint32_t> start = std::nullopt) {
  AdaptiveConcurrencyPolicy policy;
  policy.start = start;
  policy.minimum = minimum;
  policy.middle = middle;
  policy.maximum = maximum;
  policy.window = window;
  return policy;
}

TEST(TransferPoliciesTest, RefusedOptionsNameTheFirstBrokenRuleAndMakeNoCall) {
  struct Case {
    const char* name;
    UploadOptions options;
    const char* message;
  };
  // Rows with several faults fix the order of the checks. The first breaks concurrency, pending
  // and the fixed limit, and must report concurrency; "pending 0" also has a fixed limit of 0, and
  // must report pending.
  const Case cases[] = {
      {"concurrency 0 before a bad pending maximum", options_with(FixedConcurrencyPolicy{0}, 0, 0),
       "upload concurrency maximum must be between 1 and 128"},
      {"concurrency 129", options_with(FixedConcurrencyPolicy{16}, 129, 0),
       "upload concurrency maximum must be between 1 and 128"},
      {"pending 0", options_with(FixedConcurrencyPolicy{0}, 1, 0),
       "upload pending-object maximum must be between 1 and 128"},
      {"pending 129", options_with(FixedConcurrencyPolicy{16}, 128, 129),
       "upload pending-object maximum must be between 1 and 128"},
      {"fixed limit 0", options_with(FixedConcurrencyPolicy{0}),
       "fixed concurrency limit must be positive"},
      {"adaptive window 0", options_with(adaptive(1, 2, 3, 0)),
       "adaptive concurrency settings must be positive"},
      {"adaptive minimum 0", options_with(adaptive(0, 2, 3)),
       "adaptive concurrency settings must be positive"},
      {"adaptive 4, 2, 8", options_with(adaptive(4, 2, 8)),
       "adaptive concurrency bounds are not ordered"},
      {"adaptive 2, 8, 4", options_with(adaptive(2, 8, 4)),
       "adaptive concurrency bounds are not ordered"},
      {"adaptive start 9 above 2..8", options_with(adaptive(2, 4, 8, 8, 9)),
       "adaptive concurrency starting limit is outside bounds"},
      {"adaptive start 1 below 2..8", options_with(adaptive(2, 4, 8, 8, 1)),
       "adaptive concurrency starting limit is outside bounds"},
      {"custom policy missing", options_with(std::shared_ptr<CustomConcurrencyPolicy>()),
       "custom concurrency policy is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    auto result = c.options.with_raw([&](const TessoraDbRuntimeUploadOptionsV1*) {
      called = true;
      return 0;
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    // Each refusal carries code 18 and zero SQLite codes, so callers can tell the rules apart by
    // the message alone.
    EXPECT_EQ(result.error().code, 18);
    EXPECT_EQ(result.error().sqlite_primary_code, 0);
    EXPECT_EQ(result.error().sqlite_extended_code, 0);
    EXPECT_FALSE(called);
  }
}

// Rows fill this by position, so reordering the fields changes what each row means. Settings of
// the policy kinds not chosen are expected to be zero.
struct ExpectedRecord {
  std::uint32_t kind, flags, fixed, minimum, middle, maximum, window, start;
  bool has_policy;
};

TEST(TransferPoliciesTest, AcceptedOptionsFillTheRecordTheRuntimeReads) {
  struct Case {
    const char* name;
    UploadOptions options;
    ExpectedRecord expected;
  };
  // A missing start is written as flags 0 and start 0, a given one as flags 1 and its value:
  // adaptive(2, 4, 8, 3, 8) becomes kind 2, flags 1, bounds 2, 4, 8, window 3, start 8.
  const Case cases[] = {
      {"default", UploadOptions{}, {1, 0, 16, 0, 0, 0, 0, 0, false}},
      {"fixed 5", options_with(FixedConcurrencyPolicy{5}, 7, 9), {1, 0, 5, 0, 0, 0, 0, 0, false}},
      {"adaptive without start",
       options_with(adaptive(1, 16, 128, 8)),
       {2, 0, 0, 1, 16, 128, 8, 0, false}},
      {"adaptive with start",
       options_with(adaptive(2, 4, 8, 3, 8)),
       {2, 1, 0, 2, 4, 8, 3, 8, false}},
      {"adaptive equal bounds",
       options_with(adaptive(4, 4, 4, 1, 4)),
       {2, 1, 0, 4, 4, 4, 1, 4, false}},
      {"custom", options_with(std::make_shared<ConstantPolicy>()), {3, 0, 0, 0, 0, 0, 0, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.options.with_raw([&](const TessoraDbRuntimeUploadOptionsV1* record) {
      // Sizes and versions are literals, so a change to the struct layout fails here instead of
      // passing unnoticed.
      EXPECT_EQ(record->size, 56u);
      EXPECT_EQ(record->version, 1u);
      EXPECT_EQ(record->kind, c.expected.kind);
      EXPECT_EQ(record->flags, c.expected.flags);
      EXPECT_EQ(record->max_concurrency, c.options.max_concurrency);
      EXPECT_EQ(record->max_pending, c.options.max_pending);
      EXPECT_EQ(record->fixed_limit, c.expected.fixed);
      EXPECT_EQ(record->adaptive_minimum, c.expected.minimum);
      EXPECT_EQ(record->adaptive_middle, c.expected.middle);
      EXPECT_EQ(record->adaptive_maximum, c.expected.maximum);
      EXPECT_EQ(record->adaptive_sample_window, c.expected.window);
      EXPECT_EQ(record->adaptive_starting_limit, c.expected.start);
      EXPECT_EQ(record->policy != nullptr, c.expected.has_policy);
      if (record->policy != nullptr) {
        EXPECT_EQ(record->policy->size, 40u);
        EXPECT_EQ(record->policy->version, 1u);
        EXPECT_NE(record->policy->context, nullptr);
        // Starts at 0 so that the 4 below can only have been written by the policy's start call.
        std::uint64_t limit = 0;
        TessoraDbRuntimeHostErrorV1 error{};
        EXPECT_EQ(record->policy->start(record->policy->context, &limit, &error), 0);
        EXPECT_EQ(limit, 4u);
      }
      // An arbitrary nonzero value, compared after the call to show that with_raw returns the
      // callback's own result.
      return 7;
    });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, 7);
  }
}

TEST(TransferPoliciesTest, ValidatingConstructorsRefuseWithoutClamping) {
  EXPECT_EQ(FixedConcurrencyPolicy::create(0).error().message,
            "fixed concurrency limit must be positive");
  EXPECT_EQ(FixedConcurrencyPolicy::create(3)->limit, 3u);
  // Equal bounds are in order, and a start equal to both of them lies inside. The accepted policy
  // comes back with its settings unchanged.
  auto accepted = adaptive(4, 4, 4, 2, 4).validate();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->start, std::optional<std::uint32_t>(4));
  EXPECT_EQ(accepted->window, 2u);
}

}  // namespace
}  // namespace tessoradb::app::integrator::transfer_policies_test
