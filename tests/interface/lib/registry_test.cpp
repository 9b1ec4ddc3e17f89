/*
 * Tests the registries that hand out numeric tokens for shared entries. An insert takes the next
 * number from one counter used by the whole process, buffers included; a lookup returns shared
 * ownership, and a removal unlists the entry without destroying it under callers that still hold
 * it. The tests take tokens through their unregistered, live and released states, run the counter
 * dry, and race lookups against removals. The last two compare a lookup that remembers its
 * previous answer with the rules of the locked one.
 */
#include "interface/lib/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interface/lib/buffers.hpp"
#include "interface/lib/resource_tokens.hpp"

namespace tessoradb::interface {
namespace registry_test {

using runtime::ErrorKind;

// An entry that notices use after it was destroyed.
struct Probe {
  explicit Probe(std::uint64_t initial) : value(initial) {}
  // Runs when the last shared pointer goes away, so a holder that reads false has met an entry
  // destroyed too early.
  ~Probe() { alive = false; }
  std::uint64_t value;
  // Atomic because several reader threads may look at it at the same time as an owner elsewhere is
  // letting go.
  std::atomic<bool> alive{true};
};

// The handle kinds that a Registry can be built for in the exhaustion test. Buffers are not
// listed, as they are allocated through their own functions and checked separately.
const std::vector<const RegistryKind*>& handle_kinds() {
  static const std::vector<const RegistryKind*> kinds = {
      &registry_kinds::kSessions,      &registry_kinds::kConnections, &registry_kinds::kExchanges,
      &registry_kinds::kPrepared,      &registry_kinds::kOutcomes,    &registry_kinds::kRebases,
      &registry_kinds::kSyncOperations};
  return kinds;
}

// Without this, the exhaustion test would leave the counter at its maximum and later inserts in a
// whole-program run would be refused.
class CounterRestorer {
 public:
  CounterRestorer() : saved_(testing_hooks::next_resource_token()) {}
  ~CounterRestorer() { testing_hooks::set_next_resource_token(saved_); }

 private:
  std::uint64_t saved_;
};

TEST(HandleRegistry, FirstTokenOfAFreshProcessIsOne) {
  // CTest runs each case in a process of its own; a whole-program run has
  // already used the counter.
  if (testing_hooks::next_resource_token() != 1) GTEST_SKIP() << "counter already used";
  auto buffer = allocate_text_buffer("first");
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ(buffer->token, 1u);
  Registry<Probe> sessions(registry_kinds::kSessions);
  auto session = sessions.insert(std::make_shared<Probe>(1));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, 2u);  // shared with buffers: the next number, not 1
  EXPECT_TRUE(release_buffer(buffer->token).has_value());
}

TEST(HandleRegistry, EveryKindRefusesZeroUnregisteredAndReleasedTokens) {
  // For each kind, the first text answers token 0 and the second answers a token that is not
  // registered, whether it belongs to another kind or was already removed. Some kinds say handle
  // and others say token, so the texts are spelled out in full.
  const std::vector<std::pair<const RegistryKind*, std::vector<std::string>>> expected = {
      {&registry_kinds::kSessions,
       {"session handle must be nonzero", "session handle is invalid or released"}},
      {&registry_kinds::kConnections,
       {"connection handle must be nonzero", "connection handle is invalid or released"}},
      {&registry_kinds::kExchanges,
       {"exchange handle must be nonzero", "exchange handle is invalid or released"}},
      {&registry_kinds::kPrepared,
       {"prepared-sync token must be nonzero", "prepared-sync token is invalid or released"}},
      {&registry_kinds::kOutcomes,
       {"sync-outcome token must be nonzero", "sync-outcome token is invalid or released"}},
      {&registry_kinds::kRebases,
       {"prepared-rebase token must be nonzero", "prepared-rebase token is invalid or released"}},
      {&registry_kinds::kSyncOperations,
       {"sync-operation handle must be nonzero", "sync-operation handle is invalid or released"}},
  };
  for (const auto& [kind, texts] : expected) {
    SCOPED_TRACE(std::string(kind->word));
    Registry<Probe> registry(*kind);

    auto zero = registry.lookup(0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(zero.error().message(), texts[0]);

    auto token = registry.insert(std::make_shared<Probe>(42));
    ASSERT_TRUE(token.has_value());
    EXPECT_NE(*token, 0u);
    // Kept until the end of the iteration: this shared pointer is what must keep the entry usable
    // after the removal below.
    auto found = registry.lookup(*token);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->value, 42u);

    // A token of another kind (here a buffer's) is unregistered here.
    auto buffer = allocate_text_buffer("x");
    ASSERT_TRUE(buffer.has_value());
    auto foreign = registry.lookup(buffer->token);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().message(), texts[1]);
    EXPECT_TRUE(release_buffer(buffer->token).has_value());

    auto removed = registry.remove(*token);
    ASSERT_TRUE(removed.has_value());
    // The caller that looked it up still holds a usable entry.
    EXPECT_TRUE((*found)->alive);
    EXPECT_EQ((*found)->value, 42u);
    // Runs a lookup and then a second removal on the released token; both must refuse with the
    // same text, so removing twice is an error and not a silent success.
    for (auto after : {registry.lookup(*token), registry.remove(*token)}) {
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(after.error().message(), texts[1]);
    }
  }
}

