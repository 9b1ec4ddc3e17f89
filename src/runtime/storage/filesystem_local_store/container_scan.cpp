#include "runtime/storage/filesystem_local_store/container_scan.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/platform/parallel_work.hpp"
#include "runtime/storage/filesystem_local_store/scan_hashing.hpp"

namespace tessoradb::runtime::local_store {

using platform::IoError;
using platform::IoResult;

namespace {

// Below this many bytes waiting at the end of a scan that has started no
// helper, hashing them here costs less than starting the helpers.
constexpr std::uint64_t kHashHereBytes = std::uint64_t{1} << 20;

}  // namespace

ContainerScan::ContainerScan(platform::File& file, std::uint64_t start, std::uint64_t end)
    : file_(file),
      start_(start),
      end_(end),
      released_to_(start),
      window_start_(start),
      window_end_(start) {
  assert(start <= end);
  if (end - start >= kViewedBytes) view_ = file_.view(start, end - start);
}

const std::uint8_t* ContainerScan::window_bytes() const noexcept {
  return view_ ? view_->data() + (window_start_ - start_) : window_.get();
}

IoResult<const std::uint8_t*> ContainerScan::take(std::uint64_t offset, std::size_t count) {
  if (auto resident = make_resident(offset, count); !resident) {
    return std::unexpected(std::move(resident.error()));
  }
  return window_bytes() + (offset - window_start_);
}

void ContainerScan::begin_checksum(local_codec::Crc32& crc, std::uint64_t offset,
                                   std::uint64_t length) {
  assert(offset >= window_start_ && offset >= crc_to_);
  // Runs of a range that ended in a failure may still be in the helpers'
  // hands.
  if (!crc_runs_.empty() || !window_crc_runs_.empty()) {
    if (hashing_) hashing_->wait_for_checksums();
    crc_runs_.clear();
    window_crc_runs_.clear();
    crc_handed_over_ = false;
  }
  crc_ = &crc;
  crc_from_ = offset;
  crc_to_ = offset + length;
  // What is already resident was read before the range began.
  const std::uint64_t to = std::min(crc_to_, window_end_);
  if (crc_from_ < to) {
    crc.update(std::span<const std::uint8_t>(window_bytes() + (crc_from_ - window_start_),
                                             static_cast<std::size_t>(to - crc_from_)));
  }
}

IoResult<void> ContainerScan::finish_checksum() {
  const std::uint64_t to = crc_to_;
  auto resident = make_resident(to, 0);
  if (resident) settle_checksum();
  crc_ = nullptr;
  return resident;
}

IoResult<void> ContainerScan::hash_value(std::uint64_t offset, std::uint64_t length) {
  if (length < kLeastHashedBytes || length > kWindowBytes) return {};
  if (auto resident = make_resident(offset, static_cast<std::size_t>(length)); !resident) {
    return resident;
  }
  pending_.push_back(ValueDigest{.offset = offset, .length = length});
  return {};
}

std::vector<ValueDigest> ContainerScan::take_digests() {
  if (!pending_.empty()) {
    std::uint64_t bytes = 0;
    for (const ValueDigest& value : pending_) bytes += value.length;
    const bool helpers_pay = (hashing_ && hashing_->started()) || bytes >= kHashHereBytes;
    if (helpers_pay) {
      try {
        if (!hashing_) {
          hashing_ = std::make_unique<Hashing>(
              platform::parallel_helpers(platform::kMostParallelHelpers));
        }
        hashing_->hand_over(window_, window_bytes(), window_start_, pending_, window_crc_runs_);
        window_crc_runs_.clear();
        // The window's bytes went with its values: nothing is resident now.
        window_.reset();
        window_start_ = window_end_;
      } catch (...) {
      }
    }
    hash_pending_here();
  }
  if (hashing_) hashing_->finish(digests_);
  assert(std::is_sorted(digests_.begin(), digests_.end(),
                        [](const ValueDigest& a, const ValueDigest& b) { return a.offset < b.offset; }));
  return std::move(digests_);
}

ContainerScan::~ContainerScan() = default;

IoResult<void> ContainerScan::make_resident(std::uint64_t offset, std::size_t count) {
  assert(offset >= window_start_ && count <= kWindowBytes);
  if (offset + count <= window_end_) return {};
  if (offset + count > end_) return std::unexpected(IoError::other("container ended early"));
  // The window is about to move: the values waiting in it go to the helpers,
  // with its buffer, and the window continues in another.
  if (!pending_.empty()) {
    hash_pending(std::min(offset, window_end_));
  } else if (view_) {
    // Nothing to hand over (a window of small records): the windows before
    // this one are still let go of, or a scan of a container of small
    // records would keep every page it saw mapped until it ends.
    const std::uint64_t hashed_to =
        hashing_ ? hashing_->make_room(digests_, Hashing::kMostViewedWindowsInFlight)
                 : window_start_;
    release_view(std::min(window_start_, hashed_to));
  }
  if (!view_ && !window_) window_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes);
  // What stays in this buffer is about to be overwritten (in a view, the
  // runs are simply done before the window moves past them).
  checksum_window_runs();
  // Bytes before `offset` are no longer needed; those after the window are
  // read (and checksummed) on the way, never skipped.
  while (offset > window_end_) {
    window_start_ = window_end_;
    if (auto filled = fill(); !filled) return filled;
    checksum_window_runs();
  }
  if (!view_) {
    const auto kept = static_cast<std::size_t>(window_end_ - offset);
    std::memmove(window_.get(), window_.get() + (offset - window_start_), kept);
  }
  window_start_ = offset;
  if (auto filled = fill(); !filled) return filled;
  assert(offset + count <= window_end_);
  return {};
}

