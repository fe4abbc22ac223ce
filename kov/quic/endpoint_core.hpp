// The engine behind one Endpoint: its UDP sockets, its connection-id map, every ngtcp2
// connection made through it, and the flushing and pacing of what they send.
//
// Lock rule: one mutex, `mu`, guards the whole engine: the members marked below, every
// ConnCore and StreamCore of the endpoint, and every ngtcp2 connection. Socket readiness
// and connection timers are asio handlers that take it; user operations take it and wait on
// WaitQueues, which release it. ngtcp2 calls back inside ngtcp2 calls, so always with `mu`
// held; the callbacks only change state and wake waiters (wakings are deferred, never run
// inline: see WaitQueue in kov/runtime/runtime.hpp). The BlockPool and a SendQueue's
// staging have locks of their own, taken under `mu`, never the other way round.
//
// Ownership: the endpoint owns its sockets and every connection in `conns` (and the
// connection-id map's references); a connection leaves both when it is freed. Handlers
// hold the core by shared_ptr, so it lives while any handler is on its way.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/quic/block_pool.hpp"
#include "kov/quic/recv_credit.hpp"
#include "kov/quic/quic.hpp"
#include "kov/quic/tls.hpp"
#include "kov/quic/udp.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::quic {

// The length of the connection ids this endpoint issues.
inline constexpr size_t kCidLen = 18;

// Tests only: while above zero, a close finds pacing holding its connection's last bytes
// back for this long (nanoseconds): the connection writes nothing until then.
inline std::atomic<uint64_t> close_pacing_for_testing{0};

// ngtcp2's timestamps: nanoseconds of the steady clock.
inline uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
inline uint64_t ns_of(std::chrono::milliseconds ms) { return static_cast<uint64_t>(ms.count()) * 1000000ull; }

// A connection id as a key of the endpoint's map.
inline std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