TEST(HandleRegistry, AnExhaustedCounterRefusesEveryKindAndStaysExhausted) {
  CounterRestorer restore;
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  // Leaves exactly one token to give, 2^64 - 2. After it the counter stands at 2^64 - 1, which is
  // never issued.
  testing_hooks::set_next_resource_token(kLast - 1);
  Registry<Probe> sessions(registry_kinds::kSessions);
  // The last token ever handed out is 2^64 - 2.
  auto last = sessions.insert(std::make_shared<Probe>(1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, kLast - 1);

  for (const auto* kind : handle_kinds()) {
    SCOPED_TRACE(std::string(kind->word));
    Registry<Probe> registry(*kind);
    auto probe = std::make_shared<Probe>(7);
    // Watches the probe without owning it. As insert receives the only shared pointer, an expired
    // watch shows that the refused registry kept no copy.
    std::weak_ptr<Probe> watch = probe;
    auto refused = registry.insert(std::move(probe));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(refused.error().message(), std::string(kind->word) + " token space is exhausted");
    EXPECT_TRUE(watch.expired());  // the value was dropped
    // The counter must not advance on a refusal. One more step would wrap it to 0, the reserved
    // token, and then to numbers that live entries may still use.
    EXPECT_EQ(testing_hooks::next_resource_token(), kLast);
  }
  auto buffer = allocate_text_buffer("bytes");
  ASSERT_FALSE(buffer.has_value());
  EXPECT_EQ(buffer.error().message(), "buffer token space is exhausted");
  // An empty buffer needs no token.
  auto empty = allocate_buffer({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->token, 0u);
  EXPECT_EQ(testing_hooks::next_resource_token(), kLast);
}

TEST(HandleRegistry, LookupsRacingAReleaseSeeNothingOrAUsableEntry) {
  Registry<Probe> registry(registry_kinds::kExchanges);
  // A race may not show in one try, so each round uses a fresh entry and three readers with 20
  // lookups each: 12,000 lookups in all.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto token = registry.insert(std::make_shared<Probe>(round));
    ASSERT_TRUE(token.has_value());
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader) {
      // Capturing the round's locals by reference is sound because the readers are joined before
      // the round ends.
      readers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int attempt = 0; attempt < 20; ++attempt) {
          auto found = registry.lookup(*token);
          if (!found) {
            // A refusal is a legitimate outcome of the race, but only with this text; another
            // error would mean that the reader saw a half-removed state.
            if (found.error().message() != "exchange handle is invalid or released") ++bad;
            continue;
          }
          // Gives the remover a chance to drop its reference between the lookup and the check, the
          // moment at which a badly owned entry would vanish.
          std::this_thread::yield();
          if (!(*found)->alive || (*found)->value != static_cast<std::uint64_t>(round)) ++bad;
        }
      });
    }
    go = true;
    auto removed = registry.remove(*token);
    EXPECT_TRUE(removed.has_value());
    // Drops the reference that remove handed back. If it stayed until the end of the round, this
    // thread would keep the entry alive and hide an ownership mistake in lookup.
    removed->reset();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

