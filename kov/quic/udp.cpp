/*
 * Moves UDP datagrams between a non-blocking kernel socket and the QUIC code, many per system call
 * where the kernel allows it. Binding sets the socket options, binds, reads back the real address
 * and hands the descriptor to the object. Receiving fills fixed slots with one recvmmsg call, then
 * cuts each coalesced run into spans over the object's own buffer. Sending tries one segmented
 * sendmsg, and once the kernel refuses segmentation the socket sends piece by piece for the rest
 * of its life. Process-wide test hooks sit in the send path and can imitate refusals.
 */
#include "kov/quic/udp.hpp"

#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kov::quic {

UdpTestHooks& udp_hooks_for_testing() {
  static UdpTestHooks hooks;
  return hooks;
}

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
  SockAddr a;
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

// The bytes are copied before the endpoint is resized, so len must be that of an IPv4 or IPv6
// address.
asio::ip::udp::endpoint SockAddr::to_endpoint() const {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return ep;
}

// Compares raw bytes, so port and family count, and two IPv6 addresses that differ in scope id
// alone are unequal.
bool SockAddr::operator==(const SockAddr& o) const {
  return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
}

// The arrays are sized once and never resized, so the pointers that receive_batch stores in the
// message headers stay good. The receive buffer takes 8 slots of 65536 bytes, 512 KiB per socket.
UdpSocket::UdpSocket(asio::any_io_executor ex, int fd) : desc_(ex, fd) {
  rbuf_.resize(kRecvSlots * kRecvSlot);
  msgs_.resize(kRecvSlots);
  iovs_.resize(kRecvSlots);
  froms_.resize(kRecvSlots);
  ctrls_.resize(kRecvSlots);
}

UdpSocket::~UdpSocket() = default;

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(asio::any_io_executor ex,
                                                   const asio::ip::udp::endpoint& ep) {
  std::string where = fmt::format("{}:{}", ep.address().is_v6() ? "[" + ep.address().to_string() + "]"
                                                                : ep.address().to_string(),
                                  ep.port());
  auto fail = [&](int err) {
    return io_error(IoKind::Other, fmt::format("could not bind {}: {} (os error {})", where,
                                               std::strerror(err), err));
  };
  int family = ep.address().is_v6() ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return fail(errno);
  int one = 1;
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Deep socket buffers keep bursts of a fast sender from being dropped on loopback.
  int buf = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // Let the kernel hand over runs of datagrams in one piece (a loopback sender's
  // segmented send arrives without ever being split).
  ::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &one, sizeof one);
  // Don't fragment, and leave the path's size to the connection's own probes: a datagram
  // too large for the path is lost (or refused at once), never cut into fragments that
  // would make an oversized probe look like a success.
  int probe = IP_PMTUDISC_PROBE;
  // Like the options above, a refusal here is ignored and binding goes on with the kernel's
  // default.
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  SockAddr sa = SockAddr::from(ep);
  if (::bind(fd.get(), sa.get(), sa.len) != 0) return fail(errno);
  SockAddr bound;
  // getsockname reads len as the room available and overwrites it with the address's real size.
  // Asking the kernel is what turns a requested port 0 into the port it picked.
  bound.len = sizeof bound.storage;
  if (::getsockname(fd.get(), bound.get(), &bound.len) != 0) return fail(errno);
  std::unique_ptr<UdpSocket> s(new UdpSocket(ex, fd.release()));
  s->local_sa_ = bound;
  s->local_ = bound.to_endpoint();
  return s;
}

