// Piece envelope encode and decode, plain and sealed, per 65,536-byte page,
// beside the same SHA-256, zstd and AES-256-GCM calls made directly: the
// difference between a pair is what the envelope itself costs.
//
// Page kinds (the argument): 0 = zeros, 1 = text-like, 2 = random bytes.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/page_compression.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire/sealing.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace {

using tessoradb::runtime::wire::KeyBytes;
namespace wire = tessoradb::runtime::wire;
using Bytes = std::vector<std::uint8_t>;

// The unit of every buffer here: each benchmark handles one page per iteration, and decode output
// is sized to exactly this.
constexpr std::size_t kPage = tessoradb::runtime::kPageBytes;

// The fixed seeds make every call with the same kind return the same bytes, so both halves of a
// pair work on identical input. Any kind other than 1 or 2 leaves the page as zeros.
Bytes make_page(std::int64_t kind) {
  Bytes page(kPage, 0);
  if (kind == 1) {
    static constexpr const char* kWords[] = {"alpha ",   "beta ", "gamma ",  "delta ",
                                             "tessora ", "page ", "row 17 ", "null "};
    std::mt19937 random(99);
    std::size_t at = 0;
    while (at < kPage) {
      // Stops at the word's end or the page's end, whichever comes first: a word that starts two
      // bytes before the end gives only its first two letters.
      for (const char* c = kWords[random() % 8]; *c != '\0' && at < kPage; ++c) {
        page[at++] = static_cast<std::uint8_t>(*c);
      }
    }
  } else if (kind == 2) {
    std::mt19937 random(7);
    // The cast keeps the low 8 bits of each 32-bit draw, one draw per byte.
    for (auto& byte : page) byte = static_cast<std::uint8_t>(random());
  }
  return page;
}

// Indexes the table unchecked, so `kind` must be 0, 1 or 2, the range PAGE_KINDS registers.
const char* kind_name(std::int64_t kind) {
  static constexpr const char* kNames[] = {"zeros", "text", "random"};
  return kNames[kind];
}

// A fixed key of bytes 0, 1, 2 up to 31, so that sealed runs repeat exactly.
std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

// Call after the loop, when the iteration count is final. Throughput counts the 65,536 plain bytes
// of a page, not the compressed size, so rates compare across page kinds and within a pair.
void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPage));
  state.SetLabel(kind_name(state.range(0)));
}

// --- The direct calls: what the envelope does, without the envelope. ---

std::size_t direct_compress(const Bytes& page, std::uint8_t* out, std::size_t capacity) {
  // A new context for each call, so its allocation and release are part of the measured cost.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0);
  // Zero workers keeps the compression on the calling thread.
  ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, 0);
  const std::size_t written = ZSTD_compress2(context, out, capacity, page.data(), page.size());
  ZSTD_freeCCtx(context);
  return written;
}

// `page` must already have its full size: that size is the capacity given to zstd, and nothing
// here grows it.
void direct_decompress(const std::uint8_t* frame, std::size_t size, Bytes& page) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  benchmark::DoNotOptimize(ZSTD_decompressDCtx(context, page.data(), page.size(), frame, size));
  ZSTD_freeDCtx(context);
}

void direct_sha256(const std::uint8_t* data, std::size_t size, std::uint8_t* digest) {
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
}

// `in` and `out` may be the same buffer, since GCM output is as long as its input. Only the first
// 12 bytes of `nonce` are read, the cipher's default length. `tag` is written when encrypting and
// read when decrypting.
void direct_gcm(bool encrypt, const std::array<std::uint8_t, 32>& key, const std::uint8_t* nonce,
                const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::uint8_t* tag) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  std::uint8_t scratch[16];
  if (encrypt) {
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(context, out, &written, in, static_cast<int>(size));
    EVP_EncryptFinal_ex(context, scratch, &written);
    // The tag exists only once the final call has run.
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
  } else {
    EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_DecryptUpdate(context, out, &written, in, static_cast<int>(size));
    // The expected tag has to be set before the final call, which is where it is compared.
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(context, scratch, &written));
  }
  EVP_CIPHER_CTX_free(context);
}

// The nonce source is an HMAC over the 64 hex characters of the page digest, not its 32 raw bytes.
// The same key and page therefore give the same nonce.
std::array<std::uint8_t, 32> direct_nonce_mac(const std::array<std::uint8_t, 32>& key,
                                              const std::string& hex) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size(),
       mac.data(), &length);
  return mac;
}

// --- Encode ---

void BM_EncodePlain(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(wire::encode_plain_piece(page));
  finish(state);
}

