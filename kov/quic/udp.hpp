// Non-blocking UDP sockets for the QUIC layer: batched receive (recvmmsg) and batched
// send with generic segmentation offload (UDP_SEGMENT), falling back to one datagram per
// send where the kernel refuses segmentation.
//
// Contract: a UdpSocket is used by one thread at a time (the endpoint's lock serialises
// it). Sockets are close-on-exec; IPv6 sockets are IPv6-only so that an IPv4 and an
// IPv6 socket can share a port number.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "kov/base/fd.hpp"
#include "kov/base/result.hpp"

namespace kov::quic {

// A socket address in the form the kernel and ngtcp2 take.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  static SockAddr from(const asio::ip::udp::endpoint& ep);
  asio::ip::udp::endpoint to_endpoint() const;
  bool operator==(const SockAddr& o) const;
};

// Datagram sizes. A connection starts at the protocol's 1200 bytes and grows only by path
// MTU probes the peer acknowledged, up to kMaxDatagram; sockets set don't-fragment, so a
// probe larger than the path fails (locally, with EMSGSIZE, past the device's MTU) instead
// of arriving in fragments and passing. Loopback carries datagrams up to 64 KiB, ordinary
// links 1500-byte frames, jumbo-frame links 9000. kRecvBuffer is the largest datagram
// accepted (what the transport parameters announce): every receive slot holds a whole
// coalesced (GRO) run of datagrams, so a truncated one can be told apart and dropped.
inline constexpr size_t kMaxDatagram = 16320;
inline constexpr size_t kRecvBuffer = 65527;
inline constexpr size_t kRecvSlot = 65536;
inline constexpr size_t kRecvSlots = 8;
// Probe sizes in the order tried: the common link sizes first, so that a path of an
// ordinary link reaches its size with the first probe, then the larger ones (each a
// quarter, or less, of a segmented send, so that sends stay full).
inline constexpr uint16_t kProbeSizes[] = {1452, 8952, kMaxDatagram};
// A segmented send must fit one UDP length (64 KiB with its headers); the kernel takes at
// most 64 segments in one.
inline constexpr size_t kSegmentedSendMax = 65280;
inline constexpr size_t kMaxSegments = 64;

// Test seam, process-wide: only tests set or read these. While `fail_segmented` is above
// zero, a segmented send fails as on a kernel that refuses segmentation (EIO) and counts it
// down. `segmented` counts segmented sends the kernel took, `fallbacks` the sockets that
// gave segmentation up. `on_segmented`, when set (before any endpoint runs, cleared after),
// sees every segmented send: its bytes and the segment size. While `link_mtu` is above
// zero, a datagram longer than it is refused as by a link of that size (EMSGSIZE alone,
// EINVAL as a segment); `largest` holds the longest datagram the kernel took.
struct UdpTestHooks {
  std::atomic<int> fail_segmented{0};
  std::atomic<size_t> link_mtu{0};
  std::atomic<size_t> largest{0};
  std::atomic<uint64_t> segmented{0};
  std::atomic<uint64_t> fallbacks{0};
  std::function<void(std::span<const uint8_t>, size_t)> on_segmented;
};
UdpTestHooks& udp_hooks_for_testing();

class UdpSocket {
 public:
  // Binds `ep` (port 0: the system picks one). The error text names the address and the
  // system's reason.
  static Result<std::unique_ptr<UdpSocket>> bind(asio::any_io_executor ex,
                                                 const asio::ip::udp::endpoint& ep);
  ~UdpSocket();

  const asio::ip::udp::endpoint& local() const { return local_; }
  const SockAddr& local_addr() const { return local_sa_; }
  bool is_v6() const { return local_.address().is_v6(); }
  asio::posix::stream_descriptor& descriptor() { return desc_; }

  struct Datagram {
    std::span<const uint8_t> data;
    SockAddr from;
  };
  // Receives what is waiting, up to kRecvSlots runs, without blocking, and splits
  // coalesced runs into their datagrams; truncated ones are dropped. Empty when nothing
  // is waiting. `full`, when given, tells whether every slot was filled (more may wait).
  // The spans stay valid until the next call.
  std::vector<Datagram>& receive_batch(bool* full = nullptr);

  enum class SendResult { Sent, Blocked, Failed };
  // Sends `data`, cut into datagrams of `segment` bytes (the last may be shorter), to
  // `to`. Blocked: nothing was sent, wait for writability and retry.
  SendResult send(const SockAddr& to, std::span<const uint8_t> data, size_t segment);

 private:
  UdpSocket(asio::any_io_executor ex, int fd);
  SendResult send_one(const SockAddr& to, std::span<const uint8_t> data, size_t segment);

  asio::posix::stream_descriptor desc_;
  asio::ip::udp::endpoint local_;
  SockAddr local_sa_;
  bool gso_ = true;
  std::vector<uint8_t> rbuf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<SockAddr> froms_;
  std::vector<std::array<char, 64>> ctrls_;
  std::vector<Datagram> out_;
};

}  // namespace kov::quic
