// Endpoints and connections: dialing, the handshake's refusals and time-outs, binding,
// closing, keep-alives and the idle time-out.
#include "kov/quic/quic.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/base/hex.hpp"
#include "kov/quic/udp.hpp"

#include "kov/quic/testing/quic_fixture.hpp"

namespace kov::quic {
namespace {

using asio::awaitable;

// Echoes a stream back: reads it to its end, writes what it read and finishes.
awaitable<void> echo_stream(BiStream st) {
  auto data = co_await st.recv->read_to_end(1 << 30);
  if (!data) co_return;
  if (!co_await st.send->write_all(std::span<const uint8_t>(*data))) co_return;
  co_await st.send->finish();
}

TEST_F(QuicTest, DialsOverBothLoopbacksAndEchoes) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  for (auto addr : b_.local_addrs()) {
    rt_->spawn(serve_streams(b_, rt_->executor(), echo_stream));  // serves one connection
    auto out = run([](Endpoint a, KeyBytes id, Addr to) -> awaitable<std::string> {
      std::vector<Addr> addrs{to};
      auto c = co_await a.connect(id, addrs, "test/1");
      if (!c) co_return "connect: " + c.error().text;
      auto st = co_await c->open_bi();
      if (!st) co_return "open: " + st.error().text;
      co_await st->send->write_all(std::string_view("ping"));
      co_await st->send->finish();
      auto back = co_await st->recv->read_to_end(100);
      if (!back) co_return "read: " + back.error().text;
      c->close(0, "done");
      co_return std::string(back->begin(), back->end());
    }(a_, b_.id(), addr));
    EXPECT_EQ(out, "ping") << addr;
  }
}

TEST_F(QuicTest, PeerIdIsTheProvenKeyAndProtocolIsAgreed) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/0", "test/1"});
  EXPECT_EQ(a_.id(), crypto::ed25519_public_from_secret(secret_of(1)));
  for (auto& addr : a_.local_addrs()) EXPECT_TRUE(addr.address().is_loopback());
  auto r = run([](Endpoint a, Endpoint b) -> awaitable<std::string> {
    auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
    auto inc = co_await b.accept();
    if (!cl || !inc) co_return "dial failed";
    auto sv = co_await inc->accept();
    if (!sv) co_return "accept failed";
    if (sv->peer_id() != a.id() || cl->peer_id() != b.id()) co_return "wrong ids";
    if (cl->paths().empty() || cl->paths()[0].remote != b.local_addrs()[0]) co_return "bad path";
    co_return cl->alpn() + " " + sv->alpn();
  }(a_, b_));
  EXPECT_EQ(r, "test/1 test/1");
}

TEST_F(QuicTest, HandshakeRefusals) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  Endpoint impostor_target = bind(3, {"test/1"});
  struct Case {
    const char* name;
    bool wrong_id;
    std::string alpn;
    std::string dialer_error;
  };
  std::vector<Case> cases = {
      {"wrong id", true, "test/1", "peer key does not match the dialed id"},
      {"protocol not accepted", false, "test/other",
       "aborted by peer: the cryptographic handshake failed: No supported application protocol "
       "could be negotiated"},
  };
  for (auto& k : cases) {
    auto r = run([](Endpoint a, Endpoint b, KeyBytes id, std::string alpn)
                     -> awaitable<std::pair<std::string, std::string>> {
      auto cl = co_await dial(a, id, b.local_addrs()[0], alpn);
      std::string dialer = cl ? "connected" : cl.error().text;
      // The acceptor saw the attempt, and its handshake failed: nothing to register.
      auto inc = co_await b.accept();
      std::string acceptor = "no attempt";
      if (inc) {
        auto sv = co_await inc->accept();
        acceptor = sv ? "registered" : "refused";
      }
      co_return std::pair{dialer, acceptor};
    }(a_, b_, k.wrong_id ? impostor_target.id() : b_.id(), k.alpn));
    EXPECT_EQ(r.first, k.dialer_error) << k.name;
    EXPECT_EQ(r.second, "refused") << k.name;
  }
  impostor_target = Endpoint();
}

