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

#include <algorithm>
#include <map>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "kov/base/hex.hpp"

#include "kov/base/crypto.hpp"
#include "kov/quic/udp.hpp"
#include "kov/runtime/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace kov::quic {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

std::array<uint8_t, 32> secret_of(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return s;
}

Addr loop4() { return Addr(asio::ip::make_address("127.0.0.1"), 0); }
Addr loop6() { return Addr(asio::ip::make_address("::1"), 0); }

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::start(2, "kov-test");
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
  }
  void TearDown() override {
    a_ = Endpoint();
    b_ = Endpoint();
    rt_.reset();
  }
  Endpoint bind(uint8_t seed, std::vector<std::string> alpns, TransportConfig t = {}) {
    EndpointConfig cfg;
    cfg.secret = secret_of(seed);
    cfg.alpns = std::move(alpns);
    cfg.bind = {loop4(), loop6()};
    cfg.transport = t;
    auto ep = Endpoint::bind(rt_->executor(), cfg);
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().text);
    return ep ? *ep : Endpoint();
  }
  // a_'s connection to b_, and b_'s end of it (empty handles when that failed).
  std::pair<Connection, Connection> connected();
  // a_ and b_ with transport `t`, b_ answering every stream of one connection with its digest.
  void bind_digest_pair(TransportConfig t);
  template <class T>
  T run(awaitable<T> a, std::chrono::milliseconds bound = 10s) {
    auto r = rt_->block_on(std::move(a), bound);
    if (!r) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return std::move(*r);
  }
  std::unique_ptr<Runtime> rt_;
  Endpoint a_, b_;
};

// The acceptor's side of one connection: echoes every stream back, then waits for close.
awaitable<void> echo_server(Endpoint ep) {
  auto inc = co_await ep.accept();
  if (!inc) co_return;
  auto conn = co_await inc->accept();
  if (!conn) co_return;
  for (;;) {
    auto st = co_await conn->accept_bi();
    if (!st) co_return;
    auto data = co_await st->recv->read_to_end(1 << 30);
    if (!data) co_return;
    if (!co_await st->send->write_all(std::span<const uint8_t>(*data))) co_return;
    co_await st->send->finish();
  }
}

TEST_F(QuicTest, DialsOverBothLoopbacksAndEchoes) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  for (auto addr : b_.local_addrs()) {
    rt_->spawn(echo_server(b_));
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

// Reads each stream to its end and answers with the SHA-256 of what it read and its
// length (8 bytes, big-endian), so that large transfers are checked without echoing.
// Reads are as long as `sizes` says, one after another, round and round.
awaitable<void> digest_stream(BiStream st, std::vector<size_t> sizes) {
  crypto::Sha256 h;
  uint64_t total = 0;
  std::vector<uint8_t> buf(*std::max_element(sizes.begin(), sizes.end()));
  for (size_t i = 0;; ++i) {
    auto n = co_await st.recv->read_some(std::span(buf.data(), sizes[i % sizes.size()]));
    if (!n) co_return;
    if (*n == 0) break;
    h.update(std::span(buf.data(), *n));
    total += *n;
  }
  auto d = h.finish();
  std::vector<uint8_t> out(d.begin(), d.end());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(total >> (8 * i)));
  if (co_await st.send->write_all(std::span<const uint8_t>(out))) co_await st.send->finish();
}

// The acceptor's side of one connection: each stream the peer opens goes to `handle`, on a
// task of its own.
awaitable<void> serve_streams(Endpoint ep, asio::any_io_executor ex, std::function<awaitable<void>(BiStream)> handle) {
  auto inc = co_await ep.accept();
  if (!inc) co_return;
  auto conn = co_await inc->accept();
  if (!conn) co_return;
  for (;;) {
    auto st = co_await conn->accept_bi();
    if (!st) co_return;
    asio::co_spawn(ex, handle(std::move(*st)), asio::detached);
  }
}

