// The revision record: canonical. A sealed recipe list is opened with the
// seed key as well, which must not crash whatever it holds.
#include "fuzz_support.hpp"
#include "runtime/domain/wire_records/revision.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  auto revision = runtime::wire_records::decode_revision(bytes);
  if (!revision) return 0;
  fuzz::check_reencodes(bytes, runtime::wire_records::encode_revision(*revision), "revision");
  (void)runtime::wire_records::open_revision_recipes(*revision,
                                                     runtime::wire::KeyBytes(fuzz::seed_key()));
  return 0;
}
