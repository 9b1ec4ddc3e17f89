#include "runtime/domain/wire_records/object_keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_test_support.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

using test_records::digest_of_char;

TEST(ObjectKeys, PrefixAndDigestText) {
  const Digest digest = digest_of_char('0');
  const std::string text(64, '0');
  const struct {
    Result<BucketKey> key;
    std::string expected;
  } cases[] = {
      {chunk_key(digest), "chunks/" + text},       {manifest_key(digest), "manifests/" + text},
      {piece_key(digest), "pieces/" + text},       {proof_key(digest), "proofs/" + text},
      {revision_key(digest), "revisions/" + text},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.key.has_value()) << c.expected;
    EXPECT_EQ(c.key->text(), c.expected);
    EXPECT_LE(c.key->text().size(), BucketKey::kMaxLength);
    EXPECT_TRUE(
        BucketPrefix::parse(c.expected.substr(0, c.expected.find('/') + 1))->matches(*c.key));
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records
