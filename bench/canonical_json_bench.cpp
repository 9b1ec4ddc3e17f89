// Throughput of the canonical JSON writer and strict reader on a record of
// about 1 MB shaped like a large manifest: an object holding an array of
// small objects with digest texts, names and integers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime {
namespace {

WireValue manifest_like_record(std::size_t target_bytes) {
  WireValue::Array entries;
  std::size_t approximate = 0;
  for (std::uint64_t i = 0; approximate < target_bytes; ++i) {
    const std::string seed = std::to_string(i);
    const std::string digest = wire::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
    std::string name = "tables/main/rows-" + seed +
                       "/p\xc3\xa9"
                       "ce \"" +
                       seed + "\"";
    approximate += digest.size() + name.size() + 80;
    entries.push_back(WireValue::object({
        {"digest", WireValue::string(digest)},
        {"name", WireValue::string(std::move(name))},
        {"offset", WireValue::integer(static_cast<std::int64_t>(i * 65536))},
        {"pages", WireValue::integer(static_cast<std::int64_t>(i % 257))},
        {"previous", i == 0 ? WireValue::null() : WireValue::string(digest)},
    }));
  }
  return WireValue::object({
      {"entries", WireValue::array(std::move(entries))},
      {"format", WireValue::integer(2)},
  });
}

const std::vector<std::uint8_t>& record_bytes() {
  static const std::vector<std::uint8_t> bytes = canonical_json(manifest_like_record(1 << 20));
  return bytes;
}

void BM_DecodeCanonicalJson(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = record_bytes();
  for (auto _ : state) {
    auto value = decode_canonical_json(bytes);
    if (!value) state.SkipWithError("record was refused");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeCanonicalJson);

// The parse alone, without the UTF-8 pre-check and the canonical re-encoding.
void BM_ParseValue(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = record_bytes();
  for (auto _ : state) {
    JsonParser parser(bytes);
    auto value = parser.parse_value(0);
    if (!value) state.SkipWithError("record was refused");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseValue);

// Writing into a buffer the caller reuses, as a record writer does.
void BM_WriteCanonical(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = record_bytes();
  const auto value = decode_canonical_json(bytes);
  if (!value) {
    state.SkipWithError("record was refused");
    return;
  }
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    write_canonical(*value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WriteCanonical);

// Writing into a fresh buffer each time.
void BM_CanonicalJson(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = record_bytes();
  const auto value = decode_canonical_json(bytes);
  if (!value) {
    state.SkipWithError("record was refused");
    return;
  }
  for (auto _ : state) {
    auto out = canonical_json(*value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CanonicalJson);

}  // namespace
}  // namespace tessoradb::runtime
