// The contract every local store keeps, as a typed test suite over a maker:
// a default-constructible type with `static constexpr const char* kName` and
// `std::unique_ptr<LocalStorage> make()` (the maker outlives the store).
// A file instantiates it for its makers:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Stores, LocalStorageContract, Makers, MakerNames);
// inside namespace tessoradb::runtime::local_storage_contract.
//
// A store whose errors cross a boundary that carries only their kind and
// message says so in its maker (`kErrorsWithoutDetail`, naming why); its
// errors are then compared without their structured detail.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/storage/local_storage.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::local_storage_contract {

using test::bytes_of;
using test::group_id;
using test::local_name;
using test::local_prefix;
using Names = std::vector<LocalName>;

// Names each instantiation after its maker.
struct MakerNames {
  // GoogleTest calls this once for each type in the maker list and puts the answer into the
  // suite's name. The index is ignored, so two makers in one list need different `kName` values to
  // be told apart.
  template <class Maker>
  static std::string GetName(int) {
    return Maker::kName;
  }
};

template <class Maker>
class LocalStorageContract : public ::testing::Test {
 protected:
  // The check sits here and not in a constructor because ASSERT macros return from the function. A
  // fatal failure in SetUp also skips the test body, so the tests may use `store_` without
  // checking it. They compare counters with absolute numbers and reuse ids such as "g", so
  // `make()` has to hand each test an empty store whose counters start at zero.
  void SetUp() override {
    store_ = maker_.make();
    ASSERT_NE(store_, nullptr);
  }

  // Answers true when the group was applied and false when the store recognised it as already
  // applied.
  Result<bool> commit(std::string_view id, const std::vector<LocalOperation>& ops) {
    return store_->commit(group_id(id), ops);
  }
  // A missing value fails the test here but still returns empty bytes, because a helper that
  // returns a value can't use ASSERT. The failure is thus noted even where the caller expects an
  // empty value. Each successful call also adds to the store's read counters.
  Bytes value(std::string_view name) {
    auto read = store_->read(local_name(name));
    EXPECT_TRUE(read.has_value()) << name;
    return read.value_or(Bytes());
  }

  // Declared before `store_`, and so destroyed after it: members go in reverse order, and a store
  // may still need its maker while it shuts down.
  Maker maker_;
  std::unique_ptr<LocalStorage> store_;
};

TYPED_TEST_SUITE_P(LocalStorageContract);

TYPED_TEST_P(LocalStorageContract, AppliesAGroupOnceAndRecognisesItsRepetition) {
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("a"), bytes_of("one"))};
  EXPECT_EQ(this->commit("g", ops), Result<bool>(true));
  EXPECT_EQ(this->commit("g", ops), Result<bool>(false));
  EXPECT_EQ(this->value("a"), bytes_of("one"));
  const auto counters = this->store_->counters();
  // The repetition counts as a call and as a duplicate, but adds no operations or bytes: "one"
  // gives 3 bytes once, not 6.
  EXPECT_EQ(counters.commit_calls, 2u);
  EXPECT_EQ(counters.applied_groups, 1u);
  EXPECT_EQ(counters.duplicate_groups, 1u);
  EXPECT_EQ(counters.applied_operations, 1u);
  EXPECT_EQ(counters.committed_value_bytes, 3u);
}

TYPED_TEST_P(LocalStorageContract, TheSameIdWithOtherContentIsAnIdentityCollision) {
  ASSERT_EQ(this->commit("g", {LocalOperation::put(local_name("a"), bytes_of("one"))}),
            Result<bool>(true));
  // One value byte, or only the order of operations, differs.
  for (const auto& other : std::vector<std::vector<LocalOperation>>{
           {LocalOperation::put(local_name("a"), bytes_of("onf"))},
           {LocalOperation::put(local_name("a"), bytes_of("one")),
            LocalOperation::remove(local_name("b"))},
       }) {
    auto collision = this->commit("g", other);
    TDB_ASSERT_ERROR(collision, ErrorKind::IdentityCollision, "identity collision: g");
    // `TypeParam` is a template parameter, so a maker without the constant makes the condition
    // false instead of failing to compile. The kind and message were already compared above for
    // every maker.
    if constexpr (!requires { TypeParam::kErrorsWithoutDetail; }) {
      EXPECT_EQ(collision.error(), TessoraDbRuntimeError::identity_collision("g"));
    }
  }
  EXPECT_EQ(this->value("a"), bytes_of("one"));
  EXPECT_EQ(this->store_->counters().applied_groups, 1u);
  // One applied group and two collisions: a collision counts as a commit call, unlike the empty
  // group refused in a later test.
  EXPECT_EQ(this->store_->counters().commit_calls, 3u);
}

