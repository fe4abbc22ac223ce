#include "kov/broker/served_broker.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "kov/proto/transport.hpp"

namespace kov {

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

std::string journal_path(const std::filesystem::path& home) { return (home / "effects.log").string(); }

Result<ServedBroker> ServedBroker::bind(std::string_view name, const std::string& journal_path,
                                        std::shared_ptr<NetHost> net) {
  auto b = Broker::bind(name, journal_path, std::move(net));
  if (!b) return std::unexpected(std::move(b.error()));
  return ServedBroker(std::move(*b), transport::socket_path(name, /*create=*/false));
}

ServedBroker::ServedBroker(std::shared_ptr<Broker> broker, Result<std::string> socket_path)
    : broker_(std::move(broker)), socket_path_(std::move(socket_path)) {}

ServedBroker::ServedBroker(ServedBroker&& other) noexcept
    : broker_(std::move(other.broker_)),
      socket_path_(std::move(other.socket_path_)),
      serving_(std::move(other.serving_)),
      accepting_ended_(other.accepting_ended_) {}

ServedBroker::~ServedBroker() {
  if (broker_ && (serving_.joinable() || accepting_ended_))
    (void)stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

std::string ServedBroker::path_text() const { return socket_path_ ? *socket_path_ : std::string(); }

void ServedBroker::serve() {
  if (!broker_ || serving_.joinable() || accepting_ended_) return;
  serving_ = std::thread([b = broker_]() mutable { (void)Broker::serve(std::move(b)); });
}

Status ServedBroker::end_accepting() {
  if (accepting_ended_ || !serving_.joinable()) return {};
  accepting_ended_ = true;
  const int fd = socket_path_ ? listener_at(*socket_path_) : -1;
  if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0) {
    serving_.join();
    return {};
  }
  serving_.detach();
  return io_error(IoKind::NotFound, fmt::format("the listener of {} was not found", path_text()));
}

Status ServedBroker::stop(std::chrono::steady_clock::time_point deadline) {
  if (!broker_) return {};
  Status ended = end_accepting();
  // A connection's thread holds its broker until the connection's clean-up has run, which
  // it does once its client has gone.
  while (broker_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (broker_.use_count() > 1) {
    const std::string text = fmt::format("the broker at {} is still held after its clients went", path_text());
    new std::shared_ptr<Broker>(std::move(broker_));  // left to the process: never dropped on another thread
    if (!ended) return ended;
    return io_error(IoKind::TimedOut, text);
  }
  broker_.reset();  // the broker and its network host end here
  return ended;
}

std::shared_ptr<Broker> ServedBroker::keep_serving() {
  if (serving_.joinable()) serving_.detach();
  accepting_ended_ = true;  // nothing to end: the value no longer stops the broker
  // Left to the process whatever the caller does with the result: should the accept loop
  // end, its thread must not drop the broker and its network host under the process.
  if (broker_) new std::shared_ptr<Broker>(broker_);
  return std::move(broker_);
}

}  // namespace kov
