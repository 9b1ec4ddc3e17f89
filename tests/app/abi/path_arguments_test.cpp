// Every path the application interface takes (a database's, a snapshot's, a
// bucket directory's and the DuckDB library's), each given in the forms a
// host may get wrong: with a NUL byte inside, empty, a regular file where a
// directory belongs, and a path under a regular file. A NUL byte or an empty
// path is refused before the file system is touched, so the directory the
// test works in stays empty; a file in the way is named in the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The entry point a row calls, and which of its arguments gets the path.
enum class Entry {
  LocalDatabase,       // tessoradb_open_v1, remote 0: the database path
  DatabaseOverRemote,  // tessoradb_open_v1 over a remote: the database path
  Snapshot,            // tessoradb_open_revision_v1: the snapshot path
  BucketDirectory,     // tessoradb_remote_from_directory_v1: the bucket path
  DatabaseEngine,      // tessoradb_open_v1's options: the analytical engine
  SnapshotEngine,      // tessoradb_open_revision_v1's options: the same
};

class PathArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bucket = dir_.path() / "bucket";
    ASSERT_NO_FATAL_FAILURE(
        publish_through_sdk(bucket, dir_.path() / "writer", {"CREATE TABLE t(v)"}, revision_));
    remote_ = directory_remote(bucket);
    ASSERT_NE(remote_, 0u);
    fs::create_directories(arena_);
    std::ofstream(arena_ / "file") << "x";
  }

  void TearDown() override { close_remote(remote_); }

  // Calls `entry` with `path` where the row puts it (a fresh directory under
  // the arena's "ok" folder for the other path an engine row needs); closes
  // and releases whatever opened.
  ReportedError call(Entry entry, const std::string& path) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
    const bool engine = entry == Entry::DatabaseEngine || entry == Entry::SnapshotEngine;
    if (engine) {
      options.flags = TESSORADB_OPEN_ANALYTICAL_ENGINE_V1;
      options.analytical_engine = text_slice(path);
    }
    const std::string home = (dir_.path() / "ok" / std::to_string(++opened_)).string();
    const std::string& place = engine ? home : path;
    std::uint64_t handle = 0;
    int rc = 1;
    switch (entry) {
      case Entry::LocalDatabase:
      case Entry::DatabaseEngine:
        rc = tessoradb_open_v1(text_slice(place), 0, &options, &handle, &error);
        if (rc == 0) close_database(handle);
        break;
      case Entry::DatabaseOverRemote:
        rc = tessoradb_open_v1(text_slice(place), remote_, &options, &handle, &error);
        if (rc == 0) close_database(handle);
        break;
      case Entry::Snapshot:
      case Entry::SnapshotEngine:
        rc = tessoradb_open_revision_v1(text_slice(place), revision_.data(), remote_, &options,
                                        &handle, &error);
        if (rc == 0) {
          EXPECT_EQ(tessoradb_snapshot_close_v1(handle, nullptr), 0);
          EXPECT_EQ(tessoradb_snapshot_release_v1(handle, nullptr), 0);
        }
        break;
      case Entry::BucketDirectory:
        rc = tessoradb_remote_from_directory_v1(text_slice(place), nullptr, &handle, &error);
        if (rc == 0) close_remote(handle);
        break;
    }
    EXPECT_EQ(rc, 1) << "the call succeeded";
    EXPECT_EQ(handle, 0u);
    return take_reported(error);
  }

  static void close_database(std::uint64_t database) {
    EXPECT_EQ(tessoradb_database_close_v1(database, nullptr), 0);
    EXPECT_EQ(tessoradb_database_release_v1(database, nullptr), 0);
  }

  // The names the arena holds, sorted.
  std::vector<std::string> arena_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(arena_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::ScratchDirectory dir_;
  const fs::path arena_ = dir_.path() / "arena";
  Revision revision_{};
  std::uint64_t remote_ = 0;
  int opened_ = 0;
};

TEST_F(PathArguments, RefusesNulAndEmptyPathsUntouchedAndNamesAFileInTheWay) {
  const std::string arena = arena_.string();
  const std::string file = arena + "/file";
  const std::string below = file + "/below";
  const std::string nul = arena + "/ab\0cd"s;
  const std::string library_nul = arena + "/libduckdb.so\0.bak"s;
  const auto local = [](const std::string& path, const std::string& system) {
    return "cannot create the local directory " + path + ": " + system;
  };
  const auto bucket = [](const std::string& path, const std::string& system) {
    return "bucket directory path " + path + " is not a directory: " + system;
  };
  const struct {
    const char* name;
    Entry entry;
    std::string path;
    std::string message;
  } rows[] = {
      {"database path with a NUL", Entry::LocalDatabase, nul, "database path contains a NUL byte"},
      {"database path with a NUL, over a remote", Entry::DatabaseOverRemote, nul,
       "database path contains a NUL byte"},
      {"snapshot path with a NUL", Entry::Snapshot, nul, "snapshot path contains a NUL byte"},
      {"bucket directory with a NUL", Entry::BucketDirectory, nul,
       "remote directory path contains a NUL byte"},
      {"engine path with a NUL", Entry::DatabaseEngine, library_nul,
       "analytical engine path contains a NUL byte"},
      {"engine path with a NUL, for a snapshot", Entry::SnapshotEngine, library_nul,
       "analytical engine path contains a NUL byte"},

      {"empty database path", Entry::LocalDatabase, "", "database path is empty"},
      {"empty database path, over a remote", Entry::DatabaseOverRemote, "",
       "database path is empty"},
      {"empty snapshot path", Entry::Snapshot, "", "snapshot path is empty"},
      {"empty bucket directory", Entry::BucketDirectory, "", "remote directory path is empty"},
      {"empty engine path", Entry::DatabaseEngine, "", "analytical engine path is empty"},
      {"empty engine path, for a snapshot", Entry::SnapshotEngine, "",
       "analytical engine path is empty"},

      {"database at a file", Entry::LocalDatabase, file, local(file, "Not a directory")},
      {"database at a file, over a remote", Entry::DatabaseOverRemote, file,
       local(file, "Not a directory")},
      {"snapshot at a file", Entry::Snapshot, file, local(file, "Not a directory")},
      {"bucket at a file", Entry::BucketDirectory, file, bucket(file, "Not a directory")},
      {"database under a file", Entry::LocalDatabase, below, local(below, "Not a directory")},
      {"snapshot under a file", Entry::Snapshot, below, local(below, "Not a directory")},
      {"bucket under a file", Entry::BucketDirectory, below, bucket(below, "Not a directory")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ReportedError reported = call(row.entry, row.path);
    EXPECT_EQ(reported.error_class, TESSORADB_ERROR_CLASS_CALLER_V1);
    EXPECT_EQ(reported.code, "invalid_argument");
    EXPECT_EQ(reported.message, row.message);
    EXPECT_FALSE(reported.hint.empty());
    // Nothing was made, not even the part of the path before a NUL.
    EXPECT_EQ(arena_names(), std::vector<std::string>{"file"});
    EXPECT_FALSE(fs::exists(dir_.path() / "ok"));
  }
}

}  // namespace
}  // namespace tessoradb::app::abi_test
