#include "kov/nethost/nethost.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/json.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/text.hpp"
#include "kov/endpoint/testing/silent_peer.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/streams.hpp"
#include "kov/netapi/testing/nethost_contract.hpp"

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

// The bytes this process's allocator has handed out and not had back.
size_t allocated_now() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A stream that a peer holds open and quiet, with a byte sent on it, costs each host its
// row and no buffer to read the next bytes into (which would be 64 KiB a stream, beyond
// what the stream budget counts, for every stream a peer may hold open at its bounds).
TEST_F(TwoHosts, QuietOpenStreamsHoldNoReadBufferEach) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator does not count what it hands out as glibc's does";
#endif
  constexpr size_t kConns = 4;
  constexpr size_t kPerConn = 64;  // within a connection's stream credit
  constexpr size_t kReadBuffer = 65536;
  auto addr = b->decode_addr(b->local_addr());
  ASSERT_TRUE(addr.has_value());
  std::vector<uint64_t> conns{conn_id};
  while (conns.size() < kConns) {
    auto c = a->dial(**addr);
    ASSERT_TRUE(c.has_value()) << c.error().text;
    conns.push_back(c->conn_id);
  }
  const size_t before = allocated_now();
  // One stream at a time, each seen by b before the next: what the QUIC layer keeps for
  // sending and receiving goes back to its pools at once, so they hardly grow.
  for (uint64_t c : conns) {
    conn_id = c;
    for (size_t i = 0; i < kPerConn; ++i) ASSERT_NE(open_pair("q").second, 0u);
  }
  const size_t after = allocated_now();
  const size_t grown = after - std::min(after, before);
  const size_t streams = kConns * kPerConn;
  EXPECT_LT(grown, streams * kReadBuffer) << "for " << streams << " quiet streams: " << grown / streams
                                          << " bytes a stream";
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

// What a bare peer read of the one stream it accepted: set by the peer's task, `bytes` and
// `end` read only once `ended` is.
struct PeerReads {
  std::atomic<bool> accepted{false};  // the stream's first bytes have come
  std::atomic<bool> reading{false};   // the peer reads from now on (it does not before)
  std::atomic<bool> ended{false};
  std::string bytes;
  std::string end;  // "finished", or the error the read ended with
};

// Accepts one connection and one stream on `ep`, reads nothing of it until told, then reads
// it to its end.
asio::awaitable<void> read_when_told(Endpoint ep, std::shared_ptr<PeerReads> pr) {
  auto inc = co_await endpoint::accept(ep);
  if (!inc) co_return;
  auto conn = co_await inc->accept();
  if (!conn) co_return;
  auto st = co_await conn->accept_bi();
  if (!st) co_return;
  pr->accepted = true;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!pr->reading) {
    pause.expires_after(10ms);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await st->recv->read_some(buf);
    if (!n || *n == 0) {
      pr->end = n ? "finished" : n.error().text;
      break;
    }
    pr->bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  pr->ended = true;
  co_await conn->closed();  // the stream's halves stay until then
}

