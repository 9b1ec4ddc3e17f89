// Opening the file store: directory checks, the owner lock, removal of an
// interrupted compaction and recovery of the container; also reads, lists and
// closing.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/storage/filesystem_local_store/chunked_read.hpp"
#include "runtime/storage/filesystem_local_store/container_decoder.hpp"
#include "runtime/storage/filesystem_local_store/container_scan.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"
#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime {
namespace {

using local_store::storage_error;
using platform::File;
using platform::FileSystem;
using platform::FileType;
using platform::IoError;
using platform::IoResult;
using platform::Path;

std::unexpected<TessoraDbRuntimeError> fail_io(const IoError& error, std::string_view operation) {
  return std::unexpected(storage_error(error, operation));
}

std::unexpected<TessoraDbRuntimeError> fail_integrity(std::string_view message) {
  return fail(ErrorKind::Integrity, std::string(message));
}

// Whether an existing path may be used as a file of the store: a missing path
// is fine (answers false), a directory or link is refused.
Result<bool> refuse_nonregular_existing(FileSystem& file_system, const Path& path,
                                        std::string_view label) {
  auto status = file_system.metadata(path, /*follow_links=*/false);
  if (!status) {
    if (status.error().is_not_found()) return false;
    return fail_io(status.error(), "inspect local path");
  }
  if (status->type == FileType::Directory || status->type == FileType::Symlink) {
    return fail(ErrorKind::StorageUnavailable, "{} is not a regular file", label);
  }
  return true;
}

// Whether bytes [from, to) of the file are all zero.
IoResult<bool> all_zero(File& file, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> chunk;
  return local_store::read_in_chunks(
      file, from, to - from, chunk, [](std::span<const std::uint8_t> piece) {
        return std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; });
      });
}

using local_store::read_record_header;
using local_store::RecordHeader;

// Whether a group record at `position` has a payload that is not empty and
// ends within the file.
bool plausible_group_extent(const RecordHeader& header, std::uint64_t position,
                            std::uint64_t file_length) {
  if (header.payload_length == 0) return false;
  const auto end = checked_add(position + local_codec::kRecordHeaderSize, header.payload_length);
  return end && *end <= file_length;
}

