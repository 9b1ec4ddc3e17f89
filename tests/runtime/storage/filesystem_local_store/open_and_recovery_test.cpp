/*
 * Writes container files by hand or through a store, damages them, and checks what the next open
 * makes of the bytes: recovered, cut back to the last whole record, or refused with the file left
 * as it was. A typical case commits groups, closes the store so that its file ends with the last
 * record, copies the bytes, edits the copy, writes it back and opens again. One store holds the
 * directory at a time, so a case has to close or drop its store before it reopens. The later cases
 * check the value digests an open collects while scanning, and the zeros a store writes ahead of
 * its appends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/platform/parallel_work.hpp"
#include "runtime/storage/filesystem_local_store/container_scan.hpp"
#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/filesystem_local_store/saved_index.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/child_process.hpp"
#include "support/fault_injecting_file_system.hpp"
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
using test::write_file_bytes;

// Builds on the shared store directory with helpers that make single records byte by byte, so a
// case can place one exact kind of damage. The saved index floor is a member because it has to be
// in force before a test body opens its first store and stay so until the fixture goes.
class LocalStoreRecovery : public LocalStoreTest {
 protected:
  // These cases are about the scan itself: no saved index stands in for it.
  local_store::testing::SavedIndexFloor scanned_whole_{UINT64_MAX};

  // Commits one put per group, "g1".."gN" setting name "n1".."nN", and
  // answers the container offset where each group's record starts.
  std::vector<std::uint64_t> commit_groups(int count) {
    // The store lives only inside this helper. Its close on return gives up the owner lock and
    // leaves the container ending with its last record, so callers can take
    // file_bytes(container()) as the exact records and rewrite the file at once.
    auto store = open_store();
    std::vector<std::uint64_t> offsets;
    for (int i = 1; i <= count; ++i) {
      // Taken before the commit, because the end of the container is where the next record begins.
      // With "gN", "nN" and "value-N" for a single digit N a record is 16 + 28 = 44 bytes, so
      // three groups on a new container start at 22, 66 and 110 and the file ends at 154.
      offsets.push_back(store->container_end());
      const std::vector<LocalOperation> ops{LocalOperation::put(
          local_name("n" + std::to_string(i)), bytes_of("value-" + std::to_string(i)))};
      EXPECT_EQ(store->commit(group_id("g" + std::to_string(i)), ops), Result<bool>(true));
    }
    return offsets;
  }

  // A raw record with a correct checksum.
  static std::vector<std::uint8_t> record(std::span<const std::uint8_t, 4> tag,
                                          const std::vector<std::uint8_t>& payload) {
    // The checksum covers the payload and not the tag or length. Since it is worked out from
    // whatever payload is passed in, a case can build a record that passes its checksum and still
    // holds nonsense, which is the only way to reach the decoding checks behind it.
    const auto header =
        local_codec::record_header(tag, payload.size(), local_codec::crc32(payload));
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  static std::vector<std::uint8_t> group_record(std::string_view id, std::string_view name,
                                                std::string_view value) {
    const std::vector<LocalOperation> ops{LocalOperation::put(local_name(name), bytes_of(value))};
    // The encoded group is dereferenced without a check, so callers must pass an id, name and
    // value that encode. Malformed payloads go through record() as raw bytes instead.
    return record(local_codec::kGroupTag, *local_codec::encode_group(id, ops));
  }

  static std::vector<std::uint8_t> header_bytes() {
    return std::vector<std::uint8_t>(local_codec::kHeader.begin(), local_codec::kHeader.end());
  }

  void append_to_container(const std::vector<std::uint8_t>& bytes) {
    // Opened in append mode so that the records already there stay in front of the new bytes. The
    // stream is flushed and closed when the helper returns, so an open that follows sees the whole
    // tail.
    std::ofstream out(container(), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  void expect_open_refused(ErrorKind kind, std::string_view message) {
    // The bytes are compared, not just the size, so that a refusal which first zeroed or rewrote
    // part of the container would show. Callers must have closed their own store before this, or
    // the open would be refused for the lock and not for the content.
    const auto before = file_bytes(container());
    auto store = FilesystemLocalStorage::open_with_threshold(root(), kNoCompaction);
    TDB_ASSERT_ERROR(store, kind, message);
    EXPECT_EQ(file_bytes(container()), before) << "a refused open must not change the file";
  }
};

TEST_F(LocalStoreRecovery, FreshOpenCreatesTheRootWithAHeaderOnlyContainer) {
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  // Spelled out as literal bytes and not taken from kHeader, so that a change to the constant
  // fails here instead of quietly making existing containers unreadable. The literal is 22 bytes
  // long, the offset at which the first record starts.
  EXPECT_EQ(file_bytes(container()), hex_bytes("4b4f5256414c452d4c4f43414c2d47524f555053 0001"));
  EXPECT_TRUE(fs::is_regular_file(root() / local_codec::kLockFileName));
  EXPECT_EQ(fs::file_size(root() / local_codec::kLockFileName), 0u);
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  EXPECT_EQ(store->counters().syncs, 1u);
  EXPECT_EQ(store->root(), root());

  store.reset();
  auto reopened = open_store();
  // The whole snapshot is compared and not just the sync count, so a reopen that also cut a tail,
  // compacted, read or applied something would fail here.
  LocalCounterSnapshot flushed_once;
  flushed_once.syncs = 1;
  EXPECT_EQ(reopened->counters(), flushed_once)
      << "every open flushes what it recovered, and does nothing else";
}

// Pins the layout on disk: a change that still round-trips through the store's own encoder and
// decoder would pass the other cases but fail against these literal bytes.
TEST_F(LocalStoreRecovery, AppendsOneByteExactRecordPerGroup) {
  auto store = open_store();
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("a"), bytes_of("abc"))};
  ASSERT_EQ(store->commit(group_id("g1"), ops), Result<bool>(true));
  // The fields add up to 2 + 4 + 2 + 1 + 2 + 8 + 1 + 3 = 23 bytes: the id length, the operation
  // count, the id "g1", the kind, the name length, the value length, the name "a" and the value
  // "abc". Lengths and the count are written with the high byte first.
  const std::vector<std::uint8_t> payload =
      hex_bytes("0002 00000001 6731 01 0001 0000000000000003 61 616263");
  std::vector<std::uint8_t> expected = header_bytes();
  // The tag and an eight-byte payload length, 0x17 = 23. The four checksum bytes that follow
  // complete the 16-byte record header.
  const auto record_bytes = hex_bytes("47525031 0000000000000017");
  expected.insert(expected.end(), record_bytes.begin(), record_bytes.end());
  const std::uint32_t crc = local_codec::crc32(payload);
  // The shifts run 24, 16, 8, 0, so the checksum goes out with its most significant byte first,
  // like the lengths around it.
  for (int shift = 24; shift >= 0; shift -= 8)
    expected.push_back(static_cast<std::uint8_t>(crc >> shift));
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(store->container_end(), expected.size());
  // The file is compared only after the close, since an open store may keep zeros past its last
  // record. The end offset just above is checked while the store still lives, because it counts
  // records and not the length of the file.
  store.reset();
  EXPECT_EQ(file_bytes(container()), expected);
  EXPECT_EQ(expected.size(), 22u + 39u);
}

// The lock has to work between two stores of one process as well as between processes. Refusing
// the second open is half of it; the other half is that the refused attempt, while cleaning up
// after itself, leaves the first store's lock in force.
TEST_F(LocalStoreRecovery, ASecondStoreOnTheSameDirectoryIsRefusedInTheSameProcess) {
  auto holder = open_store();
  auto second = FilesystemLocalStorage::open_with_threshold(root(), kNoCompaction);
  TDB_ASSERT_ERROR(second, ErrorKind::StorageUnavailable,
                   "local directory is already open by another database or snapshot");
  // The refused open must not have disturbed the holder's lock or file.
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("k"), bytes_of("v"))};
  EXPECT_EQ(holder->commit(group_id("g"), ops), Result<bool>(true));
  // A second try after the commit shows that the earlier refusal did not let go of the holder's
  // lock: had it done so, this open would succeed.
  auto third = FilesystemLocalStorage::open_with_threshold(root(), kNoCompaction);
  EXPECT_FALSE(third.has_value());

  // The holder object still exists after this, so the open that follows shows that close() itself
  // gives up the lock and does not leave it to the destructor.
  TDB_ASSERT_OK(holder->close());
  auto after_close = open_store();
  EXPECT_EQ(after_close->read(local_name("k")), Result<Bytes>(bytes_of("v")));
}

TEST_F(LocalStoreRecovery, DropReleasesTheOwnerLock) {
  { auto store = open_store(); }
  auto again = open_store();
  EXPECT_NE(again, nullptr);
}

TEST_F(LocalStoreRecovery, AForkedChildClosingItsCopyKeepsTheDirectoryLocked) {
  auto holder = open_store();
  // The child starts with a copy of the holder and of its open descriptors. Closing that copy must
  // end the child's share and not the parent's, so the parent has to find the directory still
  // locked afterwards.
  ASSERT_EQ(test::exit_status_of_child([&] {
              (void)holder->close();
              return 0;
            }),
            0);
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(root(), kNoCompaction),
                   ErrorKind::StorageUnavailable,
                   "local directory is already open by another database or snapshot");
  // A commit fails when the container's size changed outside the store, as
  // ASizeChangedBehindTheStorePoisonsItsNextCommit shows. Success here therefore also means that
  // the child's close did not resize the file under the parent.
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("k"), bytes_of("v"))};
  EXPECT_EQ(holder->commit(group_id("g"), ops), Result<bool>(true));
}

// Zeros in place of a header are what a container looks like when its creation was interrupted
// before the header reached the disk, so the store starts afresh. Other bytes might be somebody's
// data, so they are refused even where 21 of the header's 22 bytes are right.
TEST_F(LocalStoreRecovery, ShortContainersAreResetOnlyWhenAllZero) {
  fs::create_directories(root());
  struct Case {
    std::vector<std::uint8_t> content;
    bool opens;
  };
  const std::vector<Case> cases{
      {std::vector<std::uint8_t>(10, 0), true},
      {std::vector<std::uint8_t>(22, 0), true},
      {std::vector<std::uint8_t>(10, 7), false},
      {hex_bytes("4b4f5256414c452d4c4f43414c2d47524f555053 00"), false},
      {hex_bytes("4b4f5256414c452d4c4f43414c2d47524f555053 0002"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    write_file_bytes(container(), c.content);
    if (c.opens) {
      auto store = open_store();
      EXPECT_EQ(file_bytes(container()), header_bytes());
      // The header has to be written again here, yet the count matches that of an ordinary open:
      // the new header and the recovered state share one flush.
      EXPECT_EQ(store->counters().syncs, 1u);
    } else {
      expect_open_refused(ErrorKind::Integrity, "local container header is invalid");
    }
  }
}

TEST_F(LocalStoreRecovery, EveryTruncationOfTheLastRecordLosesOnlyThatGroup) {
  const auto offsets = commit_groups(2);
  const std::vector<std::uint8_t> full = file_bytes(container());
  const std::uint64_t last = offsets[1];
  // Starts one byte into the last record, because a cut exactly at its start leaves a whole file
  // with nothing to recover. With records of 44 bytes the last one begins at 66 and the file is
  // 110 long, so the loop tries the 43 lengths from 67 to 109, some inside the record header and
  // the rest inside the payload.
  for (std::uint64_t cut = last + 1; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file_bytes(
        container(),
        std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    {
      auto store = open_store();
      EXPECT_EQ(store->read(local_name("n1")), Result<Bytes>(bytes_of("value-1")));
      TDB_ASSERT_ERROR(store->read(local_name("n2")), ErrorKind::Missing,
                       "local value is missing: n2");
      // The file itself is shortened, not just read up to the last whole record. Otherwise the
      // next append would land behind the leftover bytes, and the second open below would count
      // another recovery.
      EXPECT_EQ(fs::file_size(container()), last);
      EXPECT_EQ(store->counters().tail_recoveries, 1u);
      EXPECT_EQ(store->counters().syncs, 1u);
    }
    auto again = open_store();
    EXPECT_EQ(again->counters().tail_recoveries, 0u) << "a repaired container needs no repair";
    // The lost group was never acknowledged by this file: committing it applies it.
    const std::vector<LocalOperation> ops{
        LocalOperation::put(local_name("n2"), bytes_of("value-2"))};
    EXPECT_EQ(again->commit(group_id("g2"), ops), Result<bool>(true));
  }
}

// What decides between cutting and refusing is whether anything acknowledged could be lost. Bytes
// with no whole record behind them can be an append that never finished, so they go. A whole
// record further on, or the beginning of a snapshot tag, means real data is damaged, so the open
// is refused.
TEST_F(LocalStoreRecovery, TailsThatCannotHoldARecordAreCutOrRefused) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> tail;
    std::optional<std::string> refusal;  // none: the tail is cut
  };
  // Sixteen bytes: the group tag, a length of 0 and a checksum of 0. The length cannot be right,
  // since a group's payload begins with a two-byte id length and a four-byte count, so this header
  // counts as damage and not as an empty record.
  const std::vector<std::uint8_t> zero_group_header =
      hex_bytes("47525031 0000000000000000 00000000");
  std::vector<std::uint8_t> zero_length_then_record = zero_group_header;
  const auto later = group_record("g9", "n9", "late");
  zero_length_then_record.insert(zero_length_then_record.end(), later.begin(), later.end());
  // Group and snapshot meet opposite verdicts for the same shortage. A header that claims 0xff =
  // 255 payload bytes where one or two are present is cut when it carries the group tag and
  // refused when it carries the snapshot tag. Even the three bytes "SNP" are enough to refuse,
  // while "GR" is cut.
  const std::vector<Case> cases{
      {"five zero bytes", std::vector<std::uint8_t>(5, 0), std::nullopt},
      {"GRX", bytes_of("GRX"), std::nullopt},
      {"GR", bytes_of("GR"), std::nullopt},
      {"sixteen bytes of garbage", bytes_of("garbage-garbage!"), std::nullopt},
      {"a zero-length group", zero_group_header, std::nullopt},
      {"a zero-length group with a complete record after it", zero_length_then_record,
       "local group record header is invalid"},
      {"garbage with a complete record after it",
       [&] {
         auto bytes = bytes_of("garbage-garbage!");
         bytes.insert(bytes.end(), later.begin(), later.end());
         return bytes;
       }(),
       "local group record header is invalid"},
      {"a group header claiming more than the file",
       hex_bytes("47525031 00000000000000ff 00000000 01"), std::nullopt},
      {"SNP", bytes_of("SNP"), "local snapshot record is incomplete"},
      {"SNP1 and one byte", bytes_of("SNP1x"), "local snapshot record is incomplete"},
      {"a snapshot claiming more than the file",
       hex_bytes("534e5031 00000000000000ff 00000000 0000"), "local snapshot record is incomplete"},
  };
  commit_groups(1);
  const std::vector<std::uint8_t> good = file_bytes(container());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, because the open of the case before may have changed the file and
    // the append below would otherwise stack one tail on another.
    write_file_bytes(container(), good);
    append_to_container(c.tail);
    if (c.refusal) {
      expect_open_refused(ErrorKind::Integrity, *c.refusal);
      continue;
    }
    auto store = open_store();
    EXPECT_EQ(file_bytes(container()), good);
    // Zeros alone are what a store leaves ahead of its appends when it does
    // not close: cut, but not counted as a torn append.
    const bool only_zeros = std::ranges::all_of(c.tail, [](std::uint8_t b) { return b == 0; });
    EXPECT_EQ(store->counters().tail_recoveries, only_zeros ? 0u : 1u);
    EXPECT_EQ(store->read(local_name("n1")), Result<Bytes>(bytes_of("value-1")));
  }
}

// The same rule with no good record in front. The body starts at offset 22, so cutting leaves an
// empty store, and a scan that needed one valid record before it would cut anything must not
// refuse these files.
TEST_F(LocalStoreRecovery, DamageDirectlyAfterTheHeaderIsCutUnlessACompleteRecordFollows) {
  fs::create_directories(root());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> body;
    bool refused;
  };
  std::vector<std::uint8_t> g_then_zeros = bytes_of("G");
  // Forty bytes in which one letter of a tag survived and 39 zeros follow. The leading letter
  // keeps this apart from the plain zeros case, and the zeros leave no length or payload that
  // could make a record.
  g_then_zeros.resize(40, 0);
  std::vector<std::uint8_t> garbage_then_record = bytes_of("garbage-garbage!");
  const auto record_bytes = group_record("g1", "a", "x");
  garbage_then_record.insert(garbage_then_record.end(), record_bytes.begin(), record_bytes.end());
  const std::vector<Case> cases{
      {"sixteen bytes of garbage", bytes_of("garbage-garbage!"), false},
      {"GRX", bytes_of("GRX"), false},
      {"G and zeros", g_then_zeros, false},
      {"zeros", std::vector<std::uint8_t>(30, 0), false},
      {"GR", bytes_of("GR"), false},
      {"garbage, then a complete record", garbage_then_record, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> content = header_bytes();
    content.insert(content.end(), c.body.begin(), c.body.end());
    write_file_bytes(container(), content);
    if (c.refused) {
      expect_open_refused(ErrorKind::Integrity, "local group record header is invalid");
    } else {
      auto store = open_store();
      EXPECT_EQ(file_bytes(container()), header_bytes());
    }
  }
}

TEST_F(LocalStoreRecovery, AFirstCommitWhoseHeaderSectorWasLostOpensEmpty) {
  // A power cut during the first append of a new container: the sector
  // holding the record's header reads back as it was (the container header,
  // then zeros) while later payload bytes of the same write reached the disk.
  {
    auto store = open_store();
    const std::vector<LocalOperation> ops{
        LocalOperation::put(local_name("big"), std::vector<std::uint8_t>(3000, 0xab))};
    ASSERT_EQ(store->commit(group_id("g1"), ops), Result<bool>(true));
  }
  std::vector<std::uint8_t> content = file_bytes(container());
  // Clears offsets 22 to 511 and keeps the container header. The record is 16 + 3022 = 3038 bytes,
  // so the file is 3060 long and 2548 bytes of 0xab remain after the gap. These bytes are why the
  // open below counts a recovery: zeros alone would be dropped uncounted.
  std::fill(content.begin() + local_codec::kHeaderSize, content.begin() + 512, 0);
  write_file_bytes(container(), content);

  auto store = open_store();
  EXPECT_EQ(file_bytes(container()), header_bytes());
  EXPECT_EQ(store->counters().tail_recoveries, 1u);
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("k"), bytes_of("v"))};
  EXPECT_EQ(store->commit(group_id("g1"), ops), Result<bool>(true))
      << "the lost group was never acknowledged by this file";
}

// Runs each kind of damage against each of the three records. In the first two a whole record
// follows, so the open must be refused. In the last one the outcome depends on whether an
// unfinished write could have left such bytes.
TEST_F(LocalStoreRecovery, ADamagedRecordIsCutOnlyWhenNoCompleteRecordFollowsIt) {
  const auto offsets = commit_groups(3);
  const std::vector<std::uint8_t> full = file_bytes(container());
  struct Damage {
    std::string name;
    // A plain function pointer, so the lambdas below cannot capture; they get the buffer, the
    // start of the damaged record and the start of what follows it. For the last record `next` is
    // the end of the file.
    void (*apply)(std::vector<std::uint8_t>& bytes, std::uint64_t record, std::uint64_t next);
    std::string refusal;
    // Whether the damage, in the last record, is what a torn append leaves.
    bool torn_when_last = true;
  };
  const std::vector<Damage> damages{
      {"unknown tag",
       [](std::vector<std::uint8_t>& bytes, std::uint64_t record, std::uint64_t) {
         // One wrong letter in front of an otherwise whole record does not come from a write that
         // stopped early, which leaves a prefix or zeros. This case is therefore refused in the
         // last record too, where the others are cut.
         bytes[record] = 'X';
       },
       "local group record header is invalid", /*torn_when_last=*/false},
      {"tag lost to zeros",
       [](std::vector<std::uint8_t>& bytes, std::uint64_t record, std::uint64_t) {
         std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(record), 4, 0);
       },
       "local group record header is invalid"},
      {"tag cut after GR",
       [](std::vector<std::uint8_t>& bytes, std::uint64_t record, std::uint64_t) {
         std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(record + 2), 2, 0);
       },
       "local group record header is invalid"},
      {"zero length",
       [](std::vector<std::uint8_t>& bytes, std::uint64_t record, std::uint64_t) {
         std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(record + 4), 8, 0);
       },
       "local group record header is invalid"},
      {"high length byte",
       [](std::vector<std::uint8_t>& bytes, std::uint64_t record, std::uint64_t) {
         // The length takes bytes 4 to 11 of the record, high byte first, so this turns 28 into
         // 2^63 + 28. That is beyond the range of a signed 64-bit offset, and adding it to a
         // position has to be guarded before it is compared with the file size.
         bytes[record + 4] = 0x80;
       },
       "local group record header is invalid"},
      {"checksum mismatch",
       [](std::vector<std::uint8_t>& bytes, std::uint64_t, std::uint64_t next) {
         // The byte before `next` is the last byte of the value. Tag and length stay right, so the
         // scan finds the record's end and only the checksum can tell; that is why this case
         // expects a different message.
         bytes[next - 1] ^= 0x01;
       },
       "local group record checksum is invalid"},
  };
  for (const Damage& damage : damages) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      SCOPED_TRACE(damage.name + " in record " + std::to_string(i + 1));
      const std::uint64_t next = i + 1 < offsets.size() ? offsets[i + 1] : full.size();
      std::vector<std::uint8_t> damaged = full;
      damage.apply(damaged, offsets[i], next);
      write_file_bytes(container(), damaged);
      if (i + 1 < offsets.size() || !damage.torn_when_last) {
        // The groups after it were acknowledged, or the record itself is
        // complete: nothing may be cut.
        expect_open_refused(ErrorKind::Integrity, damage.refusal);
        continue;
      }
      auto store = open_store();
      // The file shrinks to the start of the damaged record, 110 for the third one, so the two
      // groups before it stay whole while the third is gone.
      EXPECT_EQ(fs::file_size(container()), offsets[i]);
      EXPECT_EQ(store->read(local_name("n2")), Result<Bytes>(bytes_of("value-2")));
      EXPECT_FALSE(store->read(local_name("n3")).has_value());
    }
  }
}

