#include "interface/lib/buffers.hpp"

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
constexpr std::size_t kLargestSpareBlock = 256;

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

}  // namespace

runtime::Result<TessoraDbRuntimeBufferV1> allocate_buffer(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return TessoraDbRuntimeBufferV1{0, nullptr, 0};
  auto token = take_resource_token(kBuffers.word);
  if (!token) return std::unexpected(std::move(token.error()));
  bytes.shrink_to_fit();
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

runtime::Result<TessoraDbRuntimeBufferV1> allocate_text_buffer(std::string_view text) {
  return allocate_buffer(std::vector<std::uint8_t>(text.begin(), text.end()));
}

runtime::Result<TessoraDbRuntimeBufferV1> platform_owned_buffer(std::vector<std::uint8_t> bytes) {
  return allocate_buffer(std::move(bytes));
}

void discard_buffers(std::span<const TessoraDbRuntimeBufferV1> discarded) noexcept {
  auto& registry = buffers();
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
