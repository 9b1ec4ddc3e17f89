// Rebases and resyncs driven through the stepwise exports: a fresh client
// follows the bucket, a losing client rebases with one transaction set
// aside, a staged rebase is recovered, and the calls that meet another
// thread's lease or another session's tokens are refused.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "interface/busy_database_owner.hpp"
#include "interface/lib/export_call_support.hpp"
#include "interface/sync_steps_fixture.hpp"

namespace tessoradb::interface {
namespace sync_steps_test {

// The details buffer of a rebase result, decoded.
struct RebaseDetails {
  // One transaction the rebase could not replay. The code is optional because the encoding carries
  // a presence byte beside it, so an absent code differs from a code of zero.
  struct Quarantined {
    std::uint64_t sequence = 0;
    std::optional<std::uint32_t> error_code;
    std::string error_name;
    std::string error_message;
    std::string transaction_id;
    std::vector<std::string> statements;
    std::size_t encoded_recipe = 0;  // bytes; "SVQ2" only
  };
  // Names the encoding. With "SVQ2" each quarantined record ends in an encoded recipe, with "SVQ1"
  // it does not, so the reader needs this before it reaches the records.
  std::string magic;
  std::vector<std::string> remote;
  std::vector<std::string> replayed;
  std::vector<Quarantined> quarantined;
  std::vector<std::string> pending;
};

// A cursor over the details bytes: big-endian numbers, and strings and lists that start with an
// eight-byte length or count. The first read past the end clears ok_, after which each read yields
// zero or an empty value, so a short buffer ends in a failed expectation instead of an overrun.
class DetailsReader {
 public:
  // Borrows the buffer's memory without copying it, so the buffer token must stay unreleased until
  // read() has returned.
  explicit DetailsReader(const TessoraDbRuntimeBufferV1& buffer)
      : bytes_(buffer.data, buffer.length) {}

  // Reads the fields strictly in their encoded order: magic, remote ids, replayed ids, quarantined
  // records, pending ids. Meant to be called once, since it leaves the cursor at the end. The
  // result owns copies and outlives the buffer.
  RebaseDetails read() {
    RebaseDetails details;
    details.magic = text(4);
    details.remote = strings();
    details.replayed = strings();
    // The ok_ test bounds the loop. Failed reads return at once without throwing, so a corrupt
    // count near 2^64 would otherwise spin and append empty records.
    for (auto count = u64(); count > 0 && ok_; --count) {
      RebaseDetails::Quarantined record;
      record.sequence = u64();
      // The flag byte and the four code bytes are both consumed even when the flag is 0. Skipping
      // the code in that case would shift every later field by four bytes.
      const auto flag = take(1);
      const auto code = static_cast<std::uint32_t>(number(4));
      if (!flag.empty() && flag[0] == 1) record.error_code = code;
      record.error_name = string();
      record.error_message = string();
      record.transaction_id = string();
      for (auto statements = u64(); statements > 0 && ok_; --statements) {
        record.statements.push_back(string());
        static_cast<void>(take(u64()));  // the stored parameters
      }
      // The recipe is consumed only to measure it and to keep the cursor aligned; this test does
      // not decode its bytes.
      if (details.magic == "SVQ2") record.encoded_recipe = take(u64()).size();
      details.quarantined.push_back(std::move(record));
    }
    details.pending = strings();
    // The two checks cover both directions: ok_ catches a buffer that is too short, the position
    // catches one with bytes left over.
    EXPECT_TRUE(ok_) << "details end early";
    EXPECT_EQ(position_, bytes_.size()) << "bytes follow the details";
    return details;
  }

