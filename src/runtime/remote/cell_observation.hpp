// One reading of the bucket's two cells, head and floor. Their raw bytes are
// their identity: two observations have the same cells when both byte
// strings are equal (absent equals absent), whatever they decode to.
#pragma once

#include <optional>
#include <utility>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

struct CellObservation {
  // Invariants: `head` is present exactly when `head_bytes` is, `floor`
  // exactly when `floor_bytes` is, and a floor never without a head.
  std::optional<Bytes> head_bytes;
  std::optional<Head> head;
  std::optional<Bytes> floor_bytes;
  std::optional<Digest> floor;

  // The observation a successful head swap to `next` will produce: its
  // canonical bytes, the floor unchanged. An encoding failure is a wire
  // failure of the head.
  Result<CellObservation> with_head(const Head& next) const;
};

// Whether two observations saw the same cell bytes.
bool same_cells(const CellObservation& a, const CellObservation& b) noexcept;

// One cell read as an optional value: kind missing becomes absent, any
// other error is returned.
Result<std::optional<Bytes>> optional_cell(Result<Bytes> read);

// Both cells: together where the store can, else head first, then floor
// (two reads that are not atomic together; stabilisation compensates).
Result<CellPair> read_cell_pair(BucketStorage& bucket);

// Both cells decoded. Wire failures of either cell; integrity_error for a
// floor without a head.
Result<CellObservation> observe_cells(BucketStorage& bucket);

}  // namespace tessoradb::runtime
