#include "interface/lib/buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interface/lib/registry.hpp"
#include "interface/lib/resource_tokens.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {
namespace buffers_test {

using runtime::ErrorKind;

std::string text_of(const TessoraDbRuntimeBufferV1& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

TEST(RuntimeBuffers, EmptyIsNeverRegistered) {
  const auto before = testing_hooks::next_resource_token();
  auto empty = allocate_buffer({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->token, 0u);
  EXPECT_EQ(empty->data, nullptr);
  EXPECT_EQ(empty->length, 0u);
  EXPECT_EQ(testing_hooks::next_resource_token(), before);
  EXPECT_TRUE(release_buffer(0).has_value());
}

TEST(RuntimeBuffers, ABlockStaysPutUntilItsOneRelease) {
  std::vector<std::uint8_t> bytes(1000, 0x5A);
  bytes.reserve(4000);  // more room than bytes: the registered block is exact
  auto buffer = allocate_buffer(std::move(bytes));
  ASSERT_TRUE(buffer.has_value());
  ASSERT_NE(buffer->token, 0u);
  EXPECT_EQ(buffer->length, 1000u);
  // Other buffers come and go without moving it.
  std::vector<std::uint64_t> others;
  for (int i = 0; i < 100; ++i) others.push_back(allocate_text_buffer("other")->token);
  for (auto token : others) EXPECT_TRUE(release_buffer(token).has_value());
  for (std::uint64_t i = 0; i < buffer->length; ++i) ASSERT_EQ(buffer->data[i], 0x5A);

  // Released from a thread other than the one that made it.
  std::thread([&] { EXPECT_TRUE(release_buffer(buffer->token).has_value()); }).join();
  auto again = release_buffer(buffer->token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(again.error().message(), "buffer token is invalid or released");
}

// Copies land in blocks a thread kept from its releases or in new ones; each
// holds exactly its bytes until its one release, whatever came and went.
TEST(RuntimeBuffers, CopiesHoldTheirBytesWhicheverBlockTheyLandIn) {
  const std::string sizes_text[] = {"small", std::string(200, 's'), std::string(300, 'l'), "x",
                                    std::string(5000, 'h'), "after large"};
  std::vector<TessoraDbRuntimeBufferV1> live;
  for (const std::string& text : sizes_text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto copied = allocate_buffer_copy(bytes);
    ASSERT_TRUE(copied.has_value());
    ASSERT_NE(copied->token, 0u);
    EXPECT_EQ(text_of(*copied), text);
    // Released at once every other time, so the next copy may reuse its block.
    if (live.size() % 2 == 0) {
      ASSERT_TRUE(release_buffer(copied->token).has_value());
      live.push_back(TessoraDbRuntimeBufferV1{0, nullptr, 0});
    } else {
      live.push_back(*copied);
    }
  }
  for (std::size_t at = 0; at < live.size(); ++at) {
    if (live[at].token == 0) continue;
    EXPECT_EQ(text_of(live[at]), sizes_text[at]);
    EXPECT_TRUE(release_buffer(live[at].token).has_value());
    EXPECT_FALSE(release_buffer(live[at].token).has_value());
  }
  auto empty = allocate_buffer_copy({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->token, 0u);
}

TEST(RuntimeBuffers, ATokenOfAnotherKindIsNoBuffer) {
  struct Session {};
  Registry<Session> sessions(registry_kinds::kSessions);
  auto session = sessions.insert(std::make_shared<Session>());
  ASSERT_TRUE(session.has_value());
  auto refused = release_buffer(*session);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "buffer token is invalid or released");
  EXPECT_TRUE(sessions.lookup(*session).has_value());  // left untouched
}

TEST(RuntimeBuffers, DiscardSkipsEmptyAndReleasedTokens) {
  auto live = allocate_text_buffer("live");
  auto released = allocate_text_buffer("released");
  auto kept = allocate_text_buffer("kept");
  ASSERT_TRUE(live && released && kept);
  ASSERT_TRUE(release_buffer(released->token).has_value());
  const std::vector<TessoraDbRuntimeBufferV1> abandoned = {TessoraDbRuntimeBufferV1{0, nullptr, 0},
                                                           *released, *live};
  discard_buffers(abandoned);
  EXPECT_FALSE(release_buffer(live->token).has_value());
  EXPECT_EQ(text_of(*kept), "kept");
  EXPECT_TRUE(release_buffer(kept->token).has_value());
}

// A lent constant is a buffer like any other to the host: its own token, the
// bytes, one release from any thread, and a discard that gives it back; more
// live lendings than there are slots still each get one.
TEST(RuntimeBuffers, LentConstantsGoBackExactlyOnce) {
  static const std::uint8_t kConstant[] = {'S', 'V', 'R', '2', 0, 0, 0, 0, 0, 0, 0, 0};
  auto first = lend_constant_buffer(kConstant);
  auto copy = allocate_text_buffer("copy");
  ASSERT_TRUE(first && copy);
  EXPECT_NE(first->token, 0u);
  EXPECT_NE(first->token, copy->token);
  EXPECT_EQ(first->length, sizeof kConstant);
  EXPECT_EQ(std::memcmp(first->data, kConstant, sizeof kConstant), 0);
  // Releasing another buffer leaves the lent one live, and the other way round.
  EXPECT_TRUE(release_buffer(copy->token).has_value());
  std::thread([&] { EXPECT_TRUE(release_buffer(first->token).has_value()); }).join();
  auto again = release_buffer(first->token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(again.error().message(), "buffer token is invalid or released");
  EXPECT_FALSE(release_buffer(copy->token).has_value());

  auto discarded = lend_constant_buffer(kConstant);
  ASSERT_TRUE(discarded.has_value());
  const std::vector<TessoraDbRuntimeBufferV1> abandoned = {*discarded};
  discard_buffers(abandoned);
  EXPECT_FALSE(release_buffer(discarded->token).has_value());

  std::vector<TessoraDbRuntimeBufferV1> live;
  for (int i = 0; i < 300; ++i) {
    auto lent = lend_constant_buffer(kConstant);
    ASSERT_TRUE(lent.has_value());
    live.push_back(*lent);
  }
  for (const auto& lent : live) {
    ASSERT_EQ(std::memcmp(lent.data, kConstant, sizeof kConstant), 0);
    EXPECT_TRUE(release_buffer(lent.token).has_value());
    EXPECT_FALSE(release_buffer(lent.token).has_value());
  }
  EXPECT_TRUE(lend_constant_buffer({})->token == 0);
}

// Threads lend, copy and release at once, and race to release the same
// token: every buffer goes back exactly once.
TEST(RuntimeBuffers, LendingsAndReleasesRaceSafely) {
  static const std::uint8_t kConstant[] = {1, 2, 3};
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lent = lend_constant_buffer(kConstant);
        auto copied = allocate_buffer_copy(kConstant);
        if (!lent || !copied || lent->data[2] != 3) {
          ++failures;
          continue;
        }
        if (!release_buffer(copied->token)) ++failures;
        if (!release_buffer(lent->token)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  for (int i = 0; i < 200; ++i) {
    auto lent = lend_constant_buffer(kConstant);
    ASSERT_TRUE(lent.has_value());
    std::atomic<int> released{0};
    auto release = [&] {
      if (release_buffer(lent->token)) ++released;
    };
    std::thread a(release);
    std::thread b(release);
    a.join();
    b.join();
    ASSERT_EQ(released.load(), 1);
  }
}

TEST(BufferReleaseExport, MayReleaseTheMessageOfTheRecordItClears) {
  TessoraDbRuntimeErrorV1 record;
  tessoradb_runtime_error_init_v1(&record);
  ASSERT_EQ(tessoradb_runtime_buffer_release_v1(~std::uint64_t{0} - 1, &record), 18);
  ASSERT_NE(record.message.token, 0u);
  EXPECT_EQ(text_of(record.message), "buffer token is invalid or released");

  // The token is passed by value: the record is reset, then the block freed.
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(record.message.token, &record), 0);
  EXPECT_EQ(record.code, 0);
  EXPECT_EQ(record.message.token, 0u);
}

}  // namespace buffers_test
}  // namespace tessoradb::interface