 private:
  // Compares the length with what remains, not position_ + length with the size, because a huge
  // encoded length could wrap that sum. position_ never exceeds the size, so the subtraction
  // cannot underflow.
  std::span<const std::uint8_t> take(std::uint64_t length) {
    if (!ok_ || length > bytes_.size() - position_) {
      ok_ = false;
      return {};
    }
    auto part = bytes_.subspan(position_, length);
    position_ += length;
    return part;
  }
  // Most significant byte first: the bytes 00 00 01 02 give 1 * 256 + 2 = 258. A failed take
  // yields no bytes and therefore 0.
  std::uint64_t number(std::size_t width) {
    std::uint64_t value = 0;
    for (auto byte : take(width)) value = (value << 8) | byte;
    return value;
  }
  std::uint64_t u64() { return number(8); }
  std::string text(std::uint64_t length) {
    auto part = take(length);
    return std::string(part.begin(), part.end());
  }
  std::string string() { return text(u64()); }
  std::vector<std::string> strings() {
    std::vector<std::string> values;
    for (auto count = u64(); count > 0 && ok_; --count) values.push_back(string());
    return values;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  // Once false it stays false, so one check at the end of read() covers every earlier step.
  bool ok_ = true;
};

// Takes the array by reference so that only a 32-byte field compiles. Each byte becomes two
// lowercase digits, 0xAB giving "ab", so a digest is always 64 characters and a failed comparison
// prints readably.
std::string hex_of(const std::uint8_t (&digest)[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

class SyncRebase : public SyncSteps {
 protected:
  // Prepares, publishes and applies everything pending on `session`.
  TessoraDbRuntimeSyncOutcomeV1 publish_all(std::uint64_t session) {
    const auto prepared = prepare(session);
    EXPECT_NE(prepared, 0u);
    // Kind 1 is a published outcome. A caller that expects to lose the race has to call prepare
    // and publish itself, as the conflict test does.
    auto outcome = publish(prepared);
    EXPECT_EQ(outcome.kind, 1u);
    std::uint32_t applied = 0;
    EXPECT_EQ(tessoradb_runtime_session_apply_sync_v1(session, outcome.outcome, &applied, &error_),
              0)
        << message_of(error_);
    EXPECT_EQ(applied, 1u);
    return outcome;
  }

  // Pulls the bucket's head and stages a rebase onto it. The session's rows change only when the
  // returned token is passed to apply, and applying does not release the token.
  std::uint64_t resync(std::uint64_t session) {
    std::uint64_t rebase = 0;
    EXPECT_EQ(tessoradb_runtime_session_prepare_resync_v1(session, exchange_, &rebase, &error_), 0)
        << message_of(error_);
    EXPECT_NE(rebase, 0u);
    return rebase;
  }

  // Applies the rebase, checks that the record's counts are the details'
  // and releases the details buffer.
  std::pair<TessoraDbRuntimeRebaseResultV1, RebaseDetails> apply(std::uint64_t session,
                                                                 std::uint64_t rebase) {
    TessoraDbRuntimeRebaseResultV1 result;
    tessoradb_runtime_rebase_result_init_v1(&result);
    EXPECT_EQ(tessoradb_runtime_session_apply_rebase_v1(session, rebase, &result, sizeof(result),
                                                        &error_),
              0)
        << message_of(error_);
    EXPECT_NE(result.details.token, 0u);
    // Decode first, release second: the reader looks straight into the buffer that the token owns.
    auto details = DetailsReader(result.details).read();
    EXPECT_EQ(tessoradb_runtime_buffer_release_v1(result.details.token, nullptr), 0);
    EXPECT_EQ(result.remote_transaction_count, details.remote.size());
    EXPECT_EQ(result.replayed_transaction_count, details.replayed.size());
    EXPECT_EQ(result.quarantined_count, details.quarantined.size());
    EXPECT_EQ(result.extra_transaction_count, details.pending.size());
    return {result, details};
  }

  std::size_t row_count(std::uint64_t session) {
    return query(session, "SELECT x FROM t").rows.size();
  }

  // Reads the status under the session's auto-sync mutex and returns a copy, so the caller holds
  // neither the lock nor a reference into the scheduler.
  runtime::AutoSyncStatus scheduler_of(std::uint64_t session) {
    auto entry = lookup_session(session);
    EXPECT_TRUE(entry.has_value());
    auto guard = (*entry)->auto_sync_mutex.lock();
    return (*entry)->scheduler.status();
  }
};

TEST_F(SyncRebase, AFreshClientFollowsAndALosingClientRebasesWithOneTransactionSetAside) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  execute(a, "INSERT INTO t VALUES (1, 'a-one')");
  const auto first = publish_all(a);

  // B has nothing of its own: the resync installs A's revision.
  const auto [followed, followed_details] = apply(b, resync(b));
  EXPECT_EQ(hex_of(followed.revision), hex_of(first.revision));
  EXPECT_EQ(followed.quarantined_count, 0u);
  EXPECT_EQ(followed_details.magic, "SVQ1");
  EXPECT_EQ(row_count(b), 1u);

  execute(a, "INSERT INTO t VALUES (2, 'a-two')");
  const auto second = publish_all(a);
  execute(b, "INSERT INTO t VALUES (2, 'b-two')");  // A's key again
  execute(b, "INSERT INTO t VALUES (3, 'b-three')");
  // B's pending inserts still build on A's first revision while the bucket already holds the
  // second, so publishing them must come back as a conflict.
  const auto prepared = prepare(b);
  const auto lost = publish(prepared);
  ASSERT_EQ(lost.kind, 2u);
  EXPECT_EQ(hex_of(lost.remote_revision), hex_of(second.revision));
  // A conflict published nothing, so its own revision stays zero; the winning head is reported in
  // remote_revision instead.
  EXPECT_EQ(hex_of(lost.revision), std::string(64, '0'));
  // The reason text is a buffer with its own token, separate from the outcome token, which the
  // rebase preparation below still needs.
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(lost.reason.token, nullptr), 0);
  EXPECT_EQ(scheduler_of(b).state, runtime::AutoSyncState::Conflict);

  std::uint64_t rebase = 0;
  // Needs both tokens: the prepared sync that lost and the conflict outcome it produced.
  ASSERT_EQ(tessoradb_runtime_session_prepare_rebase_v1(b, exchange_, prepared, lost.outcome,
                                                        &rebase, &error_),
            0)
      << message_of(error_);
  const auto [rebased, details] = apply(b, rebase);
  // The rebased revision is A's head, not a new one. B's replayed insert is again a local pending
  // change until B publishes it.
  EXPECT_EQ(hex_of(rebased.revision), hex_of(second.revision));
  EXPECT_TRUE(details.remote.empty());  // none of B's commits reached the bucket
  // Key 3 is free on A's head, so 'b-three' replays. Key 2 is taken by 'a-two', so 'b-two' is set
  // aside without stopping the transaction after it.
  EXPECT_EQ(details.replayed.size(), 1u);
  ASSERT_EQ(details.quarantined.size(), 1u);
  const auto& set_aside = details.quarantined.front();
  EXPECT_EQ(set_aside.statements, std::vector<std::string>{"INSERT INTO t VALUES (2, 'b-two')"});
  // The extended code is kept, not just the primary one: 1555 = 19 + 6 * 256, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(set_aside.error_code, 1555u);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_FALSE(set_aside.transaction_id.empty());
  // Accepts either encoding, but an encoded recipe must be present exactly when the magic says so.
  EXPECT_EQ(details.magic == "SVQ2", set_aside.encoded_recipe > 0);
  EXPECT_NE(scheduler_of(b).state, runtime::AutoSyncState::Conflict);
  EXPECT_FALSE(scheduler_of(b).conflict_reason.has_value());

  // B publishes on top of A; A follows and both read the same rows.
  const auto on_top = publish_all(b);
  EXPECT_EQ(hex_of(on_top.base_revision), hex_of(second.revision));
  static_cast<void>(apply(a, resync(a)));
  // Keys 1, 2 and 3: A's two rows plus 'b-three'. The 'b-two' row is absent on both sides because
  // it was quarantined.
  EXPECT_EQ(row_count(a), 3u);
  EXPECT_EQ(row_count(b), 3u);
  std::uint64_t cleared = 0;
  EXPECT_EQ(tessoradb_runtime_session_clear_quarantines_v1(b, &cleared, &error_), 0);
  // The quarantined transaction outlives the apply and the later publication; it goes only when it
  // is cleared explicitly.
  EXPECT_EQ(cleared, 1u);
  for (auto token : {rebase}) EXPECT_EQ(tessoradb_runtime_rebase_release_v1(token, &error_), 0);
  EXPECT_EQ(tessoradb_runtime_outcome_release_v1(lost.outcome, &error_), 0);
  EXPECT_EQ(tessoradb_runtime_prepared_release_v1(prepared, &error_), 0);
}

// A resync's preparation writes the branch's inbox and staged state with the
// session's database owner held up (as a slow store write and flush holds
// it): a read on a connection of the session is admitted and answered
// meanwhile, while a commit waits for the step and is replayed onto the
// pulled head.
TEST_F(SyncRebase, ReadsAreAnsweredWhileAResyncPreparationStepIsHeld) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  execute(a, "INSERT INTO t VALUES (1, 'a-one')");
  static_cast<void>(publish_all(a));
  static_cast<void>(apply(b, resync(b)));
  execute(a, "INSERT INTO t VALUES (2, 'a-two')");
  const auto second = publish_all(a);

