// A WAL-profile branch on the file store as the benchmarks over captured
// SQLite start it: one client, a budget no benchmark reaches, and a first
// commit holding page 0 of an empty WAL database of 65,536-byte pages that
// SQLite's default VFS writes at run time.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/bench_support.hpp"

namespace tessoradb::bench {

inline void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

// The options of a benchmark's WAL-profile branch; by default its budget is
// one no benchmark reaches.
inline runtime::BranchOpenOptions wal_branch_options(
    std::uint64_t budget_bytes = std::uint64_t{1} << 40) {
  return runtime::BranchOpenOptions{*runtime::ClientId::parse(std::string_view("bench-client")),
                                    budget_bytes,
                                    kPiece,
                                    100,
                                    std::nullopt,
                                    runtime::SqliteEngineProfile::WalExclusiveV1};
}

inline runtime::Result<std::unique_ptr<runtime::LocalBranch>> open_wal_branch(
    const std::filesystem::path& path) {
  auto store = runtime::FilesystemLocalStorage::open_with_threshold(path, kNoCompaction);
  if (!store) return std::unexpected(std::move(store.error()));
  return runtime::LocalBranch::open(std::move(*store), wal_branch_options());
}

// Creates the branch in `store`, its page 0 made in `directory`.
inline void seed_wal_branch(const std::filesystem::path& directory,
                            const std::filesystem::path& store) {
  using namespace runtime;
  const std::string seed_path = (directory / "seed.db").string();
  sqlite3* db = nullptr;
  sqlite3_open(seed_path.c_str(), &db);
  exec(db, "PRAGMA page_size=65536");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::ifstream file(seed_path, std::ios::binary);
  Bytes page{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  page.resize(kPiece, 0);
  auto branch = must(open_wal_branch(store));
  std::map<std::uint64_t, Bytes> pages;
  pages.emplace(0, std::move(page));
  must(branch->append_commit(CommitRequest{
      *TransactionId::parse(std::string_view("seed")), CaptureProfile::Wal,
      *Recipe::create("seed", {Statement{"PRAGMA journal_mode=WAL", {}}}), std::move(pages), 1}));
  (void)branch->close();
}

}  // namespace tessoradb::bench
