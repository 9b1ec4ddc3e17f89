/*
 * Exercises turning a fixed-size page into a zstd frame, wrapping that frame in a piece envelope,
 * and reading it back. An envelope is a version byte, a flags byte and a payload; a sealed payload
 * is nonce, ciphertext and tag. Valid envelopes come from the encoders, while the helpers below
 * build the ones an encoder would not write, straight from zstd and AES-GCM. Pieces are named by
 * the SHA-256 hex of their uncompressed page, and decoding needs that name both to predict the
 * nonce and to check the final digest. The refusal tables also pin the order of the checks, so
 * reordering them in the decoder changes which error is expected.
 */
#include "runtime/domain/wire/piece_envelope.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include "runtime/domain/wire/aes_gcm.hpp"
#include "runtime/domain/wire/page_compression.hpp"
#include "support/test_support.hpp"
#include "wire_error_printer.hpp"

namespace tessoradb::runtime::wire {
namespace {

using test::hex_bytes;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// Fills the key with consecutive values starting at `first`, so make_key(100) holds 100 to 131.
// The two keys below therefore differ in every byte.
Key make_key(std::uint8_t first) {
  Key key{};
  std::iota(key.begin(), key.end(), first);
  return key;
}

const Key kKey = make_key(0);
const Key kOtherKey = make_key(100);

Bytes zero_page() {
  return Bytes(kPageBytes, 0);
}

// The standard fixes the output sequence of mt19937, so a seed names the same page on each
// platform. Only the low eight bits of each draw are kept, and the result is practically
// incompressible.
Bytes random_page(std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes page(kPageBytes);
  for (auto& byte : page) byte = static_cast<std::uint8_t>(random());
  return page;
}

// Rows of words with some repetition, like a table's leaf page.
Bytes text_page() {
  // The modulus in the loop below is the number of words here, so the two must change together.
  static constexpr const char* kWords[] = {"alpha ",   "beta ", "gamma ",  "delta ",
                                           "tessora ", "page ", "row 17 ", "null "};
  std::mt19937 random(99);
  Bytes page;
  page.reserve(kPageBytes);
  while (page.size() < kPageBytes) {
    // The size is tested for each character as well as for each word, so the last word is cut
    // where the page ends and the result is exactly kPageBytes long.
    for (const char* c = kWords[random() % 8]; *c != '\0' && page.size() < kPageBytes; ++c) {
      page.push_back(static_cast<std::uint8_t>(*c));
    }
  }
  return page;
}

// The parts are only views, so temporaries passed in the braces must last until the call returns,
// which they do within one full expression. The result owns a copy of the bytes.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// In the flags byte 0x01 means compressed and 0x02 means sealed, so 0x03 is a sealed frame and
// 0x00 a raw page.
Bytes header(std::uint8_t flags) {
  return {kPieceFormatVersion, flags};
}

// Returns a view without copying, so the text must outlive the span.
std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A sealed envelope made by hand: any flags, any nonce, any body.
Bytes forge_sealed(std::uint8_t flags, const Key& key, const Nonce& nonce,
                   std::span<const std::uint8_t> body) {
  // GCM ciphertext is as long as its input, and the tag is kept apart until the parts are joined.
  // An envelope built here is thus 30 bytes longer than its body: 2 of header, 12 of nonce and 16
  // of tag.
  Bytes ciphertext(body.size());
  aes_gcm::Tag tag{};
  EXPECT_TRUE(aes_gcm::encrypt(key, nonce, body, ciphertext, tag));
  return concat({header(flags), nonce, ciphertext, tag});
}

// The nonce a reader expects for a piece of this name.
Nonce name_nonce(const Key& key, std::string_view name) {
  // The derivation takes the 64 hex characters of the name as text, not the 32 digest bytes they
  // stand for. Since the name is already the digest of the page, a reader can work out the nonce
  // before decrypting anything.
  return deterministic_nonce(key, ascii(name));
}

// A zstd frame of `content` under chosen parameters, made without our code.
Bytes zstd_frame(std::span<const std::uint8_t> content, int level, bool content_size,
                 bool checksum) {
  // A context created for this one call carries no state from earlier pages, which makes its
  // output the reference for the reused contexts tested below.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // ZSTD_compressBound gives the worst-case size, so a single ZSTD_compress2 call cannot run out
  // of room. The buffer is cut to the written length afterwards.
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t written =
      ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(written));
  frame.resize(written);
  return frame;
}

// The frame with a one-byte dictionary identifier written into its header.
Bytes with_dictionary_id(Bytes frame, std::uint8_t id) {
  // The descriptor byte follows the four magic bytes of a zstd frame. Its low two bits give the
  // width of the dictionary identifier, where 0 means none and 1 means one byte, and bit 5 marks a
  // single-segment frame.
  const std::uint8_t descriptor = frame[4];
  EXPECT_EQ(descriptor & 0x03, 0) << "frame already names a dictionary";
  const bool single_segment = (descriptor & 0x20) != 0;
  frame[4] = static_cast<std::uint8_t>(descriptor | 0x01);
  // The identifier sits after the window byte, which exists only when the frame is not
  // single-segment. It goes in at index 5 for a single-segment frame and at index 6 otherwise, and
  // the content size that follows moves up by one.
  frame.insert(frame.begin() + 5 + (single_segment ? 0 : 1), id);
  return frame;
}

// Builds a zstd skippable frame: its magic number, a four-byte length, then that many bytes of
// user data. Such a frame is valid zstd but decompresses to nothing, so a length equal to the page
// size must not pass for a page.
Bytes skippable_frame(std::size_t content_bytes) {
  Bytes frame = hex_bytes("50 2a 4d 18");
  // Writes the length low byte first, so 65536 becomes 00 00 01 00.
  for (int shift = 0; shift < 32; shift += 8) {
    frame.push_back(static_cast<std::uint8_t>(content_bytes >> shift));
  }
  frame.resize(frame.size() + content_bytes, 0);
  return frame;
}

TEST(CompressPage, WritesOneFrameThatDeclaresThePageSizeWithoutChecksumOrDictionary) {
  // Different zstd releases may write different bytes for the same input, so the exact-frame
  // comparisons in these tests depend on the linked release.
  EXPECT_EQ(zstd_version_number(), kRequiredZstdVersion);
  for (const Bytes& page : {zero_page(), text_page(), random_page(1)}) {
    const auto frame = compress_page(page);
    ASSERT_TRUE(frame.has_value()) << frame.error().debug_string();
    EXPECT_LE(frame->size(), page_frame_bound());
    ZSTD_FrameHeader header{};
    // Zero means the whole header was parsed. A positive result that is not an error asks for more
    // input, so checking only for errors would not be enough.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame->data(), frame->size()), 0u);
    EXPECT_EQ(header.frameType, ZSTD_frame);
    // A frame that omits its size reports a special unknown value here, so this also proves that
    // the field is present.
    EXPECT_EQ(header.frameContentSize, kPageBytes);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(header.dictID, 0u);
    // The first frame spans the entire buffer, which rules out trailing bytes or a second frame.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
    const auto page_back = decompress_page(*frame);
    ASSERT_TRUE(page_back.has_value()) << page_back.error().debug_string();
    EXPECT_EQ(*page_back, page);
  }
  // Level 3 makes a page of zeros tiny, and the frame and envelopes holding
  // it do not keep the page-sized buffer they were compressed into.
  EXPECT_LT(compress_page(zero_page())->size(), 64u);
  EXPECT_LT(compress_page(zero_page())->capacity(), 4096u);
  EXPECT_LT(encode_plain_piece(zero_page())->capacity(), 4096u);
  EXPECT_LT(encode_sealed_piece(kKey, zero_page())->capacity(), 4096u);
  EXPECT_EQ(*compress_page(text_page()), *compress_page(text_page()));
}

// Pages in an order where each context has just handled something else: a
// page right after itself, after pages that share most of its bytes, after
// incompressible ones, after a failed call. A thread's reused context must
// write exactly the frame a fresh context writes, or a sealed page would get
// other bytes under the nonce derived from it.
TEST(CompressPage, AReusedContextWritesTheFrameOfAFreshOne) {
  std::vector<Bytes> pages = {zero_page(), text_page(), text_page(), random_page(1),
                              text_page(), random_page(1), zero_page()};
  std::mt19937 random(5);
  for (std::uint32_t n = 0; n < 24; ++n) {
    // Every third page is random and the others start from the same text, so a context often sees
    // a page that nearly repeats an earlier one. Matches left over from that earlier page would
    // show up as different output.
    Bytes page = n % 3 == 0 ? random_page(n) : text_page();
    // Change a stretch of a page like the ones before it, as a write does.
    const std::size_t at = random() % (kPageBytes - 512);
    // At least one byte is written and at most 512. The start is at most kPageBytes - 513, so the
    // highest index reached is kPageBytes - 2.
    for (std::size_t i = at; i < at + 1 + random() % 512; ++i) {
      page[i] = static_cast<std::uint8_t>(random());
    }
    pages.push_back(std::move(page));
  }
  // Returns nothing because the fatal assertions inside need a void function. Such a failure ends
  // only this pass, not the whole test.
  const auto check_all = [&](std::string_view where) {
    for (std::size_t n = 0; n < pages.size(); ++n) {
      SCOPED_TRACE(std::string(where) + " page " + std::to_string(n));
      const auto frame = compress_page(pages[n]);
      ASSERT_TRUE(frame.has_value()) << frame.error().debug_string();
      // Level 3, a declared content size and no checksum are the settings the page compressor has
      // to match byte for byte.
      EXPECT_EQ(*frame, zstd_frame(pages[n], 3, true, false));
      EXPECT_EQ(decompress_page(*frame).value(), pages[n]);
      // With 31 pages this runs after indices 4, 9, 14, 19, 24 and 29, so each time another page
      // follows and would reveal leftovers of the failure.
      if (n % 5 == 4) {
        // A failed call in between leaves nothing behind.
        Bytes out(16);
        EXPECT_FALSE(compress_page_into(pages[n], out).has_value());
        EXPECT_FALSE(decompress_page(Bytes(frame->begin(), frame->end() - 1)).has_value());
      }
    }
  };
  check_all("this thread");
  // Reversing gives pages different predecessors, on a thread whose contexts have already been
  // through the first pass.
  std::reverse(pages.begin(), pages.end());
  check_all("this thread, reversed");
  // This thread has compressed nothing before, so its first page meets no earlier state. It reads
  // `pages` by reference, which holds because the main thread does nothing but wait in join.
  std::thread other([&] { check_all("a new thread"); });
  other.join();
}

TEST(CompressPage, RefusesAnyOtherLength) {
  // Covers nothing at all, one byte either side of a page, and two whole pages, since a multiple
  // of the page size is refused too. Compression and both encoders must report the same error,
  // carrying the length they were given.
  for (const std::size_t size : {std::size_t{0}, kPageBytes - 1, kPageBytes + 1, 2 * kPageBytes}) {
    SCOPED_TRACE(size);
    const Bytes page(size, 7);
    EXPECT_EQ(compress_page(page).error(), WireError::wrong_piece_size(size));
    EXPECT_EQ(encode_plain_piece(page).error(), WireError::wrong_piece_size(size));
    EXPECT_EQ(encode_sealed_piece(kKey, page).error(), WireError::wrong_piece_size(size));
  }
  EXPECT_EQ(compress_page(Bytes(kPageBytes - 1)).error().message(), "piece has 65535 bytes");
}

TEST(CompressPage, ReportsAShortOutputBufferAsACompressionFailure) {
  // Sixteen bytes cannot hold the frame of a random page. The expected text is zstd's own
  // description of the error, passed through.
  Bytes out(16);
  const auto written = compress_page_into(random_page(2), out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), WireError::compression("Destination buffer is too small"));
}

