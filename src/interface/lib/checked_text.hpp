// The mark a thread carries while a caller inside this library runs SQL text
// it has already checked as UTF-8 through the runtime's exports (the
// application's C functions check their SQL before any handle is looked
// up). The exports find the very same bytes, same address and length, and
// do not read them a second time; a host calling the exports itself never
// carries the mark, so its text is always checked, with the exports' own
// error text.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessoradb::interface {

// Marks `text` as checked on the calling thread until the mark ends. A mark
// made inside another (a host callback running SQL) covers its own text and
// gives the outer one back when it ends.
class CheckedText {
 public:
  explicit CheckedText(std::string_view text) noexcept;
  ~CheckedText();
  CheckedText(const CheckedText&) = delete;
  CheckedText& operator=(const CheckedText&) = delete;

 private:
  std::string_view previous_;
};

// Whether the calling thread's mark covers exactly these bytes. Never true
// for an empty or null view.
bool text_already_checked(const void* data, std::uint64_t length) noexcept;

}  // namespace tessoradb::interface
