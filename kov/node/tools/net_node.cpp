// Test helper: one network node (a broker bound with a network host) in a process of
// its own.
//
//   kov-net-node <home> <socket-name> [--publish]
//
// Points KOV_HOME at <home>, binds a network host on loopback addresses with a fresh
// identity and a broker called <socket-name> whose journal is <home>/effects.log, then
// prints "ready" on standard output and serves until its standard input closes; it then
// removes its socket file and ends.
//
// The node is a whole pairing node: it answers joiners with the subnets found in its
// home's store files (which a test writes before starting it) and joins through its
// broker's "pair-join". With --publish its endpoints go to the machine-local address book
// (under XDG_RUNTIME_DIR), so that its rendezvous service can be found; without it the
// node is reached only by its address.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "kov/base/env.hpp"
#include "kov/base/process.hpp"
#include "kov/node/node.hpp"
#include "kov/proto/transport.hpp"

int main(int argc, char** argv) {
  kov::process::init();
  const bool publish = argc == 4 && std::string_view(argv[3]) == "--publish";
  if (argc != 3 && !publish) {
    std::fprintf(stderr, "usage: kov-net-node HOME SOCKET-NAME [--publish]\n");
    return 2;
  }
  const std::filesystem::path home = argv[1];
  kov::env::set("KOV_HOME", home.string());

  auto node = kov::node::start(argv[2], home, publish);
  if (!node) {
    std::fprintf(stderr, "%s: %s\n", node.error().step_name(), node.error().error.text.c_str());
    return 1;
  }
  (void)node->keep_serving();
  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  // The broker is never dropped (its threads run to the end), so its listener cannot
  // remove the socket file: that is done here.
  if (auto path = kov::transport::socket_path(argv[2], /*create=*/false)) ::unlink(path->c_str());
  std::fflush(stdout);
  ::_exit(0);
}
