// The revision record: canonical. A sealed recipe list is opened with the
// seed key as well, which must not crash whatever it holds; so is the
// header-only read, whose recipes are opened later from the record.
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  auto header = runtime::wire_records::decode_revision_header(
      std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
  if (header) {
    (void)runtime::wire_records::open_revision_recipes(*header,
                                                       runtime::wire::KeyBytes(fuzz::seed_key()));
  }
  auto revision = runtime::wire_records::decode_revision(bytes);
  if (!revision) return 0;
  fuzz::check_reencodes(bytes, runtime::wire_records::encode_revision(*revision), "revision");
  (void)runtime::wire_records::open_revision_recipes(*revision,
                                                     runtime::wire::KeyBytes(fuzz::seed_key()));
  return 0;
}
