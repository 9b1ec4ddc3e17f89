// Where a sync prepared for publication reads the bytes of its pieces. The
// session runtime implements it over the local branch; a prepared sync
// checks every answer against the digest it asked for, so a source need not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

class PreparedPieceSource {
 public:
  virtual ~PreparedPieceSource() = default;

  // The 65,536 bytes of the piece with this digest as held locally; none
  // when none is held. Shared by every copy of a prepared sync, so it may be
  // called from any thread, concurrently.
  virtual Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) = 0;

 protected:
  PreparedPieceSource() = default;
  PreparedPieceSource(const PreparedPieceSource&) = default;
  PreparedPieceSource& operator=(const PreparedPieceSource&) = default;
};

}  // namespace tessoradb::runtime