TYPED_TEST_P(LocalStorageContract, OperationsActOnTheOutcomeOfTheOnesBefore) {
  // Gives the next group existing values to remove and to append to. These two operations and
  // their 3 + 4 bytes are part of the totals checked at the end.
  ASSERT_EQ(this->commit("setup", {LocalOperation::put(local_name("b"), bytes_of("old")),
                                   LocalOperation::put(local_name("c"), bytes_of("kept"))}),
            Result<bool>(true));
  ASSERT_EQ(this->commit("g",
                         {
                             LocalOperation::put(local_name("a"), bytes_of("x")),
                             LocalOperation::append(local_name("a"), bytes_of("y")),
                             LocalOperation::remove(local_name("b")),
                             LocalOperation::append(local_name("b"), bytes_of("z")),
                             LocalOperation::append(local_name("c"), bytes_of("")),
                             LocalOperation::append(local_name("d"), bytes_of("")),
                             LocalOperation::put(local_name("e"), bytes_of("gone")),
                             LocalOperation::remove(local_name("e")),
                             LocalOperation::remove(local_name("never")),
                             LocalOperation::append(local_name("f"), bytes_of("new")),
                             LocalOperation::put(local_name("f"), bytes_of("replaced")),
                         }),
            Result<bool>(true));
  EXPECT_EQ(this->value("a"), bytes_of("xy"));
  EXPECT_EQ(this->value("b"), bytes_of("z"));
  EXPECT_EQ(this->value("c"), bytes_of("kept"));
  // Appending nothing to an absent name creates an empty value, so "d" is also listed below; "c"
  // shows that the same append leaves an existing value as it was.
  EXPECT_EQ(this->value("d"), Bytes());
  EXPECT_EQ(this->value("f"), bytes_of("replaced"));
  TDB_ASSERT_ERROR(this->store_->read(local_name("e")), ErrorKind::Missing,
                   "local value is missing: e");
  EXPECT_EQ(this->store_->list(local_prefix("")),
            Result<Names>(Names{local_name("a"), local_name("b"), local_name("c"), local_name("d"),
                                local_name("f")}));
  // 2 operations from the setup and 11 from the group. Removing a name that doesn't exist counts
  // as an applied operation too.
  EXPECT_EQ(this->store_->counters().applied_operations, 13u);
  // Bytes are counted as they were handed in, not as they remain: "gone" (4) and "new" (3) count
  // although a later operation of the group removes or replaces them. The sum is 7 + 18 = 25.
  EXPECT_EQ(this->store_->counters().committed_value_bytes, (3u + 4) + (1 + 1 + 1 + 4 + 3 + 8));
}

TYPED_TEST_P(LocalStorageContract, ListsByBytePrefixInByteOrder) {
  ASSERT_EQ(this->commit("g", {LocalOperation::put(local_name("a/b"), bytes_of("")),
                               LocalOperation::put(local_name("a/1"), bytes_of("")),
                               LocalOperation::put(local_name("ab"), bytes_of("")),
                               LocalOperation::put(local_name("a"), bytes_of("")),
                               LocalOperation::put(local_name("b"), bytes_of(""))}),
            Result<bool>(true));
  // The prefix is plain bytes, not a path component, so "ab" matches as well as "a" itself. It
  // comes last because '/' (0x2F) sorts before 'b' (0x62).
  EXPECT_EQ(this->store_->list(local_prefix("a")),
            Result<Names>(
                Names{local_name("a"), local_name("a/1"), local_name("a/b"), local_name("ab")}));
  EXPECT_EQ(this->store_->list(local_prefix("a/")),
            Result<Names>(Names{local_name("a/1"), local_name("a/b")}));
  // A prefix that matches nothing gives an empty list, not an error, and still counts as a listing
  // below.
  EXPECT_EQ(this->store_->list(local_prefix("c")), Result<Names>(Names{}));
  EXPECT_EQ(this->store_->counters().listings, 3u);
  // An empty value is present and counts a read of no bytes.
  EXPECT_EQ(this->store_->read(local_name("ab")), Result<Bytes>(Bytes()));
  EXPECT_EQ(this->store_->counters().reads, 1u);
  EXPECT_EQ(this->store_->counters().read_bytes, 0u);
}

