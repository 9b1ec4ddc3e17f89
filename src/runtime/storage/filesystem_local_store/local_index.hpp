// The file store's in-memory index: for every present name, where its value's
// bytes lie in the container. Values themselves are never held in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/domain/borrowed.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/paced_walk.hpp"
#include "runtime/storage/filesystem_local_store/indexed_value.hpp"
#include "runtime/storage/filesystem_local_store/packed_names.hpp"

namespace tessoradb::runtime::local_index {

// Every present name with its value, ascending by name bytes. The entries
// lie in blocks of neighbouring names, each block's names coded in one
// buffer of its own against a name they share most of: a run of neighbours
// that a group adds or removes (a publication's records) is a few block
// edits, not a node and a name block each, and a walk along neighbours reads
// memory in order. A value of one extent is held in its entry's 8 bytes;
// any other lies in a table beside the blocks. An open store keeps an entry
// for each of a million pending commits: what each costs is what it keeps.
//
// A compaction copies the whole state while the owner goes on changing it.
// `share` gives it a copy that shares every block, and whichever side then
// changes a block first changes a copy of its own: the state is held once
// more only where it changed during the copy, not a second time in full.
class Index {
 public:
  Index() = default;
  // A copy of its own, block for block.
  Index(const Index& other);
  Index& operator=(const Index& other);
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  ~Index() = default;

  // A copy sharing every block with this index until either changes it. The
  // two may then be read and changed on different threads: a shared block
  // is only read, and its count is the only thing both touch.
  Index share();

  // At most this many entries per block: an edit moves at most one block's
  // entries.
  static constexpr std::size_t kBlockEntries = 256;

  // Where a name stands: its entry when found, else where it would be
  // inserted (the block's end only past the last name).
  struct Position {
    std::uint32_t block = 0;
    std::uint32_t slot = 0;
    bool found = false;
    bool operator==(const Position&) const = default;
  };

  // `name` lies in the iterator that made the entry: valid until it moves.
  struct Entry {
    std::string_view name;
    IndexedValue value;
  };

  class const_iterator {
   public:
    Entry operator*() const { return {name_, value()}; }
    // Valid until the iterator moves.
    std::string_view name() const noexcept { return name_; }
    IndexedValue value() const { return index_->value_of(index_->block(block_).slots[slot_]); }
    const_iterator& operator++() {
      if (++slot_ == index_->block(block_).slots.size()) {
        ++block_;
        slot_ = 0;
      }
      settle();
      return *this;
    }
    bool operator==(const const_iterator& other) const noexcept {
      return block_ == other.block_ && slot_ == other.slot_;
    }

