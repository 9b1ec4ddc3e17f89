/*
 * Converts the rows a SQLite reader steps into column-wise blocks, and copies one block at a time
 * into a DuckDB chunk. accept places each row in a block and take_row converts it; a failed value
 * is noted in the blocks instead of being raised, and wants_more then ends the read at that
 * block's end. take moves the finished blocks out, which leaves the sink spent. write_block_at
 * later reads them without changing them, and is where a noted failure becomes an error.
 */
#include "analytics/scan_blocks.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "analytics/scan_reading.hpp"
#include "analytics/scanner_callbacks.hpp"

namespace tessoradb::analytics {

using namespace duckdb;
using runtime::SqliteValueKind;

namespace {

// What one read may hold beside SQLite: the blocks end early, at a block's
// end, once their values take this much memory.
constexpr std::uint64_t kReadAheadBytes = std::uint64_t{4} << 20;
// Per value: its slot, its null flag and, for texts and blobs, its length.
constexpr std::uint64_t kValueBytes = 17;

// One bit a row, 64 rows a word: row 70 is bit 6 of word 1. Both outcomes are written, so the
// result does not rest on what the mask held before.
void set_validity(std::uint64_t* validity, idx_t row, bool valid) {
  const std::uint64_t bit = std::uint64_t{1} << (row % 64);
  if (valid) {
    validity[row / 64] |= bit;
  } else {
    validity[row / 64] &= ~bit;
  }
}

struct BlockTarget {
  duckdb_vector vector = nullptr;
  std::uint64_t* validity = nullptr;
  void* data = nullptr;
};

template <class T>
void store_slots(const ScanBlockColumn& column, std::uint64_t first, std::uint64_t count,
                 const BlockTarget& target) {
  T* values = static_cast<T*>(target.data);
  for (std::uint64_t row = 0; row < count; ++row) {
    const bool valid = column.nulls[first + row] == 0;
    set_validity(target.validity, row, valid);
    if (!valid) continue;
    const std::uint64_t slot = column.slots[first + row];
    if constexpr (std::is_same_v<T, double>) {
      std::memcpy(&values[row], &slot, sizeof(double));
    } else {
      // Integers were widened with their sign, so narrowing gives them back: day -1 is held as 64
      // one bits and becomes -1 again as an int32.
      values[row] = static_cast<T>(slot);
    }
  }
}

}  // namespace

ScanBlockSink::ScanBlockSink(const Api& api, std::vector<ScanColumn> projected,
                             std::uint64_t block_rows)
    : api_(api), projected_(std::move(projected)) {
  blocks_.block_rows = std::max<std::uint64_t>(block_rows, 1);
  blocks_.columns.resize(projected_.size());
  const std::uint64_t per_row = std::max<std::uint64_t>(projected_.size(), 1) * kValueBytes;
  // Room for a full read or for the memory limit, whichever is fewer rows: three columns take 51
  // bytes a row, so at most 82241 rows are reserved.
  const std::uint64_t expected = std::min(read_rows(blocks_.block_rows), kReadAheadBytes / per_row);
  for (auto& column : blocks_.columns) {
    column.slots.reserve(expected);
    column.nulls.reserve(expected);
  }
}

std::uint64_t ScanBlockSink::read_rows(std::uint64_t block_rows) {
  // Clamping first leaves room for at least one block, so the result is never 0; the division then
  // drops the part block. A limit of 5000 with blocks of 2048 would give 4096.
  const std::uint64_t block = std::clamp<std::uint64_t>(block_rows, 1,
                                                        runtime::kAnalyticalBatchRowLimit);
  return runtime::kAnalyticalBatchRowLimit / block * block;
}

void ScanBlockSink::accept(std::span<const runtime::SqliteValueView> row, std::uint64_t index) {
  // Runs on the reader's owner thread: nothing may escape it, so an
  // unexpected failure becomes this block's failure, as it would in a
  // callback.
  taken_ = index + 1;
  if (index == 0) {
    current_block_ = 0;
    row_in_block_ = 0;
  } else if (++row_in_block_ == blocks_.block_rows) {
    ++current_block_;
    row_in_block_ = 0;
  }
  auto failure = scanner_internal::callback_result([&]() -> std::expected<void, DuckDbError> {
    take_row(row);
    return {};
  });
  if (failure) fail_block(std::move(*failure), 0);
}

// Adds one null flag and one slot per projected column, plus a length for texts and blobs, so that
// a row lies at the same index everywhere. A value that fails to convert adds no slot, which
// shifts only what follows it: write_block_at refuses that block before reading values, and
// earlier blocks lie in front of the gap.
void ScanBlockSink::take_row(std::span<const runtime::SqliteValueView> row) {
  const std::size_t width = projected_.size();
  if (row_in_block_ == 0) {
    writable_ = width;
    // With no projected column the statement still selects the constant 1, so one value is
    // expected. Failing at column 0 also keeps the loop below from indexing a row of the wrong
    // width.
    if (row.size() != (width == 0 ? 1 : width)) {
      fail_block(DuckDbError("tessoradb scan row does not match its projected schema"), 0);
      blocks_.failed_on_width = true;
    }
  }
  for (std::size_t column = 0; column < width; ++column) {
    ScanBlockColumn& out = blocks_.columns[column];
    const bool convert = column < writable_ && row[column].kind != SqliteValueKind::Null;
    out.nulls.push_back(convert ? 0 : 1);
    if (!convert) {
      out.slots.push_back(0);
      if (projected_[column].kind == ScanColumnKind::Varchar ||
          projected_[column].kind == ScanColumnKind::Blob) {
        out.lengths.push_back(0);
      }
      continue;
    }
    // The common pairings inline; every other through the general path.
    if (row[column].kind == SqliteValueKind::Integer &&
        projected_[column].kind == ScanColumnKind::Bigint) {
      out.slots.push_back(static_cast<std::uint64_t>(row[column].integer));
      continue;
    }
    if (row[column].kind == SqliteValueKind::Real &&
        projected_[column].kind == ScanColumnKind::Double) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &row[column].real, sizeof bits);
      out.slots.push_back(bits);
      continue;
    }
    auto appended = append_scan_value(api_, projected_[column], row[column], out);
    if (!appended) fail_block(std::move(appended.error()), column);
  }
}

