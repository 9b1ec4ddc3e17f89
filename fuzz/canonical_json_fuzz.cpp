// The canonical JSON reader: an accepted text is canonical, so writing the
// value back gives the same bytes.
#include "fuzz_support.hpp"
#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/wire/wire_json.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto value = runtime::wire::decode_canonical_json(bytes)) {
    fuzz::check(
        runtime::canonical_json(*value) == std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
        "canonical JSON must re-encode to its own bytes");
  }
  return 0;
}