// Feeds `length` payload bytes at `offset` to the checksum (and the
// fingerprint, when given), reading through `chunk`.
IoResult<void> checksum_payload(File& file, std::uint64_t offset, std::uint64_t length,
                                std::vector<std::uint8_t>& chunk, local_codec::Crc32& crc,
                                wire::StreamingSha256* sha) {
  auto read = local_store::read_in_chunks(file, offset, length, chunk,
                                          [&](std::span<const std::uint8_t> piece) {
                                            crc.update(piece);
                                            if (sha) sha->update(piece);
                                            return true;
                                          });
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// The SHA-256 of `length` payload bytes at `offset`.
IoResult<Digest> fingerprint_payload(File& file, std::uint64_t offset, std::uint64_t length,
                                     std::vector<std::uint8_t>& chunk) {
  wire::StreamingSha256 sha;
  auto read = local_store::read_in_chunks(file, offset, length, chunk,
                                          [&](std::span<const std::uint8_t> piece) {
                                            sha.update(piece);
                                            return true;
                                          });
  if (!read) return std::unexpected(std::move(read.error()));
  return Digest::from_bytes(sha.finish());
}

// Whether a complete record (a known tag, a length within the file, a
// matching checksum) starts at any offset in [from, file_length).
IoResult<bool> complete_record_after(File& file, std::uint64_t from, std::uint64_t file_length,
                                     std::vector<std::uint8_t>& chunk) {
  constexpr std::uint64_t kHeader = local_codec::kRecordHeaderSize;
  if (from > file_length || file_length - from < kHeader) return false;
  const std::uint64_t last_start = file_length - kHeader;
  std::vector<std::uint8_t> window;
  for (std::uint64_t base = from; base <= last_start;) {
    const std::uint64_t starts =
        std::min<std::uint64_t>(local_store::kReadChunkBytes, last_start - base + 1);
    window.resize(static_cast<std::size_t>(starts + kHeader - 1));
    if (auto got = file.read_exact(base, window); !got) return std::unexpected(got.error());
    // Only an offset holding a tag's first byte can start a record, so the
    // scan jumps from one such byte to the next instead of decoding a header
    // at every offset of what may be megabytes.
    const std::uint8_t* const data = window.data();
    const std::uint8_t* const stop = data + starts;
    const auto next = [stop](const std::uint8_t* at, std::uint8_t byte) {
      const void* found = std::memchr(at, byte, static_cast<std::size_t>(stop - at));
      return found ? static_cast<const std::uint8_t*>(found) : stop;
    };
    const std::uint8_t* next_group = next(data, local_codec::kGroupTag[0]);
    const std::uint8_t* next_snapshot = next(data, local_codec::kSnapshotTag[0]);
    while (true) {
      const std::uint8_t* const at = std::min(next_group, next_snapshot);
      if (at == stop) break;
      if (at == next_group) next_group = next(at + 1, local_codec::kGroupTag[0]);
      if (at == next_snapshot) next_snapshot = next(at + 1, local_codec::kSnapshotTag[0]);
      const auto i = static_cast<std::size_t>(at - data);
      const RecordHeader header =
          read_record_header(std::span<const std::uint8_t, kHeader>(window.data() + i, kHeader));
      const std::uint64_t position = base + i;
      if (header.is_group) {
        if (!plausible_group_extent(header, position, file_length)) continue;
      } else if (header.is_snapshot) {
        const auto end = checked_add(position + kHeader, header.payload_length);
        if (header.payload_length < local_codec::kSnapshotFixedBytes || !end ||
            *end > file_length) {
          continue;
        }
      } else {
        continue;
      }
      local_codec::Crc32 crc;
      if (auto read = checksum_payload(file, position + kHeader, header.payload_length, chunk, crc,
                                       nullptr);
          !read) {
        return std::unexpected(read.error());
      }
      if (crc.value() == header.crc) return true;
    }
    base += starts;
  }
  return false;
}

// Whether a record header's tag is what a torn append can leave: the start
// of a group tag followed by zeros (all zero included). A power cut keeps or
// loses whole sectors, so it never writes other tag bytes.
bool torn_tag(std::span<const std::uint8_t> tag) {
  std::size_t agreeing = 0;
  while (agreeing < tag.size() && tag[agreeing] == local_codec::kGroupTag[agreeing]) ++agreeing;
  return std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(agreeing), tag.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Whether the record at `position`, read with its own length and checksum
// whatever its tag says, is complete: a payload that ends within the file and
// matches the checksum. Such a record was written whole, so a damaged tag on
// it is damage, never a torn append.
IoResult<bool> complete_despite_tag(File& file, std::uint64_t position,
                                    const RecordHeader& header, std::uint64_t file_length,
                                    std::vector<std::uint8_t>& chunk) {
  if (!plausible_group_extent(header, position, file_length)) return false;
  local_codec::Crc32 crc;
  if (auto read = checksum_payload(file, position + local_codec::kRecordHeaderSize,
                                   header.payload_length, chunk, crc, nullptr);
      !read) {
    return std::unexpected(read.error());
  }
  return crc.value() == header.crc;
}

bool starts_like(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t, 4> tag,
                 std::size_t count) {
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count), tag.begin());
}

