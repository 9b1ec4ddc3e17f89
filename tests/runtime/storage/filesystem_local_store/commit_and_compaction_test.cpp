#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/filesystem_local_store/receipt_hasher.hpp"
#include "runtime/domain/wire/base64.hpp"
#include "runtime/storage/local_codec.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::file_bytes;
using test::group_id;
using test::hex_bytes;
using test::local_name;
using test::local_prefix;

class LocalStoreCommit : public LocalStoreTest {};

TEST_F(LocalStoreCommit, ARepeatedGroupWritesNothing) {
  auto store = open_store(1 << 20);
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("a"), bytes_of("x"))};
  ASSERT_EQ(store->commit(group_id("g"), ops), Result<bool>(true));
  const auto after_first = file_bytes(container());
  ASSERT_EQ(store->commit(group_id("g"), ops), Result<bool>(false));
  EXPECT_EQ(file_bytes(container()), after_first);

  const std::vector<LocalOperation> other{LocalOperation::put(local_name("a"), bytes_of("y"))};
  auto collision = store->commit(group_id("g"), other);
  TDB_ASSERT_ERROR(collision, ErrorKind::IdentityCollision, "identity collision: g");
  EXPECT_EQ(file_bytes(container()), after_first);
  EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("x")));

  const auto counters = store->counters();
  EXPECT_EQ(counters.commit_calls, 3u);
  EXPECT_EQ(counters.applied_groups, 1u);
  EXPECT_EQ(counters.duplicate_groups, 1u);
  EXPECT_EQ(counters.syncs, 2u) << "the fresh container and the one append";

  // Receipts outlive the process: after a reopen the group is still known.
  store.reset();
  auto reopened = open_store(1 << 20);
  EXPECT_EQ(reopened->commit(group_id("g"), ops), Result<bool>(false));
  TDB_ASSERT_ERROR(reopened->commit(group_id("g"), other), ErrorKind::IdentityCollision,
                   "identity collision: g");
}

TEST_F(LocalStoreCommit, ALargeGroupIsOneRecordAndKnownByItsWholeContent) {
  // Large values are written from where they lie and the fingerprint of a
  // large group is taken beside the write; neither may change a byte or the
  // receipt, in the store, after reopening or in a compacted snapshot. The
  // value spans more than one read-back chunk (1 MiB) and differs only in its
  // last byte, so a repeat is judged past the first chunk too.
  Bytes large(1'300'000);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("a"), large),
                                        LocalOperation::put(local_name("b"), bytes_of("small")),
                                        LocalOperation::append(local_name("c"), Bytes(5000, 'c'))};
  Bytes changed_value = large;
  changed_value.back() ^= 1;
  const std::vector<LocalOperation> changed{
      LocalOperation::put(local_name("a"), changed_value),
      LocalOperation::put(local_name("b"), bytes_of("small")),
      LocalOperation::append(local_name("c"), Bytes(5000, 'c'))};
  const auto known = [&](LocalStorage& store) {
    EXPECT_EQ(store.commit(group_id("g"), ops), Result<bool>(false));
    TDB_ASSERT_ERROR(store.commit(group_id("g"), changed), ErrorKind::IdentityCollision,
                     "identity collision: g");
  };

  auto store = open_store(1);
  ASSERT_EQ(store->commit(group_id("g"), ops), Result<bool>(true));
  const Bytes payload = *local_codec::encode_group("g", ops);
  const auto header = local_codec::record_header(local_codec::kGroupTag, payload.size(),
                                                 local_codec::crc32(payload));
  Bytes expected(local_codec::kHeader.begin(), local_codec::kHeader.end());
  expected.insert(expected.end(), header.begin(), header.end());
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(store->container_end(), expected.size());
  EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(large));
  known(*store);

  store.reset();
  EXPECT_TRUE(file_bytes(container()) == expected);
  store = open_store(1);
  known(*store);
  // Dropping the large value halves the file: the commit compacts.
  const std::vector<LocalOperation> drop{LocalOperation::remove(local_name("a"))};
  ASSERT_EQ(store->commit(group_id("h"), drop), Result<bool>(true));
  ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
  ASSERT_EQ(store->counters().compactions, 1u);
  known(*store);
  store.reset();
  store = open_store(1);
  known(*store);
  EXPECT_EQ(store->read(local_name("c")), Result<Bytes>(Bytes(5000, 'c')));
}

