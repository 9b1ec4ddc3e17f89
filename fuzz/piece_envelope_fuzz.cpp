// Piece envelopes, plain and sealed, and the sealed byte strings inside them.
// Sealing is deterministic, so a string that opens re-seals to its bytes; a
// piece that decodes carries the page its name promises.
#include "fuzz_support.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire/sealing.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  const runtime::wire::KeyBytes key(fuzz::seed_key());
  (void)runtime::wire::validate_piece_envelope(bytes);
  for (const std::optional<runtime::wire::KeyBytes>& choice :
       {std::optional<runtime::wire::KeyBytes>(), std::optional(key)}) {
    if (auto page = runtime::wire::decode_piece(fuzz::seed_page_name(), bytes, choice)) {
      fuzz::check(*page == fuzz::seed_page(), "a decoded piece is the page of its name");
    }
  }
  if (auto plaintext = runtime::wire::open_sealed(key, bytes)) {
    fuzz::check_reencodes(bytes, runtime::wire::seal(key, *plaintext), "sealed bytes");
  }
  return 0;
}
