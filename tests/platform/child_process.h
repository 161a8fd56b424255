// Runs a check in a forked child, for state that is process-wide and one-way
// (standard descriptors, the input cancel, signal dispositions).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace we_test {

// The child's exit status, or 1000 + signal number when it was killed, or -1 when
// fork failed. The child is killed by SIGALRM after `seconds`.
inline int run_in_child(const std::function<int()>& body, unsigned seconds = 10) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return -2;
}

}  // namespace we_test