   private:
    friend class Index;
    const_iterator(const Index* index, std::size_t block, std::size_t slot)
        : index_(index), block_(block), slot_(slot) {
      settle();
    }
    void settle() {
      if (block_ < index_->blocks_.size()) index_->block(block_).name(slot_, name_);
    }
    const Index* index_;
    std::size_t block_;
    std::size_t slot_;
    std::string name_;
  };

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, blocks_.size(), 0}; }
  // The first entry whose name is not below `name`.
  const_iterator lower_bound(std::string_view name) const;
  // The value of `name`, if present.
  std::optional<IndexedValue> find(std::string_view name) const;
  bool contains(std::string_view name) const noexcept { return locate_from(name, 0).found; }
  // The value at a position found by `locate`, if one was found.
  std::optional<IndexedValue> at(const Position& position) const {
    if (!position.found) return std::nullopt;
    return value_of(block(position.block).slots[position.slot]);
  }

  // Adds an entry after every other: `name` is above every stored name (a
  // snapshot lists its names ascending).
  void push_back(std::string_view name, IndexedValue value);
  // The same for the name at `at`, an entry of another index that this one
  // is given every entry of, in order from its first, each with a value of
  // its own (a compaction's new places). The names are not copied: this
  // index shares the other's coded names, block for block, until it changes
  // them, so the copy costs the values alone. The other index's blocks must
  // never change again (shared by `share`, as a compaction's snapshot is).
  void push_back_sharing_name(const const_iterator& at, IndexedValue value);

  // Where each of `count` ascending names (`name_of(i)`) stands.
  std::vector<Position> locate(std::size_t count,
                               Borrowed<std::string_view(std::size_t)> name_of) const;
  // Stores `outcome_of(i)` under `name_of(i)` (removes the name for none)
  // for each of `count` ascending names, `located` being where `locate`
  // found them in the index as it is. `outcome_of` is called once per name,
  // in order.
  void apply(const std::vector<Position>& located, Borrowed<std::string_view(std::size_t)> name_of,
             Borrowed<std::optional<IndexedValue>(std::size_t)> outcome_of);

  // Equal entries in equal order; how they lie in blocks does not count.
  bool operator==(const Index& other) const;

  // Whether the blocks hold what their invariants say (debug checks).
  bool well_formed() const;

 private:
  // A value in 64 bits: an extent of an offset below 2^40 (a container of
  // a terabyte) and a length below 2^23 (8 MiB: every record but a long
  // transaction's) in place (length 0: no extent), else, marked by the top
  // bit, the place of the whole value in `wide_`. Two words rather than one
  // so that a slot is 12 bytes, not 16: a million pending commits keep a
  // slot each.
  struct PackedValue {
    std::uint32_t words[2] = {0, 0};
    bool wide() const noexcept { return (words[1] >> 31) != 0; }
  };
  // Plain bytes: an insertion or removal moves the slots after it as one
  // block of memory. Names lie beside them.
  struct Slot {
    std::uint32_t name_at = 0;
    PackedValue value;
  };
  static_assert(sizeof(Slot) == 12);
  // A block's coded names and the name they are coded against.
  struct Names {
    std::string coded;
    std::string base;
    packed_names::BaseShape shape;
  };
  // Invariant: never empty and at most `kBlockEntries` slots, ascending by
  // name; each slot's name is coded in `coded()` against `base()`; `dead`
  // bytes of the names belong to no slot.
  //
  // The names may be shared with a block of another index (`names_shared`),
  // one that never changes them: they are copied before this block first
  // changes them. A flag rather than the count decides, as for blocks.
  struct Block {
    std::vector<Slot> slots;
    std::shared_ptr<Names> names;
    bool names_shared = false;
    std::size_t dead = 0;
    const std::string& coded() const noexcept;
    const std::string& base() const noexcept;
    const packed_names::BaseShape& shape() const noexcept;
    // The names, made this block's own.
    Names& own_names();
    void name(std::size_t slot, std::string& out) const;
    int compare(std::size_t slot, std::string_view key) const noexcept;
    Slot make_slot(std::string_view name, PackedValue value);
    // Lets go of a removed slot's name.
    void drop(const Slot& slot) noexcept;
    // Codes the names again without what belongs to no slot once that is
    // most of them.
    void reclaim();
  };

  PackedValue pack(IndexedValue&& value);
  IndexedValue value_of(const Slot& slot) const;
  // Lets go of what a value no slot holds kept in `wide_`.
  void release(const PackedValue& value) noexcept;

  // The position of `name`, searching from block `first` on (every name
  // before that block is below `name`).
  Position locate_from(std::string_view name, std::size_t first) const noexcept;
  // Applies the outcomes [begin, end) of `located`, all in one block.
  void apply_in_block(const std::vector<Position>& located, std::size_t begin, std::size_t end,
                      Borrowed<std::string_view(std::size_t)> name_of,
                      Borrowed<std::optional<IndexedValue>(std::size_t)> outcome_of);
  // Whether block `b` must be split, dropped or joined to a neighbour.
  bool out_of_shape(std::size_t b) const noexcept;
  // Splits over-full blocks, drops empty ones and joins small neighbours.
  void reshape();

  // A block and whether another index may hold it too, in which case it is
  // copied before its first change here.
  struct BlockRef {
    std::shared_ptr<Block> block;
    bool shared = false;
  };
  const Block& block(std::size_t b) const noexcept { return *blocks_[b].block; }
  static Block& writable(BlockRef& ref);
  static BlockRef fresh_block() { return {.block = std::make_shared<Block>(), .shared = false}; }

  std::vector<BlockRef> blocks_;
  std::size_t size_ = 0;
  // Values no entry can hold in place (several extents, or past the packed
  // bounds), and the places in it free for reuse (held as empty values).
  std::vector<IndexedValue> wide_;
  std::vector<std::uint32_t> free_wide_;
#ifndef NDEBUG
  // The check of every block after each change (see `apply`), paced.
  PacedWalk well_formed_walk_;
#endif
};

using Receipts = std::map<GroupId, Digest>;

}  // namespace tessoradb::runtime::local_index