// What the admission keeps with a connection is handed to the application once, and only
// as the type it was kept as; a connection nobody takes it from drops it with itself.
TEST_F(QuicTest, WhatTheAdmissionKeptIsTakenOnceOrGoesWithItsConnection) {
  auto marker = std::make_shared<int>(0);  // each kept copy holds one more reference
  a_ = bind(1, {"test/1"});
  {
    EndpointConfig cfg;
    cfg.secret = secret_of(2);
    cfg.alpns = {"test/1"};
    cfg.bind = {loop4()};
    cfg.admit = [marker](const KeyBytes&, std::string_view) {
      AdmitVerdict v;
      v.kept = std::make_unique<KeptValue<std::shared_ptr<int>>>(marker);
      return v;
    };
    auto ep = Endpoint::bind(rt_->executor(), cfg);
    ASSERT_TRUE(ep) << ep.error().text;
    b_ = *ep;
  }
  const long base = marker.use_count();  // with the hook's own copy
  {
    auto [cl, sv] = connected();
    ASSERT_TRUE(cl && sv);
    EXPECT_EQ(marker.use_count(), base + 1);
    EXPECT_EQ(sv.take_kept<std::string>(), std::nullopt) << "kept as another type";
    std::optional<std::shared_ptr<int>> taken = sv.take_kept<std::shared_ptr<int>>();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, marker);
    EXPECT_EQ(sv.take_kept<std::shared_ptr<int>>(), std::nullopt) << "handed over once";
    taken.reset();
    EXPECT_EQ(marker.use_count(), base);
    cl.close(0, "");
  }
  {
    auto [cl, sv] = connected();  // never taken from
    ASSERT_TRUE(cl && sv);
    EXPECT_EQ(marker.use_count(), base + 1);
  }
  stop_sending();
  EXPECT_EQ(marker.use_count(), 1) << "the connection dropped what was kept with it, and the endpoint its hook";
}

TEST_F(QuicTest, SilentPeerFailsTheHandshakeInTime) {
  TransportConfig t;
  t.handshake_timeout = 300ms;
  a_ = bind(1, {"test/1"}, t);
  asio::ip::udp::socket silent(rt_->context(), loop4());  // reads nothing, answers nothing
  auto start = std::chrono::steady_clock::now();
  auto r = run(dial(a_, crypto::ed25519_public_from_secret(secret_of(2)),
                    silent.local_endpoint(), "test/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoKind::TimedOut, "timed out"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(QuicTest, BusyPortFailsToBind) {
  asio::ip::udp::socket holder(rt_->context(), loop4());
  uint16_t port = holder.local_endpoint().port();
  EndpointConfig cfg;
  cfg.secret = secret_of(4);
  cfg.bind = {Addr(asio::ip::make_address("127.0.0.1"), port)};
  auto ep = Endpoint::bind(rt_->executor(), cfg);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().text,
            fmt::format("could not bind 127.0.0.1:{}: Address already in use (os error 98)", port));
}

TEST_F(QuicTest, CloseCodeAndReasonReachThePeer) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto info = run([](Endpoint a, Endpoint b) -> awaitable<CloseInfo> {
    auto cl = co_await dial(a, b.id(), b.local_addrs()[1], "test/1");
    auto inc = co_await b.accept();
    auto sv = co_await inc->accept();
    cl->close(7, "bye now");
    auto local = co_await cl->closed();
    EXPECT_EQ(local.kind, CloseInfo::Kind::LocallyClosed);
    // Operations on a closed connection fail with its reason.
    auto st = co_await cl->open_bi();
    EXPECT_FALSE(st);
    co_return co_await sv->closed();
  }(a_, b_));
  EXPECT_EQ(info.kind, CloseInfo::Kind::PeerClosed);
  EXPECT_EQ(info.code, 7u);
  EXPECT_EQ(info.reason, "bye now");
  EXPECT_EQ(info.text, "closed by peer: bye now (code 7)");
}

