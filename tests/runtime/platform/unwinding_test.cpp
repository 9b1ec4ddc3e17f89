#include "runtime/platform/unwinding.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessoradb::runtime::platform {
namespace {

struct CountSeen {
  int ours;
  int standard;
  bool unwinding;
};

// Records, from a destructor, the count as this module reads it beside the
// standard library's, and whether a detector made before the throw sees the
// unwinding; `nested` throws and catches once more from inside that
// destructor, with a second record made there.
struct RecordsOnDestruction {
  std::vector<CountSeen>& seen;
  const UnwindDetector& outer;
  bool nested;
  ~RecordsOnDestruction() {
    seen.push_back({unwinding_detail::uncaught_exceptions(), std::uncaught_exceptions(),
                    outer.unwinding()});
    if (!nested) return;
    try {
      const UnwindDetector inner;
      RecordsOnDestruction deeper{seen, inner, false};
      throw std::runtime_error("nested");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST(UnwindDetector, CountsAsTheStandardLibraryAtEachDepth) {
  std::vector<CountSeen> seen;
  const UnwindDetector outside;
  EXPECT_EQ(unwinding_detail::uncaught_exceptions(), 0);
  EXPECT_FALSE(outside.unwinding());
  try {
    const UnwindDetector before_throw;
    RecordsOnDestruction recorder{seen, before_throw, true};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const CountSeen& count : seen) {
    EXPECT_EQ(count.ours, count.standard);
    EXPECT_TRUE(count.unwinding);
  }
  EXPECT_EQ(seen[0].ours, 1);
  EXPECT_EQ(seen[1].ours, 2);
  // Caught and done: nothing in flight, and the first detector never saw a
  // throw of its own.
  EXPECT_EQ(unwinding_detail::uncaught_exceptions(), 0);
  EXPECT_FALSE(outside.unwinding());
}

TEST(UnwindDetector, EachThreadCountsItsOwnExceptions) {
  std::vector<CountSeen> seen;
  try {
    const UnwindDetector before_throw;
    struct AsksAnotherThread {
      std::vector<CountSeen>& seen;
      ~AsksAnotherThread() {
        std::thread([&] {
          seen.push_back({unwinding_detail::uncaught_exceptions(), std::uncaught_exceptions(),
                          UnwindDetector().unwinding()});
        }).join();
      }
    } asker{seen};
    throw std::runtime_error("only here");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ours, 0);
  EXPECT_EQ(seen[0].standard, 0);
  EXPECT_FALSE(seen[0].unwinding);
}

}  // namespace
}  // namespace tessoradb::runtime::platform
