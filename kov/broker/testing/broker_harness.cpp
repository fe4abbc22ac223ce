#include "kov/broker/testing/broker_harness.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/proto/transport.hpp"

namespace kov::testing {

namespace {

// The listening socket of this process that is bound to `path`, or -1. Found among the
// process's descriptors: Broker::serve returns only when accepting fails, and shutting its
// listening socket down (which closes nothing) makes every accept fail.
int listener_at(const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    const size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (std::string(addr.sun_path, strnlen(addr.sun_path, n)) == path) return fd;
  }
  return -1;
}

}  // namespace

BrokerHarness::BrokerHarness() {
  auto run = dir_.path() / "run";
  std::filesystem::create_directory(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  env::set("XDG_RUNTIME_DIR", run.string());
}

BrokerHarness::~BrokerHarness() {
  for (auto& s : served_) {
    const int fd = listener_at(s.socket_path);
    if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0) {
      s.accept_loop.join();
    } else {
      ADD_FAILURE() << "the listener of " << s.socket_path << " was not found";
      s.accept_loop.detach();
    }
  }
  // A connection's thread holds its broker until the connection's clean-up has run, which
  // it does once its client has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& s : served_) {
    while (s.broker.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s.broker.use_count() > 1) {
      ADD_FAILURE() << "the broker at " << s.socket_path << " is still held after its clients went";
      new std::shared_ptr<Broker>(std::move(s.broker));  // left to the process: never dropped on another thread
    }
    s.broker.reset();  // the broker and its network host end here
  }
}

std::string BrokerHarness::journal_path(const std::string& home) const {
  return (dir_.path() / home / "effects.log").string();
}

std::shared_ptr<Broker> BrokerHarness::start(std::shared_ptr<NetHost> net, const std::string& name,
                                             const std::string& home) {
  auto b = Broker::bind(name, journal_path(home), std::move(net));
  if (!b) {
    ADD_FAILURE() << "bind: " << b.error().text;
    return nullptr;
  }
  auto path = transport::socket_path(name, /*create=*/false);
  if (!path) {
    ADD_FAILURE() << "socket path: " << path.error().text;
    return nullptr;
  }
  served_.push_back(Served{*b, std::move(*path), std::thread([b = *b] { (void)Broker::serve(b); })});
  return *b;
}

std::shared_ptr<Broker> BrokerHarness::restart(std::shared_ptr<NetHost> net, const std::string& name,
                                               const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(dir_.path() / to, ec);
  if (!ec) std::filesystem::copy_file(journal_path(from), journal_path(to), ec);
  if (ec) {
    ADD_FAILURE() << "copy " << journal_path(from) << ": " << ec.message();
    return nullptr;
  }
  return start(std::move(net), name, to);
}

std::unique_ptr<RawClient> BrokerHarness::client(const std::string& name) {
  auto c = RawClient::connect(name);
  if (!c) {
    ADD_FAILURE() << "connect: " << c.error().text;
    return nullptr;
  }
  if (auto st = (*c)->hello(); !st) ADD_FAILURE() << "hello: " << st.error().text;
  return std::move(*c);
}

}  // namespace kov::testing
