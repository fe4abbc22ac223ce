// Test helper: one network node (a broker bound with a network host) in a process of
// its own.
//
//   kov-net-node <home> <socket-name> [--publish]
//
// Points KOV_HOME at <home>, binds a network host on loopback addresses with a fresh
// identity and a broker called <socket-name> whose journal is <home>/effects.log, then
// prints "ready" on standard output and serves until its standard input closes or it gets
// SIGTERM, SIGINT or SIGHUP; it then ends (status 0 either way) as node::end ends a node:
// its broker stops, which removes its socket file, and every program it started ends
// (its sessions' programs hung up, then killed; its translation programs stopped), so
// that nothing of it holds its standard error open once it has gone. A home that cannot
// be used (not a directory, out of reach, an empty name, or a name too long for its
// files) is refused before anything is bound, with one line naming it, escaped as every
// diagnostic line is.
//
// The node is a whole pairing node: it answers joiners with the subnets found in its
// home's store files (which a test writes before starting it) and joins through its
// broker's "pair-join". With --publish its endpoints go to the machine-local address book
// (under XDG_RUNTIME_DIR), so that its rendezvous service can be found; without it the
// node is reached only by its address.
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/process.hpp"
#include "kov/node/node.hpp"
#include "kov/proto/transport.hpp"

namespace {

// The signals that end the node as the end of its standard input does.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Waits until standard input ends (or fails) or one of the stop signals is pending on
// `signals`, a signalfd of them.
void wait_for_stop(int signals) {
  pollfd fds[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buf[256];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kov::process::init();
  // Blocked before the node starts any thread, so that every thread inherits the mask and
  // the stop signals are only ever taken from the signalfd below, also when one comes
  // while the node starts. A session's program starts with an empty mask of its own.
  const sigset_t stops = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) {
    std::fprintf(stderr, "signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  const bool publish = argc == 4 && std::string_view(argv[3]) == "--publish";
  if (argc != 3 && !publish) {
    std::fprintf(stderr, "usage: kov-net-node HOME SOCKET-NAME [--publish]\n");
    return 2;
  }
  const std::filesystem::path home = argv[1];
  kov::env::set("KOV_HOME", home.string());

  auto node = kov::node::start(argv[2], home, publish);
  if (!node) {
    // The error names the home, whose name may hold anything a file name can: one line
    // all the same, with its control characters and stray bytes escaped.
    kov::diag::linef("{}: {}", node.error().step_name(), node.error().error.text);
    return 1;
  }
  const std::shared_ptr<kov::Broker> broker = node->keep_serving();
  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  wait_for_stop(signals);
  if (auto ended = kov::node::end(*broker); !ended) {
    kov::diag::linef("end: {}", ended.error().text);
    // The broker's listener may still be open; the socket file goes all the same.
    if (auto path = kov::transport::socket_path(argv[2], /*create=*/false)) ::unlink(path->c_str());
  }
  std::fflush(stdout);
  ::_exit(0);
}
