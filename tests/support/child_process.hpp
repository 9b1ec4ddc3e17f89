// Runs a piece of a test in a forked child process, for what only another
// process (or a child sharing open files with its parent) can show.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace tessoradb::test
