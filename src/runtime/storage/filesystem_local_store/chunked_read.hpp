// Reading a long range of the container through a bounded buffer, so that
// recovery and read-backs never hold a whole payload in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/platform/file_system.hpp"

namespace tessoradb::runtime::local_store {

// The most a chunked read holds in memory at once.
inline constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;

// Hands the `length` bytes at `offset` of `file` to `visit`, in order, a
// chunk of at most `kReadChunkBytes` (or of `buffer`'s size, if larger) at a
// time, read into `buffer`. `visit` takes a `std::span<const std::uint8_t>`
// and answers whether to go on. Answers false when `visit` stopped early,
// true when it saw every byte, or the failure of a read.
// The buffer only grows: a buffer reused across reads is not filled with
// zeros again each time a longer read follows a shorter one.
template <class Visit>
platform::IoResult<bool> read_in_chunks(platform::File& file, std::uint64_t offset,
                                        std::uint64_t length, std::vector<std::uint8_t>& buffer,
                                        Visit&& visit) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunkBytes));
  if (buffer.size() < wanted) buffer.resize(wanted);
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const std::span<std::uint8_t> piece(buffer.data(), n);
    if (auto got = file.read_exact(offset + done, piece); !got) {
      return std::unexpected(std::move(got.error()));
    }
    if (!visit(std::span<const std::uint8_t>(piece))) return false;
    done += n;
  }
  return true;
}

}  // namespace tessoradb::runtime::local_store