TEST_F(LocalStoreCommit, AValueOfPartsIsStoredAndKnownAsItsJoinedBytes) {
  // A value made of its own bytes around the base64 text of other bytes is
  // written, checksummed, fingerprinted and compared a slice of text at a
  // time: the container holds exactly the record of the joined value, whose
  // repeat in either form is known and whose change in the text's second
  // slice collides, before and after a reopen (the receipt compared with the
  // stored bytes, then hashed), and the memory store keeps the same value. The text is more
  // than two slices long and padded.
  Bytes source(2 * EncodedSlices::kSourceBytes + 100'001);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<std::uint8_t>(i * 11 + i / 509);
  }
  Bytes changed_source = source;
  changed_source[EncodedSlices::kSourceBytes + 7] ^= 0x04;
  const Bytes own = bytes_of("{\"params\":\"\",\"sql\":\"INSERT\"}");
  const std::string text = wire::standard_base64(source);
  std::string joined_text(own.begin(), own.begin() + 11);
  joined_text += text;
  joined_text.append(own.begin() + 11, own.end());
  const Bytes joined = bytes_of(joined_text);
  const auto parted = [&](const Bytes& bytes) {
    Bytes buffer = own;
    const std::span<const std::uint8_t> view(buffer);
    std::vector<ValuePart> parts{{view.first(11)}, {bytes, true}, {view.subspan(11)}};
    std::vector<LocalOperation> ops;
    ops.push_back(LocalOperation::put_parts(local_name("r"), std::move(buffer), std::move(parts)));
    ops.push_back(LocalOperation::put(local_name("s"), bytes_of("small")));
    return ops;
  };
  const std::vector<LocalOperation> ops = parted(source);
  const std::vector<LocalOperation> changed = parted(changed_source);
  const std::vector<LocalOperation> plain{LocalOperation::put(local_name("r"), joined),
                                          LocalOperation::put(local_name("s"), bytes_of("small"))};
  ASSERT_EQ(ops[0].value_size(), joined.size());
  const auto known = [&](LocalStorage& store) {
    EXPECT_EQ(store.commit(group_id("g"), ops), Result<bool>(false));
    EXPECT_EQ(store.commit(group_id("g"), plain), Result<bool>(false));
    TDB_ASSERT_ERROR(store.commit(group_id("g"), changed), ErrorKind::IdentityCollision,
                     "identity collision: g");
    EXPECT_EQ(store.read(local_name("r")), Result<Bytes>(joined));
  };

  std::unique_ptr<FilesystemLocalStorage> store;
  {
    // Held, the hasher leaves the receipt to be judged against the
    // container's bytes.
    const local_store::testing::HoldReceiptHashing hold;
    store = open_store(1 << 30);
    ASSERT_EQ(store->commit(group_id("g"), ops), Result<bool>(true));
    EXPECT_EQ(store->counters().committed_value_bytes, joined.size() + 5);
    known(*store);
    store.reset();
  }
  const Bytes payload = *local_codec::encode_group("g", plain);
  const auto header = local_codec::record_header(local_codec::kGroupTag, payload.size(),
                                                 local_codec::crc32(payload));
  Bytes expected(local_codec::kHeader.begin(), local_codec::kHeader.end());
  expected.insert(expected.end(), header.begin(), header.end());
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_TRUE(file_bytes(container()) == expected);
  store = open_store(1 << 30);
  known(*store);

  MemoryLocalStorage memory;
  ASSERT_EQ(memory.commit(group_id("g"), ops), Result<bool>(true));
  known(memory);
}