awaitable<void> digest_server(Endpoint ep, asio::any_io_executor ex, std::vector<size_t> sizes = {65536}) {
  return serve_streams(std::move(ep), ex, [sizes](BiStream st) { return digest_stream(std::move(st), sizes); });
}

void QuicTest::bind_digest_pair(TransportConfig t) {
  a_ = bind(1, {"test/1"}, t);
  b_ = bind(2, {"test/1"}, t);
  rt_->spawn(digest_server(b_, rt_->executor()));
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

std::vector<uint8_t> expected_digest(std::span<const uint8_t> data, uint64_t repeat = 1) {
  crypto::Sha256 h;
  for (uint64_t i = 0; i < repeat; ++i) h.update(data);
  auto d = h.finish();
  std::vector<uint8_t> out(d.begin(), d.end());
  uint64_t total = data.size() * repeat;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(total >> (8 * i)));
  return out;
}

// Sends `data` (`repeat` times) on a new stream and returns the peer's digest answer.
awaitable<Result<std::vector<uint8_t>>> send_and_digest(Connection c, std::span<const uint8_t> data,
                                                        uint64_t repeat = 1) {
  auto st = co_await c.open_bi();
  if (!st) co_return std::unexpected(st.error());
  for (uint64_t i = 0; i < repeat; ++i) {
    if (auto w = co_await st->send->write_all(data); !w) co_return std::unexpected(w.error());
  }
  if (auto f = co_await st->send->finish(); !f) co_return std::unexpected(f.error());
  co_return co_await st->recv->read_to_end(100);
}

awaitable<Result<Connection>> dial(Endpoint a, KeyBytes id, Addr to, std::string alpn) {
  std::vector<Addr> addrs{to};
  co_return co_await a.connect(id, addrs, alpn);
}

std::pair<Connection, Connection> QuicTest::connected() {
  auto cl = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  EXPECT_TRUE(cl) << (cl ? "" : cl.error().text);
  auto inc = run(b_.accept());
  EXPECT_TRUE(inc);
  if (!cl || !inc) return {};
  auto sv = run(inc->accept());
  EXPECT_TRUE(sv) << (sv ? "" : sv.error().text);
  return {*cl, sv ? *sv : Connection()};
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

TEST_F(QuicTest, SilentPeerFailsTheHandshakeInTime) {
  TransportConfig t;
  t.handshake_timeout = 300ms;
  a_ = bind(1, {"test/1"}, t);
  asio::ip::udp::socket silent(rt_->context(), loop4());  // reads nothing, answers nothing
  auto start = std::chrono::steady_clock::now();
  auto r = run(dial(a_, crypto::ed25519_public_from_secret(secret_of(2)),
                    silent.local_endpoint(), "test/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timed out");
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

TEST_F(QuicTest, SequentialConcurrentAndLargeStreams) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor()));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;

  // 150 streams one after the other: more than the peer's initial stream credit.
  auto seq = run([](Connection c) -> awaitable<int> {
    for (int i = 0; i < 150; ++i) {
      auto data = pattern(100 + i, i);
      auto got = co_await send_and_digest(c, data);
      if (!got || *got != expected_digest(data)) co_return i;
    }
    co_return 150;
  }(*conn));
  EXPECT_EQ(seq, 150);

  // 10 at once.
  auto conc = run([](Connection c) -> awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::vector<uint8_t>> datas;
    for (int i = 0; i < 10; ++i) datas.push_back(pattern(200000 + i * 1000, 1000 + i));
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> ok{0}, done{0};
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(
          ex,
          [](Connection c, std::vector<uint8_t>& d, std::atomic<int>& ok,
             std::atomic<int>& done) -> awaitable<void> {
            auto got = co_await send_and_digest(c, d);
            if (got && *got == expected_digest(d)) ++ok;
            ++done;
          }(c, datas[i], ok, done),
          asio::detached);
    }
    asio::steady_timer t(ex);
    while (done < 10) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return ok.load();
  }(*conn), 20s);
  EXPECT_EQ(conc, 10);

  // 64 MiB in 1 MiB writes, its end marked by FIN.
  auto block = pattern(1 << 20, 77);
  auto big = run(send_and_digest(*conn, block, 64), 60s);
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(*big, expected_digest(block, 64));
}