// The exception to cutting a damaged last record: here that record is the whole store. The
// replaced letters are chosen to tempt the scan: 'G' also begins a group tag, and 0 looks like a
// sector that never arrived.
TEST_F(LocalStoreRecovery, AFlippedTagOnACompactedContainerIsRefusedNotEmptied) {
  // A compaction leaves one snapshot record until the next commit; a single
  // damaged tag byte on it must not read as a torn append that empties the
  // store.
  {
    // Each record is 16 + 2020 = 2036 bytes, so the container would stand at 2058, then 4094, then
    // 6130 bytes. The first two lie under the threshold of 4096 and the third is over it, which
    // leaves no later group behind the snapshot.
    auto store = open_store(4096);
    for (int i = 1; i <= 3; ++i) {
      const std::vector<LocalOperation> ops{
          LocalOperation::put(local_name("n"), std::vector<std::uint8_t>(2000, 0x40 + i))};
      ASSERT_EQ(store->commit(group_id("g" + std::to_string(i)), ops), Result<bool>(true));
    }
    // Waits for the compaction to be over before the store is closed and the file read. A result
    // of true means that one did take place; the tag check below then confirms what it left.
    ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
  }
  std::vector<std::uint8_t> content = file_bytes(container());
  ASSERT_EQ(std::string(content.begin() + 22, content.begin() + 26), "SNP1")
      << "the fixture must leave a snapshot-only container";
  for (const std::uint8_t replacement : {std::uint8_t{'T'}, std::uint8_t{'G'}, std::uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(replacement));
    std::vector<std::uint8_t> damaged = content;
    damaged[local_codec::kHeaderSize] = replacement;
    write_file_bytes(container(), damaged);
    expect_open_refused(ErrorKind::Integrity, "local group record header is invalid");
  }
}

