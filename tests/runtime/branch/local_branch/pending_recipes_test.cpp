// The outbox keeps its commits without their recipes, which wait in the
// outbox records: memory does not grow with what a branch that never
// publishes records, and every reader of a pending recipe (publication,
// rebase, a repeated transaction, `pending_commits`) gets it from the record
// exactly as recorded, or a clear error when the record is damaged.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rebase_fixture.hpp"
#include "runtime/sync/rebase/recipe_digest.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// A recipe of `count` statements, each its own text, as a long transaction
// records.
Recipe long_recipe(std::string_view transaction_id, std::size_t count) {
  std::vector<Statement> statements;
  for (std::size_t i = 0; i < count; ++i) {
    statements.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")", {}});
  }
  return *Recipe::create(transaction_id, std::move(statements));
}

// As `request`, with the given recipe.
CommitRequest request_with(std::string_view transaction_id, std::uint64_t index, std::uint32_t seed,
                           const Recipe& recipe) {
  CommitRequest made = request(transaction_id, 2, {{index, seed}});
  made.recipe = recipe;
  return made;
}

LocalName outbox_record(std::uint64_t sequence, std::string_view transaction_id) {
  return branch_state::transaction_record_name(branch_state::kOutboxPrefix, sequence,
                                               txn(transaction_id));
}

// Signed: a test may end with fewer recipes alive than it began with.
std::ptrdiff_t held_since(std::size_t before) {
  return static_cast<std::ptrdiff_t>(Recipe::held_bytes()) - static_cast<std::ptrdiff_t>(before);
}

class PendingRecipesTest : public RebaseTest {
 protected:
  // Commit k is "t" k with `recipes[k]`, writing page k + 10 at index k % 2.
  void append_all(LocalBranch& branch, const std::vector<Recipe>& recipes) {
    for (std::uint32_t k = 0; k < recipes.size(); ++k) {
      const std::string id = "t" + std::to_string(k);
      EXPECT_EQ(branch.append_commit(request_with(id, k % 2, k + 10, recipes[k])), true);
    }
  }
  std::vector<Recipe> recipes(std::size_t commits, std::size_t statements) {
    std::vector<Recipe> made;
    for (std::size_t k = 0; k < commits; ++k) {
      made.push_back(long_recipe("t" + std::to_string(k), statements + k % 3));
    }
    return made;
  }
  std::unique_ptr<LocalBranch> reopen(std::unique_ptr<LocalBranch> branch) {
    EXPECT_TRUE(branch->close().has_value());
    return open_ok();
  }
};

TEST_F(PendingRecipesTest, ARemotelessOutboxHoldsNoRecipeOpenOrReopened) {
  constexpr std::size_t kCommits = 300;
  constexpr std::size_t kStatements = 40;
  auto branch = branch_with(0);
  const std::size_t before = Recipe::held_bytes();
  std::ptrdiff_t one_recipe = 0;
  for (std::uint32_t k = 0; k < kCommits; ++k) {
    const std::string id = "t" + std::to_string(k);
    CommitRequest made = request_with(id, k % 2, k + 10, long_recipe(id, kStatements));
    if (k == 0) one_recipe = held_since(before);
    ASSERT_EQ(branch->append_commit(std::move(made)), true);
  }
  ASSERT_GT(one_recipe, 0);
  // Held, the outbox would keep kCommits recipes.
  EXPECT_LT(held_since(before), one_recipe) << "the outbox keeps the recipes it appended";
  branch = reopen(std::move(branch));
  EXPECT_LT(held_since(before), one_recipe) << "an open keeps the recipes it decoded";
  EXPECT_EQ(ok(branch->pending_commit_count()), kCommits);

  // Read back, every recipe is the one appended.
  const std::vector<LocalCommit> pending = ok(branch->pending_commits());
  ASSERT_EQ(pending.size(), kCommits);
  for (std::uint32_t k = 0; k < kCommits; k += 37) {
    const std::string id = "t" + std::to_string(k);
    EXPECT_EQ(pending[k].recipe(), long_recipe(id, kStatements)) << id;
  }
}

