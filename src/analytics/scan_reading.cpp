/*
 * Runs a DuckDB table scan over SQLite rowid ranges and converts SQLite values to their column's
 * DuckDB form. scanner_init_callback plans the statement and queues one PartitionState per range;
 * each scanner_function_callback then takes a range from that queue, writes one block of it and
 * puts it back, reading more through the range's cursor, or from a cached scan, when its blocks
 * are used up. A range is held by one call at a time, so the mutex guards just the queue and the
 * recording of reads. On the reader's thread, ScanBlockSink calls append_scan_value for the values
 * it does not convert itself.
 */
#include "analytics/scan_reading.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <limits>
#include <span>
#include <utility>

#include "analytics/duckdb_text.hpp"
#include "analytics/scanner_callbacks.hpp"
#include "runtime/domain/message_format.hpp"

namespace tessoradb::analytics {

using namespace duckdb;
using runtime::SqliteValue;
using runtime::SqliteValueKind;

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// Column ids from here on are DuckDB's virtual columns, never ours.
constexpr idx_t kFirstVirtualColumn = idx_t{1} << 63;
constexpr std::int32_t kBigintType = 5;
constexpr std::int32_t kTimestampType = 12;
constexpr std::int32_t kDateType = 13;

DuckDbError mismatch(std::string_view column) {
  return DuckDbError(runtime::format_message(
      "SQLite value in column {} does not match its declared DuckDB type", column));
}

// Floor division: days before 1970 round down, so -1 s is day -1.
std::int32_t days_of_micros(std::int64_t micros) {
  // Division truncates towards zero: -1'000'000 / kMicrosPerDay is 0 with a negative remainder,
  // hence the step down to -1, while exactly one day before 1970 leaves no remainder and stays at
  // -1. Any int64 input gives fewer than 107 million days either way, which fits the int32.
  std::int64_t days = micros / kMicrosPerDay;
  if (micros % kMicrosPerDay < 0) --days;
  return static_cast<std::int32_t>(days);
}

std::expected<std::int64_t, DuckDbError> micros_of_seconds(std::int64_t seconds,
                                                           std::string_view column) {
  std::int64_t micros = 0;
  // The largest whole second that fits is 9223372036854; one more overflows and is reported as a
  // mismatch rather than wrapping into a wrong time.
  if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) {
    return std::unexpected(mismatch(column));
  }
  return micros;
}

// The type id of `value` after a getter ran on it; the value is destroyed.
std::int32_t type_id_then_destroy(const Api::Functions& f, duckdb_value& value) {
  // -1 stands for no type and equals none of the ids compared with it. The id is read before the
  // destroy because the type belongs to the value.
  std::int32_t id = -1;
  duckdb_logical_type type = f.duckdb_get_value_type(value);
  if (type != nullptr) id = f.duckdb_get_type_id(type);
  f.duckdb_destroy_value(&value);
  return id;
}

// Lets DuckDB parse the text: the getter casts the value in place, and on success the value's own
// type becomes `target_type`. The getter's result cannot show a failed cast, as what it returns
// could be a real date or time, so the type decides. The result is copied out first, since the
// check destroys the value.
template <class Target, class Getter>
std::expected<Target, DuckDbError> text_to_temporal(const Api& api, std::string_view text,
                                                    Getter getter, std::int32_t target_type,
                                                    std::string_view column) {
  const auto& f = api.functions();
  duckdb_value value = f.duckdb_create_varchar_length(text.data(), text.size());
  if (value == nullptr)
    return std::unexpected(DuckDbError("DuckDB could not allocate a temporal scan value"));
  const Target converted = getter(value);
  if (type_id_then_destroy(f, value) != target_type) return std::unexpected(mismatch(column));
  return converted;
}