TEST_F(LocalStoreCommit, CompactionWritesTheSmallestSnapshotByteForByte) {
  auto store = open_store(1);
  const std::vector<LocalOperation> put{LocalOperation::put(local_name("a"), Bytes(200, 'x'))};
  const std::vector<LocalOperation> remove{LocalOperation::remove(local_name("a"))};
  // 258 bytes against a live state of 255 + 38: appended.
  ASSERT_EQ(store->commit(group_id("g1"), put), Result<bool>(true));
  EXPECT_EQ(store->container_end(), 258u);
  EXPECT_EQ(store->counters().compactions, 0u);
  // 294 bytes against a live state of 80 + 38: compacted.
  ASSERT_EQ(store->commit(group_id("g2"), remove), Result<bool>(true));
  ASSERT_EQ(store->finish_compaction(), Result<bool>(true));

  std::vector<std::uint8_t> payload = hex_bytes("00000000 00000002 0002 6731");
  const auto g1 = Digest::of(*local_codec::encode_group("g1", put)).bytes();
  payload.insert(payload.end(), g1.begin(), g1.end());
  const auto middle = hex_bytes("0002 6732");
  payload.insert(payload.end(), middle.begin(), middle.end());
  const auto g2 = Digest::of(*local_codec::encode_group("g2", remove)).bytes();
  payload.insert(payload.end(), g2.begin(), g2.end());
  ASSERT_EQ(payload.size(), 80u);
  std::vector<std::uint8_t> expected(local_codec::kHeader.begin(), local_codec::kHeader.end());
  const auto header =
      local_codec::record_header(local_codec::kSnapshotTag, 80, local_codec::crc32(payload));
  expected.insert(expected.end(), header.begin(), header.end());
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(file_bytes(container()), expected);
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));

  const auto counters = store->counters();
  EXPECT_EQ(counters.compactions, 1u);
  EXPECT_EQ(counters.reclaimed_bytes, 294u - 118u);
  EXPECT_EQ(counters.applied_groups, 2u);
  // The compacting group is in the snapshot with its receipt.
  EXPECT_EQ(store->commit(group_id("g2"), remove), Result<bool>(false));
  EXPECT_EQ(store->commit(group_id("g1"), put), Result<bool>(false));
}

// Sizes of a model of the store's state, computed independently of it.
struct StateModel {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> receipts;

  std::uint64_t snapshot_size() const {
    std::uint64_t size = 8;
    for (const auto& [name, value] : values) size += 10 + name.size() + value.size();
    for (const auto& [id, unused] : receipts) size += 34 + id.size();
    return size;
  }
};

