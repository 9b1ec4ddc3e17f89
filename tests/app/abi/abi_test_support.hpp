// What the application interface's tests share: text slices, reading an
// error record and a string list back through the exports, revisions out of
// records, remotes over directory buckets, a revision published through the
// SDK to open snapshots of, and a bound on calls that could hang.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {

// A slice over `text`'s bytes, valid while `text` is.
inline TessoraDbSliceV1 text_slice(std::string_view text) {
  return TessoraDbSliceV1{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string buffer_text(const TessoraDbBufferV1& buffer) {
  if (buffer.length == 0) return {};
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The error a record holds, read and then released.
struct ReportedError {
  std::uint32_t error_class = 0;
  std::string code;
  std::string message;
  std::string hint;
};

inline ReportedError take_reported(TessoraDbErrorV1& record) {
  ReportedError reported{record.error_class, buffer_text(record.code), buffer_text(record.message),
                         buffer_text(record.hint)};
  tessoradb_error_release_v1(&record);
  return reported;
}

using Revision = std::array<std::uint8_t, 32>;

inline Revision revision_of(const std::uint8_t (&bytes)[32]) {
  Revision revision;
  std::memcpy(revision.data(), bytes, revision.size());
  return revision;
}

// The texts of a string list, read through the exports.
inline std::vector<std::string> list_texts(std::uint64_t list) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t count = 0;
  EXPECT_EQ(tessoradb_string_list_count_v1(list, &count, &error), 0)
      << take_reported(error).message;
  std::vector<std::string> texts;
  for (std::uint64_t i = 0; i < count; ++i) {
    TessoraDbSliceV1 value;
    EXPECT_EQ(tessoradb_string_list_get_v1(list, i, &value, &error), 0);
    texts.emplace_back(reinterpret_cast<const char*>(value.data), value.length);
  }
  return texts;
}

// A database opened at `path` with default options; 0, with a test
// failure, when it cannot be opened.
inline std::uint64_t open_database(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::uint64_t database = 0;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_open_v1(text_slice(text), 0, nullptr, &database, &error), 0)
      << take_reported(error).message;
  return database;
}

// A remote over the directory bucket `bucket`, which is made when missing;
// 0, with a test failure, when it cannot be opened.
inline std::uint64_t directory_remote(const std::filesystem::path& bucket) {
  std::filesystem::create_directories(bucket);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t remote = 0;
  const std::string path = bucket.string();
  EXPECT_EQ(tessoradb_remote_from_directory_v1(text_slice(path), nullptr, &remote, &error), 0)
      << take_reported(error).message;
  return remote;
}

// Closes and releases a remote nothing uses any more; both must succeed.
inline void close_remote(std::uint64_t remote) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_remote_close_v1(remote, &error), 0) << take_reported(error).message;
  EXPECT_EQ(tessoradb_remote_release_v1(remote, &error), 0) << take_reported(error).message;
}

// Runs `statements` on a writer database at `writer` over the directory
// bucket `bucket`, publishes them through the SDK and closes the writer;
// `published` is the revision published. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
inline void publish_through_sdk(const std::filesystem::path& bucket,
                                const std::filesystem::path& writer,
                                std::initializer_list<std::string_view> statements,
                                Revision& published) {
  auto remote = Remote::from_directory(bucket.string());
  ASSERT_TRUE(remote) << remote.error().message;
  auto database = Database::open_with_remote_and_options(writer, *remote, OpenOptions{});
  ASSERT_TRUE(database) << database.error().message;
  for (std::string_view sql : statements) ASSERT_TRUE((*database)->execute(sql)) << sql;
  auto synced = (*database)->sync();
  ASSERT_TRUE(synced) << synced.error().message;
  auto status = (*database)->status();
  ASSERT_TRUE(status && status->base_revision);
  published = *status->base_revision;
  ASSERT_TRUE((*database)->close());
}

// How long a call may run before it counts as hung. A deadlock never ends, so
// the bound only has to exceed the slowest honest run, with room: the longest
// race (two long writes) took three and a half minutes under ThreadSanitizer
// with several copies of it on two cores.
inline constexpr std::chrono::minutes kHungAfter{10};

// Runs `call` on another thread and answers its result; a call still
// running after kHungAfter has hung, and the process cannot recover from that.
template <class Call>
auto unless_hung(Call call) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(kHungAfter) != std::future_status::ready) {
    ADD_FAILURE() << "the export hung";
    std::_Exit(1);
  }
  return running.get();
}

// The body of a test's stand-in for a library hook that stops a call at a
// chosen point: once armed, every thread that reaches `hold` waits there
// until the gate is released, while the test watches what other calls do.
class HoldingGate {
 public:
  void arm() {
    const std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // False when no thread was held within the hang guard.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHungAfter, [this] { return held_ > 0; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 protected:
  // Called by the hook with `mutex_` held: returns at once unless armed,
  // else once released.
  void hold(std::unique_lock<std::mutex>& lock) {
    if (!armed_) return;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !armed_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  int held_ = 0;
};

}  // namespace tessoradb::app::abi_test
