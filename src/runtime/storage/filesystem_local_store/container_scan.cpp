#include "runtime/storage/filesystem_local_store/container_scan.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime::local_store {

using platform::IoError;
using platform::IoResult;

namespace {

// Computes the digest of `value` from `bytes`, which hold the file from
// `start` on; false when hashing finds no memory for its context.
bool compute_digest(ValueDigest& value, const std::vector<std::uint8_t>& bytes,
                    std::uint64_t start) noexcept {
  try {
    value.sha256 = wire::sha256(std::span<const std::uint8_t>(
        bytes.data() + (value.offset - start), static_cast<std::size_t>(value.length)));
    return true;
  } catch (...) {
    return false;
  }
}

// Hashes `values`, which lie in `bytes`, on the calling thread and a helper
// per further core; on a failure they are all dropped.
void hash_in_place(std::vector<ValueDigest>& values, const std::vector<std::uint8_t>& bytes,
                   std::uint64_t start) noexcept {
  std::atomic<bool> failed{false};
  platform::run_parallel(values.size(), platform::parallel_helpers(platform::kMostParallelHelpers),
                         [&](std::size_t i) noexcept {
                           if (!compute_digest(values[i], bytes, start)) failed.store(true);
                         });
  if (failed.load()) values.clear();
}

// Appends `values` to `digests`; digests that find no memory are dropped,
// which only means their values are read again.
void append_digests(std::vector<ValueDigest>& digests, std::vector<ValueDigest>&& values) noexcept {
  try {
    digests.insert(digests.end(), values.begin(), values.end());
  } catch (...) {
  }
}

}  // namespace

ContainerScan::ContainerScan(platform::File& file, std::uint64_t start, std::uint64_t end)
    : file_(file), end_(end), window_start_(start), window_end_(start) {
  assert(start <= end);
}

IoResult<const std::uint8_t*> ContainerScan::take(std::uint64_t offset, std::size_t count) {
  if (auto resident = make_resident(offset, count); !resident) {
    return std::unexpected(std::move(resident.error()));
  }
  return window_.data() + (offset - window_start_);
}

void ContainerScan::begin_checksum(local_codec::Crc32& crc, std::uint64_t offset,
                                   std::uint64_t length) {
  assert(offset >= window_start_ && offset >= crc_to_);
  crc_ = &crc;
  crc_from_ = offset;
  crc_to_ = offset + length;
  // What is already resident was read before the range began.
  const std::uint64_t to = std::min(crc_to_, window_end_);
  if (crc_from_ < to) {
    crc.update(std::span<const std::uint8_t>(window_.data() + (crc_from_ - window_start_),
                                             static_cast<std::size_t>(to - crc_from_)));
  }
}

IoResult<void> ContainerScan::finish_checksum() {
  const std::uint64_t to = crc_to_;
  auto resident = make_resident(to, 0);
  crc_ = nullptr;
  return resident;
}

IoResult<void> ContainerScan::hash_value(std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || length > kWindowBytes) return {};
  if (auto resident = make_resident(offset, static_cast<std::size_t>(length)); !resident) {
    return resident;
  }
  pending_.push_back(ValueDigest{.offset = offset, .length = length});
  return {};
}

std::vector<ValueDigest> ContainerScan::take_digests() {
  finish_batch();
  hash_in_place(pending_, window_, window_start_);
  append_digests(digests_, std::move(pending_));
  pending_.clear();
  return std::move(digests_);
}

ContainerScan::~ContainerScan() {
  if (!batch_) return;
  // Nobody will ask for these digests any more.
  batch_->next.store(batch_->values.size());
  for (std::thread& helper : batch_->helpers) helper.join();
}