  const std::uint64_t reader = writers_.at(b);
  // Runs on other threads, so it uses its own error record instead of the fixture's shared error_.
  // Returns the number of rows, which is 0 for an insert, or -1 when the call fails.
  auto on_reader = [reader](const std::string& sql) -> std::int32_t {
    const auto text = export_calls::view(sql);
    const auto none = export_calls::view("");
    TessoraDbRuntimeBufferV1 rows{};
    export_calls::Error error;
    const std::int32_t code =
        tessoradb_runtime_connection_execute_v1(reader, &text, &none, &rows, &error.record);
    EXPECT_EQ(code, 0) << sql << ": " << error.message();
    return code == 0 ? static_cast<std::int32_t>(export_calls::take_rows(rows).rows.size()) : -1;
  };
  ASSERT_EQ(on_reader("SELECT x FROM t"), 1);

  // Set up before the preparation starts so that the preparation's step is the one that gets held.
  held_steps::BusyDatabaseOwner busy(b);
  std::int32_t prepared = -1;
  std::uint64_t rebase = 0;
  // A separate record, because the preparation writes it from its own thread while this thread
  // carries on.
  TessoraDbRuntimeErrorV1 prepare_error;
  tessoradb_runtime_error_init_v1(&prepare_error);
  std::thread preparing([&] {
    prepared = tessoradb_runtime_session_prepare_resync_v1(b, exchange_, &rebase, &prepare_error);
  });
  // The read and the commit must start only after the step is held; started earlier they could
  // finish before it and prove nothing.
  busy.wait_for_barrier();
  // Run asynchronously so that a read which does block shows up as a timeout instead of hanging
  // the test before busy.release().
  auto read = std::async(std::launch::async, [&] { return on_reader("SELECT x FROM t"); });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the read waited for the preparation's step";
  auto commit = std::async(std::launch::async,
                           [&] { return on_reader("INSERT INTO t VALUES (3, 'b-three')"); });
  // The commit is expected to be blocked, so a slow machine cannot fail this check: being late
  // also counts as a timeout. The short wait only limits how long a wrongly admitted commit has to
  // show itself.
  EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the commit went past the preparation's step";
  // Must come before the join and the two get() calls, since the preparation and the commit cannot
  // finish while the step is held.
  busy.release();
  preparing.join();
  ASSERT_EQ(prepared, 0) << message_of(prepare_error);
  // One row, although A's second row was already being pulled: preparing does not change what B's
  // connections see, only applying does.
  EXPECT_EQ(read.get(), 1);
  EXPECT_EQ(commit.get(), 0);