TEST_F(LocalStoreRecovery, AChecksumMismatchIsATornTailOnlyAtTheEnd) {
  const auto offsets = commit_groups(3);
  const std::vector<std::uint8_t> full = file_bytes(container());
  // The last byte of a record's payload is the last byte of its value.
  auto flipped_at = [&](std::uint64_t offset) {
    // Each call damages a fresh copy, so the flips do not add up from one step to the next and
    // each step tests one wrong bit.
    std::vector<std::uint8_t> damaged = full;
    damaged[offset] ^= 0x01;
    return damaged;
  };

  // The last record: a torn last write, cut off.
  write_file_bytes(container(), flipped_at(full.size() - 1));
  {
    auto store = open_store();
    EXPECT_EQ(fs::file_size(container()), offsets[2]);
    EXPECT_EQ(store->counters().tail_recoveries, 1u);
    EXPECT_FALSE(store->read(local_name("n3")).has_value());
  }

  // The last record followed only by zeros (a file extended before its data
  // reached the disk): still a torn tail.
  std::vector<std::uint8_t> with_zeros = flipped_at(full.size() - 1);
  // The zeros push the damaged record away from the end of the file, so a scan that asked whether
  // the record ends where the file ends would refuse here. What matters is whether anything but
  // zeros or scraps follows.
  with_zeros.resize(with_zeros.size() + 100, 0);
  write_file_bytes(container(), with_zeros);
  {
    auto store = open_store();
    EXPECT_EQ(fs::file_size(container()), offsets[2]);
  }

  // A record in the middle: the groups after it were acknowledged, so the
  // open is refused and nothing is cut.
  write_file_bytes(container(), flipped_at(offsets[2] - 1));
  // The flipped byte was at 110 - 1 = 109, the last of the second record. The third record behind
  // it is whole, so cutting at the damage would drop a group the caller was told is stored.
  expect_open_refused(ErrorKind::Integrity, "local group record checksum is invalid");

  // The last record followed by bytes that begin no record: a power cut can
  // leave unflushed bytes that are not zero, and they are cut with it.
  std::vector<std::uint8_t> last_then_garbage = flipped_at(full.size() - 1);
  last_then_garbage.push_back(0x55);
  write_file_bytes(container(), last_then_garbage);
  {
    auto store = open_store();
    EXPECT_EQ(fs::file_size(container()), offsets[2]);
  }
}

