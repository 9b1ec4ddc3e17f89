// The local commit record: canonical.
#include "fuzz_support.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"

using namespace tessoradb;

// Refused bytes pass unchecked; accepted ones must come back unchanged from the encoder, so no two
// inputs decode to the same commit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto commit = runtime::commit::decode_local_commit(bytes)) {
    fuzz::check_reencodes(bytes, runtime::commit::encode_local_commit(*commit), "local commit");
  }
  return 0;
}
