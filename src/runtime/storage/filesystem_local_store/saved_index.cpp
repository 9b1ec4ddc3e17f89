// Writing and loading the saved index, a bounded buffer at a time: the file
// of a store holding a million names is tens of megabytes, and an open must
// not hold it whole beside the index it builds from it.
#include "runtime/storage/filesystem_local_store/saved_index.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "runtime/domain/checked_arithmetic.hpp"

namespace tessoradb::runtime::local_store {
namespace {

using platform::File;
using platform::FileSystem;
using platform::IoResult;
using platform::Path;

// Compared whole at load: a file that differs in one of these 23 bytes counts as no saved index.
constexpr std::array<std::uint8_t, 23> kMagic{'T', 'E', 'S', 'S', 'O', 'R', 'A', 'D',
                                              'B', '-', 'L', 'O', 'C', 'A', 'L', '-',
                                              'I', 'N', 'D', 'E', 'X', 0x00, 0x01};
// Also the longest single field the reader can take, since a field has to lie whole in the buffer.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::size_t kTrailerBytes = 4;
constexpr std::size_t kHashBytes = Digest::kByteLength;

// Appends to a new file through one buffer, checksumming what it writes.
class Writer {
 public:
  // Reserved once; flushing clears the buffer but keeps its capacity, so a write of millions of
  // small fields does not allocate for each.
  explicit Writer(File& file) : file_(file) { buffer_.reserve(kBufferBytes); }

