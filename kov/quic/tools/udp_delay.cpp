// Measuring helper: a UDP relay on loopback that holds every datagram for a set time
// before it passes it on, so that two endpoints on one machine talk as over a link with
// that one-way delay.
//
//   kov-udp-delay <listen> <target> <ms> [<ms back>]
//
// <listen> is "127.0.0.1:PORT", or "0" for 127.0.0.1 and a free port; <target> is
// "127.0.0.1:PORT". Each source address that sends to the listening socket (a client) gets
// a socket of its own, bound to 127.0.0.1 and connected to the target: what a client sends
// goes to the target from its own socket, and what the target sends to that socket goes
// back to the client from the listening one. Every datagram is held <ms> milliseconds (a
// decimal number; <ms back> for the target's datagrams, by default the same) from the
// moment it was read, then sent; order is kept in each direction. Nothing else is reached:
// both addresses must be 127.0.0.1.
//
// Prints the listening port on a line of its own once bound (and on standard error the
// socket buffers it got), then relays until standard input ends or it gets SIGTERM, SIGINT
// or SIGHUP; it then prints one line of figures and ends with status 0:
//   "datagrams <to target> <to clients> bytes <to target> <to clients> dropped <n>
//    send-errors <n> late-max-us <n> held-max <n>"
// where dropped counts what the kernel threw away for want of room in the relay's own
// receive buffers (each socket's SK_MEMINFO_DROPS as it prints; it should be none),
// send-errors the datagrams a send refused (the target or a client gone), late-max-us the
// most a datagram went out after its time, and
// held-max the most datagrams held at once. A run of equal segments read coalesced counts
// as one datagram.
//
// Sized for gigabit bursts: 32 MiB socket buffers (forced past the system's maximum when
// the process may), datagrams read and sent in batches, coalesced segments kept together
// (UDP_GRO in, UDP_SEGMENT out), and one thread that reads whatever is waiting before it
// sends more than a few hundred datagrams.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sock_diag.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kov/base/hostport.hpp"
#include "kov/base/process.hpp"

namespace {

constexpr int kSocketBuffer = 32 << 20;
constexpr size_t kBatch = 64;
constexpr size_t kMaxDatagram = 65536;
// Datagrams sent in a row before the sockets are read again.
constexpr size_t kSendRun = 256;
// How long a send that found its socket's buffer full waits before it is tried again.
constexpr int64_t kRetryNs = 100'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kov-udp-delay: %s\n", what.c_str());
  std::exit(1);
}

int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// "127.0.0.1:PORT", or "0" when `any_port` (which also lets PORT be 0). The host is
// written as 127.0.0.1 exactly, unbracketed.
sockaddr_in parse_addr(std::string_view text, bool any_port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (any_port && text == "0") return a;
  const auto hp = kov::hostport::split(text);
  if (!hp || hp->host != "127.0.0.1" || text.starts_with('[') || (hp->port == 0 && !any_port))
    die("not an address of the form 127.0.0.1:PORT: " + std::string(text));
  a.sin_port = htons(hp->port);
  return a;
}

int64_t parse_ms(const char* text) {
  char* end = nullptr;
  const double ms = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(ms >= 0) || ms > 60'000) die(std::string("not a delay in ms: ") + text);
  return static_cast<int64_t>(ms * 1e6);
}

int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  const int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  return fd;
}

// The socket's SO_RCVBUF or SO_SNDBUF as the kernel reports it: twice what it granted (its
// bookkeeping counted), and without CAP_NET_ADMIN capped by the system's maximum.
int buffer_of(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, option, &size, &len) == 0 ? size : -1;
}

// What the kernel has thrown away on the socket for want of room in its receive buffer,
// the datagrams after the last read included; 0 when it cannot be read.
uint64_t drops_of(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return 0;
  return info[SK_MEMINFO_DROPS];
}

struct AddrLess {
  bool operator()(const sockaddr_in& a, const sockaddr_in& b) const {
    return std::pair(a.sin_addr.s_addr, a.sin_port) < std::pair(b.sin_addr.s_addr, b.sin_port);
  }
};

// One datagram (or run of equal segments, `segment` bytes each) waiting for its time.
struct Held {
  int64_t due = 0;
  int fd = -1;
  std::optional<sockaddr_in> to;  // from the listening socket: the client
  uint16_t segment = 0;           // 0: one datagram
  std::vector<char> bytes;
};