// Each bad record stands last in the file, the place where a wrong checksum would be cut. A right
// checksum proves that the record was written whole, so content that does not decode is no
// unfinished append and the open is refused.
TEST_F(LocalStoreRecovery, RecordsThatPassTheirChecksumMustStillDecode) {
  fs::create_directories(root());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> records;
    std::string refusal;
  };
  // A name byte that is not ASCII, an unknown kind, a delete with a value, a
  // count larger than the payload can hold, and bytes left over.
  const std::vector<Case> cases{
      {"non-ASCII name",
       record(local_codec::kGroupTag, hex_bytes("0001 00000001 67 01 0001 0000000000000000 e9")),
       "local group record is malformed"},
      {"unknown kind",
       record(local_codec::kGroupTag, hex_bytes("0001 00000001 67 04 0001 0000000000000000 61")),
       "local group record is malformed"},
      {"delete with a value",
       record(local_codec::kGroupTag, hex_bytes("0001 00000001 67 03 0001 0000000000000001 61 62")),
       "local group record is malformed"},
      {"count beyond the payload",
       record(local_codec::kGroupTag, hex_bytes("0001 00000002 67 03 0001 0000000000000000 61")),
       "local group record is malformed"},
      {"bytes left over",
       record(local_codec::kGroupTag, hex_bytes("0001 00000001 67 03 0001 0000000000000000 61 00")),
       "local group record is malformed"},
      {"no operation", record(local_codec::kGroupTag, hex_bytes("0001 00000000 67")),
       "local group record is malformed"},
      {"value past the payload",
       record(local_codec::kGroupTag, hex_bytes("0001 00000001 67 01 0001 00000000000000ff 61 62")),
       "local group record is malformed"},
      {"snapshot names out of order",
       record(local_codec::kSnapshotTag,
              hex_bytes("00000002 00000000 0001 0000000000000000 62 0001 0000000000000000 61")),
       "local snapshot record is malformed"},
      {"snapshot name twice",
       record(local_codec::kSnapshotTag,
              hex_bytes("00000002 00000000 0001 0000000000000000 61 0001 0000000000000000 61")),
       "local snapshot record is malformed"},
      {"snapshot counts beyond the payload",
       record(local_codec::kSnapshotTag, hex_bytes("00000001 00000000")),
       "local snapshot record is malformed"},
      {"snapshot shorter than its counts", record(local_codec::kSnapshotTag, hex_bytes("000000")),
       "local snapshot record is malformed"},
  };
  // A few of the numbers: "count beyond the payload" announces 2 operations and encodes 1; "value
  // past the payload" claims 0xff = 255 bytes and has 1; the snapshot of three bytes is shorter
  // than its two four-byte counts. Snapshot names must rise strictly, so "b" before "a" and "a"
  // twice both fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> content = header_bytes();
    content.insert(content.end(), c.records.begin(), c.records.end());
    write_file_bytes(container(), content);
    expect_open_refused(ErrorKind::Integrity, c.refusal);
  }
}

TEST_F(LocalStoreRecovery, ADamagedSnapshotIsNeverCut) {
  fs::create_directories(root());
  std::vector<std::uint8_t> snapshot = record(
      local_codec::kSnapshotTag, hex_bytes("00000001 00000000 0001 0000000000000002 61 7879"));
  std::vector<std::uint8_t> content = header_bytes();
  content.insert(content.end(), snapshot.begin(), snapshot.end());
  write_file_bytes(container(), content);
  {
    auto store = open_store();
    EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("xy")));
  }
  // The last byte belongs to the value "xy". The same flip at the end of a last group record would
  // be cut as an unfinished append. The expected message speaks of a group record all the same,
  // because both kinds share one checksum message.
  content.back() ^= 0x01;
  write_file_bytes(container(), content);
  expect_open_refused(ErrorKind::Integrity, "local group record checksum is invalid");
}

// Replay is a matter of order: a snapshot replaces all state gathered before it, names and
// receipts alike, and groups add to whatever stands at that point. The file is opened twice, first
// with a full snapshot and two groups, then with an empty snapshot and one more group behind them.
TEST_F(LocalStoreRecovery, SnapshotsAndRepeatedGroupsReplayInFileOrder) {
  fs::create_directories(root());
  const std::vector<LocalOperation> ops{LocalOperation::put(local_name("b"), bytes_of("from-g1"))};
  // A receipt is the group's id with the digest of its encoded form, so replay can tell a repeat
  // of the same group from another group that reuses the id. It has to be taken over the same
  // encoding that goes into the record below.
  const Digest g1 = Digest::of(*local_codec::encode_group("g1", ops));
  // A snapshot holding a, b and the receipt of g1, then g1 again (skipped),
  // then g2, then the empty snapshot that resets everything, then g3.
  std::vector<std::uint8_t> payload =
      hex_bytes("00000002 00000001 0001 0000000000000001 61 41 0001 0000000000000007");
  const auto rest = bytes_of("bfrom-g1");
  payload.insert(payload.end(), rest.begin(), rest.end());
  // The receipt: a two-byte id length of 2, the id "g1" and the raw digest. Receipts come after
  // the values in a snapshot payload.
  payload.push_back(0x00);
  payload.push_back(0x02);
  payload.push_back('g');
  payload.push_back('1');
  const auto raw = g1.bytes();
  payload.insert(payload.end(), raw.begin(), raw.end());

  std::vector<std::uint8_t> content = header_bytes();
  for (const auto& part : {record(local_codec::kSnapshotTag, payload),
                           record(local_codec::kGroupTag, *local_codec::encode_group("g1", ops)),
                           group_record("g2", "c", "C")}) {
    content.insert(content.end(), part.begin(), part.end());
  }
  write_file_bytes(container(), content);
  {
    auto store = open_store();
    EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("A")));
    EXPECT_EQ(store->read(local_name("b")), Result<Bytes>(bytes_of("from-g1")));
    EXPECT_EQ(store->read(local_name("c")), Result<Bytes>(bytes_of("C")));
    // False means already applied. Either source could answer this, the receipt in the snapshot or
    // the repeated group after it, and they have to agree or the open above would have been
    // refused as conflicting.
    EXPECT_EQ(store->commit(group_id("g1"), ops), Result<bool>(false));
    EXPECT_EQ(store->counters().applied_groups, 0u) << "replayed groups are not counted";
  }
  // Added to the earlier content and not written in its place, so the replay first builds up a, b
  // and c and then has to drop them at the empty snapshot.
  for (const auto& part : {record(local_codec::kSnapshotTag, hex_bytes("00000000 00000000")),
                           group_record("g3", "d", "D")}) {
    content.insert(content.end(), part.begin(), part.end());
  }
  write_file_bytes(container(), content);
  auto store = open_store();
  EXPECT_EQ(store->list(local_prefix("")),
            Result<std::vector<LocalName>>(std::vector{local_name("d")}));
  // The empty snapshot dropped the receipts too: g1 applies again.
  EXPECT_EQ(store->commit(group_id("g1"), ops), Result<bool>(true));
}

// Bytes of `length` that differ with `seed`.
Bytes patterned(std::size_t length, std::uint32_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    // i * 131 alone repeats every 256 bytes. The i >> 9 term changes once per 512 bytes, so
    // neighbouring blocks differ and a digest taken from a shifted or swapped block of a value
    // does not match by chance.
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7919 + (i >> 9)) & 0xff);
  }
  return bytes;
}