  // Between successful calls the buffer is never left full, so each turn of the loop has room for
  // at least one byte. With 6 bytes free, a field of 10 puts in 6, flushes, and starts the emptied
  // buffer with the other 4: fields may straddle two writes.
  IoResult<void> bytes(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kBufferBytes - buffer_.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (buffer_.size() == kBufferBytes) {
        if (auto out = flush(); !out) return out;
      }
    }
    return {};
  }
  IoResult<void> text(std::string_view data) {
    return bytes({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  IoResult<void> u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    local_codec::put_u64(out.data(), value);
    return bytes(out);
  }
  // Seven bits to a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02,
  // and 0 is a single zero byte. A full 64-bit value takes ten bytes, the size of `out`.
  IoResult<void> number(std::uint64_t value) {
    std::array<std::uint8_t, 10> out{};
    std::size_t n = 0;
    do {
      out[n] = static_cast<std::uint8_t>(value & 0x7f);
      value >>= 7;
      if (value != 0) out[n] |= 0x80;
      ++n;
    } while (value != 0);
    return bytes(std::span(out.data(), n));
  }
  // A name after `previous` in ascending order: what they share, then the rest.
  IoResult<void> name(std::string_view previous, std::string_view name) {
    // The first name of a section is coded against an empty one and so shares nothing. After
    // "abc/001", the name "abc/002" is written as 6, 1 and "2".
    const auto shared = static_cast<std::size_t>(
        std::mismatch(previous.begin(), previous.end(), name.begin(), name.end()).first -
        previous.begin());
    if (auto out = number(shared); !out) return out;
    if (auto out = number(name.size() - shared); !out) return out;
    return text(name.substr(shared));
  }
  // Writes the checksum of everything before it, then the rest of the buffer.
  IoResult<void> finish() {
    // The checksum is brought up to date before the trailer joins the buffer, and `write_buffer`
    // is called rather than `flush`, so that the trailer is not counted into itself. The trailer
    // may take the buffer a few bytes past its usual size.
    crc_.update(buffer_);
    std::array<std::uint8_t, kTrailerBytes> trailer{};
    local_codec::put_u32(trailer.data(), crc_.value());
    buffer_.insert(buffer_.end(), trailer.begin(), trailer.end());
    return write_buffer();
  }

 private:
  IoResult<void> flush() {
    crc_.update(buffer_);
    return write_buffer();
  }
  IoResult<void> write_buffer() {
    // The offset moves on and the buffer empties only after the write succeeded.
    if (auto out = file_.write_at(offset_, buffer_); !out) return out;
    offset_ += buffer_.size();
    buffer_.clear();
    return {};
  }

  File& file_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t offset_ = 0;
  local_codec::Crc32 crc_;
};

// The order of the fields here is the file's format: `load_saved_index` reads the magic and the
// anchor back in this order, `read_state` the rest. A change on one side needs the same on the
// other.
IoResult<void> write_body(Writer& out, const SavedIndexAnchor& anchor,
                          const SavedIndexView& state) {
  IoResult<void> step;
  // Keeps the first error and tells whether all has gone well so far. Its argument is evaluated
  // before it is called, so a field after a failed one may still be tried; the first error is
  // returned all the same, and `write_saved_index` then discards the file.
  const auto put = [&](IoResult<void> result) {
    if (step && !result) step = std::move(result);
    return step.has_value();
  };
  put(out.bytes(kMagic));
  put(out.u64(anchor.covered_end));
  put(out.bytes(anchor.first_header));
  put(out.u64(anchor.last_offset));
  put(out.bytes(anchor.last_header));
  // All five counts come ahead of the sections, so the reader knows how many items to expect in
  // each without end marks.
  for (const std::uint64_t value :
       {state.snapshot_size, state.ordered_groups, std::uint64_t{state.index.size()},
        std::uint64_t{state.receipts.size()}, std::uint64_t{state.unhashed.size()},
        std::uint64_t{state.recent_groups.size()}, std::uint64_t{state.digests.size()}}) {
    put(out.number(value));
  }
  std::string previous;
  for (auto it = state.index.begin(); step && it != state.index.end(); ++it) {
    const local_index::IndexedValue value = it.value();
    put(out.name(previous, it.name()));
    put(out.number(value.extents.size()));
    for (const local_index::Extent& extent : value.extents) {
      put(out.number(extent.offset));
      put(out.number(extent.length));
    }
    // The next name is coded against the one just written, which is what the reader holds at that
    // point.
    previous.assign(it.name());
  }
  // Each section starts again from an empty name, as `read_state` clears its own between them.
  previous.clear();
  for (const auto& [id, fingerprint] : state.receipts) {
    if (!put(out.name(previous, id.text()))) break;
    put(out.bytes(fingerprint.bytes()));
    previous.assign(id.text());
  }
  previous.clear();
  for (const auto& [id, extent] : state.unhashed) {
    if (!put(out.name(previous, id.text()))) break;
    put(out.number(extent.offset));
    put(out.number(extent.length));
    previous.assign(id.text());
  }
  // These keep the order they are held in, which need not be sorted, so each is written whole with
  // its length instead of against the one before.
  for (const GroupId& id : state.recent_groups) {
    if (!put(out.number(id.text().size()))) break;
    put(out.text(id.text()));
  }
  // The reader refuses digests whose offsets do not strictly ascend, so the view must list them
  // that way.
  for (const ValueDigest& digest : state.digests) {
    if (!put(out.number(digest.offset))) break;
    put(out.number(digest.length));
    put(out.bytes(digest.sha256));
  }
  put(out.finish());
  return step;
}

// Reads a file front to back through one buffer, checksumming every byte
// before its last four. Any failure, short read or overrun leaves it
// `broken`, and every later field reads as zeros.
class Reader {
 public:
  // `size` must be at least the trailer's length, or the end of the checksummed part worked out in
  // `ensure` would wrap; `load_saved_index` checks it first.
  Reader(File& file, std::uint64_t size) : file_(file), size_(size) {
    buffer_.resize(kBufferBytes);
  }

  bool broken() const noexcept { return broken_; }
  // Whether every byte before the trailer was read and the trailer holds
  // their checksum.
  bool ends_with_checksum() {
    // Exactly the trailer must be left: bytes that no field accounts for refuse the file as surely
    // as missing ones do.
    if (broken_ || consumed() + kTrailerBytes != size_) return false;
    const std::uint8_t* trailer = take(kTrailerBytes);
    return !broken_ && local_codec::get_u32(trailer) == crc_.value();
  }

  // The pointer is good only until the next `take`, which may shift or refill the buffer. On
  // failure it points at `count` zeros instead, so callers may copy from it first and check
  // `broken` afterwards.
  const std::uint8_t* take(std::size_t count) {
    if (broken_ || !ensure(count)) {
      broken_ = true;
      zeros_.assign(count, 0);
      return zeros_.data();
    }
    const std::uint8_t* at = buffer_.data() + begin_;
    begin_ += count;
    return at;
  }
  std::uint64_t u64() { return local_codec::get_u64(take(8)); }
  // Undoes `Writer::number`: 0xAC 0x02 gives 44 + (2 << 7) = 300. Ten bytes are the most it reads;
  // if the tenth still says that more follow, the reader fails. A broken reader yields zero bytes,
  // so the result is then 0 and the loop ends at once.
  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t byte = *take(1);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    broken_ = true;
    return 0;
  }
  // The next name after `name` (which it replaces), at most `longest` bytes.
  void name(std::string& name, std::size_t longest) {
    const std::uint64_t shared = number();
    const std::uint64_t rest = number();
    // `rest` is held to `longest` before the two are added, so the sum cannot wrap: a `rest` of
    // 2^64 - 1 with 2 shared bytes would otherwise add up to 1 and pass.
    if (shared > name.size() || rest > longest || shared + rest > longest) {
      broken_ = true;
      return;
    }
    name.resize(static_cast<std::size_t>(shared));
    name.append(reinterpret_cast<const char*>(take(static_cast<std::size_t>(rest))),
                static_cast<std::size_t>(rest));
  }
  // The same for a name that must sort above the one it replaces; false,
  // and the reader failed, when it does not. Both share their first
  // `shared` bytes, so the rest decides, compared before it is copied:
  // parsing a million names copies none of them twice.
  bool ascending_name(std::string& name, std::size_t longest) {
    const std::uint64_t shared = number();
    const std::uint64_t rest = number();
    if (broken_ || shared > name.size() || rest > longest || shared + rest > longest) {
      return refuse();
    }
    const std::string_view fresh(
        reinterpret_cast<const char*>(take(static_cast<std::size_t>(rest))),
        static_cast<std::size_t>(rest));
    const auto kept = static_cast<std::size_t>(shared);
    // With "abc/001" held and 6 bytes shared, "2" is compared with "1". An equal rest is refused
    // too, so no name comes twice, and an empty first name fails against the empty start.
    if (broken_ || fresh <= std::string_view(name).substr(kept)) return refuse();
    name.resize(kept);
    name.append(fresh);
    return true;
  }
  // Fails the reader; always false.
  bool refuse() noexcept {
    broken_ = true;
    return false;
  }

 private:
  // Bytes handed out so far: those read from the file less those still waiting in the buffer.
  std::uint64_t consumed() const noexcept { return read_ - (end_ - begin_); }
  bool ensure(std::size_t count) {
    if (end_ - begin_ >= count) return true;
    // The unread tail moves to the front so that a field cut by the buffer's end becomes
    // contiguous; this is what invalidates pointers from earlier calls.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < count) {
      const std::uint64_t left = size_ - read_;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferBytes - end_));
      // Either the file has ended or the buffer is full and `count` is larger than it; neither can
      // be met.
      if (n == 0) return false;
      const std::span<std::uint8_t> into(buffer_.data() + end_, n);
      if (!file_.read_exact(read_, into)) return false;
      // The trailer is not part of what it guards.
      const std::uint64_t guarded_end = size_ - kTrailerBytes;
      // A read may run into the trailer or lie wholly in it. Of a 100-byte file read at once, the
      // first 96 bytes are checksummed; a read starting at 96 adds nothing.
      if (read_ < guarded_end) {
        crc_.update(into.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(n, guarded_end - read_))));
      }
      read_ += n;
      end_ += n;
    }
    return true;
  }

  File& file_;
  std::uint64_t size_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t read_ = 0;
  local_codec::Crc32 crc_;
  std::vector<std::uint8_t> zeros_;
  bool broken_ = false;
};

