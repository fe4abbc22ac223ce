#include "kov/nethost/nethost.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/base/env.hpp"
#include "kov/base/text.hpp"
#include "kov/endpoint/testing/silent_peer.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/streams.hpp"
#include "kov/nethost/testing/nethost_contract.hpp"

namespace kov {
namespace {

std::shared_ptr<QuicNetHost> loopback_host() {
  NetHostConfig config{Identity::generate(), RelaySetting::disabled(), BindMode::loopback(), true};
  auto h = QuicNetHost::bind(std::move(config));
  EXPECT_TRUE(h.has_value()) << h.error().text;
  return h ? *h : nullptr;
}

// A bare endpoint speaking the network protocol, bound on `rt`: a peer of the host under
// test that does what a test tells it.
std::optional<Endpoint> bare_net_peer(Runtime& rt) {
  BindSettings settings{Identity::generate(), RelaySetting::disabled(), true, {std::string(endpoint::kNetProtocol)},
                        BindMode::loopback(), nullptr};
  auto bound = rt.block_on(endpoint::bind(std::move(settings)));
  if (!bound || !*bound) {
    ADD_FAILURE() << "the peer could not bind";
    return std::nullopt;
  }
  return std::move(**bound);
}

struct QuicFactory {
  static std::shared_ptr<NetHost> make() { return loopback_host(); }
};

}  // namespace
}  // namespace kov

namespace kov::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Quic, NetHostContract, kov::QuicFactory);
}

namespace kov {
namespace {

TEST(NetHostBound, TextIsTheShortestUnit) {
  struct Case {
    int ms;
    const char* text;
  };
  for (auto c : {Case{10000, "10s"}, Case{1500, "1.5s"}, Case{500, "500ms"}, Case{1250, "1.25s"}, Case{60000, "60s"}}) {
    EXPECT_EQ(text::bound_text(std::chrono::milliseconds(c.ms)), c.text);
  }
  EXPECT_EQ(nethost::bound_message(QuicNetHost::kOpBound),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
}

// Dials to an address that never answers fail with the bound's message, every one of them:
// the QUIC layer's own handshake time-out comes later than the bound.
TEST(NetHostBound, DialsToASilentPeerFailAtTheBound) {
  env::set("KOV_NTP_SERVER", "off");
  EXPECT_GT(endpoint::transport_config()->handshake_timeout, QuicNetHost::kOpBound);
  auto host = loopback_host();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->op_bound(), QuicNetHost::kOpBound);
  const testing::SilentPeer silent = testing::silent_peer();
  ASSERT_TRUE(silent.addr.has_transport());
  auto addr = host->decode_addr(EndpointAddr::json_encode(silent.addr));
  ASSERT_TRUE(addr.has_value()) << addr.error();
  constexpr int kDials = 16;
  std::vector<std::string> texts(kDials);
  std::vector<std::thread> dialers;
  for (int i = 0; i < kDials; ++i) {
    dialers.emplace_back([&, i] {
      auto r = host->dial(**addr);
      texts[i] = r ? "connected" : r.error().text;
    });
  }
  for (auto& t : dialers) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, nethost::bound_message(QuicNetHost::kOpBound));
}

using namespace std::chrono_literals;

// Everything "net-stream-data" brings for `stream` up to its "net-stream-eof", in the order
// received; `eof` says whether the end came (within 20 s between frames).
struct Arrived {
  std::string bytes;
  uint64_t next_seq = 0;
  bool eof = false;
};
Arrived read_to_eof(testing::RawClient& c, uint64_t stream) {
  Arrived got;
  for (;;) {
    auto env = c.next(20s);
    if (!env) return got;
    if (env->kind == "net-stream-eof") {
      got.eof = true;
      return got;
    }
    if (env->kind != "net-stream-data") continue;
    auto d = json::decode<NetStreamData>(env->payload);
    if (!d || d->stream_id != stream) continue;
    EXPECT_EQ(d->seq, got.next_seq);
    got.next_seq = d->seq + 1;
    auto b = base64::decode(d->data_b64);
    EXPECT_TRUE(b.has_value());
    if (b) got.bytes.append(b->begin(), b->end());
  }
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One send's bytes: `size` bytes naming the sender and its count, so that a reader can tell
// a send cut apart or overtaken by a later one of the same sender.
std::string record(char sender, int n, size_t size) {
  std::string r = fmt::format("{}{:06}", sender, n);
  r.resize(size, static_cast<char>('a' + n % 26));
  return r;
}

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set("KOV_NTP_SERVER", "off");
    a = loopback_host();
    b = loopback_host();
    ASSERT_TRUE(a && b);
    auto addr = b->decode_addr(b->local_addr());
    ASSERT_TRUE(addr.has_value()) << addr.error();
    auto conn = a->dial(**addr);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    conn_id = conn->conn_id;
  }