TEST_F(LocalStoreCommit, CompactsExactlyWhenTheThresholdIsReachedAndTheFileHalves) {
  constexpr std::uint64_t kThreshold = 4000;
  auto store = open_store(kThreshold);
  StateModel model;
  std::uint64_t compactions = 0;
  std::uint64_t reclaimed = 0;
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "g" + std::to_string(i);
    const std::string name = "k/" + std::to_string(i % 4);
    const std::string value(static_cast<std::size_t>(50 + (i * 37) % 300),
                            static_cast<char>('a' + i % 26));
    std::vector<LocalOperation> ops;
    if (i % 5 == 4) {
      ops.push_back(LocalOperation::remove(local_name(name)));
      ops.push_back(LocalOperation::append(local_name(name), bytes_of(value)));
      model.values[name] = value;
    } else if (i % 3 == 2) {
      ops.push_back(LocalOperation::append(local_name(name), bytes_of(value)));
      model.values[name] += value;
    } else if (i % 7 == 6) {
      ops.push_back(LocalOperation::remove(local_name(name)));
      model.values.erase(name);
    } else {
      ops.push_back(LocalOperation::put(local_name(name), bytes_of(value)));
      model.values[name] = value;
    }
    model.receipts[id] = true;

    const std::uint64_t candidate =
        store->container_end() + 16 + local_codec::encode_group(id, ops)->size();
    const std::uint64_t compacted = model.snapshot_size() + 38;
    const bool should_compact = candidate >= kThreshold && candidate >= 2 * compacted;
    ASSERT_EQ(store->commit(group_id(id), ops), Result<bool>(true));
    ASSERT_EQ(store->finish_compaction(), Result<bool>(should_compact));
    if (should_compact) {
      ++compactions;
      reclaimed += candidate - compacted;
      EXPECT_EQ(store->container_end(), compacted);
      // A compacted container is installed exactly as long as its snapshot.
      EXPECT_EQ(fs::file_size(container()), compacted);
    } else {
      EXPECT_EQ(store->container_end(), candidate);
    }
    EXPECT_EQ(store->counters().compactions, compactions);
    EXPECT_EQ(store->counters().reclaimed_bytes, reclaimed);
  }
  ASSERT_GE(compactions, 2u) << "the scenario must cross the threshold more than once";

  auto check = [&](FilesystemLocalStorage& s) {
    std::vector<LocalName> expected_names;
    for (const auto& [name, value] : model.values) {
      expected_names.push_back(local_name(name));
      EXPECT_EQ(s.read(local_name(name)), Result<Bytes>(bytes_of(value))) << name;
    }
    EXPECT_EQ(s.list(local_prefix("k/")), Result<std::vector<LocalName>>(expected_names));
  };
  check(*store);
  const std::uint64_t end = store->container_end();
  store.reset();
  EXPECT_EQ(fs::file_size(container()), end);
  auto reopened = open_store(kThreshold);
  check(*reopened);
  EXPECT_EQ(reopened->counters().tail_recoveries, 0u);
  const std::vector<LocalOperation> first{LocalOperation::put(local_name("k/0"), Bytes(50, 'a'))};
  EXPECT_EQ(reopened->commit(group_id("g0"), first), Result<bool>(false));
}

TEST_F(LocalStoreCommit, BelowTheThresholdAStaleContainerIsNeverCompacted) {
  auto store = open_store(1 << 20);
  for (int i = 0; i < 200; ++i) {
    const std::vector<LocalOperation> ops{LocalOperation::put(local_name("same"), Bytes(100, 'v'))};
    ASSERT_EQ(store->commit(group_id("g" + std::to_string(i)), ops), Result<bool>(true));
  }
  EXPECT_EQ(store->counters().compactions, 0u);
  EXPECT_GT(store->container_end(), 200u * 100u);
}

