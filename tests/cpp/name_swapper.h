// A process that keeps exchanging two names under a graph root, for tests of
// races: whatever the code under test checks at one moment may be the other
// file, directory or link the next.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace nimbrook::testing {

// Exchanges `a` and `b` atomically (renameat2 with RENAME_EXCHANGE), over and
// over, in a child process from construction until destruction, which stops
// it by its process id and waits for it. Both names must exist.
class NameSwapper {
 public:
  NameSwapper(const std::filesystem::path& a, const std::filesystem::path& b) {
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
      for (;;) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) ::_exit(1);
      }
    }
  }
  ~NameSwapper() {
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

 private:
  pid_t child_ = -1;
};

}  // namespace nimbrook::testing
