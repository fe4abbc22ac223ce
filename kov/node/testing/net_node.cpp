/*
 * Starts a kov-net-node child on a home directory, waits for its "ready" line, connects a client
 * to it and stops it again. serve() has to succeed before client() is used, since it is what sets
 * the client. Both ways of stopping go through wait_for_exit(), which marks the node as stopped,
 * so a later stop, the destructor's included, returns -1 at once. What the child prints gathers in
 * output_: line by line in serve(), the rest at the end.
 */
#include "kov/node/testing/net_node.hpp"

#include <signal.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kov::testing {
namespace {

std::vector<std::string> node_argv(const std::filesystem::path& home, const std::string& name, bool publish) {
  // The directory of the test helpers is given by the build.
  std::vector<std::string> argv = {std::string(KOV_TOOLS_DIR) + "/kov-net-node", home.string(), name};
  if (publish) argv.emplace_back("--publish");
  return argv;
}

// A home that cannot be made (a file stands there) is left for the node to refuse.
const std::filesystem::path& created(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace

// name_ is declared before child_, so it already holds the moved name when node_argv() reads it.
NetNodeProcess::NetNodeProcess(const std::filesystem::path& home, std::string name, NetNodeOptions options)
    : name_(std::move(name)), child_(node_argv(created(home), name_, options.publish), options.process) {}

NetNodeProcess::~NetNodeProcess() { (void)stop(); }

::testing::AssertionResult NetNodeProcess::serve(std::chrono::milliseconds bound) {
  // One deadline covers all lines together, so a node that keeps printing cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An empty line: the node's output ended, or the bound passed (the node prints no empty line).
    const std::string line = left.count() > 0 ? child_.read_line(left) : "";
    if (line.empty()) {
      return ::testing::AssertionFailure() << "node " << name_ << " was not ready within " << bound.count()
                                           << " ms; it printed: " << output_;
    }
    output_ += line + "\n";
    if (line == "ready") break;
  }
  auto c = RawClient::connect(name_);
  if (!c) return ::testing::AssertionFailure() << "connect " << name_ << ": " << c.error().text;
  client_ = std::move(*c);
  if (auto st = client_->hello(); !st) {
    return ::testing::AssertionFailure() << "hello to " << name_ << ": " << st.error().text;
  }
  return ::testing::AssertionSuccess();
}

int NetNodeProcess::stop(std::chrono::milliseconds bound) {
  if (stopped_) return -1;
  if (client_) client_->close();
  child_.close_stdin();
  return wait_for_exit(bound);
}

int NetNodeProcess::stop_by_signal(int sig, std::chrono::milliseconds bound) {
  if (stopped_) return -1;
  if (::kill(child_.pid(), sig) != 0) return -1;
  const int status = wait_for_exit(bound);
  if (client_) client_->close();
  return status;
}

int NetNodeProcess::wait_for_exit(std::chrono::milliseconds bound) {
  stopped_ = true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  output_ += child_.read_to_end(bound);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Reading may have used up the whole bound, so a negative remainder is raised to zero: 20 s
  // allowed and 20.1 s spent leaves 0, not -100 ms.
  return child_.wait(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace kov::testing
