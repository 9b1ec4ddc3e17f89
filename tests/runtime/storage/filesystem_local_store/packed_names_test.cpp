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

// `text`'s character codes in lower-case hex, as an outbox name spells a
// transaction id.
std::string spelled(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

std::string outbox_name(std::string_view sequence, std::string_view id) {
  return "branch/outbox/000000000000000" + std::string(sequence) + "-" + spelled(id) + ".json";
}

// Every name decodes to itself and orders against every key as its plain
// bytes do, whatever it shares with the base at either end: runs of hex
// digits packed at odd and even lengths, longer than one piece, upper-case
// digits (not packed), bytes past ASCII, spelled ids (a spelled run longer
// than a piece, one broken by a pair that spells no digit, one the shared
// start or end cuts at an odd place, one after digits), and keys that end
// inside a packed or spelled run, inside either shared part or past the name.
TEST(PackedNames, DecodeAndOrderAsThePlainBytes) {
  const std::string id(64, '3');
  const std::string outbox = "branch/outbox/00000000000000001234-" + id + ".json";
  const std::string spelled_outbox = outbox_name("01234", "0123456789abcdef0123456789abcdef");
  const std::vector<std::string> bases = {"",
                                          outbox,
                                          "branch/",
                                          "zzz",
                                          spelled_outbox,
                                          outbox_name("01234", "0123456789abcdef0123456789abcde0"),
                                          "a.json",
                                          spelled_outbox.substr(0, 60) + "7"};
  std::vector<std::string> names = {
      spelled_outbox,
      outbox_name("01299", "fedcba98765432100123456789abcdef"),
      outbox_name("01234", "0123456789abcdef0123456789abcdee"),
      outbox_name("01234", "1123456789abcdef0123456789abcdef"),
      "branch/piece/" + spelled(std::string(300, 'a') + "0123"),
      "branch/piece/" + spelled("0123") + "3f" + spelled("456789") + "3" + spelled("abcd") + "f",
      "branch/piece/12" + spelled("0123456789") + "x" + spelled("abc"),
      spelled_outbox.substr(0, 61) + ".json",
      spelled_outbox.substr(0, 60) + "6.json",
      "b.json",
      ".json",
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
  // What the coding is for: a pending commit's outbox name, its id spelled,
  // in about a quarter, and other hex in under half.
  std::string coded;
  packed_names::append(coded, spelled_outbox,
                       outbox_name("01299", "fedcba98765432100123456789abcdef"));
  EXPECT_LE(coded.size(), 28U);
  EXPECT_LT(coded.size(), spelled_outbox.size() / 3);
  coded.clear();
  packed_names::append(coded, outbox,
                       "branch/outbox/00000000000000001299-" + std::string(64, 'c') + ".json");
  EXPECT_LT(coded.size(), outbox.size() / 2);
}

// Record names of a number and a spelled id, coded against a base of the
// same start and end: names whose number lies below, above or far from the
// base's (the greatest number, a gap past 2^63), bases of another start or
// end, a number past 2^64 - 1, an id one digit longer or in upper case, and
// a base long enough that the shared start takes two bytes ending in 0x7f.
// Each decodes to itself and orders as its bytes; the usual neighbour takes
// at most 20 bytes.
TEST(PackedNames, SequenceNamesDecodeAndOrderAsThePlainBytes) {
  const auto record = [](std::string_view prefix, std::string_view number, std::string_view id,
                         std::string_view end = ".json") {
    return std::string(prefix) + std::string(20 - number.size(), '0') + std::string(number) + "-" +
           spelled(id) + std::string(end);
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string outbox = record("branch/outbox/", "4935", id);
  const std::string long_start(254 - 85, 'p');  // shared start of 255: 0xff 0x01
  const std::vector<std::string> bases = {
      outbox,
      record("branch/outbox/", "18446744073709551615", "ffffffffffffffffffffffffffffffff"),
      record("branch/outbox/", "0", id),
      record("branch/prepared/", "4935", id),
      record("branch/outbox/", "4935", id, ".tmp"),
      record("branch/outbox/", "4935", id + "a"),
      record(long_start + "/", "7", id),
      "branch/outbox/99999999999999999999-" + spelled(id) + ".json",
  };
  const std::vector<std::string> names = {
      outbox,
      record("branch/outbox/", "4936", "fedcba98765432100123456789abcdef"),
      record("branch/outbox/", "4934", id),
      record("branch/outbox/", "5191", id),
      record("branch/outbox/", "0", "00000000000000000000000000000000"),
      record("branch/outbox/", "18446744073709551615", id),
      record("branch/outbox/", "9223372036854775809", id),
      record("branch/prepared/", "4936", id),
      record("branch/outbox/", "4936", id, ".tmp"),
      record("branch/outbox/", "4936", id + "a"),
      record("branch/outbox/", "4936", "0123456789ABCDEF0123456789abcdef"),
      record(long_start + "/", "8", id),
      record(long_start + "/", "7", id, ""),
      "branch/outbox/99999999999999999999-" + spelled(id) + ".json",
      "branch/outbox/00000000000000004936-" + spelled(id),
  };
  std::vector<std::string> keys = names;
  for (const std::string& name : names) {
    keys.push_back(name.substr(0, name.size() / 2));
    keys.push_back(name.substr(0, 40));
    keys.push_back(name.substr(0, name.size() - 1) + "\xff");
    keys.push_back(name + "0");
  }
  for (const std::string& base : bases) {
    for (const std::string& name : names) {
      SCOPED_TRACE(base + " | " + name);
      std::string coded = "x";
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
  for (const std::string_view number : {"4936", "5190", "4680"}) {
    std::string coded;
    packed_names::append(coded, outbox, record("branch/outbox/", number, id));
    EXPECT_LE(coded.size(), 20U) << number;
  }
}

// Every pair of bytes standing where a spelled id's pair does, in a
// sequence name and in a run of spelled digits of another name: only the
// pairs that spell a lower-case hex digit ("30" to "39", "61" to "66") may be
// coded as one, and each name decodes to itself and orders as its bytes
// against its neighbour with the usual pair.
TEST(PackedNames, EveryPairInASpelledIdComesBackAsItWas) {
  const std::string id = spelled("0123456789abcdef0123456789abcdef");
  const std::string outbox = "branch/outbox/00000000000000004935-" + id + ".json";
  const std::string piece = "branch/piece/x" + id + "y";
  for (const std::string& base : {outbox, piece}) {
    // The pair at an even place inside the id, in a name one step on.
    const std::size_t at = base.find(id) + 30;
    for (unsigned high = 0; high < 256; ++high) {
      for (unsigned low = 0; low < 256; ++low) {
        std::string name = base;
        if (base == outbox) name[base.find('-') - 1] = '6';
        name[at] = static_cast<char>(high);
        name[at + 1] = static_cast<char>(low);
        std::string coded;
        packed_names::append(coded, base, name);
        ASSERT_EQ(packed_names::coded_size(coded.data()), coded.size());
        std::string decoded;
        packed_names::decode(base, coded.data(), decoded);
        ASSERT_EQ(decoded, name) << high << " " << low;
        for (const std::string& key : {base, name, name.substr(0, at + 1)}) {
          ASSERT_EQ(sign(packed_names::compare(base, coded.data(), key)),
                    sign(std::string_view(name).compare(key)))
              << high << " " << low;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessoradb::runtime::packed_names_test