// A peer that stops reading a stream: the send that cannot be taken in time is cut off at
// the bound and ends the stream. The send queued behind it, and one made once the peer
// reads again, fail with the same text and write nothing; the peer reads part of the cut
// send and then the stream's reset, never a byte of a later send.
TEST(NetHostSend, ASendCutOffAtTheBoundResetsItsStreamAndFailsEveryLaterSend) {
  env::set("KOV_NTP_SERVER", "off");
  auto host = loopback_host();
  ASSERT_TRUE(host);
  auto rt = Runtime::start(1, "kov-test-peer");
  ASSERT_TRUE(rt.has_value());
  auto bound = bare_net_peer(**rt);
  ASSERT_TRUE(bound);
  Endpoint peer = std::move(*bound);
  auto pr = std::make_shared<PeerReads>();
  (*rt)->spawn(read_when_told(endpoint::clone_handle(peer), pr));

  auto addr = host->decode_addr(EndpointAddr::json_encode(endpoint::local_addr(peer)));
  ASSERT_TRUE(addr.has_value()) << addr.error();
  auto conn = host->dial(**addr);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto near = host->open_stream(conn->conn_id);
  ASSERT_TRUE(near.has_value()) << near.error().text;

  constexpr auto kShortBound = 500ms;
  const std::string cut_text = nethost::bound_message(kShortBound);
  host->set_op_bound_for_testing(kShortBound);
  // Far more than the peer's stream window and this side's send buffer together.
  const std::string big(size_t{24} << 20, 'c');
  std::optional<Status> cut;
  std::thread first([&] { cut = host->send(*near, as_bytes(big), false); });
  // Its first bytes opened the stream at the peer: the send holds the stream until it ends.
  for (int i = 0; i < 2000 && !pr->accepted; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(pr->accepted) << "the peer never saw the stream";
  auto queued = host->send(*near, as_bytes(std::string(1000, 'Q')), false);
  first.join();
  ASSERT_TRUE(cut.has_value());
  ASSERT_FALSE(cut->has_value()) << "the peer took more than it reads";
  EXPECT_EQ(cut->error().text, cut_text);
  ASSERT_FALSE(queued.has_value()) << "the send queued behind the cut one was taken";
  EXPECT_EQ(queued.error().text, cut_text);

  host->set_op_bound_for_testing(QuicNetHost::kOpBound);
  pr->reading = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto later = host->send(*near, as_bytes(std::string(1000, 'L')), true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, QuicNetHost::kOpBound / 2);
  ASSERT_FALSE(later.has_value()) << "a send after the cut one was taken";
  EXPECT_EQ(later.error().kind, IoKind::Other);
  EXPECT_EQ(later.error().text, cut_text);

  for (int i = 0; i < 2000 && !pr->ended; ++i) std::this_thread::sleep_for(10ms);
  const bool ended = pr->ended;
  endpoint::close(peer, 0, "");  // ends the peer's read, if the stream had not ended
  ASSERT_TRUE(ended) << "the peer never saw the stream end";
  EXPECT_EQ(pr->end, "stream reset by peer: error 1");
  EXPECT_LT(pr->bytes.size(), big.size());
  EXPECT_EQ(pr->bytes.find_first_not_of('c'), std::string::npos) << "a byte of a later send came after the cut one";
}

// The same on a loopback stream, which has no reset: the cut send drops the stream's write
// half instead. A later send fails with the cut one's text, and the far end's subscriber,
// reading again, gets part of the cut send and then the stream's end, never a later byte.
TEST(NetHostSend, ALoopbackSendCutOffAtTheBoundEndsItsStream) {
  env::set("KOV_NTP_SERVER", "off");
  auto host = loopback_host();
  ASSERT_TRUE(host);
  auto near = host->open_stream(host->dial_loopback().conn_id);
  ASSERT_TRUE(near.has_value()) << near.error().text;
  const uint64_t far = *near - 1;
  auto [mine, theirs] = testing::stream_pair();
  auto [recv, send] = std::move(mine).split();
  ASSERT_TRUE(host->subscribe_stream(far, std::make_shared<ConnWriter>(std::move(send)), 0).has_value());

  constexpr auto kShortBound = 300ms;
  host->set_op_bound_for_testing(kShortBound);
  const std::string chunk(65536, 'z');
  std::optional<IoError> cut;
  for (int i = 0; i < 4096 && !cut; ++i) {
    if (auto st = host->send(*near, as_bytes(chunk), false); !st) cut = st.error();
  }
  ASSERT_TRUE(cut.has_value()) << "the sends never waited";
  EXPECT_EQ(cut->text, nethost::bound_message(kShortBound));

  host->set_op_bound_for_testing(QuicNetHost::kOpBound);
  testing::RawClient subscriber(std::move(theirs));  // reads from now on
  auto later = host->send(*near, as_bytes("LLLL"), true);
  ASSERT_FALSE(later.has_value()) << "a send after the cut one was taken";
  EXPECT_EQ(later.error().text, cut->text);
  Arrived got = read_to_eof(subscriber, far);
  EXPECT_TRUE(got.eof) << "the far end never saw the stream end";
  EXPECT_FALSE(got.bytes.empty());
  EXPECT_EQ(got.bytes.find_first_not_of('z'), std::string::npos) << "a byte of a later send came after the cut one";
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

// ---- finished rows

// A peer on a bare endpoint of its own, with one connection to the host under test: it
// opens streams and keeps them (by name) or lets them go.
class StreamPeer {
 public:
  // Dials the host at once unless `dial` is false.
  explicit StreamPeer(const QuicNetHost& host, bool dial = true) {
    auto rt = Runtime::start(1, "kov-test-peer");
    EXPECT_TRUE(rt.has_value());
    if (!rt) return;
    rt_ = std::move(*rt);
    auto bound = bare_net_peer(*rt_);
    if (!bound) return;
    ep_ = std::move(*bound);
    auto to = EndpointAddr::json_decode(host.local_addr());
    EXPECT_TRUE(to.has_value());
    if (!to) return;
    to_ = std::move(*to);
    if (dial) {
      EXPECT_TRUE(dial_again()) << "the peer could not dial";
    }
  }
  ~StreamPeer() {
    if (ep_) endpoint::close(ep_, 0, "");
    kept_.clear();
    conn_ = quic::Connection();
    conns_.clear();
    ep_ = Endpoint();
  }
  explicit operator bool() const { return static_cast<bool>(conn_); }

  // Dials the host once more from the same endpoint (the same peer id); the new connection,
  // once its handshake is done, is the one the calls below use. Connection `i` (0 the first)
  // becomes the one used again with use(i).
  bool dial_again() {
    if (!to_) return false;
    auto conn = rt_->block_on(endpoint::dial_net(ep_, *to_), 20s);
    if (!conn || !*conn) return false;
    conns_.push_back(std::move(**conn));
    conn_ = conns_.back();
    return true;
  }
  void use(size_t i) { conn_ = conns_.at(i); }
  // Dials once more and, once dialled, waits (up to 20 s) for the connection to end: how it
  // ended as the QUIC layer words it, or "open". A host that closes the connection as soon
  // as its handshake is done may fail the dial itself: its reason is then the dial's.
  std::string dial_and_wait_close() {
    if (!to_) return "no address";
    auto conn = rt_->block_on(endpoint::dial_net(ep_, *to_), 20s);
    if (!conn) return "dial unfinished";
    if (!*conn) {
      const std::string text = conn->error().io_error().text;
      const std::string_view prefix = "connect failed: ";
      return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    }
    conns_.push_back(std::move(**conn));
    conn_ = conns_.back();
    auto info = closed_within(20s);
    return info ? info->text : "open";
  }
  // How the connection in use ended, once it has within `bound`; none while it is open.
  std::optional<quic::CloseInfo> closed_within(std::chrono::milliseconds bound) {
    auto r = rt_->block_on([](quic::Connection c) -> asio::awaitable<quic::CloseInfo> {
      co_return co_await c.closed();
    }(conn_), bound);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Reads the kept stream `name` until it fails or ends, for at most `bound`: the failure's
  // text, "end" at its end, or none when neither came.
  std::optional<std::string> read_end(const std::string& name, std::chrono::milliseconds bound) {
    quic::RecvStream* recv = kept_[name].recv.get();
    auto r = rt_->block_on([](quic::RecvStream* s) -> asio::awaitable<std::string> {
      uint8_t buf[256];
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) co_return n.error().text;
        if (*n == 0) co_return "end";
      }
    }(recv), bound);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Opens a stream, writes `bytes`, ends it when `end`, and keeps it as `name`.
  bool open(const std::string& name, std::string bytes, bool end) {
    auto bi = run([](quic::Connection c, std::string b, bool end) -> asio::awaitable<std::optional<quic::BiStream>> {
      auto bi = co_await c.open_bi();
      if (!bi) co_return std::nullopt;
      if (!co_await bi->send->write_all(std::string_view(b))) co_return std::nullopt;
      if (end && !co_await bi->send->finish()) co_return std::nullopt;
      co_return std::move(*bi);
    }(conn_, std::move(bytes), end));
    if (!bi) return false;
    kept_[name] = std::move(*bi);
    return true;
  }
  // Writes `bytes` on the kept stream `name` and ends it.
  bool end(const std::string& name, std::string bytes) {
    quic::SendStream* send = kept_[name].send.get();
    return run([](quic::SendStream* s, std::string b) -> asio::awaitable<std::optional<bool>> {
             if (!co_await s->write_all(std::string_view(b))) co_return std::nullopt;
             if (!co_await s->finish()) co_return std::nullopt;
             co_return true;
           }(send, std::move(bytes)))
        .has_value();
  }
  // Opens `n` streams one after another, each with one byte and its end, and lets each go
  // at once (which stops the host's side of it): what a peer that floods a host does.
  bool flood(size_t n) {
    return run([](quic::Connection c, size_t n) -> asio::awaitable<std::optional<bool>> {
             const uint8_t one = '1';
             for (size_t i = 0; i < n; ++i) {
               auto bi = co_await c.open_bi();
               if (!bi) co_return std::nullopt;
               if (!co_await bi->send->write_all(std::span(&one, 1))) co_return std::nullopt;
               if (!co_await bi->send->finish()) co_return std::nullopt;
             }
             co_return true;
           }(conn_, n))
        .has_value();
  }
  void close() { conn_.close(0, "bye"); }

 private:
  template <class T>
  std::optional<T> run(asio::awaitable<std::optional<T>> work) {
    auto r = rt_->block_on(std::move(work), 60s);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  std::unique_ptr<Runtime> rt_;
  Endpoint ep_;
  std::optional<EndpointAddr> to_;
  std::vector<quic::Connection> conns_;
  quic::Connection conn_;  // the one in use, of conns_
  std::map<std::string, quic::BiStream> kept_;
};

// The rows the host lists, by id.
std::map<uint64_t, NetStreamInfo> rows_of(const QuicNetHost& host) {
  std::map<uint64_t, NetStreamInfo> out;
  for (auto& s : host.list_streams()) out.emplace(s.stream_id, s);
  return out;
}

// Waits (up to 30 s) until the host lists the row `id` with `next_seq` chunks and, when
// `finished`, as finished; false when it never does.
bool wait_row(const QuicNetHost& host, uint64_t id, uint64_t next_seq, bool finished = false) {
  for (int i = 0; i < 3000; ++i) {
    for (const auto& s : host.list_streams())
      if (s.stream_id == id && s.next_seq >= next_seq && (s.finished || !finished)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits (up to 30 s) until the ids of the rows the host lists are `ids`; false when they
// never are.
bool wait_ids(const QuicNetHost& host, const std::set<uint64_t>& ids) {
  for (int i = 0; i < 3000; ++i) {
    std::set<uint64_t> now;
    for (const auto& [id, row] : rows_of(host)) now.insert(id);
    if (now == ids) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A stream the peer opened and ended leaves the table once kFinishedRowsPerConn newer
// finished rows of its connection have come, unless a client follows it or sends on it; a
// row it left answers as an id never issued.
TEST(NetHostRows, BeyondTheBoundTheOldestFinishedRowsGoAndTheOthersStay) {
  env::set("KOV_NTP_SERVER", "off");
  auto host = loopback_host();
  ASSERT_TRUE(host);
  constexpr size_t kBound = 3;
  host->set_finished_rows_bounds_for_testing(kBound, 1000);
  StreamPeer peer(*host);
  ASSERT_TRUE(peer);

  enum class Then { Nothing, Follow, SendOnIt, SendAndEnd };
  struct Case {
    const char* name;
    bool ended;  // the peer ends its side before the flood
    Then then;   // what a client on the host does with the row before it ends
    bool stays;
  };
  const Case cases[] = {
      {"ended, left alone", true, Then::Nothing, false},
      {"ended, followed since it was open", true, Then::Follow, true},
      {"ended, a client sent on it", true, Then::SendOnIt, true},
      {"ended, a client sent and ended its side", true, Then::SendAndEnd, false},
      {"open", false, Then::Nothing, true},
  };
  std::map<std::string, uint64_t> id;
  std::map<std::string, testing::WriterAndClient> followers;
  uint64_t last = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(peer.open(c.name, std::string("<") + c.name, false)) << c.name;
    id[c.name] = ++last;  // the peer's streams are the host's only ones, in order
    ASSERT_TRUE(wait_row(*host, last, 1)) << c.name;
    if (c.then == Then::Follow) {
      followers.emplace(c.name, testing::writer_and_client());
      ASSERT_TRUE(host->subscribe_stream(last, followers.at(c.name).writer, 0).has_value());
    } else if (c.then != Then::Nothing) {
      ASSERT_TRUE(host->send(last, as_bytes("reply"), c.then == Then::SendAndEnd).has_value()) << c.name;
    }
    if (c.ended) {
      ASSERT_TRUE(peer.end(c.name, ">")) << c.name;
      ASSERT_TRUE(wait_row(*host, last, 1, true)) << c.name;
    }
  }

  constexpr size_t kFlood = kBound + 4;
  ASSERT_TRUE(peer.flood(kFlood));
  const uint64_t newest = last + kFlood;
  ASSERT_TRUE(wait_row(*host, newest, 1, true));
  std::set<uint64_t> staying;
  for (const auto& c : cases)
    if (c.stays) staying.insert(id[c.name]);
  for (uint64_t f = newest - kBound + 1; f <= newest; ++f) staying.insert(f);
  const bool settled = wait_ids(*host, staying);
  auto rows = rows_of(*host);
  for (const auto& c : cases) EXPECT_EQ(rows.contains(id[c.name]), c.stays) << c.name;
  for (uint64_t f = last + 1; f <= newest; ++f) EXPECT_EQ(rows.contains(f), f > newest - kBound) << "flood row " << f;
  ASSERT_TRUE(settled);

  const uint64_t gone = id["ended, left alone"];
  auto sub = testing::writer_and_client();
  auto subscribed = host->subscribe_stream(gone, sub.writer, 0);
  ASSERT_FALSE(subscribed.has_value());
  EXPECT_EQ(subscribed.error().kind, IoKind::NotFound);
  EXPECT_EQ(subscribed.error().text, fmt::format("no such stream {}", gone));
  auto sent = host->send(gone, as_bytes("late"), true);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, fmt::format("no such stream {}", gone));

  // The follower has had every byte and the end; once it lets go, the row is the oldest
  // finished one and leaves.
  const uint64_t followed = id["ended, followed since it was open"];
  Arrived got = read_to_eof(*followers.at("ended, followed since it was open").client, followed);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "<ended, followed since it was open>");
  host->unsubscribe_streams(followed, followers.at("ended, followed since it was open").writer);
  EXPECT_FALSE(rows_of(*host).contains(followed));

  // Once the connection has closed nobody can send on its streams: they are finished rows
  // (once their ends are read) and the oldest go.
  peer.close();
  staying.erase(id["ended, a client sent on it"]);
  staying.erase(id["open"]);
  staying.erase(followed);
  EXPECT_TRUE(wait_ids(*host, staying));
}

// The host's bound holds across connections: the finished rows go from the peer that holds
// the most (here each peer has one connection), its oldest first, and from the one whose
// oldest row is oldest among those holding as many.
TEST(NetHostRows, TheHostBoundTakesFromTheConnectionHoldingTheMostFinishedRows) {
  env::set("KOV_NTP_SERVER", "off");
  auto host = loopback_host();
  ASSERT_TRUE(host);
  host->set_finished_rows_bounds_for_testing(4, 6);
  StreamPeer first(*host), second(*host);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first.flood(4));
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(wait_row(*host, id, 1, true)) << id;
  ASSERT_TRUE(second.flood(4));
  // The seventh takes the first connection's oldest (four against three), the eighth the
  // second's (four against three).
  EXPECT_TRUE(wait_ids(*host, {2, 3, 4, 6, 7, 8}));
}

// A connection's finished row that is older than every other stays while peers on other
// connections flood the host past its bound with finished streams: each flooder loses its
// own oldest rows, and the row still lists and takes a subscriber, as a status query's does
// between its record's arrival and the serving client's subscribe.
TEST(NetHostRows, PeersFloodingPastTheHostBoundEvictOnlyTheirOwnRows) {
  env::set("KOV_NTP_SERVER", "off");
  constexpr size_t kPerConn = 8;
  constexpr size_t kPerHost = 12;
  for (const size_t flooders : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE(fmt::format("{} flooding peers", flooders));
    auto host = loopback_host();
    ASSERT_TRUE(host);
    host->set_finished_rows_bounds_for_testing(kPerConn, kPerHost);
    StreamPeer asker(*host);
    ASSERT_TRUE(asker);
    ASSERT_TRUE(asker.open("query", "status?", true));
    ASSERT_TRUE(wait_row(*host, 1, 1, true));

    std::vector<std::unique_ptr<StreamPeer>> flood;
    for (size_t i = 0; i < flooders; ++i) {
      flood.push_back(std::make_unique<StreamPeer>(*host));
      ASSERT_TRUE(*flood.back());
    }
    for (auto& p : flood) ASSERT_TRUE(p->flood(kPerConn));
    const uint64_t newest = 1 + flooders * kPerConn;
    ASSERT_TRUE(wait_row(*host, newest, 1, true));
    // Settled: every stream has ended and the bound has had its way.
    std::map<uint64_t, NetStreamInfo> rows;
    for (int i = 0; i < 3000; ++i) {
      rows = rows_of(*host);
      const bool all_finished =
          std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.second.finished; });
      if (all_finished && rows.size() <= kPerHost) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rows.size(), kPerHost);
    std::map<uint64_t, size_t> per_conn;
    for (const auto& [id, row] : rows) ++per_conn[row.conn_id];
    for (const auto& [conn, n] : per_conn) EXPECT_LE(n, kPerConn) << "connection " << conn;
    ASSERT_TRUE(rows.contains(1));

    auto serve = testing::writer_and_client();
    ASSERT_TRUE(host->subscribe_stream(1, serve.writer, 0).has_value());
    Arrived got = read_to_eof(*serve.client, 1);
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.bytes, "status?");
  }
}

// Waits (up to 30 s) until every row the host lists is finished; false when they never are.
bool wait_all_finished(const QuicNetHost& host) {
  for (int i = 0; i < 3000; ++i) {
    const auto rows = host.list_streams();
    if (std::all_of(rows.begin(), rows.end(), [](const NetStreamInfo& r) { return r.finished; })) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The host's bound counts a peer's finished rows over all its connections: a peer that
// spreads its finished streams over several connections, each under the connection's bound,
// loses its own oldest rows, and another peer's unread finished rows, older than all of them
// and on one connection, stay.
TEST(NetHostRows, APeerSpreadingFinishedRowsOverConnectionsEvictsOnlyItsOwn) {
  env::set("KOV_NTP_SERVER", "off");
  constexpr size_t kPerConn = 8;
  constexpr size_t kPerHost = 12;
  constexpr size_t kVictimRows = 4;
  constexpr size_t kConns = 4;
  constexpr size_t kPerFlood = 6;  // under the connection's bound
  auto host = loopback_host();
  ASSERT_TRUE(host);
  host->set_finished_rows_bounds_for_testing(kPerConn, kPerHost);
  StreamPeer victim(*host);
  ASSERT_TRUE(victim);
  ASSERT_TRUE(victim.flood(kVictimRows));
  ASSERT_TRUE(wait_row(*host, kVictimRows, 1, true));
  ASSERT_TRUE(wait_all_finished(*host));

  StreamPeer flooder(*host);
  ASSERT_TRUE(flooder);
  uint64_t newest = kVictimRows;
  for (size_t c = 0; c < kConns; ++c) {
    if (c > 0) {
      ASSERT_TRUE(flooder.dial_again());
    }
    ASSERT_TRUE(flooder.flood(kPerFlood));
    newest += kPerFlood;
    ASSERT_TRUE(wait_row(*host, newest, 1, true)) << "connection " << c;
    ASSERT_TRUE(wait_all_finished(*host)) << "connection " << c;
  }
  // The flooder keeps its newest kPerHost - kVictimRows rows; the victim all of its own.
  std::set<uint64_t> staying;
  for (uint64_t id = 1; id <= kVictimRows; ++id) staying.insert(id);
  for (uint64_t id = newest - (kPerHost - kVictimRows) + 1; id <= newest; ++id) staying.insert(id);
  EXPECT_TRUE(wait_ids(*host, staying));
  auto rows = rows_of(*host);
  for (uint64_t id = 1; id <= kVictimRows; ++id) EXPECT_TRUE(rows.contains(id)) << "the victim's row " << id;
  EXPECT_EQ(rows.size(), kPerHost);

  auto serve = testing::writer_and_client();
  ASSERT_TRUE(host->subscribe_stream(1, serve.writer, 0).has_value());
  Arrived got = read_to_eof(*serve.client, 1);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "1");
}

// A subscribe and the eviction of the row it subscribes to exclude each other: a finished
// row that a subscribe has found is the client's, however many newer finished rows of its
// connection come meanwhile, and it leaves once the client lets go. Otherwise the client
// would be told it follows a row that "net-streams" no longer lists.
TEST(NetHostRows, AFinishedRowASubscribeHasFoundStaysForTheSubscriber) {
  env::set("KOV_NTP_SERVER", "off");
  auto host = loopback_host();
  ASSERT_TRUE(host);
  host->set_finished_rows_bounds_for_testing(1, 1000);
  StreamPeer peer(*host);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer.open("query", "status?", true));
  ASSERT_TRUE(wait_row(*host, 1, 1, true));

  // Between the subscribe's finding the row and its subscribing, a newer finished row of the
  // connection comes, past the bound of one: time enough for the host to take it in, were
  // it not held up by the subscribe.
  bool flooded = false;
  host->set_subscribe_hook_for_testing([&] {
    flooded = peer.flood(1);
    std::this_thread::sleep_for(500ms);
  });
  auto serve = testing::writer_and_client();
  auto subscribed = host->subscribe_stream(1, serve.writer, 0);
  host->set_subscribe_hook_for_testing(nullptr);
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(subscribed.has_value()) << subscribed.error().text;
  ASSERT_TRUE(wait_row(*host, 2, 1, true));
  EXPECT_TRUE(rows_of(*host).contains(1));
  Arrived got = read_to_eof(*serve.client, 1);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "status?");

  host->unsubscribe_streams(1, serve.writer);
  EXPECT_EQ(rows_of(*host).size(), 1u);
  EXPECT_FALSE(rows_of(*host).contains(1));
}

