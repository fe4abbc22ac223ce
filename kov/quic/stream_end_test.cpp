// How a stream's sending ends: bytes written right before a close, acknowledgement waits,
// what an ended stream still holds, a dropped receive half, and a peer that stops reading.
#include "kov/quic/quic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "kov/quic/endpoint_core.hpp"
#include "kov/quic/testing/quic_fixture.hpp"
#include "kov/runtime/runtime.hpp"

namespace kov::quic {
namespace {

using asio::awaitable;

// acked() resolves once the peer holds every byte written, read or not, and fails with
// the connection's reason when the connection ends first.
// The client writes "last words" on a stream and closes the connection; the server accepts
// the stream and reads them. With `after_end` the stream is ended and acknowledged before
// the close, and the server accepts it only once the connection has ended and its closing
// period (three PTOs on loopback) is well over; it then reads the end after the words.
// GCC 12 pairs asio's coroutine-frame operator delete with the aligned_alloc inside
// asio's operator new and calls them mismatched; they are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
#pragma GCC diagnostic pop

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

// Peers that each write a few bytes on a stream, end it, wait until this side has
// acknowledged them and close at once, while this side accepts each connection late: every
// one is handed over, closed, and its stream is accepted and read to its end.
TEST_F(QuicTest, ConnectionsClosedBeforeTheyAreAcceptedAreHandedOverWithTheirBytes) {
  constexpr int kPeers = 5;
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto said = run([](Endpoint a, Endpoint b) -> awaitable<std::string> {
    for (int i = 0; i < kPeers; ++i) {
      auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
      if (!cl) co_return "dial failed: " + cl.error().text;
      auto st = co_await cl->open_bi();
      if (!st) co_return "open failed";
      if (!co_await st->send->write_all(std::string_view(fmt::format("quick-{}", i)))) co_return "write failed";
      if (!co_await st->send->finish()) co_return "finish failed";
      if (!co_await st->send->acked()) co_return "not acknowledged";
      cl->close(0, "bye");
    }
    co_return "";
  }(a_, b_), 30s);
  ASSERT_EQ(said, "");
  auto got = run([](Endpoint b) -> awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> got;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < kPeers; ++i) {
      t.expires_after(300ms);  // late: the peer's close has long arrived
      co_await t.async_wait(asio::use_awaitable);
      t.expires_after(5s);
      auto inc = co_await (b.accept() || t.async_wait(asio::use_awaitable));
      if (inc.index() != 0 || !std::get<0>(inc)) {
        got.push_back("no attempt to accept");
        break;
      }
      auto conn = co_await std::get<0>(inc)->accept();
      if (!conn) {
        got.push_back("refused: " + conn.error().text);
        continue;
      }
      auto st = co_await conn->accept_bi();
      if (!st) {
        got.push_back("no stream: " + st.error().text);
        continue;
      }
      auto bytes = co_await st->recv->read_to_end(100);
      if (!bytes) {
        got.push_back("read failed: " + bytes.error().text);
        continue;
      }
      auto why = conn->close_info();
      got.push_back(std::string(bytes->begin(), bytes->end()) + (why ? " / " + why->reason : " / open"));
    }
    co_return got;
  }(b_), 30s);
  std::vector<std::string> want;
  for (int i = 0; i < kPeers; ++i) want.push_back(fmt::format("quick-{} / bye", i));
  EXPECT_EQ(got, want);
}

