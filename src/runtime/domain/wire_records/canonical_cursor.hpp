// A forward reader for records whose shape is known, over bytes that should
// be exactly what the writer emitted: the members' names and separators as
// fixed text, strings and integers in their one canonical form. It reads
// straight into the record's own types, without the `WireValue` tree and
// the re-encoding check of `decode_canonical_json`, which dominate opening a
// branch with a long outbox.
//
// It never explains a refusal: any byte it does not expect only means "not
// read here". Its contract is one-sided: whatever it accepts, the canonical
// reader accepts as the same value, so a caller that falls back to the
// generic decoder on a refusal keeps that decoder's results and errors
// exactly. Pure: no state beyond the position, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessoradb::runtime::wire_records {

class CanonicalCursor {
 public:
  explicit CanonicalCursor(std::span<const std::uint8_t> bytes) noexcept : input_(bytes) {}

  // Consumes `text` when the input continues with exactly those bytes.
  bool literal(std::string_view text) noexcept;
  // Consumes "null".
  bool null() noexcept { return literal("null"); }

  // One quoted string in the form the canonical writer gives it (raw bytes
  // for everything but '"', '\\' and controls, which carry the writer's own
  // escapes), holding valid UTF-8. The text is a view of the input when it
  // holds no escape, otherwise of `scratch`; it lives as long as both.
  std::optional<std::string_view> string(std::string& scratch);

  // A signed 64-bit integer in canonical digits ("0", no leading zero, no
  // "-0").
  std::optional<std::int64_t> integer() noexcept;
  // A canonical integer at least 0.
  std::optional<std::uint64_t> nonnegative() noexcept;

  // Steps over one array or one string without reading it, and gives the
  // bytes stepped over: brackets are balanced outside strings, a string
  // ends at its first quote not escaped. Only the extent is found; nothing
  // inside is checked, so whoever reads those bytes later checks them.
  std::optional<std::span<const std::uint8_t>> skip_composite() noexcept;

  bool at_end() const noexcept { return position_ == input_.size(); }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;  // only moves forward
};

}  // namespace tessoradb::runtime::wire_records