TEST_F(PendingRecipesTest, RecipesReadBackArePublishedRepeatedAndReplayedAsRecorded) {
  const std::vector<Recipe> recorded = recipes(4, 12);
  auto branch = branch_with(0);
  append_all(*branch, recorded);
  branch = reopen(std::move(branch));

  // The same transaction again: the same intent is recognised, another
  // recipe is a collision.
  EXPECT_EQ(branch->append_commit(request_with("t2", 0, 12, recorded[2])), false);
  TDB_ASSERT_ERROR(branch->append_commit(request_with("t2", 0, 12, long_recipe("t2", 3))),
                   ErrorKind::IdentityCollision,
                   TessoraDbRuntimeError::identity_collision("t2").message());

  // The publication carries every recipe.
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  ASSERT_TRUE(frozen);
  ASSERT_EQ(frozen->snapshot.commits.size(), recorded.size());
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    EXPECT_EQ(frozen->snapshot.commits[k].recipe(), recorded[k]) << k;
  }

  // A rebase over a remote that holds t1 replays the others with theirs.
  const RemoteRecipeDigest published{txn("t1"), rebase::recipe_digest(recorded[1]).value()};
  const RebaseState state = rebase_onto(RebaseKind::Conflict, frozen->identifier, {30, 31},
                                        std::vector<RemoteRecipeDigest>{published});
  stage(*branch, state, {30, 31});
  const LocalBranch::BegunRebase begun = ok(branch->begin_rebase(state));
  EXPECT_EQ(begun.already_published, std::vector<TransactionId>{txn("t1")});
  const std::vector<ReplayItem> queue = ok(branch->replay_queue());
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].recipe, recorded[0]);
  EXPECT_EQ(queue[1].recipe, recorded[2]);
  EXPECT_EQ(queue[2].recipe, recorded[3]);

  // The head's replay commits its recipe, which completion reads back.
  EXPECT_EQ(branch->append_commit(request_with("t0", 0, 40, recorded[0])), true);
  EXPECT_EQ(ok(branch->complete_replay_commit()), txn("t0"));
}

TEST_F(PendingRecipesTest, ADamagedOutboxRecordRefusesEachReaderByName) {
  const std::vector<Recipe> recorded = recipes(3, 5);
  const LocalName record = outbox_record(1, "t1");
  // What the record holds after the damage, given its bytes and those of
  // the next record; none for a record deleted.
  struct Damage {
    const char* what;
    std::function<std::optional<Bytes>(const Bytes&, const Bytes&)> bytes;
    std::string message;
  };
  const Damage damages[] = {
      {"deleted", [](const Bytes&, const Bytes&) { return std::optional<Bytes>(); },
       record.str() + ": outbox record of a pending commit is missing"},
      {"cut short",
       [](const Bytes& intact, const Bytes&) {
         return std::optional<Bytes>(Bytes(intact.begin(), intact.begin() + intact.size() / 2));
       },
       record.str() + ": "},
      {"another commit's",
       [](const Bytes&, const Bytes& next) { return std::optional<Bytes>(next); },
       record.str() + ": outbox record disagrees with its pending commit"},
  };
  struct Reader {
    const char* what;
    std::function<Result<void>(LocalBranch&)> read;
  };
  const Reader readers[] = {
      {"pending commits",
       [](LocalBranch& branch) -> Result<void> {
         auto read = branch.pending_commits();
         if (!read) return std::unexpected(read.error());
         return {};
       }},
      {"freezing",
       [](LocalBranch& branch) -> Result<void> {
         auto read = branch.freeze_prefix();
         if (!read) return std::unexpected(read.error());
         return {};
       }},
      {"a repeated transaction",
       [&](LocalBranch& branch) -> Result<void> {
         auto read = branch.append_commit(request_with("t1", 1, 11, recorded[1]));
         if (!read) return std::unexpected(read.error());
         return {};
       }},
  };
  for (const Damage& damage : damages) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(damage.what) + ", " + reader.what);
      store_ = std::make_shared<MemoryLocalStorage>();
      auto branch = branch_with(0);
      append_all(*branch, recorded);
      const std::optional<Bytes> damaged =
          damage.bytes(*stored(record.text()), *stored(outbox_record(2, "t2").text()));
      seeder().group(
          {damaged ? LocalOperation::put(record, *damaged) : LocalOperation::remove(record)});
      journal_->clear();
      auto refused = reader.read(*branch);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), ErrorKind::Integrity);
      EXPECT_TRUE(refused.error().message().starts_with(damage.message))
          << refused.error().message();
      // Nothing was written, and the branch still takes commits.
      EXPECT_TRUE(journal_->applied_group_ids().empty());
      EXPECT_EQ(branch->append_commit(request_with("t9", 0, 19, long_recipe("t9", 2))), true);
    }
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