// A reader copies what it takes while the engine keeps receiving behind it: reads of any
// length, from one byte to several receive blocks, see the stream whole and in order.
TEST_F(QuicTest, ReadsOfAnyLengthSeeTheStreamWholeAndInOrder) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor(), {1, 7, 65535, 65536, 65537, 300000, 3, 131072}));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  auto data = pattern((3 << 20) + 5, 42);
  auto got = run(send_and_digest(*conn, data, 4), 60s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, expected_digest(data, 4));
}

// Runs `a` to its end on the calling thread, on an execution context of its own, for at
// most `bound`, as the network host runs a client's send: what it waits for resumes it on
// this context from whichever thread wakes it. Nothing when the bound passed first.
template <class T>
std::optional<T> on_this_thread(awaitable<T> a, std::chrono::milliseconds bound = 20s) {
  asio::io_context ctx(1);
  std::optional<T> out;
  asio::co_spawn(ctx, [](std::optional<T>* out, awaitable<T> a) -> awaitable<void> {
    out->emplace(co_await std::move(a));
  }(&out, std::move(a)), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!out && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(10ms);
  return out;
}

// Writers on threads of their own (not the runtime's): several at once on streams of one
// connection, each far more than the send buffer in writes of mixed lengths, so that the
// send blocks go round the pool many times; every stream arrives whole and in order.
TEST_F(QuicTest, WritesFromOtherThreadsArriveWholeAndInOrder) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor()));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  constexpr int kWriters = 3;
  const std::vector<size_t> sizes{65536, 1, 300000, 65535, 4 << 20, 777, 65537, 2 << 20};
  std::vector<std::vector<uint8_t>> sent(kWriters);
  std::vector<std::optional<Result<std::vector<uint8_t>>>> answers(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto st = on_this_thread(conn->open_bi());
      if (!st || !*st) return;
      BiStream bi = std::move(**st);
      for (size_t i = 0; sent[w].size() < (24u << 20); ++i) {
        auto piece = pattern(sizes[(i + w) % sizes.size()], static_cast<uint32_t>(w * 1000 + i));
        auto ok = on_this_thread(bi.send->write_all(std::span<const uint8_t>(piece)));
        if (!ok || !*ok) return;
        sent[w].insert(sent[w].end(), piece.begin(), piece.end());
      }
      if (auto f = on_this_thread(bi.send->finish()); !f || !*f) return;
      answers[w] = on_this_thread(bi.recv->read_to_end(100), 60s);
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(answers[w].has_value());
    ASSERT_TRUE(*answers[w]) << answers[w]->error().text;
    EXPECT_EQ(**answers[w], expected_digest(sent[w]));
  }
}

// A writer on another thread does not wait for the engine, which holds the endpoint while
// it encrypts and sends: here it is held inside a send of the stream's earlier bytes until
// the write has returned (or 3 s have passed). The bytes still arrive whole and in order.
TEST_F(QuicTest, AWriteDoesNotWaitForTheEngineToFinishSending) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor()));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  auto st = run(conn->open_bi());
  ASSERT_TRUE(st) << st.error().text;

  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, holding = false, written = false, overlapped = false;
  auto& hooks = udp_hooks_for_testing();
  hooks.on_segmented = [&](std::span<const uint8_t>, size_t) {
    std::unique_lock lk(mu);
    if (!std::exchange(armed, false)) return;
    holding = true;
    cv.notify_all();
    overlapped = cv.wait_for(lk, 3s, [&] { return written; });
  };
  const auto first = pattern(1 << 20, 5), second = pattern(65536, 6);
  {
    std::lock_guard lk(mu);
    armed = true;
  }
  auto w1 = on_this_thread(st->send->write_all(std::span<const uint8_t>(first)));
  ASSERT_TRUE(w1 && *w1);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return holding; })) << "no segmented send";
  }
  auto w2 = on_this_thread(st->send->write_all(std::span<const uint8_t>(second)));
  {
    std::lock_guard lk(mu);
    written = true;
    cv.notify_all();
  }
  ASSERT_TRUE(w2 && *w2);
  auto f = on_this_thread(st->send->finish());
  ASSERT_TRUE(f && *f);
  auto got = run(st->recv->read_to_end(100), 20s);
  hooks.on_segmented = nullptr;
  EXPECT_TRUE(overlapped) << "the write waited for the engine";
  ASSERT_TRUE(got) << got.error().text;
  std::vector<uint8_t> all(first);
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(*got, expected_digest(all));
}

