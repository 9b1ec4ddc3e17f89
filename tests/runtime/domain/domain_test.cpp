/*
 * Pins the accepted texts, error messages and value behaviour of the domain's small validated
 * types. Input goes through a static parse that yields either a value or an error carrying a field
 * name and a message, and the tests check both sides of that split. Accepted values are then read
 * back through text(), copied, compared and sorted, because equality and order must agree with
 * those of the text. The tests share no mutable state; the constants for the expected digest and
 * the two local name messages are all they have in common, so they can run in any order.
 */
#include "runtime/domain/domain.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tessoradb::runtime {
namespace {

// SHA-256 of zero bytes of input. It serves both as a well-formed sample for parsing and as the
// expected result of hashing an empty view.
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Digest, ParsesOnlyLowercaseSha256Text) {
  const std::string good(kEmptySha256);
  ASSERT_TRUE(Digest::parse(good).has_value());
  std::string upper = good;
  // Index 10 holds 'f', so the text stays 64 hexadecimal characters long and only the letter case
  // makes it unacceptable.
  upper[10] = 'C';
  // Every byte that is no lowercase digit, at a high and a low nibble.
  std::vector<std::string> bads = {upper, good.substr(0, 63), good + "0", std::string(),
                                   std::string(64, 'g')};
  // Of the 256 byte values 16 are skipped as legal, which leaves 240 values at two positions, or
  // 480 more bad texts. The loop variable is an int because an unsigned char would wrap from 255
  // to 0 and never end the loop.
  for (int c = 0; c < 256; ++c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    // Text index 0 is the high nibble of byte 0, and 41, being odd, is the low nibble of byte 20.
    // A decoder that checks just one half of each pair would fail here.
    for (const std::size_t at : {std::size_t{0}, std::size_t{41}}) {
      std::string bad = good;
      bad[at] = static_cast<char>(c);
      bads.push_back(bad);
    }
  }
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    auto parsed = Digest::parse(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().field, "digest");
    EXPECT_EQ(parsed.error().message(), "digest must be a lowercase SHA-256 digest");
  }
}

TEST(Digest, ComputesAndConvertsBytes) {
  // The hash of empty input is an ordinary digest, not an error or a special empty value.
  EXPECT_EQ(Digest::of(std::string_view()).text(), kEmptySha256);
  EXPECT_EQ(Digest::of(std::string_view("abc")).text(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Digest digest = Digest::of(std::string_view("abc"));
  // Two characters of text make one byte, in reading order: the leading "ba" is bytes[0] and the
  // closing "ad" is bytes[31].
  const auto bytes = digest.bytes();
  EXPECT_EQ(bytes[0], 0xba);
  EXPECT_EQ(bytes[31], 0xad);
  EXPECT_EQ(Digest::from_bytes(bytes), digest);
  EXPECT_EQ(digest.debug_string(),
            "Digest(\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\")");
}

// Digests are held as bytes but stored, named and sorted by their text: the
// text must round-trip and the value order must be the text order, also
// where only a late nibble differs.
TEST(Digest, TextRoundTripsAndValueOrderIsTextOrder) {
  // The entries are distinct, and many are close neighbours in text order, such as "0" followed by
  // 63 'f' and "1" followed by 63 '0'. Sixteen characters make eight bytes, so the boundary
  // entries change characters 15 and 16, 31 and 32, or 47 and 48. A comparison by native-endian
  // words or signed bytes would misplace some of them; signed, 0x80 would sort below 0x7f.
  std::vector<std::string> texts = {
      std::string(64, '0'),       std::string(64, 'f'),       std::string(63, '0') + "1",
      std::string(63, '0') + "a", "0" + std::string(63, 'f'), "1" + std::string(63, '0'),
      "9" + std::string(63, 'f'), "a" + std::string(63, '0'), kEmptySha256,
      // Differences on either side of each eight-byte boundary.
      std::string(15, '0') + "8" + std::string(48, '0'), std::string(16, '0') + "1" + std::string(47, '0'),
      std::string(31, '0') + "f" + std::string(32, '0'), std::string(32, '0') + "1" + std::string(31, '0'),
      std::string(47, '0') + "1" + std::string(16, '0'), std::string(48, '0') + "1" + std::string(15, '0'),
      // Bytes with the high bit set.
      "7f" + std::string(62, 'f'), "80" + std::string(62, '0'), "0080" + std::string(60, '0'),
      "007f" + std::string(60, 'f')};
  std::vector<Digest> digests;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Digest digest = Digest::parse(text).value();
    EXPECT_EQ(digest.text(), text);
    // Starting from a non-empty string shows that append_text adds to the end and does not replace
    // what is already there.
    std::string appended = "x";
    digest.append_text(appended);
    EXPECT_EQ(appended, "x" + text);
    EXPECT_EQ(Digest::from_bytes(digest.bytes()), digest);
    digests.push_back(digest);
  }
  // Both orders of each pair, and each digest against itself, are compared, so less, equal and
  // greater all occur. The spaceship results must match the string's own, not just have the same
  // sign as operator<.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      SCOPED_TRACE(texts[i] + " vs " + texts[j]);
      EXPECT_EQ(digests[i] <=> digests[j], texts[i] <=> texts[j]);
      EXPECT_EQ(digests[i] == digests[j], texts[i] == texts[j]);
    }
  }
  std::set<Digest> ordered(digests.begin(), digests.end());
  // Inserts a value that is already present; the set must treat it as equal and keep one copy, or
  // the size check below fails.
  ordered.insert(digests.front());
  std::set<std::string> ordered_texts(texts.begin(), texts.end());
  // This has to be an ASSERT: the loop after it advances an iterator over the texts once per
  // digest and would run past the end if the sizes differed.
  ASSERT_EQ(ordered.size(), ordered_texts.size());
  auto text = ordered_texts.begin();
  for (const Digest& digest : ordered) EXPECT_EQ(digest.text(), *text++);
}

