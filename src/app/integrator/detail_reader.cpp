#include "app/integrator/detail_reader.hpp"

#include <utility>

#include "app/integrator/client_errors.hpp"
#include "app/integrator/sync_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

Result<std::span<const std::uint8_t>> DetailReader::take(std::size_t size) {
  if (size > remaining()) return std::unexpected(sync_errors::details_truncated());
  auto taken = bytes_.subspan(position_, size);
  position_ += size;
  return taken;
}

Result<std::uint64_t> DetailReader::u64() {
  auto bytes = take(8);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint64_t value = 0;
  for (const std::uint8_t byte : *bytes) value = (value << 8) | byte;
  return value;
}

Result<std::uint64_t> DetailReader::count(std::string_view name, std::uint64_t minimum_item_size) {
  auto value = u64();
  if (!value) return value;
  if (*value > remaining() / minimum_item_size) {
    return std::unexpected(sync_errors::details_count_exceeds_remaining(name));
  }
  return value;
}

Result<std::vector<std::uint8_t>> DetailReader::sized() {
  auto length = u64();
  if (!length) return std::unexpected(std::move(length.error()));
  if (*length > remaining()) return std::unexpected(sync_errors::details_truncated());
  auto bytes = take(static_cast<std::size_t>(*length));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Result<std::string> DetailReader::string() {
  auto bytes = sized();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!runtime::is_valid_utf8(std::span<const std::uint8_t>(*bytes))) {
    return std::unexpected(not_utf8("encoded rebase string"));
  }
  return std::string(bytes->begin(), bytes->end());
}

Result<std::vector<std::string>> DetailReader::strings() {
  auto count_read = count("string-list", 8);
  if (!count_read) return std::unexpected(std::move(count_read.error()));
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(*count_read));
  for (std::uint64_t index = 0; index < *count_read; ++index) {
    auto text = string();
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace tessoradb::app::integrator