// A peer's reason may hold any bytes; the text the layer words from it is UTF-8, the
// reason's malformed bytes written \x{..} and everything else as it was sent, and the
// operations that fail with the close give that text too.
TEST_F(QuicTest, PeerCloseReasonTextIsUtf8) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  struct Case {
    std::string reason;
    std::string text;
  };
  const Case cases[] = {
      {"bye now", "closed by peer: bye now (code 7)"},
      {"\x85", "closed by peer: \\x{85} (code 7)"},
      {"\xc2", "closed by peer: \\x{c2} (code 7)"},
      {"bye\x85PAIRED: x\xe2\x80", "closed by peer: bye\\x{85}PAIRED: x\\x{e2}\\x{80} (code 7)"},
      {"\u00e9t\u00e9 \u2014 fin", "closed by peer: \u00e9t\u00e9 \u2014 fin (code 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [info, op_error] = run([](Endpoint a, Endpoint b, std::string reason) -> awaitable<std::pair<CloseInfo, std::string>> {
      auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
      auto inc = co_await b.accept();
      auto sv = co_await inc->accept();
      sv->close(7, reason);
      CloseInfo seen = co_await cl->closed();
      auto st = co_await cl->open_bi();
      co_return std::pair{seen, st ? std::string("(opened)") : st.error().text};
    }(a_, b_, c.reason));
    EXPECT_EQ(info.kind, CloseInfo::Kind::PeerClosed);
    EXPECT_EQ(info.reason, c.reason);
    EXPECT_EQ(info.text, c.text);
    EXPECT_EQ(op_error, c.text);
  }
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionOpen) {
  TransportConfig t;
  t.idle_timeout = 800ms;
  t.keep_alive = 200ms;
  bind_digest_pair(t);
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(conn->close_info());
  auto data = pattern(1000, 5);
  auto got = run(send_and_digest(*conn, data));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, expected_digest(data));
}

// A UDP relay on 127.0.0.1 between dialers and one endpoint. It can stop relaying, as if the
// endpoint had vanished without a word, and tells when it last passed a datagram to a dialer.
class Relay {
 public:
  explicit Relay(Addr to) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(front_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(front_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr_ = Addr(asio::ip::make_address("127.0.0.1"), ntohs(sa.sin_port));
    auto target = SockAddr::from(to);
    EXPECT_EQ(::connect(back_, target.get(), target.len), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  Addr addr() const { return addr_; }
  void vanish() { dropping_ = true; }
  std::chrono::steady_clock::time_point last_to_dialer() {
    std::lock_guard lk(mu_);
    return last_to_dialer_;
  }

 private:
  void loop() {
    std::vector<uint8_t> buf(65536);
    sockaddr_storage dialer{};
    socklen_t dialer_len = 0;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0 && !dropping_) {
          dialer = from;
          dialer_len = from_len;
          (void)::send(back_, buf.data(), static_cast<size_t>(n), 0);
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0 && !dropping_ && dialer_len > 0) {
          (void)::sendto(front_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&dialer), dialer_len);
          std::lock_guard lk(mu_);
          last_to_dialer_ = std::chrono::steady_clock::now();
        }
      }
    }
  }
  int front_ = -1, back_ = -1;
  Addr addr_;
  std::atomic<bool> stop_{false}, dropping_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_to_dialer_;
  std::thread thread_;
};