// One peer opening stream after stream, each with one byte and its end, leaves the host
// with at most kFinishedRowsPerConn of them, listing and answering; a client that follows a
// stream of the same peer from before its end gets every byte of it and the end.
TEST(NetHostRows, APeerOpeningOneFinishedStreamAfterAnotherLeavesTheHostWithinTheBound) {
  env::set("KOV_NTP_SERVER", "off");
  auto host = loopback_host();
  ASSERT_TRUE(host);
  StreamPeer peer(*host);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer.open("followed", "first", false));
  ASSERT_TRUE(wait_row(*host, 1, 1));
  auto follower = testing::writer_and_client();
  ASSERT_TRUE(host->subscribe_stream(1, follower.writer, 0).has_value());

  constexpr size_t kFlood = 4 * QuicNetHost::kFinishedRowsPerConn + 100;
  ASSERT_TRUE(peer.flood(kFlood / 2));
  ASSERT_TRUE(peer.end("followed", " and last"));
  ASSERT_TRUE(peer.flood(kFlood - kFlood / 2));
  const uint64_t newest = 1 + kFlood;
  ASSERT_TRUE(wait_row(*host, newest, 1, true));
  std::set<uint64_t> staying{1};
  for (uint64_t f = newest - QuicNetHost::kFinishedRowsPerConn + 1; f <= newest; ++f) staying.insert(f);
  EXPECT_TRUE(wait_ids(*host, staying));

  const auto listed = host->list_streams();
  EXPECT_EQ(listed.size(), QuicNetHost::kFinishedRowsPerConn + 1);
  size_t finished = 0;
  for (const auto& s : listed) finished += s.finished ? 1 : 0;
  EXPECT_EQ(finished, listed.size());
  EXPECT_LT(json::dump(json::encode(NetStreamsReply{listed})).size(), size_t{1} << 20);

  Arrived got = read_to_eof(*follower.client, 1);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "first and last");
  EXPECT_TRUE(rows_of(*host).contains(1));
}