  const auto [followed, details] = apply(b, rebase);
  EXPECT_EQ(hex_of(followed.revision), hex_of(second.revision));
  // The 'b-three' commit landed after the preparation, yet the apply picks it up and replays it,
  // giving keys 1, 2 and 3 below.
  EXPECT_EQ(details.replayed.size(), 1u);
  EXPECT_TRUE(details.quarantined.empty());
  EXPECT_EQ(row_count(b), 3u);
  EXPECT_EQ(tessoradb_runtime_rebase_release_v1(rebase, &error_), 0);
}

TEST_F(SyncRebase, AStagedRebaseIsRecoveredAndAReleasedOneStillFinishesItsApply) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  // Starts nonzero so that the 0 below proves the call wrote its output.
  std::uint64_t recovered = 7;
  ASSERT_EQ(tessoradb_runtime_session_recover_prepared_rebase_v1(b, &recovered, &error_), 0);
  EXPECT_EQ(recovered, 0u);  // nothing staged

  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  const auto published = publish_all(a);
  // Dropping the token leaves the rebase staged in the branch.
  EXPECT_EQ(tessoradb_runtime_rebase_release_v1(resync(b), &error_), 0);
  ASSERT_EQ(tessoradb_runtime_session_recover_prepared_rebase_v1(b, &recovered, &error_), 0)
      << message_of(error_);
  ASSERT_NE(recovered, 0u);