// Each limit is tested at the longest accepted length and one byte beyond it: 96 for a transaction
// id, 128 for group and client ids.
TEST(Tokens, LengthLimitsAndAlphabet) {
  EXPECT_TRUE(TransactionId::parse(std::string(96, 'a')).has_value());
  EXPECT_FALSE(TransactionId::parse(std::string(97, 'a')).has_value());
  EXPECT_TRUE(GroupId::parse(std::string(128, 'a')).has_value());
  EXPECT_FALSE(GroupId::parse(std::string(129, 'a')).has_value());
  EXPECT_TRUE(ClientId::parse(std::string(128, 'a')).has_value());
  EXPECT_FALSE(ClientId::parse(std::string(129, 'a')).has_value());

  struct Row {
    const char* text;
    bool valid;
  };
  // A token must start with a letter or digit, though ':', '-', '.' and '_' may follow:
  // "txn:abc-1.2_3" uses all four, and each is refused in first place. The last row ends in a
  // two-byte UTF-8 character, which lies outside the ASCII alphabet.
  for (const Row& row : {Row{"txn:abc-1.2_3", true}, Row{"0", true}, Row{"", false},
                         Row{".a", false}, Row{"_a", false}, Row{"-a", false}, Row{":a", false},
                         Row{"a b", false}, Row{"a/b", false}, Row{"a\xc3\xa9", false}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(TransactionId::parse(std::string_view(row.text)).has_value(), row.valid);
  }
  auto error = TransactionId::parse(std::string_view("")).error();
  EXPECT_EQ(error.field, "transaction_id");
  EXPECT_EQ(error.message(), "transaction_id is not a portable non-empty token");
  // The group id message is worded differently from the other two, so the three can't be folded
  // into one template that varies just the field name.
  EXPECT_EQ(GroupId::parse(std::string_view("")).error().message(),
            "local group_id is not a portable token");
  EXPECT_EQ(ClientId::parse(std::string_view("")).error().message(),
            "client_id is not a portable non-empty token");
}

TEST(Tokens, OwnedAndBorrowedInputGiveTheSameResult) {
  std::string owned = "abc";
  // The string is given up here and not read again; the later checks use the parsed values.
  auto from_owned = TransactionId::parse(std::move(owned));
  auto from_borrowed = TransactionId::parse(std::string_view("abc"));
  ASSERT_TRUE(from_owned && from_borrowed);
  EXPECT_EQ(*from_owned, *from_borrowed);
  EXPECT_EQ(from_owned->debug_string(), "TransactionId(\"abc\")");
}

// Ids up to 39 bytes are held in place, longer ones on the heap: each way,
// a copy, a move and an assignment keep the text, and equality and order
// are those of the text across both.
TEST(Tokens, TransactionIdKeepsItsTextHeldInPlaceOrNot) {
  // Lengths 38 and 39 sit at the in-place limit, 40 is the first length past it and 96 is the
  // longest id that parses. Each text starts with a different letter, in rising order, which fixes
  // the expected sort order.
  const std::vector<std::string> texts = {"a", std::string(38, 'b'), std::string(39, 'c'),
                                          std::string(40, 'd'), std::string(96, 'e')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const TransactionId original = *TransactionId::parse(std::string_view(text));
    EXPECT_EQ(original.text(), text);
    EXPECT_EQ(original.str(), text);
    TransactionId copy = original;
    EXPECT_EQ(copy, original);
    // Moves out of the copy, so the original stays intact for the comparisons below, and the copy
    // is not used again.
    const TransactionId moved = std::move(copy);
    EXPECT_EQ(moved.text(), text);
    for (const std::string& other : texts) {
      // The target starts out holding each text in turn, so assignment crosses every pairing: in
      // place over heap, heap over in place, and like over like. Storage left over from the old
      // value would show up as wrong text or as a memory error under a sanitizer.
      TransactionId assigned = *TransactionId::parse(std::string_view(other));
      assigned = original;
      EXPECT_EQ(assigned.text(), text);
      TransactionId move_assigned = *TransactionId::parse(std::string_view(other));
      // Moves from a temporary copy, since the same source is needed again in the next round.
      move_assigned = TransactionId(moved);
      EXPECT_EQ(move_assigned.text(), text);
      const TransactionId by_other = *TransactionId::parse(std::string_view(other));
      EXPECT_EQ(original == by_other, text == other);
      EXPECT_EQ(original < by_other, text < other);
    }
  }
  std::set<TransactionId> ordered;
  for (const std::string& text : texts)
    ordered.insert(*TransactionId::parse(std::string_view(text)));
  EXPECT_EQ(ordered.begin()->text(), "a");
  EXPECT_EQ(ordered.rbegin()->text(), std::string(96, 'e'));
}

// Expected when the text is empty or longer than 1024 bytes; the other message covers texts of
// allowed length with a bad byte or segment.
constexpr const char* kLength = "local name must contain between 1 and 1024 ASCII bytes";
constexpr const char* kPath = "local name must be a relative portable path";

// Unlike tokens, local names may begin a segment with '.', '_' or '-', but they refuse ':'. A
// segment may not be empty, "." or "..", while longer runs of dots such as "..." are ordinary
// names. Empty segments also rule out a leading or trailing slash.
TEST(LocalName, PortablePathRules) {
  struct Row {
    std::string text;
    const char* error;  // nullptr when valid
  };
  const Row rows[] = {
      {"branch/identity", nullptr},
      {".hidden", nullptr},
      {"_a/-b", nullptr},
      {"a/.../b", nullptr},
      {"a/...", nullptr},
      {"a/.b", nullptr},
      {std::string(1024, 'a'), nullptr},
      {"", kLength},
      {std::string(1025, 'a'), kLength},
      {"a:b", kPath},
      {"a//b", kPath},
      {"a/./b", kPath},
      {"a/../b", kPath},
      {"./a", kPath},
      {"a/..", kPath},
      {".", kPath},
      {"..", kPath},
      {"/a", kPath},
      {"a/", kPath},
      {"a\\b", kPath},
      {"a\xc3\xa9", kPath},
      {"a b", kPath},
      // A bad byte or segment far from the start, and bytes a table of
      // signed chars would misread.
      {std::string(200, 'a') + ":", kPath},
      {std::string(200, 'a') + "/b/c/..", kPath},
      {"a/b/c//d", kPath},
      {"//", kPath},
      {"a/b/", kPath},
      {std::string("a\0b", 3), kPath},
      {"a\x7f", kPath},
      {"a\xff", kPath},
      {"a/b.c/d-e_f/0123456789.json", nullptr},
  };
  // A null error marks a row that must parse and keep its text unchanged; otherwise both field and
  // message are checked. The ASSERTs guard the accesses after them, and a failing one ends the
  // test, leaving later rows unchecked.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    auto parsed = LocalName::parse(row.text);
    if (row.error == nullptr) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->text(), row.text);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().field, "local_name");
      EXPECT_EQ(parsed.error().message(), row.error);
    }
  }
}

