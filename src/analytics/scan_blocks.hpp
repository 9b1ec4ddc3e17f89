// A range's rows read ahead in blocks of DuckDB's vector size. One job on
// the range's reader fills several blocks, converting each value to its
// column's DuckDB form as SQLite steps it; each call of the scan's function
// then writes one block into DuckDB's output chunk. Handing a job to a
// reader and back costs a wake-up on each side, which with one block per job
// was, after SQLite itself, the largest cost of a scan.
//
// A block reports what writing its rows straight into a chunk would have
// reported, in the same order: the chunk's column count, the row width, the
// chunk's vectors, then the values (the lowest failing column at its first
// failing row). The read stops at the end of the first block that failed, so
// nothing read after it can change the outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/analytics_errors.hpp"
#include "analytics/duckdb_api.hpp"
#include "analytics/table_plan.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::analytics {

// The values of one projected column: slot i holds row i's converted value
// (an integer, a double's bits, a day number, or for texts and blobs an
// offset into `bytes`, with its length in `lengths`).
struct ScanBlockColumn {
  std::vector<std::uint64_t> slots;
  std::vector<std::uint8_t> nulls;
  std::vector<std::uint64_t> lengths;
  std::string bytes;
};

// What one read left for DuckDB: `rows` rows in blocks of `block_rows`.
// Never changed once read, so a scan kept in the session's cache can be
// written into any number of later queries' chunks.
struct ScanBlocks {
  std::uint64_t block_rows = 1;
  std::uint64_t rows = 0;
  bool exhausted = false;
  std::vector<ScanBlockColumn> columns;
  // The block that failed (the last one read) and how.
  std::optional<std::uint64_t> failed_block;
  bool failed_on_width = false;
  std::optional<DuckDbError> failure;

  // The memory the values take, reserved room included.
  std::uint64_t held_bytes() const noexcept;
};

// Fills blocks on the reader's thread. Made on the DuckDB thread, which
// takes the blocks back once the read returned; the reader's thread touches
// only the sink.
class ScanBlockSink final : public runtime::SqliteRowSink {
 public:
  ScanBlockSink(const Api& api, std::vector<ScanColumn> projected, std::uint64_t block_rows);

  void accept(std::span<const runtime::SqliteValueView> row, std::uint64_t index) override;
  bool wants_more() const noexcept override;

  // The blocks of a read that returned `rows` rows and ended the cursor or
  // not.
  ScanBlocks take(std::uint64_t rows, bool exhausted);

  // Rows one read asks for: whole blocks, within a batch's limit.
  static std::uint64_t read_rows(std::uint64_t block_rows);

 private:
  void take_row(std::span<const runtime::SqliteValueView> row);
  void fail_block(DuckDbError failure, std::size_t column);
  std::uint64_t held_bytes() const noexcept;

  const Api& api_;
  const std::vector<ScanColumn> projected_;
  ScanBlocks blocks_;
  std::uint64_t taken_ = 0;
  // Where the last row taken lies: its block, and its row within it.
  std::uint64_t current_block_ = 0;
  std::uint64_t row_in_block_ = 0;
  // Columns still converted in the current block: all until a failure.
  std::size_t writable_ = 0;
};

// Writes the block of `blocks` that starts at row `first` (a block's first
// row, below `rows`) into `output` and returns its row count.
std::expected<std::uint64_t, DuckDbError> write_block_at(
    const Api& api, const std::vector<ScanColumn>& projected, const ScanBlocks& blocks,
    std::uint64_t first, duckdb::duckdb_data_chunk output);

}  // namespace tessoradb::analytics