void BM_EncodePlainDirect(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  for (auto _ : state) {
    // The frame starts at offset 2, after the envelope's two leading bytes; the compress bound
    // leaves room even for a page that does not shrink.
    Bytes out(2 + ZSTD_compressBound(kPage));
    benchmark::DoNotOptimize(direct_compress(page, out.data() + 2, out.size() - 2));
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}

void BM_EncodeSealed(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  const auto key = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(wire::encode_sealed_piece(KeyBytes(key), page));
  finish(state);
}

void BM_EncodeSealedDirect(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  const auto key = bench_key();
  for (auto _ : state) {
    // Room for 2 leading bytes, a 12-byte nonce, the frame and a 16-byte tag. With a 1,000-byte
    // frame, the ciphertext fills offsets 14 to 1,013 and the tag 1,014 to 1,029.
    Bytes out(14 + ZSTD_compressBound(kPage) + 16);
    const std::size_t frame = direct_compress(page, out.data() + 14, ZSTD_compressBound(kPage));
    std::array<std::uint8_t, 32> digest{};
    // The digest covers the plain page, not the compressed frame, so the nonce depends on the
    // content alone.
    direct_sha256(page.data(), page.size(), digest.data());
    const auto mac = direct_nonce_mac(key, wire::lower_hex(digest));
    // Encrypts the frame in place and puts the tag directly behind it.
    direct_gcm(true, key, mac.data(), out.data() + 14, frame, out.data() + 14,
               out.data() + 14 + frame);
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}

// --- Decode ---

void BM_DecodePlain(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  // The name is the hex digest of the plain page. It and the envelope are made before the loop, so
  // only decoding is timed.
  const std::string name = wire::sha256_hex(page);
  const Bytes envelope = *wire::encode_plain_piece(page);
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode_piece(name, envelope, std::nullopt));
  finish(state);
}

void BM_DecodePlainDirect(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  const Bytes envelope = *wire::encode_plain_piece(page);
  for (auto _ : state) {
    Bytes out(kPage);
    // Skips the two leading bytes; the rest of a plain envelope is the zstd frame.
    direct_decompress(envelope.data() + 2, envelope.size() - 2, out);
    std::array<std::uint8_t, 32> digest{};
    direct_sha256(out.data(), out.size(), digest.data());
    benchmark::DoNotOptimize(digest);
  }
  finish(state);
}

void BM_DecodeSealed(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  const std::string name = wire::sha256_hex(page);
  const auto key = bench_key();
  const Bytes envelope = *wire::encode_sealed_piece(KeyBytes(key), page);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::decode_piece(name, envelope, KeyBytes(key)));
  }
  finish(state);
}

void BM_DecodeSealedDirect(benchmark::State& state) {
  const Bytes page = make_page(state.range(0));
  const std::string name = wire::sha256_hex(page);
  const auto key = bench_key();
  const Bytes envelope = *wire::encode_sealed_piece(KeyBytes(key), page);
  // 30 is 2 leading bytes, 12 of nonce and 16 of tag: an envelope of 1,030 bytes holds a
  // 1,000-byte frame.
  const std::size_t frame = envelope.size() - 30;
  for (auto _ : state) {
    // The name already is the digest's hex text, so the nonce can be derived again before anything
    // is decrypted.
    const auto mac = direct_nonce_mac(key, name);
    benchmark::DoNotOptimize(std::memcmp(mac.data(), envelope.data() + 2, 12));
    Bytes plain(frame);
    std::array<std::uint8_t, 16> tag{};
    // Copied out because `direct_gcm` takes a writable tag pointer and the envelope is const.
    std::memcpy(tag.data(), envelope.data() + 14 + frame, 16);
    direct_gcm(false, key, envelope.data() + 2, envelope.data() + 14, frame, plain.data(),
               tag.data());
    Bytes out(kPage);
    direct_decompress(plain.data(), plain.size(), out);
    std::array<std::uint8_t, 32> digest{};
    direct_sha256(out.data(), out.size(), digest.data());
    benchmark::DoNotOptimize(digest);
  }
  finish(state);
}

// Expands to the calls after `->`: one run for each of the kinds 0, 1 and 2, shown as "page" in
// the run's name.
#define PAGE_KINDS ArgName("page")->DenseRange(0, 2)

BENCHMARK(BM_EncodePlain)->PAGE_KINDS;
BENCHMARK(BM_EncodePlainDirect)->PAGE_KINDS;
BENCHMARK(BM_EncodeSealed)->PAGE_KINDS;
BENCHMARK(BM_EncodeSealedDirect)->PAGE_KINDS;
BENCHMARK(BM_DecodePlain)->PAGE_KINDS;
BENCHMARK(BM_DecodePlainDirect)->PAGE_KINDS;
BENCHMARK(BM_DecodeSealed)->PAGE_KINDS;
BENCHMARK(BM_DecodeSealedDirect)->PAGE_KINDS;

}  // namespace
