/*
 * Checks how transaction group IDs are formed and which recipes may go ahead, both depending on
 * whether a replay is active. No rebase state and a staged one behave alike: IDs are plain and any
 * recipe passes. Once the phase is replaying, IDs become digests bound to the attempt, and a
 * recipe is compared with the head of the replay queue, as a whole before a write and as a prefix
 * before a prepare.
 */
#include "runtime/sync/rebase/replay_admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/wire_records/record_test_support.hpp"
#include "runtime/sync/rebase/group_id.hpp"
#include "support/domain_values.hpp"
#include "support/execution_observations.hpp"

namespace tessoradb::runtime::rebase {
namespace {

using test::stepped;
using test::tid;
using test_records::digest_of_char;

// The SQL depends only on the index and the tag, so statements(2) is a true prefix of
// statements(3). A tag changes the SQL and leaves the parameters equal.
std::vector<Statement> statements(std::size_t count, std::string_view tag = "") {
  std::vector<Statement> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")" + std::string(tag),
                   {'S', 'V', 'B', '1', 0, 0, 0, 0}});
  }
  return out;
}

// Outcomes of `count` statements: the observed ones in order, then the
// commit.
std::vector<StatementOutcome> outcomes(std::vector<std::int32_t> observed_codes) {
  std::vector<StatementOutcome> out;
  for (std::int32_t code : observed_codes) out.push_back(StatementOutcome::observed(stepped(code)));
  out.push_back(StatementOutcome::physical_commit());
  return out;
}

// A recipe without outcomes or context, unlike the one that checked builds. Admission treats the
// two forms as different even when their statements match.
Recipe legacy(std::string id, std::size_t count, std::string_view tag = "") {
  return *Recipe::create(std::move(id), statements(count, tag));
}

Recipe checked(std::string id, std::vector<std::int32_t> observed_codes,
               std::optional<std::string> context = std::nullopt) {
  // The size is read before the vector is moved. Inside the call below, the order of evaluating
  // arguments is unspecified, so statements could otherwise see an emptied vector. The extra one
  // is the commit: codes {0, 19} give three statements.
  const std::size_t count = observed_codes.size() + 1;
  return *Recipe::checked(std::move(id), statements(count), outcomes(std::move(observed_codes)),
                          std::move(context));
}

// A resync state (its identifier is computed by the code, which the rebase
// state tests check) in the given phase.
std::optional<RebaseState> state_in(RebasePhase phase) {
  auto state = make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt,
                                 digest_of_char('c'), 0, {}, {}, tid("nonce"));
  EXPECT_TRUE(state);
  // Sets the phase directly, which keeps the identifier valid because the phase is not part of it.
  state->phase = phase;
  return *state;
}

TEST(TransactionGroupId, PlainOutsideAReplay) {
  const TransactionId t1 = tid("t1");
  for (const auto& state : {std::optional<RebaseState>(), state_in(RebasePhase::Staged)}) {
    auto txn = transaction_group_id(state, TransactionGroupKind::Txn, t1);
    ASSERT_TRUE(txn) << txn.error().debug_string();
    EXPECT_EQ(txn->text(), "txn:t1");
    auto commit = transaction_group_id(state, TransactionGroupKind::Commit, t1);
    ASSERT_TRUE(commit) << commit.error().debug_string();
    EXPECT_EQ(commit->text(), "commit:t1");
  }
}

TEST(TransactionGroupId, ReplayFormDigestsPrefixAttemptAndTransaction) {
  // Independently computed with sha256sum:
  //   printf 'txn\0<id>\0t1' | sha256sum, printf 'commit\0<id>\0t1' | sha256sum
  const std::string id = "bdf8e84f362ff7a473a55e56da5aef15271d1a79ed265af54637e358b809736b";
  auto state = state_in(RebasePhase::Replaying);
  // This name does not match the state's own inputs, so the test also shows that the state is not
  // validated here.
  state->identifier = *Digest::parse(id);  // the group id reads the name only

  auto txn = transaction_group_id(state, TransactionGroupKind::Txn, tid("t1"));
  ASSERT_TRUE(txn) << txn.error().debug_string();
  EXPECT_EQ(txn->text(),
            "replay-txn:c8d062700df794e6eea273b44f81e234b53c2cfb09df42e6e6c5121dc92abadc");
  auto commit = transaction_group_id(state, TransactionGroupKind::Commit, tid("t1"));
  ASSERT_TRUE(commit) << commit.error().debug_string();
  EXPECT_EQ(commit->text(),
            "replay-commit:75d8a72cef86ce0ed6960f998914e1bafe1de7304a5ccc6c47ae5575c1c6c192");
}

// Plain IDs grow with the transaction ID, while replay IDs have a fixed length because the
// transaction ID is hashed.
TEST(TransactionGroupId, LongestTransactionIdFitsBothForms) {
  const TransactionId longest = tid(std::string(TransactionId::kMaxLength, 'x'));
  auto plain = transaction_group_id(std::nullopt, TransactionGroupKind::Commit, longest);
  ASSERT_TRUE(plain);
  // The 7 is the length of "commit:".
  EXPECT_EQ(plain->text().size(), 7 + TransactionId::kMaxLength);
  auto replay =
      transaction_group_id(state_in(RebasePhase::Replaying), TransactionGroupKind::Commit, longest);
  ASSERT_TRUE(replay);
  // "replay-commit:" has 14 characters and the hex digest 64, which makes 78 for a transaction ID
  // of any length.
  EXPECT_EQ(replay->text().size(), 78u);
}

struct AdmissionRow {
  const char* name;
  Recipe queued;
  Recipe candidate;
  bool allowed;
};

