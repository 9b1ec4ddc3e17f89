/*
 * Builds and reads the envelope that carries one page, either as a bare compressed frame or as a
 * frame sealed under a key. Both encoders reserve room for the largest possible frame, compress
 * straight into that buffer and then cut it to the length actually used. Decoding runs the other
 * way: header, then unsealing if flagged, then decompression if flagged, and last a comparison of
 * the page's digest with the name. The name matters twice for a sealed piece, since it also yields
 * the nonce the payload must carry.
 */
#include "runtime/domain/wire/piece_envelope.hpp"

#include <algorithm>

#include "runtime/domain/wire/aes_gcm.hpp"
#include "runtime/domain/wire/page_compression.hpp"

namespace tessoradb::runtime::wire {
namespace {

constexpr std::size_t kHeaderBytes = 2;

// Shared by refusals that a wrong key and damaged bytes can both cause, so the caller sees one
// variant and only the text tells the cases apart.
std::unexpected<WireError> corrupt_piece(std::string text) {
  return std::unexpected(WireError::wrong_key_or_corrupt(std::move(text)));
}

std::span<const std::uint8_t> name_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The frame or page inside a sealed payload, once the nonce matches the name
// and the tag is authentic.
WireResult<std::vector<std::uint8_t>> open_sealed_payload(std::string_view name,
                                                          std::span<const std::uint8_t> payload,
                                                          KeyBytes key) {
  // Must come before the spans are cut: with fewer than 28 bytes the unsigned subtraction for the
  // ciphertext length would wrap around. Exactly 28 bytes pass and give an empty ciphertext.
  if (payload.size() < aes_gcm::kOverheadBytes) return corrupt_piece("piece ciphertext is truncated");
  // The name fixes the nonce, so a piece stored under the wrong name, sealed
  // under another key, or sealed by anything but this deterministic scheme
  // is refused before it is decrypted.
  const Nonce expected = deterministic_nonce(key, name_bytes(name));
  const auto nonce = payload.first<kNonceBytes>();
  if (!std::equal(nonce.begin(), nonce.end(), expected.begin())) {
    return corrupt_piece("piece nonce or key is incorrect");
  }
  const auto ciphertext = payload.subspan(kNonceBytes, payload.size() - aes_gcm::kOverheadBytes);
  const auto tag = payload.last<aes_gcm::kTagBytes>();
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  switch (aes_gcm::decrypt(key, nonce, ciphertext, tag, plaintext)) {
    case aes_gcm::Opened::Authentic: return plaintext;
    case aes_gcm::Opened::NotAuthentic: return corrupt_piece("piece authentication failed");
    // Leaves the switch for the crypto error below, which keeps a failed cipher operation distinct
    // from a tag that does not match.
    case aes_gcm::Opened::Failed: break;
  }
  return std::unexpected(WireError::crypto());
}

}  // namespace

WireResult<std::vector<std::uint8_t>> encode_plain_piece(std::span<const std::uint8_t> page) {
  // Sized for the worst case because the frame's length is known only after compression; the
  // resize below drops the unused end.
  std::vector<std::uint8_t> envelope(kHeaderBytes + page_frame_bound());
  envelope[0] = kPieceFormatVersion;
  envelope[1] = kPieceCompressed;
  auto frame_bytes = compress_page_into(page, std::span(envelope).subspan(kHeaderBytes));
  if (!frame_bytes) return std::unexpected(std::move(frame_bytes.error()));
  envelope.resize(kHeaderBytes + *frame_bytes);
  release_spare_capacity(envelope);
  return envelope;
}

WireResult<std::vector<std::uint8_t>> encode_sealed_piece(KeyBytes key,
                                                          std::span<const std::uint8_t> page) {
  // One buffer: header, nonce, then the frame compressed in place where its
  // ciphertext belongs, encrypted in place, and the tag after it.
  constexpr std::size_t kFrameOffset = kHeaderBytes + kNonceBytes;
  std::vector<std::uint8_t> envelope(kFrameOffset + page_frame_bound() + aes_gcm::kTagBytes);
  const std::span<std::uint8_t> buffer(envelope);
  auto frame_bytes = compress_page_into(page, buffer.subspan(kFrameOffset, page_frame_bound()));
  if (!frame_bytes) return std::unexpected(std::move(frame_bytes.error()));

  // Derived from the page and not from its frame, because the reader checks the nonce against the
  // page's name before it has decrypted anything.
  const Nonce nonce = content_nonce(key, page);
  envelope[0] = kPieceFormatVersion;
  envelope[1] = kPieceCompressed | kPieceSealed;
  std::copy(nonce.begin(), nonce.end(), buffer.begin() + kHeaderBytes);
  // The same span is passed as input and output, so the ciphertext replaces the frame. The tag
  // goes right after the actual frame, not after the reserved bound: a 1,000-byte frame fills
  // offsets 14 to 1,013, its tag 1,014 to 1,029, and the envelope ends up 1,030 bytes long.
  const auto frame = buffer.subspan(kFrameOffset, *frame_bytes);
  const auto tag = buffer.subspan(kFrameOffset + *frame_bytes).first<aes_gcm::kTagBytes>();
  if (!aes_gcm::encrypt(key, nonce, frame, frame, tag)) {
    return std::unexpected(WireError::crypto());
  }
  envelope.resize(kFrameOffset + *frame_bytes + aes_gcm::kTagBytes);
  release_spare_capacity(envelope);
  return envelope;
}

WireResult<PieceFlags> validate_piece_envelope(std::span<const std::uint8_t> envelope) {
  if (envelope.empty()) return std::unexpected(WireError::invalid_piece("missing version"));
  // Judged before the flags byte is looked for, so a one-byte envelope of another version is
  // reported as unsupported and not as missing its flags.
  if (envelope[0] != kPieceFormatVersion) {
    return std::unexpected(WireError::unsupported_format(envelope[0]));
  }
  if (envelope.size() < 2) return std::unexpected(WireError::invalid_piece("missing flags"));
  const std::uint8_t flags = envelope[1];
  // The two known bits add up to 3, so 0 to 3 pass and any value with a higher bit set is larger
  // and refused.
  if (flags > (kPieceCompressed | kPieceSealed)) {
    return std::unexpected(WireError::invalid_piece("unknown flags"));
  }
  if (envelope.size() == kHeaderBytes) {
    return std::unexpected(WireError::invalid_piece("missing payload"));
  }
  return PieceFlags{.compressed = (flags & kPieceCompressed) != 0,
                    .sealed = (flags & kPieceSealed) != 0};
}

WireResult<std::vector<std::uint8_t>> decode_piece(std::string_view name,
                                                   std::span<const std::uint8_t> envelope,
                                                   std::optional<KeyBytes> key) {
  if (!is_lower_sha256_hex(name)) {
    return std::unexpected(
        WireError::invalid_record("piece digest is not a lowercase SHA-256 digest"));
  }
  const auto flags = validate_piece_envelope(envelope);
  if (!flags) return std::unexpected(flags.error());
  std::span<const std::uint8_t> body = envelope.subspan(kHeaderBytes);

  // Declared outside the branch because `body` becomes a view of it and is still read during
  // decompression.
  std::vector<std::uint8_t> opened;
  if (flags->sealed) {
    if (!key) return std::unexpected(WireError::key_required());
    auto plaintext = open_sealed_payload(name, body, *key);
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    opened = std::move(*plaintext);
    body = opened;
  } else if (key) {
    return corrupt_piece("configured encryption key disagrees with plaintext piece");
  }

  std::vector<std::uint8_t> page;
  if (flags->compressed) {
    auto decompressed = decompress_page(body);
    if (!decompressed) return std::unexpected(std::move(decompressed.error()));
    page = std::move(*decompressed);
  } else if (body.size() != kPageBytes) {
    // Only an uncompressed payload is measured here; it must be the page itself, byte for byte.
    return std::unexpected(wrong_plaintext_size());
  } else if (flags->sealed) {
    // The decrypted buffer already is the page, so it is handed over without a copy. The plain
    // case below has to copy, as its bytes belong to the caller's envelope.
    page = std::move(opened);
  } else {
    page.assign(body.begin(), body.end());
  }

  // Applies to every flag combination. For a plaintext piece it is the only check that ties the
  // content to the name.
  if (sha256_hex(page) != name) return corrupt_piece("piece plaintext digest is incorrect");
  return page;
}

}  // namespace tessoradb::runtime::wire