TEST_F(LocalStoreRecovery, OpenKnowsTheDigestOfEveryValueOfAPageOrMoreItReadWhole) {
  // What a reopened store answers for each name: the length and SHA-256 of
  // the current value, or none where the open could not take them in one
  // piece (several extents, longer than the scan's window) or did not hash
  // it (shorter than a page of 4 KiB, empty).
  const auto expect_digests = [&](FilesystemLocalStorage& store,
                                  const std::vector<std::string>& known,
                                  const std::vector<std::string>& unknown) {
    // The expected digest comes from a separate read of the value, so a digest filed under the
    // wrong name or taken over the wrong range fails, as does one with the right hash and a wrong
    // length.
    for (const std::string& text : known) {
      SCOPED_TRACE(text);
      auto bytes = store.read(local_name(text));
      ASSERT_TRUE(bytes.has_value());
      const auto digest = store.opened_digest(local_name(text));
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(digest->length, bytes->size());
      EXPECT_EQ(digest->sha256, Digest::of(*bytes));
    }
    for (const std::string& text : unknown) {
      EXPECT_FALSE(store.opened_digest(local_name(text)).has_value()) << text;
    }
  };
  const std::size_t window = local_store::ContainerScan::kWindowBytes;
  const std::size_t least = local_store::ContainerScan::kLeastHashedBytes;
  {
    auto store = open_store();
    // Values across several windows, some straddling a window's end, one
    // filling a whole window, one beyond it, then small ones after it.
    std::vector<LocalOperation> many;
    // The names run from v1000 to v1149, and 150 values of 64 KiB make about 9.8 MB in a single
    // record. Starting at 1000 keeps the names equally long.
    for (std::uint32_t i = 0; i < 150; ++i) {
      many.push_back(
          LocalOperation::put(local_name("v" + std::to_string(1000 + i)), patterned(65536, i)));
    }
    ASSERT_EQ(store->commit(group_id("many"), many), Result<bool>(true));
    const std::vector<LocalOperation> sizes{
        LocalOperation::put(local_name("whole"), patterned(window, 1)),
        LocalOperation::put(local_name("beyond"), patterned(window + 1, 2)),
        LocalOperation::put(local_name("small"), bytes_of("s")),
        LocalOperation::put(local_name("empty"), Bytes()),
        LocalOperation::append(local_name("appended"), bytes_of("first")),
        LocalOperation::put(local_name("replaced"), patterned(least + 1, 3)),
        LocalOperation::put(local_name("deleted"), patterned(least, 4)),
        LocalOperation::put(local_name("below"), patterned(least - 1, 5)),
    };
    ASSERT_EQ(store->commit(group_id("sizes"), sizes), Result<bool>(true));
    // Gives the edge cases their final shape. "appended" ends as two extents, "replaced" must
    // answer for its second value of least + 2 bytes and not the first of least + 1, and "started"
    // is an append to an absent name, which leaves one extent and so can be known.
    const std::vector<LocalOperation> later{
        LocalOperation::append(local_name("appended"), bytes_of("second")),
        LocalOperation::put(local_name("replaced"), patterned(least + 2, 6)),
        LocalOperation::remove(local_name("deleted")),
        LocalOperation::append(local_name("started"), patterned(least, 7)),
    };
    ASSERT_EQ(store->commit(group_id("later"), later), Result<bool>(true));
    EXPECT_FALSE(store->opened_digest(local_name("whole")).has_value())
        << "a store knows only what its open read";
  }
  std::vector<std::string> known{"whole", "replaced", "started"};
  // "whole" is as long as the window and known, "beyond" is one byte longer and not. At the other
  // end "started" has exactly the least hashed length and is known, while "below" has one byte
  // less and is not. "absent" was never written at all.
  for (std::uint32_t i = 0; i < 150; ++i) known.push_back("v" + std::to_string(1000 + i));
  const std::vector<std::string> unknown{"beyond", "empty", "appended", "deleted",
                                         "absent", "small", "below"};
  {
    // The windows are hashed while the next is read; a helper the system
    // will not start leaves its share to the scan itself.
    platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
    auto store = open_store();
    expect_digests(*store, known, unknown);
  }
  {
    auto store = open_store();
    expect_digests(*store, known, unknown);
    // The first commit forgets them: a compaction may move every value.
    const std::vector<LocalOperation> next{LocalOperation::put(local_name("x"), bytes_of("x"))};
    ASSERT_EQ(store->commit(group_id("next"), next), Result<bool>(true));
    // Both kinds are asked for: "v1000" was known a moment ago and must be forgotten, and "small"
    // was not known to begin with.
    expect_digests(*store, {}, {"small", "v1000"});
  }

  // A torn last record: the values before it keep their digests, its own
  // value is gone.
  const auto before_torn = fs::file_size(container());
  {
    auto store = open_store();
    const std::vector<LocalOperation> torn{
        LocalOperation::put(local_name("torn"), patterned(5000, 9))};
    ASSERT_EQ(store->commit(group_id("torn"), torn), Result<bool>(true));
  }
  // Leaves 100 bytes of the new record, its 16-byte header and 84 bytes of a payload that is over
  // 5000 long. The size was taken before that commit with the store closed, so it is exactly where
  // the record starts.
  fs::resize_file(container(), before_torn + 100);
  {
    auto store = open_store();
    EXPECT_EQ(store->counters().tail_recoveries, 1u);
    expect_digests(*store, {"replaced", "v1149"}, {"torn", "x"});
  }

  // After a compaction everything lives in one snapshot record.
  {
    // With a threshold of one byte the container is past it as soon as it has its header, so this
    // commit is enough to set off a compaction. Removing v1000 to v1119 leaves 30 of the 150
    // numbered values to be copied.
    auto store = open_store(/*threshold=*/1);
    std::vector<LocalOperation> removals{LocalOperation::remove(local_name("beyond"))};
    for (std::uint32_t i = 0; i < 120; ++i) {
      removals.push_back(LocalOperation::remove(local_name("v" + std::to_string(1000 + i))));
    }
    ASSERT_EQ(store->commit(group_id("compacting"), removals), Result<bool>(true));
    ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
    ASSERT_EQ(store->counters().compactions, 1u);
  }
  // A compaction writes each value as one extent.
  known = {"whole", "replaced", "started"};
  for (std::uint32_t i = 120; i < 150; ++i) known.push_back("v" + std::to_string(1000 + i));
  auto store = open_store();
  expect_digests(
      *store, known,
      {"beyond", "empty", "deleted", "torn", "v1000", "small", "x", "appended", "below"});
}

TEST_F(LocalStoreRecovery, DigestsOfManyWindowsComeBackInOrderWithOrWithoutHelpers) {
  // More windows than the scan keeps in flight, so buffers are recycled and
  // the scan itself hashes while it waits for one; odd value lengths put
  // value starts everywhere in a window. Half the values are replaced
  // later, so each name's digest must be that of its own (latest) extent.
  const std::size_t window = local_store::ContainerScan::kWindowBytes;
  constexpr std::uint32_t kValues = 320;
  const auto value_of = [](std::uint32_t i, std::uint32_t round) {
    // Lengths lie between 40,000 and 99,999, above the least hashed length, so each value must
    // have a digest. The step of 977 spreads them so that the starts do not settle into a pattern
    // against the window. The round goes into the seed, so the old and new value of a name differ
    // though their lengths are equal.
    return patterned(40'000 + (i * 977) % 60'000, i + 1000 * round);
  };
  {
    auto store = open_store();
    for (std::uint32_t round = 0; round < 2; ++round) {
      std::vector<LocalOperation> ops;
      // Round 0 writes all 320 values. Round 1 starts at 1 and steps by 2, so it replaces the 160
      // odd ones, which is why the check below expects round 1 for odd numbers and round 0 for
      // even ones.
      for (std::uint32_t i = round; i < kValues; i += 1 + round) {
        ops.push_back(LocalOperation::put(local_name("v" + std::to_string(i)), value_of(i, round)));
      }
      ASSERT_EQ(store->commit(group_id("round" + std::to_string(round)), ops), Result<bool>(true));
    }
  }
  ASSERT_GT(fs::file_size(container()), 4 * window + 2 * window);
  for (const bool refuse_helpers : {false, true}) {
    SCOPED_TRACE(refuse_helpers ? "no helper" : "helpers");
    if (refuse_helpers) {
      // Has to be armed right before the open, since it acts on the next thread start. The digests
      // must be the same with the scan doing the work alone; helpers may change the speed and not
      // the answer.
      platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
    }
    auto store = open_store();
    for (std::uint32_t i = 0; i < kValues; ++i) {
      const Bytes expected = value_of(i, i % 2 == 1 ? 1 : 0);
      const auto digest = store->opened_digest(local_name("v" + std::to_string(i)));
      ASSERT_TRUE(digest.has_value()) << i;
      EXPECT_EQ(digest->length, expected.size()) << i;
      EXPECT_EQ(digest->sha256, Digest::of(expected)) << i;
    }
    // Asked while the store is still open, so helpers that waited for the store's own close would
    // be counted.
    EXPECT_EQ(platform::count_live_named_threads(platform::kParallelWorkThreadName.full), 0u)
        << "no helper outlives the open";
  }
}

