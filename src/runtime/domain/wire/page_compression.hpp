// The zstd frame of one 65,536-byte page: level 3, content size in the frame
// header, no checksum, no dictionary identifier, no worker threads, exactly
// one frame. Sealed pieces take their nonce from the page, so the frame for a
// page must never change under one key: compression refuses any libzstd but
// the one version whose output the stored pieces were made with.
// Each thread reuses its own zstd contexts from page to page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::wire {

// libzstd 1.5.7.
inline constexpr std::uint32_t kRequiredZstdVersion = 10507;

// The linked libzstd's version number.
std::uint32_t zstd_version_number() noexcept;

// The largest frame `compress_page` can produce.
std::size_t page_frame_bound() noexcept;

// The page's zstd frame. A page of another length is `WrongPieceSize`; a
// libzstd of another version is `WrongZstdVersion`; a zstd failure is
// `Compression` with zstd's error name.
WireResult<std::vector<std::uint8_t>> compress_page(std::span<const std::uint8_t> page);

// As `compress_page`, writing the frame to the front of `out`, which holds at
// least `page_frame_bound()` bytes; returns the frame's length.
WireResult<std::size_t> compress_page_into(std::span<const std::uint8_t> page,
                                           std::span<std::uint8_t> out);

// Gives back the spare capacity left by compressing into a bound-sized buffer
// when it is worth a copy, so that stored frames and envelopes do not each
// hold a whole page of memory.
void release_spare_capacity(std::vector<std::uint8_t>& bytes);

// The page inside a piece's frame. The header is judged before anything is
// decompressed: it must declare a content size of 65,536 bytes and no
// dictionary, and its one frame must span all of `frame`. Any refusal by these
// checks or by zstd is `WrongKeyOrCorrupt`; so is a result of another size
// (`wrong_plaintext_size`).
WireResult<std::vector<std::uint8_t>> decompress_page(std::span<const std::uint8_t> frame);

// `WrongKeyOrCorrupt`: a piece's plaintext, decompressed or stored as it is,
// is not one whole page.
WireError wrong_plaintext_size();

}  // namespace tessoradb::runtime::wire
