// Transaction identifier text to outbox sequence, for the lookups every
// append and every statement make without a walk of the outbox.
//
// The keys view the texts of the commits the outbox holds, whose bodies
// never move or change: an entry costs no copy of its id. The entries lie in
// one open-addressed array rather than one block each, so a publication that
// takes thousands of commits out at once frees nothing per commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessoradb::runtime::local_branch {

class OutboxIndex {
 public:
  // The sequence under `id`, if any.
  std::optional<std::uint64_t> find(std::string_view id) const noexcept;
  // Adds `id`; false, changing nothing, when it is already present.
  bool emplace(std::string_view id, std::uint64_t sequence);
  // Removes `id` when present.
  void erase(std::string_view id) noexcept;
  // Room for `count` entries without growing.
  void reserve(std::size_t count);
  // Gives the array back: an outbox emptied by a publication may stay small.
  void clear() noexcept;
  std::size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    // Empty when `id.data()` is null; an id is never empty.
    std::string_view id;
    std::uint64_t hash = 0;
    std::uint64_t sequence = 0;
  };

 public:
  // The array of an emptied index, for its owner to free when that costs
  // nobody a wait; nothing can read it.
  class Storage {
   public:
    Storage() = default;

   private:
    friend class OutboxIndex;
    explicit Storage(std::vector<Slot> slots) noexcept : slots_(std::move(slots)) {}
    std::vector<Slot> slots_;
  };
  // Empties the index as `clear` does, handing its array over.
  Storage take_storage() noexcept;

 private:
  static std::uint64_t hash_of(std::string_view id) noexcept;
  // The slot holding `id`, or the empty slot where its probe ends.
  std::size_t probe(std::string_view id, std::uint64_t hash) const noexcept;
  void grow(std::size_t capacity);

  // Linear probing over a power-of-two count of slots, at most half full.
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace tessoradb::runtime::local_branch