// ------------------------------------------------------------------ bounds on what peers hold open

// The diagnostic lines written while it lives, in order.
class DiagLines {
 public:
  DiagLines() {
    diag::set_capture([this](std::string_view l) {
      MutexLock lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~DiagLines() { diag::clear_capture(); }
  DiagLines(const DiagLines&) = delete;
  DiagLines& operator=(const DiagLines&) = delete;
  // The lines that begin with `tag`.
  std::vector<std::string> tagged(std::string_view tag) const {
    MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(tag)) out.push_back(l);
    return out;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ KOV_GUARDED_BY(mu_);
};

std::string peer_line(const std::string& hex, size_t n, std::string_view what, std::string_view refused) {
  return fmt::format("NET_PEER_BOUND: peer {} holds {} {}, its bound: its new ones are {}", hex, n, what, refused);
}
std::string host_line(size_t n, std::string_view what, std::string_view refused) {
  return fmt::format("NET_HOST_BOUND: peers hold {} {}, the host's bound: new ones are {}", n, what, refused);
}

// The peer id the host lists for the row `id`, or "".
std::string remote_of(const QuicNetHost& host, uint64_t id) {
  auto rows = rows_of(host);
  return rows.contains(id) ? rows.at(id).remote_id_hex : "";
}

// A stream a peer opens past its bound on open rows, or past the host's, is reset at once
// with kRefusedCode and never enters the table; one line per cause, not per stream. The rows
// held stay as they were: their data, their subscribers and their ends still come, and once
// the peer's rows have finished it may open streams again.
TEST(NetHostBounds, StreamsPastTheOpenRowsBoundsAreResetAndTheRowsHeldStay) {
  env::set("KOV_NTP_SERVER", "off");
  DiagLines lines;
  auto host = loopback_host();
  ASSERT_TRUE(host);
  constexpr size_t kPerPeer = 3;
  constexpr size_t kPerHost = 5;
  host->set_open_rows_bounds_for_testing(kPerPeer, kPerHost);
  const std::string reset = fmt::format("stream reset by peer: error {}", QuicNetHost::kRefusedCode);
  constexpr auto kBound = 10s;
  StreamPeer a(*host), b(*host);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.open(fmt::format("a{}", i), fmt::format("a{}", i), false));
    ASSERT_TRUE(wait_row(*host, i + 1, 1)) << i;
  }
  const std::string a_hex = remote_of(*host, 1);
  auto follower = testing::writer_and_client();
  ASSERT_TRUE(host->subscribe_stream(2, follower.writer, 0).has_value());

  // Past the peer's bound: refused, however many times.
  for (const char* name : {"a3", "a4"}) {
    ASSERT_TRUE(a.open(name, name, false));
    EXPECT_EQ(a.read_end(name, kBound), reset) << name;
  }
  // Another peer is within its own bound until the host's is reached.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(b.open(fmt::format("b{}", i), fmt::format("b{}", i), false));
    ASSERT_TRUE(wait_row(*host, 4 + i, 1)) << i;
  }
  ASSERT_TRUE(b.open("b2", "b2", false));
  EXPECT_EQ(b.read_end("b2", kBound), reset);
  EXPECT_EQ(rows_of(*host).size(), kPerHost);