// Bucket keys are stricter than local names: at most 160 bytes, and no leading '.' or '_'. They
// also report one message for all the failures tested, whether of length, alphabet or path shape.
TEST(BucketKey, PortablePathWithLeadingLetterOrDigit) {
  const std::string message = "bucket key is not a portable relative name";
  EXPECT_TRUE(BucketKey::parse(std::string_view("pieces/abc")).has_value());
  EXPECT_TRUE(BucketKey::parse(std::string(160, 'a')).has_value());
  for (const std::string& bad :
       {std::string(161, 'a'), std::string(), std::string(".a"), std::string("_a"),
        std::string("a:b"), std::string("a//b"), std::string("a/")}) {
    SCOPED_TRACE(bad);
    auto parsed = BucketKey::parse(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().field, "bucket_key");
    EXPECT_EQ(parsed.error().message(), message);
  }
}

// A prefix may be empty, which a name may not, and the final slash stays part of its text.
TEST(Prefixes, KeepTheirTextAndAllowOneFinalSlash) {
  for (const char* text : {"", "branch/outbox", "branch/outbox/"}) {
    SCOPED_TRACE(text);
    auto local = LocalPrefix::parse(std::string_view(text));
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->text(), text);
    auto bucket = BucketPrefix::parse(std::string_view(text));
    ASSERT_TRUE(bucket.has_value());
    EXPECT_EQ(bucket->text(), text);
  }
  // The messages are those a local name gives for the text without its last slash: "/" leaves
  // nothing, a length error, and "a//" leaves "a/", a path error.
  EXPECT_EQ(LocalPrefix::parse(std::string_view("/")).error().message(), kLength);
  EXPECT_EQ(LocalPrefix::parse(std::string_view("a//")).error().message(), kPath);
  EXPECT_FALSE(BucketPrefix::parse(std::string_view("/")).has_value());
  EXPECT_FALSE(BucketPrefix::parse(std::string_view("a//")).has_value());
  EXPECT_FALSE(BucketPrefix::parse(std::string_view(".a/")).has_value());

  // Matching goes by characters, not whole segments: "branch/out" matches "branch/outbox/1". A
  // caller that wants one directory must end the prefix with a slash.
  const auto prefix = *LocalPrefix::parse(std::string_view("branch/out"));
  EXPECT_TRUE(prefix.matches(*LocalName::parse(std::string_view("branch/outbox/1"))));
  EXPECT_FALSE(prefix.matches(*LocalName::parse(std::string_view("branch/base"))));
  // empty() makes a prefix with no text here; it isn't a test for emptiness. Such a prefix matches
  // the name.
  EXPECT_TRUE(LocalPrefix::empty().matches(*LocalName::parse(std::string_view("x"))));
}

// Parsing does no trimming, case folding or abbreviation, so a padded or shortened text is an
// error. The second loop checks that the text of each profile parses back to it, and the last
// lines tie each profile to its capture profile.
TEST(EngineProfile, ExactTextsOnly) {
  EXPECT_EQ(parse_engine_profile("rollback-v1"), SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(parse_engine_profile("wal-exclusive-v1"), SqliteEngineProfile::WalExclusiveV1);
  for (const char* bad : {"Rollback-v1", " rollback-v1", "rollback-v1 ", "rollback", "wal", ""}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_engine_profile(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().field, "engine_profile");
    EXPECT_EQ(parsed.error().message(), "engine_profile must be rollback-v1 or wal-exclusive-v1");
  }
  for (auto profile : {SqliteEngineProfile::RollbackV1, SqliteEngineProfile::WalExclusiveV1}) {
    EXPECT_EQ(parse_engine_profile(engine_profile_text(profile)), profile);
  }
  EXPECT_EQ(capture_profile_for(SqliteEngineProfile::RollbackV1), CaptureProfile::Rollback);
  EXPECT_EQ(capture_profile_for(SqliteEngineProfile::WalExclusiveV1), CaptureProfile::Wal);
}

}  // namespace
}  // namespace tessoradb::runtime
