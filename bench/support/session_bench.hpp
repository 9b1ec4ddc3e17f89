// Set-up shared by the benchmarks that drive a whole session (a directory
// store, the database owner, a connection) beside plain SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "runtime/session/session_connect.hpp"
#include "support/bench_support.hpp"

namespace tessoradb::bench {

inline void must_succeed(const runtime::Result<void>& result) {
  if (!result) throw std::runtime_error(result.error().message());
}

// Runs `sql` on plain SQLite; a failure ends the benchmark.
inline void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

inline runtime::BranchOpenOptions session_branch_options(runtime::SqliteEngineProfile profile) {
  return runtime::BranchOpenOptions{*runtime::ClientId::parse(std::string_view("bench-client")),
                                    std::uint64_t{1} << 40,
                                    kPiece,
                                    100,
                                    std::nullopt,
                                    profile};
}

// A session over the store `directory`/local and the database
// `directory`/app.db.
inline std::shared_ptr<runtime::SqliteSession> open_session(const std::filesystem::path& directory,
                                                            runtime::SqliteEngineProfile profile) {
  return must(runtime::SqliteSession::open(
      runtime::DirectoryStoreOpener{directory / "local", session_branch_options(profile)},
      runtime::SqliteConfig{(directory / "app.db").string(), std::nullopt}, profile));
}

}  // namespace tessoradb::bench