std::vector<UdpSocket::Datagram>& UdpSocket::receive_batch(bool* full) {
  out_.clear();
  // The headers are rebuilt on each call because recvmmsg overwrites the name length, control
  // length and flags with its results. Left as they were, they would shrink the room offered to
  // the next datagram.
  for (size_t i = 0; i < kRecvSlots; ++i) {
    iovs_[i] = {rbuf_.data() + i * kRecvSlot, kRecvSlot};
    std::memset(&msgs_[i], 0, sizeof(mmsghdr));
    froms_[i].len = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_name = &froms_[i].storage;
    msgs_[i].msg_hdr.msg_namelen = froms_[i].len;
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = ctrls_[i].data();
    msgs_[i].msg_hdr.msg_controllen = ctrls_[i].size();
  }
  int n;
  do {
    n = ::recvmmsg(desc_.native_handle(), msgs_.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // An error gives n = -1, which leaves full false and skips the loop below, so the caller gets an
  // empty batch.
  if (full) *full = n == static_cast<int>(kRecvSlots);
  for (int i = 0; i < n; ++i) {
    msghdr& h = msgs_[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than we accept
    froms_[i].len = h.msg_namelen;
    // Without a UDP_GRO message the whole read is one datagram. With one, 3000 bytes at a segment
    // size of 1452 become datagrams at offsets 0, 1452 and 2904, the last 96 bytes long. An empty
    // datagram yields no entry.
    size_t seg = msgs_[i].msg_len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) seg = static_cast<size_t>(g);
      }
    }
    const uint8_t* base = rbuf_.data() + i * kRecvSlot;
    for (size_t off = 0; off < msgs_[i].msg_len; off += seg) {
      size_t len = std::min(seg, msgs_[i].msg_len - off);
      if (len > kRecvBuffer) continue;
      out_.push_back({std::span<const uint8_t>(base + off, len), froms_[i]});
    }
  }
  return out_;
}

UdpSocket::SendResult UdpSocket::send_one(const SockAddr& to, std::span<const uint8_t> data,
                                          size_t segment) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to.get());
  h.msg_namelen = to.len;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
  // A segment equal to the data's length means a plain send, and no UDP_SEGMENT message is
  // attached.
  if (segment < data.size()) {
    std::memset(ctrl, 0, sizeof ctrl);
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  auto& hooks = udp_hooks_for_testing();
  const size_t link_mtu = hooks.link_mtu.load(std::memory_order_relaxed);
  for (;;) {
    ssize_t n;
    // The first test keeps the counter from being lowered when no failure is asked for. The second
    // looks at the value before the decrement, so of several threads racing for the last count
    // just one fails.
    if (segment < data.size() && hooks.fail_segmented.load(std::memory_order_relaxed) > 0 &&
        hooks.fail_segmented.fetch_sub(1) > 0) {
      n = -1;
      errno = EIO;
    } else if (link_mtu > 0 && segment > link_mtu) {
      n = -1;
      // EINVAL makes the code below give up segmentation, while EMSGSIZE fails this one datagram
      // and leaves gso_ alone.
      errno = segment < data.size() ? EINVAL : EMSGSIZE;
    } else {
      n = ::sendmsg(desc_.native_handle(), &h, MSG_NOSIGNAL);
    }
    if (n >= 0) {
      size_t prev = hooks.largest.load(std::memory_order_relaxed);
      // A failed exchange reloads prev, so the loop ends once this size is stored or another
      // thread has stored one at least as large.
      while (segment > prev && !hooks.largest.compare_exchange_weak(prev, segment)) {
      }
      if (segment < data.size()) {
        hooks.segmented.fetch_add(1, std::memory_order_relaxed);
        if (hooks.on_segmented) hooks.on_segmented(data, segment);
      }
      return SendResult::Sent;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Blocked;
    if (segment < data.size() && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      gso_ = false;  // the kernel or device refuses segmentation: go one by one
      hooks.fallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    return SendResult::Failed;
  }
}

UdpSocket::SendResult UdpSocket::send(const SockAddr& to, std::span<const uint8_t> data,
                                      size_t segment) {
  // Passing the full length as the segment marks a plain send; empty data also goes this way.
  if (segment == 0 || segment >= data.size()) return send_one(to, data, data.size());
  if (gso_) {
    auto r = send_one(to, data, segment);
    // Failed with gso_ now false means the kernel took nothing and refused segmentation itself, so
    // the same bytes can go out again singly below. Other failures are returned as they are.
    if (r != SendResult::Failed || gso_) return r;
  }
  // One datagram at a time. A block part way loses the rest: QUIC resends what is lost.
  for (size_t off = 0; off < data.size(); off += segment) {
    auto part = data.subspan(off, std::min(segment, data.size() - off));
    auto r = send_one(to, part, part.size());
    // Blocked invites a retry of the whole buffer, so it is returned only if the first piece did
    // not go out. After that Sent is reported, since a retry would repeat pieces already sent.
    if (r != SendResult::Sent) return off == 0 ? r : SendResult::Sent;
  }
  return SendResult::Sent;
}

}  // namespace kov::quic
