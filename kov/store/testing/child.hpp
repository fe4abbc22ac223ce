// A helper process for store tests: started with pipes on its stdin and stdout, killed
// and reaped when the value is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "kov/base/fd.hpp"

namespace kov::testing {

class Child {
 public:
  // Starts the program at path argv[0] with the given arguments.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line from the child's stdout (without the newline); empty on end of file
  // or when `timeout` passes first.
  std::string read_line(std::chrono::milliseconds timeout);
  // Closes the child's stdin.
  void close_stdin() { in_.reset(); }
  // SIGKILL, then reap.
  void kill();
  // Waits up to `timeout` for the child to exit; its exit status, or -1 on time-out
  // (the child is then killed).
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  UniqueFd in_, out_;
  std::string buf_;
};

}  // namespace kov::testing
