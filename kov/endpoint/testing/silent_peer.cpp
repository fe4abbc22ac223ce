/*
 * Gets its silence from a bound UDP socket that nothing here reads: the port is open, so the
 * kernel sends no refusal that could end a dial early.
 */
#include "kov/endpoint/testing/silent_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace kov::testing {

SilentPeer silent_peer() {
  SilentPeer p{UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), {Identity::generate().public_key(), {}}};
  if (!p.sock.valid()) return p;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into sa.
  if (::bind(p.sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(p.sock.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return p;
  }
  p.addr.addrs.push_back(TransportAddr{TransportAddr::Kind::Ip, fmt::format("127.0.0.1:{}", ntohs(sa.sin_port)), {}});
  return p;
}

}  // namespace kov::testing