// Runs the rows through one of the two checks. A refused row must be a contract violation with the
// message of that check, since the caller broke the order; an empty queue is an integrity error
// instead.
void expect_admission(const std::vector<AdmissionRow>& rows, bool prefix) {
  const auto replaying = state_in(RebasePhase::Replaying);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ReplayItem head{row.queued, 3};
    // Taken from the candidate, so the ID and the recipe agree in each row. A disagreement between
    // them needs the separate case after the write table.
    const TransactionId id = tid(row.candidate.transaction_id());
    auto result = prefix ? require_allowed_replay_prefix(replaying, &head, id, row.candidate)
                         : require_allowed_replay(replaying, &head, id, row.candidate);
    if (row.allowed) {
      EXPECT_TRUE(result) << result.error().debug_string();
    } else {
      TDB_ASSERT_ERROR(result, ErrorKind::ContractViolation,
                       prefix ? "only the next checked replay prefix may prepare"
                              : "only the next durable replay recipe may write");
    }
  }
}

// The null head shows that the queue is not needed unless a replay is active.
TEST(ReplayAdmission, AnythingGoesOutsideAReplay) {
  const Recipe recipe = legacy("t9", 1);
  for (const auto& state : {std::optional<RebaseState>(), state_in(RebasePhase::Staged)}) {
    EXPECT_TRUE(require_allowed_replay(state, nullptr, tid("t9"), recipe));
    EXPECT_TRUE(require_allowed_replay_prefix(state, nullptr, tid("t9"), recipe));
  }
}

TEST(ReplayAdmission, ReplayWithoutQueuedWorkIsAnIntegrityFault) {
  const Recipe recipe = legacy("t1", 1);
  const auto replaying = state_in(RebasePhase::Replaying);
  TDB_ASSERT_ERROR(require_allowed_replay(replaying, nullptr, tid("t1"), recipe),
                   ErrorKind::Integrity, "active replay has no queued transaction");
  TDB_ASSERT_ERROR(require_allowed_replay_prefix(replaying, nullptr, tid("t1"), recipe),
                   ErrorKind::Integrity, "active replay has no queued transaction");
}

// A write needs the complete head: transaction, statements, outcomes, context and settings. Each
// refused row departs from it in one respect.
TEST(ReplayAdmission, OnlyTheHeadRecipeMayWrite) {
  const Recipe head = checked("t1", {0}, "ctx");
  expect_admission(
      {
          {"the head itself", head, head, true},
          {"another transaction", head, checked("t2", {0}, "ctx"), false},
          {"another context", head, checked("t1", {0}, "other"), false},
          {"another outcome", head, checked("t1", {19}, "ctx"), false},
          {"only a prefix", checked("t1", {0, 0}, "ctx"), head, false},
          {"settings differ", head, *Recipe::with_settings(head, {"PRAGMA foreign_keys='1'"}),
           false},
          {"legacy form of the same statements", head, legacy("t1", 2), false},
      },
      /*prefix=*/false);

  // The commit's own id is compared too, not only its recipe's.
  const ReplayItem item{head, 3};
  // The recipe equals the head, but the commit is made under t2, so comparing recipes alone would
  // let it through.
  TDB_ASSERT_ERROR(require_allowed_replay(state_in(RebasePhase::Replaying), &item, tid("t2"), head),
                   ErrorKind::ContractViolation, "only the next durable replay recipe may write");
}

TEST(ReplayAdmission, PrefixOfTheHeadMayPrepare) {
  // Four statements: outcomes 0, 19 and 0, then the commit. The candidate with codes {0} has two,
  // and its commit stands where the head has 19, so the last outcome of a prefix cannot be
  // compared.
  const Recipe head = checked("t1", {0, 19, 0}, "ctx");
  std::vector<Statement> changed = statements(2);
  std::vector<std::uint8_t> params = changed[1].params.to_vector();
  // Changes only the last parameter byte of the second statement, from 0 to 1. The SQL stays
  // equal, so the refusal must come from comparing parameters.
  params.back() = 1;
  changed[1].params = params;
  const Recipe other_params = *Recipe::create("t1", changed);
  // Unlike the write check, this one ignores settings but still compares the context. Both recipes
  // must also be of the same form, checked or legacy.
  expect_admission(
      {
          {"the whole head", head, head, true},
          // Two statements prepared: the first outcome must agree; the second
          // is the prepared commit, where the head goes on.
          {"a checked prefix", head, checked("t1", {0}, "ctx"), true},
          {"an earlier outcome differs", head, checked("t1", {19, 19}, "ctx"), false},
          {"longer than the head", head, checked("t1", {0, 19, 0, 0}, "ctx"), false},
          {"another transaction", head, checked("t2", {0}, "ctx"), false},
          {"another context", head, checked("t1", {0}, std::nullopt), false},
          {"statements differ", head,
           *Recipe::checked("t1", statements(2, " -- x"), outcomes({0}), "ctx"), false},
          {"settings are not compared", head,
           *Recipe::with_settings(checked("t1", {0}, "ctx"), {"PRAGMA foreign_keys='1'"}), true},
          {"legacy prefix of a checked head", head, legacy("t1", 2), false},
          {"checked prefix of a legacy head", legacy("t1", 3), checked("t1", {0}), false},
          {"legacy prefix of a legacy head", legacy("t1", 3), legacy("t1", 2), true},
          {"legacy prefix with other SQL", legacy("t1", 3), legacy("t1", 2, " "), false},
          {"legacy prefix with other parameters", legacy("t1", 3), other_params, false},
      },
      /*prefix=*/true);
}

}  // namespace
}  // namespace tessoradb::runtime::rebase
