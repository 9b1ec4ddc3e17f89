// The one interface through which the system reaches a remote bucket:
// immutable objects under bucket keys, and two mutable cells, head and floor,
// changed only by compare-and-swap of their whole contents.
//
// A bucket store is shared: every operation may run concurrently with every
// other on one instance, from any thread. Puts and deletes of one key run one
// at a time, and so do swaps of one cell; a reader sees the previous or the
// new complete content of an object or cell, never a mix. A failed operation
// never leaves a partial object or cell visible.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// The sixteen counters of a bucket store, in their fixed order (also the
// layout of the runtime interface's bucket-counters record). Positions 9 to 15
// have no name and stay 0 in the built-in stores.
struct BucketCounterSnapshot {
  static constexpr std::size_t kCount = 16;

  std::uint64_t gets = 0;                // gets that returned bytes
  std::uint64_t puts = 0;                // puts past the closed check (and the lock)
  std::uint64_t put_duplicates = 0;      // puts that found identical bytes stored
  std::uint64_t exists_checks = 0;       // exists calls past the closed check
  std::uint64_t lists = 0;               // lists completed
  std::uint64_t deletes = 0;             // deletes completed
  std::uint64_t cell_reads = 0;          // cell gets that returned bytes (both cells)
  std::uint64_t cell_swap_attempts = 0;  // swaps past the closed check (and the lock)
  std::uint64_t cell_swaps = 0;          // swaps that stored their replacement
  std::array<std::uint64_t, 7> unnamed{};

  std::array<std::uint64_t, kCount> values() const noexcept {
    return {gets,       puts,       put_duplicates, exists_checks,
            lists,      deletes,    cell_reads,     cell_swap_attempts,
            cell_swaps, unnamed[0], unnamed[1],     unnamed[2],
            unnamed[3], unnamed[4], unnamed[5],     unnamed[6]};
  }
  bool operator==(const BucketCounterSnapshot&) const = default;
};

enum class BucketCell : std::uint8_t { Head, Floor };

// "head" or "floor".
std::string_view bucket_cell_name(BucketCell cell) noexcept;

// What a swap expects to find: absent, or exactly these bytes. An absent
// expectation never matches a present cell, and bytes (even empty ones) never
// match an absent cell.
using CellExpectation = std::optional<std::span<const std::uint8_t>>;

// Whether the cell's content (absent or bytes) is exactly what is expected.
bool cell_matches(const CellExpectation& expected, const std::optional<Bytes>& current) noexcept;

// Both cells read together: each absent or bytes.
struct CellPair {
  std::optional<Bytes> head;
  std::optional<Bytes> floor;
  bool operator==(const CellPair&) const = default;
};

// The answer of a store that cannot read the cells together: an ordinary
// result with no kind and no message; callers then read head and floor apart.
struct CellPairUnsupported {
  bool operator==(const CellPairUnsupported&) const = default;
};

using CellPairReading = std::variant<CellPairUnsupported, CellPair>;

// A collector's liveness lock, held for the collector's whole run: while
// someone holds it, a cleaning head belongs to a live collector and must not
// be reopened. Dropping it releases the lock; so does the end of the process
// that took it.
class CollectorLivenessLock {
 public:
  virtual ~CollectorLivenessLock() = default;
};

// The answers of `try_lock_collector_liveness` besides the held lock: the
// store cannot lock (callers then cannot tell a live collector from a dead
// one), or another holder has the lock.
struct LivenessLockUnsupported {
  bool operator==(const LivenessLockUnsupported&) const = default;
};
struct LivenessLockBusy {
  bool operator==(const LivenessLockBusy&) const = default;
};

using LivenessLockAttempt =
    std::variant<LivenessLockUnsupported, LivenessLockBusy, std::unique_ptr<CollectorLivenessLock>>;

class BucketStorage {
 public:
  virtual ~BucketStorage() = default;

  // The object's bytes; kind missing when no object has the key.
  virtual Result<Bytes> get(const BucketKey& key) = 0;
  // Stores the object. Identical bytes already stored succeed and change
  // nothing; different bytes are `storage::bucket_object_disagrees`.
  virtual Result<void> put(const BucketKey& key, std::span<const std::uint8_t> bytes) = 0;
  // `put` of bytes that must pass `verify` before anyone sees them under the
  // key. A store may run it while it stages the bytes, so long as nothing is
  // stored when it fails; its failure is returned in place of the put's own
  // outcome, as if it had run first, which is what this default does.
  virtual Result<void> put_verified(const BucketKey& key, std::span<const std::uint8_t> bytes,
                                    const std::function<Result<void>()>& verify) {
    if (auto verified = verify(); !verified) return verified;
    return put(key, bytes);
  }
  virtual Result<bool> exists(const BucketKey& key) = 0;
  // Every key that begins with the prefix's bytes (a plain byte prefix, not
  // whole segments), ascending by bytes, each once.
  virtual Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) = 0;
  // Deletes the object; a key without one succeeds.
  virtual Result<void> remove(const BucketKey& key) = 0;
  // The cell's bytes; kind missing ("head" or "floor") when it is absent.
  Result<Bytes> head_get() { return cell_get(BucketCell::Head); }
  // True when the cell held exactly `expected` and now holds `replacement`;
  // false when it held anything else (the cell is unchanged).
  Result<bool> head_swap(const CellExpectation& expected,
                         std::span<const std::uint8_t> replacement) {
    return cell_swap(BucketCell::Head, expected, replacement);
  }
  Result<Bytes> floor_get() { return cell_get(BucketCell::Floor); }
  Result<bool> floor_swap(const CellExpectation& expected,
                          std::span<const std::uint8_t> replacement) {
    return cell_swap(BucketCell::Floor, expected, replacement);
  }
  // Both cells read together, where the store can; unsupported by default.
  virtual Result<CellPairReading> cell_pair_get() { return CellPairUnsupported{}; }
  // Takes the collector liveness lock without waiting: the held lock, busy
  // while any other holder (another instance on the same bucket, in this
  // process or another) has it, or unsupported, the default. The lock may
  // outlive the store instance that gave it.
  virtual Result<LivenessLockAttempt> try_lock_collector_liveness() {
    return LivenessLockUnsupported{};
  }
  // Marks the store closed: every later operation but close and counters
  // fails with `storage::bucket_closed`. Closing twice is harmless.
  virtual Result<void> close() = 0;
  // Never fails, also after close.
  virtual BucketCounterSnapshot counters() const = 0;

 protected:
  // The one implementation behind both cells' get and swap.
  virtual Result<Bytes> cell_get(BucketCell cell) = 0;
  virtual Result<bool> cell_swap(BucketCell cell, const CellExpectation& expected,
                                 std::span<const std::uint8_t> replacement) = 0;
};

}  // namespace tessoradb::runtime