Path without_trailing_separator(Path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

FilesystemLocalStorage::FilesystemLocalStorage(std::shared_ptr<FileSystem> file_system, Path root,
                                               std::unique_ptr<platform::FileLock> owner_lock,
                                               std::unique_ptr<File> container,
                                               std::uint64_t threshold)
    : file_system_(std::move(file_system)),
      root_(std::move(root)),
      container_path_(root_ / local_codec::kContainerFileName),
      compaction_path_(root_ / local_codec::kCompactionFileName),
      owner_lock_(std::move(owner_lock)),
      container_(std::move(container)),
      threshold_(threshold),
      flusher_(std::make_shared<GroupFlusher>([](const IoError& error) {
        return local_store::storage_error(error, "group commit");
      })),
      grows_ahead_(!container_->held_in_memory()) {
  assert(threshold_ > 0);
  flusher_->attach(container_.get());
  // A container held in memory does not grow ahead with zeros; its flushes
  // reserve the pages the next appends write instead (see GroupFlusher).
  if (!grows_ahead_) flusher_->reserve_ahead(kReservedAhead);
}

FilesystemLocalStorage::~FilesystemLocalStorage() {
  (void)close();
}

Result<std::unique_ptr<FilesystemLocalStorage>> FilesystemLocalStorage::open_with_threshold(
    const Path& root, std::uint64_t threshold) {
  return open_with_threshold(FileSystem::os(), root, threshold);
}

Result<std::unique_ptr<FilesystemLocalStorage>> FilesystemLocalStorage::open_with_threshold(
    std::shared_ptr<FileSystem> file_system, const Path& root, std::uint64_t threshold) {
  if (threshold == 0) {
    return std::unexpected(storage::compaction_threshold_not_positive());
  }
  FileSystem& fs = *file_system;
  auto absolute = fs.absolute(root);
  if (!absolute) return fail_io(absolute.error(), "open root");
  Path root_path = without_trailing_separator(std::move(*absolute));

  auto created_root = fs.create_directories(root_path);
  if (!created_root) return fail_io(created_root.error(), "open root");
  auto root_status = fs.metadata(root_path, /*follow_links=*/true);
  if (!root_status) return fail_io(root_status.error(), "inspect root");
  if (root_status->type != FileType::Directory) {
    return fail(ErrorKind::StorageUnavailable, "local root is not a directory");
  }

  const Path lock_path = root_path / local_codec::kLockFileName;
  const Path container_path = root_path / local_codec::kContainerFileName;
  const Path compaction_path = root_path / local_codec::kCompactionFileName;

  if (auto refused = refuse_nonregular_existing(fs, lock_path, "local owner lock"); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto owner_lock = fs.lock(lock_path, platform::LockWait::Fail);
  if (!owner_lock) {
    if (owner_lock.error().is_lock_held()) {
      return fail(ErrorKind::StorageUnavailable,
                  "local directory is already open by another database or snapshot");
    }
    return fail_io(owner_lock.error(), "acquire owner lock");
  }

  // A compaction file is complete only once it has replaced the container, so
  // one found here is an interrupted compaction and holds nothing needed.
  if (auto removed = fs.remove_file(compaction_path); !removed && !removed.error().is_not_found()) {
    return fail_io(removed.error(), "remove interrupted compaction");
  }

  auto container_existed = refuse_nonregular_existing(fs, container_path, "local container");
  if (!container_existed) return std::unexpected(std::move(container_existed.error()));
  auto container = fs.open(container_path, platform::OpenOptions::read_write_create());
  if (!container) return fail_io(container.error(), "open container");
  auto container_status = (*container)->metadata();
  if (!container_status) return fail_io(container_status.error(), "inspect container");
  if (container_status->type != FileType::Regular) {
    return fail(ErrorKind::StorageUnavailable, "local container is not a regular file");
  }

  std::unique_ptr<FilesystemLocalStorage> store(new FilesystemLocalStorage(
      file_system, root_path, std::move(*owner_lock), std::move(*container), threshold));
  if (auto recovered = store->recover(); !recovered) return std::unexpected(recovered.error());
  store->assert_invariants();

  // What this open created must survive a crash before the open may succeed:
  // the container's entry in the root, and the root's entry in its parent.
  if (!*container_existed) {
    if (auto synced = fs.sync_directory(root_path); !synced) {
      return fail_io(synced.error(), "flush created container");
    }
  }
  if (*created_root) {
    if (auto synced = fs.sync_directory(root_path.parent_path()); !synced) {
      return fail_io(synced.error(), "flush created root");
    }
  }
  // The root's own entry, and those above it, may have been made by a process
  // killed before it flushed them; what this open answers must not rest on them.
  if (auto flushed = platform::flush_directory_chain(fs, root_path); !flushed) {
    return fail_io(flushed.error(), "flush root directories");
  }
  return store;
}

Result<void> FilesystemLocalStorage::recover() {
  File& file = *container_;
  auto length = file.size();
  if (!length) return fail_io(length.error(), "inspect recovery log");
  std::uint64_t file_length = *length;

  if (file_length >= 1 && file_length <= local_codec::kHeaderSize) {
    // A crash while the header was first written leaves zeros behind.
    auto zero = all_zero(file, 0, file_length);
    if (!zero) return fail_io(zero.error(), "read recovery log");
    if (*zero) {
      if (auto cut = file.truncate(0); !cut) return fail_io(cut.error(), "initialize container");
      file_length = 0;
    } else if (file_length < local_codec::kHeaderSize) {
      return fail_integrity("local container header is invalid");
    }
  }
  if (file_length == 0) {
    if (auto written = file.write_at(0, local_codec::kHeader); !written) {
      return fail_io(written.error(), "initialize container");
    }
    ++counters_.syncs;
    if (auto synced = file.sync(); !synced) return fail_io(synced.error(), "initialize container");
    adopt_container_end(local_codec::kHeaderSize);
    return {};
  }

  std::array<std::uint8_t, local_codec::kHeaderSize> container_header{};
  if (auto got = file.read_exact(0, container_header); !got) {
    return fail_io(got.error(), "read recovery log");
  }
  if (container_header != local_codec::kHeader) {
    return fail_integrity("local container header is invalid");
  }

  std::uint64_t position = local_codec::kHeaderSize;
  std::uint64_t last_record = 0;
  // A saved index still describing this container stands for the records it
  // covers; only those after it are scanned (their check comes later, see
  // `check_stored_records`).
  auto saved = local_store::load_saved_index(*file_system_, root_, file, file_length);
  if (!saved) return fail_io(saved.error(), "read recovery log");
  std::vector<local_store::ValueDigest> saved_digests;
  if (*saved) {
    position = (*saved)->anchor.covered_end;
    last_record = (*saved)->anchor.last_offset;
    saved_digests = std::move((*saved)->state.digests);
    adopt_saved_index(std::move(**saved));
  }
  const std::uint64_t scan_start = position;
  std::vector<std::uint8_t> chunk;
  // Every byte after the header is read once, by this scan; only the rare
  // paths below (damage, a repeated group) read again.
  local_store::ContainerScan scan(file, position, file_length);
  // Known once the tail to cut has been read for other reasons.
  std::optional<bool> tail_all_zero;
  // Every append is flushed before it returns and a failed one poisons the
  // store, so only the last record can be torn; a power cut can still have
  // kept later bytes of that write while losing earlier ones. A damaged
  // record is therefore cut as a torn last append, unless a complete record
  // starts after it (that record was acknowledged, so nothing may be cut) or
  // the damaged record is itself complete (it was written whole).
  const auto damaged = [&](std::string_view message) -> Result<void> {
    auto complete = complete_record_after(file, position + 1, file_length, chunk);
    if (!complete) return fail_io(complete.error(), "read recovery log");
    if (*complete) return fail_integrity(message);
    return {};
  };
  while (position < file_length) {
    const std::uint64_t remaining = file_length - position;
    if (remaining < local_codec::kRecordHeaderSize) {
      auto tail = scan.take(position, static_cast<std::size_t>(remaining));
      if (!tail) return fail_io(tail.error(), "read recovery log");
      // Snapshots are written whole before they replace the container, so
      // the start of one here is damage, never a torn write.
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(remaining), 4);
      if (starts_like(std::span(*tail, k), local_codec::kSnapshotTag, k)) {
        return fail_integrity("local snapshot record is incomplete");
      }
      break;
    }

    auto record = scan.take(position, local_codec::kRecordHeaderSize);
    if (!record) return fail_io(record.error(), "read recovery log");
    const RecordHeader header = read_record_header(
        std::span<const std::uint8_t, local_codec::kRecordHeaderSize>(
            *record, local_codec::kRecordHeaderSize));
    if (!header.is_group && !header.is_snapshot) {
      const std::span<const std::uint8_t> tag(*record, 4);
      if (std::all_of(tag.begin(), tag.end(), [](std::uint8_t b) { return b == 0; })) {
        // Zeros written ahead of the appends, left by a store that did not
        // close. Every record starts with a non-zero tag, so none lies in
        // them.
        auto zero = all_zero(file, position, file_length);
        if (!zero) return fail_io(zero.error(), "read recovery log");
        tail_all_zero = *zero;
        if (*zero) break;
      }
      if (!torn_tag(tag)) {
        auto complete = complete_despite_tag(file, position, header, file_length, chunk);
        if (!complete) return fail_io(complete.error(), "read recovery log");
        if (*complete) return fail_integrity("local group record header is invalid");
      }
      if (auto cut = damaged("local group record header is invalid"); !cut) return cut;
      break;
    }
    const std::uint64_t payload_offset = position + local_codec::kRecordHeaderSize;
    const auto end = checked_add(payload_offset, header.payload_length);
    if (header.is_snapshot && (!end || *end > file_length)) {
      return fail_integrity("local snapshot record is incomplete");
    }
    if (header.is_group && !plausible_group_extent(header, position, file_length)) {
      if (auto cut = damaged("local group record header is invalid"); !cut) return cut;
      break;
    }
    const std::uint64_t payload_length = header.payload_length;
    const bool is_snapshot = header.is_snapshot;

    // The payload is decoded as it is read for its checksum; what the
    // decoder found counts only once the checksum holds. A group's
    // fingerprint waits for the next compaction, as it does for groups
    // committed after open.
    local_codec::Crc32 crc;
    scan.begin_checksum(crc, payload_offset, payload_length);
    std::optional<local_index::Decoded<local_index::DecodedSnapshot>> snapshot;
    std::optional<local_index::Decoded<local_index::DecodedGroup>> group;
    if (is_snapshot) {
      snapshot = local_index::parse_snapshot_index(scan, payload_offset, payload_length);
    } else {
      group = local_index::parse_group_index(scan, payload_offset, payload_length);
    }
    if (auto read = scan.finish_checksum(); !read) return fail_io(read.error(), "read recovery log");
    if (crc.value() != header.crc) {
      if (is_snapshot) return fail_integrity("local group record checksum is invalid");
      if (auto cut = damaged("local group record checksum is invalid"); !cut) return cut;
      break;
    }

    if (is_snapshot) {
      if (!*snapshot) {
        if (snapshot->error().io) return fail_io(*snapshot->error().io, "read recovery log");
        return fail_integrity("local snapshot record is malformed");
      }
      local_index::Index index = std::move((*snapshot)->values);
      local_index::Receipts receipts;
      for (auto& [id, fingerprint] : (*snapshot)->receipts) {
        receipts.emplace_hint(receipts.end(), std::move(id), std::move(fingerprint));
      }
      index_ = std::move(index);
      receipts_ = std::move(receipts);
      unhashed_receipts_.clear();
      recent_groups_.clear();
      ordered_groups_ = 0;
      snapshot_size_ = payload_length;
    } else {
      if (!*group) {
        if (group->error().io) return fail_io(*group->error().io, "read recovery log");
        return fail_integrity("local group record is malformed");
      }
      local_index::DecodedGroup& decoded = **group;
      // A second record of a known group (rare) is compared by fingerprint
      // at once.
      std::optional<Digest> known;
      if (auto receipt = receipts_.find(decoded.id); receipt != receipts_.end()) {
        known = receipt->second;
      } else if (auto earlier = unhashed_receipts_.find(decoded.id);
                 earlier != unhashed_receipts_.end()) {
        auto fingerprint =
            fingerprint_payload(file, earlier->second.offset, earlier->second.length, chunk);
        if (!fingerprint) return fail_io(fingerprint.error(), "read recovery log");
        known = *fingerprint;
      }
      if (known) {
        auto fingerprint = fingerprint_payload(file, payload_offset, payload_length, chunk);
        if (!fingerprint) return fail_io(fingerprint.error(), "read recovery log");
        if (*known != *fingerprint) {
          return fail_integrity("local group identifier has conflicting records");
        }
      } else {
        auto projected = local_index::project_index(index_, decoded.operations);
        if (!projected) return fail_integrity("local group record is malformed");
        const local_index::Located located = local_index::locate_touched(index_, *projected);
        auto size = local_index::projected_snapshot_size(
            snapshot_size_, index_, decoded.id.text().size(), *projected, located,
            [](const std::optional<local_index::IndexedValue>& outcome) {
              return outcome ? std::optional<std::uint64_t>(outcome->total) : std::nullopt;
            });
        if (!size) {
          return std::unexpected(local_store::snapshot_accounting_overflowed());
        }
        snapshot_size_ = *size;
        local_index::apply_projected_index(index_, std::move(*projected), located);
        note_recent_group(decoded.id);
        unhashed_receipts_.emplace(
            std::move(decoded.id),
            local_index::Extent{.offset = payload_offset, .length = payload_length});
      }
    }
    last_record = position;
    position = *end;
  }
  std::vector<local_store::ValueDigest> digests = scan.take_digests();
  if (!saved_digests.empty()) {
    // The saved ones lie before the scan's start, so both stay ascending.
    saved_digests.insert(saved_digests.end(), digests.begin(), digests.end());
    digests = std::move(saved_digests);
  }
  keep_opened_digests(std::move(digests), position);

  const bool cut_tail = position < file_length;
  if (cut_tail) {
    if (!tail_all_zero) {
      auto zero = all_zero(file, position, file_length);
      if (!zero) return fail_io(zero.error(), "read recovery log");
      tail_all_zero = *zero;
    }
    if (auto cut = file.truncate(position); !cut) return fail_io(cut.error(), "tail recovery");
    // Zeros alone are what growing ahead leaves behind, not a torn append:
    // no byte of any record is lost with them.
    if (!*tail_all_zero) ++counters_.tail_recoveries;
  }
  // What was read may still sit only in the page cache, left by a process
  // killed inside its flush; it must be durable before a retried group is
  // answered "already applied" on its strength.
  ++counters_.syncs;
  if (auto synced = file.sync(); !synced) {
    return fail_io(synced.error(), cut_tail ? "tail recovery" : "flush recovered container");
  }
  adopt_container_end(position);
  last_record_offset_ = last_record;
  // A long scan is saved at once, so that a store whose closes never come
  // (a host that is killed) does not scan it again at every open.
  constexpr std::uint64_t kSavedAfterScanning = std::uint64_t{64} << 20;
  if (position - scan_start >= kSavedAfterScanning) (void)save_index();
  return {};
}

void FilesystemLocalStorage::adopt_container_end(std::uint64_t end) noexcept {
  end_ = end;
  allocated_ = end;
  appended_end_.store(end, std::memory_order_release);
}

void FilesystemLocalStorage::cut_zeros_ahead() noexcept {
  // A poisoned store may have written past what it knows; the next open's
  // recovery settles that tail.
  if (!container_ || poisoned_ || flusher_->failed() || allocated_ == end_) return;
  if (!container_->truncate(end_)) return;
  allocated_ = end_;
  // Not counted: the counters of a closed store stay as they were.
  (void)container_->sync();
}

void FilesystemLocalStorage::keep_opened_digests(std::vector<local_store::ValueDigest> digests,
                                                 std::uint64_t valid_end) {
  std::erase_if(digests, [&](const local_store::ValueDigest& value) {
    return value.offset + value.length > valid_end;
  });
  // Held until the first commit: no room is kept for more.
  digests.shrink_to_fit();
  opened_digests_ = std::move(digests);
}

std::optional<OpenedValueDigest> FilesystemLocalStorage::opened_digest(
    const LocalName& name) const {
  if (!container_ || poisoned_) return std::nullopt;
  const std::optional<local_index::IndexedValue> found = index_.find(name.text());
  if (!found || found->extents.size() != 1 || in_damaged_record(*found)) return std::nullopt;
  const local_index::Extent& extent = found->extents.front();
  const auto digest = std::lower_bound(
      opened_digests_.begin(), opened_digests_.end(), extent.offset,
      [](const local_store::ValueDigest& value, std::uint64_t offset) {
        return value.offset < offset;
      });
  if (digest == opened_digests_.end() || digest->offset != extent.offset ||
      digest->length != extent.length) {
    return std::nullopt;
  }
  return OpenedValueDigest{.length = extent.length, .sha256 = Digest::from_bytes(digest->sha256)};
}

Result<void> FilesystemLocalStorage::refuse_unusable() const {
  if (!container_) return std::unexpected(storage::local_closed());
  if (poisoned_ || flusher_->failed()) {
    return fail(ErrorKind::StorageUnavailable, "local storage must be reopened after failure");
  }
  return {};
}

Result<Bytes> FilesystemLocalStorage::read(const LocalName& name) {
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  const std::optional<local_index::IndexedValue> found = index_.find(name.text());
  if (!found) {
    return std::unexpected(storage::local_value_missing(name.text()));
  }
  const local_index::IndexedValue& value = *found;
  if (in_damaged_record(value)) return fail_integrity(*damage_);

  Bytes buffer;
  try {
    if (value.total > buffer.max_size())
      throw std::length_error("local value is too large for memory");
    buffer.resize(static_cast<std::size_t>(value.total));
  } catch (const std::exception& error) {
    return fail(ErrorKind::StorageUnavailable, "local storage failed during read allocation: {}",
                std::string_view(error.what()));
  }

  std::uint64_t done = 0;
  for (const local_index::Extent& extent : value.extents) {
    const auto next = checked_add(done, extent.length);
    if (!next) {
      poisoned_ = true;
      return fail_io(IoError::other("local value size overflowed"), "read");
    }
    if (*next > value.total) break;
    const std::span<std::uint8_t> target(buffer.data() + done,
                                         static_cast<std::size_t>(extent.length));
    if (auto got = container_->read_exact(extent.offset, target); !got) {
      poisoned_ = true;
      return fail_io(got.error(), "read");
    }
    done = *next;
  }
  if (done != value.total) {
    poisoned_ = true;
    return fail_io(IoError::other("indexed local value size drifted"), "read");
  }
  ++counters_.reads;
  counters_.read_bytes += value.total;
  return buffer;
}

Result<std::vector<LocalName>> FilesystemLocalStorage::list(const LocalPrefix& prefix) {
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  std::vector<LocalName> names;
  // Names sharing a prefix are contiguous in byte order, from the first name
  // not below the prefix.
  for (auto it = index_.lower_bound(prefix.text());
       it != index_.end() && it.name().starts_with(prefix.text()); ++it) {
    // The index holds names' bytes only; each came from a checked name.
    auto name = LocalName::parse(it.name());
    if (!name) {
      poisoned_ = true;
      return fail_io(IoError::other("indexed local name is invalid"), "list");
    }
    names.push_back(std::move(*name));
  }
  ++counters_.listings;
  return names;
}

Result<void> FilesystemLocalStorage::close() {
  // A compaction copy reads the container and writes beside it: it stops
  // first, removing what it wrote. Installing it would make close wait for
  // the copy; the next compacting commit starts a new one.
  compaction_.cancel();
  drop_finished_copy();
  // Records still waiting for their flush get it; then no waiter touches
  // the container any more.
  GroupFlusher::Hold held = flusher_->hold();
  // The container goes first so that nothing is written once another store
  // could take the lock; it is left as long as its records.
  cut_zeros_ahead();
  save_index_at_close();
  // The hasher holds copies only; what it had not finished, the next open
  // finds unhashed in the container again.
  receipt_hasher_.stop();
  container_.reset();
  held.replaced(nullptr);
  owner_lock_.reset();
  return {};
}

}  // namespace tessoradb::runtime
