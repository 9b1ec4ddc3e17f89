// Runs a piece of a test in a forked child process, for what only another
// process (or a child sharing open files with its parent) can show.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace tessoradb::test {

// Forks, runs `body` in the child and ends the child with its answer, without
// running exit handlers or destructors of the parent's objects. Answers the
// child's exit status, or -1 when the child could not run or did not exit.
template <class Body>
int exit_status_of_child(Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A forked child that reports its progress through a pipe, for crash tests
// that kill it wherever it is and then read what it had reported. `body`
// runs in the child with the pipe's write end and must end the child itself
// (`_exit`); the parent keeps the read end, closed with the object.
class ReportingChild {
 public:
  template <class Body>
  explicit ReportingChild(Body body) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      body(ends[1]);
      ::_exit(127);
    }
    ::close(ends[1]);
    if (pid_ < 0) {
      ::close(ends[0]);
      return;
    }
    reports_ = ends[0];
  }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;
  ~ReportingChild() {
    if (reports_ >= 0) ::close(reports_);
  }

  // False when the pipe or the fork failed.
  bool started() const { return reports_ >= 0; }
  pid_t pid() const { return pid_; }
  // The read end of the child's reports.
  int reports() const { return reports_; }
  // Waits for the child to end; answers its wait status, or -1.
  int wait() {
    int status = 0;
    return ::waitpid(pid_, &status, 0) == pid_ ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
};

// One round of a kill-anywhere test whose child writes `ready` once it has
// opened what it works on, then one number after each piece of work it has
// promised (a returned commit, append, transaction). Waits for the ready
// mark and, when `after_one_promise`, for one promise (on a loaded machine
// the first piece of work can outlast any delay, so some rounds must kill
// after promises too); lets the child run for `delay`; kills it; and adds
// every number it had reported to `promised`. Answers what went wrong, none
// when the round ran as planned.
inline std::optional<std::string> kill_after_promises(ReportingChild& child, std::uint32_t ready,
                                                      bool after_one_promise,
                                                      std::chrono::microseconds delay,
                                                      std::set<std::uint32_t>& promised) {
  const auto read_one = [&](std::uint32_t& value) {
    return ::read(child.reports(), &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  };
  std::uint32_t value = 0;
  if (!read_one(value) || value != ready) return "the child never reported it was ready";
  if (after_one_promise) {
    if (!read_one(value)) return "the child ended before its first promise";
    promised.insert(value);
  }
  std::this_thread::sleep_for(delay);
  if (::kill(child.pid(), SIGKILL) != 0) return "the child could not be killed";
  const int status = child.wait();
  if (status == -1 || !WIFSIGNALED(status)) {
    return "the child stopped by itself with status " + std::to_string(status);
  }
  while (read_one(value)) promised.insert(value);
  return std::nullopt;
}

}  // namespace tessoradb::test
