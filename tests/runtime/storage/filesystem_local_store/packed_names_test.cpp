#include "runtime/storage/filesystem_local_store/packed_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessoradb::runtime::packed_names_test {
namespace {

namespace packed_names = local_index::packed_names;

int sign(int order) {
  return (order > 0) - (order < 0);
}

// Every name decodes to itself and orders against every key as its plain
// bytes do, whatever it shares with the base: runs of hex digits packed at
// odd and even lengths, longer than one piece, upper-case digits (not
// packed), bytes past ASCII, and keys that end inside a packed run, inside
// the shared part or past the name.
TEST(PackedNames, DecodeAndOrderAsThePlainBytes) {
  const std::string id(64, '3');
  const std::string outbox = "branch/outbox/00000000000000001234-" + id + ".json";
  const std::vector<std::string> bases = {"", outbox, "branch/", "zzz"};
  std::vector<std::string> names = {
      outbox,
      "branch/outbox/00000000000000001235-" + id + ".json",
      "branch/outbox/00000000000000001234-" + std::string(63, '3') + "4.json",
      "branch/outbox/00000000000000001234-" + id,
      "branch/outbox/0000000000000000123",
      "branch/piece/" + std::string(300, 'a') + "0",
      "branch/piece/ABCDEF0123456789abcdef",
      "b",
      "a/0123456789abcde",
      std::string("k/\x80\xff\x01", 5) + "fedcba9",
      "12345",
  };
  std::vector<std::string> keys = names;
  for (const std::string& name : names) {
    keys.push_back(name.substr(0, name.size() / 2));
    keys.push_back(name.substr(0, name.size() - 1) + "\xff");
    keys.push_back(name + "0");
  }
  keys.push_back("");
  for (const std::string& base : bases) {
    for (const std::string& name : names) {
      SCOPED_TRACE(base + " | " + name);
      std::string coded = "x";  // coded names follow others in a buffer
      packed_names::append(coded, base, name);
      ASSERT_EQ(packed_names::coded_size(coded.data() + 1), coded.size() - 1);
      std::string decoded;
      packed_names::decode(base, coded.data() + 1, decoded);
      ASSERT_EQ(decoded, name);
      for (const std::string& key : keys) {
        ASSERT_EQ(sign(packed_names::compare(base, coded.data() + 1, key)),
                  sign(std::string_view(name).compare(key)))
            << key;
      }
    }
  }
  // What the coding is for: a pending commit's outbox name in under half.
  std::string coded;
  packed_names::append(coded, outbox,
                       "branch/outbox/00000000000000001299-" + std::string(64, 'c') + ".json");
  EXPECT_LT(coded.size(), outbox.size() / 2);
}

}  // namespace
}  // namespace tessoradb::runtime::packed_names_test
