/*
 * Reads the head and floor cells and keeps each decoded value beside the raw bytes it came from.
 * `observe_cells` takes the bytes from `read_cell_pair`, which uses `optional_cell` to turn a
 * missing cell into an absent value, then decodes what is present. The first failure ends the
 * reading, so no half-filled observation is returned.
 */
#include "runtime/remote/cell_observation.hpp"

#include <variant>

#include "runtime/remote/remote_checks.hpp"

namespace tessoradb::runtime {

Result<CellObservation> CellObservation::with_head(const Head& next) const {
  auto bytes = remote_result(wire_records::encode_head(next));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return CellObservation{std::move(*bytes), next, floor_bytes, floor};
}

bool same_cells(const CellObservation& a, const CellObservation& b) noexcept {
  return a.head_bytes == b.head_bytes && a.floor_bytes == b.floor_bytes;
}

Result<std::optional<Bytes>> optional_cell(Result<Bytes> read) {
  if (read) return std::optional<Bytes>(std::move(*read));
  if (read.error().kind() == ErrorKind::Missing) return std::optional<Bytes>();
  return std::unexpected(std::move(read.error()));
}

Result<CellPair> read_cell_pair(BucketStorage& bucket) {
  auto together = bucket.cell_pair_get();
  if (!together) return std::unexpected(std::move(together.error()));
  // A successful answer without a pair leads to the two single reads below; an error does not, it
  // has already been returned.
  if (auto* pair = std::get_if<CellPair>(&*together)) return std::move(*pair);
  auto head = optional_cell(bucket.head_get());
  if (!head) return std::unexpected(std::move(head.error()));
  auto floor = optional_cell(bucket.floor_get());
  if (!floor) return std::unexpected(std::move(floor.error()));
  return CellPair{std::move(*head), std::move(*floor)};
}

Result<CellObservation> observe_cells(BucketStorage& bucket) {
  auto cells = read_cell_pair(bucket);
  if (!cells) return std::unexpected(std::move(cells.error()));
  CellObservation observation;
  if (cells->head) {
    // Decoding comes before the move, because it reads the same bytes that `observation` then
    // takes over.
    auto head = remote_result(wire_records::decode_head(*cells->head));
    if (!head) return std::unexpected(std::move(head.error()));
    observation.head = std::move(*head);
    observation.head_bytes = std::move(cells->head);
  }
  if (cells->floor) {
    auto floor = remote_result(wire_records::decode_floor(*cells->floor));
    if (!floor) return std::unexpected(std::move(floor.error()));
    observation.floor = std::move(*floor);
    observation.floor_bytes = std::move(cells->floor);
  }
  // This check needs both cells decoded, so a floor that cannot be decoded is reported as its own
  // wire failure instead.
  if (observation.floor && !observation.head) {
    return fail(ErrorKind::Integrity, "remote floor exists without a head");
  }
  return observation;
}

}  // namespace tessoradb::runtime