TEST(PieceEnvelope, PlainAndSealedRoundTripForEveryKindOfPage) {
  for (const Bytes& page : {zero_page(), text_page(), random_page(3)}) {
    // The name depends only on the uncompressed page, so the plain and the sealed envelope share
    // it.
    const std::string name = sha256_hex(page);
    SCOPED_TRACE(name);
    const Bytes frame = *compress_page(page);

    const auto plain = encode_plain_piece(page);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, concat({header(0x01), frame}));
    const auto plain_page = decode_piece(name, *plain, std::nullopt);
    ASSERT_TRUE(plain_page.has_value()) << plain_page.error().debug_string();
    EXPECT_EQ(*plain_page, page);

    const auto sealed = encode_sealed_piece(kKey, page);
    ASSERT_TRUE(sealed.has_value());
    // The 30 extra bytes are 2 of header, 12 of nonce and 16 of tag.
    EXPECT_EQ(sealed->size(), frame.size() + 30);
    // Exactly the frame sealed under the page's content nonce.
    EXPECT_EQ(*sealed, forge_sealed(0x03, kKey, content_nonce(kKey, page), frame));
    const auto sealed_page = decode_piece(name, *sealed, KeyBytes(kKey));
    ASSERT_TRUE(sealed_page.has_value()) << sealed_page.error().debug_string();
    EXPECT_EQ(*sealed_page, page);
  }
}

