#pragma once

// A forked child process that runs a script of steps, each started by the
// parent, so that tests can interleave what two processes do to the same
// database directory. The child builds its own engine, so it opens its own
// file descriptors and holds its own locks, as another program would.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace koralt::testing {

class ChildProcess {
public:
  // Each step returns a one-character result that the parent reads back.
  using Step = std::function<char()>;

  explicit ChildProcess(std::vector<Step> steps) {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (Step& step : steps) {
        char go = 0;
        if (::read(to_child_[0], &go, 1) != 1) break;
        char result = 'x';
        try {
          result = step();
        } catch (...) {
          result = '!';
        }
        if (::write(to_parent_[1], &result, 1) != 1) break;
      }
      ::_exit(0);
    }
  }

  ~ChildProcess() {
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]}) ::close(fd);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Runs the next step in the child and returns its result.
  char Next() {
    Start();
    return Wait();
  }

  // Starts the next step without waiting for it, so that the parent can act
  // while the child works; Wait then returns its result.
  void Start() {
    char go = 'g';
    if (::write(to_child_[1], &go, 1) != 1) started_ok_ = false;
  }
  char Wait() {
    char result = 0;
    if (!started_ok_ || ::read(to_parent_[0], &result, 1) != 1) return 0;
    return result;
  }

  bool Started() const { return pid_ > 0; }

private:
  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool started_ok_ = true;
};

}  // namespace koralt::testing
