// Threads that carry a name. The kernel keeps at most 15 bytes of a thread's
// name, too few for the documented ones, so every named thread has two: its
// full name, kept by us (a thread can read its own, and a process-wide
// registry lists the live ones), and a short alias given to the kernel for
// debuggers and process listings. Naming is best effort: a kernel that
// refuses the alias, or a registry that cannot grow, never stops a thread
// from starting.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tessoradb::runtime::platform {

// The most bytes of a name the kernel keeps.
inline constexpr std::size_t kKernelThreadNameLimit = 15;

struct ThreadName {
  std::string_view full;
  // At most kKernelThreadNameLimit bytes; a longer alias is cut to that.
  std::string_view kernel_alias;
};

// Starts `body` on a new thread named `name`. When the system cannot create
// the thread, returns its error and drops `body` unrun on the calling thread.
// `body` must not throw: like any thread body, an escaping exception ends the
// process.
std::expected<std::thread, std::error_code> start_named_thread(
    ThreadName name, std::move_only_function<void()> body);

// The full name of the calling thread; none for a thread not started here.
std::optional<std::string> current_thread_name();

// The full names of the named threads whose body is running, one entry per
// thread, in no particular order. A thread enters the list before its body
// starts and leaves it after its body returns, so a joined thread is never in
// it.
std::vector<std::string> live_named_threads();

// How many live named threads carry exactly this full name.
std::size_t count_live_named_threads(std::string_view full_name);

namespace testing {
// Makes the next start_named_thread fail with `error`, as if the system had
// refused to create the thread.
void fail_next_thread_start(std::errc error);
}  // namespace testing

}  // namespace tessoradb::runtime::platform