// A write from another thread on a stream that no longer takes writes fails as it always
// has, with the reason.
TEST_F(QuicTest, WritesThatCannotGoOutFailWithTheReason) {
  enum class End { Finished, Reset, Closed };
  const struct {
    End how;
    IoKind kind;
    std::string_view text;
  } cases[] = {
      {End::Finished, IoKind::Other, "write after finish"},
      {End::Reset, IoKind::Closed, "stream reset"},
      {End::Closed, IoKind::Closed, "closed"},
  };
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto [cl, sv] = connected();
  ASSERT_TRUE(cl && sv);
  const auto data = pattern(200000, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto st = run(cl.open_bi());
    ASSERT_TRUE(st) << st.error().text;
    auto ok = on_this_thread(st->send->write_all(std::span<const uint8_t>(data)));
    ASSERT_TRUE(ok && *ok);
    auto peer = run(sv.accept_bi());
    ASSERT_TRUE(peer) << peer.error().text;
    switch (c.how) {
      case End::Finished: ASSERT_TRUE(run(st->send->finish())); break;
      case End::Reset: st->send->reset(0); break;
      case End::Closed: cl.close(0, ""); break;
    }
    // A failure may take a moment to show: write until the writes fail.
    std::optional<Status> failed;
    for (int i = 0; i < 500 && !failed; ++i) {
      auto w = on_this_thread(st->send->write_all(std::span<const uint8_t>(data)));
      ASSERT_TRUE(w.has_value());
      if (!*w) failed = *w;
      else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(failed.has_value()) << "writes never failed";
    EXPECT_EQ(failed->error().kind, c.kind);
    EXPECT_EQ(failed->error().text, c.text);
  }
}

// Bulk data goes out in segmented sends and arrives in coalesced runs; a kernel that
// refuses segmentation part way through is given the same packets one by one, and the
// stream still arrives whole and in order.
TEST_F(QuicTest, SegmentedSendsCarryStreamsWholeAndFallBackWhenRefused) {
  auto& hooks = udp_hooks_for_testing();
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor()));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  auto block = pattern(1 << 20, 91);

  const uint64_t before = hooks.segmented.load();
  auto first = run(send_and_digest(*conn, block, 16), 60s);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, expected_digest(block, 16));
  EXPECT_GT(hooks.segmented.load(), before);
  EXPECT_EQ(hooks.fallbacks.load(), 0u);

  hooks.fail_segmented = 1;
  auto second = run(send_and_digest(*conn, block, 16), 60s);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, expected_digest(block, 16));
  EXPECT_EQ(hooks.fail_segmented.load(), 0);
  EXPECT_EQ(hooks.fallbacks.load(), 1u);
}