  // What was held goes on: a follower's stream brings its end, an ended one replays.
  ASSERT_TRUE(a.end("a1", "+"));
  Arrived followed = read_to_eof(*follower.client, 2);
  EXPECT_TRUE(followed.eof);
  EXPECT_EQ(followed.bytes, "a1+");
  host->unsubscribe_streams(2, follower.writer);
  ASSERT_TRUE(a.end("a0", "!"));
  ASSERT_TRUE(wait_row(*host, 1, 2, true));
  auto replay = testing::writer_and_client();
  ASSERT_TRUE(host->subscribe_stream(1, replay.writer, 0).has_value());
  Arrived replayed = read_to_eof(*replay.client, 1);
  EXPECT_TRUE(replayed.eof);
  EXPECT_EQ(replayed.bytes, "a0!");
  host->unsubscribe_streams(1, replay.writer);

  // Its two ended rows are finished ones now: the peer holds one open and may open more.
  ASSERT_TRUE(a.open("a5", "a5", false));
  ASSERT_TRUE(wait_row(*host, 6, 1));
  EXPECT_EQ(a.read_end("a5", 500ms), std::nullopt);

  // One line per cause, for all the refusals.
  EXPECT_EQ(lines.tagged("NET_PEER_BOUND:"), std::vector<std::string>{peer_line(a_hex, kPerPeer, "open streams", "reset")});
  EXPECT_EQ(lines.tagged("NET_HOST_BOUND:"), std::vector<std::string>{host_line(kPerHost, "open streams", "reset")});
}

