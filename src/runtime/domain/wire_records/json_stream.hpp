// Writes canonical JSON straight into a byte buffer, for records too large
// or too frequent to build as a `WireValue` tree first. The caller writes
// each object's members in ascending order of their names' bytes, as the
// canonical form requires; everything else (separators, escapes, integer
// digits) comes out exactly as `canonical_json` writes it.
#pragma once

#include <bitset>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/wire/base64.hpp"

namespace tessoradb::runtime::wire_records {

// A base64 text a stream left out of its bytes, to be encoded from `bytes`
// wherever the bytes are used: it belongs at `offset` of the output, between
// the quotes the stream wrote.
struct LeftOutBase64 {
  std::size_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

class JsonStream {
 public:
  explicit JsonStream(std::vector<std::uint8_t>& out) noexcept : out_(out) {}
  // As above, leaving out of `out` the base64 text of every `base64` value
  // of at least `from_bytes` bytes, and listing it in `left_out` instead,
  // in order: a record around a large value is then not the value's text
  // again. The values must outlive every use of the output.
  JsonStream(std::vector<std::uint8_t>& out, std::vector<LeftOutBase64>& left_out,
             std::size_t from_bytes) noexcept
      : out_(out), left_out_(&left_out), left_out_from_(from_bytes) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The name of the next member, an ASCII word needing no escape; its value
  // follows.
  void name(std::string_view name);

  void string(std::string_view text);
  // `string` for a text not yet known to be UTF-8, checked as it is written;
  // false, with the output incomplete, when it is not.
  bool utf8_string(std::string_view text);
  // The standard Base64 text of `bytes` as a string (its alphabet needs no
  // escape), written in place, or left out (see the constructor).
  void base64(std::span<const std::uint8_t> bytes);
  // The same for bytes held as runs, which `for_each_run(visit)` passes to
  // `visit` in order: each but the last a multiple of 3 bytes long, so that
  // their texts joined are the text of the whole. Each run is written or
  // left out as `base64` would its bytes; the runs are never joined.
  template <class ForEachRun>
  void base64_runs(ForEachRun&& for_each_run) {
    separate();
    out_.push_back('"');
    for_each_run([this](std::span<const std::uint8_t> run) {
      if (leaves_out(run)) {
        leave_out(out_.size(), run);
      } else {
        wire::append_standard_base64(run, out_);
      }
    });
    out_.push_back('"');
  }
  // Whether this stream leaves out the text of `bytes`; for a caller that
  // writes into the buffer itself, which then lists it with `leave_out`.
  bool leaves_out(std::span<const std::uint8_t> bytes) const noexcept {
    return leaves_out(bytes.size());
  }
  bool leaves_out(std::size_t size) const noexcept {
    return left_out_ != nullptr && size >= left_out_from_;
  }
  void leave_out(std::size_t offset, std::span<const std::uint8_t> bytes) {
    left_out_->push_back(LeftOutBase64{offset, bytes});
  }
  void integer(std::int64_t value);
  void null();
  // A value built as a tree.
  void value(const WireValue& value);
  // A value whose canonical bytes were written before, by a stream of its
  // own, copied as they are.
  void written(std::span<const std::uint8_t> value);
  // The buffer, for one value the caller writes into it itself (its
  // separator is already out): exactly one canonical value, and nothing
  // else, is to follow.
  std::vector<std::uint8_t>& raw_value() {
    separate();
    return out_;
  }
  // The buffer, for every element of the array just begun, which the
  // caller writes into it itself, separators included, before the array's
  // end.
  std::vector<std::uint8_t>& raw_elements() {
    assert(depth_ > 0 && !filled_[depth_ - 1] && !after_name_);
    filled_[depth_ - 1] = true;
    return out_;
  }

 private:
  void open(char bracket);
  void close(char bracket);
  // The separator before a value that is not a member's.
  void separate();

  // Names up to this length are framed on the stack and appended at once.
  static constexpr std::size_t kShortName = 28;

  std::vector<std::uint8_t>& out_;
  std::vector<LeftOutBase64>* left_out_ = nullptr;
  std::size_t left_out_from_ = 0;
  // Bit d: whether the open container at depth d already holds something.
  // In place rather than on the heap: a stream is made for every record, and
  // a record nests no deeper than a reader accepts.
  std::bitset<JsonParser::kDepthLimit> filled_;
  std::size_t depth_ = 0;
  bool after_name_ = false;
};

}  // namespace tessoradb::runtime::wire_records
