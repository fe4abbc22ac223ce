// The system's one door to QUIC: endpoints whose ids are Ed25519 public keys (the node
// identity's PublicKey), dialing an endpoint address with a protocol name, accepting
// incoming connections, and the endpoint address in its JSON form.
//
// Contract for callers (network host, rendezvous, pairing):
//   - Every asynchronous operation runs on the caller's executor; an Endpoint is a shared
//     handle (copy = endpoint::clone_handle) usable from any task at any time.
//   - Connections are kov::quic::Connection: peer_id() is what the peer proved in the
//     handshake, alpn() the agreed protocol, open_bi()/accept_bi() give BiStream halves
//     (ByteWriter / ByteReader, kov/runtime/bytestream.hpp: write_all, finish, read_exact,
//     read_to_end), closed() waits for the end, close(code, reason) is seen by the peer.
//     Dropping the last handle of a connection closes it.
//   - Transport settings (endpoint::transport_config): keep-alive every 15 s while idle,
//     idle time-out 60 s; a handshake gives up after 15 s, later than the network host's
//     10 s bound on a dial.
//   - Relays, DNS publishing and port mapping cannot be reached from these machines: the
//     RelaySetting is kept and no relay is used; unless skip_address_publish is set, the
//     endpoint's addresses go to the machine-local address book (kov/endpoint/addrbook)
//     until it closes, and connect() to an address without transport addresses looks the
//     id up there; port mapping does nothing. Neither waits on the book beyond a short
//     bound: a stuck directory delays a bind by kPublishWait at most, and a dial by id
//     alone fails after kLookupWait as a dial to an unknown id does.
//   - Errors: EndpointError, "endpoint bind failed: {}" and "connect failed: {}", each
//     with the QUIC error behind it (cause: its text, kind and OS code).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "kov/base/json.hpp"
#include "kov/quic/quic.hpp"
#include "kov/store/identity.hpp"

namespace kov {

// How the endpoint would use relays; kept, never acted on (no relay is reachable).
struct RelaySetting {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  json::Value relay_map;  // Custom only, passed through unchanged

  static RelaySetting default_() { return {}; }
  static RelaySetting custom(json::Value map) { return {Kind::Custom, std::move(map)}; }
  static RelaySetting disabled() { return {Kind::Disabled, {}}; }
};

// The local addresses an endpoint binds.
//   Default:  0.0.0.0:0 and [::]:0 (a machine without IPv6 keeps the IPv4 socket)
//   Loopback: exactly 127.0.0.1:0 and [::1]:0
//   Port(p):  exactly 0.0.0.0:p and [::]:p
struct BindMode {
  enum class Kind { Default, Loopback, Port };
  Kind kind = Kind::Default;
  uint16_t port = 0;

  static BindMode default_() { return {}; }
  static BindMode loopback() { return {Kind::Loopback, 0}; }
  static BindMode fixed_port(uint16_t p) { return {Kind::Port, p}; }
};

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Connect;
  // The QUIC error it wraps, whole: its text is the layer's reason, its kind TimedOut for
  // a handshake time-out or Closed when the peer closed the connection during its
  // handshake (see kov/quic/quic.hpp); kind Other for this layer's own reasons.
  IoError cause;

  // "endpoint bind failed: {}" / "connect failed: {}"
  std::string message() const;
  // The message, with the cause's kind and OS code.
  IoError io_error() const { return IoError{cause.kind, message(), cause.os_code}; }
};

// One transport address of an endpoint address: an IP socket address ("127.0.0.1:4433",
// "[::1]:4433"), a relay URL, or an opaque custom value.
struct TransportAddr {
  enum class Kind { Ip, Relay, Custom };
  Kind kind = Kind::Ip;
  std::string text;   // Ip, Relay
  json::Value custom; // Custom
  std::optional<quic::Addr> ip() const;
  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
};

// An endpoint id and the transport addresses it may be reached at. JSON form:
//   {"id":"<64 lower-case hex digits>","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"..."}]}
struct EndpointAddr {
  PublicKey id;
  std::vector<TransportAddr> addrs;