// A connection a peer makes past its bound on connections, or past the host's, is closed at
// once with kRefusedCode and never enters the table nor the presence log; one line per
// cause. The connections held serve on, and once the peer holds fewer it is admitted again.
// The host's own dials and loopback row count against neither bound.
TEST(NetHostBounds, ConnectionsPastTheBoundsAreClosedAndTheOthersServe) {
  env::set("KOV_NTP_SERVER", "off");
  DiagLines lines;
  auto host = loopback_host();
  ASSERT_TRUE(host);
  constexpr size_t kPerPeer = 2;
  constexpr size_t kPerHost = 3;
  host->set_conns_bounds_for_testing(kPerPeer, kPerHost);
  (void)host->dial_loopback();
  auto other = loopback_host();
  ASSERT_TRUE(other);
  auto other_addr = host->decode_addr(other->local_addr());
  ASSERT_TRUE(other_addr.has_value());
  ASSERT_TRUE(host->dial(**other_addr).has_value());
  ASSERT_EQ(host->conn_count(), 2u);

  const std::string refused = fmt::format("closed by peer: too many connections (code {})", QuicNetHost::kRefusedCode);
  auto wait_conns = [&](uint64_t n) {
    for (int i = 0; i < 3000 && host->conn_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return host->conn_count() == n;
  };
  StreamPeer a(*host);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a.dial_again());
  ASSERT_TRUE(wait_conns(4));
  const std::string a_hex = *host->conn_remote_id(3);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a.dial_and_wait_close(), refused) << i;
  StreamPeer b(*host);
  ASSERT_TRUE(b);
  ASSERT_TRUE(wait_conns(5));
  StreamPeer c(*host, false);
  EXPECT_EQ(c.dial_and_wait_close(), refused);
  EXPECT_EQ(host->conn_count(), 5u);

  // The held connections serve: a stream on a's first one arrives whole.
  a.use(0);
  ASSERT_TRUE(a.open("first", "hello", true));
  ASSERT_TRUE(wait_row(*host, 1, 1, true));
  auto serve = testing::writer_and_client();
  ASSERT_TRUE(host->subscribe_stream(1, serve.writer, 0).has_value());
  Arrived got = read_to_eof(*serve.client, 1);
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.bytes, "hello");

  // Once one of a's connections has closed, a is admitted again.
  a.use(1);
  a.close();
  ASSERT_TRUE(wait_conns(4));
  ASSERT_TRUE(a.dial_again());
  ASSERT_TRUE(wait_conns(5));
  EXPECT_EQ(a.closed_within(500ms), std::nullopt);

  // The refused connections never entered the presence log.
  auto presence = testing::writer_and_client();
  ASSERT_TRUE(host->subscribe_presence(presence.writer, 0).has_value());
  size_t connected = 0;
  while (auto env = presence.client->next(1s))
    if (auto e = json::decode<NetPresenceEvent>(env->payload); e && env->kind == "net-presence-event")
      connected += e->kind == "connected" ? 1 : 0;
  EXPECT_EQ(connected, 5u);  // the dial, a's two, b's, a's last

  EXPECT_EQ(lines.tagged("NET_PEER_BOUND:"), std::vector<std::string>{peer_line(a_hex, kPerPeer, "connections", "closed")});
  EXPECT_EQ(lines.tagged("NET_HOST_BOUND:"), std::vector<std::string>{host_line(kPerHost, "connections", "closed")});
}

}  // namespace
}  // namespace kov