// Whether a non-empty extent ends at or before `end`: with an end of 100, offset 90 and length 10
// pass, length 11 does not. A sum that overflows is refused rather than wrapped. An extent read
// from a broken reader has length 0 and fails here as well.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t end) {
  const auto last = checked_add(offset, length);
  return length != 0 && last && *last <= end;
}

std::optional<GroupId> group_of(const std::string& text) {
  auto id = GroupId::parse(std::string_view(text));
  if (!id) return std::nullopt;
  return std::move(*id);
}

// The state the file holds after its anchor, if every rule holds.
std::optional<SavedIndexState> read_state(Reader& in, std::uint64_t covered_end) {
  SavedIndexState state;
  state.snapshot_size = in.number();
  state.ordered_groups = in.number();
  const std::uint64_t entries = in.number();
  const std::uint64_t receipts = in.number();
  const std::uint64_t unhashed = in.number();
  const std::uint64_t recent = in.number();
  const std::uint64_t digests = in.number();
  // The recent groups are counted among the ordered ones, so there cannot be more of them.
  if (in.broken() || recent > state.ordered_groups) return std::nullopt;

  std::string name;
  // The counts are not yet covered by a verified checksum, so no memory is reserved from them; a
  // count that is too large ends when the reader runs out of file.
  for (std::uint64_t i = 0; i < entries && !in.broken(); ++i) {
    if (!in.ascending_name(name, LocalName::kMaxLength)) return std::nullopt;
    local_index::IndexedValue value;
    const std::uint64_t extents = in.number();
    for (std::uint64_t e = 0; e < extents && !in.broken(); ++e) {
      // Braced initializers are evaluated left to right, so the offset is read before the length,
      // as they were written. The same is relied on for the later extents and digests.
      const local_index::Extent extent{.offset = in.number(), .length = in.number()};
      if (!within(extent.offset, extent.length, covered_end)) return std::nullopt;
      value.extents.push_back(extent);
      // The total is not in the file; it is summed again from the extents.
      value.total += extent.length;
    }
    // A broken extent count reads as 0 and skips the loop above; without this check the name would
    // be indexed with no extents.
    if (in.broken()) return std::nullopt;
    state.index.push_back(name, std::move(value));
  }
  name.clear();
  for (std::uint64_t i = 0; i < receipts && !in.broken(); ++i) {
    in.name(name, GroupId::kMaxLength);
    // Points into the reader's buffer, so nothing more may be read until the digest is built from
    // it below.
    const std::uint8_t* fingerprint = in.take(kHashBytes);
    auto id = group_of(name);
    // `name` does not check the order, so it is checked here on the parsed ids. Strict ascent
    // rules out duplicates and makes the end the right hint for the insertion.
    if (in.broken() || !id || (!state.receipts.empty() && !(state.receipts.rbegin()->first < *id)))
      return std::nullopt;
    state.receipts.emplace_hint(
        state.receipts.end(), std::move(*id),
        Digest::from_bytes(std::span<const std::uint8_t, kHashBytes>(fingerprint, kHashBytes)));
  }
  name.clear();
  for (std::uint64_t i = 0; i < unhashed && !in.broken(); ++i) {
    in.name(name, GroupId::kMaxLength);
    const local_index::Extent extent{.offset = in.number(), .length = in.number()};
    auto id = group_of(name);
    // A group either has its fingerprint or still waits for one, so an id already among the
    // receipts refuses the file.
    if (in.broken() || !id || !within(extent.offset, extent.length, covered_end) ||
        (!state.unhashed.empty() && !(state.unhashed.rbegin()->first < *id)) ||
        state.receipts.contains(*id)) {
      return std::nullopt;
    }
    state.unhashed.emplace_hint(state.unhashed.end(), std::move(*id), extent);
  }
  for (std::uint64_t i = 0; i < recent && !in.broken(); ++i) {
    const std::uint64_t length = in.number();
    // Checked before the bytes are taken, so a damaged length cannot ask for a huge field.
    if (length > GroupId::kMaxLength) return std::nullopt;
    name.assign(reinterpret_cast<const char*>(in.take(static_cast<std::size_t>(length))),
                static_cast<std::size_t>(length));
    auto id = group_of(name);
    if (in.broken() || !id) return std::nullopt;
    state.recent_groups.push_back(std::move(*id));
  }
  for (std::uint64_t i = 0; i < digests && !in.broken(); ++i) {
    ValueDigest digest{.offset = in.number(), .length = in.number()};
    std::memcpy(digest.sha256.data(), in.take(kHashBytes), kHashBytes);
    // Strictly ascending offsets, so no two digests start at the same place.
    if (!within(digest.offset, digest.length, covered_end) ||
        (!state.digests.empty() && state.digests.back().offset >= digest.offset)) {
      return std::nullopt;
    }
    state.digests.push_back(digest);
  }
  // Only now is the content known to be what was written; until this passes the state is built on
  // the side and dropped on failure.
  if (!in.ends_with_checksum()) return std::nullopt;
  return state;
}

