// Recovery's single pass over the container: every byte is read from the file
// once, front to back, through one window, and everything recovery needs of
// it is taken from there: record headers, each payload's checksum, the fields
// the decoder reads, and the SHA-256 of each value small enough to lie whole
// in the window. A value's digest spares its reader a second pass over it
// (the local branch verifies every piece it holds when it opens).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::local_store {

// The SHA-256 of the `length` value bytes at `offset` of the container.
struct ValueDigest {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, Digest::kByteLength> sha256{};
};

class ContainerScan {
 public:
  // The window's size: any field or hashed value fits in it.
  static constexpr std::size_t kWindowBytes = std::size_t{4} << 20;

  // Scans bytes [start, end) of `file`, reading nothing yet.
  ContainerScan(platform::File& file, std::uint64_t start, std::uint64_t end);

  // The `count` bytes at `offset`, valid until the next call. `count` is at
  // most the window; `offset` is never before an offset already passed to
  // `take`, `begin_checksum` or `hash_value` (the scan only moves forward).
  // Reading past `end` is a failure.
  platform::IoResult<const std::uint8_t*> take(std::uint64_t offset, std::size_t count);

  // Feeds bytes [offset, offset + length) to `crc` as they are read; they must
  // lie after the last range given here. `finish_checksum` reads whatever of
  // the range is still unread; `crc` must outlive that call.
  void begin_checksum(local_codec::Crc32& crc, std::uint64_t offset, std::uint64_t length);
  platform::IoResult<void> finish_checksum();

  // Asks for the digest of the value bytes [offset, offset + length). Values
  // longer than the window are passed over; the others are hashed, several
  // at a time on helper threads, while the scan reads the next window.
  platform::IoResult<void> hash_value(std::uint64_t offset, std::uint64_t length);

  // Every digest asked for, once the last ones are hashed; ascending by
  // offset.
  std::vector<ValueDigest> take_digests();

  // Waits for the hashing still running.
  ~ContainerScan();
  ContainerScan(const ContainerScan&) = delete;
  ContainerScan& operator=(const ContainerScan&) = delete;

 private:
  // Makes [offset, offset + count) resident, reading ahead as far as the
  // window allows.
  platform::IoResult<void> make_resident(std::uint64_t offset, std::size_t count);
  // Reads from `window_end_` up to a full window.
  platform::IoResult<void> fill();

  // The values of one window being hashed, with the window's bytes, by
  // helper threads while the scan reads on; whoever finishes it hashes what
  // the helpers have not taken yet.
  struct HashBatch {
    std::vector<std::uint8_t> bytes;
    std::uint64_t start = 0;  // the file offset of bytes[0]
    std::vector<ValueDigest> values;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> helpers;

    void drain() noexcept;
  };
  // Hands the values waiting in the window to a new batch, which takes the
  // window's buffer; the window continues in a spare one holding the bytes
  // from `keep_from` on.
  void hash_pending(std::uint64_t keep_from) noexcept;
  // Completes the running batch, if any: its digests join `digests_` and its
  // buffer becomes the spare.
  void finish_batch() noexcept;

  platform::File& file_;
  std::uint64_t end_;
  std::vector<std::uint8_t> window_;
  // The window holds file bytes [window_start_, window_end_).
  std::uint64_t window_start_;
  std::uint64_t window_end_;

  local_codec::Crc32* crc_ = nullptr;
  std::uint64_t crc_from_ = 0;
  std::uint64_t crc_to_ = 0;

  // Digests computed, ascending by offset; then those of the running batch;
  // then those waiting in the window.
  std::vector<ValueDigest> digests_;
  std::unique_ptr<HashBatch> batch_;
  std::vector<ValueDigest> pending_;
  std::vector<std::uint8_t> spare_;
};

}  // namespace tessoradb::runtime::local_store
