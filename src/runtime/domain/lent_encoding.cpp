// Bindings whose large values another owner keeps for a call, encoded for a
// recorded statement without copying those values: the statement's runs
// view them in place, and only the framing and the small values around them
// are written.
#include <utility>
#include <vector>

#include "runtime/domain/sql.hpp"
#include "runtime/domain/statement_parts.hpp"

namespace tessoradb::runtime {

Result<ParamsLoan*> lend_encoding_runs(const SqliteBindings& bindings) {
  const SqliteBindings::Positional* values = bindings.as_positional();
  if (values == nullptr) {
    return std::unexpected(
        TessoraDbRuntimeError(ErrorKind::ContractViolation, "named bindings are not lent in runs"));
  }
  // Sizes and refuses as a whole encoding would.
  if (auto size = encoded_bindings_size(bindings); !size) {
    return std::unexpected(std::move(size.error()));
  }
  // The runs as they are found: a piece of `kept` (its offset, as the block
  // may still move) or a value's own bytes.
  struct Piece {
    bool kept;
    std::size_t offset;
    std::span<const std::uint8_t> viewed;
    std::size_t size;
  };
  std::vector<std::uint8_t> kept;
  std::vector<Piece> pieces;
  std::size_t kept_from = 0;
  const auto close_kept = [&] {
    if (kept.size() > kept_from) pieces.push_back({true, kept_from, {}, kept.size() - kept_from});
    kept_from = kept.size();
  };
  // An empty list encodes as its header alone.
  encode_bindings_head(bindings, kept);
  for (const SqliteValue& value : *values) {
    std::span<const std::uint8_t> bytes;
    if (const auto text = value.as_text()) {
      bytes = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
    } else if (const auto blob = value.as_blob()) {
      bytes = *blob;
    }
    if (bytes.size() < kViewedValueBytes) {
      encode_value(kept, value);
      continue;
    }
    encode_value_head(kept, value);
    // The kept run before the value ends on a multiple of 3 bytes, taking
    // the value's first bytes if needed; the viewed run is a multiple of 3
    // too, and its last bytes begin the next kept run.
    const std::size_t bridge = (3 - (kept.size() - kept_from) % 3) % 3;
    kept.insert(kept.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bridge));
    close_kept();
    const std::span<const std::uint8_t> rest = bytes.subspan(bridge);
    const std::size_t middle = rest.size() - rest.size() % 3;
    pieces.push_back({false, 0, rest.first(middle), middle});
    kept.insert(kept.end(), rest.begin() + static_cast<std::ptrdiff_t>(middle), rest.end());
  }
  close_kept();
  std::vector<ParamsLoan::Run> runs;
  runs.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    runs.push_back(piece.kept ? ParamsLoan::Run(kept.data() + piece.offset, piece.size)
                              : piece.viewed);
  }
  // The runs view `kept`'s block, which keeps its place when it is moved.
  return ParamsLoan::lend_runs(std::move(runs), std::move(kept));
}

}  // namespace tessoradb::runtime