  // A stream a opens to b, and b's end of it once b has seen its first byte (sent here).
  std::pair<uint64_t, uint64_t> open_pair(std::string_view first) {
    auto near = a->open_stream(conn_id);
    EXPECT_TRUE(near.has_value());
    if (!near) return {0, 0};
    EXPECT_TRUE(a->send(*near, as_bytes(first), false).has_value());
    for (int i = 0; i < 2000; ++i) {
      for (const auto& s : b->list_streams())
        if (!s.initiated_locally && s.next_seq > 0 && std::find(seen.begin(), seen.end(), s.stream_id) == seen.end()) {
          seen.push_back(s.stream_id);
          return {*near, s.stream_id};
        }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the peer never saw the stream";
    return {*near, 0};
  }

  std::shared_ptr<QuicNetHost> a, b;
  uint64_t conn_id = 0;
  std::vector<uint64_t> seen;
};

// This process's resident memory in bytes, once the allocator has given back what it
// holds free.
size_t resident_now() {
  (void)malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Streams that a peer keeps open with several MiB sent on each and nobody reading them hold
// no more memory than the connection's budget (StreamBudget::kConnBytes) and the host's pool of blocks:
// neither the blocks their chunks were carved from nor those their pumps would carve next.
TEST_F(TwoHosts, OpenStreamsNobodyReadsHoldNoMoreThanTheBudget) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under a sanitizer the resident size counts the sanitizer's shadow memory";
#endif
  constexpr size_t kStreams = 24;
  constexpr size_t kEach = size_t{4} << 20;
  const size_t before = resident_now();
  const std::string data(kEach, 'm');
  std::vector<uint64_t> far;
  for (size_t i = 0; i < kStreams; ++i) {
    auto [near, f] = open_pair("m");
    ASSERT_NE(f, 0u);
    far.push_back(f);
    ASSERT_TRUE(a->send(near, as_bytes(data), false).has_value());
  }
  // Every byte has come once no stream's count of chunks grows any more (each has at least
  // one chunk per 64 KiB sent).
  uint64_t last = 0;
  for (int quiet = 0, i = 0; quiet < 10 && i < 6000; ++i) {
    uint64_t total = 0, fewest = UINT64_MAX;
    for (const auto& s : b->list_streams())
      if (std::find(far.begin(), far.end(), s.stream_id) != far.end()) {
        total += s.next_seq;
        fewest = std::min(fewest, s.next_seq);
      }
    quiet = (total == last && fewest >= kEach / 65536) ? quiet + 1 : 0;
    last = total;
    std::this_thread::sleep_for(50ms);
  }
  const size_t after = resident_now();
  const size_t grown = after - std::min(after, before);
  EXPECT_LE(grown, size_t{48} << 20) << "for " << kStreams * kEach / (1 << 20) << " MiB held open";
}

// Sends made on the caller's thread: each arrives whole and in order, also while two
// threads send on one stream at once (each send is one piece; one sender's pieces keep
// their order), and the end comes after the last byte.
TEST_F(TwoHosts, SendsArriveWholeAndInOrder) {
  auto [near, far] = open_pair("<");
  ASSERT_NE(far, 0u);
  auto sub = testing::writer_and_client();
  ASSERT_TRUE(b->subscribe_stream(far, sub.writer, 0).has_value());

  constexpr int kSends = 60;
  const std::vector<size_t> sizes{1, 65536, 777, 3 * 65536 + 5, 65535, 12};
  auto sender = [&](char who) {
    for (int n = 0; n < kSends; ++n) {
      const std::string r = record(who, n, sizes[n % sizes.size()] + 7);
      auto st = a->send(near, as_bytes(r), false);
      EXPECT_TRUE(st.has_value()) << st.error().text;
    }
  };
  std::thread other(sender, 'x');
  sender('y');
  other.join();
  ASSERT_TRUE(a->send(near, as_bytes(">"), true).has_value());

  Arrived got = read_to_eof(*sub.client, far);
  ASSERT_TRUE(got.eof);
  ASSERT_GE(got.bytes.size(), 2u);
  EXPECT_EQ(got.bytes.front(), '<');
  EXPECT_EQ(got.bytes.back(), '>');
  // Walk the records: each must be one sender's next, whole.
  size_t at = 1;
  int next[2] = {0, 0};
  while (at + 1 < got.bytes.size()) {
    const char who = got.bytes[at];
    ASSERT_TRUE(who == 'x' || who == 'y') << "a record starts mid-send at " << at;
    int& n = next[who == 'y'];
    const std::string want = record(who, n, sizes[n % sizes.size()] + 7);
    ASSERT_EQ(got.bytes.compare(at, want.size(), want), 0) << "record " << who << n << " is not whole";
    at += want.size();
    ++n;
  }
  EXPECT_EQ(next[0], kSends);
  EXPECT_EQ(next[1], kSends);
}

// A send on a stream whose connection the peer has closed fails with the QUIC layer's text,
// of kind Other as every failure the host passes on from below (the QUIC layer itself says
// Closed).
TEST_F(TwoHosts, SendOnAConnectionThePeerClosedFailsOfKindOther) {
  auto [near, far] = open_pair("a");
  ASSERT_NE(far, 0u);
  b.reset();  // its endpoint closes the connection
  std::optional<IoError> failed;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    if (auto st = a->send(near, as_bytes("more"), false); !st) failed = st.error();
    else std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(failed.has_value()) << "sends never failed";
  EXPECT_EQ(failed->kind, IoKind::Other) << failed->text;
  EXPECT_NE(failed->text, "no such stream " + std::to_string(near));
}

// A send fails, as an ordinary error of that send, for a stream the host does not hold,
// for a write after the end, and at the bound for bytes the peer's side cannot take in
// time; the calling thread sends normally afterwards.
TEST_F(TwoHosts, SendFailuresAreReported) {
  auto gone = a->send(987654, as_bytes("x"), false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, IoKind::NotFound);
  EXPECT_EQ(gone.error().text, "no such stream 987654");

  auto [near, far] = open_pair("a");
  ASSERT_NE(far, 0u);
  ASSERT_TRUE(a->send(near, as_bytes("b"), true).has_value());
  auto late = a->send(near, as_bytes("c"), false);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, IoKind::Other);
  EXPECT_EQ(late.error().text, "write after finish");