class Relay {
 public:
  Relay(sockaddr_in listen, sockaddr_in target, int64_t to_target, int64_t to_client)
      : target_(target), delay_{to_target, to_client} {
    listen_fd_ = udp_socket();
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&listen), sizeof listen) != 0)
      die(std::string("bind: ") + std::strerror(errno));
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die(std::string("epoll: ") + std::strerror(errno));
    watch(listen_fd_);
    for (size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {buf_.get() + i * kMaxDatagram, kMaxDatagram};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("getsockname");
    return ntohs(a.sin_port);
  }

  // Relays until standard input ends or a stop signal shows on `signal_fd`.
  void run(int stdin_fd, int signal_fd) {
    watch(stdin_fd);
    watch(signal_fd);
    epoll_event evs[64];
    for (;;) {
      const int64_t wait = send_due();
      timespec ts{};
      if (wait > 0) ts = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      const int n = ::epoll_pwait2(epoll_, evs, 64, wait < 0 ? nullptr : &ts, nullptr);
      if (n < 0 && errno != EINTR) die(std::string("epoll_pwait2: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == signal_fd) return;
        if (fd == stdin_fd) {
          char b[256];
          const ssize_t got = ::read(stdin_fd, b, sizeof b);
          if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
          continue;
        }
        receive(fd);
      }
    }
  }

  // On standard error: the socket buffers as the kernel granted them (the listening
  // socket's; every upstream socket is made alike).
  void print_buffers() const {
    std::fprintf(stderr, "kov-udp-delay: socket buffers SO_RCVBUF %d SO_SNDBUF %d (asked %d each)\n",
                 buffer_of(listen_fd_, SO_RCVBUF), buffer_of(listen_fd_, SO_SNDBUF), kSocketBuffer);
  }

  void print_figures() const {
    uint64_t dropped = drops_of(listen_fd_);
    for (const auto& [client, fd] : upstream_) dropped += drops_of(fd);
    std::printf("datagrams %llu %llu bytes %llu %llu dropped %llu send-errors %llu late-max-us %lld held-max %zu\n",
                static_cast<unsigned long long>(sent_[0]), static_cast<unsigned long long>(sent_[1]),
                static_cast<unsigned long long>(bytes_[0]), static_cast<unsigned long long>(bytes_[1]),
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(send_errors_),
                static_cast<long long>(late_max_ns_ / 1000), held_max_);
    std::fflush(stdout);
  }

 private:
  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) die(std::string("epoll_ctl: ") + std::strerror(errno));
  }

  // The upstream socket of a client, made on its first datagram.
  int upstream_of(const sockaddr_in& client) {
    if (auto it = upstream_.find(client); it != upstream_.end()) return it->second;
    const int fd = udp_socket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0)
      die(std::string("upstream socket: ") + std::strerror(errno));
    watch(fd);
    upstream_.emplace(client, fd);
    client_of_.emplace(fd, client);
    return fd;
  }

  // Reads every datagram waiting on `fd` and queues each for its time.
  void receive(int fd) {
    const bool from_client = fd == listen_fd_;
    const int dir = from_client ? 0 : 1;
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        h.msg_name = &names_[i];
        h.msg_namelen = sizeof names_[i];
        h.msg_control = controls_[i];
        h.msg_controllen = sizeof controls_[i];
        h.msg_flags = 0;
      }
      // Nothing read: EAGAIN, or the error an ICMP reply left on a connected socket
      // (ECONNREFUSED once the target has gone), which the read has now cleared.
      const int n = ::recvmmsg(fd, msgs_, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      const int64_t due = now_ns() + delay_[dir];
      for (int i = 0; i < n; ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        const size_t len = msgs_[i].msg_len;
        int segment = 0;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm))
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO)
            std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
        Held held;
        held.due = due;
        held.segment = segment > 0 && static_cast<size_t>(segment) < len ? static_cast<uint16_t>(segment) : 0;
        if (from_client) {
          held.fd = upstream_of(names_[i]);
        } else {
          held.fd = listen_fd_;
          held.to = client_of_.at(fd);
        }
        const char* data = static_cast<const char*>(iov_[i].iov_base);
        held.bytes.assign(data, data + len);
        queue_[dir].push_back(std::move(held));
      }
      held_max_ = std::max(held_max_, queue_[0].size() + queue_[1].size());
      if (static_cast<size_t>(n) < kBatch) return;
    }
  }

  // Sends what is due, at most kSendRun datagrams. Gives the ns until the next send is due
  // (0: at once), or -1 when nothing is held.
  int64_t send_due() {
    size_t budget = kSendRun;
    bool blocked = false;
    for (int dir = 0; dir < 2; ++dir) {
      auto& q = queue_[dir];
      while (!q.empty() && budget > 0) {
        const int64_t now = now_ns();
        if (q.front().due > now) break;
        // A batch of due datagrams to one socket, in their order.
        const int fd = q.front().fd;
        size_t k = 0;
        while (k < q.size() && k < kBatch && k < budget && q[k].fd == fd && q[k].due <= now) {
          Held& h = q[k];
          out_iov_[k] = {h.bytes.data(), h.bytes.size()};
          msghdr& m = out_[k].msg_hdr;
          m = msghdr{};
          m.msg_iov = &out_iov_[k];
          m.msg_iovlen = 1;
          if (h.to) {
            m.msg_name = &*h.to;
            m.msg_namelen = sizeof *h.to;
          }
          if (h.segment) {
            m.msg_control = out_controls_[k];
            m.msg_controllen = sizeof out_controls_[k];
            cmsghdr* cm = CMSG_FIRSTHDR(&m);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            std::memcpy(CMSG_DATA(cm), &h.segment, sizeof h.segment);
          }
          ++k;
        }
        const int n = ::sendmmsg(fd, out_, static_cast<unsigned>(k), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == ENOBUFS || errno == EINTR)) {
          blocked = true;
          break;
        }
        // A datagram the socket refused outright is dropped and counted.
        const size_t done = n < 0 ? 1 : static_cast<size_t>(n);
        for (size_t i = 0; i < done; ++i) {
          if (n < 0) {
            ++send_errors_;
          } else {
            ++sent_[dir];
            bytes_[dir] += q.front().bytes.size();
          }
          late_max_ns_ = std::max(late_max_ns_, now - q.front().due);
          q.pop_front();
        }
        budget -= std::min(budget, done);
      }
    }
    const int64_t now = now_ns();
    int64_t next = -1;
    for (const auto& q : queue_) {
      if (q.empty()) continue;
      const int64_t in = std::max<int64_t>(0, q.front().due - now);
      next = next < 0 ? in : std::min(next, in);
    }
    if (blocked && next == 0) next = kRetryNs;
    return next;
  }

  sockaddr_in target_;
  int64_t delay_[2];  // to the target, to the clients
  int listen_fd_ = -1;
  int epoll_ = -1;
  std::map<sockaddr_in, int, AddrLess> upstream_;
  std::map<int, sockaddr_in> client_of_;
  std::deque<Held> queue_[2];  // to the target, to the clients
  uint64_t sent_[2] = {0, 0};
  uint64_t bytes_[2] = {0, 0};
  uint64_t send_errors_ = 0;
  int64_t late_max_ns_ = 0;
  size_t held_max_ = 0;

  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kBatch * kMaxDatagram);
  iovec iov_[kBatch];
  mmsghdr msgs_[kBatch]{};
  sockaddr_in names_[kBatch];
  alignas(cmsghdr) char controls_[kBatch][CMSG_SPACE(sizeof(int))];
  iovec out_iov_[kBatch];
  mmsghdr out_[kBatch]{};
  alignas(cmsghdr) char out_controls_[kBatch][CMSG_SPACE(sizeof(uint16_t))];
};

}  // namespace

int main(int argc, char** argv) {
  kov::process::init();
  // Blocked before anything starts, so that the stop signals are only ever taken from the
  // signalfd.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const int signal_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signal_fd < 0) die(std::string("signalfd: ") + std::strerror(errno));
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: kov-udp-delay LISTEN TARGET MS [MS-BACK]\n");
    return 2;
  }
  const sockaddr_in listen = parse_addr(argv[1], /*any_port=*/true);
  const sockaddr_in target = parse_addr(argv[2], /*any_port=*/false);
  if (listen.sin_port == target.sin_port) die("the listening address is the target");
  const int64_t there = parse_ms(argv[3]);
  const int64_t back = argc == 5 ? parse_ms(argv[4]) : there;

  Relay relay(listen, target, there, back);
  std::printf("%u\n", relay.port());
  std::fflush(stdout);
  relay.print_buffers();
  relay.run(0, signal_fd);
  relay.print_figures();
  return 0;
}
