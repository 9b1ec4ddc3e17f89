// `RemoteReader`: the reader of one remote bucket (its cells, revisions and
// pieces). Rebase code only holds one, moves it between owners and drops it;
// it stays an opaque, move-only value until remote reading is built on it.
#pragma once

namespace tessoradb::runtime {

class RemoteReader {
 public:
  RemoteReader() = default;
  RemoteReader(RemoteReader&&) noexcept = default;
  RemoteReader& operator=(RemoteReader&&) noexcept = default;
  // One reader per owner: a copy would share its pinned reads and caches
  // without either owner knowing.
  RemoteReader(const RemoteReader&) = delete;
  RemoteReader& operator=(const RemoteReader&) = delete;
  ~RemoteReader() = default;
};

}  // namespace tessoradb::runtime
