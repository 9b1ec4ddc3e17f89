/*
 * Checks the registries that give C callers numeric handles for shared entries, and the state and
 * counting helpers used with them. A handle is taken by insert, resolved by lookup or
 * lookup_remembered, and ended by remove or by release, which first asks a decision passed in by
 * the caller. Each registry holds its own entries, but all draw numbers from one process-wide
 * counter, so the cases reason about exact values and gaps. An entry found by lookup is shared, so
 * it can outlive its handle; its Lifecycle then tells a late user that it was released.
 */
#include "app/abi/handle_registries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessoradb::app::abi {
namespace {

struct TestFields {
  int value = 0;
  std::uint64_t borrowers = 0;
  // As built, neither closed nor released, so a fresh entry counts as open and a case has to close
  // it before its release is accepted.
  Lifecycle lifecycle;
};
using TestEntry = GuardedEntry<TestFields>;

// The handle counter is shared by the whole process: each case puts back
// the value it found, so cases that move it (to 1, to exhaustion) leave the
// others, and handles still registered elsewhere, untouched. Every handle a
// case takes lives in its own registries, which are gone by then.
class ApplicationHandleRegistries : public ::testing::Test {
 protected:
  void TearDown() override { testing_hooks::set_next_handle(found_); }
  // Read when the fixture is built, before the case's body can move the counter. The last case
  // also uses it as the first handle it expects.
  const std::uint64_t found_ = testing_hooks::next_handle();
};

TEST_F(ApplicationHandleRegistries, HandlesOfEveryKindComeFromOneSequenceStartingAtOne) {
  // A fixed start lets the case name exact handles: 1, 2 and 3, one from each registry in turn.
  testing_hooks::set_next_handle(1);
  HandleRegistry<TestEntry> remotes(kRemoteHandles);
  HandleRegistry<TestEntry> databases(kDatabaseHandles);
  // An entry need not be a guarded one: rows are constant, so the registry can share them without
  // a lock of their own.
  HandleRegistry<const int> rows(kRowsHandles);
  EXPECT_EQ(remotes.insert(std::make_shared<TestEntry>()).value(), 1u);
  EXPECT_EQ(databases.insert(std::make_shared<TestEntry>()).value(), 2u);
  EXPECT_EQ(rows.insert(std::make_shared<const int>(7)).value(), 3u);

  // Another kind's handle is simply absent here.
  auto crossed = databases.lookup(1);
  // Handle 1 is live, but among the remotes. The databases know only 2, so the answer is the same
  // as for a released handle.
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message, "database handle is invalid or released");
  EXPECT_EQ(crossed.error().hint, "Pass a live handle and retry.");
  auto rows_crossed = rows.lookup(2);
  ASSERT_FALSE(rows_crossed);
  EXPECT_EQ(rows_crossed.error().message, "rows handle is invalid or released");
  EXPECT_EQ(rows_crossed.error().hint, "Pass a live rows handle and retry.");
  EXPECT_EQ(*rows.lookup(3).value(), 7);
}

// The message and hint come from the kind given to the registry, not from the entry type: both
// rows use TestEntry and still get different hints.
TEST_F(ApplicationHandleRegistries, HandleZeroIsRefusedBeforeAnyLookup) {
  struct Row {
    const HandleKind* kind;
    const char* message;
    const char* hint;
  };
  const Row rows[] = {
      {&kConnectionHandles, "connection handle must be nonzero", "Pass a live handle and retry."},
      {&kRowsHandles, "rows handle must be nonzero", "Pass a live rows handle and retry."},
  };
  for (const auto& row : rows) {
    // The registry is empty, so a plain search for 0 would end in "invalid or released". The
    // different message shows that zero is caught first.
    HandleRegistry<TestEntry> registry(*row.kind);
    auto found = registry.lookup(0);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, row.message);
    EXPECT_EQ(found.error().hint, row.hint);
    EXPECT_EQ(found.error().code, "invalid_argument");
    EXPECT_EQ(found.error().error_class, 0);
  }
}

// A release decides outside the registry lock, so a decision that escapes
// (contained at the interface's border) poisons nothing: the registry stays
// usable and the handle stays registered.
TEST_F(ApplicationHandleRegistries, AnEscapingReleaseDecisionLeavesTheRegistryUsable) {
  HandleRegistry<TestEntry> snapshots(kSnapshotHandles);
  HandleRegistry<TestEntry> remotes(kRemoteHandles);
  auto first = snapshots.insert(std::make_shared<TestEntry>()).value();

  // The exception passes straight through release, which neither swallows it nor removes the
  // handle.
  EXPECT_THROW((void)snapshots.release(
                   first, [](TestEntry&) -> Result<void> { throw std::runtime_error("escaped"); }),
               std::runtime_error);
  EXPECT_TRUE(snapshots.lookup(first));
  // Exactly first + 1: the failed release used up no number. An insert also needs the registry's
  // lock, so it would be refused if the exception had poisoned it.
  EXPECT_EQ(snapshots.insert(std::make_shared<TestEntry>()).value(), first + 1);
  EXPECT_EQ(remotes.insert(std::make_shared<TestEntry>()).value(), first + 2);
  // The same handle can be released on a second try, once a decision returns normally.
  EXPECT_TRUE(snapshots.release(first, [](TestEntry&) -> Result<void> { return {}; }));
  EXPECT_FALSE(snapshots.lookup(first));
}

