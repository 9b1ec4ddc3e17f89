// A cursor over the details buffers the runtime hands back with sync
// results: the rebase details ("SVQ1", "SVQ2") and the pull details of an
// automatic pull ("SVA1"). All integers are big-endian; a byte string or
// text is a u64 length and that many bytes; a list is a u64 count and its
// items. Every count is checked against the bytes left before anything is
// reserved for it, so a corrupt count cannot make the reader allocate more
// than the input could hold. Failures keep the rebase-details wording for
// both formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/integrator/client_error.hpp"

namespace tessoradb::app::integrator {

class DetailReader {
 public:
  explicit DetailReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // A u64 count of items of at least `minimum_item_size` bytes each; more
  // than the bytes after it can hold is refused, naming `name`.
  Result<std::uint64_t> count(std::string_view name, std::uint64_t minimum_item_size);
  // A u64 length and a copy of that many bytes.
  Result<std::vector<std::uint8_t>> sized();
  // `sized`, which must be UTF-8.
  Result<std::string> string();
  // A counted list of texts.
  Result<std::vector<std::string>> strings();

  // The next `size` bytes without checking what they hold, or truncated.
  Result<std::span<const std::uint8_t>> take(std::size_t size);

  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  bool at_end() const noexcept { return position_ == bytes_.size(); }

 private:
  Result<std::uint64_t> u64();

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;  // never beyond bytes_.size()
};

}  // namespace tessoradb::app::integrator
