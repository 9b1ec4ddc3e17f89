// The "SVB1" bindings decoder. Positional bindings are canonical; named
// entries may come in any order (the encoder writes them sorted), so there
// the property is that the sorted encoding reads back to itself.
#include "fuzz_support.hpp"
#include "runtime/domain/sql.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  auto bindings = runtime::decode_bindings(bytes);
  if (!bindings) return 0;
  auto encoded = runtime::encode_bindings(*bindings);
  if (bindings->is_positional()) {
    fuzz::check_reencodes(bytes, encoded, "SVB1 positional");
    return 0;
  }
  fuzz::check(encoded.has_value(), "SVB1 named: accepted bindings must encode");
  auto again = runtime::decode_bindings(*encoded);
  fuzz::check(again.has_value(), "SVB1 named: the sorted encoding must decode");
  fuzz::check_reencodes(*encoded, runtime::encode_bindings(*again), "SVB1 named, sorted");
  return 0;
}