// Numbers in date and timestamp columns count seconds since 1970. Integers are multiplied exactly;
// a real keeps its fraction, 1.5 becoming 1500000, with DuckDB converting the product and refusing
// what has no int64 form.
std::expected<std::int64_t, DuckDbError> micros_of_value(const Api& api,
                                                         const runtime::SqliteValueView& value,
                                                         std::string_view column) {
  if (value.kind == SqliteValueKind::Integer) return micros_of_seconds(value.integer, column);
  if (value.kind == SqliteValueKind::Real) {
    return duckdb_double_to_i64(api, value.real * static_cast<double>(kMicrosPerSecond), column);
  }
  return std::unexpected(mismatch(column));
}

// The caller must have checked that `from + count` lies within `text`. `value` is meaningful only
// when this returns true.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& value) {
  value = 0;
  for (std::size_t at = from; at < from + count; ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date (civil-from-days
// inverted: March-based years make February the last month).
std::int32_t days_from_civil(int year, int month, int day) {
  // January and February count as months 10 and 11 of the year before, so a leap day ends its
  // year.
  year -= month <= 2 ? 1 : 0;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 31 for April, 61
  // for May. For 2000-03-01 the era is 5 and the day of the era 0, giving 5 * 146097 - 719468 =
  // 11017.
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::string joined(const std::vector<std::string>& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& part : parts) {
    if (!text.empty()) text.append(", ", 2);
    text.append(part);
  }
  return text;
}

}  // namespace

// Reads exactly YYYY-MM-DD from year 1000 on. An empty result means only that this reader
// declines: append_scan_value then hands the text to DuckDB, which decides whether it is a date.
// 2023-02-29 is declined here since `last` is 28.
std::optional<std::int32_t> plain_date_days(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int year = 0;
  int month = 0;
  int day = 0;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (year < 1000 || month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last = kMonthDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  if (day > last) return std::nullopt;
  return days_from_civil(year, month, day);
}

void drop_scan_state(void* data) {
  delete static_cast<ScanState*>(data);
}

// Uses DuckDB's own cast, so a real rounds as the engine would round it. As in text_to_temporal,
// the value's type after the getter tells success; a number without an int64 form keeps its type
// and is a mismatch.
std::expected<std::int64_t, DuckDbError> duckdb_double_to_i64(const Api& api, double number,
                                                              std::string_view column) {
  const auto& f = api.functions();
  duckdb_value value = f.duckdb_create_double(number);
  if (value == nullptr)
    return std::unexpected(DuckDbError("DuckDB could not allocate a numeric scan value"));
  const std::int64_t converted = f.duckdb_get_int64(value);
  if (type_id_then_destroy(f, value) != kBigintType) return std::unexpected(mismatch(column));
  return converted;
}

// Appends one converted value to `out`, or leaves `out` as it was and returns the error. The
// caller keeps the null flags and must handle Null itself, since no case below accepts it. Kinds
// are matched strictly: text in a BIGINT column fails rather than being parsed.
std::expected<void, DuckDbError> append_scan_value(const Api& api, const ScanColumn& column,
                                                   const runtime::SqliteValueView& value,
                                                   ScanBlockColumn& out) {
  const auto& f = api.functions();
  const auto slot = [&out](auto converted) {
    std::uint64_t bits = 0;
    if constexpr (std::is_same_v<decltype(converted), double>) {
      std::memcpy(&bits, &converted, sizeof bits);
    } else {
      // Through int64 first, so a negative day number keeps its sign in the 64-bit slot and
      // store_slots can narrow it back.
      bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(converted));
    }
    out.slots.push_back(bits);
    return std::expected<void, DuckDbError>();
  };
  const auto bytes = [&out](std::string_view data) {
    // The offset must be taken before the append moves the end.
    out.slots.push_back(out.bytes.size());
    out.lengths.push_back(data.size());
    out.bytes.append(data);
    return std::expected<void, DuckDbError>();
  };
  switch (column.kind) {
    case ScanColumnKind::Bigint:
      // SQLite hands back no booleans: an integer is all there is.
      if (value.kind == SqliteValueKind::Integer) return slot(value.integer);
      break;
    case ScanColumnKind::Double:
      if (value.kind == SqliteValueKind::Real) return slot(value.real);
      if (value.kind == SqliteValueKind::Integer) {
        // Only integers a double holds exactly: 2^53 + 1 would come back as
        // another number.
        const double widened = static_cast<double>(value.integer);
        // Converting back is undefined for 2^63, which is what the largest int64 rounds to as a
        // double, so the range is tested first.
        if (widened < 9223372036854775808.0 &&
            static_cast<std::int64_t>(widened) == value.integer) {
          return slot(widened);
        }
      }
      break;
    case ScanColumnKind::Date:
      if (value.kind == SqliteValueKind::Text) {
        // The common spelling is read here; the engine reads every other.
        if (auto days = plain_date_days(value.bytes)) return slot(*days);
        auto date = text_to_temporal<duckdb_date>(api, value.bytes, f.duckdb_get_date, kDateType,
                                                  column.name);
        if (!date) return std::unexpected(std::move(date.error()));
        return slot(date->days);
      }
      if (value.kind == SqliteValueKind::Integer || value.kind == SqliteValueKind::Real) {
        auto micros = micros_of_value(api, value, column.name);
        if (!micros) return std::unexpected(std::move(micros.error()));
        return slot(days_of_micros(*micros));
      }
      break;
    case ScanColumnKind::Timestamp:
      if (value.kind == SqliteValueKind::Text) {
        auto stamp = text_to_temporal<duckdb_timestamp>(api, value.bytes, f.duckdb_get_timestamp,
                                                        kTimestampType, column.name);
        if (!stamp) return std::unexpected(std::move(stamp.error()));
        return slot(stamp->micros);
      }
      if (value.kind == SqliteValueKind::Integer || value.kind == SqliteValueKind::Real) {
        auto micros = micros_of_value(api, value, column.name);
        if (!micros) return std::unexpected(std::move(micros.error()));
        return slot(*micros);
      }
      break;
    case ScanColumnKind::Varchar:
      if (value.kind == SqliteValueKind::Text) return bytes(value.bytes);
      break;
    case ScanColumnKind::Blob:
      if (value.kind == SqliteValueKind::Blob) return bytes(value.bytes);
      break;
  }
  return std::unexpected(mismatch(column.name));
}

namespace scanner_internal {
namespace {

// The length in front keeps neighbouring parts apart: "ab", "c" gives 2:ab1:c while "a", "bc"
// gives 1:a2:bc, so different lists of parts cannot yield one key.
void append_key_part(std::string& key, std::string_view part) {
  key.append(std::to_string(part.size()));
  key.push_back(':');
  key.append(part);
}

// Everything a scan's rows and counters depend on besides the image: the
// statement (table, rowid alias, projected columns), each column's
// conversion, the block size and the ranges with their readers.
std::string scan_cache_key(const ScanState& state, const std::string& sql,
                           const std::vector<RowidRange>& ranges, std::uint64_t block_rows) {
  std::string key;
  append_key_part(key, sql);
  for (const ScanColumn& column : state.projected) {
    append_key_part(key, column.name);
    append_key_part(key, std::to_string(static_cast<int>(column.kind)));
  }
  append_key_part(key, std::to_string(block_rows));
  for (const RowidRange& range : ranges) {
    append_key_part(key, std::to_string(range.index));
    append_key_part(key, range.lower ? std::to_string(*range.lower) : std::string("-"));
    append_key_part(key, range.upper ? std::to_string(*range.upper) : std::string("-"));
  }
  return key;
}

// Replays a cached scan of the snapshot's image when there is one for this
// library, else records this one. Nothing when the snapshot could not tell
// its image.
void set_up_caching(ScanState& state, const std::string& sql,
                    const std::vector<RowidRange>& ranges, idx_t vector_size) {
  const runtime::AnalyticalReadSnapshot& snapshot = *state.query->snapshot;
  const runtime::AnalyticalContentToken& token = snapshot.content_token();
  if (!token || vector_size == 0) return;
  ScanCaching& caching = state.caching;
  caching.cache = snapshot.scan_cache();
  // The block size is limited just as in fill_chunk: cached blocks are written out as they are, so
  // they must have the size this scan would use.
  std::string key = scan_cache_key(
      state, sql, ranges, std::min<std::uint64_t>(vector_size, runtime::kAnalyticalBatchRowLimit));
  auto found = std::dynamic_pointer_cast<const CachedTableScan>(caching.cache->find(token, key));
  // The entry holds its library weakly, so one whose library is gone locks to null and does not
  // match. Equal range counts let read_range index the entry by a range's position.
  if (found && found->api.lock() == state.api && found->ranges.size() == ranges.size()) {
    caching.cached = std::move(found);
    return;
  }
  caching.token = token;
  caching.key = std::move(key);
  caching.recording = true;
  caching.recorded.resize(ranges.size());
}

std::expected<ScanState*, DuckDbError> init_scan(duckdb_init_info info, void* bind_pointer) {
  maybe_inject(testing_hooks::CallbackFault::Init);
  if (bind_pointer == nullptr)
    return std::unexpected(DuckDbError("DuckDB scanner bind state is unavailable"));
  const BindData& bound = *static_cast<const BindData*>(bind_pointer);
  const auto& api = bound.extra->api();
  const auto& f = api->functions();
  auto query = bound.extra->query();
  if (!query) return std::unexpected(std::move(query.error()));

  // A statement prepared under an earlier query runs on this query's
  // snapshot: the table is planned again there and must look the same.
  std::vector<RowidRange> ranges = bound.plan.ranges;
  std::optional<std::string> alias = bound.plan.rowid_alias;
  // The bind state holds its query weakly: an ended query locks to null and also leads to planning
  // again.
  if (bound.query.lock() != *query) {
    auto fresh = table_plan(*(*query)->snapshot, bound.plan.table);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (fresh->columns != bound.plan.columns || fresh->rowid_alias != bound.plan.rowid_alias) {
      return std::unexpected(DuckDbError(runtime::format_message(
          "tessoradb table {} changed schema after DuckDB prepared the query; prepare it again",
          bound.plan.table)));
    }
    // The ranges are taken anew even when the schema agrees, because they belong to the snapshot
    // they were planned on.
    ranges = std::move(fresh->ranges);
  }
  ScanMetrics& metrics = *(*query)->metrics;
  metrics.scans.fetch_add(1, std::memory_order_acq_rel);
  metrics.partitions.fetch_add(ranges.size(), std::memory_order_acq_rel);

  auto state = std::make_unique<ScanState>();
  state->api = api;
  state->query = *query;
  const idx_t positions = f.duckdb_init_get_column_count(info);
  // `projected` keeps the order of DuckDB's output vectors, which write_block_at fills by
  // position. When only virtual columns are asked for, it stays empty and the scan delivers
  // nothing but row counts.
  for (idx_t position = 0; position < positions; ++position) {
    const idx_t index = f.duckdb_init_get_column_index(info, position);
    if (index >= kFirstVirtualColumn) continue;
    if (index >= bound.plan.columns.size()) {
      return std::unexpected(DuckDbError("DuckDB projected a tessoradb column outside its schema"));
    }
    state->projected.push_back(bound.plan.columns[index]);
  }

  std::vector<std::string> expressions;
  for (const auto& column : state->projected) {
    const std::string quoted = quote_identifier(column.name);
    // SQLite hands back a BLOB column's text as text unless asked for bytes.
    expressions.push_back(column.kind == ScanColumnKind::Blob
                              ? runtime::format_message("CAST({} AS BLOB)", quoted)
                              : quoted);
  }
  const std::string columns = expressions.empty() ? std::string("1") : joined(expressions);
  // A rowid range of one table hands its rows to the reader's sink from
  // inside SQLite's loop; a view or a table without rowids returns them.
  auto sql = std::make_shared<const std::string>(
      alias ? runtime::format_message("SELECT 1 FROM {} WHERE {} BETWEEN ?1 AND ?2 AND {}({})",
                                      quote_identifier(bound.plan.table), quote_identifier(*alias),
                                      runtime::kSqliteRowFunction, columns)
            : runtime::format_message("SELECT {} FROM {}", columns,
                                      quote_identifier(bound.plan.table)));
  for (std::size_t position = 0; position < ranges.size(); ++position) {
    const RowidRange& range = ranges[position];
    runtime::SqliteBindings bindings;
    if (range.lower && range.upper) {
      bindings = runtime::SqliteBindings::positional(
          {SqliteValue::integer(*range.lower), SqliteValue::integer(*range.upper)});
    }
    PartitionState partition;
    partition.bindings = std::move(bindings);
    partition.sql = sql;
    // `reader` picks the snapshot's reader, `position` the range's place in the recorded or cached
    // scan; the two need not be equal.
    partition.reader = range.index;
    partition.position = position;
    state->queue.push_back(std::move(partition));
  }
  // Only a rowid table's rows are its stored values alone: a view may call
  // functions whose results differ from one run to the next.
  if (alias) set_up_caching(*state, *sql, ranges, f.duckdb_vector_size());
  // More threads than ranges would find the queue empty, as a range is held by one call at a time;
  // a plan without ranges still needs one thread to report the end.
  f.duckdb_init_set_max_threads(info, std::max<idx_t>(ranges.size(), 1));
  return state.release();
}

// An empty result means no range is waiting, not that the scan is over: another call may hold one
// and put it back.
std::expected<std::optional<PartitionState>, DuckDbError> take_range(ScanState& state) {
  auto guard = state.queue_mutex.lock();
  if (guard.poisoned()) return std::unexpected(errors::poisoned("DuckDB scanner partition queue"));
  if (state.queue.empty()) return std::optional<PartitionState>();
  std::optional<PartitionState> taken(std::move(state.queue.front()));
  state.queue.pop_front();
  return taken;
}

// Goes to the back, so waiting ranges are served in turn. The open cursor, the unwritten blocks
// and the recorded reads travel with it, and another thread may take it next.
std::expected<void, DuckDbError> put_back(ScanState& state, PartitionState range) {
  auto guard = state.queue_mutex.lock();
  if (guard.poisoned()) return std::unexpected(errors::poisoned("DuckDB scanner partition queue"));
  state.queue.push_back(std::move(range));
  return {};
}

// A range's reads, as batches of one block each were counted: a block per
// batch, and one empty batch more when a range ends on a block's end.
void count_end_of_range(ScanMetrics& metrics, const ScanBlocks& blocks) {
  // With blocks of 2048, a range of 4096 rows counts three batches, one of 4100 rows also three,
  // and an empty range one.
  if (blocks.rows % blocks.block_rows == 0) metrics.batches.fetch_add(1, std::memory_order_acq_rel);
}

// The current read of `range` has been handed out in full: kept while the
// scan records, and at the range's end given to the scan; the last range
// to end stores the whole scan in the cache.
std::expected<void, DuckDbError> finish_read(ScanState& state, PartitionState& range) {
  std::shared_ptr<const ScanBlocks> read = std::move(range.blocks);
  range.delivered = 0;
  if (state.caching.cached) {
    ++range.replayed;
    return {};
  }
  std::shared_ptr<CachedTableScan> complete;
  {
    auto guard = state.queue_mutex.lock();
    if (guard.poisoned()) {
      return std::unexpected(errors::poisoned("DuckDB scanner partition queue"));
    }
    ScanCaching& caching = state.caching;
    if (!caching.recording) return {};
    caching.recorded_bytes += read->held_bytes();
    // A scan larger than the whole cache stops recording for every range at once instead of
    // gathering memory to its end.
    if (caching.recorded_bytes > caching.cache->budget_bytes()) {
      caching.recording = false;
      caching.recorded.clear();
      return {};
    }
    range.reads.push_back(std::move(read));
    if (!range.reads.back()->exhausted) return {};
    caching.recorded[range.position] = std::move(range.reads);
    // A range whose block failed is dropped before it gets here, so a scan with an error never has
    // all its ranges ended and is not cached.
    if (++caching.ranges_ended < caching.recorded.size()) return {};
    caching.recording = false;
    // Only the call that ends the last range comes here, and `recording` is already off, so the
    // key can be moved and the insert made after the mutex is released.
    complete = std::make_shared<CachedTableScan>();
    complete->api = state.api;
    complete->ranges = std::move(caching.recorded);
    complete->bytes = caching.recorded_bytes;
  }
  (void)state.caching.cache->insert(state.caching.token, std::move(state.caching.key),
                                    std::move(complete));
  return {};
}

// The next read of `range`: the cached scan's when replaying, else a run of
// blocks its reader converts (on the reader's thread while this one waits; a
// failure there shows only when its block is reached).
std::expected<void, DuckDbError> read_range(ScanState& state, PartitionState& range,
                                            std::uint64_t block_rows) {
  ScanMetrics& metrics = *state.query->metrics;
  if (const auto& cached = state.caching.cached) {
    const auto& reads = cached->ranges[range.position];
    if (range.replayed >= reads.size()) {
      return std::unexpected(DuckDbError("tessoradb cached scan ended before its range"));
    }
    // Counted at the first replayed read, as a live scan counts it on opening the cursor, so both
    // report the same readers.
    if (range.replayed == 0) {
      if (auto counted = metrics.add_reader(range.reader); !counted) return counted;
    }
    range.blocks = reads[range.replayed];
    return {};
  }
  // Opened at the range's first read and kept in the range, so each later batch goes on where the
  // last one stopped.
  if (!range.cursor) {
    auto opened = state.query->snapshot->open_cursor(range.reader, *range.sql, range.bindings);
    if (!opened) {
      return std::unexpected(DuckDbError(runtime::format_message(
          "could not open tessoradb scan cursor: {}", opened.error().message())));
    }
    range.cursor.emplace(std::move(*opened));
    if (auto counted = metrics.add_reader(range.reader); !counted) return counted;
  }
  ScanBlockSink sink(*state.api, state.projected, block_rows);
  auto batch = range.cursor->next_batch_into(ScanBlockSink::read_rows(block_rows), sink);
  if (!batch) {
    return std::unexpected(DuckDbError(
        runtime::format_message("tessoradb scan failed: {}", batch.error().message())));
  }
  range.blocks = std::make_shared<const ScanBlocks>(sink.take(batch->rows, batch->exhausted));
  return {};
}

// Writes at most one block per call; a chunk of size 0 tells DuckDB that this thread has nothing
// more to do. The loop moves a range on until it has rows: without one it takes one, with
// unwritten rows it writes and returns, with an exhausted empty read it ends the range and takes
// the next, and otherwise it reads.
std::expected<void, DuckDbError> fill_chunk(ScanState& state, duckdb_data_chunk output) {
  const auto& f = state.api->functions();
  const idx_t vector_size = f.duckdb_vector_size();
  if (vector_size == 0) return std::unexpected(DuckDbError("DuckDB reported a zero vector size"));
  const std::uint64_t block_rows =
      std::min<std::uint64_t>(vector_size, runtime::kAnalyticalBatchRowLimit);
  ScanMetrics& metrics = *state.query->metrics;
  // The range this call holds; dropped on every way out, which closes its
  // cursor: a range that failed is never read again.
  std::optional<PartitionState> held;
  for (;;) {
    if (!held) {
      auto taken = take_range(state);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (!*taken) {
        f.duckdb_data_chunk_set_size(output, 0);
        return {};
      }
      held = std::move(*taken);
    }
    if (held->blocks && held->delivered < held->blocks->rows) {
      // finish_read takes the blocks out of the range, so this reference keeps them for the tests
      // after it.
      const std::shared_ptr<const ScanBlocks> blocks = held->blocks;
      auto written = write_block_at(*state.api, state.projected, *blocks, held->delivered, output);
      if (!written) return std::unexpected(std::move(written.error()));
      held->delivered += *written;
      metrics.batches.fetch_add(1, std::memory_order_acq_rel);
      metrics.rows.fetch_add(*written, std::memory_order_acq_rel);
      f.duckdb_data_chunk_set_size(output, *written);
      // A read of 5000 rows in blocks of 2048 leaves here at 2048 and 4096; the third call reaches
      // 5000 and goes on to finish_read.
      if (held->delivered < blocks->rows) return put_back(state, std::move(*held));
      if (auto finished = finish_read(state, *held); !finished) return finished;
      if (blocks->exhausted) {
        count_end_of_range(metrics, *blocks);
        return {};
      }
      return put_back(state, std::move(*held));
    }
    // Reached when a read ended the range without any row; a range that ends with rows returns
    // above.
    if (held->blocks && held->blocks->exhausted) {
      const std::shared_ptr<const ScanBlocks> blocks = held->blocks;
      if (auto finished = finish_read(state, *held); !finished) return finished;
      count_end_of_range(metrics, *blocks);
      held.reset();
      continue;
    }
    if (auto read = read_range(state, *held, block_rows); !read) return read;
  }
}

}  // namespace

// DuckDB learns of a failure only through init_set_error. The state is handed over after
// everything succeeded, together with its deleter, so a failed init registers nothing.
void scanner_init_callback(duckdb_init_info info) {
  const Entries entry = entries();
  void* bind_pointer = entry.init_get_bind_data(info);
  ScanState* state = nullptr;
  auto failure = callback_result([&]() -> std::expected<void, DuckDbError> {
    auto made = init_scan(info, bind_pointer);
    if (!made) return std::unexpected(std::move(made.error()));
    state = *made;
    return {};
  });
  if (failure) {
    entry.init_set_error(info, error_message(failure->message()).c_str());
    return;
  }
  static_cast<const BindData*>(bind_pointer)
      ->extra->api()
      ->functions()
      .duckdb_init_set_init_data(info, state, drop_scan_state);
}

void scanner_function_callback(duckdb_function_info info, duckdb_data_chunk output) {
  const Entries entry = entries();
  void* state_pointer = entry.function_get_init_data(info);
  auto failure = callback_result([&]() -> std::expected<void, DuckDbError> {
    maybe_inject(testing_hooks::CallbackFault::Function);
    if (state_pointer == nullptr) {
      return std::unexpected(DuckDbError("DuckDB scanner execution state is unavailable"));
    }
    if (output == nullptr)
      return std::unexpected(DuckDbError("DuckDB scanner output chunk is null"));
    ScanState& state = *static_cast<ScanState*>(state_pointer);
    ScanMetrics& metrics = *state.query->metrics;
    metrics.enter();
    // Leaves on every way out of the lambda, errors and exceptions included, so each enter has its
    // leave.
    struct Leave {
      ScanMetrics& metrics;
      ~Leave() { metrics.leave(); }
    } leave{metrics};
    return fill_chunk(state, output);
  });
  if (failure) entry.function_set_error(info, error_message(failure->message()).c_str());
}

}  // namespace scanner_internal
}  // namespace tessoradb::analytics
