#include "runtime/storage/filesystem_local_store/receipt_fingerprints.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <numeric>
#include <vector>

#include "runtime/platform/parallel_work.hpp"
#include "runtime/storage/filesystem_local_store/chunked_read.hpp"

namespace tessoradb::runtime::local_store {
namespace {

using local_index::Extent;
using platform::IoResult;

// The most bytes of payloads read at once. Not chosen by a benchmark: large
// enough that one-row groups of 64 KiB pages fill every core's lanes many
// times over, small enough to bound the memory a compaction holds.
constexpr std::uint64_t kWindowBytes = std::uint64_t{16} << 20;
// Payloads of one length hashed together (side by side where the processor
// allows): one item of a helper's work.
constexpr std::size_t kPayloadsPerItem = 16;
// Below this many bytes in a window, starting helpers costs more than they
// save (a thread start is tens of microseconds; a MiB hashes in about 0.7 ms
// on one core).
constexpr std::uint64_t kBytesWorthHelpers = std::uint64_t{1} << 20;

// Hashes `messages` into `digests`: ordered by length, in items of up to
// `kPayloadsPerItem` of one length, the items spread over helpers when
// `bytes` (their sum) is worth it. False when hashing found no memory.
bool hash_together(std::span<const std::span<const std::uint8_t>> messages,
                   std::span<wire::Sha256> digests, std::uint64_t bytes, bool helpers) noexcept {
  try {
    std::vector<std::size_t> order(messages.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return messages[a].size() < messages[b].size();
    });
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k == 0 || messages[order[k]].size() != messages[order[k - 1]].size() ||
          k - starts.back() == kPayloadsPerItem) {
        starts.push_back(k);
      }
    }
    std::atomic<bool> failed{false};
    const std::size_t started = helpers && bytes >= kBytesWorthHelpers
                                    ? platform::parallel_helpers(platform::kMostParallelHelpers)
                                    : 0;
    platform::run_parallel(starts.size(), started, [&](std::size_t item) noexcept {
      try {
        const std::size_t from = starts[item];
        const std::size_t to = item + 1 < starts.size() ? starts[item + 1] : order.size();
        std::array<std::span<const std::uint8_t>, kPayloadsPerItem> batch;
        std::array<wire::Sha256, kPayloadsPerItem> batch_digests;
        for (std::size_t k = from; k < to; ++k) batch[k - from] = messages[order[k]];
        wire::sha256_each(std::span(batch).first(to - from),
                          std::span(batch_digests).first(to - from));
        for (std::size_t k = from; k < to; ++k) digests[order[k]] = batch_digests[k - from];
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
    });
    return !failed.load(std::memory_order_relaxed);
  } catch (...) {
    return false;
  }
}

// The SHA-256 of one payload longer than a window, read a chunk at a time.
IoResult<wire::Sha256> hash_alone(platform::File& file, const Extent& extent,
                                  std::vector<std::uint8_t>& buffer) {
  wire::StreamingSha256 sha;
  auto read = read_in_chunks(file, extent.offset, extent.length, buffer,
                             [&sha](std::span<const std::uint8_t> piece) {
                               sha.update(piece);
                               return true;
                             });
  if (!read) return std::unexpected(std::move(read.error()));
  return sha.finish();
}

}  // namespace

IoResult<void> hash_extents(platform::File& file, std::span<const Extent> extents,
                            std::span<wire::Sha256> digests, bool helpers,
                            const std::atomic<bool>* cancelled) {
  const auto stop = [cancelled] {
    return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
  };
  assert(extents.size() == digests.size());
  std::vector<std::uint8_t> chunk_buffer;
  std::unique_ptr<std::uint8_t[]> window_buffer;
  std::vector<std::span<const std::uint8_t>> messages;
  // Every window lies inside this, so a buffer of it serves a few groups
  // without holding a whole window.
  const std::uint64_t total =
      extents.empty() ? 0 : extents.back().offset + extents.back().length - extents.front().offset;
  for (std::size_t first = 0; first < extents.size();) {
    if (stop()) return std::unexpected(platform::IoError::other("local compaction was cancelled"));
    const std::uint64_t start = extents[first].offset;
    // Alone, a chunk at a time through one small buffer: a window's worth
    // of fresh pages costs more than the lanes gain on one thread.
    if (!helpers || extents[first].length > kWindowBytes) {
      auto digest = hash_alone(file, extents[first], chunk_buffer);
      if (!digest) return std::unexpected(std::move(digest.error()));
      digests[first++] = *digest;
      continue;
    }
    std::size_t last = first + 1;
    std::uint64_t bytes = extents[first].length;
    while (last < extents.size() &&
           extents[last].offset + extents[last].length - start <= kWindowBytes) {
      bytes += extents[last].length;
      ++last;
    }
    const auto length =
        static_cast<std::size_t>(extents[last - 1].offset + extents[last - 1].length - start);

    // Read, not seen in place: hashing lanes gather from sixteen payloads at
    // once, which over a fresh mapping of the file ran at half the speed
    // (local_store_bench Compaction/65536 on tmpfs: 46-47 us per group in
    // place against 19-24 us read).
    if (!window_buffer) {
      window_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(
          static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, total)));
    }
    if (auto read = file.read_exact(start, std::span(window_buffer.get(), length)); !read) {
      return std::unexpected(std::move(read.error()));
    }
    const std::uint8_t* window = window_buffer.get();

    messages.clear();
    for (std::size_t k = first; k < last; ++k) {
      messages.emplace_back(window + (extents[k].offset - start),
                            static_cast<std::size_t>(extents[k].length));
    }
    const auto window_digests = digests.subspan(first, last - first);
    if (!hash_together(messages, window_digests, bytes, helpers)) {
      // Short of memory for the helpers' work: the same digests one at a
      // time on this thread.
      for (std::size_t k = 0; k < messages.size(); ++k) {
        window_digests[k] = wire::sha256(messages[k]);
      }
    }
    first = last;
  }
  return {};
}

}  // namespace tessoradb::runtime::local_store
