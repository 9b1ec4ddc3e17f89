#include "runtime/sync/rebase/replay_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/sync/rebase/recipe_digest.hpp"
#include "support/domain_values.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::rebase::replay_queue_test {
namespace {

const std::vector<std::uint8_t> kParams = {'S', 'V', 'B', '1', 0, 0, 0, 0};

// The SHA-256 of the hand-written recipe-list record
//   [{"statements":[{"params":"U1ZCMQAAAAA=","sql":"INSERT INTO t VALUES (1)"}],
//     "transaction_id":"t1"}]
// (without the line break), computed with Python hashlib.
const std::string kT1Digest = "b2133eaeec1fb7b87e4e4affe0e1876f5d9dfd63e69fd03b465f7acfb448cfe5";
// The same for the checked recipe of `checked_t2` below.
const std::string kT2Digest = "fd4f4f0f40ed6a4495a0f662be1d4840af0ea7cc9cad4483beb58eeff276d161";

using test::digest;
using test::tid;

Recipe insert_recipe(std::string id, int value) {
  return *Recipe::create(std::move(id),
                         {{"INSERT INTO t VALUES (" + std::to_string(value) + ")", kParams}});
}

Recipe checked_t2() {
  return *Recipe::checked("t2", {{"UPDATE t SET a = '\xC3\xA9'", kParams}},
                          {StatementOutcome::physical_commit()}, "ctx");
}

LocalCommit commit(std::uint64_t sequence, Recipe recipe) {
  const TransactionId id = tid(recipe.transaction_id());
  return *LocalCommit::create(sequence, id, CaptureProfile::Wal, 1, 1, std::move(recipe),
                              {{0, Digest::of(std::to_string(sequence))}});
}

TEST(RecipeDigest, IsTheDigestOfTheOneRecipeList) {
  EXPECT_EQ(recipe_digest(insert_recipe("t1", 1))->text(), kT1Digest);
  EXPECT_EQ(recipe_digest(checked_t2())->text(), kT2Digest);
  EXPECT_NE(recipe_digest(insert_recipe("t1", 2)), recipe_digest(insert_recipe("t1", 1)));
  EXPECT_EQ(recipe_digest(*Recipe::create("t1", {{"\xFF", {}}})).error(),
            WireError::invalid_record("recipe text is not valid UTF-8"));
}

TEST(ClassifyReplayQueue, SplitsQueueIntoReplayAndAlreadyPublished) {
  const std::vector<LocalCommit> queued = {
      commit(4, insert_recipe("t0", 0)),
      commit(5, insert_recipe("t1", 1)),
      commit(6, insert_recipe("t9", 9)),
      commit(7, checked_t2()),
  };
  // Remote order differs from queue order; results keep queue order.
  const std::vector<RemoteRecipeDigest> remote = {
      {tid("t2"), digest(kT2Digest)},
      {tid("t5"), Digest::of("another")},
      {tid("t1"), digest(kT1Digest)},
  };
  auto classified = classify_replay_queue(queued, remote);
  ASSERT_TRUE(classified) << classified.error().debug_string();
  EXPECT_EQ(classified->replay,
            (std::vector<ReplayItem>{{insert_recipe("t0", 0), 4}, {insert_recipe("t9", 9), 6}}));
  EXPECT_EQ(classified->already_published, (std::vector<TransactionId>{tid("t1"), tid("t2")}));

  auto empty = classify_replay_queue({}, remote);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->replay.empty());
  EXPECT_TRUE(empty->already_published.empty());

  auto nothing_remote = classify_replay_queue(queued, {});
  ASSERT_TRUE(nothing_remote);
  EXPECT_EQ(nothing_remote->replay.size(), 4u);
}

TEST(ClassifyReplayQueue, SameIdUnderAnotherRecipeIsACollision) {
  const std::vector<LocalCommit> queued = {
      commit(1, insert_recipe("t0", 0)),
      commit(2, insert_recipe("t1", 2)),  // remote t1 inserts 1
      commit(3, insert_recipe("t3", 3)),
  };
  const std::vector<RemoteRecipeDigest> remote = {{tid("t1"), digest(kT1Digest)},
                                                  {tid("t3"), Digest::of("other")}};
  auto result = classify_replay_queue(queued, remote);
  ASSERT_FALSE(result);
  // The first collision in queue order is the one reported.
  EXPECT_EQ(result.error(),
            TessoraDbRuntimeError(ErrorKind::IdentityCollision, "identity collision: t1",
                                  ErrorDetail{ErrorDetail::Identifier{"t1"}}));
}

TEST(ClassifyReplayQueue, Refusals) {
  const std::vector<LocalCommit> queued = {commit(1, insert_recipe("t1", 1))};
  // Checked before any queued commit is looked at, even with an empty queue.
  const std::vector<RemoteRecipeDigest> repeated = {
      {tid("t7"), digest(kT1Digest)}, {tid("t1"), digest(kT1Digest)}, {tid("t7"), Digest::of("x")}};
  TDB_ASSERT_ERROR(classify_replay_queue(queued, repeated), ErrorKind::Integrity,
                   "remote recipes repeat a transaction ID");
  TDB_ASSERT_ERROR(classify_replay_queue({}, repeated), ErrorKind::Integrity,
                   "remote recipes repeat a transaction ID");

  // A queued recipe that cannot be encoded has no digest to compare.
  const std::vector<LocalCommit> unencodable = {
      commit(1, *Recipe::create("t1", {{"SELECT '\xFF'", {}}}))};
  const std::vector<RemoteRecipeDigest> remote = {{tid("t1"), digest(kT1Digest)}};
  TDB_ASSERT_ERROR(classify_replay_queue(unencodable, remote), ErrorKind::InternalFailure,
                   "invalid wire record: recipe text is not valid UTF-8");
  // It is not encoded when the remote history does not name it.
  EXPECT_TRUE(classify_replay_queue(unencodable, {}));
}

}  // namespace
}  // namespace tessoradb::runtime::rebase::replay_queue_test
