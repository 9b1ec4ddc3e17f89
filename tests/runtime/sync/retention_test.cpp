/*
 * Checks that a retention policy rejects unusable bounds when it is created, and that a valid
 * policy turns a count of retained revisions into either no action or a request carrying the
 * target. Refusals are compared by error kind and exact message, so rewording a message breaks
 * these tests.
 */
#include "runtime/sync/retention.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tessoradb::runtime {
namespace {

TEST(BoundedRetentionPolicy, RefusesBoundsThatCannotScheduleACollection) {
  struct Case {
    std::uint64_t target;
    std::uint64_t high_watermark;
    const char* message;
  };
  for (const Case& c : {
           // Zero bounds are reported ahead of badly ordered ones: {2, 0} and {0, 0} also fail the
           // ordering rule, yet must give the positive-bounds message.
           Case{0, 4, "retention bounds must be positive"},
           Case{2, 0, "retention bounds must be positive"},
           Case{0, 0, "retention bounds must be positive"},
           Case{3, 3, "retention high watermark must exceed its target"},
           Case{5, 2, "retention high watermark must exceed its target"},
       }) {
    SCOPED_TRACE(testing::Message() << c.target << ", " << c.high_watermark);
    auto refused = BoundedRetentionPolicy::create(c.target, c.high_watermark);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

TEST(BoundedRetentionPolicy, SchedulesAKeepOfTheTargetFromTheHighWatermarkOn) {
  auto policy = BoundedRetentionPolicy::create(2, 5).value();
  struct Case {
    std::uint64_t retained;
    std::optional<std::uint64_t> keep_last;
  };
  // A count of 4 is above the target of 2 but schedules nothing, while 5 itself does; the request
  // stays at 2 however large the count.
  for (const Case& c : {Case{0, std::nullopt}, Case{1, std::nullopt}, Case{4, std::nullopt},
                        Case{5, 2}, Case{9, 2}, Case{UINT64_MAX, 2}}) {
    SCOPED_TRACE(c.retained);
    auto decided = policy.decide(c.retained).value();
    ASSERT_EQ(decided.has_value(), c.keep_last.has_value());
    if (decided) {
      EXPECT_EQ(decided->keep_last(), *c.keep_last);
    }
  }
}

TEST(CollectionRequest, KeepsAtLeastOneRevision) {
  EXPECT_EQ(CollectionRequest::create(1).value().keep_last(), 1u);
  auto refused = CollectionRequest::create(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(refused.error().message(), "collection keep_last must be positive");
}

}  // namespace
}  // namespace tessoradb::runtime
