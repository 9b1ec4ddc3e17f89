// What every benchmark of the application interface needs to call it as a
// host does: a slice over a text, a failed call turned into an exception
// that ends the benchmark with the library's own message, and a remote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tessoradb/tessoradb.h"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::bench {

inline TessoraDbSliceV1 slice(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One positional binding as a host builds it: its record and the list over
// it, which points into this value (hence neither copied nor moved).
class OneBinding {
 public:
  explicit OneBinding(std::string_view text) : OneBinding() {
    item_.value.kind = TESSORADB_VALUE_TEXT_V1;
    item_.value.data = reinterpret_cast<const std::uint8_t*>(text.data());
    item_.value.length = text.size();
  }
  explicit OneBinding(std::int64_t integer) : OneBinding() {
    item_.value.kind = TESSORADB_VALUE_INTEGER_V1;
    item_.value.integer_value = integer;
  }
  OneBinding(const OneBinding&) = delete;
  OneBinding& operator=(const OneBinding&) = delete;

  const TessoraDbBindingsV1* get() const { return &bindings_; }

 private:
  OneBinding() {
    tessoradb_binding_init_v1(&item_);
    tessoradb_bindings_init_v1(&bindings_);
    bindings_.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
    bindings_.items = &item_;
    bindings_.count = 1;
  }

  TessoraDbBindingV1 item_;
  TessoraDbBindingsV1 bindings_;
};

// Releases the error record of a failed call.
inline void check(std::int32_t code, TessoraDbErrorV1& error, const char* what) {
  if (code == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_error_release_v1(&error);
  throw std::runtime_error(std::string(what) + ": " + message);
}

// A remote over a bucket directory (created when missing) or over a host's
// bucket adapter, closed and released at the end.
class ApplicationRemote {
 public:
  explicit ApplicationRemote(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const std::string path = directory.string();
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_remote_from_directory_v1(slice(path), nullptr, &handle_, &error), error,
          "remote");
  }
  explicit ApplicationRemote(const TessoraDbRuntimeBucketAdapterV1& adapter) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_remote_from_storage_v1(&adapter, nullptr, &handle_, &error), error, "remote");
  }
  ~ApplicationRemote() {
    tessoradb_remote_close_v1(handle_, nullptr);
    tessoradb_remote_release_v1(handle_, nullptr);
  }
  ApplicationRemote(const ApplicationRemote&) = delete;
  ApplicationRemote& operator=(const ApplicationRemote&) = delete;

  std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_ = 0;
};

// A database of the application interface, opened with `options` (the
// defaults when none are given), closed and released at the end.
class ApplicationDatabase {
 public:
  ApplicationDatabase(const std::filesystem::path& path, std::uint64_t remote,
                      const TessoraDbOpenOptionsV1* options = nullptr) {
    TessoraDbOpenOptionsV1 defaults;
    tessoradb_open_options_init_v1(&defaults);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string text = path.string();
    check(tessoradb_open_v1(slice(text), remote, options != nullptr ? options : &defaults,
                            &handle_, &error),
          error, "open");
  }
  ~ApplicationDatabase() {
    tessoradb_database_close_v1(handle_, nullptr);
    tessoradb_database_release_v1(handle_, nullptr);
  }
  ApplicationDatabase(const ApplicationDatabase&) = delete;
  ApplicationDatabase& operator=(const ApplicationDatabase&) = delete;

  std::uint64_t handle() const { return handle_; }

 protected:
  std::uint64_t handle_ = 0;
};

// Synchronises `database` now; anything but a publication (or nothing left
// to publish) ends the benchmark.
inline void sync_published(std::uint64_t database) {
  TessoraDbSyncResultV1 result;
  tessoradb_sync_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  check(tessoradb_database_sync_v1(database, &result, sizeof result, &error), error, "sync");
  const std::uint32_t outcome = result.outcome;
  tessoradb_sync_result_release_v1(&result);
  if (outcome != TESSORADB_SYNC_PUBLISHED_V1 && outcome != TESSORADB_SYNC_UNCHANGED_V1) {
    throw std::runtime_error("sync did not publish");
  }
}

// A database of one "notes" table opened with a manual sync policy, as the
// footprint benchmarks keep it: statements with at most one text binding,
// a count of the notes, and a sync that must publish.
class ManualNotesDatabase : public ApplicationDatabase {
 public:
  ManualNotesDatabase(const std::filesystem::path& path, std::uint64_t remote)
      : ApplicationDatabase(path, remote, &manual_sync()) {}

  void execute(std::string_view sql, std::string_view text = {}) const {
    const OneBinding binding(text);
    TessoraDbExecuteResultV1 result;
    tessoradb_execute_result_init_v1(&result);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_execute_v1(handle_, slice(sql), text.empty() ? nullptr : binding.get(),
                                        &result, sizeof result, &error),
          error, "execute");
  }

  std::uint64_t count_rows() const {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t rows = 0;
    check(tessoradb_database_query_v1(handle_, slice("SELECT body FROM notes"), nullptr, &rows,
                                      &error),
          error, "query");
    std::uint64_t count = 0;
    check(tessoradb_rows_row_count_v1(rows, &count, &error), error, "row count");
    check(tessoradb_rows_release_v1(rows, &error), error, "rows release");
    return count;
  }

  void sync() const { sync_published(handle_); }

 private:
  static const TessoraDbOpenOptionsV1& manual_sync() {
    static const TessoraDbOpenOptionsV1 options = [] {
      TessoraDbOpenOptionsV1 manual;
      tessoradb_open_options_init_v1(&manual);
      manual.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
      return manual;
    }();
    return options;
  }
};

}  // namespace tessoradb::bench