// Every datagram of a segmented send starts a packet of the connection (the kernel cuts
// the send at each multiple of the segment size), also while the packet size grows as
// the path's MTU is discovered at the start of a connection.
TEST_F(QuicTest, SegmentedSendsCutOnlyAtPacketStarts) {
  constexpr size_t kCid = 18;  // the connection id length this layer issues
  auto& hooks = udp_hooks_for_testing();
  std::mutex mu;
  size_t sends = 0, bad = 0;
  hooks.on_segmented = [&](std::span<const uint8_t> data, size_t segment) {
    // A packet starts with a short header (fixed bit set, then the connection id) or a
    // long one (version 1, then the id's length and the id); all carry one connection id.
    auto id_at = [&](size_t off) -> std::optional<std::span<const uint8_t>> {
      if (data.size() - off < 6 + kCid) return std::nullopt;
      const uint8_t b = data[off];
      if ((b & 0xc0) == 0x40) return data.subspan(off + 1, kCid);
      if ((b & 0xc0) == 0xc0 && data[off + 1] == 0 && data[off + 2] == 0 && data[off + 3] == 0 &&
          data[off + 4] == 1 && data[off + 5] == kCid) {
        return data.subspan(off + 6, kCid);
      }
      return std::nullopt;
    };
    std::lock_guard lk(mu);
    ++sends;
    auto first = id_at(0);
    for (size_t off = 0; off < data.size(); off += segment) {
      auto id = id_at(off);
      if (data.size() - off < 6 + kCid) break;  // too short a tail to tell
      if (!first || !id || !std::equal(id->begin(), id->end(), first->begin())) ++bad;
    }
  };
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto block = pattern(256 << 10, 5);
  for (int i = 0; i < 3; ++i) {  // a few connections, each discovering its path anew
    rt_->spawn(digest_server(b_, rt_->executor()));  // serves one connection
    auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
    ASSERT_TRUE(conn) << conn.error().text;
    auto got = run(send_and_digest(*conn, block, 8), 60s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, expected_digest(block, 8));
    conn->close(0, "");
  }
  a_.close(0, "");
  b_.close(0, "");
  a_ = Endpoint();  // the endpoints go before the runtime they run on
  b_ = Endpoint();
  rt_.reset();  // nothing sends any more
  hooks.on_segmented = nullptr;
  EXPECT_GT(sends, 0u);
  EXPECT_EQ(bad, 0u);
}

