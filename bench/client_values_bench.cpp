// The client's "SVR2" reader and "SVB1" writer beside one copy of the same
// bytes, the least any taking-over of runtime memory costs: decoding a
// result of 1M rows of mixed values, and encoding 10,000 bindings.
// `bound_ratio` is the copy's time over the codec's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/integrator/client_values.hpp"
#include "support/bench_support.hpp"

namespace tessoradb::app::integrator {
namespace {

// Four columns: an integer key, a real, a short text and, in turns, a null,
// a boolean or a small blob.
SqlValue mixed_value(std::uint64_t row, std::size_t column) {
  switch (column) {
    case 0: return SqlValue::integer(static_cast<std::int64_t>(row * 7919));
    case 1: return SqlValue::real(static_cast<double>(row) / 3.0);
    case 2: return SqlValue::text("name-" + std::to_string(row));
    default:
      switch (row % 3) {
        case 0: return SqlValue::null();
        case 1: return SqlValue::boolean(row % 2 == 0);
        default: return SqlValue::blob(Bytes(12, static_cast<std::uint8_t>(row)));
      }
  }
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

const Bytes& encoded_rows() {
  static const Bytes bytes = [] {
    constexpr std::uint32_t kRows = 1'000'000;
    constexpr std::size_t kColumns = 4;
    Bytes out{'S', 'V', 'R', '2'};
    put_u32(out, kColumns);
    for (const std::string name : {"id", "score", "label", "extra"}) {
      put_u32(out, static_cast<std::uint32_t>(name.size()));
      out.insert(out.end(), name.begin(), name.end());
    }
    put_u32(out, kRows);
    for (std::uint64_t row = 0; row < kRows; ++row) {
      put_u32(out, kColumns);
      for (std::size_t column = 0; column < kColumns; ++column) {
        encode_value(mixed_value(row, column), out);
      }
    }
    return out;
  }();
  return bytes;
}

void BM_DecodeRowsBesideCopy(benchmark::State& state) {
  const Bytes& bytes = encoded_rows();
  bench::SideBySide side(state);
  for (auto _ : state) {
    side.ours([&] {
      Result<SqliteRows> rows = decode_rows(bytes);
      if (!rows) throw std::runtime_error(rows.error().message);
      benchmark::DoNotOptimize(rows);
    });
    side.bound([&] {
      Bytes copy(bytes.begin(), bytes.end());
      benchmark::DoNotOptimize(copy.data());
    });
  }
  side.report();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["rows"] = 1'000'000;
}
BENCHMARK(BM_DecodeRowsBesideCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EncodeBindingsBesideCopy(benchmark::State& state) {
  Bindings::Positional values;
  for (std::uint64_t i = 0; i < 10'000; ++i) values.push_back(mixed_value(i, i % 4));
  const Bindings bindings = Bindings::positional(std::move(values));
  const Bytes reference = bindings.encode().value();
  bench::SideBySide side(state);
  for (auto _ : state) {
    side.ours([&] {
      Result<Bytes> encoded = bindings.encode();
      benchmark::DoNotOptimize(encoded);
    });
    side.bound([&] {
      Bytes copy(reference.begin(), reference.end());
      benchmark::DoNotOptimize(copy.data());
    });
  }
  side.report();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reference.size()));
}
BENCHMARK(BM_EncodeBindingsBesideCopy)->UseManualTime();

}  // namespace
}  // namespace tessoradb::app::integrator
