// A block's names: how they are coded, read and compared, and shared with a
// block of another index until either changes them.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/storage/filesystem_local_store/local_index.hpp"
#include "runtime/storage/filesystem_local_store/packed_names.hpp"

namespace tessoradb::runtime::local_index {
namespace {

// Dead name bytes are dropped once they are most of a block's names and at
// least this many.
constexpr std::size_t kReclaimedNameBytes = 4096;

const std::string kNoText;
const packed_names::BaseShape kNoShape;

}  // namespace

const std::string& Index::Block::coded() const noexcept {
  return names ? names->coded : kNoText;
}

const std::string& Index::Block::base() const noexcept {
  return names ? names->base : kNoText;
}

const packed_names::BaseShape& Index::Block::shape() const noexcept {
  return names ? names->shape : kNoShape;
}

Index::Names& Index::Block::own_names() {
  if (!names) {
    names = std::make_shared<Names>();
  } else if (names_shared) {
    names = std::make_shared<Names>(*names);
  }
  names_shared = false;
  return *names;
}

void Index::Block::name(std::size_t slot, std::string& out) const {
  packed_names::decode(base(), shape(), coded().data() + slots[slot].name_at, out);
}

int Index::Block::compare(std::size_t slot, std::string_view key) const noexcept {
  return packed_names::compare(base(), shape(), coded().data() + slots[slot].name_at, key);
}

Index::Slot Index::Block::make_slot(std::string_view name, PackedValue value) {
  Names& own = own_names();
  // A block's first name is the one the rest are coded against.
  if (own.coded.empty()) {
    own.base.assign(name);
    own.shape = packed_names::shape_of(own.base);
  }
  const Slot slot{.name_at = static_cast<std::uint32_t>(own.coded.size()), .value = value};
  packed_names::append(own.coded, own.base, own.shape, name);
  return slot;
}

void Index::Block::drop(const Slot& slot) noexcept {
  dead += packed_names::coded_size(coded().data() + slot.name_at);
}

void Index::Block::reclaim() {
  if (dead < kReclaimedNameBytes || 2 * dead < coded().size()) return;
  std::vector<std::string> live(slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s) name(s, live[s]);
  // Coded afresh: nothing of the old names is kept, shared or not.
  names.reset();
  names_shared = false;
  dead = 0;
  for (std::size_t s = 0; s < slots.size(); ++s) slots[s] = make_slot(live[s], slots[s].value);
}

}  // namespace tessoradb::runtime::local_index