  // Released while its apply runs: the apply keeps its own reference.
  static std::uint64_t released_during_apply;
  // The hook lambda captures nothing, so it reaches the token through a static. The value is
  // assigned separately because a static initializer would run only on the first pass through the
  // test.
  released_during_apply = recovered;
  // Runs inside the apply call, after its durable step. The release passes no error record because
  // error_ already belongs to the apply in progress.
  testing_hooks::set_after_durable_apply(
      [] { EXPECT_EQ(tessoradb_runtime_rebase_release_v1(released_during_apply, nullptr), 0); });
  const auto [result, details] = apply(b, recovered);
  // The hook is global state and would otherwise fire in the applies of later tests too.
  testing_hooks::set_after_durable_apply(nullptr);
  EXPECT_EQ(hex_of(result.revision), hex_of(published.revision));
  EXPECT_EQ(row_count(b), 0u);  // the table is there, empty
  // The hook's release already unregistered the token, even though the apply went on to finish
  // with it.
  expect_misuse(tessoradb_runtime_rebase_release_v1(recovered, &error_),
                "prepared-rebase token is invalid or released");
}

TEST_F(SyncRebase, TokensOfAnotherSessionOrKindAndBadOutputsAreRefused) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  std::uint64_t rebase = 5;
  // Nothing has been published yet, so there is no head to resync to. The 5 set above must be
  // overwritten with 0 when the call fails.
  EXPECT_EQ(tessoradb_runtime_session_prepare_resync_v1(b, exchange_, &rebase, &error_), 13);
  EXPECT_EQ(message_of(error_), "remote history has no retained head for resync");
  EXPECT_EQ(rebase, 0u);

  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  const auto a_prepared = prepare(a);
  const auto a_published = publish(a_prepared);
  const auto b_rebase = resync(b);
  static_cast<void>(apply(b, b_rebase));  // applied, it stays registered
  execute(b, "INSERT INTO t VALUES (1)");
  const auto b_prepared = prepare(b);

