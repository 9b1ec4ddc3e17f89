#include "runtime/storage/filesystem_local_store/container_scan.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime::local_store {

using platform::IoError;
using platform::IoResult;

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
  digests_.push_back(ValueDigest{.offset = offset, .length = length});
  return {};
}

std::vector<ValueDigest> ContainerScan::take_digests() {
  hash_pending();
  first_pending_ = 0;
  return std::move(digests_);
}

IoResult<void> ContainerScan::make_resident(std::uint64_t offset, std::size_t count) {
  assert(offset >= window_start_ && count <= kWindowBytes);
  if (offset + count <= window_end_) return {};
  if (offset + count > end_) return std::unexpected(IoError::other("container ended early"));
  // The window is about to move: the values waiting in it are hashed first.
  hash_pending();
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

void ContainerScan::hash_pending() noexcept {
  const std::size_t count = digests_.size() - first_pending_;
  if (count == 0) return;
  std::atomic<bool> failed{false};
  platform::run_parallel(count, platform::parallel_helpers(3), [&](std::size_t i) noexcept {
    ValueDigest& value = digests_[first_pending_ + i];
    try {
      const std::span<const std::uint8_t> bytes(window_.data() + (value.offset - window_start_),
                                                static_cast<std::size_t>(value.length));
      value.sha256 = wire::sha256(bytes);
    } catch (...) {
      failed.store(true);
    }
  });
  // Only the hashing context's allocation can fail; a value without its
  // digest is simply read again by whoever needs it.
  if (failed.load()) {
    digests_.resize(first_pending_);
  }
  first_pending_ = digests_.size();
}

}  // namespace tessoradb::runtime::local_store