struct ConnCore;
struct StreamCore;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  // Taken by every operation on the endpoint, its connections and streams (see above).
  Mutex mu;

  // Frees what connections still hold when the endpoint goes before they ended (an Ending
  // connection whose timer never ran, the runtime having gone).
  ~EndpointCore();

  // Set before the endpoint is shared, then only read.
  asio::any_io_executor ex;
  EndpointConfig cfg;
  KeyBytes id{};
  std::shared_ptr<TlsCredentials> cred;
  std::array<uint8_t, 32> reset_secret{};
  // Fixed once bound; each socket is used only with `mu` held.
  std::vector<std::unique_ptr<UdpSocket>> socks;

  struct Pending {
    std::vector<uint8_t> data;
    SockAddr to;
    size_t segment = 0;
  };
  std::map<UdpSocket*, Pending> blocked KOV_GUARDED_BY(mu);  // sockets waiting for room to send
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid KOV_GUARDED_BY(mu);
  std::set<std::shared_ptr<ConnCore>> conns KOV_GUARDED_BY(mu);
  std::deque<std::shared_ptr<ConnCore>> incoming KOV_GUARDED_BY(mu);  // handshakes not yet accepted
  WaitQueue accept_waiters KOV_GUARDED_BY(mu);
  bool closed KOV_GUARDED_BY(mu) = false;
  std::vector<uint8_t> sendbuf KOV_GUARDED_BY(mu) = std::vector<uint8_t>(kSegmentedSendMax + kMaxDatagram);
  BlockPool blocks;  // for every stream of the endpoint; locks itself
  // The receive credit the connections hold above their base windows, together, and each
  // peer's part of it (an entry while a connection of the peer charges it).
  RecvPool rx_pool KOV_GUARDED_BY(mu);
  std::map<KeyBytes, PeerShare> rx_shares KOV_GUARDED_BY(mu);
  uint64_t rx_peer_peak KOV_GUARDED_BY(mu) = 0;
  uint64_t credit_short_at KOV_GUARDED_BY(mu) = 0;  // when credit_short was last asked

  // The connection's credit counts towards its peer's share from now on (once its key is
  // known); the share goes when its last connection does.
  void attach_share(ConnCore& c) KOV_REQUIRES(mu);
  void detach_share(ConnCore& c) KOV_REQUIRES(mu);
  // The connection's window is held back for want of room in the pool: asks the owner
  // (cfg.credit_short), at most once per kCreditShortEvery.
  void credit_short(ConnCore& c) KOV_REQUIRES(mu);

  // --- Sockets, flushing and pacing

  void start_read(UdpSocket* s) KOV_REQUIRES(mu);
  void on_readable(UdpSocket* s) KOV_REQUIRES(mu);
  void start_write_wait(UdpSocket* s) KOV_REQUIRES(mu);
  void read_packet(const std::shared_ptr<ConnCore>& c, UdpSocket* s, const SockAddr& from,
                   std::span<const uint8_t> pkt) KOV_REQUIRES(mu);
  // Writes and sends what the connection has to send, in segmented sends, up to
  // kFlushRounds of them before others get their turn (then it asks for another flush),
  // and arms its timer.
  void flush(const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);
  // Runs flush(c) soon, once however often it is asked for before then. `defer`: on one
  // of the runtime's threads, on the calling thread once its task yields.
  void schedule_flush(const std::shared_ptr<ConnCore>& c, bool defer = false) KOV_REQUIRES(mu);
  // One packet of the connection, filled from the streams in its line to send, in turn.
  ngtcp2_ssize write_packet(ConnCore& c, ngtcp2_path* path, uint8_t* buf, size_t len, uint64_t ts)
      KOV_REQUIRES(mu);
  // Streams whose sending side the peer has stopped (STOP_SENDING) take no more writes.
  void find_stopped_streams(ConnCore& c) KOV_REQUIRES(mu);
  void stopped_by_peer(ConnCore& c, StreamCore& s) KOV_REQUIRES(mu);
  // Arms the connection's timer for `expiry`, or for ngtcp2's expiry when 0.
  void arm_timer(const std::shared_ptr<ConnCore>& c, uint64_t expiry = 0) KOV_REQUIRES(mu);
  // When an established connection times out for having received nothing.
  uint64_t idle_deadline(ConnCore& c) const KOV_REQUIRES(mu);
  void on_timer(const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);

  // --- A connection's life: made, closed, freed

  std::shared_ptr<ConnCore> find_conn(ConnCore* c) KOV_REQUIRES(mu);
  void map_cid(const std::string& k, const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);
  // A server connection for an Initial packet of an unknown id; nothing when it is refused.
  std::shared_ptr<ConnCore> accept_initial(UdpSocket* s, const SockAddr& from,
                                           std::span<const uint8_t> pkt) KOV_REQUIRES(mu);
  Result<std::shared_ptr<ConnCore>> start_client(const Addr& to, const KeyBytes& peer,
                                                 const std::string& alpn) KOV_REQUIRES(mu);
  Status init_conn(ConnCore& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                   const ngtcp2_path& path, uint32_t version, const ngtcp2_cid* odcid)
      KOV_REQUIRES(mu);
  void fail(const std::shared_ptr<ConnCore>& c, int liberr) KOV_REQUIRES(mu);
  // Closes with an application code. Bytes and ends written before it that the peer has
  // not acknowledged yet go out ahead of the close: the connection is then Ending until
  // the peer has acknowledged them or a bound has passed, and its own timer or the packets
  // it receives send the close (end_when_sent); nothing waits with `mu` held.
  void close_conn(const std::shared_ptr<ConnCore>& c, uint64_t code, std::string_view reason)
      KOV_REQUIRES(mu);
  // An Ending connection: sends its close once the peer has acknowledged everything its
  // streams hold, or at its bound (resetting the streams not delivered whole first), or
  // else arms its timer for what ngtcp2 has to do next (pacing, loss recovery).
  void end_when_sent(const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);
  // Resets the sending side of every stream of `c` that has not delivered what it holds.
  void reset_undelivered(ConnCore& c) KOV_REQUIRES(mu);
  // Whether any connection is Ending (the endpoint's sockets then still read and send).
  bool any_ending() const KOV_REQUIRES(mu);
  // Once the endpoint is closed and no connection is Ending any more: closes the sockets.
  void close_sockets_when_done() KOV_REQUIRES(mu);
  // send_close for this side's own close with an application `code` and `reason`.
  void send_app_close(const std::shared_ptr<ConnCore>& c, uint64_t code, std::string_view reason)
      KOV_REQUIRES(mu);
  void send_close(const std::shared_ptr<ConnCore>& c, const ngtcp2_ccerr& ccerr, CloseInfo info)
      KOV_REQUIRES(mu);
  void enter_draining(const std::shared_ptr<ConnCore>& c) KOV_REQUIRES(mu);
  void free_conn(const std::shared_ptr<ConnCore>& c, std::optional<CloseInfo> info) KOV_REQUIRES(mu);
  void close_all(uint64_t code, std::string_view reason) KOV_REQUIRES(mu);
};

}  // namespace kov::quic
