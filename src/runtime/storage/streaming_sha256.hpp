// SHA-256 over bytes that arrive in pieces, for files read in chunks. The
// result equals the one-shot digest of the concatenated bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "runtime/domain/domain.hpp"

namespace tessoradb::runtime {

class StreamingSha256 {
 public:
  // Allocation failure of the hashing context is std::bad_alloc.
  StreamingSha256();
  ~StreamingSha256();
  StreamingSha256(const StreamingSha256&) = delete;
  StreamingSha256& operator=(const StreamingSha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Ends the stream; no update may follow.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tessoradb::runtime