TEST(PieceEnvelope, SealedPiecesAreDeterministicPerKeyAndPage) {
  const Bytes page = text_page();
  const Bytes first = *encode_sealed_piece(kKey, page);
  EXPECT_EQ(*encode_sealed_piece(kKey, page), first);
  // The key enters both the nonce derivation and the encryption, so another key changes more than
  // the ciphertext.
  EXPECT_NE(*encode_sealed_piece(kOtherKey, page), first);
  // The nonce of a page of zeros under the counting key, computed independently.
  const Bytes zeros = *encode_sealed_piece(kKey, zero_page());
  // These 14 bytes are the version, the flags 0x03 and the 12-byte nonce.
  EXPECT_EQ(Bytes(zeros.begin(), zeros.begin() + 14), hex_bytes("02 03 dab343c40de6bec2087aad86"));
}

TEST(PieceEnvelope, ReadersAcceptTheUncompressedForms) {
  const Bytes page = random_page(4);
  const std::string name = sha256_hex(page);
  // The encoders compress, so both raw forms are put together by hand: flags 0x00 for a bare page
  // and 0x02 for a sealed one.
  const auto raw = decode_piece(name, concat({header(0x00), page}), std::nullopt);
  ASSERT_TRUE(raw.has_value()) << raw.error().debug_string();
  EXPECT_EQ(*raw, page);
  const auto sealed_raw =
      decode_piece(name, forge_sealed(0x02, kKey, name_nonce(kKey, name), page), KeyBytes(kKey));
  ASSERT_TRUE(sealed_raw.has_value()) << sealed_raw.error().debug_string();
  EXPECT_EQ(*sealed_raw, page);
}

