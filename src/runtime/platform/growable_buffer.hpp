// A byte buffer for logs that grow by appending and are read in place. It
// lives in anonymous memory of its own: growing past its capacity has the
// kernel move the mapping instead of copying the bytes, so a log of any size
// grows at the cost of its new pages only, and the memory is offered for
// transparent huge pages, so those pages fault in 2 MiB at a time where the
// kernel takes the offer (on virtual machines a fault per 4 KiB page can
// cost more than the commit that touched it).
//
// Bytes a resize adds read as zero, like a file extended by a write past its
// end. Memory exhaustion throws std::bad_alloc, as std::vector does.
//
// A buffer let go (destroyed, released, emptied to nothing) leaves its
// mapping, bounded and for a while, to the next buffer that grows: the pages
// it wrote cost that buffer no fault and no zeroing by the kernel.
//
// A buffer grown large may move its bytes into an unnamed file of a
// directory (`move_to_file`) and go on there: writes go to the file, not
// through the mapping, so they leave no page resident in the process, and
// the kernel may write the bytes back and drop them; reads fault them in
// from the page cache. Its contents and every call read as before. A write
// or resize the file refuses (a full disk) moves the bytes back into
// memory first; emptied to nothing, the buffer is in memory again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace tessoradb::runtime::platform {

class GrowableBuffer {
 public:
  GrowableBuffer() noexcept = default;
  ~GrowableBuffer() { release(); }
  GrowableBuffer(GrowableBuffer&& other) noexcept;
  GrowableBuffer& operator=(GrowableBuffer&& other) noexcept;
  GrowableBuffer(const GrowableBuffer&) = delete;
  GrowableBuffer& operator=(const GrowableBuffer&) = delete;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Bytes the buffer can hold without growing its mapping.
  std::size_t capacity() const noexcept { return capacity_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  // Keeps the first min(size, size()) bytes; the rest read as zero.
  void resize(std::size_t size);
  // Copies `bytes` to `offset`, growing the buffer to their end as a file
  // grows under a write: a gap before them reads as zero. Unlike a resize
  // and a copy, it zeroes none of the bytes it then writes: each appended
  // WAL frame would otherwise be written twice once the log had been cut
  // back. `offset` + the length must not overflow.
  void write(std::size_t offset, std::span<const std::uint8_t> bytes);
  // Gives the memory past the first max(keep, size()) bytes, rounded up to
  // whole huge pages, back to the kernel when some of it was written; the
  // memory below stays mapped, so that growing into it again costs no page
  // fault. An empty buffer kept to nothing lets its mapping go whole.
  void shrink_capacity(std::size_t keep) noexcept;
  // Empties the buffer and lets its mapping go, to the next buffer that
  // grows or, unclaimed, back to the kernel.
  void release() noexcept;
  // Gives every mapping let go and not yet taken back to the kernel.
  static void give_back_released() noexcept;
  // Bytes of the mapping written since the kernel handed them over: what the
  // buffer holds in memory, at most `capacity()`; 0 while in a file.
  std::size_t touched() const noexcept { return touched_; }

  // Moves the bytes into an unnamed file made in `directory` and keeps them
  // there (see above). False, the buffer unchanged, when the file cannot be
  // made or take them; true at once for a buffer already in a file.
  bool move_to_file(const std::filesystem::path& directory) noexcept;
  bool in_file() const noexcept { return file_ >= 0; }

 private:
  void grow_capacity(std::size_t at_least);
  // In a file: maps `capacity` bytes of it in place of the old mapping;
  // throws std::bad_alloc when it cannot.
  void map_file(std::size_t capacity);
  // Whether the file took `bytes` at `offset` (resp. the new length).
  bool write_file(std::size_t offset, std::span<const std::uint8_t> bytes) noexcept;
  bool resize_file(std::size_t size) noexcept;
  // Brings the bytes back into anonymous memory and lets the file go.
  void move_to_memory();
  void close_file() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Every byte at or past this offset has never been written since the
  // kernel handed it over, so it is still zero.
  std::size_t touched_ = 0;
  // The unnamed file holding the bytes, or -1 in memory. While in a file,
  // the file's length is `size_` and the mapping, shared, views it.
  int file_ = -1;
};

}  // namespace tessoradb::runtime::platform
