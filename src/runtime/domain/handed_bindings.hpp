// Bindings one layer of this library hands to the runtime's exports on the
// calling thread, in place of their encoding: the application's C functions
// then pass a large value from the host's bytes to SQLite and the recorded
// statement without writing it into an encoding first. The export is given
// a view of a few bytes no decoder takes for bindings, and finds the
// bindings by that view's address and length; a host calling the exports
// itself never carries a mark, and an export that missed one refuses the
// call rather than run it with other values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "runtime/domain/sql.hpp"

namespace tessoradb::runtime {

// Marks `bindings` as handed over on the calling thread until the mark
// ends. The bindings, and the bytes their values view, must outlive the
// mark. A mark made inside another (a host callback running SQL) covers its
// own call and gives the outer one back when it ends.
class HandedBindings {
 public:
  explicit HandedBindings(const SqliteBindings& bindings) noexcept;
  ~HandedBindings();
  HandedBindings(const HandedBindings&) = delete;
  HandedBindings& operator=(const HandedBindings&) = delete;

  // What the export is given for its bindings.
  std::span<const std::uint8_t> view() const noexcept { return key_; }
  const SqliteBindings& bindings() const noexcept { return *bindings_; }

 private:
  // An encoding's magic and a kind no decoder knows.
  std::array<std::uint8_t, 5> key_{'S', 'V', 'B', '1', 'H'};
  const SqliteBindings* bindings_;
  const HandedBindings* previous_;
};

// The bindings the calling thread's mark hands over under exactly this
// view, else null.
const SqliteBindings* handed_bindings(const void* data, std::uint64_t length) noexcept;
// A copy of them owning its values, as decoded bindings would (the empty
// list without a mark).
Result<SqliteBindings> copy_of_handed_bindings(const void* data, std::uint64_t length);

}  // namespace tessoradb::runtime