IoResult<void> ContainerScan::make_resident(std::uint64_t offset, std::size_t count) {
  assert(offset >= window_start_ && count <= kWindowBytes);
  if (offset + count <= window_end_) return {};
  if (offset + count > end_) return std::unexpected(IoError::other("container ended early"));
  // The window is about to move: the values waiting in it go to the helpers,
  // with its buffer, and the window continues in another.
  if (!pending_.empty()) hash_pending(std::min(offset, window_end_));
  if (window_.empty()) window_.resize(kWindowBytes);
  // Bytes before `offset` are no longer needed; those after the window are
  // read (and checksummed) on the way, never skipped.
  while (offset > window_end_) {
    window_start_ = window_end_;
    if (auto filled = fill(); !filled) return filled;
  }
  const auto kept = static_cast<std::size_t>(window_end_ - offset);
  std::memmove(window_.data(), window_.data() + (offset - window_start_), kept);
  window_start_ = offset;
  if (auto filled = fill(); !filled) return filled;
  assert(offset + count <= window_end_);
  return {};
}

IoResult<void> ContainerScan::fill() {
  const std::uint64_t to = std::min(end_, window_start_ + kWindowBytes);
  if (to <= window_end_) return {};
  const std::span<std::uint8_t> target(window_.data() + (window_end_ - window_start_),
                                       static_cast<std::size_t>(to - window_end_));
  if (auto got = file_.read_exact(window_end_, target); !got) return got;
  if (crc_ != nullptr) {
    const std::uint64_t from = std::max(crc_from_, window_end_);
    const std::uint64_t until = std::min(crc_to_, to);
    if (from < until) {
      crc_->update(std::span<const std::uint8_t>(window_.data() + (from - window_start_),
                                                 static_cast<std::size_t>(until - from)));
    }
  }
  window_end_ = to;
  return {};
}

void ContainerScan::HashBatch::drain() noexcept {
  for (std::size_t i = next.fetch_add(1); i < values.size(); i = next.fetch_add(1)) {
    if (!compute_digest(values[i], bytes, start)) failed.store(true);
  }
}

void ContainerScan::hash_pending(std::uint64_t keep_from) noexcept {
  assert(keep_from >= window_start_ && keep_from <= window_end_);
  finish_batch();
  std::unique_ptr<HashBatch> batch;
  try {
    batch = std::make_unique<HashBatch>();
    if (spare_.size() < kWindowBytes) spare_.resize(kWindowBytes);
    batch->helpers.reserve(platform::parallel_helpers(platform::kMostParallelHelpers));
  } catch (...) {
    // No memory for a second buffer: the window's values are hashed here
    // and now, and it moves on in place.
    hash_in_place(pending_, window_, window_start_);
    append_digests(digests_, std::move(pending_));
    pending_.clear();
    return;
  }
  const auto kept = static_cast<std::size_t>(window_end_ - keep_from);
  std::memcpy(spare_.data(), window_.data() + (keep_from - window_start_), kept);
  batch->start = window_start_;
  batch->bytes = std::move(window_);
  batch->values = std::move(pending_);
  pending_.clear();
  window_ = std::move(spare_);
  spare_.clear();
  window_start_ = keep_from;

  const std::size_t helpers = std::min(platform::parallel_helpers(platform::kMostParallelHelpers), batch->values.size());
  for (std::size_t k = 0; k < helpers; ++k) {
    auto helper = platform::start_named_thread(
        platform::ThreadName{"tessoradb parallel work", "tdb-parallel"},
        [work = batch.get()]() noexcept { work->drain(); });
    // A helper the system will not start leaves its share to `finish_batch`.
    if (!helper) break;
    batch->helpers.push_back(std::move(*helper));
  }
  batch_ = std::move(batch);
}

void ContainerScan::finish_batch() noexcept {
  if (!batch_) return;
  batch_->drain();
  for (std::thread& helper : batch_->helpers) helper.join();
  // Only the hashing context's allocation can fail; a value without its
  // digest is simply read again by whoever needs it.
  if (!batch_->failed.load()) append_digests(digests_, std::move(batch_->values));
  spare_ = std::move(batch_->bytes);
  batch_.reset();
}

}  // namespace tessoradb::runtime::local_store