IoResult<void> ContainerScan::fill() {
  const std::uint64_t to = std::min(end_, window_start_ + kWindowBytes);
  if (to <= window_end_) return {};
  if (view_) {
    if (auto loaded = view_->load(window_end_, static_cast<std::size_t>(to - window_end_));
        !loaded) {
      return loaded;
    }
  } else {
    const std::span<std::uint8_t> target(window_.get() + (window_end_ - window_start_),
                                         static_cast<std::size_t>(to - window_end_));
    if (auto got = file_.read_exact(window_end_, target); !got) return got;
  }
  if (crc_ != nullptr) {
    const std::uint64_t from = std::max(crc_from_, window_end_);
    const std::uint64_t until = std::min(crc_to_, to);
    if (from < until) {
      try {
        window_crc_runs_.reserve(window_crc_runs_.size() + 1);
        auto& run = crc_runs_.emplace_back(until - from, 0u);
        window_crc_runs_.push_back(CrcRun{.offset = from, .length = until - from, .crc = &run.second});
      } catch (...) {
        // No memory to note the run: it joins the checksum here, after the
        // runs before it.
        settle_checksum();
        crc_->update(std::span<const std::uint8_t>(window_bytes() + (from - window_start_),
                                                   static_cast<std::size_t>(until - from)));
      }
    }
  }
  window_end_ = to;
  return {};
}

void ContainerScan::hash_pending(std::uint64_t keep_from) noexcept {
  assert(keep_from >= window_start_ && keep_from <= window_end_);
  if (view_) {
    // The bytes stay where they are: the helpers hash them in place, and
    // the window moves on over the same view.
    const std::uint64_t handed_from = window_start_;
    std::uint64_t hashed_to = 0;
    try {
      if (!hashing_) {
        hashing_ =
            std::make_unique<Hashing>(platform::parallel_helpers(platform::kMostParallelHelpers));
      }
      hashed_to = hashing_->make_room(digests_, Hashing::kMostViewedWindowsInFlight);
      const bool runs = !window_crc_runs_.empty();
      hashing_->hand_over(window_, window_bytes(), window_start_, pending_, window_crc_runs_);
      window_crc_runs_.clear();
      crc_handed_over_ = crc_handed_over_ || runs;
    } catch (...) {
      hash_pending_here();
    }
    window_start_ = keep_from;
    // Windows still being hashed begin at `hashed_to` or later, the one just
    // handed over at `handed_from`.
    release_view(std::min(hashed_to, handed_from));
    return;
  }
  Buffer next;
  try {
    if (!hashing_) {
      hashing_ = std::make_unique<Hashing>(platform::parallel_helpers(platform::kMostParallelHelpers));
    }
    next = hashing_->take_buffer(digests_);
  } catch (...) {
    // No memory for another buffer: the window's values are hashed here
    // and now, and it moves on in place.
    hash_pending_here();
    return;
  }
  const auto kept = static_cast<std::size_t>(window_end_ - keep_from);
  std::memcpy(next.get(), window_.get() + (keep_from - window_start_), kept);
  try {
    const bool runs = !window_crc_runs_.empty();
    hashing_->hand_over(window_, window_.get(), window_start_, pending_, window_crc_runs_);
    window_crc_runs_.clear();
    crc_handed_over_ = crc_handed_over_ || runs;
  } catch (...) {
    hash_pending_here();
  }
  window_ = std::move(next);
  window_start_ = keep_from;
}

void ContainerScan::release_view(std::uint64_t before) noexcept {
  // Released in large steps: each is a system call.
  if (before < released_to_ + kReleaseBytes) return;
  view_->release(released_to_, static_cast<std::size_t>(before - released_to_));
  released_to_ = before;
}

void ContainerScan::hash_pending_here() noexcept {
  checksum_window_runs();
  if (pending_.empty()) return;
  // Digests stay in file order: what was handed over before comes first.
  if (hashing_) hashing_->finish(digests_);
  if (compute_digests(pending_, window_bytes(), window_start_)) {
    append_digests(digests_, std::move(pending_));
  }
  pending_.clear();
}

void ContainerScan::checksum_window_runs() noexcept {
  for (const CrcRun& run : window_crc_runs_) {
    *run.crc = local_codec::crc32(std::span<const std::uint8_t>(
        window_bytes() + (run.offset - window_start_), static_cast<std::size_t>(run.length)));
  }
  window_crc_runs_.clear();
}

void ContainerScan::settle_checksum() noexcept {
  checksum_window_runs();
  if (crc_handed_over_) {
    hashing_->wait_for_checksums();
    crc_handed_over_ = false;
  }
  for (const auto& [length, crc] : crc_runs_) crc_->append(crc, length);
  crc_runs_.clear();
}

}  // namespace tessoradb::runtime::local_store