namespace kov {
namespace {

// A dial that the peer refuses at its bound fails with the peer's reason, and leaves no row
// on the dialer: the refusal comes before the dialer is told the handshake is done, not
// after a dial that was answered as a success.
TEST(NetHostBounds, ADialThePeerRefusesFailsWithItsReasonAndLeavesNoRow) {
  env::set("KOV_NTP_SERVER", "off");
  auto acceptor = loopback_host();
  auto dialer = loopback_host();
  ASSERT_TRUE(acceptor && dialer);
  acceptor->set_conns_bounds_for_testing(1, 16);
  auto addr = dialer->decode_addr(acceptor->local_addr());
  ASSERT_TRUE(addr.has_value());
  auto first = dialer->dial(**addr);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  // An open stream keeps the first connection in use: nothing may give way to the next.
  auto sid = dialer->open_stream(first->conn_id);
  ASSERT_TRUE(sid.has_value()) << sid.error().text;
  ASSERT_TRUE(dialer->send(*sid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1), false));
  for (int i = 0; i < 20; ++i) {
    auto again = dialer->dial(**addr);
    ASSERT_FALSE(again.has_value()) << "dial " << i << " answered as a success";
    EXPECT_NE(again.error().text.find("too many connections (code 2)"), std::string::npos) << again.error().text;
    EXPECT_EQ(dialer->conn_count(), 1u);
  }
  EXPECT_EQ(acceptor->conn_count(), 1u);
  // The connection held serves on.
  ASSERT_TRUE(dialer->send(*sid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("y"), 1), true));
}