// A connection grows its datagrams by probes of the path: on loopback up to the largest
// this layer sends; on a path of an ordinary 1500-byte link the larger probes are refused,
// the connection settles at that link's size, nothing it sends is lost for good and no
// socket gives segmentation up (a probe never rides in a segmented send).
TEST_F(QuicTest, DatagramsGrowToWhatThePathCarries) {
  auto& hooks = udp_hooks_for_testing();
  struct Case {
    size_t addr;      // index into the endpoint's addresses: 0 IPv4, 1 IPv6
    size_t link_mtu;  // 0: the loopback device as it is
    size_t largest;
  };
  for (const Case& k : {Case{0, 0, kMaxDatagram}, Case{1, 0, kMaxDatagram}, Case{0, 1500 - 28, 1452}}) {
    SCOPED_TRACE(fmt::format("address {}, link {}", k.addr, k.link_mtu));
    hooks.link_mtu = k.link_mtu;
    hooks.largest = 0;
    const uint64_t fallbacks = hooks.fallbacks.load();
    a_ = bind(1, {"test/1"});
    b_ = bind(2, {"test/1"});
    rt_->spawn(digest_server(b_, rt_->executor()));
    auto conn = run(dial(a_, b_.id(), b_.local_addrs()[k.addr], "test/1"));
    ASSERT_TRUE(conn) << conn.error().text;
    auto block = pattern(1 << 20, 23);
    auto got = run(send_and_digest(*conn, block, 32), 60s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, expected_digest(block, 32));
    EXPECT_EQ(hooks.largest.load(), k.largest);
    EXPECT_EQ(hooks.fallbacks.load(), fallbacks);
    conn->close(0, "");
    a_.close(0, "");
    b_.close(0, "");
  }
  hooks.link_mtu = 0;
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

// acked() resolves once the peer holds every byte written, read or not, and fails with
// the connection's reason when the connection ends first.
// The client writes "last words" on a stream and closes the connection; the server accepts
// the stream and reads them. With `after_end` the stream is ended and acknowledged before
// the close, and the server accepts it only once the connection has ended and its closing
// period (three PTOs on loopback) is well over; it then reads the end after the words.
awaitable<std::string> last_words(Endpoint a, Endpoint b, bool after_end) {
  auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
  auto inc = co_await b.accept();
  auto sv = co_await inc->accept();
  auto st = co_await cl->open_bi();
  if (!st) co_return "open failed";
  if (!co_await st->send->write_all(std::string_view("last words"))) co_return "write failed";
  if (after_end) {
    co_await st->send->finish();
    if (!co_await st->send->acked()) co_return "not acknowledged";
  }
  cl->close(3, "done");
  if (after_end) {
    co_await sv->closed();
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(500ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  auto in = co_await sv->accept_bi();
  if (!in) co_return "accept failed: " + in.error().text;
  std::string text(10, '\0');
  auto r = co_await in->recv->read_exact(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!r) co_return "read failed: " + r.error().text;
  if (after_end) {
    uint8_t more = 0;
    auto end = co_await in->recv->read_some(std::span(&more, 1));
    if (!end || *end != 0) co_return "no end after the bytes";
    if (co_await sv->accept_bi()) co_return "a second stream";
  }
  co_return text;
}

// Bytes written just before a close, with no wait between, reach the peer ahead of the
// close.
TEST_F(QuicTest, BytesWrittenRightBeforeACloseGoAheadOfIt) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  EXPECT_EQ(run(last_words(a_, b_, false)), "last words");
}

// A stream the peer opened, wrote and ended before it closed the connection can still be
// accepted and read once the connection has ended.
TEST_F(QuicTest, AStreamReceivedBeforeThePeersCloseIsAcceptedAfterTheConnectionEnded) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  EXPECT_EQ(run(last_words(a_, b_, true)), "last words");
}

TEST_F(QuicTest, AckedWaitsUntilThePeerHoldsTheBytes) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto got = run([](Endpoint a, Endpoint b) -> awaitable<std::pair<Status, Status>> {
    auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
    auto inc = co_await b.accept();
    auto sv = co_await inc->accept();  // held, never read
    auto st = co_await cl->open_bi();
    const auto data = pattern(200000, 3);
    co_await st->send->write_all(std::span<const uint8_t>(data));
    co_await st->send->finish();
    Status held = co_await st->send->acked();
    // Written, then the connection closed at once: never acknowledged.
    auto late = co_await cl->open_bi();
    co_await late->send->write_all(std::string_view("late"));
    cl->close(0, "");
    Status lost = co_await late->send->acked();
    co_return std::pair{held, lost};
  }(a_, b_));
  EXPECT_TRUE(got.first) << got.first.error().text;
  ASSERT_FALSE(got.second);
  EXPECT_EQ(got.second.error().text, "closed");
}

