// The outbox's pending commits as memory keeps them: one fixed entry of 32
// bytes each, read in place (`PendingCommit`).
//
// A database that never publishes keeps every commit it made pending for
// years, so what a pending commit costs in memory is what the database costs
// per commit of its history. The usual commit has the 32 lowercase hex
// digits a capture draws as its id and one after image: its entry holds the
// id as 16 bytes and the image's page index, with no block of its own. Any
// other commit (another id, several images, a database of 2^30 pieces)
// keeps its entry pointing at a `LocalCommit` beside the entries.
//
// The one after image's digest lies beside the entry, in a block of the
// entry's chunk that can be let go: an open lets go of those its outbox
// checkpoint keeps on disk (`let_go_of_images`) once it has built what it
// derives from them, so that a long outbox it loaded costs half as much.
// The few readers of such a digest (a checkpoint written whole again) read
// it back from disk (`restore_image`); the rest compare page indexes only.
//
// Entries lie in chunks of a fixed count rather than one array: appending
// never copies what is there, never leaves an array twice as large as its
// content, and a published prefix gives whole chunks back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/platform/page_block.hpp"

namespace tessoradb::runtime::local_branch {

struct PendingEntry {
  enum class Form : std::uint8_t { NoImage = 0, OneImage = 1, Kept = 2 };
  // Piece counts below this are held in an entry; the bits above them hold
  // the form and the profile, which would otherwise pad the entry from 32
  // bytes to 40: a million pending commits keep 8 MB less.
  static constexpr unsigned kCountBits = 30;
  static constexpr std::uint32_t kCountMask = (std::uint32_t{1} << kCountBits) - 1;

  // The id's 32 hex digits, two to a byte; unused when `Kept`.
  std::array<std::uint8_t, 16> id{};
  // The one after image's page index when `OneImage` (its digest lies in
  // the chunk's images); when `Kept`, the kept commit's number (see
  // `PendingEntries`).
  std::uint64_t image_index = 0;
  // The previous piece count below `kCountBits`, the form above.
  std::uint32_t previous_and_form = 0;
  // The piece count below `kCountBits`, the profile above.
  std::uint32_t count_and_profile = 0;

  Form form() const noexcept { return static_cast<Form>(previous_and_form >> kCountBits); }
  CaptureProfile profile() const noexcept {
    return static_cast<CaptureProfile>(count_and_profile >> kCountBits);
  }
  std::uint32_t previous_piece_count() const noexcept { return previous_and_form & kCountMask; }
  std::uint32_t piece_count() const noexcept { return count_and_profile & kCountMask; }
  // Every count below `kCountBits` bits, checked by the caller.
  void set(Form form, CaptureProfile profile, std::uint32_t previous_piece_count,
           std::uint32_t piece_count) noexcept {
    previous_and_form = static_cast<std::uint32_t>(form) << kCountBits | previous_piece_count;
    count_and_profile = static_cast<std::uint32_t>(profile) << kCountBits | piece_count;
  }
};
static_assert(sizeof(PendingEntry) == 32);
static_assert(static_cast<unsigned>(PendingEntry::Form::Kept) < 4 &&
              static_cast<unsigned>(CaptureProfile::Wal) < 4);

// One pending commit, read in place from its entry; valid until the
// entries change.
class PendingCommit {
 public:
  std::uint64_t sequence() const noexcept { return sequence_; }
  TransactionId transaction_id() const;
  // The id's text without building a `TransactionId`: written into `room`
  // for a packed entry, else a view of the kept commit's own. Valid while
  // `room` lives and the entries do not change; for the walks over every
  // pending commit (an open's index, a checkpoint), where building one id
  // per commit cost a parse and an allocation each.
  std::string_view transaction_id_text(std::array<char, 32>& room) const noexcept;
  // Whether the commit's id is `id`, without building it.
  bool has_transaction_id(std::string_view id) const noexcept;
  CaptureProfile profile() const noexcept;
  std::uint64_t previous_piece_count() const noexcept;
  std::uint64_t piece_count() const noexcept;
  // Whether memory holds the after images' digests: false once an open let
  // go of them (`PendingEntries::let_go_of_images`).
  bool images_resident() const noexcept;
  // Only when `images_resident()`.
  std::span<const AfterImage> after_images() const noexcept;
  // The after images' count and page indexes, resident or not.
  std::size_t image_count() const noexcept;
  std::uint64_t image_index(std::size_t k) const noexcept;
  // The name of its outbox record.
  LocalName record_name() const;
  // As a commit of its own, without its recipe; only when
  // `images_resident()`.
  LocalCommit commit() const;
  // The same with zero digests for after images memory let go of.
  LocalCommit commit_apart_from_digests() const;
  // Equal apart from the recipe; the after images' digests compared only
  // when memory holds them, their page indexes always.
  bool same_apart_from_recipe(const LocalCommit& other) const;

