#include "runtime/domain/wire/page_compression.hpp"

#include <zstd.h>

#include <memory>
#include <optional>
#include <utility>

namespace tessoradb::runtime::wire {
namespace {

static_assert(ZSTD_VERSION_NUMBER == kRequiredZstdVersion,
              "pieces are compressed with libzstd 1.5.7 only");

struct CompressionContextFree {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextFree>;

struct DecompressionContextFree {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};
using DecompressionContext = std::unique_ptr<ZSTD_DCtx, DecompressionContextFree>;

// A zstd error code as `Compression` with zstd's name for it.
std::optional<WireError> checked_zstd(std::size_t code) {
  if (!ZSTD_isError(code)) return std::nullopt;
  const char* name = ZSTD_getErrorName(code);
  return WireError::compression(name != nullptr && *name != '\0' ? name : "unknown error");
}

WireError invalid_frame() {
  return WireError::wrong_key_or_corrupt("piece compression frame is invalid");
}

// Each thread keeps one context of each kind and reuses it for every page:
// making and clearing a context costs more than compressing a page. The
// frame zstd writes depends only on the page and the parameters, never on
// what the context handled before (the tests compare reused contexts with
// fresh ones), so the stored bytes, and the nonces sealing derives from
// them, are those of a fresh context. A context that saw a failure is
// dropped, so the next call starts from a new one.
thread_local CompressionContext t_compression;
thread_local DecompressionContext t_decompression;

WireResult<ZSTD_CCtx*> compression_context() {
  if (t_compression) return t_compression.get();
  CompressionContext context(ZSTD_createCCtx());
  if (!context) return std::unexpected(WireError::compression("context allocation failed"));
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, 3}, {ZSTD_c_contentSizeFlag, 1}, {ZSTD_c_checksumFlag, 0},
      {ZSTD_c_dictIDFlag, 0},       {ZSTD_c_nbWorkers, 0},
  };
  for (const auto& [parameter, value] : parameters) {
    if (auto error = checked_zstd(ZSTD_CCtx_setParameter(context.get(), parameter, value))) {
      return std::unexpected(std::move(*error));
    }
  }
  t_compression = std::move(context);
  return t_compression.get();
}

WireResult<ZSTD_DCtx*> decompression_context() {
  if (!t_decompression) t_decompression.reset(ZSTD_createDCtx());
  if (!t_decompression) {
    return std::unexpected(WireError::compression("context allocation failed"));
  }
  return t_decompression.get();
}

}  // namespace

std::uint32_t zstd_version_number() noexcept {
  return ZSTD_versionNumber();
}

std::size_t page_frame_bound() noexcept {
  return ZSTD_compressBound(kPageBytes);
}

WireResult<std::size_t> compress_page_into(std::span<const std::uint8_t> page,
                                           std::span<std::uint8_t> out) {
  if (page.size() != kPageBytes) return std::unexpected(WireError::wrong_piece_size(page.size()));
  if (const std::uint32_t version = zstd_version_number(); version != kRequiredZstdVersion) {
    return std::unexpected(WireError::wrong_zstd_version(version));
  }
  auto context = compression_context();
  if (!context) return std::unexpected(std::move(context.error()));
  const std::size_t written =
      ZSTD_compress2(*context, out.data(), out.size(), page.data(), page.size());
  if (auto error = checked_zstd(written)) {
    t_compression.reset();
    return std::unexpected(std::move(*error));
  }
  return written;
}

WireResult<std::vector<std::uint8_t>> compress_page(std::span<const std::uint8_t> page) {
  std::vector<std::uint8_t> frame(page_frame_bound());
  auto written = compress_page_into(page, frame);
  if (!written) return std::unexpected(std::move(written.error()));
  frame.resize(*written);
  release_spare_capacity(frame);
  return frame;
}

void release_spare_capacity(std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t kWorthACopy = 4096;
  if (bytes.capacity() - bytes.size() >= kWorthACopy) bytes.shrink_to_fit();
}

WireResult<std::vector<std::uint8_t>> decompress_page(std::span<const std::uint8_t> frame) {
  // Judge the header first, so a frame declaring any other size, a
  // dictionary, or trailing bytes costs no decompression.
  ZSTD_FrameHeader header{};
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 ||
      header.frameType != ZSTD_frame || header.frameContentSize != kPageBytes ||
      header.dictID != 0) {
    return std::unexpected(invalid_frame());
  }
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size) || frame_size != frame.size()) {
    return std::unexpected(invalid_frame());
  }

  auto context = decompression_context();
  if (!context) return std::unexpected(std::move(context.error()));
  std::vector<std::uint8_t> page(kPageBytes);
  const std::size_t produced =
      ZSTD_decompressDCtx(*context, page.data(), page.size(), frame.data(), frame.size());
  if (ZSTD_isError(produced)) {
    t_decompression.reset();
    return std::unexpected(invalid_frame());
  }
  if (produced != kPageBytes) {
    return std::unexpected(wrong_plaintext_size());
  }
  return page;
}

WireError wrong_plaintext_size() {
  return WireError::wrong_key_or_corrupt("piece plaintext has the wrong size");
}

}  // namespace tessoradb::runtime::wire
