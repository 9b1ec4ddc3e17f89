// The ancestry proof record: canonical.
#include <optional>

#include "fuzz_support.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"

using namespace tessoradb;

// Decodes the input as an ancestry proof and aborts unless an accepted proof encodes back to
// exactly the same bytes; rejected input simply returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto proof = runtime::wire_records::decode_ancestry_proof(bytes)) {
    // The optional supplies the has_value() that check_reencodes tests before comparing.
    fuzz::check_reencodes(bytes,
                          std::optional(runtime::wire_records::encode_ancestry_proof(*proof)),
                          "ancestry proof");
  }
  return 0;
}
