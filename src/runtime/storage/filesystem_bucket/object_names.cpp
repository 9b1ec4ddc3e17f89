// Object file names, their decoding and the stripe of a key.
#include "runtime/domain/lower_hex.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"

namespace tessoradb::runtime {
namespace {

constexpr std::string_view kObjectSuffix = ".obj";
// Names stay below this length; a longer one is split.
constexpr std::size_t kNameLimit = 256;
constexpr std::size_t kShardedHexLength = 250;

}  // namespace

FilesystemBucketStorage::ObjectPlace FilesystemBucketStorage::encoded_name(const BucketKey& key) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * key.text().size());
  for (unsigned char c : key.text()) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0x0f]);
  }
  if (hex.size() + kObjectSuffix.size() < kNameLimit) {
    return ObjectPlace{.shard = {}, .file = hex + std::string(kObjectSuffix)};
  }
  const std::size_t split = hex.size() - kShardedHexLength;
  return ObjectPlace{.shard = hex.substr(0, split),
                     .file = hex.substr(split) + std::string(kObjectSuffix)};
}

std::optional<BucketKey> FilesystemBucketStorage::decoded_name(std::string_view shard,
                                                               std::string_view file) {
  if (!file.ends_with(kObjectSuffix)) return std::nullopt;
  std::string hex(shard);
  hex += file.substr(0, file.size() - kObjectSuffix.size());
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string text;
  text.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = lower_hex::digit_value(hex[i]);
    const int low = lower_hex::digit_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    text.push_back(static_cast<char>(high << 4 | low));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  auto key = BucketKey::parse(std::move(text));
  if (!key) return std::nullopt;
  // Only the one place of the key counts: a long key's file at the top
  // level, or a short key's inside a shard, is not an object.
  if (encoded_name(*key) != ObjectPlace{.shard = std::string(shard), .file = std::string(file)}) {
    return std::nullopt;
  }
  return std::move(*key);
}

unsigned FilesystemBucketStorage::stripe(const BucketKey& key) {
  return Digest::of(key.text()).bytes()[1] & (kStripeCount - 1);
}

}  // namespace tessoradb::runtime