  bool has_transport() const { return !addrs.empty(); }
  static json::Value json_encode(const EndpointAddr& a);
  static json::Decoded<EndpointAddr> json_decode(const json::Value& v);
  static constexpr std::string_view json_expected = "an endpoint address";
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// A diagnostic rendering: "<id hex> [127.0.0.1:1, [::1]:2]".
std::string to_string(const EndpointAddr& a);

struct BindSettings {
  Identity identity;
  RelaySetting relay;
  bool skip_address_publish = false;
  std::vector<std::string> protocols;  // accepted on incoming connections, in this order
  BindMode mode;
  // Transport settings; endpoint::transport_config() when empty (tests inject shorter
  // time-outs here).
  std::shared_ptr<const quic::TransportConfig> transport;
  // Admission of incoming connections at the end of their handshake (quic::AdmitHook);
  // none admits every one.
  quic::AdmitHook admit{};
  // Told when the receive pool holds a connection's window back (quic::CreditShortHook).
  quic::CreditShortHook credit_short{};
};

// A bound endpoint. Copies share it; the address-book record goes when the last copy
// is dropped or the endpoint is closed.
class Endpoint {
 public:
  Endpoint() = default;
  explicit operator bool() const { return st_ != nullptr; }
  // The QUIC endpoint beneath (a shared handle).
  quic::Endpoint quic() const;
  const RelaySetting& relay() const;

  struct State;

 private:
  friend class EndpointAccess;
  explicit Endpoint(std::shared_ptr<State> s) : st_(std::move(s)) {}
  std::shared_ptr<State> st_;
};

namespace endpoint {

inline constexpr std::string_view kNetProtocol = "kov-core/net/0";

// Keep-alive 15 s, idle time-out 60 s, handshake time-out 15 s; everything else the
// layer's defaults.
std::shared_ptr<const quic::TransportConfig> transport_config();

// How long bind waits for its address-book record: a flushed write of a few hundred bytes
// and a rename in the per-user runtime directory, milliseconds even on a loaded disk. Past
// it the bind goes on (a node's start and every meet step bind) with one diagnostic line,
// and the publish finishes in the background: the record then serves the endpoint until it
// closes, and one written after the close is removed at once.
inline constexpr std::chrono::milliseconds kPublishWait{2000};
// How long a dial by id alone waits for the address book's lookup (a scan of one small
// directory and reads of a few small files). A lookup not done by then finds nothing, and
// the dial fails with "no known address" at once, well inside the network host's 10 s
// bound on a dial and a rendezvous probe's 7 s, instead of holding the dial (and a join's
// typed code) for as long as the disk takes.
inline constexpr std::chrono::milliseconds kLookupWait{2000};

// Binds the endpoint; unless skip_address_publish is set, publishes its local address to
// the address book, waiting for that at most kPublishWait (a failed or late publish
// writes one line and the bind goes on).
asio::awaitable<std::expected<Endpoint, EndpointError>> bind(BindSettings settings);

// Dials `addr` with `protocol`: its IP addresses, or, when it has none, the addresses the
// machine-local address book holds for its id (looked up for at most kLookupWait; none
// found is "connect failed: no known address for endpoint <id hex>"). The addresses are
// tried in their order, each with a head start of up to a second over the next; the first
// connection whose handshake completes is returned (any other that completes is closed).
// Resolves once the handshake is done and the protocol agreed; fails with the last
// attempt's error.
asio::awaitable<std::expected<quic::Connection, EndpointError>> connect(const Endpoint& ep,
                                                                         const EndpointAddr& addr,
                                                                         std::string_view protocol);
// connect() with "kov-core/net/0".
asio::awaitable<std::expected<quic::Connection, EndpointError>> dial_net(const Endpoint& ep,
                                                                          const EndpointAddr& addr);
// The next incoming attempt, or nothing once the endpoint has closed.
asio::awaitable<std::optional<quic::Incoming>> accept(const Endpoint& ep);

// The id and the endpoint's current local addresses (for an unspecified bind, the
// machine's interface addresses with the bound port). Never fails.
EndpointAddr local_addr(const Endpoint& ep);
PublicKey node_public_key(const Endpoint& ep);
std::string node_id_hex(const Endpoint& ep);
// How long a side that is about to close a connection waits for its last frame to be
// acknowledged (await_acked).
inline constexpr std::chrono::milliseconds kLastFrameWait{5000};

// Waits, at most `limit`, until the peer has acknowledged everything written on `send`,
// or the stream or the connection has ended. A close sent right after a last frame goes
// out at once and would otherwise overtake that frame, which the peer then never reads.
// True when everything was acknowledged.
asio::awaitable<bool> await_acked(quic::SendStream& send, std::chrono::milliseconds limit = kLastFrameWait);

// The peer's id and the remote addresses of the connection's open paths.
EndpointAddr remote_addr(const quic::Connection& conn);
Endpoint clone_handle(const Endpoint& ep);
// Closes every connection and the sockets, and withdraws the address-book record.
void close(const Endpoint& ep, uint64_t code, std::string_view reason);

}  // namespace endpoint
}  // namespace kov
