// A helper process for tests: started with pipes on its stdin and stdout, killed and
// reaped when the value is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kov/base/fd.hpp"

namespace kov::testing {

// What a child gets besides its arguments.
struct ChildOptions {
  // "NAME=value" entries set in the child's environment over those of this process.
  std::vector<std::string> env = {};
  // Where the child's stderr goes: this file (created or truncated), else, with
  // stderr_to_stdout, the stdout pipe, else this process's own stderr.
  std::optional<std::filesystem::path> stderr_file = std::nullopt;
  bool stderr_to_stdout = false;
};

class Child {
 public:
  // Starts the program at path argv[0] with the given arguments.
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line from the child's stdout (without the newline); empty on end of file
  // or when `timeout` passes first.
  std::string read_line(std::chrono::milliseconds timeout);
  // Reads the child's stdout to its end (the lines read_line has not taken, then the
  // rest), or what came before `timeout` passed.
  std::string read_to_end(std::chrono::milliseconds timeout);
  // Closes the child's stdin.
  void close_stdin() { in_.reset(); }
  // SIGKILL, then reap.
  void kill();
  // Waits up to `timeout` for the child to exit; its exit status, or -1 on time-out
  // (the child is then killed).
  int wait(std::chrono::milliseconds timeout);

 private:
  // Reads what the child wrote to stdout into buf_, waiting for it until `deadline`; false
  // at the end of the output or once the deadline has passed.
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  UniqueFd in_, out_;
  std::string buf_;
};

}  // namespace kov::testing