// A peer that vanishes is noticed the idle time-out after the last packet that came from
// it, however the keep-alives fall: a keep-alive sent into the silence puts nothing off.
TEST_F(QuicTest, AVanishedPeerIsNoticedAnIdleTimeOutAfterItsLastPacket) {
  TransportConfig t;
  // A keep-alive's round trip has four seconds before the connection would time out, and
  // the bound checked leaves 1.4 s for a busy machine to run the timers late, while a
  // keep-alive sent into the silence that put the time-out off could push it to 8 s.
  t.idle_timeout = 6000ms;
  t.keep_alive = 2000ms;
  bind_digest_pair(t);
  Relay relay(b_.local_addrs()[0]);
  auto conn = run(dial(a_, b_.id(), relay.addr(), "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  std::this_thread::sleep_for(8000ms);  // kept open by keep-alives through the relay
  ASSERT_FALSE(conn->close_info());
  relay.vanish();
  auto info = run(conn->closed(), 15s);
  const auto quiet = std::chrono::steady_clock::now() - relay.last_to_dialer();
  EXPECT_EQ(info.kind, CloseInfo::Kind::TimedOut);
  EXPECT_EQ(info.text, "timed out");
  EXPECT_GE(quiet, 5950ms);
  EXPECT_LT(quiet, 7400ms) << "noticed a keep-alive period late";
}

// What each call on a connection gives once the connection has ended, in the order
// open_bi, accept_bi, and on a stream opened before the end write_all, finish, read_some.
// Each as "<kind>: <text>".
awaitable<std::vector<std::string>> calls_after_the_end(Connection conn, BiStream st) {
  std::vector<std::string> out;
  auto seen = [&out](const auto& r) {
    out.push_back(r ? "succeeded" : fmt::format("{}: {}", io_kind_name(r.error().kind), r.error().text));
  };
  seen(co_await conn.open_bi());
  seen(co_await conn.accept_bi());
  seen(co_await st.send->write_all(std::string_view("late")));
  seen(co_await st.send->finish());
  std::array<uint8_t, 16> buf{};
  seen(co_await st.recv->read_some(buf));
  co_return out;
}

// Every call on an ended connection fails with the end's text, and with a kind that says
// how it ended: TimedOut after the idle time-out, Closed after a close on either side.
TEST_F(QuicTest, CallsOnAnEndedConnectionSayHowItEnded) {
  enum class End { IdleTimeOut, ClosedByPeer, ClosedHere };
  struct Case {
    const char* name;
    End end;
    IoError want;
  };
  const Case cases[] = {
      {"idle time-out", End::IdleTimeOut, {IoKind::TimedOut, "timed out"}},
      {"closed by the peer", End::ClosedByPeer, {IoKind::Closed, "closed by peer: bye (code 7)"}},
      {"closed here", End::ClosedHere, {IoKind::Closed, "closed"}},
  };
  TransportConfig t;
  t.idle_timeout = 1000ms;
  t.keep_alive = 300ms;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    a_ = bind(1, {"test/1"}, t);
    b_ = bind(2, {"test/1"}, t);
    Relay relay(b_.local_addrs()[0]);  // lets the peer vanish without a word
    auto conn = run(dial(a_, b_.id(), relay.addr(), "test/1"));
    ASSERT_TRUE(conn) << conn.error().text;
    auto incoming = run(b_.accept());
    ASSERT_TRUE(incoming);
    auto far = run(incoming->accept());
    ASSERT_TRUE(far) << far.error().text;
    auto st = run(conn->open_bi());
    ASSERT_TRUE(st) << st.error().text;
    switch (k.end) {
      case End::IdleTimeOut: relay.vanish(); break;
      case End::ClosedByPeer: far->close(7, "bye"); break;
      case End::ClosedHere: conn->close(0, ""); break;
    }
    const CloseInfo info = run(conn->closed());
    EXPECT_EQ(info.text, k.want.text);
    const std::string want = fmt::format("{}: {}", io_kind_name(k.want.kind), k.want.text);
    EXPECT_EQ(run(calls_after_the_end(*conn, std::move(*st))), std::vector<std::string>(5, want));
  }
}

// A peer in a process of its own (kov-quic-peer): dialed over both loopbacks, then
// killed, so that it vanishes without a word and only the idle time-out ends things.
class PeerProcess {
 public:
  explicit PeerProcess(uint8_t seed) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string tool = std::string(KOV_TOOLS_DIR) + "/kov-quic-peer";
    std::string s = std::to_string(seed);
    char* argv[] = {tool.data(), s.data(), const_cast<char*>("test/1"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, tool.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    char idhex[65] = {};
    unsigned p4 = 0, p6 = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%64s %u %u", idhex, &p4, &p6), 3) << line;
    id_hex = idhex;
    v4 = Addr(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p4));
    v6 = Addr(asio::ip::make_address("::1"), static_cast<uint16_t>(p6));
  }
  ~PeerProcess() {
    kill_now();
    close(stdin_);
  }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  std::string id_hex;
  Addr v4, v6;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST_F(QuicTest, PeerInAnotherProcessThenVanishes) {
  TransportConfig t;
  t.idle_timeout = 1000ms;
  a_ = bind(1, {"test/1"}, t);
  PeerProcess peer(9);
  EXPECT_EQ(peer.id_hex, hex::encode(crypto::ed25519_public_from_secret(secret_of(9))));
  KeyBytes id = crypto::ed25519_public_from_secret(secret_of(9));
  Connection last;
  for (auto addr : {peer.v4, peer.v6}) {
    auto out = run([](Endpoint a, KeyBytes id, Addr to) -> awaitable<std::pair<std::string, Connection>> {
      auto c = co_await dial(a, id, to, "test/1");
      if (!c) co_return std::pair{"connect: " + c.error().text, Connection()};
      auto st = co_await c->open_bi();
      co_await st->send->write_all(std::string_view("over there"));
      co_await st->send->finish();
      auto back = co_await st->recv->read_to_end(100);
      if (!back) co_return std::pair{"read: " + back.error().text, Connection()};
      co_return std::pair{std::string(back->begin(), back->end()), *c};
    }(a_, id, addr));
    EXPECT_EQ(out.first, "over there") << addr;
    last = out.second;
  }
  ASSERT_TRUE(last);
  peer.kill_now();
  auto start = std::chrono::steady_clock::now();
  auto info = run(last.closed(), 10s);
  EXPECT_EQ(info.kind, CloseInfo::Kind::TimedOut);
  EXPECT_EQ(info.text, "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kov::quic