TEST_F(ApplicationHandleRegistries, AnExhaustedCounterRefusesEveryKindAndStays) {
  HandleRegistry<TestEntry> transactions(kTransactionHandles);
  HandleRegistry<const int> lists(kStringListHandles);
  // Leaves exactly one handle, max - 1. Taking it moves the counter to max, which is never handed
  // out.
  testing_hooks::set_next_handle(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(transactions.insert(std::make_shared<TestEntry>()).value(),
            std::numeric_limits<std::uint64_t>::max() - 1);
  auto refused = transactions.insert(std::make_shared<TestEntry>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "transaction handle space is exhausted");
  EXPECT_EQ(refused.error().error_class, 3);
  // A registry that has never held anything is refused too, because the counter is shared. Only
  // the kind's name in the message differs.
  auto list = lists.insert(std::make_shared<const int>(1));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "string list handle space is exhausted");
  // Refused inserts leave the counter at its end. If it wrapped, it would give out 0, which every
  // lookup refuses, and then numbers that may still be in use.
  EXPECT_EQ(testing_hooks::next_handle(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ApplicationHandleRegistries, ReleaseRemovesOnlyWhatItsDecisionLetsGo) {
  HandleRegistry<TestEntry> databases(kDatabaseHandles);
  auto handle = databases.insert(std::make_shared<TestEntry>()).value();
  // The decision takes the entry's own lock, refuses while the entry is open and otherwise marks
  // it released. The mark is set before the handle goes, so whoever still holds the entry can see
  // it.
  auto decide = [](TestEntry& entry) -> Result<void> {
    auto fields = entry.lock("database");
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (!(*fields)->lifecycle.closed) {
      return std::unexpected(
          invalid_state("database must be closed and unborrowed before release",
                        "Close dependent operations and the Database, then retry."));
    }
    (*fields)->lifecycle.released = true;
    return {};
  };

  auto refused = databases.release(handle, decide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_state");

  // A call that looked the entry up before the release keeps it alive and
  // then sees it released.
  auto held = databases.lookup(handle).value();
  (*held->lock("database"))->lifecycle.closed = true;
  // The guard used to set closed was a temporary and ended with its statement, so decide finds the
  // lock free here.
  ASSERT_TRUE(databases.release(handle, decide));
  {
    auto fields = held->lock("database").value();
    // The entry is both closed and released by now, and the answer is "released": check_open looks
    // at that flag first, as reopening cannot help a caller whose handle is gone.
    auto state = check_open(fields->lifecycle, kDatabaseClosed);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "database is released");
    EXPECT_EQ(state.error().hint, "Pass a live handle and retry.");
  }

  // decide would accept this entry, which is closed, so the refusal can only come from the
  // registry no longer knowing the handle.
  auto again = databases.release(handle, decide);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "database handle is invalid or released");
  auto zero = databases.release(0, decide);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "database handle must be nonzero");
}

// A remembered lookup hands back the same entry a locked one would: its
// own handle again, another handle, after another handle's removal or
// release, and never an entry removed since (released by another thread).
TEST_F(ApplicationHandleRegistries, ARememberedLookupNeverOutlivesTheRemoval) {
  HandleRegistry<TestEntry> registry(kTransactionHandles);
  HandleRegistry<TestEntry>::Remembered last;
  const std::uint64_t first = registry.insert(std::make_shared<TestEntry>()).value();
  const std::uint64_t second = registry.insert(std::make_shared<TestEntry>()).value();
  const std::uint64_t third = registry.insert(std::make_shared<TestEntry>()).value();
  // Found by the plain lookup, as the entry to compare with. Holding it also keeps the entry alive
  // to the end, so the refusal after the removal cannot be due to the entry having been destroyed.
  const auto first_entry = registry.lookup(first).value();

  // The first call fills last and the second may be answered from it. Both must give the very same
  // entry, not an equal one.
  EXPECT_EQ(registry.lookup_remembered(first, last).value(), first_entry);
  EXPECT_EQ(registry.lookup_remembered(first, last).value(), first_entry);
  // Asking for another handle must not return what last holds from the call before, and going back
  // to first must work as well.
  EXPECT_EQ(registry.lookup_remembered(second, last).value(), registry.lookup(second).value());
  EXPECT_EQ(registry.lookup_remembered(first, last).value(), first_entry);
  // Removing an unrelated handle may make the remembered one stale, but the lookup must then find
  // the entry again instead of failing.
  ASSERT_TRUE(registry.remove(second));
  EXPECT_EQ(registry.lookup_remembered(first, last).value(), first_entry);
  ASSERT_TRUE(registry.release(third, [](TestEntry&) -> Result<void> { return {}; }));
  EXPECT_EQ(registry.lookup_remembered(first, last).value(), first_entry);
  // Zero is refused on this path too, even with an entry remembered.
  EXPECT_FALSE(registry.lookup_remembered(0, last));

  // Joining at once makes the removal complete before the next lookup, so the result does not
  // depend on timing.
  std::thread([&] { ASSERT_TRUE(registry.remove(first)); }).join();
  auto gone = registry.lookup_remembered(first, last);
  ASSERT_FALSE(gone);
  // Compared with the plain lookup's own message, so that a caller cannot tell the two paths
  // apart.
  EXPECT_EQ(gone.error().message, registry.lookup(first).error().message);
  // Nothing of the removed entry is kept for the next lookup.
  EXPECT_TRUE(last.remembers_nothing());
}

