#include "interface/lib/storage_callback.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tessoradb::interface {
namespace storage_callback_test {

void callback_that_throws() {
  auto marked = StorageCallback::enter();
  EXPECT_TRUE(storage_callback_active());
  throw std::runtime_error("host failed");
}

TEST(StorageCallback, MarksOnlyItsThreadAndRestoresOnEveryPath) {
  EXPECT_FALSE(storage_callback_active());
  {
    auto outer = StorageCallback::enter();
    {
      auto nested = StorageCallback::enter();
      EXPECT_TRUE(storage_callback_active());
    }
    // Leaving the nested callback keeps the outer mark.
    EXPECT_TRUE(storage_callback_active());
    // A worker started meanwhile carries no mark of its own.
    bool worker_marked = true;
    std::thread([&] { worker_marked = storage_callback_active(); }).join();
    EXPECT_FALSE(worker_marked);
  }
  EXPECT_FALSE(storage_callback_active());

  EXPECT_THROW(callback_that_throws(), std::runtime_error);
  EXPECT_FALSE(storage_callback_active());
}

}  // namespace storage_callback_test
}  // namespace tessoradb::interface
