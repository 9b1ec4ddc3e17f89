/*
 * Checks how the C re-encryption options become the keys of a rotation: the new key is taken
 * without any flag, while the source key and the revision are present only under theirs.
 */
#include "app/abi/option_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

TEST(ApplicationOptionRecords, ReencryptionKeysFollowTheirFlags) {
  TessoraDbReencryptOptionsV1 options;
  tessoradb_reencrypt_options_init_v1(&options);
  options.new_key[0] = 7;

  auto keys = parse_reencrypt_options(options);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->new_key[0], 7);
  EXPECT_FALSE(keys->source_key);
  EXPECT_FALSE(keys->revision);

  // An all-zero key is a key once its flag is set.
  options.flags = TESSORADB_REENCRYPT_SOURCE_KEY_V1 | TESSORADB_REENCRYPT_REVISION_V1;
  // Byte 31 is the last of the revision, so finding it in the result shows that the array is
  // copied to its end.
  options.revision[31] = 9;
  keys = parse_reencrypt_options(options);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(keys->source_key);
  EXPECT_EQ((*keys->source_key)[0], 0);
  ASSERT_TRUE(keys->revision);
  EXPECT_EQ((*keys->revision)[31], 9);

  struct Row {
    const char* label;
    std::uint32_t flags;
    int source_byte;    // index set to 1, or -1
    int revision_byte;  // index set to 1, or -1
    const char* refusal;
  };
  // The last two rows set the other field's flag, which must not excuse the unflagged bytes. The
  // nonzero byte sits at index 31 in one and 0 in the other, so a check of the first byte alone
  // would not be enough.
  const Row rows[] = {
      {"flag 4", 4, -1, -1, "reencryption options contain unknown flags"},
      {"source key without its flag", 2, 31, -1, "source-key bytes require the source-key flag"},
      {"revision without its flag", 1, -1, 0, "revision bytes require the revision flag"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TessoraDbReencryptOptionsV1 record;
    tessoradb_reencrypt_options_init_v1(&record);
    record.flags = row.flags;
    if (row.source_byte >= 0) record.source_key[row.source_byte] = 1;
    if (row.revision_byte >= 0) record.revision[row.revision_byte] = 1;
    auto refused = parse_reencrypt_options(record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, row.refusal);
    EXPECT_EQ(refused.error().code, "invalid_argument");
    EXPECT_EQ(refused.error().error_class, 0);
  }
}

}  // namespace
}  // namespace tessoradb::app::abi