// Without reaching the threshold, a container compacts once its dead bytes
// pass both its live state and 64 MiB, and not while the live state is the
// larger: rewriting one page must not grow the file without bound, and a
// large live state must not be copied for a small gain.
TEST_F(LocalStoreCommit, DeadBytesPastTheLiveStateAndTheBoundCompactBelowTheThreshold) {
  constexpr std::uint64_t kBound = std::uint64_t{64} << 20;
  constexpr std::size_t kValue = std::size_t{1} << 20;
  auto store = open_store();
  StateModel model;
  std::uint64_t compactions = 0;
  int next = 0;
  // Writes `length` bytes of `fill` under `name`; answers whether that
  // commit compacted. The values run to 200 MB in all: each is made once,
  // the model keeps only its length (all the compaction rule reads), and the
  // record's length is taken from the payload's parts, which do not copy it.
  auto write = [&](const std::string& name, std::size_t length, char fill) {
    const std::string id = "g" + std::to_string(next++);
    std::vector<LocalOperation> ops;
    ops.push_back(
        LocalOperation::put(local_name(name), Bytes(length, static_cast<std::uint8_t>(fill))));
    model.values[name].resize(length);
    model.receipts[id] = true;
    const std::uint64_t candidate =
        store->container_end() + 16 + local_codec::encode_group_parts(id, ops)->size();
    const std::uint64_t compacted = model.snapshot_size() + 38;
    const std::uint64_t dead = candidate > compacted ? candidate - compacted : 0;
    const bool should_compact = dead > compacted && dead > kBound;
    EXPECT_EQ(store->commit(group_id(id), ops), Result<bool>(true));
    EXPECT_EQ(store->finish_compaction(), Result<bool>(should_compact));
    EXPECT_EQ(store->container_end(), should_compact ? compacted : candidate);
    if (should_compact) ++compactions;
    EXPECT_EQ(store->counters().compactions, compactions);
    return should_compact;
  };

  // A small live state: the first compaction comes just past the bound.
  bool compacted = false;
  for (int i = 0; i < 70 && !compacted; ++i) {
    compacted = write("same", kValue, static_cast<char>('a' + i % 26));
  }
  ASSERT_TRUE(compacted);
  EXPECT_LT(store->container_end(), 2 * kValue);

  // A live state larger than the bound: the same dead bytes are kept.
  write("large", 66 * kValue, 'L');
  for (int i = 0; i < 66; ++i) {
    ASSERT_FALSE(write("same", kValue, static_cast<char>('a' + i % 26))) << i;
  }
  EXPECT_EQ(store->counters().compactions, 1u);

  store.reset();
  auto reopened = open_store();
  EXPECT_EQ(reopened->read(local_name("same")),
            Result<Bytes>(bytes_of(std::string(kValue, static_cast<char>('a' + 65 % 26)))));
}

TEST_F(LocalStoreCommit, CompactionKeepsValuesBuiltFromManyExtents) {
  // Values appended in many groups (many extents each), one group's own
  // bytes in memory, and an append to a name deleted earlier in the group.
  auto store = open_store(4096);
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string piece = "<" + std::to_string(i) + ">";
    expected += piece;
    const std::vector<LocalOperation> ops{
        LocalOperation::append(local_name("log"), bytes_of(piece)),
        LocalOperation::put(local_name("scratch"), Bytes(150, 's')),
    };
    ASSERT_EQ(store->commit(group_id("a" + std::to_string(i)), ops), Result<bool>(true));
  }
  // Copies start and are installed as their commits come; whether the last
  // one ended in time or is still in flight depends on the machine.
  ASSERT_TRUE(store->finish_compaction().has_value());
  ASSERT_GE(store->counters().compactions, 1u);
  const std::vector<LocalOperation> last{
      LocalOperation::remove(local_name("scratch")),
      LocalOperation::append(local_name("scratch"), bytes_of("fresh")),
      LocalOperation::append(local_name("log"), bytes_of("!")),
  };
  ASSERT_EQ(store->commit(group_id("last"), last), Result<bool>(true));
  EXPECT_EQ(store->read(local_name("log")), Result<Bytes>(bytes_of(expected + "!")));
  EXPECT_EQ(store->read(local_name("scratch")), Result<Bytes>(bytes_of("fresh")));
  store.reset();
  auto reopened = open_store(4096);
  EXPECT_EQ(reopened->read(local_name("log")), Result<Bytes>(bytes_of(expected + "!")));
  EXPECT_EQ(reopened->read(local_name("scratch")), Result<Bytes>(bytes_of("fresh")));
}

