#include "runtime/storage/filesystem_local_store/local_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/storage/filesystem_local_store/group_projection.hpp"
#include "support/storage_test_helpers.hpp"

namespace tessoradb::runtime::local_index_test {
namespace {

using local_index::Extent;
using local_index::ExtentList;
using local_index::Index;
using local_index::IndexedOperation;
using local_index::IndexedValue;
using test::local_name;
using Kind = LocalOperation::Kind;

struct Step {
  Kind kind;
  std::string name;
  std::uint64_t length = 0;
};

// What the index must hold, kept the plain way.
using Model = std::map<std::string, IndexedValue, std::less<>>;

Index index_of(const Model& model) {
  Index index;
  for (const auto& [name, value] : model) index.push_back(name, value);
  return index;
}

// Names that sort as a store's records do: a base, a run of commit records
// with a gap, and a marker after them.
Model starting_model() {
  Model model;
  std::uint64_t offset = 100;
  for (const char* name : {"a", "b/1", "b/2", "b/3", "b/5", "c"}) {
    model.emplace(name, IndexedValue{{{offset, 7}}, 7});
    offset += 50;
  }
  return model;
}

std::vector<IndexedOperation> operations_of(const std::vector<Step>& steps) {
  std::vector<IndexedOperation> operations;
  std::uint64_t offset = 10'000;
  for (const Step& step : steps) {
    operations.push_back({step.kind, local_name(step.name), Extent{offset, step.length}});
    offset += step.length + 20;
  }
  return operations;
}

// The same steps as a group not yet written, with values of their lengths.
std::vector<LocalOperation> local_operations_of(const std::vector<Step>& steps) {
  std::vector<LocalOperation> operations;
  for (const Step& step : steps) {
    Bytes value(step.length, 0x61);
    switch (step.kind) {
      case Kind::Put:
        operations.push_back(LocalOperation::put(local_name(step.name), std::move(value)));
        break;
      case Kind::Append:
        operations.push_back(LocalOperation::append(local_name(step.name), std::move(value)));
        break;
      case Kind::Delete:
        operations.push_back(LocalOperation::remove(local_name(step.name)));
        break;
    }
  }
  return operations;
}

// The outcome of the operations taken one at a time, straight on the index.
Model applied_one_by_one(Model model, const std::vector<IndexedOperation>& operations) {
  for (const IndexedOperation& operation : operations) {
    const std::string name(operation.name.text());
    IndexedValue value;
    if (operation.kind == Kind::Append) {
      if (auto it = model.find(name); it != model.end()) value = it->second;
    }
    if (operation.kind == Kind::Delete) {
      model.erase(name);
      continue;
    }
    if (operation.value.length != 0) value.extents.push_back(operation.value);
    value.total += operation.value.length;
    model.insert_or_assign(name, value);
  }
  return model;
}

std::uint64_t entries_size(const Index& index) {
  std::uint64_t size = 0;
  for (const auto& [name, value] : index) {
    size += local_codec::kSnapshotValueFixedBytes + name.size() + value.total;
  }
  return size;
}

TEST(LocalIndex, AGroupLandsAsItsOperationsOneByOneWouldInAnyOrder) {
  // `once`: each operation is its own name's outcome, so the projection
  // made before writing is turned into the written one without a new fold.
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool once;
  } cases[] = {
      {"no operation", {}, true},
      {"a run of neighbours deleted in order",
       {{Kind::Delete, "b/1"}, {Kind::Delete, "b/2"}, {Kind::Delete, "b/3"}},
       true},
      {"a publication: base, every record, marker",
       {{Kind::Put, "a", 9},
        {Kind::Delete, "b/1"},
        {Kind::Delete, "b/2"},
        {Kind::Delete, "b/3"},
        {Kind::Delete, "b/5"},
        {Kind::Delete, "c"}},
       true},
      {"deletes out of order and of absent names",
       {{Kind::Delete, "b/3"}, {Kind::Delete, "b/1"}, {Kind::Delete, "b/4"}, {Kind::Delete, "z"}},
       false},
      {"new names before, between and after the stored ones",
       {{Kind::Put, "0", 3}, {Kind::Put, "b/4", 4}, {Kind::Put, "d", 5}, {Kind::Put, "b/0", 0}},
       false},
      {"new names in descending order",
       {{Kind::Put, "d", 5}, {Kind::Put, "b/4", 4}, {Kind::Put, "0", 3}},
       false},
      {"a name touched again later in the group",
       {{Kind::Put, "b/2", 5},
        {Kind::Delete, "b/2"},
        {Kind::Append, "b/5", 2},
        {Kind::Put, "b/2", 3},
        {Kind::Append, "b/5", 0},
        {Kind::Append, "b/5", 4},
        {Kind::Append, "b/9", 6}},
       false},
      {"a name touched twice in a row", {{Kind::Put, "b/4", 5}, {Kind::Append, "b/4", 2}}, false},
      {"replacing stored names and deleting between them",
       {{Kind::Put, "b/1", 1}, {Kind::Delete, "b/2"}, {Kind::Put, "b/3", 0}, {Kind::Delete, "c"}},
       true},
      {"appends to stored and new names, empty ones among them, in order",
       {{Kind::Append, "a", 3},
        {Kind::Put, "b/0", 0},
        {Kind::Append, "b/2", 0},
        {Kind::Append, "b/4", 5},
        {Kind::Append, "b/45", 0},
        {Kind::Delete, "b/5"},
        {Kind::Put, "c", 2}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Index before = index_of(starting_model());
    const std::vector<IndexedOperation> operations = operations_of(c.steps);
    const Index expected = index_of(applied_one_by_one(starting_model(), operations));

    auto projected = local_index::project_index(before, operations);
    ASSERT_TRUE(projected.has_value());
    constexpr std::uint64_t kSnapshotSize = 1'000'000;
    constexpr std::size_t kGroupIdLength = 12;
    const auto size = local_index::projected_snapshot_size(
        kSnapshotSize, before, kGroupIdLength, *projected,
        [](const std::optional<IndexedValue>& outcome) {
          return outcome ? std::optional<std::uint64_t>(outcome->total) : std::nullopt;
        });
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, kSnapshotSize + local_codec::kSnapshotReceiptFixedBytes + kGroupIdLength +
                         entries_size(expected) - entries_size(before));

    Index index = before;
    local_index::apply_projected_index(index, std::move(*projected));
    EXPECT_EQ(index, expected);

    // The same group as the store writes it: projected before writing (the
    // totals decide the snapshot size), then from the written extents.
    const std::vector<LocalOperation> group = local_operations_of(c.steps);
    std::vector<Extent> values;
    for (const IndexedOperation& operation : operations) values.push_back(operation.value);
    auto written = local_index::project_written(before, group, values);
    ASSERT_TRUE(written.has_value());
    Index from_written = before;
    local_index::apply_projected_index(from_written, std::move(*written));
    EXPECT_EQ(from_written, expected);

    auto unwritten = local_index::project_operations(before, group);
    ASSERT_TRUE(unwritten.has_value());
    const auto unwritten_size = local_index::projected_snapshot_size(
        kSnapshotSize, before, kGroupIdLength, *unwritten,
        [](const std::optional<local_index::ProjectedParts>& outcome) {
          return outcome ? std::optional<std::uint64_t>(outcome->total) : std::nullopt;
        });
    EXPECT_EQ(unwritten_size, size);
    for (const auto& [name, outcome] : *unwritten) {
      SCOPED_TRACE(std::string(name->text()));
      const std::optional<IndexedValue> held = expected.find(name->text());
      ASSERT_EQ(outcome.has_value(), held.has_value());
      if (outcome) {
        EXPECT_EQ(outcome->total, held->total);
      }
    }

    // That projection, once the group is in the container, says what the
    // fold of the written group says.
    if (group.empty()) continue;
    constexpr std::uint64_t kPayloadOffset = 5'000;
    const auto payload = local_codec::encode_group_parts(std::string(kGroupIdLength, 'g'), group);
    ASSERT_TRUE(payload.has_value());
    const auto placed =
        local_index::group_value_extents(kGroupIdLength, group, kPayloadOffset, payload->size());
    auto folded = local_index::project_written(before, group, placed);
    ASSERT_TRUE(folded.has_value());
    Index by_fold = before;
    local_index::apply_projected_index(by_fold, std::move(*folded));
    Index reprojected = before;
    const bool once = local_index::apply_written_projection(
        reprojected, *unwritten, group, kGroupIdLength, kPayloadOffset,
        local_index::locate_touched(reprojected, *unwritten));
    EXPECT_EQ(once, c.once);
    EXPECT_EQ(reprojected, once ? by_fold : before);
  }
}

// A group of thousands of names, as a publication removes them, is located
// by a walk along the index that searches only where the run breaks: every
// name must still land on its own entry or on none, after gaps, between
// neighbours and past the ends.
TEST(LocalIndex, ThousandsOfTouchedNamesAreEachFoundOrAbsent) {
  Index index;
  std::vector<LocalName> stored;
  for (int n = 0; n < 6000; ++n) {
    // Every seventh record is missing from the index.
    if (n % 7 == 3) continue;
    char name[32];
    std::snprintf(name, sizeof name, "b/%06d", n);
    stored.push_back(local_name(name));
    index.push_back(stored.back().text(),
                    IndexedValue{{{static_cast<std::uint64_t>(n) * 10, 5}}, 5});
  }
  std::vector<LocalName> names{local_name("a")};
  for (int n = 0; n < 6000; ++n) {
    if (n % 11 == 5) continue;  // and the group skips others
    char name[32];
    std::snprintf(name, sizeof name, "b/%06d", n);
    names.push_back(local_name(name));
    if (n % 997 == 0) names.push_back(local_name(std::string(name) + "x"));
  }
  names.push_back(local_name("c"));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}, names.size()}) {
    SCOPED_TRACE(size);
    std::vector<local_index::Touched<IndexedValue>> touched;
    for (std::size_t i = 0; i < size; ++i)
      touched.push_back({.name = &names[i], .outcome = std::nullopt});
    const local_index::Located located = local_index::locate_touched(index, touched);
    ASSERT_EQ(located.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(index.at(located[i]), index.find(names[i].text())) << names[i].text();
    }
  }
}