  // (On a loopback stream the text depends on whether the far end has read the end yet:
  // "write after finish" or "broken pipe"; either is of kind Other, as every failure of the
  // layers below is.)
  auto loop = a->open_stream(a->dial_loopback().conn_id);
  ASSERT_TRUE(loop.has_value());
  ASSERT_TRUE(a->send(*loop, {}, true).has_value());
  auto loop_late = a->send(*loop, as_bytes("c"), false);
  ASSERT_FALSE(loop_late.has_value());
  EXPECT_EQ(loop_late.error().kind, IoKind::Other) << loop_late.error().text;

  // A loopback stream whose far end has a subscriber that never reads: once its queue, the
  // socket and the pipe are full, a send waits until the bound.
  auto stuck = a->open_stream(a->dial_loopback().conn_id);
  ASSERT_TRUE(stuck.has_value());
  auto [mine, unread] = testing::stream_pair();
  auto [recv, send] = std::move(mine).split();
  ASSERT_TRUE(a->subscribe_stream(*stuck - 1, std::make_shared<ConnWriter>(std::move(send)), 0).has_value());
  a->set_op_bound_for_testing(300ms);
  const std::string chunk(65536, 'z');
  std::optional<IoError> failed;
  for (int i = 0; i < 4096 && !failed; ++i) {
    if (auto st = a->send(*stuck, as_bytes(chunk), false); !st) failed = st.error();
  }
  ASSERT_TRUE(failed.has_value()) << "the sends never waited";
  EXPECT_EQ(failed->kind, IoKind::Other);
  EXPECT_EQ(failed->text, nethost::bound_message(300ms));