  struct Row {
    const char* name;
    std::uint64_t session, prepared, outcome;
    const char* text;
  };
  // Each row breaks one rule and expects its own message. In the first row both tokens are foreign
  // and the prepared sync is the one named, so its owner is checked before the outcome's. The
  // published outcome passes the owner checks and fails only on its kind.
  const Row rows[] = {
      {"another session's prepared sync", b, a_prepared, a_published.outcome,
       "prepared sync belongs to another session handle"},
      {"another session's outcome", b, b_prepared, a_published.outcome,
       "sync outcome belongs to another session handle"},
      {"a published outcome", a, a_prepared, a_published.outcome,
       "rebase preparation requires a conflict outcome"},
      {"an outcome token as the prepared sync", a, a_published.outcome, a_published.outcome,
       "prepared-sync token is invalid or released"},
      {"a prepared token as the outcome", a, a_prepared, a_prepared,
       "sync-outcome token is invalid or released"},
      {"a zero outcome", a, a_prepared, 0, "sync-outcome token must be nonzero"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for every row, so a 0 left by the previous refusal cannot pass for this one.
    rebase = 5;
    expect_misuse(tessoradb_runtime_session_prepare_rebase_v1(row.session, exchange_, row.prepared,
                                                              row.outcome, &rebase, &error_),
                  row.text);
    EXPECT_EQ(rebase, 0u);
  }
  // The refusals left both tokens registered.
  TDB_ASSERT_OK(lookup_prepared(a_prepared));
  TDB_ASSERT_OK(lookup_outcome(a_published.outcome));

  expect_misuse(tessoradb_runtime_session_prepare_rebase_v1(a, exchange_, a_prepared,
                                                            a_published.outcome, nullptr, &error_),
                "prepared-rebase output is null");
  expect_misuse(tessoradb_runtime_session_prepare_resync_v1(a, exchange_, nullptr, &error_),
                "prepared-rebase output is null");
  expect_misuse(tessoradb_runtime_session_recover_prepared_rebase_v1(a, nullptr, &error_),
                "prepared-rebase output is null");

  // A size of 96 is refused before anything is written; a zero token after
  // the header and zeros are.
  TessoraDbRuntimeRebaseResultV1 result;
  // A recognizable fill makes it visible whether a refused call touched the record.
  std::memset(&result, 0xAB, sizeof(result));
  expect_misuse(tessoradb_runtime_session_apply_rebase_v1(b, b_rebase, &result, 96, &error_),
                "rebase-result output has the wrong structure size");
  EXPECT_EQ(result.size, 0xABABABABu);
  expect_misuse(tessoradb_runtime_session_apply_rebase_v1(b, 0, &result, sizeof(result), &error_),
                "prepared-rebase token must be nonzero");
  TessoraDbRuntimeRebaseResultV1 empty;
  tessoradb_runtime_rebase_result_init_v1(&empty);
  // Compares every byte, padding included, so any 0xAB left from the fill would fail here.
  EXPECT_EQ(std::memcmp(&result, &empty, sizeof(result)), 0);
  expect_misuse(tessoradb_runtime_session_apply_rebase_v1(b, b_rebase, nullptr, 104, &error_),
                "rebase-result output is null");
  // Another session's rebase is refused before the session handle is read.
  expect_misuse(
      tessoradb_runtime_session_apply_rebase_v1(0, b_rebase, &result, sizeof(result), &error_),
      "prepared rebase belongs to another session handle");
  expect_misuse(tessoradb_runtime_session_apply_rebase_v1(b, b_prepared, &result, sizeof(result),
                                                          &error_),
                "prepared-rebase token is invalid or released");

  // A closed exchange prepares nothing.
  std::uint64_t closed = 0;
  {
    // A second handle on the same bucket directory, so that closing it leaves the fixture's
    // exchange_ usable. The view points into root, which must live until the open call returns.
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    const std::string root = (scratch_ / "bucket").string();
    TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
    ASSERT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &closed, nullptr), 0);
    ASSERT_EQ(tessoradb_runtime_exchange_close_v1(closed, nullptr), 0);
  }
  expect_misuse(tessoradb_runtime_session_prepare_resync_v1(b, closed, &rebase, &error_),
                "exchange handle is closed");
  // Closing does not unregister the handle, which is why the refusal above says closed and not
  // invalid. The release is a separate step.
  EXPECT_EQ(tessoradb_runtime_exchange_release_v1(closed, nullptr), 0);

  EXPECT_EQ(tessoradb_runtime_rebase_release_v1(b_rebase, &error_), 0);
  expect_misuse(tessoradb_runtime_rebase_release_v1(b_rebase, &error_),
                "prepared-rebase token is invalid or released");
}

