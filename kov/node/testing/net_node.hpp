// A node (network host and broker: the tool kov-net-node) in a process of its own, for
// tests that reach a node of another process.
//
// The node starts on its home with a broker called `name`; serve() waits for the node's
// "ready" and connects a client. The node serves until its standard input closes: stop()
// closes the client and the node's input, waits a bounded time for the node to exit and
// kills it at the bound. Dropping the value stops the node so, whether the test passed or
// not, and should the test process die, the node's input closes with it: no node
// outlives its test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "kov/proto/testing/raw_client.hpp"
#include "kov/store/testing/child.hpp"

namespace kov::testing {

struct NetNodeOptions {
  // --publish: the node's endpoints go to the machine-local address book.
  bool publish = false;
  // The node's environment, over this process's, and where its standard error goes.
  ChildOptions process = {};
};

class NetNodeProcess {
 public:
  // Starts the node; its home is created first, so that a file in it can take the
  // node's standard error (a home that cannot be made is left for the node to refuse).
  NetNodeProcess(const std::filesystem::path& home, std::string name, NetNodeOptions options = {});
  ~NetNodeProcess();
  NetNodeProcess(const NetNodeProcess&) = delete;
  NetNodeProcess& operator=(const NetNodeProcess&) = delete;

  // Waits up to `bound` for the node's "ready" (its broker is bound and served), then
  // connects a client that says hello. Fails, with what the node printed, when the node
  // ended or the bound passed first, or the client could not connect.
  ::testing::AssertionResult serve(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // The client that serve() connected.
  RawClient& client() { return *client_; }

  // Ends the node: closes the client and the node's standard input, then reads what the
  // node prints until it exits, for up to `bound` in all, and kills it at the bound. The
  // node's exit status, or -1 when it was killed (or had already been stopped).
  int stop(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Ends the node by the signal `sig`, its client and standard input left open, then as
  // stop(): reads what it prints until it exits, for up to `bound`, and kills it at the
  // bound. The node's exit status (128 + the signal when the signal killed it), or -1.
  int stop_by_signal(int sig, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // The node's process id, while it has not been reaped.
  pid_t pid() const { return child_.pid(); }

  // What the node wrote to standard output (and standard error, when it goes there): up
  // to its "ready" once serve() returned, all of it once stop() returned.
  const std::string& output() const { return output_; }

 private:
  std::string name_;
  Child child_;
  // Reads what the node prints until it exits, for up to `bound`: its exit status.
  int wait_for_exit(std::chrono::milliseconds bound);

  std::unique_ptr<RawClient> client_;
  std::string output_;
  bool stopped_ = false;
};

}  // namespace kov::testing