  a->set_op_bound_for_testing(QuicNetHost::kOpBound);
  auto [near2, far2] = open_pair("after");
  ASSERT_NE(far2, 0u);
  auto sub = testing::writer_and_client();
  ASSERT_TRUE(b->subscribe_stream(far2, sub.writer, 0).has_value());
  ASSERT_TRUE(a->send(near2, as_bytes(" the bound"), true).has_value());
  Arrived got = read_to_eof(*sub.client, far2);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "after the bound");
}

// A peer that stops reading a stream (STOP_SENDING) and says so on its own half: the next
// send on the stream fails at once with the QUIC layer's reason, not at the bound.
TEST(NetHostSend, ASendOnAStreamThePeerStoppedFailsAtOnce) {
  env::set("KOV_NTP_SERVER", "off");
  auto host = loopback_host();
  ASSERT_TRUE(host);
  // The peer: a bare endpoint speaking the network protocol on a runtime of its own.
  auto rt = Runtime::start(1, "kov-test-peer");
  ASSERT_TRUE(rt.has_value());
  auto bound = bare_net_peer(**rt);
  ASSERT_TRUE(bound);
  Endpoint peer = std::move(*bound);
  (*rt)->spawn([](Endpoint ep) -> asio::awaitable<void> {
    auto inc = co_await endpoint::accept(ep);
    if (!inc) co_return;
    auto conn = co_await inc->accept();
    if (!conn) co_return;
    auto st = co_await conn->accept_bi();
    if (!st) co_return;
    uint8_t first[1];
    if (!co_await st->recv->read_exact(first)) co_return;
    st->recv.reset();
    if (!co_await st->send->write_all(std::string_view("stopped"))) co_return;
    co_await st->send->finish();
    co_await conn->closed();  // the stream's sending half stays until then
  }(endpoint::clone_handle(peer)));

  auto addr = host->decode_addr(EndpointAddr::json_encode(endpoint::local_addr(peer)));
  ASSERT_TRUE(addr.has_value()) << addr.error();
  auto conn = host->dial(**addr);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto near = host->open_stream(conn->conn_id);
  ASSERT_TRUE(near.has_value()) << near.error().text;
  auto sub = testing::writer_and_client();
  ASSERT_TRUE(host->subscribe_stream(*near, sub.writer, 0).has_value());
  ASSERT_TRUE(host->send(*near, as_bytes("x"), false).has_value());
  Arrived heard = read_to_eof(*sub.client, *near);  // comes after the peer's stop
  ASSERT_TRUE(heard.eof);
  EXPECT_EQ(heard.bytes, "stopped");

  const auto t0 = std::chrono::steady_clock::now();
  auto late = host->send(*near, as_bytes("more"), false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, QuicNetHost::kOpBound / 2);
  ASSERT_FALSE(late.has_value()) << "a send after the stop was taken";
  EXPECT_EQ(late.error().text, "stopped by peer");
  endpoint::close(peer, 0, "");
}