// Attempts whose handshake failed leave the queue of attempts waiting to be accepted (it
// holds 64): more of them than it holds, none taken, and a peer that then connects, writes
// and closes at once is still queued and handed over with its bytes.
TEST_F(QuicTest, FailedHandshakesDoNotFillTheQueueOfAttempts) {
  constexpr int kFailed = 80;
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto said = run([](Endpoint a, Endpoint b) -> awaitable<std::string> {
    for (int i = 0; i < kFailed; ++i) {
      KeyBytes wrong = b.id();
      wrong[0] ^= 1;  // the dialer refuses the key b proves
      if (co_await dial(a, wrong, b.local_addrs()[0], "test/1")) co_return "a dial with a wrong key connected";
    }
    auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
    if (!cl) co_return "dial failed: " + cl.error().text;
    auto st = co_await cl->open_bi();
    if (!st) co_return "open failed";
    if (!co_await st->send->write_all(std::string_view("quick"))) co_return "write failed";
    if (!co_await st->send->finish()) co_return "finish failed";
    if (!co_await st->send->acked()) co_return "not acknowledged";
    cl->close(0, "bye");
    co_return "";
  }(a_, b_), 60s);
  ASSERT_EQ(said, "");
  auto got = run([](Endpoint b) -> awaitable<std::string> {
    // Attempts that fail after the last Initial may still be queued ahead of the good one.
    for (int i = 0; i <= kFailed; ++i) {
      auto inc = co_await b.accept();
      if (!inc) co_return "no attempt";
      auto conn = co_await inc->accept();
      if (!conn) continue;
      auto st = co_await conn->accept_bi();
      if (!st) co_return "no stream: " + st.error().text;
      auto bytes = co_await st->recv->read_to_end(100);
      if (!bytes) co_return "read failed: " + bytes.error().text;
      co_return std::string(bytes->begin(), bytes->end());
    }
    co_return "never handed over";
  }(b_), 30s);
  EXPECT_EQ(got, "quick");
}

// A close that finds pacing holding its connection's last bytes back waits for them on
// that connection's own timer, never with the endpoint held: a burst of such closes on one
// thread (each connection's, or the endpoint's close of them all) takes far less than their
// waits together, and every connection's last bytes and end still reach the peer ahead of
// its close. The dialing endpoint runs on one thread, so nothing flushes the bytes before
// each close finds them held.
TEST_F(QuicTest, ClosesWaitingForPacingDoNotHoldUpTheEndpoint) {
  enum class Close { EachConnection, TheEndpoint };
  constexpr int kConns = 40;
  constexpr uint64_t kHoldNs = 4'000'000;  // within the bound a close waits for pacing
  for (Close how : {Close::EachConnection, Close::TheEndpoint}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto one = Runtime::start(1, "kov-test-one");
    ASSERT_TRUE(one);
    std::shared_ptr<void> drop_first(nullptr, [this](void*) { a_ = Endpoint(); });  // before its runtime
    EndpointConfig cfg;
    cfg.secret = secret_of(1);
    cfg.alpns = {"test/1"};
    cfg.bind = {loop4()};
    {
      auto bound = Endpoint::bind((*one)->executor(), cfg);
      ASSERT_TRUE(bound) << bound.error().text;
      a_ = std::move(*bound);
    }
    b_ = bind(2, {"test/1"});
    struct Heard {
      std::mutex mu;
      std::vector<std::string> words;
    };
    auto heard = std::make_shared<Heard>();
    rt_->spawn([](Endpoint b, std::shared_ptr<Heard> heard) -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto inc = co_await b.accept();
        if (!inc) co_return;
        asio::co_spawn(ex, [](Incoming inc, std::shared_ptr<Heard> heard) -> awaitable<void> {
          auto conn = co_await inc.accept();
          if (!conn) co_return;
          auto st = co_await conn->accept_bi();
          if (!st) co_return;
          auto bytes = co_await st->recv->read_to_end(100);
          std::lock_guard lk(heard->mu);
          heard->words.push_back(bytes ? std::string(bytes->begin(), bytes->end()) : "read failed: " + bytes.error().text);
        }(std::move(*inc), heard), asio::detached);
      }
    }(b_, heard));
    std::vector<Connection> conns;
    for (int i = 0; i < kConns; ++i) {
      auto c = (*one)->block_on(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"), 10s);
      ASSERT_TRUE(c && *c) << (c ? c->error().text : "timed out");
      conns.push_back(**c);
    }

    close_pacing_for_testing = kHoldNs;
    auto took = (*one)->block_on([](Endpoint a, std::vector<Connection> conns, Close how)
                                     -> awaitable<std::chrono::nanoseconds> {
      const auto t0 = std::chrono::steady_clock::now();
      for (size_t i = 0; i < conns.size(); ++i) {
        auto st = co_await conns[i].open_bi();
        if (!st) continue;
        co_await st->send->write_all(std::string_view(fmt::format("last words {}", i)));
        co_await st->send->finish();
        if (how == Close::EachConnection) conns[i].close(0, "");
      }
      if (how == Close::TheEndpoint) a.close(0, "");
      co_return std::chrono::steady_clock::now() - t0;
    }(a_, conns, how), 30s);
    close_pacing_for_testing = 0;
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, std::chrono::nanoseconds(kConns * kHoldNs / 2)) << "the closes waited one after another";

    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(heard->mu);
        if (heard->words.size() >= size_t{kConns}) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> want;
    for (int i = 0; i < kConns; ++i) want.push_back(fmt::format("last words {}", i));
    std::sort(want.begin(), want.end());
    {
      std::lock_guard lk(heard->mu);
      std::sort(heard->words.begin(), heard->words.end());
      EXPECT_EQ(heard->words, want);
    }
    conns.clear();
    a_ = Endpoint();
    b_.close(0, "");
    b_ = Endpoint();
    one->reset();
  }
}