// Groups of every shape over indexes of many blocks land as on a plain map:
// runs removed across several blocks (a publication), a thousand names
// added into one gap (splits), scattered edits (blocks shrinking until they
// join), into an empty index and down to none. After each group the index
// lists, finds and orders its names as the map does.
TEST(LocalIndex, GroupsOfEveryShapeLandAsOnAPlainMap) {
  std::mt19937 random(63);
  const auto name_of = [](std::uint32_t n) {
    char name[40];
    std::snprintf(name, sizeof name, "branch/outbox/%08u-%s", n, n % 3 == 0 ? "x" : "yy");
    return std::string(name);
  };
  // Each group: the ascending names it touches, each with a value or none.
  using Group = std::map<std::string, std::optional<IndexedValue>>;
  std::uint64_t offset = 0;
  const auto value = [&offset](std::size_t extents) {
    IndexedValue indexed;
    for (std::size_t e = 0; e < extents; ++e) {
      indexed.extents.push_back(Extent{.offset = offset += 10, .length = 3});
      indexed.total += 3;
    }
    return indexed;
  };
  const auto range = [&](std::uint32_t from, std::uint32_t to, bool keep) {
    Group group;
    for (std::uint32_t n = from; n < to; ++n) {
      group[name_of(n)] = keep ? std::optional(value(1 + n % 2)) : std::nullopt;
    }
    return group;
  };
  const auto scattered = [&](std::size_t count, std::uint32_t span) {
    Group group;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t n = random() % span;
      group[name_of(n)] = random() % 3 == 0 ? std::nullopt : std::optional(value(random() % 3));
    }
    return group;
  };
  const struct {
    const char* name;
    Group group;
  } steps[] = {
      {"into an empty index", range(0, 3'000, true)},
      {"most of a block removed, the rest kept", range(500, 600, false)},
      {"a run removed across blocks", range(200, 2'500, false)},
      {"a thousand added into one gap", range(1'000, 2'000, true)},
      {"a run replaced in place", range(100, 1'100, true)},
      {"a few scattered edits", scattered(5, 4'000)},
      {"many scattered edits", scattered(700, 4'000)},
      {"absent names removed", range(5'000, 5'100, false)},
      {"names after every other", range(6'000, 6'600, true)},
      {"most removed, leaving scraps", scattered(3'000, 7'000)},
      {"everything removed", range(0, 7'000, false)},
      {"one name into the emptied index", range(42, 43, true)},
  };
  Model model;
  Index index;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Copies sharing the index's blocks, as a compaction takes one: each
    // keeps what it was taken with while the other sides change.
    Index kept = index.share();
    Index changed_too = index.share();
    const Model before = model;
    std::vector<std::string> names;
    std::vector<std::optional<IndexedValue>> outcomes;
    for (const auto& [name, outcome] : step.group) {
      names.push_back(name);
      outcomes.push_back(outcome);
      if (outcome) {
        model.insert_or_assign(name, *outcome);
      } else {
        model.erase(name);
      }
    }
    auto name_at = [&names](std::size_t i) { return std::string_view(names[i]); };
    const auto located = index.locate(names.size(), name_at);
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(index.at(located[i]), index.find(names[i])) << names[i];
    }
    std::size_t called = 0;
    auto outcome_at = [&](std::size_t i) {
      EXPECT_EQ(i, called++) << "outcomes are taken once each, in order";
      return std::move(outcomes[i]);
    };
    const std::vector<std::optional<IndexedValue>> same_outcomes = outcomes;
    index.apply(located, name_at, outcome_at);
    EXPECT_EQ(called, names.size());
    ASSERT_TRUE(index.well_formed());
    ASSERT_EQ(index, index_of(model));
    ASSERT_EQ(kept, index_of(before));
    // The same group on a shared copy changes neither the index nor the
    // copy kept beside it.
    auto same_outcome_at = [&](std::size_t i) { return same_outcomes[i]; };
    changed_too.apply(changed_too.locate(names.size(), name_at), name_at, same_outcome_at);
    ASSERT_TRUE(changed_too.well_formed());
    ASSERT_EQ(changed_too, index_of(model));
    ASSERT_EQ(index, index_of(model));
    ASSERT_EQ(kept, index_of(before));
    ASSERT_TRUE(kept.well_formed());
    for (std::uint32_t n : {0u, 42u, 199u, 1'500u, 2'499u, 6'599u, 9'999u}) {
      const std::string name = name_of(n);
      const auto held = model.find(name);
      const std::optional<IndexedValue> found = index.find(name);
      ASSERT_EQ(found.has_value(), held != model.end()) << name;
      if (found) {
        EXPECT_EQ(*found, held->second) << name;
      }
      // The first name not below this one, and below a shorter text.
      for (const std::string& from : {name, name.substr(0, name.size() - 2)}) {
        const auto first = index.lower_bound(from);
        const auto expected = model.lower_bound(from);
        ASSERT_EQ(first == index.end(), expected == model.end()) << from;
        if (expected != model.end()) {
          EXPECT_EQ(first.name(), expected->first) << from;
        }
      }
    }
  }
}

// Values of every shape come back whole, stored by a snapshot's listing or
// by a group, and replaced by one of another shape: one extent in place up
// to the packed bounds (an offset below 2^40, a length below 2^23), and
// past them, several extents and none beside the entries.
TEST(LocalIndex, ValuesOfEveryShapeComeBackWhole) {
  constexpr std::uint64_t k23 = std::uint64_t{1} << 23;
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t k40 = std::uint64_t{1} << 40;
  constexpr std::uint64_t k47 = std::uint64_t{1} << 47;
  constexpr std::uint64_t k48 = std::uint64_t{1} << 48;
  const std::vector<IndexedValue> shapes = {
      IndexedValue{{{7, 1}}, 1},
      IndexedValue{{{k40 - 1, k23 - 1}}, k23 - 1},
      IndexedValue{{{k40, 1}}, 1},
      IndexedValue{{{k40 - 1, k23}}, k23},
      IndexedValue{{{0, k23 + 1}}, k23 + 1},
      IndexedValue{{{k32 + 5, k32 + 7}}, k32 + 7},
      IndexedValue{{{k47 - 1, k48 - 1}}, k48 - 1},
      IndexedValue{{{k47, 1}}, 1},
      IndexedValue{{{5, k48}}, k48},
      IndexedValue{{{~std::uint64_t{0} - 9, 9}}, 9},
      IndexedValue{},
      IndexedValue{{{100, 3}, {k32, 4}, {20, 5}}, 12},
      IndexedValue{{{0, 2}, {2, 2}}, 4},
  };
  std::vector<std::string> names;
  // Two digits: the names must ascend.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    names.push_back((i < 10 ? "v/0" : "v/") + std::to_string(i));
  }
  auto name_at = [&names](std::size_t i) { return std::string_view(names[i]); };
  // Each round stores under name i the shape i + round, so every shape
  // replaces every other.
  Index listed;
  for (std::size_t i = 0; i < shapes.size(); ++i) listed.push_back(names[i], shapes[i]);
  Index grouped;
  for (std::size_t round = 0; round <= shapes.size(); ++round) {
    SCOPED_TRACE(round);
    const auto located = grouped.locate(names.size(), name_at);
    auto shape_at = [&](std::size_t i) -> std::optional<IndexedValue> {
      return shapes[(i + round) % shapes.size()];
    };
    grouped.apply(located, name_at, shape_at);
    ASSERT_TRUE(grouped.well_formed());
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(grouped.find(names[i]), shapes[(i + round) % shapes.size()]) << names[i];
    }
  }
  // The last round stored shape i under name i again.
  EXPECT_EQ(grouped, listed);
  ASSERT_TRUE(listed.well_formed());
  std::size_t i = 0;
  for (const auto& [name, value] : listed) {
    EXPECT_EQ(name, names[i]);
    EXPECT_EQ(value, shapes[i]) << name;
    ++i;
  }
  // Removed whole, they leave nothing behind for a well-formed index.
  const auto located = grouped.locate(names.size(), name_at);
  auto none = [](std::size_t) { return std::optional<IndexedValue>(); };
  grouped.apply(located, name_at, none);
  EXPECT_TRUE(grouped.empty());
  EXPECT_TRUE(grouped.well_formed());
}

// Names coded against their block's first name stay whole and in order
// while groups split, join and edit blocks: outbox names that share all but
// their last digits and a hex id, names inserted below a block's first name,
// and names sharing nothing with their neighbours.
TEST(LocalIndex, NamesStayWholeAcrossSplitsAndJoins) {
  std::mt19937 random(94);
  const auto outbox = [](std::uint32_t n) {
    char id[33];
    std::snprintf(id, sizeof id, "%08x%08x%08x%08x", n * 2654435761u, n, ~n, n ^ 0x5bd1e995u);
    char name[160];
    std::snprintf(name, sizeof name, "branch/outbox/%020u-", n * 4);
    std::string text = name;
    for (const char* c = id; *c != 0; ++c) {
      std::snprintf(name, sizeof name, "%02x", static_cast<unsigned char>(*c));
      text += name;
    }
    return text + ".json";
  };
  const auto stranger = [](std::uint32_t n) {
    std::string text(1 + n % 37, static_cast<char>('A' + n % 26));
    return "branch/outbox/" + std::to_string(n * 4 + 2) + text;
  };
  using Group = std::map<std::string, std::optional<IndexedValue>>;
  const auto group_of = [&](std::uint32_t from, std::uint32_t to, std::uint32_t every, bool keep,
                            bool strangers) {
    Group group;
    for (std::uint32_t n = from; n < to; n += every) {
      const std::optional<IndexedValue> value =
          keep ? std::optional(IndexedValue{{{n * 100ULL, 3}}, 3}) : std::nullopt;
      group[strangers ? stranger(n) : outbox(n)] = value;
    }
    return group;
  };
  const struct {
    const char* name;
    Group group;
  } steps[] = {
      {"a run of commits", group_of(1'000, 2'000, 1, true, false)},
      {"names below every block's first", group_of(0, 1'000, 3, true, false)},
      {"names sharing little, between them all", group_of(0, 2'000, 5, true, true)},
      {"every other commit published", group_of(0, 2'000, 2, false, false)},
      {"more commits after", group_of(2'000, 3'000, 1, true, false)},
      {"most strangers gone", group_of(0, 1'500, 5, false, true)},
  };
  Model model;
  Index index;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> names;
    std::vector<std::optional<IndexedValue>> outcomes;
    for (const auto& [name, outcome] : step.group) {
      names.push_back(name);
      outcomes.push_back(outcome);
      if (outcome) {
        model.insert_or_assign(name, *outcome);
      } else {
        model.erase(name);
      }
    }
    auto name_at = [&names](std::size_t i) { return std::string_view(names[i]); };
    const auto located = index.locate(names.size(), name_at);
    auto outcome_at = [&outcomes](std::size_t i) { return std::move(outcomes[i]); };
    index.apply(located, name_at, outcome_at);
    ASSERT_TRUE(index.well_formed());
    ASSERT_EQ(index, index_of(model));
    for (int probe = 0; probe < 200; ++probe) {
      const std::uint32_t n = random() % 3'100;
      for (const std::string& name : {outbox(n), stranger(n), outbox(n).substr(0, 40)}) {
        const auto held = model.find(name);
        ASSERT_EQ(index.find(name),
                  held == model.end() ? std::nullopt : std::optional(held->second))
            << name;
        const auto first = index.lower_bound(name);
        const auto expected = model.lower_bound(name);
        ASSERT_EQ(first == index.end(), expected == model.end()) << name;
        if (expected != model.end()) {
          EXPECT_EQ(first.name(), expected->first) << name;
        }
      }
    }
  }
}

// The extents of a value read back in order whatever their number, held in
// place for one and in a list for more; a moved-from list is empty.
// A store's records written in order while a compaction holds a shared
// copy: the appends land in the last block, which the copy shares, and in
// blocks after it; a plain copy is a copy of its own.
TEST(LocalIndex, CopiesKeepTheirEntriesWhileTheIndexGrowsAtItsEnd) {
  const auto name_of = [](std::uint32_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "branch/outbox/%08u", n);
    return std::string(name);
  };
  const auto value_of = [](std::uint32_t n) {
    return IndexedValue{{{std::uint64_t{n} * 100, 60}}, 60};
  };
  Model first;
  // Past one block and into the next, which the appends then fill.
  for (std::uint32_t n = 0; n < Index::kBlockEntries + 10; ++n) {
    first.emplace(name_of(n), value_of(n));
  }
  Index index = index_of(first);
  const Index shared = index.share();
  Index plain = index;
  Model all = first;
  for (std::uint32_t n = Index::kBlockEntries + 10; n < 3 * Index::kBlockEntries; ++n) {
    index.push_back(name_of(n), value_of(n));
    all.emplace(name_of(n), value_of(n));
  }
  plain.push_back(name_of(5'000), value_of(5'000));
  ASSERT_TRUE(index.well_formed());
  EXPECT_EQ(index, index_of(all));
  EXPECT_EQ(shared, index_of(first));
  EXPECT_TRUE(shared.well_formed());
  first.emplace(name_of(5'000), value_of(5'000));
  EXPECT_EQ(plain, index_of(first));
}

// A compaction's copy takes the names of a snapshot shared with the live
// index, with values of its own. Then both sides change blocks whose names
// they share with the snapshot and each other: names inserted before, among
// and after them, most of a block removed (its names coded afresh), and a
// block split. Neither side nor the snapshot sees the other's changes.
TEST(LocalIndex, ACopySharingASnapshotsNamesKeepsThemApartFromItsChanges) {
  const auto outbox = [](std::uint32_t n) {
    char name[160];
    std::snprintf(name, sizeof name, "branch/outbox/%020u-", n);
    std::string text = name;
    std::snprintf(name, sizeof name, "%08x%08x%08x%08x", n * 2654435761u, n, ~n, n ^ 0x5bd1e995u);
    for (const char* c = name; *c != 0; ++c) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(*c));
      text += pair;
    }
    return text + ".json";
  };
  const auto value_of = [](std::uint64_t n) { return IndexedValue{{{n * 100, 60}}, 60}; };
  Model live_model;
  for (std::uint32_t n = 10; n < 10 + 6 * Index::kBlockEntries; n += 2) {
    live_model.emplace(outbox(n), value_of(n));
  }
  Index live = index_of(live_model);
  const Index snapshot = live.share();
  Index copy;
  Model copy_model;
  for (auto at = snapshot.begin(); at != snapshot.end(); ++at) {
    const std::uint64_t moved = 1'000'000 + copy.size();
    copy.push_back_sharing_name(at, value_of(moved));
    copy_model.emplace(at.name(), value_of(moved));
  }
  const Model snapshot_model = live_model;
  ASSERT_TRUE(copy.well_formed());
  ASSERT_EQ(copy, index_of(copy_model));

  using Group = std::map<std::string, std::optional<IndexedValue>>;
  const auto apply = [](Index& index, Model& model, const Group& group) {
    std::vector<std::string> names;
    std::vector<std::optional<IndexedValue>> outcomes;
    for (const auto& [name, outcome] : group) {
      names.push_back(name);
      outcomes.push_back(outcome);
      if (outcome) {
        model.insert_or_assign(name, *outcome);
      } else {
        model.erase(name);
      }
    }
    auto name_at = [&names](std::size_t i) { return std::string_view(names[i]); };
    const auto located = index.locate(names.size(), name_at);
    auto outcome_at = [&outcomes](std::size_t i) { return std::move(outcomes[i]); };
    index.apply(located, name_at, outcome_at);
  };
  const auto group_of = [&](std::uint32_t from, std::uint32_t to, std::uint32_t every, bool keep) {
    Group group;
    for (std::uint32_t n = from; n < to; n += every) {
      group[outbox(n)] = keep ? std::optional(value_of(n + 7)) : std::nullopt;
    }
    return group;
  };
  const struct {
    const char* name;
    bool on_copy;
    Group group;
  } steps[] = {
      {"live: names between the first block's", false, group_of(11, 200, 2, true)},
      {"copy: names between the same block's", true, group_of(13, 300, 4, true)},
      {"copy: most of the middle block removed", true,
       group_of(10 + 2 * Index::kBlockEntries, 10 + 4 * Index::kBlockEntries - 20, 2, false)},
      {"live: a block split by names among it", false, group_of(501, 1'000, 2, true)},
      {"copy: names below the first and past the last", true, group_of(0, 10, 1, true)},
      {"copy: names past the last", true, group_of(2'000, 2'100, 1, true)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.on_copy) {
      apply(copy, copy_model, step.group);
    } else {
      apply(live, live_model, step.group);
    }
    ASSERT_TRUE(live.well_formed());
    ASSERT_TRUE(copy.well_formed());
    ASSERT_TRUE(snapshot.well_formed());
    ASSERT_EQ(live, index_of(live_model));
    ASSERT_EQ(copy, index_of(copy_model));
    ASSERT_EQ(snapshot, index_of(snapshot_model));
    for (const auto& [name, value] : copy_model) ASSERT_EQ(copy.find(name), value) << name;
  }
}

TEST(LocalIndexExtentList, HoldsItsExtentsInOrder) {
  for (std::size_t count = 0; count <= 4; ++count) {
    SCOPED_TRACE(count);
    ExtentList list;
    std::vector<Extent> expected;
    for (std::uint64_t i = 0; i < count; ++i) {
      list.push_back(Extent{.offset = 10 * i, .length = i + 1});
      expected.push_back(Extent{.offset = 10 * i, .length = i + 1});
    }
    EXPECT_EQ(std::vector<Extent>(list.begin(), list.end()), expected);
    EXPECT_EQ(list.size(), count);
    const ExtentList copy = list;
    EXPECT_EQ(copy, list);
    ExtentList moved = std::move(list);
    EXPECT_EQ(moved, copy);
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move)
    list = std::move(moved);
    EXPECT_EQ(list, copy);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    if (count > 0) {
      EXPECT_EQ(list.front(), expected.front());
    }
  }
  EXPECT_NE((ExtentList{{1, 2}}), (ExtentList{{1, 2}, {3, 4}}));
  EXPECT_NE((ExtentList{{1, 2}, {3, 4}}), (ExtentList{{1, 2}, {3, 5}}));
}

}  // namespace
}  // namespace tessoradb::runtime::local_index_test