// Peers that each open a stream, write "quick-i", end it, wait until the host has
// acknowledged the bytes and close at once, to a host that is slow to accept: every
// connection is registered all the same, with its stream row and its bytes, and gives
// "connected" then "disconnected".
TEST(NetHostAccept, AConnectionThatClosesRightAfterItsHandshakeIsRegisteredWithItsData) {
  env::set("KOV_NTP_SERVER", "off");
  constexpr int kPeers = 3;
  auto host = loopback_host();
  ASSERT_TRUE(host);
  auto presence = testing::writer_and_client();
  host->subscribe_presence(presence.writer, 0);
  host->hold_accepts_for_testing(true);

  auto rt = Runtime::start(1, "kov-test-peer");
  ASSERT_TRUE(rt.has_value());
  auto bound = bare_net_peer(**rt);
  ASSERT_TRUE(bound);
  Endpoint peer = std::move(*bound);
  auto to = EndpointAddr::json_decode(host->local_addr());
  ASSERT_TRUE(to.has_value()) << to.error();
  auto said = (*rt)->block_on(
      [](Endpoint ep, EndpointAddr to) -> asio::awaitable<std::string> {
        for (int i = 0; i < kPeers; ++i) {
          auto conn = co_await endpoint::dial_net(ep, to);
          if (!conn) co_return conn.error().message();
          auto st = co_await conn->open_bi();
          if (!st) co_return "open failed: " + st.error().text;
          if (!co_await st->send->write_all(std::string_view(fmt::format("quick-{}", i)))) co_return "write failed";
          if (!co_await st->send->finish()) co_return "finish failed";
          if (!co_await st->send->acked()) co_return "not acknowledged";
          conn->close(0, "bye");
        }
        co_return "";
      }(endpoint::clone_handle(peer), *to),
      30s);
  ASSERT_TRUE(said.has_value()) << "the peers never finished";
  ASSERT_EQ(*said, "");
  std::this_thread::sleep_for(300ms);  // late: the peers' closes have long arrived
  host->hold_accepts_for_testing(false);

  // Presence: each connection "connected", then "disconnected".
  std::map<uint64_t, std::string> events;
  for (int seen = 0; seen < 2 * kPeers;) {
    auto env = presence.client->next(20s);
    if (!env) break;
    if (env->kind != "net-presence-event") continue;
    auto e = json::decode<NetPresenceEvent>(env->payload);
    ASSERT_TRUE(e.has_value());
    events[e->conn_id] += (events[e->conn_id].empty() ? "" : " ") + e->kind;
    ++seen;
  }
  EXPECT_EQ(events.size(), size_t{kPeers});
  for (const auto& [id, kinds] : events) EXPECT_EQ(kinds, "connected disconnected") << "connection " << id;

  // Streams: one row per connection (each connection's stream accept registers its own),
  // with its bytes and its end.
  std::vector<NetStreamInfo> rows;
  for (int i = 0; i < 2000 && rows.size() < size_t{kPeers}; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    rows.clear();
    for (const auto& s : host->list_streams())
      if (!s.initiated_locally) rows.push_back(s);
  }
  std::vector<std::string> got;
  for (const auto& s : rows) {
    auto sub = testing::writer_and_client();
    ASSERT_TRUE(host->subscribe_stream(s.stream_id, sub.writer, 0).has_value());
    Arrived a = read_to_eof(*sub.client, s.stream_id);
    got.push_back(a.bytes + (a.eof ? "" : " (no end)"));
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < kPeers; ++i) want.push_back(fmt::format("quick-{}", i));
  EXPECT_EQ(got, want);
  endpoint::close(peer, 0, "");
}

}  // namespace
}  // namespace kov