// Keeps the failure of the lowest column: later rows convert only the
// columns before it.
void ScanBlockSink::fail_block(DuckDbError failure, std::size_t column) {
  // The first failed block stays, while a later failure replaces the message: only columns before
  // `writable_` are still converted, so it must come from a lower column. If row 3 fails in column
  // 2 and row 5 in column 0, column 0 is reported.
  if (!blocks_.failed_block) blocks_.failed_block = current_block_;
  blocks_.failure = std::move(failure);
  writable_ = column;
}

std::uint64_t ScanBlockSink::held_bytes() const noexcept {
  std::uint64_t bytes = taken_ * std::max<std::uint64_t>(projected_.size(), 1) * kValueBytes;
  for (const auto& column : blocks_.columns) bytes += column.bytes.size();
  return bytes;
}

bool ScanBlockSink::wants_more() const noexcept {
  // Inside a block the answer is yes even after a failure or past the memory limit, so this never
  // cuts a block short; a read can exceed the limit by up to one block.
  if (row_in_block_ + 1 != blocks_.block_rows) return true;
  return !blocks_.failure && held_bytes() < kReadAheadBytes;
}

ScanBlocks ScanBlockSink::take(std::uint64_t rows, bool exhausted) {
  blocks_.rows = rows;
  blocks_.exhausted = exhausted;
  // A short read (a range's last, or a small table) gives back the room
  // reserved for a full one: the blocks may be kept for the session's life.
  for (auto& column : blocks_.columns) {
    if (column.slots.capacity() / 2 > column.slots.size()) {
      column.slots.shrink_to_fit();
      column.nulls.shrink_to_fit();
    }
  }
  return std::move(blocks_);
}