Path saved_path(const Path& root) { return root / kSavedIndexFileName; }
Path temp_path(const Path& root) { return root / kSavedIndexTempFileName; }

}  // namespace

// `last_offset` must be where the last record before `covered_end` starts. A container with no
// record past its own header gives an anchor with only `covered_end` set, and `last_offset` is
// ignored. With a single record both remembered headers are the same one.
IoResult<SavedIndexAnchor> anchor_of(File& container, std::uint64_t covered_end,
                                     std::uint64_t last_offset) {
  SavedIndexAnchor anchor{.covered_end = covered_end};
  if (covered_end <= local_codec::kHeaderSize) return anchor;
  if (auto got = container.read_exact(local_codec::kHeaderSize, anchor.first_header); !got) {
    return std::unexpected(std::move(got.error()));
  }
  anchor.last_offset = last_offset;
  if (auto got = container.read_exact(last_offset, anchor.last_header); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return anchor;
}

IoResult<void> write_saved_index(FileSystem& file_system, const Path& root,
                                 const SavedIndexAnchor& anchor, const SavedIndexView& state) {
  const Path temp = temp_path(root);
  // A temporary file may be left from a write that was cut short; finding none is the usual case
  // and no error.
  if (auto removed = file_system.remove_file(temp); !removed && !removed.error().is_not_found()) {
    return removed;
  }
  auto file = file_system.open(temp, platform::OpenOptions::write_new());
  if (!file) return std::unexpected(std::move(file.error()));
  // Closes the file before removing it, and ignores failures of both so that the error which
  // caused this is the one reported.
  const auto give_up = [&](platform::IoError error) -> IoResult<void> {
    (void)(*file)->close();
    (void)file_system.remove_file(temp);
    return std::unexpected(std::move(error));
  };
  Writer out(**file);
  if (auto written = write_body(out, anchor, state); !written) return give_up(written.error());
  // Synced before it takes the saved index's name, so that the name does not come to stand for
  // content still on its way to the disk. Until the replacement the previous saved index stays in
  // place.
  if (auto synced = (*file)->sync(); !synced) return give_up(synced.error());
  if (auto closed = (*file)->close(); !closed) return give_up(closed.error());
  if (auto replaced = file_system.replace_file(temp, saved_path(root)); !replaced) {
    (void)file_system.remove_file(temp);
    return replaced;
  }
  return {};
}

// An absent, damaged or mismatched file gives an empty result, not an error; only a failure to
// read the container itself is reported as one.
IoResult<std::optional<LoadedIndex>> load_saved_index(FileSystem& file_system, const Path& root,
                                                      File& container,
                                                      std::uint64_t container_length) {
  auto file = file_system.open(saved_path(root), platform::OpenOptions::read_only());
  if (!file) return std::nullopt;
  auto size = (*file)->size();
  if (!size || *size < kMagic.size() + kTrailerBytes) return std::nullopt;
  Reader in(**file, *size);
  // If the read failed, `take` gave zeros, which do not match the magic either.
  if (!std::equal(kMagic.begin(), kMagic.end(), in.take(kMagic.size()))) return std::nullopt;
  SavedIndexAnchor saved;
  saved.covered_end = in.u64();
  std::memcpy(saved.first_header.data(), in.take(saved.first_header.size()),
              saved.first_header.size());
  saved.last_offset = in.u64();
  std::memcpy(saved.last_header.data(), in.take(saved.last_header.size()),
              saved.last_header.size());
  // The container may have grown past the covered end since the index was saved, but one shorter
  // than that no longer holds what the index describes.
  if (in.broken() || saved.covered_end < local_codec::kHeaderSize ||
      saved.covered_end > container_length) {
    return std::nullopt;
  }
  if (saved.covered_end > local_codec::kHeaderSize) {
    // The last covered record must end exactly at the covered end, and the
    // container must still hold both remembered headers.
    const std::uint64_t length = read_record_header(saved.last_header).payload_length;
    // A last record at 1000 with a payload of 200 must give a covered end of 1200 plus the record
    // header's size. Both additions are checked, as the numbers come from the file.
    const auto end = checked_add(saved.last_offset, local_codec::kRecordHeaderSize);
    const auto last_end = end ? checked_add(*end, length) : std::nullopt;
    if (saved.last_offset < local_codec::kHeaderSize || !last_end ||
        *last_end != saved.covered_end) {
      return std::nullopt;
    }
    // Reads the headers at the same two places in the container as it is now; a container
    // rewritten since then shows different bytes there, and the index is refused.
    auto actual = anchor_of(container, saved.covered_end, saved.last_offset);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (*actual != saved) return std::nullopt;
  } else if (saved != SavedIndexAnchor{}) {
    // No record is covered, so the anchor must be the default one, with no headers remembered.
    return std::nullopt;
  }
  std::optional<SavedIndexState> state = read_state(in, saved.covered_end);
  if (!state) return std::nullopt;
  return LoadedIndex{.anchor = saved, .state = std::move(*state)};
}

void remove_saved_index(FileSystem& file_system, const Path& root) noexcept {
  (void)file_system.remove_file(saved_path(root));
}

namespace {
// Shared by the whole process: a `SavedIndexFloor` changes it for every store, not for one.
std::atomic<std::uint64_t> floor_in_force{kSavedIndexFloor};
}  // namespace

std::uint64_t saved_index_floor() noexcept { return floor_in_force.load(std::memory_order_relaxed); }

namespace testing {
// Remembers the floor it replaces and puts it back when it goes. Nested ones must therefore end in
// reverse order: with 10 set and then 20, ending the inner one restores 10 and the outer one the
// floor from before.
SavedIndexFloor::SavedIndexFloor(std::uint64_t bytes) noexcept
    : previous_(floor_in_force.exchange(bytes)) {}
SavedIndexFloor::~SavedIndexFloor() { floor_in_force.store(previous_); }
}  // namespace testing

}  // namespace tessoradb::runtime::local_store
