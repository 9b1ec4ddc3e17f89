// Publishes a plain SQLite database file of 65,536-byte pages as the first
// revision of a directory bucket, as the benchmarks of sparse reading need.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/bench_support.hpp"
#include "support/revision_chain.hpp"

namespace tessoradb::bench {

inline void publish_database_file(const std::filesystem::path& database,
                                  const std::filesystem::path& bucket_directory) {
  std::ifstream file(database, std::ios::binary);
  std::vector<runtime::Bytes> pages;
  for (;;) {
    runtime::Bytes page(runtime::kPageBytes);
    file.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()));
    if (file.gcount() == 0) break;
    if (static_cast<std::size_t>(file.gcount()) != page.size()) {
      throw std::runtime_error("database is not whole pages");
    }
    pages.push_back(std::move(page));
  }
  std::shared_ptr<runtime::BucketStorage> bucket =
      must(runtime::FilesystemBucketStorage::open(bucket_directory));
  test::RevisionChain chain(bucket);
  chain.publish_pages(pages);
}

}  // namespace tessoradb::bench