// A send handle may outlive its stream (the network host keeps every stream's for the
// host's life). Bytes the peer never acknowledged must not stay with it once nothing can
// send them: a peer that stops reading and then drops the stream, or closes or loses the
// connection, would otherwise pin up to a send buffer per stream.
TEST_F(QuicTest, AnEndedStreamHoldsNoUnsentBytes) {
  enum class End { PeerDropsStream, PeerClosesConnection, LocalClose };
  for (End how : {End::PeerDropsStream, End::PeerClosesConnection, End::LocalClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    TransportConfig small;
    small.stream_window = 64 * 1024;  // the peer takes little before it must read
    a_ = bind(1, {"test/1"});
    b_ = bind(2, {"test/1"}, small);
    auto held = run([](Endpoint a, Endpoint b, End how) -> awaitable<std::pair<size_t, size_t>> {
      auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
      auto inc = co_await b.accept();
      auto sv = co_await inc->accept();
      auto st = co_await cl->open_bi();
      const auto data = pattern(1 << 20, 9);
      if (!co_await st->send->write_all(std::span<const uint8_t>(data))) co_return std::pair{size_t{0}, size_t{0}};
      auto in = co_await sv->accept_bi();  // accepted, never read
      const size_t before = st->send->held_bytes();
      switch (how) {
        case End::PeerDropsStream: in = Result<BiStream>(BiStream{}); break;
        case End::PeerClosesConnection: sv->close(0, "gone"); break;
        case End::LocalClose: cl->close(0, "gone"); break;
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 250 && st->send->held_bytes() > 0; ++i) {
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return std::pair{before, st->send->held_bytes()};
    }(a_, b_, how), 20s);
    EXPECT_GT(held.first, 0u);  // the peer's window held most of it back
    EXPECT_EQ(held.second, 0u);
    a_.close(0, "");
    b_.close(0, "");
  }
}

// Every stream the peer opens, read to its end: what arrived, by stream id, for a test to
// look at. A stream that fails before its end is kept as an error.
struct Arrivals {
  std::mutex mu;
  std::map<int64_t, Result<std::vector<uint8_t>>> got;
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

awaitable<void> collect_stream(BiStream st, std::shared_ptr<Arrivals> out) {
  auto data = co_await st.recv->read_to_end(64 << 20);
  std::lock_guard lk(out->mu);
  out->got.emplace(st.recv->id(), std::move(data));
}

// Dropping a stream's receive half stops only this side's reading: what was written before
// and after, and the end, still reach the peer. Also when the whole stream is dropped
// right after its end (the receive half goes first), before anything was sent.
TEST_F(QuicTest, DroppingTheReceiveHalfLeavesTheSendingAsItIs) {
  enum class Drop { ReceiveHalfThenWriteMore, WholeStreamAfterTheEnd };
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto arrivals = std::make_shared<Arrivals>();
  rt_->spawn(serve_streams(b_, rt_->executor(),
                           [arrivals](BiStream st) { return collect_stream(std::move(st), arrivals); }));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  constexpr int kStreams = 40;
  auto sent = run([](Connection c) -> awaitable<Result<std::map<int64_t, std::vector<uint8_t>>>> {
    std::map<int64_t, std::vector<uint8_t>> sent;
    for (int i = 0; i < kStreams; ++i) {
      const Drop how = i % 2 ? Drop::WholeStreamAfterTheEnd : Drop::ReceiveHalfThenWriteMore;
      auto st = co_await c.open_bi();
      if (!st) co_return std::unexpected(st.error());
      const int64_t id = st->send->id();
      auto first = pattern(150000 + i, i);
      auto more = pattern(70000, 100 + i);
      if (auto w = co_await st->send->write_all(std::span<const uint8_t>(first)); !w) co_return std::unexpected(w.error());
      auto& all = sent[id] = first;
      if (how == Drop::ReceiveHalfThenWriteMore) {
        st->recv.reset();
        if (auto w = co_await st->send->write_all(std::span<const uint8_t>(more)); !w) co_return std::unexpected(w.error());
        all.insert(all.end(), more.begin(), more.end());
      }
      if (auto f = co_await st->send->finish(); !f) co_return std::unexpected(f.error());
      if (how == Drop::WholeStreamAfterTheEnd) st = Result<BiStream>(BiStream{});
    }
    co_return sent;
  }(*conn), 30s);
  ASSERT_TRUE(sent) << sent.error().text;
  for (int i = 0; i < 3000 && arrivals->count() < kStreams; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lk(arrivals->mu);
  EXPECT_EQ(arrivals->got.size(), size_t{kStreams});
  size_t whole = 0;
  for (auto& [id, bytes] : *sent) {
    auto it = arrivals->got.find(id);
    if (it == arrivals->got.end()) continue;
    EXPECT_TRUE(it->second) << "stream " << id << ": " << it->second.error().text;
    if (it->second && *it->second == bytes) ++whole;
  }
  EXPECT_EQ(whole, size_t{kStreams});
}

// Once the peer has stopped reading a stream (STOP_SENDING), writes to it fail with that
// reason at once: a write after the stop, a write that was waiting for room behind the
// peer's flow control, and a wait for the peer's acknowledgement.
TEST_F(QuicTest, AStreamThePeerStoppedRefusesWritesAtOnce) {
  enum class Before { AllSentAndAcked, WaitingForRoom };
  TransportConfig small_buffer;
  small_buffer.stream_send_buffer = 256 * 1024;
  TransportConfig small_window;
  small_window.stream_window = 64 * 1024;  // the peer takes little before it must read
  a_ = bind(1, {"test/1"}, small_buffer);
  b_ = bind(2, {"test/1"}, small_window);
  auto [cl, sv] = connected();
  ASSERT_TRUE(cl && sv);
  for (Before before : {Before::AllSentAndAcked, Before::WaitingForRoom}) {
    SCOPED_TRACE(static_cast<int>(before));
    auto st = run(cl.open_bi());
    ASSERT_TRUE(st) << st.error().text;
    std::shared_ptr<SendStream> send(std::move(st->send));  // shared with a waiting writer
    struct Waiting {
      std::mutex mu;
      std::optional<Status> result;
    };
    auto waiting = std::make_shared<Waiting>();
    if (before == Before::AllSentAndAcked) {
      ASSERT_TRUE(run(send->write_all(std::string_view("hello"))));
      ASSERT_TRUE(run(send->acked()));
    } else {
      rt_->spawn([](std::shared_ptr<SendStream> send, std::shared_ptr<Waiting> w) -> awaitable<void> {
        const auto data = pattern(1 << 20, 4);  // more than the send buffer and the window
        Status r = co_await send->write_all(std::span<const uint8_t>(data));
        std::lock_guard lk(w->mu);
        w->result = r;
      }(send, waiting));
    }
    auto peer = run(sv.accept_bi());
    ASSERT_TRUE(peer) << peer.error().text;
    peer->recv.reset();  // STOP_SENDING; the peer's own sending goes on
    // What the peer sends after its stop arrives after it (or with it).
    ASSERT_TRUE(run(peer->send->write_all(std::string_view("stopped"))));
    ASSERT_TRUE(run(peer->send->finish()));
    auto heard = run(st->recv->read_to_end(100));
    ASSERT_TRUE(heard) << heard.error().text;
    EXPECT_EQ(std::string(heard->begin(), heard->end()), "stopped");

    if (before == Before::WaitingForRoom) {
      std::optional<Status> r;
      for (int i = 0; i < 1000 && !r; ++i) {
        {
          std::lock_guard lk(waiting->mu);
          r = waiting->result;
        }
        if (!r) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(r.has_value()) << "the waiting write never ended";
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind, IoKind::Closed);
      EXPECT_EQ(r->error().text, "stopped by peer");
    }
    auto next = on_this_thread(send->write_all(std::string_view("more")));
    ASSERT_TRUE(next.has_value());
    ASSERT_FALSE(*next) << "a write after the stop was taken";
    EXPECT_EQ(next->error().kind, IoKind::Closed);
    EXPECT_EQ(next->error().text, "stopped by peer");
    if (before == Before::WaitingForRoom) {
      Status acked = run(send->acked());
      ASSERT_FALSE(acked);
      EXPECT_EQ(acked.error().text, "stopped by peer");
    }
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
  // A keep-alive's round trip has two seconds before the connection would time out, and
  // noticing a keep-alive period late (at 4 s) stands 700 ms above the bound checked.
  t.idle_timeout = 3000ms;
  t.keep_alive = 1000ms;
  bind_digest_pair(t);
  Relay relay(b_.local_addrs()[0]);
  auto conn = run(dial(a_, b_.id(), relay.addr(), "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  std::this_thread::sleep_for(4000ms);  // kept open by keep-alives through the relay
  ASSERT_FALSE(conn->close_info());
  relay.vanish();
  auto info = run(conn->closed(), 15s);
  const auto quiet = std::chrono::steady_clock::now() - relay.last_to_dialer();
  EXPECT_EQ(info.kind, CloseInfo::Kind::TimedOut);
  EXPECT_EQ(info.text, "timed out");
  EXPECT_GE(quiet, 2950ms);
  EXPECT_LT(quiet, 3700ms) << "noticed a keep-alive period late";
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
