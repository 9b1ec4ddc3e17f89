// The head and floor cells: both canonical.
#include "fuzz_support.hpp"
#include "runtime/domain/wire_records/cells.hpp"

using namespace tessoradb;

// Offers the same bytes to the head and floor decoders in turn, whatever the first one decides; a
// value either accepts must encode back to identical bytes, or the process aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto head = runtime::wire_records::decode_head(bytes)) {
    fuzz::check_reencodes(bytes, runtime::wire_records::encode_head(*head), "head");
  }
  if (auto floor = runtime::wire_records::decode_floor(bytes)) {
    // Compares directly, since check_reencodes takes only results with has_value().
    fuzz::check(runtime::wire_records::encode_floor(*floor) ==
                    std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                "floor: an accepted value must re-encode to its own bytes");
  }
  return 0;
}
