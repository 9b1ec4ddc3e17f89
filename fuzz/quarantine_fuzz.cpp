// The quarantine record: canonical.
#include "fuzz_support.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"

using namespace tessoradb;

// A refused input ends the run quietly; an accepted one must equal, byte for byte, what
// encode_quarantine makes of the decoded record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto record = runtime::rebase::decode_quarantine(bytes)) {
    fuzz::check_reencodes(bytes, runtime::rebase::encode_quarantine(*record), "quarantine");
  }
  return 0;
}