// Peers that each write a stream, finish it and close their connection at once, with no
// wait between. The close waits until the peer has acknowledged what the finished stream
// holds, so bytes the congestion window held back still go out ahead of it: every stream
// arrives whole. None may ever arrive cut short and read as ended normally. Sizes: within
// the first flight, and far past the congestion window.
TEST_F(QuicTest, AStreamFinishedRightBeforeACloseArrivesWhole) {
  struct Case {
    size_t bytes;
    int conns;
  };
  for (Case k : {Case{9000, 300}, Case{256 * 1024, 40}}) {
    SCOPED_TRACE(k.bytes);
    a_ = bind(1, {"test/1"});
    b_ = bind(2, {"test/1"});
    struct Tally {
      std::mutex mu;
      int whole = 0, cut_short = 0, failed = 0;
      std::string first_failure;
      int total() {
        std::lock_guard lk(mu);
        return whole + cut_short + failed;
      }
    };
    auto tally = std::make_shared<Tally>();
    const auto data = std::make_shared<const std::vector<uint8_t>>(pattern(k.bytes, 11));
    rt_->spawn([](Endpoint b, std::shared_ptr<Tally> tally, std::shared_ptr<const std::vector<uint8_t>> data)
                   -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto inc = co_await b.accept();
        if (!inc) co_return;
        asio::co_spawn(ex, [](Incoming inc, std::shared_ptr<Tally> tally,
                              std::shared_ptr<const std::vector<uint8_t>> data) -> awaitable<void> {
          auto conn = co_await inc.accept();
          Result<std::vector<uint8_t>> got = io_error(IoKind::Other, "no connection");
          if (conn) {
            auto st = co_await conn->accept_bi();
            if (st) {
              got = co_await st->recv->read_to_end(data->size() + 1);
            } else {
              got = std::unexpected(st.error());
            }
          } else {
            got = std::unexpected(conn.error());
          }
          std::lock_guard lk(tally->mu);
          if (!got) {
            if (tally->first_failure.empty()) tally->first_failure = got.error().text;
            ++tally->failed;
          } else if (*got == *data) {
            ++tally->whole;
          } else {
            ++tally->cut_short;
          }
        }(std::move(*inc), tally, data), asio::detached);
      }
    }(b_, tally, data));
    auto sent = run([](Endpoint a, Endpoint b, std::shared_ptr<const std::vector<uint8_t>> data,
                       int conns) -> awaitable<std::string> {
      for (int i = 0; i < conns; ++i) {
        auto cl = co_await dial(a, b.id(), b.local_addrs()[0], "test/1");
        if (!cl) co_return "dial failed: " + cl.error().text;
        auto st = co_await cl->open_bi();
        if (!st) co_return "open failed: " + st.error().text;
        if (!co_await st->send->write_all(std::span<const uint8_t>(*data))) co_return "write failed";
        if (!co_await st->send->finish()) co_return "finish failed";
        cl->close(0, "done");
      }
      co_return "";
    }(a_, b_, data, k.conns), 60s);
    ASSERT_EQ(sent, "");
    for (int i = 0; i < 3000 && tally->total() < k.conns; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lk(tally->mu);
    EXPECT_EQ(tally->cut_short, 0) << "streams cut short read as ended normally";
    EXPECT_EQ(tally->whole, k.conns) << tally->failed << " failed, the first with: " << tally->first_failure;
    a_.close(0, "");
    b_.close(0, "");
  }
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
    // Written, then the connection closed at once: the close goes on sending the bytes,
    // but the wait ends with the close unless the peer has acknowledged them already.
    auto late = co_await cl->open_bi();
    co_await late->send->write_all(std::string_view("late"));
    cl->close(0, "");
    Status lost = co_await late->send->acked();
    co_return std::pair{held, lost};
  }(a_, b_));
  EXPECT_TRUE(got.first) << got.first.error().text;
  if (!got.second) {
    EXPECT_EQ(got.second.error().text, "closed");
  }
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

