// The recipe-list record: canonical.
#include "fuzz_support.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

using namespace tessoradb;

// Only accepted bytes are checked: encoding the decoded list again must reproduce them exactly, so
// a second spelling of one list fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  if (auto recipes = runtime::wire_records::decode_recipes(bytes)) {
    fuzz::check_reencodes(bytes, runtime::wire_records::encode_recipes(*recipes), "recipes");
  }
  return 0;
}
