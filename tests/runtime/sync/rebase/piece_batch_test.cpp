/*
 * Checks that verified_page_data returns a batch unchanged when each piece is one 65536-byte page
 * whose digest is its key, and refuses other batches. An empty batch is the caller's mistake and
 * gives ContractViolation. Wrong sizes and wrong bytes share one Integrity error, so a caller
 * cannot tell them apart by message.
 */
#include "runtime/sync/rebase/piece_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime::rebase {
namespace {

std::vector<std::uint8_t> page(std::uint8_t fill, std::size_t size = 65536) {
  return std::vector<std::uint8_t>(size, fill);
}

TEST(RebasePieceBatch, WholePagesNamedByTheirDigestsPassUnchanged) {
  RebasePieceBatch batch;
  for (std::uint8_t fill : {0, 1, 2}) batch.emplace(Digest::of(page(fill)), page(fill));
  auto verified = verified_page_data(batch);
  ASSERT_TRUE(verified) << verified.error().debug_string();
  EXPECT_EQ(*verified, batch);
}

TEST(RebasePieceBatch, Refusals) {
  TDB_ASSERT_ERROR(verified_page_data({}), ErrorKind::ContractViolation,
                   "rebase piece batch must be non-empty");

  // The three size rows key their bytes by the digest of those same bytes, so hashing alone would
  // accept them and the length has to be checked too.
  const struct {
    const char* name;
    RebasePieceBatch batch;
  } rows[] = {
      {"one byte short", {{Digest::of(page(7, 65535)), page(7, 65535)}}},
      {"one byte long", {{Digest::of(page(7, 65537)), page(7, 65537)}}},
      {"empty page", {{Digest::of(page(7, 0)), page(7, 0)}}},
      {"bytes of another page", {{Digest::of(page(1)), page(2)}}},
      // A good piece does not excuse a bad one later in digest order.
      {"one bad among good",
       {{Digest::of(page(1)), page(1)},
        {Digest::of(page(2)), page(3)},
        {Digest::of(page(4)), page(4)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TDB_ASSERT_ERROR(verified_page_data(row.batch), ErrorKind::Integrity,
                     "rebase piece bytes disagree with their name");
  }
}

}  // namespace
}  // namespace tessoradb::runtime::rebase
