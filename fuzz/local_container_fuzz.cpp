// The local container, through the store's own open, recovery, commit and
// reopen, on a file system in memory that can cut the power. The model the
// store must keep to:
// - an open that refuses leaves the file exactly as it was;
// - recovery only cuts: the file it leaves is a prefix of what it found (a
//   header-only container for a file too short to have one);
// - a commit changes exactly its own group's names, and what the store then
//   holds survives a close, a power cut and a reopen, where the group counts
//   as applied.
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/power_cut_file_system.hpp"

using namespace tessoradb;
using runtime::Bytes;
using runtime::FilesystemLocalStorage;
using runtime::platform::OpenOptions;
using runtime::platform::Path;

namespace {

const Path kRoot = "/store";
const Path kContainer = kRoot / std::string(runtime::local_codec::kContainerFileName);

using Contents = std::map<std::string, Bytes>;

Contents contents_of(FilesystemLocalStorage& store) {
  Contents contents;
  auto names = store.list(runtime::LocalPrefix::parse(std::string_view()).value());
  fuzz::check(names.has_value(), "an open store lists its names");
  for (const runtime::LocalName& name : *names) {
    auto value = store.read(name);
    fuzz::check(value.has_value(), "every listed name reads");
    contents.emplace(std::string(name.text()), std::move(*value));
  }
  return contents;
}

std::vector<std::uint8_t> file_of(runtime::platform::FileSystem& fs) {
  auto file = fs.open(kContainer, OpenOptions::read_only());
  fuzz::check(file.has_value(), "the container stays");
  auto size = (*file)->size();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  fuzz::check((*file)->read_exact(0, bytes).has_value(), "the container reads");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input(data, size);
  const std::vector<std::uint8_t> found(bytes.begin(), bytes.end());
  auto power = std::make_shared<test::PowerCutFileSystem>();
  {
    fuzz::check(power->create_directories(kRoot).has_value(), "root");
    auto file = power->open(kContainer, OpenOptions::read_write_create());
    fuzz::check(file && (*file)->write_at(0, found) && (*file)->sync(), "container written");
    fuzz::check(power->sync_directory(kRoot) && power->sync_directory("/"), "entries flushed");
  }
  // An odd length lets the probe's commit compact a container of any size.
  const std::uint64_t threshold = size % 2 == 1 ? 64 : std::uint64_t{1} << 62;

  auto opened = FilesystemLocalStorage::open_with_threshold(power, kRoot, threshold);
  if (!opened) {
    fuzz::check(file_of(*power) == found, "a refused open leaves the file unchanged");
    return 0;
  }
  auto& store = **opened;
  const std::vector<std::uint8_t> kept = file_of(*power);
  if (found.size() > runtime::local_codec::kHeaderSize) {
    fuzz::check(kept.size() <= found.size() && std::equal(kept.begin(), kept.end(), found.begin()),
                "recovery only cuts");
  } else {
    fuzz::check(std::equal(kept.begin(), kept.end(), runtime::local_codec::kHeader.begin(),
                           runtime::local_codec::kHeader.end()),
                "a file too short for a record holds the header alone");
  }

  Contents expected = contents_of(store);
  const auto group = runtime::GroupId::parse(std::string_view("fuzz-probe")).value();
  const auto name = runtime::LocalName::parse(std::string_view("probe")).value();
  const std::vector<runtime::LocalOperation> operations{
      runtime::LocalOperation::append(name, Bytes{'p', 'r', 'o', 'b', 'e'})};
  auto applied = store.commit(group, operations);
  if (applied && *applied) {
    expected[std::string(name.text())].insert(expected[std::string(name.text())].end(),
                                              {'p', 'r', 'o', 'b', 'e'});
  }
  if (applied) fuzz::check(contents_of(store) == expected, "a commit changes its own names only");
  opened->reset();

  power->cut_power();
  auto reopened = FilesystemLocalStorage::open_with_threshold(power, kRoot, threshold);
  fuzz::check(reopened.has_value(), "a store that opened once reopens after a power cut");
  fuzz::check(contents_of(**reopened) == expected, "what the store held survives a power cut");
  if (applied && *applied) {
    auto again = (*reopened)->commit(group, operations);
    fuzz::check(again.has_value() && !*again, "a committed group stays applied");
  }
  return 0;
}