// Readers judge a frame by its header and content, not by its exact bytes.
TEST(PieceEnvelope, ReadersAcceptAFrameMadeWithOtherSettings) {
  const Bytes page = text_page();
  // Level and checksum differ from what the encoder uses, but the content size stays declared
  // because a frame without it is refused.
  const Bytes frame = zstd_frame(page, 19, true, true);
  // If the two frames were equal, the rest of the test would show nothing about foreign settings.
  ASSERT_NE(frame, *compress_page(page));
  const auto decoded = decode_piece(sha256_hex(page), concat({header(0x01), frame}), std::nullopt);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
  EXPECT_EQ(*decoded, page);
}

TEST(ValidatePieceEnvelope, ChecksTheHeaderInOrder) {
  // An empty `error` means the envelope must be accepted.
  struct Row {
    const char* bytes;
    std::optional<WireError> error;
  };
  // Several rows have two faults to show which is reported. "03" alone lacks flags but fails on
  // its version, and "02 04" lacks a payload but fails on its flags. A one-byte payload is enough
  // to pass, because this step does not judge what the payload holds.
  const Row rows[] = {
      {"", WireError::invalid_piece("missing version")},
      {"03", WireError::unsupported_format(3)},
      {"03 01 00", WireError::unsupported_format(3)},
      {"00 01 00", WireError::unsupported_format(0)},
      {"02", WireError::invalid_piece("missing flags")},
      {"02 04", WireError::invalid_piece("unknown flags")},
      {"02 04 00", WireError::invalid_piece("unknown flags")},
      {"02 ff 00", WireError::invalid_piece("unknown flags")},
      {"02 00", WireError::invalid_piece("missing payload")},
      {"02 03", WireError::invalid_piece("missing payload")},
      {"02 00 00", std::nullopt},
      {"02 03 00", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    const auto flags = validate_piece_envelope(hex_bytes(row.bytes));
    if (row.error) {
      ASSERT_FALSE(flags.has_value());
      EXPECT_EQ(flags.error(), *row.error);
    } else {
      EXPECT_TRUE(flags.has_value());
    }
  }
  // Flags 0x02 must set only `sealed`, which catches the two bits being swapped; 0x03 could not
  // show that.
  const auto flags = validate_piece_envelope(hex_bytes("02 02 00"));
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->sealed);
  EXPECT_FALSE(flags->compressed);
}

