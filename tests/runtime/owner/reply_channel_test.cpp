/*
 * Checks that a reply channel hands over one reply or the news that none will come, and that an
 * undelivered reply is destroyed at a known place. Each test makes a sender and receiver pair,
 * then consumes each end by moving it into a call, a thread or a scope that drops it. Replies that
 * carry a probe show which thread destroyed them.
 */
#include "runtime/owner/reply_channel.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

TEST(ReplyChannel, CarriesOneReplyAcrossThreads) {
  auto [reply_end, receiver] = make_reply_channel<std::string>();
  std::thread replier([sender = std::move(reply_end)]() mutable {
    EXPECT_TRUE(std::move(sender).send(std::string("done")));
  });
  auto reply = std::move(receiver).wait();
  replier.join();
  ASSERT_TRUE(reply.has_value());
  // The outer check says a reply arrived at all; this one says the reply is a value and not an
  // error.
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ(**reply, "done");
}

TEST(ReplyChannel, CarriesAnErrorReplyUnchanged) {
  auto [sender, receiver] = make_reply_channel<void>();
  EXPECT_TRUE(std::move(sender).send(fail(ErrorKind::Missing, "nothing at {}", 7)));
  auto reply = std::move(receiver).wait();
  ASSERT_TRUE(reply.has_value());
  TDB_ASSERT_ERROR(*reply, ErrorKind::Missing, "nothing at 7");
}

TEST(ReplyChannel, ASenderGoneWithoutReplyingWakesTheReceiverWithNothing) {
  auto [reply_end, receiver] = make_reply_channel<int>();
  std::latch waiting(1);
  std::thread dropper([&waiting, sender = std::move(reply_end)]() mutable {
    waiting.wait();
    auto gone = std::move(sender);
  });
  // Lets the drop happen just before or during the wait below; either order must end with no
  // reply.
  waiting.count_down();
  EXPECT_FALSE(std::move(receiver).wait().has_value());
  dropper.join();
}

// Records on which thread it was destroyed (the moved-from shells record
// nothing).
struct DestructionProbe {
  std::shared_ptr<std::thread::id> destroyed_on;
  explicit DestructionProbe(std::shared_ptr<std::thread::id> where)
      : destroyed_on(std::move(where)) {}
  // Moving a shared_ptr leaves the source null, which is what the destructor tests before it
  // records.
  DestructionProbe(DestructionProbe&&) noexcept = default;
  ~DestructionProbe() {
    if (destroyed_on) *destroyed_on = std::this_thread::get_id();
  }
};

TEST(ReplyChannel, AReplyToAGoneReceiverIsDroppedOnTheSendingThread) {
  auto [reply_end, receiver] = make_reply_channel<DestructionProbe>();
  { auto gone = std::move(receiver); }
  auto destroyed_on = std::make_shared<std::thread::id>();
  std::thread::id sender_thread;
  std::thread replier([&, sender = std::move(reply_end)]() mutable {
    sender_thread = std::this_thread::get_id();
    EXPECT_FALSE(std::move(sender).send(DestructionProbe(destroyed_on)));
  });
  // Both thread ids are plain variables written on the replier, so they may be read only after
  // this join.
  replier.join();
  EXPECT_EQ(*destroyed_on, sender_thread);
}

TEST(ReplyChannel, AReplyNobodyReadsIsReleasedWithTheReceiver) {
  auto destroyed_on = std::make_shared<std::thread::id>();
  auto [sender, receiver] = make_reply_channel<DestructionProbe>();
  EXPECT_TRUE(std::move(sender).send(DestructionProbe(destroyed_on)));
  // A default id stands for no thread: the unread reply is still alive although its sender was
  // consumed.
  EXPECT_EQ(*destroyed_on, std::thread::id());
  { auto gone = std::move(receiver); }
  EXPECT_EQ(*destroyed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tessoradb::runtime
