// The "SVR2" rows decoder: accepted rows re-encode to their bytes.
#include "fuzz_support.hpp"
#include "runtime/domain/sql.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto rows = runtime::decode_rows(bytes)) {
    fuzz::check_reencodes(bytes, runtime::encode_rows(*rows), "SVR2");
  }
  return 0;
}