TEST_F(LocalStoreCommit, ACompactionFingerprintsEveryGroupSinceTheLastByItsOwnContent) {
  // The groups appended since the last compaction are fingerprinted off the
  // committing thread from copies, or, where that did not happen, together
  // when the next compaction writes their receipts: many of one length side
  // by side, stragglers of other lengths one at a time, one longer than the
  // most read at once (and queued) alone, over more than one stretch of the
  // file. Each group's value is its own, so a digest given to the wrong
  // group, or taken over the wrong bytes, makes the repeat of that group a
  // collision. Each way the fingerprints can arrive is run: none from the
  // hasher (held), all of them (awaited), and whatever it finished in time.
  struct Group {
    std::string id;
    std::vector<LocalOperation> ops;
    std::vector<LocalOperation> changed;
  };
  std::vector<Group> groups;
  const auto add = [&](std::string id, std::size_t size) {
    Bytes value(size);
    for (std::size_t i = 0; i < size; ++i) {
      value[i] = static_cast<std::uint8_t>(i * 31 + groups.size() * 7 + i / 4093);
    }
    Bytes changed = value;
    changed[size / 2] ^= 0x40;
    const LocalName name = local_name("v/" + id);
    groups.push_back({id,
                      {LocalOperation::put(name, std::move(value))},
                      {LocalOperation::put(name, std::move(changed))}});
  };
  for (int i = 0; i < 37; ++i) add("page" + std::to_string(10 + i), 65'536);
  for (int i = 0; i < 7; ++i) add("row" + std::to_string(i), 300);
  for (const std::size_t size : {1u, 55u, 56u, 64u, 3'000u, 200'000u}) {
    add("odd" + std::to_string(size), size);
  }
  add("huge", (std::size_t{16} << 20) + 5);
  for (int i = 0; i < 20; ++i) add("late" + std::to_string(10 + i), 65'536);

  const auto known = [&](LocalStorage& store) {
    for (const Group& group : groups) {
      EXPECT_EQ(store.commit(group_id(group.id), group.ops), Result<bool>(false)) << group.id;
      TDB_ASSERT_ERROR(store.commit(group_id(group.id), group.changed),
                       ErrorKind::IdentityCollision, "identity collision: " + group.id);
    }
  };
  enum class Hasher { Held, Awaited, Racing };
  for (const Hasher hasher : {Hasher::Held, Hasher::Awaited, Hasher::Racing}) {
    SCOPED_TRACE(static_cast<int>(hasher));
    fs::remove_all(root());
    std::optional<local_store::testing::HoldReceiptHashing> hold;
    if (hasher == Hasher::Held) hold.emplace();
    const std::uint64_t hashed_before = local_store::testing::receipts_hashed_in_background();
    auto store = open_store(1);
    std::vector<LocalOperation> remove_all;
    for (const Group& group : groups) {
      ASSERT_EQ(store->commit(group_id(group.id), group.ops), Result<bool>(true));
      remove_all.push_back(LocalOperation::remove(group.ops.front().name()));
    }
    if (hasher == Hasher::Awaited) {
      // Every group but the one too long to queue.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (local_store::testing::receipts_hashed_in_background() - hashed_before <
                 groups.size() - 1 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(local_store::testing::receipts_hashed_in_background() - hashed_before,
                groups.size() - 1);
    }
    ASSERT_EQ(store->counters().compactions, 0u);
    ASSERT_EQ(store->commit(group_id("drop"), remove_all), Result<bool>(true));
    ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
    ASSERT_EQ(store->counters().compactions, 1u);
    if (hasher == Hasher::Held) {
      EXPECT_EQ(local_store::testing::receipts_hashed_in_background(), hashed_before);
    }
    known(*store);
    store.reset();
    store = open_store(1);
    known(*store);
  }
}

TEST_F(LocalStoreCommit, AGroupTooLargeToQueueIsKnownByItsContentWhereverItWasHashed) {
  // A payload larger than the hasher's queue is hashed beside its write on
  // a thread of its own, or after it on the committing thread when no
  // thread starts. Either way the receipt a compaction writes is that of
  // its own bytes: its repeat is known, a change in its middle collides,
  // and no hashing thread outlives the commit.
  Bytes value((std::size_t{16} << 20) + 5);
  for (std::size_t i = 0; i < value.size(); ++i) {
    value[i] = static_cast<std::uint8_t>(i * 13 + i / 4093);
  }
  Bytes changed_value = value;
  changed_value[value.size() / 2] ^= 0x10;
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("big"), value)};
  const std::vector<LocalOperation> changed{LocalOperation::put(local_name("big"), changed_value)};
  const std::vector<LocalOperation> drop{LocalOperation::remove(local_name("big"))};
  const auto known = [&](LocalStorage& store) {
    EXPECT_EQ(store.commit(group_id("g"), ops), Result<bool>(false));
    TDB_ASSERT_ERROR(store.commit(group_id("g"), changed), ErrorKind::IdentityCollision,
                     "identity collision: g");
  };
  for (const bool thread_refused : {false, true}) {
    SCOPED_TRACE(thread_refused);
    fs::remove_all(root());
    auto store = open_store(1);
    if (thread_refused) {
      platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
    }
    ASSERT_EQ(store->commit(group_id("g"), ops), Result<bool>(true));
    EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-group-hash"), 0u);
    ASSERT_EQ(store->commit(group_id("drop"), drop), Result<bool>(true));
    ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
    ASSERT_EQ(store->counters().compactions, 1u);
    known(*store);
    store.reset();
    store = open_store(1);
    known(*store);
  }
}

