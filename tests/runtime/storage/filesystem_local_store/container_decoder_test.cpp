#include "runtime/storage/filesystem_local_store/container_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/platform/file_system.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/scratch_directory.hpp"
#include "support/storage_test_helpers.hpp"

namespace tessoradb::runtime::container_decoder_test {
namespace {

using Kind = LocalOperation::Kind;
using test::local_name;

struct Step {
  Kind kind;
  std::string name;
  std::size_t length = 0;
};

LocalOperation operation_of(const Step& step) {
  const Bytes value(step.length, static_cast<std::uint8_t>(step.name.size()));
  switch (step.kind) {
    case Kind::Put: return LocalOperation::put(local_name(step.name), value);
    case Kind::Append: return LocalOperation::append(local_name(step.name), value);
    case Kind::Delete: return LocalOperation::remove(local_name(step.name));
  }
  return LocalOperation::remove(local_name(step.name));
}

// Writes `before`, the group's payload and `after` to a file; answers the
// payload's offset and length.
struct Written {
  std::unique_ptr<platform::File> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

Written write_group(const std::filesystem::path& path, std::string_view id,
                    const std::vector<LocalOperation>& operations, std::size_t before,
                    std::size_t after) {
  auto payload = local_codec::encode_group(id, operations);
  EXPECT_TRUE(payload.has_value());
  Bytes bytes(before, 0xee);
  bytes.insert(bytes.end(), payload->begin(), payload->end());
  bytes.insert(bytes.end(), after, 0xdd);
  test::write_file_bytes(path, bytes);
  auto file = platform::FileSystem::os()->open(path, platform::OpenOptions::read_only());
  EXPECT_TRUE(file.has_value());
  return Written{std::move(*file), before, payload->size()};
}

TEST(ContainerDecoderFields, EveryFieldIsFoundWhereverItFallsAgainstTheReadAhead) {
  // The reader takes a page from each field it has to read; fields that
  // straddle its end, values longer or shorter than it, and payloads at the
  // very end of the file must all decode as laid out.
  const std::vector<std::vector<Step>> cases{
      {{Kind::Put, "a", 1}},
      {{Kind::Put, "page", 65536}, {Kind::Put, "outbox/0001", 600}, {Kind::Put, "clock", 50}},
      {{Kind::Put, "a", 4000}, {Kind::Append, "b", 10}, {Kind::Delete, "c"}},
      {{Kind::Put, "a", 4050}, {Kind::Put, "bb", 1}, {Kind::Put, "ccc", 0}},
      {{Kind::Put, "a", 4060}, {Kind::Append, "name/that/straddles", 3}},
      {{Kind::Put, "a", 4068}, {Kind::Put, "b", 4096}, {Kind::Delete, "c"}, {Kind::Put, "d", 1}},
      {{Kind::Delete, "only/deletes"}, {Kind::Delete, "x"}},
      {{Kind::Put, std::string(1000, 'n'), 2000}, {Kind::Put, std::string(1000, 'm'), 70000}},
  };
  test::ScratchDirectory scratch;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (const std::size_t after : {std::size_t{0}, std::size_t{9000}}) {
      SCOPED_TRACE("case " + std::to_string(c) + ", bytes after " + std::to_string(after));
      std::vector<LocalOperation> operations;
      for (const Step& step : cases[c]) operations.push_back(operation_of(step));
      const std::string id = "txn:" + std::to_string(c);
      Written written = write_group(scratch / "payload", id, operations, 123, after);

      auto decoded = local_index::parse_group_fields(*written.file, written.offset, written.length);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->id.text(), id);
      ASSERT_EQ(decoded->operations.size(), cases[c].size());
      // Laid out as fixed part, id, then entry, name and value for each.
      std::uint64_t at = written.offset + local_codec::kGroupFixedBytes + id.size();
      for (std::size_t k = 0; k < cases[c].size(); ++k) {
        const Step& step = cases[c][k];
        const local_index::IndexedOperation& got = decoded->operations[k];
        at += local_codec::kOperationFixedBytes + step.name.size();
        EXPECT_EQ(got.kind, step.kind) << k;
        EXPECT_EQ(got.name.text(), step.name) << k;
        EXPECT_EQ(got.value.offset, at) << k;
        EXPECT_EQ(got.value.length, step.length) << k;
        at += step.length;
      }
      EXPECT_EQ(at, written.offset + written.length);
    }
  }
}

TEST(ContainerDecoderFields, APayloadCutShortIsMalformedNotAnOverread) {
  test::ScratchDirectory scratch;
  const std::vector<LocalOperation> operations{operation_of({Kind::Put, "a", 100}),
                                               operation_of({Kind::Put, "b", 5000}),
                                               operation_of({Kind::Put, "c", 7})};
  Written written = write_group(scratch / "payload", "txn:cut", operations, 40, 20000);
  // Cut inside the last value, inside the last name, and inside an entry:
  // what lies past the cut in the file must not be read as the payload.
  for (const std::uint64_t cut :
       {std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{14}, std::uint64_t{5000 + 7 + 1 + 11}}) {
    SCOPED_TRACE(cut);
    auto decoded =
        local_index::parse_group_fields(*written.file, written.offset, written.length - cut);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().io.has_value());
  }
}

}  // namespace
}  // namespace tessoradb::runtime::container_decoder_test