TEST_F(ApplicationHandleRegistries, StateChecksNameEachKindsClosedCode) {
  struct Row {
    const ClosedKind* kind;
    const char* message;
    const char* code;
    const char* hint;
  };
  const Row rows[] = {
      {&kRemoteClosed, "remote is closed", "remote_closed", "Open a new Remote and retry."},
      {&kDatabaseClosed, "database is closed", "database_closed",
       "Open the database again before using it."},
      {&kConnectionClosed, "connection is closed", "connection_closed",
       "Open another connection and retry."},
      {&kSnapshotClosed, "snapshot is closed", "snapshot_closed",
       "Open the revision again before querying it."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    // Closed but not released, in that order.
    Lifecycle closed{true, false};
    // Closed alone does not count as released: this check lets the entry through where check_open
    // refuses it, which is what allows a closed entry still to be released.
    EXPECT_TRUE(check_not_released(closed, row.kind->word));
    auto refused = check_open(closed, *row.kind);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, row.message);
    EXPECT_EQ(refused.error().code, row.code);
    EXPECT_EQ(refused.error().hint, row.hint);
    EXPECT_EQ(refused.error().error_class, 0);
  }
  EXPECT_TRUE(check_open(Lifecycle{}, kRemoteClosed));
}

TEST_F(ApplicationHandleRegistries, CountersNeverWrap) {
  std::uint64_t borrowers = std::numeric_limits<std::uint64_t>::max();
  // The limit is tested before adding, so the refused count stays at its maximum. Wrapping to 0
  // would make a borrowed entry look unborrowed.
  auto overflow = count_up(borrowers, remote_borrower_overflow);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "remote borrower count overflow");
  EXPECT_EQ(borrowers, std::numeric_limits<std::uint64_t>::max());

  std::uint64_t connections = 0;
  auto underflow = count_down(connections, database_connection_underflow);
  ASSERT_FALSE(underflow);
  EXPECT_EQ(underflow.error().message, "database connection count underflow");
  EXPECT_EQ(underflow.error().error_class, 3);
  EXPECT_EQ(connections, 0u);

  // One up and one down, 0 to 1 to 0: the refused count_down above did no harm to the counter.
  ASSERT_TRUE(count_up(connections, database_connection_overflow));
  ASSERT_TRUE(count_down(connections, database_connection_underflow));
  EXPECT_EQ(connections, 0u);
}

TEST_F(ApplicationHandleRegistries, ThreadsRegisteringAtOnceNeverShareAHandle) {
  HandleRegistry<const int> rows(kRowsHandles);
  HandleRegistry<TestEntry> remotes(kRemoteHandles);
  constexpr int kThreads = 6;
  constexpr int kEach = 500;
  // Sized before any thread starts, so each thread appends to its own inner vector and none needs
  // a lock.
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run; everything else is
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads use one registry and odd threads the other, three each, so the shared
        // counter is contended across registries and not only within one.
        auto handle = (t % 2 == 0) ? rows.insert(std::make_shared<const int>(t))
                                   : remotes.insert(std::make_shared<TestEntry>());
        // A refused insert is not reported here; it shows up later as a vector with fewer than 500
        // handles.
        if (handle) taken[t].push_back(*handle);
        if (t % 2 == 0 && handle) (void)rows.lookup(*handle);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> distinct;
  for (const auto& handles : taken) {
    EXPECT_EQ(handles.size(), static_cast<std::size_t>(kEach));
    distinct.insert(handles.begin(), handles.end());
  }
  ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  // One unbroken run: no value skipped, none taken twice.
  EXPECT_EQ(*distinct.begin(), found_);
  // 6 threads times 500 handles make 3000 distinct values. If the smallest is found_ and the
  // largest found_ + 2999, there is no room for a gap.
  EXPECT_EQ(*distinct.rbegin(), found_ + kThreads * kEach - 1);
}

}  // namespace
}  // namespace tessoradb::app::abi