// A stream that both sides have ended closes with whatever its reader has not taken yet;
// dropping it then gives the connection the credit for those bytes back. Otherwise each
// such stream would shrink the connection's window for good, until nothing moves on it.
TEST_F(QuicTest, BytesLeftUnreadOnAClosedStreamGiveTheirCreditBack) {
  constexpr int kStreams = 40;
  constexpr size_t kEach = 512 * 1024;  // 20 MiB in all, more than a connection's window
  // The receiving endpoint's pool holds far less than what the streams leave unread (but
  // more than one stream's): credit that did not come back would use it up before the end.
  TransportConfig small_pool;
  small_pool.receive_pool = 4u << 20;
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"}, small_pool);
  struct Progress {
    std::atomic<int> started{0}, held{0};  // streams the acceptor took; of those, the peer holds whole
  };
  auto progress = std::make_shared<Progress>();
  // The acceptor answers a stream starting with 'U' with "x" and its end, reads nothing
  // more, and drops the stream once its own end is acknowledged and the peer holds every
  // byte and the end it was sent (the stream is closed then). Other streams it reads.
  rt_->spawn(serve_streams(b_, rt_->executor(), [progress](BiStream st) -> awaitable<void> {
    uint8_t first = 0;
    auto n = co_await st.recv->read_some(std::span(&first, 1));
    if (!n || *n == 0) co_return;
    if (first != 'U') {
      co_await answer_with_length(std::move(st), 1);
      co_return;
    }
    const int index = progress->started++;
    if (!co_await st.send->write_all(std::string_view("x")) || !co_await st.send->finish()) co_return;
    if (!co_await st.send->acked()) co_return;
    // At most the peer's whole run's bound: a peer that fails stops counting.
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (progress->held.load() <= index && std::chrono::steady_clock::now() < give_up) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  auto unread = run([](Connection c, std::shared_ptr<Progress> progress) -> awaitable<Status> {
    auto data = pattern(kEach, 'U');
    data[0] = 'U';
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await c.open_bi();
      if (!st) co_return std::unexpected(st.error());
      if (auto w = co_await st->send->write_all(std::span<const uint8_t>(data)); !w) co_return w;
      if (auto f = co_await st->send->finish(); !f) co_return f;
      if (auto a = co_await st->send->acked(); !a) co_return a;
      auto answer = co_await st->recv->read_to_end(16);
      if (!answer) co_return std::unexpected(answer.error());
      progress->held++;
    }
    co_return Status{};
  }(*conn, progress), 30s);
  ASSERT_TRUE(unread) << unread.error().text;
  auto moved = run(send_marked(*conn, 'F', 4u << 20), 30s);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, 4u << 20);
}

// A write of `data` that runs on the runtime while the test goes on; what it returned
// once it has ended (`ended`, which waits for it).
class BackgroundWrite {
 public:
  BackgroundWrite(Runtime& rt, std::shared_ptr<SendStream> send, std::vector<uint8_t> data) {
    rt.spawn([](std::shared_ptr<SendStream> send, std::vector<uint8_t> data,
                std::shared_ptr<State> st) -> awaitable<void> {
      Status r = co_await send->write_all(std::span<const uint8_t>(data));
      std::lock_guard lk(st->mu);
      st->result = r;
    }(std::move(send), std::move(data), state_));
  }
  // Its result, or nothing when it has not ended within about 10 s.
  std::optional<Status> ended() const {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(state_->mu);
        if (state_->result) return state_->result;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<Status> result;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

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
    std::optional<BackgroundWrite> waiting;
    if (before == Before::AllSentAndAcked) {
      ASSERT_TRUE(run(send->write_all(std::string_view("hello"))));
      ASSERT_TRUE(run(send->acked()));
    } else {
      waiting.emplace(*rt_, send, pattern(1 << 20, 4));  // more than the send buffer and the window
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
      std::optional<Status> r = waiting->ended();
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


// A request the peer sent whole and then stopped wanting the answer to (it stops reading
// before this side wrote a byte of it): the answer's write and end fail with that reason,
// both right after the stop arrived and once ngtcp2 may have closed the stream.
TEST_F(QuicTest, AStreamThePeerStoppedBeforeItsFirstByteRefusesWrites) {
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto [cl, sv] = connected();
  ASSERT_TRUE(cl && sv);
  for (bool let_it_close : {false, true}) {
    SCOPED_TRACE(let_it_close);
    auto st = run(cl.open_bi());
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_TRUE(run(st->send->write_all(std::string_view("request"))));
    ASSERT_TRUE(run(st->send->finish()));
    auto peer = run(sv.accept_bi());
    ASSERT_TRUE(peer) << peer.error().text;
    auto req = run(peer->recv->read_to_end(100));
    ASSERT_TRUE(req) << req.error().text;
    st->recv.reset();  // STOP_SENDING
    // What the client sends after its stop arrives after it (or with it).
    auto after = run(cl.open_bi());
    ASSERT_TRUE(after) << after.error().text;
    ASSERT_TRUE(run(after->send->write_all(std::string_view("after"))));
    ASSERT_TRUE(run(after->send->finish()));
    auto next = run(sv.accept_bi());
    ASSERT_TRUE(next) << next.error().text;
    ASSERT_TRUE(run(next->recv->read_to_end(100)));
    // The RESET_STREAM ngtcp2 answers with is acknowledged within a few round trips, and
    // the stream (whose receiving has ended) closes.
    if (let_it_close) std::this_thread::sleep_for(200ms);

    auto w = on_this_thread(peer->send->write_all(std::string_view("response")));
    ASSERT_TRUE(w.has_value());
    ASSERT_FALSE(*w) << "a write after the stop was taken";
    EXPECT_EQ(w->error().kind, IoKind::Closed);
    EXPECT_EQ(w->error().text, "stopped by peer");
    auto f = on_this_thread(peer->send->finish());
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(*f);
    EXPECT_EQ(f->error().text, "stopped by peer");
  }
}

// A stream whose sending ends without delivery, by this side's reset or the peer's stop,
// while the peer keeps its own direction open (so ngtcp2 does not close the stream): the
// bytes it held give their room in the connection's budget back at once, and the writer
// waiting for room learns why it ends.
TEST_F(QuicTest, AStreamWhoseSendingEndedGivesItsBudgetBack) {
  enum class End { ResetHere, StoppedByPeer };
  TransportConfig sender;
  sender.stream_send_buffer = 1u << 20;
  sender.connection_send_buffer = 1u << 20;
  TransportConfig receiver;
  receiver.stream_window = 256 * 1024;  // the stream stalls on it, holding the whole budget
  for (End end : {End::ResetHere, End::StoppedByPeer}) {
    SCOPED_TRACE(static_cast<int>(end));
    a_ = bind(1, {"test/1"}, sender);
    b_ = bind(2, {"test/1"}, receiver);
    auto [cl, sv] = connected();
    ASSERT_TRUE(cl && sv);
    auto st = run(cl.open_bi());
    ASSERT_TRUE(st) << st.error().text;
    std::shared_ptr<SendStream> send(std::move(st->send));  // shared with the waiting writer
    BackgroundWrite waiting(*rt_, send, pattern(4u << 20, 5));  // more than the buffer and the window
    auto peer = run(sv.accept_bi());  // the peer never reads, nor ends its own direction
    ASSERT_TRUE(peer) << peer.error().text;
    for (int i = 0; i < 1000 && cl.stats().send_held < sender.connection_send_buffer; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(cl.stats().send_held, sender.connection_send_buffer);

    if (end == End::ResetHere) {
      send->reset(7);
    } else {
      peer->recv.reset();  // STOP_SENDING
    }
    std::optional<Status> r = waiting.ended();
    ASSERT_TRUE(r.has_value()) << "the waiting write never ended";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text, end == End::ResetHere ? "stream reset" : "stopped by peer");
    for (int i = 0; i < 1000 && cl.stats().send_held > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cl.stats().send_held, 0u);

    // Another stream has the whole budget again: a write of more than its own room is
    // taken whole although the peer reads none of it.
    auto other = run(cl.open_bi());
    ASSERT_TRUE(other) << other.error().text;
    const auto data = pattern(768 * 1024, 6);
    auto w = on_this_thread(other->send->write_all(std::span<const uint8_t>(data)), 10s);
    ASSERT_TRUE(w.has_value()) << "the other stream's write waits for room";
    EXPECT_TRUE(*w) << w->error().text;
    cl.close(0, "");
  }
}

// Writers wait in line for room in their connection's budget, longest first, and are woken
// whenever room is free: one alone fills the budget to its end. One whose wait ends
// without room (here: its bound passes, as a network host's send bound does)
// leaves the line, and room freed later reaches the writer behind it, however little.
// Every stream's peer holds it without reading and the peer's window is small, so no
// acknowledgement frees anything: only the room a reset gives back can wake a writer.
TEST_F(QuicTest, AWriterThatStopsWaitingForRoomLeavesTheLineToTheNext) {
  TransportConfig sender;
  sender.stream_send_buffer = 2u << 20;  // the budget, not the stream's buffer, holds writers
  sender.connection_send_buffer = 1u << 20;
  TransportConfig receiver;
  receiver.stream_window = 64 * 1024;
  a_ = bind(1, {"test/1"}, sender);
  b_ = bind(2, {"test/1"}, receiver);
  auto [cl, sv] = connected();
  ASSERT_TRUE(cl && sv);
  auto open = [&]() -> std::shared_ptr<SendStream> {
    auto st = run(cl.open_bi());
    if (!st) return nullptr;
    std::shared_ptr<SendStream> send(std::move(st->send));
    return send;
  };
  auto filler = open();
  ASSERT_TRUE(filler);
  BackgroundWrite fill(*rt_, filler, pattern(4u << 20, 1));
  for (int i = 0; i < 1000 && cl.stats().send_held < sender.connection_send_buffer; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The writer never waits while room is free, however little: it fills the budget.
  ASSERT_EQ(cl.stats().send_held, sender.connection_send_buffer) << "a writer waits while room is free";
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_TRUE(second);
  // The first writer waits with a bound; the second joins the line behind it.
  const auto data = pattern(512 * 1024, 2);
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  // On a strand, as a write raced against a timer must be on a runtime of several workers.
  runtime::spawn_detached(asio::make_strand(rt_->executor()), "bounded write",
                          [](std::shared_ptr<SendStream> send, std::vector<uint8_t> data,
                             std::shared_ptr<std::atomic<bool>> gave_up) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(300ms);
    auto r = co_await (send->write_all(std::span<const uint8_t>(data)) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) *gave_up = true;
  }(first, data, gave_up));
  std::this_thread::sleep_for(100ms);
  BackgroundWrite behind(*rt_, second, data);
  for (int i = 0; i < 500 && !*gave_up; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*gave_up) << "the first write was not held up";
  // Less than a burst of room comes back: the writer now first in line takes it.
  filler->reset(1);
  std::optional<Status> r = behind.ended();
  ASSERT_TRUE(r.has_value()) << "the writer behind the one that gave up was never woken";
  EXPECT_TRUE(*r) << r->error().text;
  cl.close(0, "");
}

}  // namespace
}  // namespace kov::quic