// The lock-free reuse must refuse whatever a locked lookup refuses: its own
// token once removed (even while a caller still holds the entry) and any
// token once the registry lock is poisoned; other removals only send it back
// to the lock.
TEST(HandleRegistry, ARememberedLookupRefusesWhatALockedLookupRefuses) {
  Registry<Probe> registry(registry_kinds::kSessions);
  // The memory belongs to the caller and is passed to each lookup. It starts empty, so the first
  // successful lookup has to fill it.
  Registry<Probe>::Remembered remembered;
  auto kept = registry.insert(std::make_shared<Probe>(1));
  auto other = registry.insert(std::make_shared<Probe>(2));
  ASSERT_TRUE(kept.has_value() && other.has_value());

  auto zero = registry.lookup_remembered(0, remembered);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "session handle must be nonzero");

  // The first call fills the memory and the second can be answered from it; both must yield the
  // same object.
  auto first = registry.lookup_remembered(*kept, remembered);
  auto again = registry.lookup_remembered(*kept, remembered);
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->get(), again->get());
  // Another token answers its own entry, and the memory moves to it.
  auto second = registry.lookup_remembered(*other, remembered);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->value, 2u);
  // Moves the memory back to kept, so that the next step removes a token other than the remembered
  // one.
  ASSERT_TRUE(registry.lookup_remembered(*kept, remembered).has_value());

  ASSERT_TRUE(registry.remove(*other).has_value());
  auto after_other = registry.lookup_remembered(*kept, remembered);
  ASSERT_TRUE(after_other.has_value());
  EXPECT_EQ(after_other->get(), first->get());

  ASSERT_TRUE(registry.remove(*kept).has_value());
  // The entry is still alive through first, so being alive does not prove being registered. The
  // remembered lookup has to notice the removal itself.
  ASSERT_TRUE((*first)->alive);
  auto released = registry.lookup_remembered(*kept, remembered);
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().message(), "session handle is invalid or released");

  auto live = registry.insert(std::make_shared<Probe>(3));
  ASSERT_TRUE(live.has_value());
  // Fills the memory with a live token before the lock is poisoned; otherwise the refusal below
  // could come from the ordinary locked path.
  ASSERT_TRUE(registry.lookup_remembered(*live, remembered).has_value());
  // The predicate throws while any_of is visiting entries, so the exception unwinds through the
  // held registry lock and poisons it.
  try {
    (void)registry.any_of([](const Probe&) -> bool { throw std::runtime_error("unwind"); });
  } catch (const std::runtime_error&) {
  }
  auto poisoned = registry.lookup_remembered(*live, remembered);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().kind(), ErrorKind::InternalFailure);
}

// Another thread's removal is seen by the next remembered lookup after it
// returned: the memory is never trusted across a removal.
TEST(HandleRegistry, ARemovalOnAnotherThreadEndsTheRememberedEntry) {
  Registry<Probe> registry(registry_kinds::kSessions);
  auto token = registry.insert(std::make_shared<Probe>(7));
  ASSERT_TRUE(token.has_value());
  Registry<Probe>::Remembered remembered;
  std::atomic<bool> removed{false};
  std::atomic<bool> started{false};
  std::thread remover([&] {
    while (!started.load()) std::this_thread::yield();
    EXPECT_TRUE(registry.remove(*token).has_value());
    // Set only after remove has returned, so a reader that sees true knows the removal is
    // complete.
    removed = true;
  });
  bool refused_after_removal = false;
  // The bound keeps the test finite if the remover is slow to run; the usual exit is the first
  // refusal seen after the flag.
  for (int round = 0; round < 1'000'000 && !refused_after_removal; ++round) {
    // Read before the lookup, not after. If it is true, the lookup must refuse; if it is false,
    // the removal may still land in between, so both answers are acceptable.
    const bool was_removed = removed.load();
    auto found = registry.lookup_remembered(*token, remembered);
    // Lets the remover start only after a first lookup has filled the memory, so there is a
    // remembered entry to invalidate.
    started = true;
    if (was_removed) {
      ASSERT_FALSE(found.has_value());
      refused_after_removal = true;
    } else if (found) {
      EXPECT_EQ((*found)->value, 7u);
    }
  }
  remover.join();
  // Covers a loop that used up its rounds without seeing the flag: after the join, the removal is
  // certain to have finished.
  EXPECT_FALSE(registry.lookup_remembered(*token, remembered).has_value());
}

}  // namespace registry_test
}  // namespace tessoradb::interface