TYPED_TEST_P(LocalStorageContract, RefusedCommitsChangeNothingAndAreNotCounted) {
  TDB_ASSERT_ERROR(this->commit("g", {}), ErrorKind::ContractViolation,
                   "local operation group cannot be empty");
  // `syncs` is copied from the store itself, so stores may differ in it. The other fields stay at
  // their defaults, which shows that the refused commit wasn't even counted as a call.
  EXPECT_EQ(this->store_->counters(),
            LocalCounterSnapshot{.syncs = this->store_->counters().syncs});
  TDB_ASSERT_ERROR(this->store_->read(local_name("x")), ErrorKind::Missing,
                   "local value is missing: x");
  EXPECT_EQ(this->store_->counters().reads, 0u);
}

TYPED_TEST_P(LocalStorageContract, ClosingRefusesEverythingButCountersAndClose) {
  ASSERT_EQ(this->commit("g", {LocalOperation::put(local_name("a"), bytes_of("v"))}),
            Result<bool>(true));
  // Makes the read counters differ from zero before the snapshot, so that a close which reset them
  // would be noticed.
  ASSERT_TRUE(this->store_->read(local_name("a")).has_value());
  const LocalCounterSnapshot before = this->store_->counters();
  TDB_ASSERT_OK(this->store_->close());
  // A second close has to succeed as well.
  TDB_ASSERT_OK(this->store_->close());
  constexpr std::string_view kClosed = "local storage is closed";
  TDB_ASSERT_ERROR(this->store_->read(local_name("a")), ErrorKind::StorageUnavailable, kClosed);
  TDB_ASSERT_ERROR(this->store_->list(local_prefix("")), ErrorKind::StorageUnavailable, kClosed);
  // A fresh id, so the store can't answer that the group is a repetition; the refusal must come
  // from its being closed.
  TDB_ASSERT_ERROR(this->commit("h", {LocalOperation::remove(local_name("a"))}),
                   ErrorKind::StorageUnavailable, kClosed);
  // Neither the two closes nor the refused calls may change a counter, `syncs` included.
  EXPECT_EQ(this->store_->counters(), before);
}

TYPED_TEST_P(LocalStorageContract, FingerprintsAreThoseOfTheGroupEncoding) {
  // Stores agree on what counts as the same content: the encoding, so a
  // group id reused with a value moved between operations collides.
  ASSERT_EQ(this->commit("g", {LocalOperation::put(local_name("a"), bytes_of("xy")),
                               LocalOperation::put(local_name("b"), bytes_of(""))}),
            Result<bool>(true));
  // Names, order and the joined value bytes "xy" are the same in both groups; just the place where
  // one value ends differs. A fingerprint over the joined bytes alone would take this for a
  // repetition.
  auto moved = this->commit("g", {LocalOperation::put(local_name("a"), bytes_of("x")),
                                  LocalOperation::put(local_name("b"), bytes_of("y"))});
  TDB_ASSERT_ERROR(moved, ErrorKind::IdentityCollision, "identity collision: g");
}