// Capacities, not sizes, because this sum is charged against the scan cache's budget.
std::uint64_t ScanBlocks::held_bytes() const noexcept {
  std::uint64_t bytes = sizeof(ScanBlocks);
  for (const ScanBlockColumn& column : columns) {
    bytes += sizeof(ScanBlockColumn) + column.slots.capacity() * sizeof(std::uint64_t) +
             column.nulls.capacity() + column.lengths.capacity() * sizeof(std::uint64_t) +
             column.bytes.capacity();
  }
  return bytes;
}

std::expected<std::uint64_t, DuckDbError> write_block_at(
    const Api& api, const std::vector<ScanColumn>& projected, const ScanBlocks& blocks,
    std::uint64_t first, duckdb_data_chunk output) {
  const auto& f = api.functions();
  const std::size_t width = projected.size();
  // The last block may be short: 5000 rows in blocks of 2048 leave 904 at `first` 4096, which is
  // block 2. With `first` beyond `rows` the unsigned subtraction would wrap.
  const std::uint64_t count = std::min(blocks.block_rows, blocks.rows - first);
  const bool failed = blocks.failed_block && *blocks.failed_block == first / blocks.block_rows;
  if (width > 0 && f.duckdb_data_chunk_get_column_count(output) != width) {
    return std::unexpected(
        DuckDbError("DuckDB output chunk does not match its projected tessoradb schema"));
  }
  if (failed && blocks.failed_on_width) return std::unexpected(*blocks.failure);
  std::vector<BlockTarget> targets(width);
  for (std::size_t column = 0; column < width; ++column) {
    BlockTarget& target = targets[column];
    target.vector = f.duckdb_data_chunk_get_vector(output, column);
    if (target.vector == nullptr) {
      return std::unexpected(DuckDbError("DuckDB output chunk contains a null vector"));
    }
    // DuckDB has no mask for a vector without nulls until asked for one, so this must come before
    // duckdb_vector_get_validity.
    f.duckdb_vector_ensure_validity_writable(target.vector);
    target.validity = f.duckdb_vector_get_validity(target.vector);
    if (target.validity == nullptr) {
      return std::unexpected(DuckDbError("DuckDB output validity mask remained unavailable"));
    }
    target.data = f.duckdb_vector_get_data(target.vector);
    if (target.data == nullptr) {
      return std::unexpected(DuckDbError("DuckDB output vector contains null data"));
    }
  }
  if (failed) return std::unexpected(*blocks.failure);
  for (std::size_t column = 0; column < width; ++column) {
    const ScanBlockColumn& values = blocks.columns[column];
    const BlockTarget& target = targets[column];
    switch (projected[column].kind) {
      case ScanColumnKind::Bigint:
      case ScanColumnKind::Timestamp:
        store_slots<std::int64_t>(values, first, count, target);
        break;
      case ScanColumnKind::Double: store_slots<double>(values, first, count, target); break;
      case ScanColumnKind::Date: store_slots<std::int32_t>(values, first, count, target); break;
      case ScanColumnKind::Varchar:
      case ScanColumnKind::Blob:
        for (std::uint64_t row = 0; row < count; ++row) {
          const bool valid = values.nulls[first + row] == 0;
          set_validity(target.validity, row, valid);
          if (!valid) continue;
          // The address is formed only here: `slots` holds an offset because `bytes` may move
          // while it grows.
          f.duckdb_vector_assign_string_element_len(
              target.vector, row, values.bytes.data() + values.slots[first + row],
              values.lengths[first + row]);
        }
        break;
    }
  }
  return count;
}

}  // namespace tessoradb::analytics