// Of the idle connections between two hosts the newest few stay on both sides and the
// older ones close, each side seeing them end; a connection that carries an open stream
// stays however long, and one left idle alone stays.
TEST(NetHostIdle, IdleConnectionsBeyondTheFewKeptCloseOnBothSides) {
  env::set("KOV_NTP_SERVER", "off");
  auto acceptor = loopback_host();
  auto dialer = loopback_host();
  ASSERT_TRUE(acceptor && dialer);
  constexpr size_t kKept = 2;
  for (auto* h : {acceptor.get(), dialer.get()}) h->set_idle_for_testing(kKept, 300ms);
  auto addr = dialer->decode_addr(acceptor->local_addr());
  ASSERT_TRUE(addr.has_value());
  auto used = dialer->dial(**addr);
  ASSERT_TRUE(used.has_value());
  auto sid = dialer->open_stream(used->conn_id);
  ASSERT_TRUE(sid.has_value());
  // Sent on, so that the acceptor holds the stream too.
  ASSERT_TRUE(dialer->send(*sid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a"), 1), false));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(dialer->dial(**addr).has_value()) << i;
  auto settled = [&](uint64_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (dialer->conn_count() == n && acceptor->conn_count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(settled(kKept + 1)) << dialer->conn_count() << " " << acceptor->conn_count();
  EXPECT_TRUE(dialer->conn_remote_id(used->conn_id).has_value()) << "a connection in use never closes as idle";
  ASSERT_TRUE(dialer->send(*sid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("z"), 1), true));
}

// A request read to its end is answered however late, whichever side asked: the side that
// read it keeps the connection while its answer may still come (its sending half unused),
// the asker while its client follows the row for the answer, and the side that accepted
// the connection never closes it as idle, even with no idle connection kept and a short
// quiet time on both.
TEST(NetHostIdle, ARequestReadIsAnsweredHoweverLateWhicheverSideAsked) {
  env::set("KOV_NTP_SERVER", "off");
  for (bool dialer_asks : {true, false}) {
    SCOPED_TRACE(dialer_asks ? "the dialer asks" : "the acceptor asks");
    auto acceptor = loopback_host();
    auto dialer = loopback_host();
    ASSERT_TRUE(acceptor && dialer);
    for (auto* h : {acceptor.get(), dialer.get()}) h->set_idle_for_testing(0, 100ms);
    auto addr = dialer->decode_addr(acceptor->local_addr());
    ASSERT_TRUE(addr.has_value());
    auto conn = dialer->dial(**addr);
    ASSERT_TRUE(conn.has_value());
    // The `nth` row the host holds of those its peer opened, once it has ended.
    auto peer_row = [](QuicNetHost& h, size_t nth) -> std::optional<NetStreamInfo> {
      for (int i = 0; i < 1000; ++i) {
        size_t k = 0;
        for (const auto& r : h.list_streams())
          if (!r.initiated_locally && r.finished && k++ == nth) return r;
        std::this_thread::sleep_for(10ms);
      }
      return std::nullopt;
    };
    QuicNetHost* asker = dialer.get();
    QuicNetHost* answerer = acceptor.get();
    uint64_t asker_conn = conn->conn_id;
    if (!dialer_asks) {
      // A first exchange tells the acceptor its end of the connection; both rows end.
      auto hello = dialer->open_stream(conn->conn_id);
      ASSERT_TRUE(hello.has_value());
      ASSERT_TRUE(dialer->send(*hello, as_bytes("hello"), true).has_value());
      auto row = peer_row(*acceptor, 0);
      ASSERT_TRUE(row.has_value());
      ASSERT_TRUE(acceptor->send(row->stream_id, as_bytes("hi"), true).has_value());
      asker = acceptor.get();
      answerer = dialer.get();
      asker_conn = row->conn_id;
    }
    auto asked = asker->open_stream(asker_conn);
    ASSERT_TRUE(asked.has_value());
    ASSERT_TRUE(asker->send(*asked, as_bytes("query"), true).has_value());
    // The asker's client follows its row for the answer.
    auto waiting = testing::writer_and_client();
    ASSERT_TRUE(asker->subscribe_stream(*asked, waiting.writer, 0).has_value());
    // The answerer's one row opened by its peer.
    auto request = peer_row(*answerer, 0);
    ASSERT_TRUE(request.has_value());
    // Several sweeps (one a second) pass with the request read and unanswered.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(answerer->send(request->stream_id, as_bytes("answer"), true).has_value())
        << "the answer's connection was closed as idle";
    bool answered = false;
    for (int i = 0; i < 1000 && !answered; ++i) {
      for (const auto& r : asker->list_streams())
        if (r.stream_id == *asked && r.finished && r.next_seq > 0) answered = true;
      if (!answered) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(answered) << "the asker never got the answer";
  }
}

// A transfer held back for want of receive credit frees what idle connections hold of the
// pool: the idle connection that carried an earlier transfer from the same peer closes as
// idle, while one whose open stream a client follows keeps its credit, and the new
// transfer ends.
TEST(NetHostIdle, ATransferShortOfReceiveCreditClosesIdleConnectionsHoldingIt) {
  env::set("KOV_NTP_SERVER", "off");
  auto a = loopback_host();
  auto b = loopback_host();
  ASSERT_TRUE(a && b);
  a->set_receive_pool_for_testing(1u << 20, 512u << 10);
  auto addr = a->decode_addr(b->local_addr());
  ASSERT_TRUE(addr.has_value());
  const std::string big(16u << 20, 'x');
  std::set<uint64_t> served;
  // a asks on a new connection; b answers with `big`, finished or not. Gives a's row.
  auto pull = [&](bool finish) -> std::pair<uint64_t, uint64_t> {
    auto conn = a->dial(**addr);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {0, 0};
    auto sid = a->open_stream(conn->conn_id);
    EXPECT_TRUE(sid.has_value());
    if (!sid) return {conn->conn_id, 0};
    EXPECT_TRUE(a->send(*sid, as_bytes("pull"), true).has_value());
    for (int i = 0; i < 1000; ++i) {
      for (const auto& r : b->list_streams()) {
        if (r.initiated_locally || !r.finished || served.contains(r.stream_id)) continue;
        served.insert(r.stream_id);
        EXPECT_TRUE(b->send(r.stream_id, as_bytes(big), finish).has_value());
        return {conn->conn_id, *sid};
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "b never saw the pull";
    return {conn->conn_id, *sid};
  };
  auto ended = [&](uint64_t sid) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : a->list_streams())
        if (r.stream_id == sid && r.finished) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto [done_conn, done_sid] = pull(true);
  ASSERT_TRUE(ended(done_sid));
  // A connection in use: its stream is still open, and a client follows it.
  auto [open_conn, open_sid] = pull(false);
  auto follower = testing::writer_and_client();
  ASSERT_TRUE(a->subscribe_stream(open_sid, follower.writer, 0).has_value());
  auto [next_conn, next_sid] = pull(true);
  EXPECT_TRUE(ended(next_sid)) << "the transfer after the first never ended";
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = !a->conn_remote_id(done_conn).has_value();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed) << "the idle connection kept its credit";
  EXPECT_TRUE(a->conn_remote_id(open_conn).has_value()) << "a connection in use was closed";
  EXPECT_TRUE(a->conn_remote_id(next_conn).has_value());
}

}  // namespace
}  // namespace kov