// A value built of three appends, so that a slice may start, end or cross
// inside any of its pieces; read whole again after a later group, as a
// compacting store may have moved it.
TYPED_TEST_P(LocalStorageContract, ASliceIsTheValuesBytesFromItsOffsetCutAtItsEnd) {
  Bytes whole;
  for (int piece = 0; piece < 3; ++piece) {
    Bytes bytes(1000);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      // Byte p of the whole value is 7p modulo 256. As 7 is odd, any 256 neighbouring bytes
      // differ, so a slice shifted by one is noticed. The pieces differ as well: piece 1 starts
      // with 7000 mod 256 = 88, piece 0 with 0.
      bytes[at] = static_cast<std::uint8_t>((piece * 1000 + at) * 7);
    }
    whole.insert(whole.end(), bytes.begin(), bytes.end());
    const std::string group = "g" + std::to_string(piece);
    ASSERT_EQ(this->commit(group, {piece == 0 ? LocalOperation::put(local_name("v"), bytes)
                                              : LocalOperation::append(local_name("v"), bytes)}),
              Result<bool>(true));
  }
  struct Case {
    std::uint64_t offset;
    std::size_t most;
    // Where the expected bytes start in `whole`. Cases that expect none use 0, not their offset,
    // because 5000 would lie past the end of the 3000 bytes and give an invalid iterator.
    std::size_t first;
    std::size_t length;
  };
  const Case cases[] = {
      {0, 10, 0, 10},         // the start
      {995, 10, 995, 10},     // across two pieces
      {0, 3000, 0, 3000},     // exactly the whole
      {2990, 100, 2990, 10},  // cut at the end
      {1000, 1000, 1000, 1000},
      {3000, 10, 0, 0},       // at the end
      {5000, 10, 0, 0},       // past it
      {100, 0, 0, 0},         // nothing asked
  };
  // Round 0 reads the value as the appends left it, round 1 after the group "later0" was
  // committed.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " offset " << c.offset
                                        << " most " << c.most);
      auto slice = this->store_->read_slice(local_name("v"), c.offset, c.most);
      ASSERT_TRUE(slice) << slice.error().debug_string();
      // The full length is reported with every slice, even an empty one past the end.
      EXPECT_EQ(slice->value_length, whole.size());
      const auto from = whole.begin() + static_cast<std::ptrdiff_t>(c.first);
      if constexpr (requires { TypeParam::kReadsValuesWhole; }) {
        // A store that reads values only whole answers all the rest at once.
        const Bytes rest = c.offset < whole.size()
                               ? Bytes(whole.begin() + static_cast<std::ptrdiff_t>(c.offset), whole.end())
                               : Bytes();
        EXPECT_EQ(slice->bytes, rest);
      } else {
        EXPECT_EQ(slice->bytes, Bytes(from, from + static_cast<std::ptrdiff_t>(c.length)));
      }
    }
    // The round is part of the id: the same id and content again would answer false and fail the
    // assertion.
    ASSERT_EQ(this->commit("later" + std::to_string(round),
                           {LocalOperation::put(local_name("w"), bytes_of("w"))}),
              Result<bool>(true));
  }
  auto missing = this->store_->read_slice(local_name("absent"), 0, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Missing);
  ASSERT_TRUE(this->store_->close());
  auto closed = this->store_->read_slice(local_name("v"), 0, 10);
  ASSERT_FALSE(closed);
  // After the close both ways of reading must give the same error, detail included.
  EXPECT_EQ(closed.error(), this->store_->read(local_name("v")).error());
}

// A new TYPED_TEST_P has to be added to this list too; GoogleTest checks the names against the
// tests defined above and reports one that was left out.
REGISTER_TYPED_TEST_SUITE_P(LocalStorageContract, AppliesAGroupOnceAndRecognisesItsRepetition,
                            TheSameIdWithOtherContentIsAnIdentityCollision,
                            OperationsActOnTheOutcomeOfTheOnesBefore, ListsByBytePrefixInByteOrder,
                            RefusedCommitsChangeNothingAndAreNotCounted,
                            ClosingRefusesEverythingButCountersAndClose,
                            FingerprintsAreThoseOfTheGroupEncoding,
                            ASliceIsTheValuesBytesFromItsOffsetCutAtItsEnd);

}  // namespace tessoradb::runtime::local_storage_contract