 private:
  friend class PendingEntries;
  PendingCommit(const PendingEntry& entry, const LocalCommit* kept, const AfterImage* image,
                std::uint64_t sequence) noexcept
      : entry_(&entry), kept_(kept), image_(image), sequence_(sequence) {}

  const PendingEntry* entry_;
  // Non-null exactly when the entry is `Kept`.
  const LocalCommit* kept_;
  // The after image of a `OneImage` entry whose chunk holds it; else null.
  const AfterImage* image_;
  std::uint64_t sequence_;
};

class PendingEntries {
  struct Chunk;

 public:
  // Whole chunks a published prefix gave back, for the caller to free when
  // that costs nobody a wait.
  class Released {
   public:
    Released() = default;

   private:
    friend class PendingEntries;
    std::vector<Chunk> chunks_;
  };

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Of the first commit; only when there is one.
  std::uint64_t first_sequence() const noexcept { return first_sequence_; }
  PendingCommit operator[](std::size_t position) const noexcept;
  // Equal commits in the same order, recipes aside.
  bool same_apart_from_recipes(std::span<const LocalCommit> commits) const;
  std::vector<LocalCommit> commits() const;

  // Appends `commit`, whose sequence follows the last one's, without its
  // recipe.
  void push_back(const LocalCommit& commit);
  // The same from parts that the rules of `LocalCommit::check` already
  // passed.
  void push_back(std::uint64_t sequence, const TransactionId& transaction_id,
                 CaptureProfile profile, std::uint64_t previous_piece_count,
                 std::uint64_t piece_count, std::span<const AfterImage> after_images);
  // The same with an id of 32 lowercase hex digits given as its 16 bytes,
  // two digits to a byte (a checkpoint holds it so): nothing spells it out
  // and parses it again only to pack it back.
  void push_back(std::uint64_t sequence, const std::array<std::uint8_t, 16>& packed_id,
                 CaptureProfile profile, std::uint64_t previous_piece_count,
                 std::uint64_t piece_count, std::span<const AfterImage> after_images);
  // Appends a commit of other entries, whose sequence follows the last one's.
  void push_back(const PendingCommit& commit);
  // Appends every commit of `other`, whose first sequence follows the last
  // one's, leaving it empty. When these entries end on a chunk's edge, as
  // those decoded a checkpoint piece at a time do, `other`'s chunks are
  // taken as they are: a long outbox put together from pieces decoded
  // elsewhere is neither copied nor touched again.
  void append(PendingEntries&& other);
  // Room for `count` more entries in whole chunks, allocated now and
  // touched only when written: a decoder that knows its count grows no
  // further.
  void reserve(std::size_t count);
  // Removes the first `count`.
  Released pop_front(std::size_t count);
  void clear() noexcept;

  // --- After images let go
  //
  // Lets go of the after images of every whole chunk whose commits all lie
  // before sequence `end` (what a believed checkpoint keeps on disk); a
  // chunk commits are still appended to keeps its own.
  void let_go_of_images(std::uint64_t end) noexcept;
  // Whether memory holds the after images of positions [first, end).
  bool images_resident(std::size_t first, std::size_t end) const noexcept;
  // Gives a one-image commit at `position` whose image was let go its image
  // back, `image.index` being its entry's. Then `images_restored(true)`
  // once every such commit had its image given back makes them resident
  // again; `images_restored(false)` lets go of those given back instead.
  void restore_image(std::size_t position, const AfterImage& image);
  void images_restored(bool every_one) noexcept;

 private:
  // 32 KiB of entries a chunk, and 40 KiB of after images: small beside a
  // long outbox, large enough that walking the entries rarely changes chunk.
  static constexpr std::size_t kChunkEntries = 1024;

  struct Chunk {
    std::unique_ptr<PendingEntry[]> entries;
    // The after image of each `OneImage` entry, slot for slot, in memory of
    // its own so that letting go of it gives it back to the system; none
    // once let go.
    platform::PageBlock images;
    // Whether `images` holds every `OneImage` entry's image: false while
    // images given back are being written into it.
    bool images_whole = false;
    AfterImage* image_slots() const noexcept { return static_cast<AfterImage*>(images.data()); }
  };

  PendingEntry& slot(std::size_t position) const noexcept {
    const std::size_t at = head_ + position;
    return chunks_[at / kChunkEntries].entries[at % kChunkEntries];
  }
  // The image slot beside the entry at `position`: its chunk holds images.
  AfterImage& image_slot(std::size_t position) const noexcept {
    const std::size_t at = head_ + position;
    return chunks_[at / kChunkEntries].image_slots()[at % kChunkEntries];
  }
  static Chunk fresh_chunk();
  PendingEntry& grow();
  void keep(const LocalCommit& commit, PendingEntry& entry);

  std::vector<Chunk> chunks_;
  // Entries of the first chunk already removed.
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t first_sequence_ = 0;
  // The commits of `Kept` entries in sequence order; the first is number
  // `first_kept_`.
  std::deque<LocalCommit> kept_;
  std::uint64_t first_kept_ = 0;
};

}  // namespace tessoradb::runtime::local_branch
