// A stored value held as the runs it is made of rather than in one buffer:
// a commit record around a large binding is its own bytes, then the
// binding's base64 text, then its own bytes again. The text is never held
// whole: whoever reads the value (its checksum, its fingerprint, its write)
// encodes it a slice at a time as it goes, so a record of a 128 MiB binding
// costs a slice of memory rather than 171 MiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/wire/base64.hpp"

namespace tessoradb::runtime {

// One run of a value: these bytes as they are, or their standard base64
// text.
struct ValuePart {
  std::span<const std::uint8_t> bytes;
  bool base64 = false;

  std::size_t size() const noexcept {
    return base64 ? wire::standard_base64_length(bytes.size()) : bytes.size();
  }
};

// Where base64 runs are encoded a slice at a time, made on first use: a
// value of plain runs needs none.
class EncodedSlices {
 public:
  // Source bytes per slice: a multiple of 3, so that the slices' texts
  // joined are the whole text (only the last is padded). The text of one,
  // 1 MiB, stays in the second-level cache between its encoding and its use.
  static constexpr std::size_t kSourceBytes = std::size_t{3} << 18;

  // The text of `source` (at most `kSourceBytes`), valid until the next call.
  std::span<const std::uint8_t> encode(std::span<const std::uint8_t> source) {
    if (!text_) text_ = std::make_unique_for_overwrite<std::uint8_t[]>(kTextBytes);
    wire::write_standard_base64(source, text_.get());
    return {text_.get(), wire::standard_base64_length(source.size())};
  }

 private:
  static constexpr std::size_t kTextBytes = wire::standard_base64_length(kSourceBytes);
  std::unique_ptr<std::uint8_t[]> text_;
};

// Calls `run(std::span<const std::uint8_t>)` with the bytes of `parts` in
// order: a plain part whole, a base64 part's text a slice at a time. `run`
// returns false to stop; the answer is then false, else true.
template <class Run>
bool for_each_run(std::span<const ValuePart> parts, EncodedSlices& slices, Run&& run) {
  for (const ValuePart& part : parts) {
    if (!part.base64) {
      if (!part.bytes.empty() && !run(part.bytes)) return false;
      continue;
    }
    for (std::size_t from = 0; from < part.bytes.size(); from += EncodedSlices::kSourceBytes) {
      const std::span<const std::uint8_t> source =
          part.bytes.subspan(from, std::min(EncodedSlices::kSourceBytes, part.bytes.size() - from));
      if (!run(slices.encode(source))) return false;
    }
  }
  return true;
}

// The bytes of `parts` in one buffer.
inline Bytes joined_parts(std::span<const ValuePart> parts) {
  std::size_t size = 0;
  for (const ValuePart& part : parts) size += part.size();
  Bytes bytes(size);
  std::uint8_t* out = bytes.data();
  for (const ValuePart& part : parts) {
    if (part.bytes.empty()) continue;
    if (part.base64) {
      wire::write_standard_base64(part.bytes, out);
    } else {
      std::memcpy(out, part.bytes.data(), part.bytes.size());
    }
    out += part.size();
  }
  return bytes;
}

}  // namespace tessoradb::runtime
