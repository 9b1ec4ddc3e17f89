/*
 * Turns a range of pending commits into one self-checking byte string and back, without touching
 * storage. The encoder writes a header, then each commit's fields, and closes with a SHA-256 of
 * all of it; the decoder verifies that digest before it parses a field, and refuses at the first
 * thing that does not fit. Both sides must agree byte for byte, so a change to one needs the same
 * change in the other. The piece size and the segment names, by which a long outbox is split over
 * several values, live here too.
 */
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/branch/branch_state.hpp"
#include "runtime/domain/lower_hex.hpp"
#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

constexpr std::string_view kMagic = "TDBOXCP1";
constexpr std::size_t kDigestBytes = 32;
// Shares a byte with the length of a spelled-out id, so zero can mean "packed" only because no id
// is empty.
constexpr std::uint8_t kPackedId = 0;
constexpr std::size_t kPackedIdDigits = 32;

// Seven bits per byte, lowest first, the high bit saying that more follow: 300 goes out as 0xAC
// 0x02.
void put_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_digest(Bytes& out, const Digest& digest) {
  const auto bytes = digest.bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Only an id that unpacks to exactly the same text may be packed. One of 31 digits, or with any
// character `digit_value` refuses, is spelled out instead.
bool packable(std::string_view id) noexcept {
  return id.size() == kPackedIdDigits &&
         std::ranges::all_of(id, [](char c) { return lower_hex::digit_value(c) >= 0; });
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // Ten bytes at most. The tenth is read at shift 63, where a single bit of the 64 is left, so it
  // may only be 0 or 1; more would overflow and is refused. On false, `value` may hold a partial
  // result.
  bool varint(std::uint64_t& value) noexcept {
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (at_ == bytes_.size()) return false;
      const std::uint8_t byte = bytes_[at_++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return shift < 63 || byte <= 1;
    }
    return false;
  }
  bool byte(std::uint8_t& value) noexcept {
    if (at_ == bytes_.size()) return false;
    value = bytes_[at_++];
    return true;
  }
  std::optional<std::span<const std::uint8_t>> take(std::size_t count) noexcept {
    // `at_` never passes the end, so the subtraction cannot wrap, whereas `at_ + count` could for
    // a huge count. A refused take consumes nothing.
    if (bytes_.size() - at_ < count) return std::nullopt;
    auto taken = bytes_.subspan(at_, count);
    at_ += count;
    return taken;
  }
  std::optional<Digest> digest() noexcept {
    auto taken = take(kDigestBytes);
    if (!taken) return std::nullopt;
    return Digest::from_bytes(taken->first<kDigestBytes>());
  }
  bool done() const noexcept { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

WireError refused(std::string_view why) {
  return WireError::invalid_record("outbox checkpoint " + std::string(why));
}

}  // namespace

// Padded to 20 digits, the length of the largest 64-bit number, so that names sort as their
// sequences do: 16384 becomes fifteen zeros and 16384.
LocalName outbox_checkpoint_segment_name(std::uint64_t first) {
  std::string digits = std::to_string(first);
  std::string text(branch_state::kOutboxCheckpointSegmentPrefix);
  text.append(20 - digits.size(), '0');
  text.append(digits);
  return branch_state::name(text);
}

namespace {
std::atomic<std::size_t> piece_commits_in_force{kCheckpointPieceCommits};
}  // namespace

std::size_t checkpoint_piece_commits() noexcept {
  return piece_commits_in_force.load(std::memory_order_relaxed);
}

namespace testing {
CheckpointPieceCommits::CheckpointPieceCommits(std::size_t commits) noexcept
    : previous_(piece_commits_in_force.exchange(commits)) {}
// Puts back what the constructor's exchange returned, so nested overrides must end in the reverse
// order of their creation.
CheckpointPieceCommits::~CheckpointPieceCommits() { piece_commits_in_force.store(previous_); }
}  // namespace testing

Bytes encode_outbox_checkpoint(const std::optional<Digest>& base_revision,
                               const PendingEntries& commits) {
  return encode_outbox_checkpoint(base_revision, commits, 0, commits.size());
}

Bytes encode_outbox_checkpoint(const std::optional<Digest>& base_revision,
                               const PendingEntries& commits, std::size_t first, std::size_t end) {
  assert(first <= end && end <= commits.size());
  Bytes out;
  // One-row commits of one or two pages take 60 to 100 bytes.
  out.reserve(64 + (end - first) * 96);
  // Grown, then copied into: a range insert into the reserved vector makes
  // GCC 12 warn of an overflow that cannot happen.
  out.resize(kMagic.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  // Only the first sequence is stored, and the decoder numbers the others by counting on from it:
  // a gap in the range would be lost. An empty range has no first commit to ask, hence the zero.
  put_varint(out, first == end ? 0 : commits[first].sequence());
  put_varint(out, end - first);
  out.push_back(base_revision ? 1 : 0);
  if (base_revision) put_digest(out, *base_revision);
  for (std::size_t position = first; position < end; ++position) {
    const PendingCommit commit = commits[position];
    std::array<char, 32> id_room;
    const std::string_view id = commit.transaction_id_text(id_room);
    if (packable(id)) {
      out.push_back(kPackedId);
      for (std::size_t i = 0; i < id.size(); i += 2) {
        // Two digits to a byte, the first in the high half: "a7" becomes 0xA7.
        out.push_back(static_cast<std::uint8_t>(lower_hex::digit_value(id[i]) << 4 |
                                                lower_hex::digit_value(id[i + 1])));
      }
    } else {
      out.push_back(static_cast<std::uint8_t>(id.size()));
      out.insert(out.end(), id.begin(), id.end());
    }
    out.push_back(static_cast<std::uint8_t>(commit.profile()));
    put_varint(out, commit.previous_piece_count());
    put_varint(out, commit.piece_count());
    put_varint(out, commit.after_images().size());
    for (const AfterImage& image : commit.after_images()) {
      put_varint(out, image.index);
      put_digest(out, image.digest);
    }
  }
  // Taken before the digest itself is appended, so it covers the magic, the header and every
  // commit.
  const wire::Sha256 digest = wire::sha256(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

WireResult<OutboxCheckpoint> decode_outbox_checkpoint(std::span<const std::uint8_t> bytes) {
  // The length test comes first: the comparison with the magic and the subtraction of the digest's
  // length below both rely on it.
  if (bytes.size() < kMagic.size() + kDigestBytes ||
      !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return std::unexpected(refused("has no checkpoint header"));
  }
  const auto body = bytes.first(bytes.size() - kDigestBytes);
  const wire::Sha256 digest = wire::sha256(body);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigestBytes)) {
    return std::unexpected(refused("disagrees with its digest"));
  }
  Reader reader(body.subspan(kMagic.size()));
  OutboxCheckpoint checkpoint;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint8_t has_base = 0;
  if (!reader.varint(first) || !reader.varint(count) ||
      !reader.byte(has_base) || has_base > 1) {
    return std::unexpected(refused("header is malformed"));
  }
  if (has_base == 1) {
    // An empty result here means the bytes ran out, not that there is no base: `has_base` has
    // already said there is one.
    checkpoint.base_revision = reader.digest();
    if (!checkpoint.base_revision) return std::unexpected(refused("is cut short"));
  }
  // Each commit takes at least 20 bytes: a count beyond that is a lie.
  if (count > body.size() / 20 || first > std::numeric_limits<std::uint64_t>::max() - count) {
    // The second test keeps `first + k`, and the sequence after the last commit, from wrapping
    // around.
    return std::unexpected(refused("counts more commits than it holds"));
  }
  // Reserved only now that the count is bounded by the body's length: a body of 2000 bytes can ask
  // for 100 entries at most.
  checkpoint.commits.reserve(count);
  // One buffer for every commit, cleared each time, so its capacity is reused.
  std::vector<AfterImage> images;
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint8_t id_form = 0;
    if (!reader.byte(id_form)) return std::unexpected(refused("is cut short"));
    // A packed id is any 16 bytes, each two valid digits: it goes into its
    // entry as it is. Another is spelled out and checked as any id is.
    std::array<std::uint8_t, kPackedIdDigits / 2> packed_id;
    std::optional<TransactionId> transaction_id;
    if (id_form == kPackedId) {
      auto packed = reader.take(packed_id.size());
      if (!packed) return std::unexpected(refused("is cut short"));
      // `transaction_id` stays empty on this path, which is how the end of the loop knows to use
      // `packed_id`.
      std::ranges::copy(*packed, packed_id.begin());
    } else {
      auto text = reader.take(id_form);
      if (!text) return std::unexpected(refused("is cut short"));
      auto parsed = TransactionId::parse(
          std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
      if (!parsed) return std::unexpected(refused("holds an invalid transaction ID"));
      transaction_id = std::move(*parsed);
    }
    std::uint8_t profile = 0;
    std::uint64_t previous_piece_count = 0;
    std::uint64_t piece_count = 0;
    std::uint64_t image_count = 0;
    // An image takes at least 33 bytes, one of index and 32 of digest, so a body of 330 bytes
    // cannot hold more than 10. The profile is checked before it is cast to its enum.
    if (!reader.byte(profile) || profile > static_cast<std::uint8_t>(CaptureProfile::Wal) ||
        !reader.varint(previous_piece_count) || !reader.varint(piece_count) ||
        !reader.varint(image_count) || image_count > body.size() / (kDigestBytes + 1)) {
      return std::unexpected(refused("holds a malformed commit"));
    }
    images.clear();
    for (std::uint64_t i = 0; i < image_count; ++i) {
      std::uint64_t index = 0;
      if (!reader.varint(index)) return std::unexpected(refused("is cut short"));
      auto named = reader.digest();
      if (!named) return std::unexpected(refused("is cut short"));
      images.push_back(AfterImage{.index = index, .digest = *named});
    }
    // Runs before the commit is added, for both forms of id, so no entry is made from counts or
    // images that `LocalCommit` refuses.
    if (!LocalCommit::check(previous_piece_count, piece_count, images)) {
      return std::unexpected(refused("holds an invalid commit"));
    }
    if (transaction_id) {
      checkpoint.commits.push_back(first + k, *transaction_id, static_cast<CaptureProfile>(profile),
                                   previous_piece_count, piece_count, images);
    } else {
      checkpoint.commits.push_back(first + k, packed_id, static_cast<CaptureProfile>(profile),
                                   previous_piece_count, piece_count, images);
    }
  }
  // Bytes left between the last commit and the digest mean that the count and the content
  // disagree, even though the digest matched.
  if (!reader.done()) return std::unexpected(refused("has bytes after its commits"));
  return checkpoint;
}

}  // namespace tessoradb::runtime::local_branch