TEST_F(LocalStoreCommit, CommitsReadsCompactionAndCloseGoOnWhileFingerprintingIsHeld) {
  // The hasher never holds up the store: with it stopped before its first
  // payload, commits and reads answer, a compaction fingerprints the groups
  // from the container, and close returns with payloads still queued,
  // leaving no thread behind. The next open knows every group.
  const auto ops = [](int k, char fill) {
    return std::vector<LocalOperation>{
        LocalOperation::put(local_name("v" + std::to_string(k)), Bytes(5'000 + k, fill))};
  };
  constexpr int kGroups = 12;
  {
    const local_store::testing::HoldReceiptHashing hold;
    auto store = open_store(1);
    for (int k = 0; k < kGroups; ++k) {
      ASSERT_EQ(store->commit(group_id("g" + std::to_string(k)), ops(k, 'a')), Result<bool>(true));
    }
    // A thread is listed once it runs, which on a loaded machine may be a
    // while after it was started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::count_live_named_threads("tessoradb_runtime-receipt-hash") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-receipt-hash"), 1u);
    EXPECT_EQ(store->read(local_name("v3")), Result<Bytes>(Bytes(5'003, 'a')));
    // Removing all values but one leaves most bytes dead: the commit compacts.
    std::vector<LocalOperation> remove;
    for (int k = 0; k < kGroups; ++k) {
      if (k != 3) remove.push_back(LocalOperation::remove(local_name("v" + std::to_string(k))));
    }
    ASSERT_EQ(store->commit(group_id("remove"), remove), Result<bool>(true));
    ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
    ASSERT_EQ(store->counters().compactions, 1u);
    ASSERT_EQ(store->commit(group_id("after"), ops(kGroups, 'c')), Result<bool>(true));
    EXPECT_EQ(store->commit(group_id("g5"), ops(5, 'a')), Result<bool>(false));
    ASSERT_EQ(store->close(), Result<void>());
    EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-receipt-hash"), 0u);
  }
  auto store = open_store(1);
  EXPECT_EQ(store->read(local_name("v3")), Result<Bytes>(Bytes(5'003, 'a')));
  for (int k = 0; k < kGroups; ++k) {
    const std::string id = "g" + std::to_string(k);
    EXPECT_EQ(store->commit(group_id(id), ops(k, 'a')), Result<bool>(false)) << id;
    TDB_ASSERT_ERROR(store->commit(group_id(id), ops(k, 'z')), ErrorKind::IdentityCollision,
                     "identity collision: " + id);
  }
  EXPECT_EQ(store->commit(group_id("after"), ops(kGroups, 'c')), Result<bool>(false));
}

}  // namespace
}  // namespace tessoradb::runtime
