// The WAL scan over logs built from the input: a header and a few frames
// with SQLite's running checksums (so that the scan gets past them), then
// cut short and corrupted at input-chosen places, with an input-chosen part
// counted as written in the bracket. Whatever the bytes, the scan either
// refuses or reports a transaction that lies inside the log: at least one
// frame, an end within the bytes, and whole pages below its page count.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "runtime/capture/wal_frame_builder.hpp"
#include "runtime/capture/wal_scan.hpp"

using namespace tessoradb;
using runtime::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool big_endian = input.ConsumeBool();
  const bool strict = input.ConsumeBool();
  runtime::test_capture::WalFrameBuilder builder(big_endian, input.ConsumeIntegral<std::uint32_t>(),
                                                 input.ConsumeIntegral<std::uint32_t>());
  Bytes wal = builder.header();
  const int frames = input.ConsumeIntegralInRange(0, 5);
  for (int n = 0; n < frames; ++n) {
    const auto page_number = input.ConsumeIntegralInRange<std::uint32_t>(0, 6);
    const auto commit_size = input.ConsumeIntegralInRange<std::uint32_t>(0, 6);
    const Bytes page(runtime::test_capture::kPage, input.ConsumeIntegral<std::uint8_t>());
    const Bytes frame = builder.frame(page_number, commit_size, page);
    wal.insert(wal.end(), frame.begin(), frame.end());
  }
  if (input.ConsumeBool()) wal.resize(input.ConsumeIntegralInRange<std::size_t>(0, wal.size()));
  const int flips = input.ConsumeIntegralInRange(0, 4);
  for (int n = 0; n < flips && !wal.empty(); ++n) {
    wal[input.ConsumeIntegralInRange<std::size_t>(0, wal.size() - 1)] ^=
        input.ConsumeIntegral<std::uint8_t>();
  }
  runtime::WalWrittenRanges written;
  const std::uint64_t written_from =
      runtime::test_capture::frame_offset(input.ConsumeIntegralInRange(0, frames));
  if (written_from < wal.size()) written.add(written_from, wal.size());

  auto scanned = runtime::scan_committed_transaction(wal, std::nullopt, 0, written, strict);
  if (!scanned || !*scanned) return 0;
  const runtime::WalScan& scan = **scanned;
  fuzz::check(scan.frame_count >= 1, "a found transaction has a commit frame");
  fuzz::check(scan.scanned_end <= wal.size(), "a found transaction ends inside the log");
  for (const auto& [index, page] : scan.pages) {
    fuzz::check(index < scan.page_count, "every captured page lies below the page count");
    fuzz::check(page.size() == runtime::test_capture::kPage, "every captured page is whole");
  }
  return 0;
}
