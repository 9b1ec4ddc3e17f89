#include "interface/lib/buffers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <utility>

#include "interface/lib/registry.hpp"
#include "interface/lib/resource_tokens.hpp"
#include "runtime/platform/poisonable_mutex.hpp"

namespace tessoradb::interface {

namespace {

using registry_kinds::kBuffers;

struct BufferRegistry {
  runtime::PoisonableMutex mutex;
  // Invariant: every block is nonempty and keyed by a nonzero token; a
  // block's storage is never reallocated while it is in the map.
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks;
};

// Made on first use and never destroyed (see registry.hpp).
BufferRegistry& buffers() {
  static BufferRegistry* registry = new BufferRegistry();
  return *registry;
}

using BufferNode = std::map<std::uint64_t, std::vector<std::uint8_t>>::node_type;

// The map node of the last buffer this thread released, for this thread's
// next buffer: a statement's rows come and go once per call, and the node
// need not be allocated and freed each time. A small block stays with it,
// empty, for the next copy (`allocate_buffer_copy`); a larger one is freed.
thread_local BufferNode spare_node;
// Not chosen by a benchmark: room for the encoding of a few short rows, what
// a point query returns, at a cost per idle thread too small to matter.
constexpr std::size_t kLargestSpareBlock = 256;

// Unused room a registered block may keep whatever its size.
constexpr std::size_t kKeptUnusedRoom = 4096;

// Registers `node` (its key and block set) under the registry's lock.
runtime::Result<TessoraDbRuntimeBufferV1> register_node(BufferNode node) {
  const TessoraDbRuntimeBufferV1 described{node.key(), node.mapped().data(), node.mapped().size()};
  auto& registry = buffers();
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return std::unexpected(kBuffers.poisoned_error());
  auto placed = registry.blocks.insert(std::move(node));
  if (!placed.inserted) return std::unexpected(kBuffers.collision_error());
  return described;
}

// The tokens of lent constants. A token is taken once, so a slot holding it
// names exactly one live lending, and the compare-and-swap that empties the
// slot is the one release. A token lives in one of a few slots from its home
// slot on, so a release of any other token looks at only those. Not chosen
// by a benchmark: sql_exports_bench and public_call_cost_bench hold one
// lending at a time, which any size serves. 64 is set by reasoning, as more
// than the no-rows answers a host's threads hold unreleased at once; past
// them a lending falls back to a registered copy, which is slower, never
// wrong.
constexpr std::size_t kLentSlots = 64;
constexpr std::size_t kLentProbes = 4;
constinit std::array<std::atomic<std::uint64_t>, kLentSlots> lent_tokens{};

bool place_lent(std::uint64_t token) noexcept {
  for (std::size_t probe = 0; probe < kLentProbes; ++probe) {
    std::atomic<std::uint64_t>& slot = lent_tokens[(token + probe) % kLentSlots];
    std::uint64_t empty = 0;
    if (slot.load(std::memory_order_relaxed) == 0 &&
        slot.compare_exchange_strong(empty, token, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

bool take_back_lent(std::uint64_t token) noexcept {
  for (std::size_t probe = 0; probe < kLentProbes; ++probe) {
    std::atomic<std::uint64_t>& slot = lent_tokens[(token + probe) % kLentSlots];
    std::uint64_t expected = token;
    if (slot.load(std::memory_order_relaxed) == token &&
        slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

}  // namespace

runtime::Result<TessoraDbRuntimeBufferV1> allocate_buffer(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return TessoraDbRuntimeBufferV1{0, nullptr, 0};
  auto token = take_resource_token(kBuffers.word);
  if (!token) return std::unexpected(std::move(token.error()));
  // Shrinking copies the whole block, which for a large result would copy
  // every value a second time: room left unused is given back only past a
  // page and a quarter of the bytes.
  if (bytes.capacity() - bytes.size() > std::max(bytes.size() / 4, kKeptUnusedRoom)) {
    bytes.shrink_to_fit();
  }
  const std::uint8_t* data = bytes.data();
  const std::uint64_t length = bytes.size();
  auto& registry = buffers();
  if (!spare_node.empty()) {
    // Moving the vector into the node keeps its block where it is.
    BufferNode node = std::move(spare_node);
    node.key() = *token;
    node.mapped() = std::move(bytes);
    return register_node(std::move(node));
  }
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return std::unexpected(kBuffers.poisoned_error());
  auto [position, inserted] = registry.blocks.try_emplace(*token, std::move(bytes));
  if (!inserted) return std::unexpected(kBuffers.collision_error());
  return TessoraDbRuntimeBufferV1{*token, data, length};
}

runtime::Result<TessoraDbRuntimeBufferV1> allocate_buffer_copy(std::span<const std::uint8_t> bytes) {
  if (spare_node.empty() || spare_node.mapped().capacity() < bytes.size() || bytes.empty()) {
    return allocate_buffer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  auto token = take_resource_token(kBuffers.word);
  if (!token) return std::unexpected(std::move(token.error()));
  BufferNode node = std::move(spare_node);
  node.key() = *token;
  node.mapped().assign(bytes.begin(), bytes.end());
  return register_node(std::move(node));
}

runtime::Result<TessoraDbRuntimeBufferV1> lend_constant_buffer(
    std::span<const std::uint8_t> bytes) {
  // A poisoned registry refuses every buffer; the copy's path says so.
  if (bytes.empty() || buffers().mutex.is_poisoned()) return allocate_buffer_copy(bytes);
  auto token = take_resource_token(kBuffers.word);
  if (!token) return std::unexpected(std::move(token.error()));
  if (place_lent(*token)) return TessoraDbRuntimeBufferV1{*token, bytes.data(), bytes.size()};
  return allocate_buffer_copy(bytes);
}

runtime::Result<TessoraDbRuntimeBufferV1> allocate_text_buffer(std::string_view text) {
  return allocate_buffer(std::vector<std::uint8_t>(text.begin(), text.end()));
}

runtime::Result<TessoraDbRuntimeBufferV1> platform_owned_buffer(std::vector<std::uint8_t> bytes) {
  return allocate_buffer(std::move(bytes));
}

void discard_buffers(std::span<const TessoraDbRuntimeBufferV1> discarded) noexcept {
  auto& registry = buffers();
  if (registry.mutex.is_poisoned()) return;
  for (const auto& buffer : discarded) {
    if (buffer.token != 0) (void)take_back_lent(buffer.token);
  }
  std::vector<std::vector<std::uint8_t>> freed;
  try {
    freed.reserve(discarded.size());
  } catch (...) {
    // Without room to carry the blocks out, free them under the lock.
  }
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return;
  for (const auto& buffer : discarded) {
    if (buffer.token == 0) continue;
    auto node = registry.blocks.extract(buffer.token);
    if (node.empty()) continue;
    if (freed.size() < freed.capacity()) freed.push_back(std::move(node.mapped()));
  }
  guard.unlock();
}

runtime::Result<void> release_buffer(std::uint64_t token) {
  if (token == 0) return {};
  auto& registry = buffers();
  // With a poisoned registry even a lent token is refused, as any other.
  if (!registry.mutex.is_poisoned() && take_back_lent(token)) return {};
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return std::unexpected(kBuffers.poisoned_error());
  auto node = registry.blocks.extract(token);
  if (node.empty()) return std::unexpected(kBuffers.unregistered_error());
  guard.unlock();
  if (spare_node.empty()) {
    if (node.mapped().capacity() > kLargestSpareBlock) {
      std::vector<std::uint8_t>().swap(node.mapped());
    } else {
      node.mapped().clear();
    }
    spare_node = std::move(node);
  }
  return {};
}

}  // namespace tessoradb::interface
