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
// A cancellable hashing reads and hashes a window in steps of at most these
// many bytes, checking between them, so that a commit cancelling a copy
// waits for one step rather than a whole window: on a loaded machine a
// window took up to 40 ms to read and hash (local_store_bench
// ContinuousAppends). A hashing step spans a few payloads of the largest
// groups, so their lanes stay filled.
constexpr std::uint64_t kCancellableReadBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kCancellableHashBytes = std::uint64_t{4} << 20;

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

platform::IoError cancellation() {
  return platform::IoError::other("local compaction was cancelled");
}

// The SHA-256 of one payload longer than a window, read a chunk at a time.
IoResult<wire::Sha256> hash_alone(platform::File& file, const Extent& extent,
                                  std::vector<std::uint8_t>& buffer,
                                  const std::atomic<bool>* cancelled) {
  wire::StreamingSha256 sha;
  bool stopped = false;
  auto read = read_in_chunks(file, extent.offset, extent.length, buffer,
                             [&](std::span<const std::uint8_t> piece) {
                               if (cancelled != nullptr &&
                                   cancelled->load(std::memory_order_relaxed)) {
                                 stopped = true;
                                 return false;
                               }
                               sha.update(piece);
                               return true;
                             });
  if (!read) return std::unexpected(std::move(read.error()));
  if (stopped) return std::unexpected(cancellation());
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
    if (stop()) return std::unexpected(cancellation());
    const std::uint64_t start = extents[first].offset;
    // Alone, a chunk at a time through one small buffer: a window's worth
    // of fresh pages costs more than the lanes gain on one thread.
    if (!helpers || extents[first].length > kWindowBytes) {
      auto digest = hash_alone(file, extents[first], chunk_buffer, cancelled);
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
    const std::size_t read_step =
        cancelled != nullptr ? static_cast<std::size_t>(kCancellableReadBytes) : length;
    for (std::size_t done = 0; done < length;) {
      if (stop()) return std::unexpected(cancellation());
      const std::size_t step = std::min(read_step, length - done);
      if (auto read = file.read_exact(start + done, std::span(window_buffer.get() + done, step));
          !read) {
        return std::unexpected(std::move(read.error()));
      }
      done += step;
    }
    const std::uint8_t* window = window_buffer.get();

    const std::uint64_t hash_step = cancelled != nullptr ? kCancellableHashBytes : bytes;
    for (std::size_t from = first; from < last;) {
      if (stop()) return std::unexpected(cancellation());
      std::size_t to = from + 1;
      std::uint64_t step_bytes = extents[from].length;
      while (to < last && step_bytes + extents[to].length <= hash_step) {
        step_bytes += extents[to].length;
        ++to;
      }
      messages.clear();
      for (std::size_t k = from; k < to; ++k) {
        messages.emplace_back(window + (extents[k].offset - start),
                              static_cast<std::size_t>(extents[k].length));
      }
      const auto step_digests = digests.subspan(from, to - from);
      if (!hash_together(messages, step_digests, step_bytes, helpers)) {
        // Short of memory for the helpers' work: the same digests one at a
        // time on this thread.
        for (std::size_t k = 0; k < messages.size(); ++k) {
          step_digests[k] = wire::sha256(messages[k]);
        }
      }
      from = to;
    }
    first = last;
  }
  return {};
}

}  // namespace tessoradb::runtime::local_store