TEST_F(LocalStoreRecovery, ARecordSpanningManyWindowsIsChecksummedWhole) {
  // A record's payload is checksummed in runs, some by the scan itself (the
  // part read with its header, the part still in the window at its end),
  // the others by helpers; one flipped bit anywhere must be found.
  const std::size_t window = local_store::ContainerScan::kWindowBytes;
  // 200 values of 65,000 bytes put 13 MB into one record, so its payload spans the several windows
  // that the assertion below asks for.
  std::vector<LocalOperation> big;
  for (std::uint32_t i = 0; i < 200; ++i) {
    big.push_back(LocalOperation::put(local_name("b" + std::to_string(i)), patterned(65'000, i)));
  }
  // A whole record behind the big one. While it is there, damage in the big record has to be
  // refused; once it is dropped, the same damage becomes an unfinished tail. That lets the loop
  // below test both verdicts with one flip.
  const std::vector<LocalOperation> small{LocalOperation::put(local_name("s"), bytes_of("s"))};
  std::uint64_t big_end = 0;
  {
    auto store = open_store();
    ASSERT_EQ(store->commit(group_id("big"), big), Result<bool>(true));
    big_end = store->container_end();
    ASSERT_EQ(store->commit(group_id("small"), small), Result<bool>(true));
  }
  const std::vector<std::uint8_t> full = file_bytes(container());
  // 22 + 16 = 38, where the payload of the first record begins. The flips are placed from here, so
  // they fall into the payload and not into a header, which would give another message.
  const std::uint64_t payload = local_codec::kHeaderSize + local_codec::kRecordHeaderSize;
  ASSERT_GT(big_end - payload, 3 * window);
  // Besides values: the name of a put that begins a run of sixteen hashed
  // side by side, between two such runs in a window the helpers take.
  const std::string between_runs = "b112";
  const auto name_at = std::search(full.begin() + static_cast<std::ptrdiff_t>(payload), full.end(),
                                   between_runs.begin(), between_runs.end());
  ASSERT_NE(name_at, full.end());
  // The third character of "b112". Flipping 0x10 turns its '1', 0x31, into 0x21, which is still
  // ASCII, so a check of the name's bytes would not object and the checksum alone has to notice.
  // Operation 112 is 7 times 16, hence the start of a run.
  const auto name_offset = static_cast<std::uint64_t>(name_at - full.begin()) + 2;
  ASSERT_GT(name_offset, payload + window);
  const std::uint64_t flips[] = {payload + 100, payload + window + 7, name_offset,
                                 payload + 2 * window + 12'345, big_end - 1};
  for (const bool refuse_helpers : {false, true}) {
    for (const std::uint64_t flip : flips) {
      SCOPED_TRACE(::testing::Message() << "bit flipped at " << flip
                                        << (refuse_helpers ? ", no helper" : ""));
      std::vector<std::uint8_t> damaged = full;
      damaged[flip] ^= 0x10;
      // Followed by an acknowledged group: refused, nothing cut.
      write_file_bytes(container(), damaged);
      if (refuse_helpers) {
        platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
      }
      expect_open_refused(ErrorKind::Integrity, "local group record checksum is invalid");
      EXPECT_EQ(fs::file_size(container()), full.size());
      // The last record: a torn tail, cut.
      damaged.resize(big_end);
      write_file_bytes(container(), damaged);
      if (refuse_helpers) {
        // Armed a second time because the refused open above has already had its turn with the
        // first one.
        platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
      }
      auto store = open_store();
      EXPECT_EQ(store->counters().tail_recoveries, 1u);
      // 38 - 16 = 22: the damaged record was the first in the file, so cutting it leaves the
      // container header alone.
      EXPECT_EQ(fs::file_size(container()), payload - local_codec::kRecordHeaderSize);
      EXPECT_FALSE(store->read(local_name("b0")).has_value());
    }
  }
  // The untouched bytes must open with nothing cut, which ties the refusals and cuts above to the
  // flipped bits and not to the size of the record.
  write_file_bytes(container(), full);
  auto store = open_store();
  EXPECT_EQ(store->counters().tail_recoveries, 0u);
  EXPECT_EQ(store->read(local_name("b199")), Result<Bytes>(patterned(65'000, 199)));
  EXPECT_EQ(store->read(local_name("s")), Result<Bytes>(bytes_of("s")));
}

TEST_F(LocalStoreRecovery, AContainerSeenInPlaceOrReadGivesTheSameDigestsAndVerdicts) {
  // The operating system's files offer views, so a long container is hashed
  // in place; a file system without views has it read into buffers. Both
  // must know the same digests and refuse the same damage. Mostly pages of
  // one length (hashed side by side) with odd lengths among them, and long
  // enough that the scan lets go of pages it has passed.
  const std::size_t window = local_store::ContainerScan::kWindowBytes;
  constexpr std::uint32_t kValues = 2000;
  const auto value_of = [](std::uint32_t i) {
    // For i = 0, 37, 74 and so on up to 1998, 55 values in all, the length is the least hashed one
    // plus i. The other 1945 have 64 KiB each and bring the record to about 128 MB.
    return patterned(i % 37 == 0 ? local_store::ContainerScan::kLeastHashedBytes + i : 65'536, i);
  };
  // Each value's digest, taken once: making and hashing the 128 MB again
  // for each way of opening cost two thirds of the case under
  // ThreadSanitizer.
  std::vector<Digest> digests;
  {
    auto store = open_store();
    std::vector<LocalOperation> ops;
    for (std::uint32_t i = 0; i < kValues; ++i) {
      ops.push_back(LocalOperation::put(local_name("v" + std::to_string(i)), value_of(i)));
      digests.push_back(Digest::of(ops.back().value()));
    }
    ASSERT_EQ(store->commit(group_id("many"), ops), Result<bool>(true));
    // Keeps the big record from being the last, so the flipped bit below is refused and the file
    // stays as it is. Without this group the open would cut the record and the next round would
    // have nothing to compare.
    const std::vector<LocalOperation> small{LocalOperation::put(local_name("s"), bytes_of("s"))};
    ASSERT_EQ(store->commit(group_id("small"), small), Result<bool>(true));
  }
  const std::uint64_t size = fs::file_size(container());
  ASSERT_GT(size, 28 * window);
  // Counted back from the end, so the damage lies far into the big record, where the scan has long
  // passed its first windows and has more than two still to come.
  const std::uint64_t flip = size - 3 * window + 4321;
  const auto flip_bit = [&] {
    std::fstream file(container(), std::ios::in | std::ios::out | std::ios::binary);
    // get() moves on by one byte, so the position is set again before the write; a file stream
    // also needs such a seek between reading and writing. Flipping the same bit twice restores the
    // file, so the second call readies it for the next round without rewriting 128 MB.
    file.seekg(static_cast<std::streamoff>(flip));
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(static_cast<std::streamoff>(flip));
    file.put(byte);
  };
  const auto without_views = std::make_shared<test::FaultInjectingFileSystem>();
  for (const bool viewed : {true, false}) {
    SCOPED_TRACE(viewed ? "seen in place" : "read");
    const auto open = [&] {
      return viewed ? FilesystemLocalStorage::open_with_threshold(root(), kNoCompaction)
                    : FilesystemLocalStorage::open_with_threshold(without_views, root(),
                                                                  kNoCompaction);
    };
    {
      auto store = open();
      ASSERT_TRUE(store.has_value()) << store.error().debug_string();
      for (std::uint32_t i = 0; i < kValues; ++i) {
        const auto digest = (*store)->opened_digest(local_name("v" + std::to_string(i)));
        ASSERT_TRUE(digest.has_value()) << i;
        EXPECT_EQ(digest->sha256, digests[i]) << i;
      }
    }
    flip_bit();
    TDB_ASSERT_ERROR(open(), ErrorKind::Integrity, "local group record checksum is invalid");
    EXPECT_EQ(fs::file_size(container()), size);
    flip_bit();
  }
}

TEST_F(LocalStoreRecovery, AContainerShortenedUnderTheScanFailsLikeARead) {
  // Another process that ignores the owner lock shortens the container while
  // it is scanned: seen in place or read, the scan answers the read's
  // failure (never SIGBUS) and still hashes what it had before the cut.
  const std::size_t window = local_store::ContainerScan::kWindowBytes;
  const Bytes bytes = patterned(3 * window, 7);
  const fs::path path = scratch_ / "shortened";
  for (const bool viewed : {true, false}) {
    SCOPED_TRACE(viewed ? "seen in place" : "read");
    write_file_bytes(path, bytes);
    const std::shared_ptr<platform::FileSystem> file_system =
        viewed ? platform::FileSystem::os() : std::make_shared<test::FaultInjectingFileSystem>();
    auto file = file_system->open(path, platform::OpenOptions::read_write());
    ASSERT_TRUE(file.has_value());
    // Makes sure that each round takes the path it is named for. Should the forwarding file system
    // begin to offer views, both rounds would scan in place and the case would no longer test
    // reading.
    ASSERT_EQ((*file)->view(0, bytes.size()) != nullptr, viewed);
    local_store::ContainerScan scan(**file, 0, bytes.size());
    auto head = scan.take(10, 100);
    ASSERT_TRUE(head.has_value());
    EXPECT_TRUE(std::equal(bytes.begin() + 10, bytes.begin() + 110, *head));
    // Asks for a range that ends well before the coming cut at one and a half windows. Its digest
    // is collected at the end, after the failure, to show that the failure does not lose work
    // asked for earlier.
    ASSERT_TRUE(scan.hash_value(window / 2, 5000).has_value());

    fs::resize_file(path, window + window / 2);
    // Two windows in, half a window past the new end. Touching a mapped page beyond the end of its
    // file raises SIGBUS, so the view path has to notice the shorter file itself and answer an
    // error as a read would.
    auto beyond = scan.take(2 * window + 5, 100);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message(), "unexpected end of file");
    const auto digests = scan.take_digests();
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0].sha256,
              wire::sha256(std::span<const std::uint8_t>(bytes).subspan(window / 2, 5000)));
  }
}

TEST_F(LocalStoreRecovery, ConflictingRecordsOfOneGroupRefuseTheOpen) {
  fs::create_directories(root());
  std::vector<std::uint8_t> content = header_bytes();
  // The same group twice with equal content is harmless: the second is skipped, like a commit
  // repeated by its caller. Only a differing digest under the same id, added below, makes the file
  // contradict itself. That record is whole and last, and it is still refused and not cut.
  for (const auto& part : {group_record("g1", "a", "x"), group_record("g1", "a", "x")}) {
    content.insert(content.end(), part.begin(), part.end());
  }
  write_file_bytes(container(), content);
  {
    auto store = open_store();
    EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("x")));
  }
  const auto other = group_record("g1", "a", "y");
  content.insert(content.end(), other.begin(), other.end());
  write_file_bytes(container(), content);
  expect_open_refused(ErrorKind::Integrity, "local group identifier has conflicting records");
}

TEST_F(LocalStoreRecovery, ALeftoverCompactionFileIsRemovedAtOpen) {
  commit_groups(1);
  // The leftover is not a valid snapshot, so the open succeeding shows that it is dropped and not
  // taken for the store's state. The container stays in charge until a compaction is complete.
  write_file_bytes(root() / local_codec::kCompactionFileName, bytes_of("half a snapshot"));
  auto store = open_store();
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  EXPECT_EQ(store->read(local_name("n1")), Result<Bytes>(bytes_of("value-1")));
}

// Each obstacle is removed before the next is put in place, so every refusal here has one possible
// cause. The root and the files in it are treated differently: the root may be a link, the
// container may not.
TEST_F(LocalStoreRecovery, PathsThatAreNotWhatTheStoreNeedsAreRefused) {
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(root(), 0),
                   ErrorKind::ContractViolation, "local compaction threshold must be positive");
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold("", 1),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during open root: cannot make an empty path absolute");

  write_file_bytes(scratch_ / "plain-file", bytes_of("x"));
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(scratch_ / "plain-file", 1),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during open root: Not a directory");

  // Creates the root as well as a directory under the lock file's name. The container does not
  // exist yet, so the refusal can come from the lock alone.
  fs::create_directories(root() / local_codec::kLockFileName);
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(root(), 1),
                   ErrorKind::StorageUnavailable, "local owner lock is not a regular file");
  fs::remove(root() / local_codec::kLockFileName);

  fs::create_directories(container());
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(root(), 1),
                   ErrorKind::StorageUnavailable, "local container is not a regular file");
  fs::remove(container());

  // The link's target is a valid empty container. Were the link followed, the open would succeed,
  // so the refusal is about the link and not about what lies behind it.
  write_file_bytes(scratch_ / "elsewhere", header_bytes());
  fs::create_symlink(scratch_ / "elsewhere", container());
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(root(), 1),
                   ErrorKind::StorageUnavailable, "local container is not a regular file");
  fs::remove(container());

  // A root reached through a link is followed.
  fs::create_directory_symlink(root(), scratch_ / "link");
  auto through_link = FilesystemLocalStorage::open_with_threshold(scratch_ / "link", 1);
  TDB_ASSERT_OK(through_link);
}

