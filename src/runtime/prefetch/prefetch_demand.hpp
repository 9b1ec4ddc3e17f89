// `PrefetchDemandBuffer`: the demand-fetched pages of one install generation,
// verified and held in memory from the moment a statement needs them until
// the connection's owner installs them as one batch. Repeated reads of a
// page are served from here meanwhile. Belongs to one connection's sparse
// remote and is used on that connection's owner thread only.
//
// Empty (no generation) -> holding pages of one generation (first accepted
// page) -> empty again after `take_batch`, `invalidate` or a change of
// generation, which `get` and `accept` apply first and which stands even
// when the page then fails its checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/prefetch_install.hpp"

namespace tessoradb::runtime {

class PrefetchDemandBuffer {
 public:
  // contract_violation for a capacity of 0.
  static Result<PrefetchDemandBuffer> create(std::uint64_t capacity);

  // A copy of the page buffered under `index` with exactly `digest`.
  std::optional<Bytes> get(const PrefetchInstallGeneration& generation, std::uint64_t index,
                           const Digest& digest);
  // Buffers a demand-fetched page: true when it is (or already was)
  // buffered, false when the buffer is full. integrity_error when the bytes
  // are not one page hashing to `digest`, or another page is buffered
  // under `index`.
  Result<bool> accept(const PrefetchInstallGeneration& generation, std::uint64_t index,
                      const Digest& digest, Bytes bytes);
  // Empties the buffer into one sealed batch, pages ascending; nothing when
  // no page is buffered. Clears `install_requested`, never
  // `foreground_exit_deferred`.
  Result<std::optional<SharedPrefetchInstallBatch>> take_batch();
  // Drops the generation and every page; clears `foreground_exit_deferred`.
  void invalidate();

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return pages_.size(); }
  const std::optional<PrefetchInstallGeneration>& generation() const noexcept {
    return generation_;
  }
  // Set once the owner was asked to install the buffered pages.
  bool install_requested = false;
  // Set when leaving the foreground waits for that installation.
  bool foreground_exit_deferred = false;

 private:
  explicit PrefetchDemandBuffer(std::uint64_t capacity) : capacity_(capacity) {}
  void change_generation(const PrefetchInstallGeneration& generation);

  struct Page {
    Bytes bytes;  // one page, hashing to digest
    Digest digest;
  };
  std::uint64_t capacity_;  // >= 1
  // Invariants: pages_ is empty while generation_ is; at most capacity_.
  std::optional<PrefetchInstallGeneration> generation_;
  std::map<std::uint64_t, Page> pages_;
};

}  // namespace tessoradb::runtime
