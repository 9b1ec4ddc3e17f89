// Helpers shared by the benchmark programs.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::bench {

inline constexpr std::size_t kPiece = 65'536;
// A compaction threshold no benchmark reaches.
inline constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;

// A page that differs from every other page of the run by its first bytes.
inline runtime::Bytes synthetic_page(std::uint64_t n) {
  runtime::Bytes bytes(kPiece, 0x5a);
  std::memcpy(bytes.data(), &n, sizeof n);
  return bytes;
}

// The value of a result that a benchmark's setup needs; a failure ends the
// benchmark with the error's message.
template <class T>
T must(runtime::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// A fresh directory under $TESSORADB_BENCH_DIR (else the temporary
// directory), removed with everything in it at the end.
class BenchDirectory {
 public:
  BenchDirectory() {
    const char* base = std::getenv("TESSORADB_BENCH_DIR");
    std::string pattern =
        ((base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
         "tessoradb-bench-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessoradb::bench