TEST_F(LocalStoreRecovery, AReadFailurePoisonsTheStoreUntilReopened) {
  // The read failure itself is injected in the failure tests; here the
  // container is swapped under the store so that an extent reads short.
  commit_groups(1);
  auto store = open_store();
  // The open store still remembers an extent for "n1" past offset 22, where the file now ends.
  write_file_bytes(container(), header_bytes());
  auto read = store->read(local_name("n1"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(read.error().message(), "local storage failed during read: unexpected end of file");
  // From here on the same answer comes back for list, read and commit: after one failure the store
  // no longer vouches for what it holds in memory, and only a new open, which scans the file
  // again, clears that.
  TDB_ASSERT_ERROR(store->list(local_prefix("")), ErrorKind::StorageUnavailable,
                   "local storage must be reopened after failure");
  TDB_ASSERT_ERROR(store->read(local_name("n1")), ErrorKind::StorageUnavailable,
                   "local storage must be reopened after failure");
  const std::vector<LocalOperation> ops{LocalOperation::remove(local_name("n1"))};
  TDB_ASSERT_ERROR(store->commit(group_id("g9"), ops), ErrorKind::StorageUnavailable,
                   "local storage must be reopened after failure");
  // The failed read above and the refused one are not counted, so this counter stands for reads
  // that delivered a value.
  EXPECT_EQ(store->counters().reads, 0u);
  TDB_ASSERT_OK(store->close());
  // Closing works on a failed store, and from then on "closed" takes the place of the failure
  // message.
  TDB_ASSERT_ERROR(store->list(local_prefix("")), ErrorKind::StorageUnavailable,
                   "local storage is closed");
}

TEST_F(LocalStoreRecovery, ReadsComeFromTheFileAcrossAppends) {
  auto store = open_store();
  const std::vector<LocalOperation> first{LocalOperation::put(local_name("v"), bytes_of("ab")),
                                          LocalOperation::put(local_name("e"), bytes_of(""))};
  // The first append is empty and must leave the value as it is. The second puts "cd" into another
  // record than "ab", so reading "v" has to join two places in the file.
  const std::vector<LocalOperation> second{LocalOperation::append(local_name("v"), bytes_of("")),
                                           LocalOperation::append(local_name("v"), bytes_of("cd"))};
  ASSERT_EQ(store->commit(group_id("g1"), first), Result<bool>(true));
  ASSERT_EQ(store->commit(group_id("g2"), second), Result<bool>(true));
  EXPECT_EQ(store->read(local_name("v")), Result<Bytes>(bytes_of("abcd")));
  EXPECT_EQ(store->read(local_name("e")), Result<Bytes>(Bytes()));
  EXPECT_EQ(store->counters().reads, 2u);
  // Four bytes for "abcd" and none for "e". The read of the empty value still counts as a read.
  EXPECT_EQ(store->counters().read_bytes, 4u);
  store.reset();
  auto reopened = open_store();
  EXPECT_EQ(reopened->read(local_name("v")), Result<Bytes>(bytes_of("abcd")));
  EXPECT_EQ(reopened->read(local_name("e")), Result<Bytes>(Bytes()));
}

// Appends of about 100 KiB each, enough to cross several of the chunks the
// container grows by.
class LocalStoreGrowth : public LocalStoreRecovery {
 protected:
  // Through a forwarding file system whose files stand for a disk: the store
  // grows ahead only there, and the scratch directory may be on tmpfs.
  std::unique_ptr<FilesystemLocalStorage> open_store() {
    // This hides the base fixture's open_store and does not override it. The tests of this fixture
    // call this one, while the inherited commit_groups and reopen_cleanly go on opening through
    // the ordinary file system.
    auto store = FilesystemLocalStorage::open_with_threshold(
        std::make_shared<test::FaultInjectingFileSystem>(), root(), kNoCompaction);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  }
  static constexpr int kGroups = 25;
  // Every length differs by 7 bytes from its neighbour's, so record ends wander against the chunk
  // size and do not keep meeting its edges.
  static Bytes value_of(int i) { return patterned(100'000 + 7 * i, static_cast<std::uint32_t>(i)); }
  static std::vector<LocalOperation> group_ops(int i) {
    return {LocalOperation::put(local_name("v" + std::to_string(i)), value_of(i))};
  }
  void expect_every_group(FilesystemLocalStorage& store, int groups) {
    for (int i = 0; i < groups; ++i) {
      EXPECT_EQ(store.read(local_name("v" + std::to_string(i))), Result<Bytes>(value_of(i))) << i;
    }
  }
};

TEST_F(LocalStoreGrowth, AppendsAcrossChunksCloseToExactlyTheirRecords) {
  std::uint64_t end = 0;
  {
    auto store = open_store();
    bool ran_ahead = false;
    for (int i = 0; i < kGroups; ++i) {
      ASSERT_EQ(store->commit(group_id("g" + std::to_string(i)), group_ops(i)), Result<bool>(true));
      const std::vector<std::uint8_t> bytes = file_bytes(container());
      ASSERT_GE(bytes.size(), store->container_end());
      // Gathered over all commits, because a single one may happen to fill its chunk and leave
      // nothing ahead. One commit that leaves the file longer than its records is enough to make
      // the case meaningful.
      ran_ahead = ran_ahead || bytes.size() > store->container_end();
      EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(store->container_end()),
                              bytes.end(), [](std::uint8_t b) { return b == 0; }))
          << "only zeros lie past the last record";
    }
    EXPECT_TRUE(ran_ahead) << "the fixture must grow the container ahead of its appends";
    expect_every_group(*store, kGroups);
    end = store->container_end();
  }
  // The close cut the zeros off. That is what lets the other cases treat the file of a closed
  // store as nothing but header and records.
  EXPECT_EQ(fs::file_size(container()), end) << "a closed container ends with its last record";
  auto reopened = open_store();
  expect_every_group(*reopened, kGroups);
  EXPECT_EQ(reopened->counters().tail_recoveries, 0u);
  EXPECT_EQ(reopened->container_end(), end);
}

TEST_F(LocalStoreGrowth, AStoreThatDidNotCloseLosesNothingToItsZeros) {
  // What a killed process leaves: the file as it stood between two commits,
  // zeros ahead included; then the same with the next append torn inside
  // them.
  std::vector<std::uint8_t> killed;
  std::uint64_t end = 0;
  std::vector<std::uint8_t> torn;
  {
    auto store = open_store();
    for (int i = 0; i < kGroups; ++i) {
      ASSERT_EQ(store->commit(group_id("g" + std::to_string(i)), group_ops(i)), Result<bool>(true));
      killed = file_bytes(container());
      end = store->container_end();
      // Stops at the first commit with more than 200,000 zeros ahead. The next record, a little
      // over 100,000 bytes, then fits inside them and can be torn there.
      if (killed.size() > end + 200'000) break;
    }
    ASSERT_GT(killed.size(), end + 200'000) << "the fixture must leave a long zero tail";
    ASSERT_EQ(store->commit(group_id("next"), group_ops(kGroups)), Result<bool>(true));
    // Both images are copied while the store is open, since its close would cut the zeros they are
    // about.
    torn = file_bytes(container());
    torn.resize(killed.size());
    // Keeps the first 50,000 bytes of the next record and blanks the rest, with the file at its
    // earlier length. The record's header is intact and claims about 100,000 bytes that the file
    // does have room for, so only the checksum tells that the append was not finished.
    std::fill(torn.begin() + static_cast<std::ptrdiff_t>(end + 50'000), torn.end(), 0);
  }

  write_file_bytes(container(), killed);
  {
    auto store = open_store();
    EXPECT_EQ(fs::file_size(container()), end);
    EXPECT_EQ(store->counters().tail_recoveries, 0u) << "zeros written ahead are not damage";
    EXPECT_EQ(store->container_end(), end);
    // The cut container must take appends again at its new end, without the zeros that were there
    // before.
    const std::vector<LocalOperation> ops{LocalOperation::put(local_name("after"), bytes_of("x"))};
    EXPECT_EQ(store->commit(group_id("after"), ops), Result<bool>(true));
    EXPECT_EQ(store->read(local_name("after")), Result<Bytes>(bytes_of("x")));
  }

  write_file_bytes(container(), torn);
  auto store = open_store();
  EXPECT_EQ(fs::file_size(container()), end);
  EXPECT_EQ(store->counters().tail_recoveries, 1u) << "part of a record was cut";
  EXPECT_FALSE(store->read(local_name("v" + std::to_string(kGroups))).has_value());
}

TEST_F(LocalStoreGrowth, AStoreKilledAroundLargeAppendsLosesNoAcknowledgedGroup) {
  // Small groups, which grow the container ahead, mixed with groups larger
  // than any chunk of zeros, which start inside the zeros and run past them.
  // The file after every commit is what a killed process leaves; from each,
  // also the zeros ahead cut short (killed while writing them) and the next
  // append torn: cut short, or with its first sectors lost to a power cut
  // while later ones, past the old zeros too, reached the disk.
  const std::vector<std::size_t> sizes{1'000, 1'200'000, 900, 1'200'000, 1'300'000, 800};
  const auto value = [&](std::size_t i) {
    return patterned(sizes[i], static_cast<std::uint32_t>(i));
  };
  const auto name_of = [](std::size_t i) { return local_name("m" + std::to_string(i)); };
  std::vector<std::vector<std::uint8_t>> killed;
  std::vector<std::uint64_t> ends;
  {
    auto store = open_store();
    std::uint64_t allocated = fs::file_size(container());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::uint64_t start = store->container_end();
      const std::vector<LocalOperation> ops{LocalOperation::put(name_of(i), value(i))};
      ASSERT_EQ(store->commit(group_id("m" + std::to_string(i)), ops), Result<bool>(true));
      killed.push_back(file_bytes(container()));
      ends.push_back(store->container_end());
      // A large append that begins inside zeros must end beyond them, or the case would not cover
      // a write that lies partly on allocated space and partly past it. When the file has no zeros
      // ahead, start equals allocated and there is nothing to ask.
      if (sizes[i] > 1'000'000 && start < allocated) {
        EXPECT_GT(ends.back(), allocated) << i << ": the fixture must run past the zeros";
      }
      if (sizes[i] > 1'000'000) {
        EXPECT_EQ(killed.back().size(), ends.back()) << i << ": a large append is written once";
      } else {
        EXPECT_GT(killed.back().size(), ends.back()) << i << ": a small append grows ahead";
      }
      allocated = killed.back().size();
    }
  }

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t acknowledged;  // groups 0..acknowledged-1 must survive
    bool torn;
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string at = " after m" + std::to_string(i);
    const std::uint64_t end = ends[i];
    cases.push_back({"as killed" + at, killed[i], i + 1, false});
    // Holds after the small groups alone, as a large append leaves the file ending with its
    // record. The three lengths are 7, too short for a 16-byte record header, 16 + 3 = 19, just
    // past one, and half of the zeros. None of them may count as damage.
    if (killed[i].size() > end) {
      const std::uint64_t zeros = killed[i].size() - end;
      for (const std::uint64_t kept :
           {std::uint64_t{7}, local_codec::kRecordHeaderSize + 3, zeros / 2}) {
        std::vector<std::uint8_t> cut_short(
            killed[i].begin(), killed[i].begin() + static_cast<std::ptrdiff_t>(end + kept));
        cases.push_back(
            {"zeros cut short to " + std::to_string(kept) + at, cut_short, i + 1, false});
      }
    }
    if (i + 1 < sizes.size()) {
      const std::uint64_t record = ends[i + 1] - end;
      // Killed within the write: a prefix of the next record over what was there.
      std::vector<std::uint8_t> prefix(
          killed[i + 1].begin(),
          killed[i + 1].begin() + static_cast<std::ptrdiff_t>(end + record / 2));
      // A write that stops early leaves the old bytes behind it alone, so the image is filled with
      // zeros up to the earlier file size. When the prefix already reaches past that size, max()
      // keeps its full length.
      prefix.resize(std::max<std::size_t>(prefix.size(), killed[i].size()), 0);
      cases.push_back({"next append cut short" + at, prefix, i + 1, true});
      // A power cut that kept the later half of the next record only.
      std::vector<std::uint8_t> lost_start = killed[i + 1];
      // Blanks the tag, the length and the first half of the record. The scan meets zeros where a
      // record should begin and value bytes further on; those keep it from being a plain zero
      // tail, so a recovery is counted.
      std::fill(lost_start.begin() + static_cast<std::ptrdiff_t>(end),
                lost_start.begin() + static_cast<std::ptrdiff_t>(end + record / 2), 0);
      cases.push_back({"next append lost its start" + at, lost_start, i + 1, true});
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(container(), c.bytes);
    auto store = open_store();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->counters().tail_recoveries, c.torn ? 1u : 0u);
    // The end after the last acknowledged group, for whole and torn images alike. With
    // acknowledged = 1 that is ends[0], the end of m0.
    EXPECT_EQ(store->container_end(), ends[c.acknowledged - 1]);
    EXPECT_EQ(fs::file_size(container()), ends[c.acknowledged - 1]);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (i < c.acknowledged) {
        EXPECT_EQ(store->read(name_of(i)), Result<Bytes>(value(i))) << i;
      } else {
        EXPECT_FALSE(store->read(name_of(i)).has_value()) << i;
      }
    }
  }
}

TEST_F(LocalStoreGrowth, ASizeChangedBehindTheStorePoisonsItsNextCommit) {
  auto store = open_store();
  ASSERT_EQ(store->commit(group_id("g0"), group_ops(0)), Result<bool>(true));
  const std::uint64_t end = store->container_end();
  // Both sizes are worked out once, before the first round. The first takes away the zeros ahead
  // and leaves the records whole; the second adds one byte to the file. Neither harms a record, so
  // the size alone must make the commit fail.
  for (const std::uint64_t size : {end, fs::file_size(container()) + 1}) {
    SCOPED_TRACE(size);
    fs::resize_file(container(), size);
    TDB_ASSERT_ERROR(store->commit(group_id("g1"), group_ops(1)), ErrorKind::StorageUnavailable,
                     "local storage failed during inspect container for group commit: local "
                     "container size changed outside the store");
    // The old store has to go first. Assigning the new one directly would open it while the old
    // still holds the directory's lock.
    store.reset();
    store = open_store();
    expect_every_group(*store, 1);
    EXPECT_FALSE(store->read(local_name("v1")).has_value());
    // False shows that the receipt of g0 outlived the failure, and the missing v1 above shows that
    // the failed commit left no record. The store is usable again for the next round.
    ASSERT_EQ(store->commit(group_id("g0"), group_ops(0)), Result<bool>(false));
  }
}

}  // namespace
}  // namespace tessoradb::runtime
