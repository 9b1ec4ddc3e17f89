// The page frame decoder. Frames are not canonical (any zstd frame of a page
// is accepted), but an accepted frame is a whole page, and that page
// compresses to a frame that decodes back to it.
#include "fuzz_support.hpp"
#include "runtime/domain/wire/page_compression.hpp"

using namespace tessoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  auto page = runtime::wire::decompress_page(bytes);
  if (!page) return 0;
  fuzz::check(page->size() == runtime::wire::kPageBytes, "a decoded frame is one page");
  auto frame = runtime::wire::compress_page(*page);
  fuzz::check(frame.has_value(), "a decoded page compresses");
  auto again = runtime::wire::decompress_page(*frame);
  fuzz::check(again.has_value() && *again == *page, "a page survives its own frame");
  return 0;
}
