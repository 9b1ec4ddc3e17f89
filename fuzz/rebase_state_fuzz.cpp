// The rebase state record: canonical.
#include "fuzz_support.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

using namespace tessoradb;

// Decoding must lose nothing: whatever decode_rebase_state accepts has to be rebuilt to the same
// bytes from the state alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto state = runtime::rebase::decode_rebase_state(bytes)) {
    fuzz::check_reencodes(bytes, runtime::rebase::encode_rebase_state(*state), "rebase state");
  }
  return 0;
}
