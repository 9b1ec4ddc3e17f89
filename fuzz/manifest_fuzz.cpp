// The manifest record: canonical.
#include <optional>

#include "fuzz_support.hpp"
#include "runtime/domain/wire_records/manifest.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto digests = runtime::wire_records::decode_manifest(bytes)) {
    // Unlike the encoders that can fail, encode_manifest returns its bytes directly, so they are
    // wrapped in an optional before the comparison with the input.
    fuzz::check_reencodes(bytes, std::optional(runtime::wire_records::encode_manifest(*digests)),
                          "manifest");
  }
  return 0;
}
