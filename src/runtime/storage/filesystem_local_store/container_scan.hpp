// Recovery's single pass over the container: every byte is read from the file
// once, front to back, through one window, and everything recovery needs of
// it is taken from there: record headers, each payload's checksum, the fields
// the decoder reads, and the SHA-256 of each value small enough to lie whole
// in the window. A value's digest spares its reader a second pass over it
// (the local branch verifies every piece it holds when it opens).
//
// A long container is seen through a view of the file where the file offers
// one: the window then lies in the page cache itself, nothing is copied, and
// the scan's own thread hashes as the helpers do. The store's owner lock
// keeps every other writer away meanwhile, which a view needs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::local_store {

// A record's 16-byte header: its tag, its payload's length and checksum.
struct RecordHeader {
  bool is_group = false;
  bool is_snapshot = false;
  std::uint64_t payload_length = 0;
  std::uint32_t crc = 0;
};

inline RecordHeader read_record_header(
    std::span<const std::uint8_t, local_codec::kRecordHeaderSize> bytes) noexcept {
  const std::span<const std::uint8_t> tag = bytes.first(4);
  return RecordHeader{
      .is_group = std::equal(tag.begin(), tag.end(), local_codec::kGroupTag.begin()),
      .is_snapshot = std::equal(tag.begin(), tag.end(), local_codec::kSnapshotTag.begin()),
      .payload_length = local_codec::get_u64(bytes.data() + 4),
      .crc = local_codec::get_u32(bytes.data() + 12),
  };
}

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
  // From this many bytes on the file is seen through a view, when it offers
  // one; a shorter one is read, which costs no more.
  static constexpr std::uint64_t kViewedBytes = kWindowBytes;

  // Scans bytes [start, end) of `file`, reading nothing yet.
  ContainerScan(platform::File& file, std::uint64_t start, std::uint64_t end);

  // The `count` bytes at `offset`, valid until the next call. `count` is at
  // most the window; `offset` is never before an offset already passed to
  // `take`, `begin_checksum` or `hash_value` (the scan only moves forward).
  // Reading past `end` is a failure.
  platform::IoResult<const std::uint8_t*> take(std::uint64_t offset, std::size_t count);

  // Feeds bytes [offset, offset + length) to `crc` as they are read (runs of
  // windows handed over are checksummed by the helpers); they must lie after
  // the last range given here. `finish_checksum` reads whatever of the range
  // is still unread and completes `crc`, which must outlive that call.
  void begin_checksum(local_codec::Crc32& crc, std::uint64_t offset, std::uint64_t length);
  platform::IoResult<void> finish_checksum();

  // Values shorter than this are not hashed: reading one again costs less
  // than holding its digest (48 bytes) until the store's first commit, and
  // a store of a million pending commits' small records held 48 MB of them
  // after open, and hashed them all.
  static constexpr std::uint64_t kLeastHashedBytes = 4096;

  // Asks for the digest of the value bytes [offset, offset + length). Values
  // shorter than `kLeastHashedBytes` or longer than the window are passed
  // over; the others are hashed on helper threads, one per further core,
  // while the scan reads the next windows.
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
  // Reads (or loads, through the view) from `window_end_` up to a full
  // window.
  platform::IoResult<void> fill();
  // The window's first byte.
  const std::uint8_t* window_bytes() const noexcept;

  // Hands the values waiting in the window, with the window's buffer, to
  // the hashing team; the window continues in another buffer holding the
  // bytes from `keep_from` on.
  void hash_pending(std::uint64_t keep_from) noexcept;
  // Lets go of the view's pages before file offset `before`, which nobody
  // touches again.
  void release_view(std::uint64_t before) noexcept;
  // Hashes the values waiting in the window on the calling thread, after
  // everything handed over before them, and checksums its runs.
  void hash_pending_here() noexcept;
  // Checksums the runs of the range still in the window.
  void checksum_window_runs() noexcept;
  // Joins the CRC of every run of the range read so far to `crc_`, in order.
  void settle_checksum() noexcept;

  platform::File& file_;
  std::uint64_t start_;
  std::uint64_t end_;
  // The file's bytes [start_, end_) in place, or none (the window is read
  // into buffers); it outlives the helpers, which hash from it.
  std::unique_ptr<platform::FileView> view_;
  // The view's pages before this offset are let go.
  std::uint64_t released_to_;
  static constexpr std::uint64_t kReleaseBytes = std::uint64_t{32} << 20;
  // A window's buffer, never zero-filled: only bytes read into it are used.
  // None while the window lies in the view.
  using Buffer = std::unique_ptr<std::uint8_t[]>;
  Buffer window_;
  // The window holds file bytes [window_start_, window_end_).
  std::uint64_t window_start_;
  std::uint64_t window_end_;

  local_codec::Crc32* crc_ = nullptr;
  std::uint64_t crc_from_ = 0;
  std::uint64_t crc_to_ = 0;

  // A run of the checksummed range read into the window, and where its own
  // CRC goes.
  struct CrcRun {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t* crc = nullptr;
  };
  // The length and CRC of each run of the range read so far, in order,
  // each filled by whoever checksums the run; declared before the helpers,
  // which may write to them, so that it outlives them.
  std::deque<std::pair<std::uint64_t, std::uint32_t>> crc_runs_;
  // The runs in the window, not handed over yet.
  std::vector<CrcRun> window_crc_runs_;
  bool crc_handed_over_ = false;

  // Digests computed, ascending by offset; then those still being hashed;
  // then those waiting in the window.
  std::vector<ValueDigest> digests_;
  // Helper threads that hash windows already read while the scan reads on;
  // started with the first window handed over and kept until the scan ends.
  class Hashing;
  std::unique_ptr<Hashing> hashing_;
  std::vector<ValueDigest> pending_;
};

}  // namespace tessoradb::runtime::local_store