TEST(DecodePiece, RefusesEachFaultWithItsOwnErrorInCheckOrder) {
  const Bytes page = text_page();
  const std::string name = sha256_hex(page);
  const Bytes other_page = random_page(5);
  const std::string other_name = sha256_hex(other_page);
  const Bytes frame = *compress_page(page);
  const Bytes plain = *encode_plain_piece(page);
  const Bytes sealed = *encode_sealed_piece(kKey, page);
  // With the correct nonce, rows can forge envelopes that pass the nonce check and authentication,
  // so a fault inside the plaintext reaches the later checks.
  const Nonce nonce = name_nonce(kKey, name);

  // Works on a copy and flips one bit. In a sealed envelope index 2 is the first nonce byte, index
  // 14 starts the ciphertext, so 20 falls inside it, and the last index belongs to the tag.
  auto altered = [](Bytes bytes, std::size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
  };
  auto wrong_key_or_corrupt = [](const char* text) {
    return WireError::wrong_key_or_corrupt(text);
  };
  const WireError bad_name =
      WireError::invalid_record("piece digest is not a lowercase SHA-256 digest");
  const WireError bad_frame = wrong_key_or_corrupt("piece compression frame is invalid");
  const WireError wrong_size = wrong_key_or_corrupt("piece plaintext has the wrong size");
  const WireError wrong_nonce = wrong_key_or_corrupt("piece nonce or key is incorrect");
  const WireError not_authentic = wrong_key_or_corrupt("piece authentication failed");

  // Encrypting under this nonce gives a tag that verifies, yet the envelope must be refused
  // because the nonce is not the one derived from the name.
  Nonce random_nonce{};
  std::mt19937 random(11);
  for (auto& byte : random_nonce) byte = static_cast<std::uint8_t>(random());
  std::string upper_name = name;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A null `key` stands for a reader with no key configured.
  struct Row {
    const char* what;
    std::string name;
    Bytes envelope;
    const Key* key;
    WireError error;
  };
  // Rows follow the order of the checks, and some break two rules to prove which wins. "x" with an
  // empty envelope reports the name, and a one-byte sealed payload without a key reports the
  // missing key rather than truncation. A sealed payload needs 12 + 16 = 28 bytes, so 27 is
  // truncated, while a longer one that lost its last byte only fails authentication. Keep new rows
  // in their group so the table still reads as the sequence.
  const Row rows[] = {
      // The name comes first, whatever the envelope.
      {"empty name", "", plain, nullptr, bad_name},
      {"63-character name", name.substr(1), plain, nullptr, bad_name},
      {"uppercase name", upper_name, plain, nullptr, bad_name},
      {"bad name and empty envelope", "x", {}, nullptr, bad_name},
      // Then the header.
      {"empty envelope", name, {}, &kKey, WireError::invalid_piece("missing version")},
      {"version 3", name, hex_bytes("03 03 00"), nullptr, WireError::unsupported_format(3)},
      {"version byte only", name, hex_bytes("02"), nullptr,
       WireError::invalid_piece("missing flags")},
      {"unknown flags", name, hex_bytes("02 04 00"), nullptr,
       WireError::invalid_piece("unknown flags")},
      {"no payload", name, header(0x03), nullptr, WireError::invalid_piece("missing payload")},
      // Then the key and the nonce, before anything is decrypted.
      {"sealed without key", name, sealed, nullptr, WireError::key_required()},
      {"sealed page without key", name, hex_bytes("02 02 00"), nullptr, WireError::key_required()},
      {"27-byte sealed payload", name, concat({header(0x03), Bytes(27, 0)}), &kKey,
       wrong_key_or_corrupt("piece ciphertext is truncated")},
      {"another key", name, sealed, &kOtherKey, wrong_nonce},
      {"another piece's name", other_name, sealed, &kKey, wrong_nonce},
      {"altered nonce", name, altered(sealed, 2), &kKey, wrong_nonce},
      {"authentic under a random nonce", name, forge_sealed(0x03, kKey, random_nonce, frame), &kKey,
       wrong_nonce},
      // Then authentication.
      {"altered ciphertext", name, altered(sealed, 20), &kKey, not_authentic},
      {"altered tag", name, altered(sealed, sealed.size() - 1), &kKey, not_authentic},
      {"truncated tag", name, Bytes(sealed.begin(), sealed.end() - 1), &kKey, not_authentic},
      {"empty ciphertext with a forged tag", name, concat({header(0x03), nonce, Bytes(16, 0)}),
       &kKey, not_authentic},
      // A key configured for a plaintext piece.
      {"plain with key", name, plain, &kKey,
       wrong_key_or_corrupt("configured encryption key disagrees with plaintext piece")},
      {"raw page with key", name, concat({header(0x00), page}), &kKey,
       wrong_key_or_corrupt("configured encryption key disagrees with plaintext piece")},
      // Then the frame's header, before any decompression.
      {"not a frame", name, hex_bytes("02 01 00"), nullptr, bad_frame},
      {"declares 65,535 bytes", name,
       concat({header(0x01), zstd_frame(Bytes(kPageBytes - 1, 0), 3, true, false)}), nullptr,
       bad_frame},
      {"declares no size", name, concat({header(0x01), zstd_frame(page, 3, false, false)}), nullptr,
       bad_frame},
      {"names a dictionary", name, concat({header(0x01), with_dictionary_id(frame, 7)}), nullptr,
       bad_frame},
      {"trailing byte", name, concat({header(0x01), frame, Bytes{0}}), nullptr, bad_frame},
      {"two frames", name, concat({header(0x01), frame, frame}), nullptr, bad_frame},
      {"truncated frame", name, concat({header(0x01), std::span(frame).first(frame.size() - 1)}),
       nullptr, bad_frame},
      {"skippable frame", name, concat({header(0x01), skippable_frame(kPageBytes)}), nullptr,
       bad_frame},
      {"sealed garbage frame", name, forge_sealed(0x03, kKey, nonce, Bytes(100, 0x5a)), &kKey,
       bad_frame},
      // Then the size of an uncompressed page.
      {"raw page one byte short", name,
       concat({header(0x00), std::span(page).first(kPageBytes - 1)}), nullptr, wrong_size},
      {"raw page one byte long", name, concat({header(0x00), page, Bytes{0}}), nullptr, wrong_size},
      {"sealed raw page one byte short", name,
       forge_sealed(0x02, kKey, nonce, std::span(page).first(kPageBytes - 1)), &kKey, wrong_size},
      // And last the digest.
      {"plain piece under another name", other_name, plain, nullptr,
       wrong_key_or_corrupt("piece plaintext digest is incorrect")},
      {"raw page under another name", other_name, concat({header(0x00), page}), nullptr,
       wrong_key_or_corrupt("piece plaintext digest is incorrect")},
      {"authentic sealed piece holding another page", name,
       forge_sealed(0x03, kKey, nonce, *compress_page(other_page)), &kKey,
       wrong_key_or_corrupt("piece plaintext digest is incorrect")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<KeyBytes> key =
        row.key == nullptr ? std::nullopt : std::optional<KeyBytes>(KeyBytes(*row.key));
    const auto decoded = decode_piece(row.name, row.envelope, key);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), row.error) << decoded.error().debug_string();
  }
}

// Checks the step from wire errors to runtime errors, one case for each of four kinds. Unknown
// flags surface as an integrity error, whereas an unknown version has a kind of its own.
TEST(DecodePiece, ErrorsBecomeRuntimeErrorsOfTheirKinds) {
  const Bytes page = zero_page();
  const std::string name = sha256_hex(page);
  const Bytes sealed = *encode_sealed_piece(kKey, page);
  TDB_ASSERT_ERROR(to_result(decode_piece(name, sealed, std::nullopt)), ErrorKind::KeyRequired,
                   "piece encryption key is required");
  TDB_ASSERT_ERROR(to_result(decode_piece(name, sealed, KeyBytes(kOtherKey))),
                   ErrorKind::WrongKeyOrCorrupt, "piece nonce or key is incorrect");
  TDB_ASSERT_ERROR(to_result(decode_piece(name, hex_bytes("03 01 00"), std::nullopt)),
                   ErrorKind::FormatVersionUnsupported, "unsupported wire format version: 3");
  TDB_ASSERT_ERROR(to_result(decode_piece(name, hex_bytes("02 04 00"), std::nullopt)),
                   ErrorKind::Integrity, "invalid piece envelope: unknown flags");
}

}  // namespace
}  // namespace tessoradb::runtime::wire