// Another thread's lease stands in for a rebase preparation in progress.
TEST_F(SyncRebase, AnotherThreadsLeaseMakesStepsBusyAndClearQuarantinesWait) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  publish_all(a);
  const auto b_rebase = resync(b);
  static_cast<void>(apply(b, b_rebase));
  execute(b, "INSERT INTO t VALUES (1)");
  // Left unapplied so that the "apply sync" row below has a real outcome and can be refused only
  // because of the lease.
  const auto b_published = publish(prepare(b));  // not applied yet
  ASSERT_EQ(b_published.kind, 1u);

  std::mutex mutex;
  std::condition_variable changed;
  bool leased = false, done = false;
  // The lease lives as long as this thread's function. Waiting on the condition gives up the mutex
  // but not the lease, and at the end the lock, declared later, is destroyed before the lease.
  std::thread holder([&] {
    auto lease = lease_session(b);
    ASSERT_TRUE(lease.has_value()) << lease.error().debug_string();
    std::unique_lock lock(mutex);
    leased = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    // The steps below must not run until the lease is really held, or they would succeed.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return leased; });
  }

  std::uint64_t token = 3;
  std::uint32_t applied = 3;
  TessoraDbRuntimeRebaseResultV1 result;
  struct Row {
    const char* name;
    std::function<std::int32_t()> call;
  };
  // Every argument is valid for session B, so the lease is the only possible ground for refusal.
  const Row rows[] = {
      {"prepare sync",
       [&] { return tessoradb_runtime_session_prepare_sync_v1(b, ~0ull, &token, &error_); }},
      {"apply sync",
       [&] {
         return tessoradb_runtime_session_apply_sync_v1(b, b_published.outcome, &applied, &error_);
       }},
      {"apply rebase",
       [&] {
         return tessoradb_runtime_session_apply_rebase_v1(b, b_rebase, &result, sizeof(result),
                                                          &error_);
       }},
      {"recover", [&] { return tessoradb_runtime_session_recover_prepared_rebase_v1(b, &token, &error_); }},
      {"prepare resync",
       [&] { return tessoradb_runtime_session_prepare_resync_v1(b, exchange_, &token, &error_); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), 20);
    // 5 is SQLITE_BUSY, so a host can treat the refusal like any other busy database and try
    // again.
    EXPECT_EQ(error_.sqlite_primary_code, 5);
    EXPECT_EQ(error_.sqlite_extended_code, 5);
    EXPECT_EQ(message_of(error_), "session handle has an active local operation");
  }
  // Three of the calls share this output, which started at 3: none of the refusals left a token
  // behind.
  EXPECT_EQ(token, 0u);

  // Unlike the steps above, clearing waits for the lease, so it needs a thread of its own. The -1
  // stands until the call returns.
  std::uint64_t cleared = 9;
  std::int32_t clear_code = -1;
  std::thread clearer([&] {
    TessoraDbRuntimeErrorV1 error;
    clear_code = tessoradb_runtime_session_clear_quarantines_v1(b, &cleared, &error);
  });
  while (testing_hooks::slot_counters(b).waiters == 0) std::this_thread::yield();
  // The loop above ends once the slot counts a waiter, and the lease is still held, so the call
  // cannot have returned yet.
  EXPECT_EQ(clear_code, -1) << "clear quarantines did not wait for the lease";
  {
    // Set under the mutex so the holder cannot miss the change between testing done and going to
    // sleep.
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  holder.join();
  clearer.join();
  EXPECT_EQ(clear_code, 0);
  // B had no commits of its own when it resynced, so nothing was ever quarantined.
  EXPECT_EQ(cleared, 0u);
  EXPECT_EQ(tessoradb_runtime_rebase_release_v1(b_rebase, &error_), 0);
}

// Globals, because the hook lambda captures nothing.
std::uint64_t released_session = 0;
// Keeps the session object alive once the hook has removed it from the registry, so the test can
// still close its runtime.
std::shared_ptr<AbiSession> kept_session;

TEST_F(SyncRebase, ASessionReleasedAfterTheRebaseStillGetsItsResultAndDetails) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  execute(a, "INSERT INTO t VALUES (1)");
  const auto published = publish_all(a);
  const auto rebase = resync(b);
  released_session = b;
  kept_session = *lookup_session(b);
  // Removes B between the durable apply and the building of the result, so the call has to finish
  // through the reference it already holds.
  testing_hooks::set_after_durable_apply(
      [] { static_cast<void>(sessions().remove(released_session)); });
  TessoraDbRuntimeRebaseResultV1 result;
  tessoradb_runtime_rebase_result_init_v1(&result);
  const auto code =
      tessoradb_runtime_session_apply_rebase_v1(b, rebase, &result, sizeof(result), &error_);
  // Cleared before the assertion, which could leave the test early and let the hook remove a
  // session in a later one.
  testing_hooks::set_after_durable_apply(nullptr);
  ASSERT_EQ(code, 0) << message_of(error_);
  EXPECT_EQ(hex_of(result.revision), hex_of(published.revision));
  ASSERT_NE(result.details.token, 0u);
  const auto details = DetailsReader(result.details).read();
  EXPECT_EQ(details.remote.size(), result.remote_transaction_count);
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(result.details.token, nullptr), 0);
  EXPECT_EQ(tessoradb_runtime_rebase_release_v1(rebase, &error_), 0);

  // The registry no longer has B: close it through the reference kept.
  static_cast<void>(close_connection(writers_.at(b)));
  // The connection is closed first, then the runtime, and only then is the last kept reference
  // dropped.
  static_cast<void>(kept_session->slot.runtime->close());
  kept_session.reset();
  // The handle no longer resolves, so it is taken off the fixture's list of open sessions.
  std::erase(sessions_, b);
}

}  // namespace sync_steps_test
}  // namespace tessoradb::interface
