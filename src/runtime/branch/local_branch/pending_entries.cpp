/*
 * Stores a run of commits with consecutive sequences in fixed-size chunks: a packed entry for
 * each, with room for one image beside it. A commit that does not fit that form is kept whole in
 * `kept_`, and its entry holds only its number there. Reads go through `operator[]`, whose
 * `PendingCommit` answers from the kept commit or from the entry. Commits join at the back and
 * leave at the front, where `head_` counts the slots already given up. Full chunks can drop their
 * images, which return through `restore_image` and count again only after `images_restored(true)`.
 */
#include "runtime/branch/local_branch/pending_entries.hpp"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

#include "runtime/branch/branch_state.hpp"
#include "runtime/domain/lower_hex.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

constexpr std::size_t kPackedDigits = 32;
// The 16 bytes of an id of 32 lowercase hex digits; false for any other id,
// whose text two bytes a digit could not give back.
bool pack_id(std::string_view id, std::array<std::uint8_t, 16>& packed) noexcept {
  if (id.size() != kPackedDigits) return false;
  for (std::size_t at = 0; at < packed.size(); ++at) {
    const int high = lower_hex::digit_value(id[2 * at]);
    const int low = lower_hex::digit_value(id[2 * at + 1]);
    // A false return can leave the first bytes of `packed` written, so callers use the array only
    // after true.
    if (high < 0 || low < 0) return false;
    // Two digits make one byte: "3f" gives 3 << 4 | 15 = 63.
    packed[at] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// A larger count has no room in the packed entry, so `push_back` keeps such a commit whole.
bool fits(std::uint64_t count) noexcept { return count <= PendingEntry::kCountMask; }

}  // namespace

// For a packed id the text is written into `room` and the result points there, so `room` must
// outlive it; a kept commit's text is returned directly and leaves `room` untouched.
std::string_view PendingCommit::transaction_id_text(std::array<char, 32>& room) const noexcept {
  if (kept_ != nullptr) return kept_->transaction_id().text();
  static_assert(kPackedDigits == 32);
  for (std::size_t at = 0; at < entry_->id.size(); ++at) {
    room[2 * at] = lower_hex::kDigits[entry_->id[at] >> 4];
    room[2 * at + 1] = lower_hex::kDigits[entry_->id[at] & 0x0f];
  }
  return {room.data(), room.size()};
}

TransactionId PendingCommit::transaction_id() const {
  if (kept_ != nullptr) return kept_->transaction_id();
  std::array<char, kPackedDigits> room;
  auto id = TransactionId::parse(transaction_id_text(room));
  // Packed only from an id that was valid, and given back digit for digit.
  assert(id.has_value());
  return std::move(*id);
}

// Packs the id asked for rather than unpacking the one held. An id that cannot be packed equals no
// packed one, so false is the right answer for it.
bool PendingCommit::has_transaction_id(std::string_view id) const noexcept {
  if (kept_ != nullptr) return kept_->transaction_id().text() == id;
  std::array<std::uint8_t, 16> packed;
  return pack_id(id, packed) && packed == entry_->id;
}

CaptureProfile PendingCommit::profile() const noexcept {
  return kept_ != nullptr ? kept_->profile() : entry_->profile();
}

std::uint64_t PendingCommit::previous_piece_count() const noexcept {
  return kept_ != nullptr ? kept_->previous_piece_count() : entry_->previous_piece_count();
}

std::uint64_t PendingCommit::piece_count() const noexcept {
  return kept_ != nullptr ? kept_->piece_count() : entry_->piece_count();
}

bool PendingCommit::images_resident() const noexcept {
  // A kept commit carries its own images and a `NoImage` entry has none to miss, so only a
  // `OneImage` entry without its pointer lacks something.
  return entry_->form() != PendingEntry::Form::OneImage || image_ != nullptr;
}

std::span<const AfterImage> PendingCommit::after_images() const noexcept {
  assert(images_resident());
  if (kept_ != nullptr) return kept_->after_images();
  if (image_ == nullptr) return {};
  return {image_, 1};
}

// Taken from the form, not from the image pointer, so the count stays right while the image is let
// go.
std::size_t PendingCommit::image_count() const noexcept {
  if (kept_ != nullptr) return kept_->after_images().size();
  return entry_->form() == PendingEntry::Form::OneImage ? 1 : 0;
}

std::uint64_t PendingCommit::image_index(std::size_t k) const noexcept {
  assert(k < image_count());
  if (kept_ != nullptr) return kept_->after_images()[k].index;
  // The entry holds its own copy of the index, which is why it can still be compared after the
  // image is gone.
  return entry_->image_index;
}

LocalName PendingCommit::record_name() const {
  return branch_state::transaction_record_name(branch_state::kOutboxPrefix, sequence_,
                                               transaction_id());
}

// With the image let go, the entry still knows its index but not its digest. The result then has
// zero bytes there, and its digests must not be taken for the commit's.
LocalCommit PendingCommit::commit_apart_from_digests() const {
  if (images_resident()) return commit();
  const AfterImage image{.index = entry_->image_index,
                         .digest = Digest::from_bytes(std::array<std::uint8_t, 32>{})};
  auto made = LocalCommit::create_without_recipe(sequence_, transaction_id(), entry_->profile(),
                                                 entry_->previous_piece_count(),
                                                 entry_->piece_count(), std::span(&image, 1));
  assert(made.has_value());
  return std::move(*made);
}

// The result carries no recipe on either path: kept commits were stored without theirs, and packed
// entries never had room for one.
LocalCommit PendingCommit::commit() const {
  assert(images_resident());
  if (kept_ != nullptr) return *kept_;
  auto made = LocalCommit::create_without_recipe(sequence_, transaction_id(), entry_->profile(),
                                                 entry_->previous_piece_count(),
                                                 entry_->piece_count(), after_images());
  // The entry was made from a commit that passed these very checks.
  assert(made.has_value());
  return std::move(*made);
}

bool PendingCommit::same_apart_from_recipe(const LocalCommit& other) const {
  if (kept_ != nullptr) return kept_->same_apart_from_recipe(other);
  if (!(other.sequence() == sequence_ && has_transaction_id(other.transaction_id().text()) &&
        other.profile() == entry_->profile() &&
        other.previous_piece_count() == entry_->previous_piece_count() &&
        other.piece_count() == entry_->piece_count())) {
    return false;
  }
  const auto images = other.after_images();
  // A resident image is compared in full. Otherwise no digest is at hand, and the number of images
  // and the index decide.
  if (image_ != nullptr) return std::ranges::equal(images, after_images());
  return images.size() == image_count() && (images.empty() || images[0].index == image_index(0));
}

// The result points into this container's chunks and kept commits, so it must not be used after
// its position is popped or cleared.
PendingCommit PendingEntries::operator[](std::size_t position) const noexcept {
  assert(position < size_);
  const PendingEntry& entry = slot(position);
  const LocalCommit* kept = nullptr;
  const AfterImage* image = nullptr;
  if (entry.form() == PendingEntry::Form::Kept) {
    // Kept numbers run on as earlier ones are popped: with `first_kept_` at 5, an entry numbered 7
    // is `kept_[2]`.
    kept = &kept_[entry.image_index - first_kept_];
  } else if (entry.form() == PendingEntry::Form::OneImage &&
             chunks_[(head_ + position) / kChunkEntries].images_whole) {
    // Given only for a whole chunk, so images put back one by one stay out of sight until
    // `images_restored` accepts them all.
    image = &image_slot(position);
  }
  return PendingCommit(entry, kept, image, first_sequence_ + position);
}

bool PendingEntries::same_apart_from_recipes(std::span<const LocalCommit> commits) const {
  // Compares a prefix: this side may hold further commits after the ones given, but not fewer.
  if (commits.size() > size_) return false;
  for (std::size_t position = 0; position < commits.size(); ++position) {
    if (!(*this)[position].same_apart_from_recipe(commits[position])) return false;
  }
  return true;
}

std::vector<LocalCommit> PendingEntries::commits() const {
  std::vector<LocalCommit> made;
  made.reserve(size_);
  for (std::size_t position = 0; position < size_; ++position) {
    // `commit()` asserts that its image is resident, so this is for a time when none has been let
    // go.
    made.push_back((*this)[position].commit());
  }
  return made;
}

PendingEntries::Chunk PendingEntries::fresh_chunk() {
  Chunk chunk;
  // The entries start uninitialized; each is written by whoever called `grow`, before anything
  // reads it.
  chunk.entries = std::make_unique_for_overwrite<PendingEntry[]>(kChunkEntries);
  chunk.images = platform::PageBlock(kChunkEntries * sizeof(AfterImage));
  // A chunk without entries misses no image, so it starts whole.
  chunk.images_whole = true;
  return chunk;
}

PendingEntry& PendingEntries::grow() {
  const std::size_t at = head_ + size_;
  // `reserve` may have added chunks ahead, so one is made only when the slot falls just past the
  // last.
  if (at / kChunkEntries == chunks_.size()) chunks_.push_back(fresh_chunk());
  // Only whole chunks let go of their images.
  assert(chunks_[at / kChunkEntries].images_whole);
  PendingEntry& entry = chunks_[at / kChunkEntries].entries[at % kChunkEntries];
  ++size_;
  return entry;
}

void PendingEntries::keep(const LocalCommit& commit, PendingEntry& entry) {
  // The profile and counts here are filler, and the entry's id is left unwritten: every reader
  // looks at the kept commit first.
  entry.set(PendingEntry::Form::Kept, CaptureProfile::Rollback, 0, 0);
  // Taken before the commit is added, when the size is still the place it will land in.
  entry.image_index = first_kept_ + kept_.size();
  kept_.push_back(commit.without_recipe());
}

void PendingEntries::push_back(const LocalCommit& commit) {
  assert(empty() || commit.sequence() == first_sequence_ + size_);
  const auto images = commit.after_images();
  std::array<std::uint8_t, 16> id;
  // Any one of these sends the commit to `kept_`: a second image, an id that does not pack, or a
  // count too large.
  if (images.size() > 1 || !pack_id(commit.transaction_id().text(), id) ||
      !fits(commit.previous_piece_count()) || !fits(commit.piece_count())) {
    // Must come before `grow`, which counts the new entry and so makes `empty()` false.
    if (empty()) first_sequence_ = commit.sequence();
    keep(commit, grow());
    return;
  }
  push_back(commit.sequence(), commit.transaction_id(), commit.profile(),
            commit.previous_piece_count(), commit.piece_count(), images);
}

void PendingEntries::push_back(std::uint64_t sequence, const TransactionId& transaction_id,
                               CaptureProfile profile, std::uint64_t previous_piece_count,
                               std::uint64_t piece_count,
                               std::span<const AfterImage> after_images) {
  assert(empty() || sequence == first_sequence_ + size_);
  std::array<std::uint8_t, 16> id;
  if (after_images.size() > 1 || !pack_id(transaction_id.text(), id) ||
      !fits(previous_piece_count) || !fits(piece_count)) {
    auto commit = LocalCommit::create_without_recipe(sequence, transaction_id, profile,
                                                     previous_piece_count, piece_count,
                                                     after_images);
    // The caller checked the parts by these rules.
    assert(commit.has_value());
    if (empty()) first_sequence_ = sequence;
    keep(*commit, grow());
    return;
  }
  push_back(sequence, id, profile, previous_piece_count, piece_count, after_images);
}

void PendingEntries::push_back(std::uint64_t sequence,
                               const std::array<std::uint8_t, 16>& packed_id,
                               CaptureProfile profile, std::uint64_t previous_piece_count,
                               std::uint64_t piece_count,
                               std::span<const AfterImage> after_images) {
  assert(empty() || sequence == first_sequence_ + size_);
  // The id packs, but the rest does not fit. The overload called below meets the same test, keeps
  // the commit whole and does not come back here.
  if (after_images.size() > 1 || !fits(previous_piece_count) || !fits(piece_count)) {
    std::array<char, kPackedDigits> text;
    for (std::size_t at = 0; at < packed_id.size(); ++at) {
      text[2 * at] = lower_hex::kDigits[packed_id[at] >> 4];
      text[2 * at + 1] = lower_hex::kDigits[packed_id[at] & 0x0f];
    }
    auto id = TransactionId::parse(std::string_view(text.data(), text.size()));
    // 32 lowercase hex digits are always a valid id.
    assert(id.has_value());
    push_back(sequence, *id, profile, previous_piece_count, piece_count, after_images);
    return;
  }
  if (empty()) first_sequence_ = sequence;
  PendingEntry& entry = grow();
  entry.id = packed_id;
  entry.set(after_images.empty() ? PendingEntry::Form::NoImage : PendingEntry::Form::OneImage,
            profile, static_cast<std::uint32_t>(previous_piece_count),
            static_cast<std::uint32_t>(piece_count));
  entry.image_index = 0;
  if (!after_images.empty()) {
    entry.image_index = after_images.front().index;
    // `grow` has already counted the entry, so its position is `size_ - 1`. The image block is raw
    // memory, hence construction in place.
    std::construct_at(&image_slot(size_ - 1), after_images.front());
  }
}

void PendingEntries::push_back(const PendingCommit& commit) {
  // A kept entry's number means something only in its own container, so the commit itself is added
  // and numbered anew here.
  if (commit.kept_ != nullptr) {
    push_back(*commit.kept_);
    return;
  }
  // Entries are copied only while their images are all in memory.
  assert(commit.images_resident());
  assert(empty() || commit.sequence() == first_sequence_ + size_);
  if (empty()) first_sequence_ = commit.sequence();
  grow() = *commit.entry_;
  if (commit.image_ != nullptr) std::construct_at(&image_slot(size_ - 1), *commit.image_);
}

void PendingEntries::append(PendingEntries&& other) {
  if (other.empty()) return;
  assert(empty() || other.first_sequence_ == first_sequence_ + size_);
  const std::size_t end = head_ + size_;
  // Chunks can be taken over only if this side ends on a chunk boundary and the other starts at
  // slot 0. With chunks of 4, head 1 and size 7 end at 8 and qualify; size 6 ends at 7, so the
  // entries are copied one by one, which needs their images resident.
  if (end % kChunkEntries != 0 || other.head_ != 0) {
    for (std::size_t position = 0; position < other.size_; ++position) push_back(other[position]);
    other.clear();
    return;
  }
  if (empty()) first_sequence_ = other.first_sequence_;
  // A kept entry names its commit by number: renumbered into this side's
  // count. Kept commits are few, so each is found from its sequence.
  for (const LocalCommit& commit : other.kept_) {
    PendingEntry& entry = other.slot(commit.sequence() - other.first_sequence_);
    // Number 3 on a side whose first is 2, joining a side whose first is 10 with 4 kept, becomes 3
    // - 2 + 10 + 4 = 15.
    entry.image_index = entry.image_index - other.first_kept_ + first_kept_ + kept_.size();
  }
  // A separate loop, because the numbers above are worked out from a `kept_.size()` that must not
  // change meanwhile.
  for (LocalCommit& commit : other.kept_) kept_.push_back(std::move(commit));
  // Chunks reserved past the end give way to the ones taken.
  chunks_.resize(end / kChunkEntries);
  chunks_.insert(chunks_.end(), std::make_move_iterator(other.chunks_.begin()),
                 std::make_move_iterator(other.chunks_.end()));
  size_ += other.size_;
  other.clear();
}

void PendingEntries::reserve(std::size_t count) {
  // `count` is on top of the entries held, rounded up to whole chunks: with chunks of 4, head 1,
  // size 6 and count 3 need (10 + 3) / 4 = 3.
  const std::size_t chunks = (head_ + size_ + count + kChunkEntries - 1) / kChunkEntries;
  chunks_.reserve(chunks);
  while (chunks_.size() < chunks) chunks_.push_back(fresh_chunk());
}

// Hands the emptied chunks to the caller, who decides when they are freed.
PendingEntries::Released PendingEntries::pop_front(std::size_t count) {
  assert(count <= size_);
  Released released;
  if (count == size_) {
    released.chunks_ = std::move(chunks_);
    clear();
    return released;
  }
  head_ += count;
  size_ -= count;
  first_sequence_ += count;
  // With chunks of 4, head 3 and count 6 bring the head to 9: two chunks leave and the head
  // becomes 1.
  const std::size_t whole = head_ / kChunkEntries;
  if (whole > 0) {
    const auto end = chunks_.begin() + static_cast<std::ptrdiff_t>(whole);
    released.chunks_.assign(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(end));
    chunks_.erase(chunks_.begin(), end);
    head_ -= whole * kChunkEntries;
  }
  // Relies on `first_sequence_` being advanced already. Raising `first_kept_` with each pop keeps
  // the numbers in the remaining entries valid.
  while (!kept_.empty() && kept_.front().sequence() < first_sequence_) {
    kept_.pop_front();
    ++first_kept_;
  }
  return released;
}

void PendingEntries::let_go_of_images(std::uint64_t end) noexcept {
  if (empty() || end <= first_sequence_) return;
  // Chunks [0, whole) are full; chunk c ends at position (c + 1) * size - head.
  const std::size_t whole = (head_ + size_) / kChunkEntries;
  for (std::size_t c = 0; c < whole; ++c) {
    // With chunks of 4, head 1 and first sequence 100, chunk 0 ends at 100 + 4 - 1 - 1 = 102. An
    // `end` of 103 lets it go; 102 does not, as a chunk goes only when all its commits lie below
    // `end`.
    const std::uint64_t last = first_sequence_ + (c + 1) * kChunkEntries - head_ - 1;
    if (last >= end) break;
    chunks_[c].images.reset();
    chunks_[c].images_whole = false;
  }
}

bool PendingEntries::images_resident(std::size_t first, std::size_t end) const noexcept {
  assert(first <= end && end <= size_);
  // Without this, an empty range at position 0 with head 0 would wrap `end - 1` around to a huge
  // chunk number.
  if (first == end) return true;
  for (std::size_t c = (head_ + first) / kChunkEntries; c <= (head_ + end - 1) / kChunkEntries;
       ++c) {
    if (!chunks_[c].images_whole) return false;
  }
  return true;
}

void PendingEntries::restore_image(std::size_t position, const AfterImage& image) {
  assert(position < size_);
  assert(slot(position).form() == PendingEntry::Form::OneImage &&
         slot(position).image_index == image.index);
  Chunk& chunk = chunks_[(head_ + position) / kChunkEntries];
  if (chunk.images_whole) return;
  // The first image put back brings the chunk's block; `images_whole` stays false, so a
  // half-filled chunk is not read.
  if (!chunk.images) chunk.images = platform::PageBlock(kChunkEntries * sizeof(AfterImage));
  std::construct_at(&image_slot(position), image);
}

// Ends a round of `restore_image` calls. True is the caller's word that no image is still missing;
// false drops what was put back, leaving those chunks as they were before the round.
void PendingEntries::images_restored(bool every_one) noexcept {
  for (Chunk& chunk : chunks_) {
    if (chunk.images_whole) continue;
    if (every_one && chunk.images) {
      chunk.images_whole = true;
    } else {
      chunk.images.reset();
    }
  }
}

void PendingEntries::clear() noexcept {
  chunks_.clear();
  head_ = 0;
  size_ = 0;
  first_sequence_ = 0;
  // Moved on rather than reset, so a kept number is not used twice in this container.
  first_kept_ += kept_.size();
  kept_.clear();
}

}  // namespace tessoradb::runtime::local_branch
