#include "interface/lib/buffers.hpp"

#include <gtest/gtest.h>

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
