// Streams carry what is written whole and in order: one after another and side by side,
// read in pieces of any length, written from threads that are not the runtime's, and
// writes that cannot go out fail with the reason. What a connection's streams hold for
// sending stays within its budget, and a stream whose peer does not read leaves room for
// the others.
#include "kov/quic/quic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kov/quic/block_pool.hpp"
#include "kov/quic/send_queue.hpp"
#include "kov/quic/udp.hpp"

#include "kov/quic/testing/quic_fixture.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace kov::quic {
namespace {

using asio::awaitable;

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
  // The engine reads the hook without a lock, so it is set before any endpoint runs and
  // cleared once nothing sends any more; what it shares with the test is its own, so that
  // a test cut short leaves it nothing to dangle.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, holding = false, written = false, overlapped = false;
  };
  auto h = std::make_shared<Hold>();
  auto& hooks = udp_hooks_for_testing();
  hooks.on_segmented = [h](std::span<const uint8_t>, size_t) {
    std::unique_lock lk(h->mu);
    if (!std::exchange(h->armed, false)) return;
    h->holding = true;
    h->cv.notify_all();
    h->overlapped = h->cv.wait_for(lk, 3s, [&] { return h->written; });
  };
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor()));
  {
    auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
    ASSERT_TRUE(conn) << conn.error().text;
    auto st = run(conn->open_bi());
    ASSERT_TRUE(st) << st.error().text;

    const auto first = pattern(1 << 20, 5), second = pattern(65536, 6);
    {
      std::lock_guard lk(h->mu);
      h->armed = true;
    }
    auto w1 = on_this_thread(st->send->write_all(std::span<const uint8_t>(first)));
    ASSERT_TRUE(w1 && *w1);
    {
      std::unique_lock lk(h->mu);
      ASSERT_TRUE(h->cv.wait_for(lk, 10s, [&] { return h->holding; })) << "no segmented send";
    }
    auto w2 = on_this_thread(st->send->write_all(std::span<const uint8_t>(second)));
    {
      std::lock_guard lk(h->mu);
      h->written = true;
      h->cv.notify_all();
    }
    ASSERT_TRUE(w2 && *w2);
    auto f = on_this_thread(st->send->finish());
    ASSERT_TRUE(f && *f);
    auto got = run(st->recv->read_to_end(100), 20s);
    {
      std::lock_guard lk(h->mu);
      EXPECT_TRUE(h->overlapped) << "the write waited for the engine";
    }
    ASSERT_TRUE(got) << got.error().text;
    std::vector<uint8_t> all(first);
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(*got, expected_digest(all));
    conn->close(0, "");
  }
  stop_sending();
  hooks.on_segmented = nullptr;
}

// A write from another thread on a stream that no longer takes writes fails with the
// reason.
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

// A reader may wait for a stream's bytes without a buffer to read them into: readable()
// resumes once a read would not wait (bytes are held, the end or a reset has come) and
// waits until then; a wait that is cancelled leaves the stream to be read as before.
TEST_F(QuicTest, ReadableResumesOnceAReadWouldNotWait) {
  enum class Then { Bytes, End, Reset };
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto [cl, sv] = connected();
  ASSERT_TRUE(cl && sv);
  const uint8_t one = 0x5a;
  std::array<uint8_t, 4> buf{};
  for (Then then : {Then::Bytes, Then::End, Then::Reset}) {
    SCOPED_TRACE(static_cast<int>(then));
    auto st = run(cl.open_bi());
    ASSERT_TRUE(st) << st.error().text;
    auto w = on_this_thread(st->send->write_all(std::span(&one, 1)));
    ASSERT_TRUE(w && *w);
    auto peer = run(sv.accept_bi());
    ASSERT_TRUE(peer) << peer.error().text;
    EXPECT_TRUE(run(peer->recv->readable()));
    auto first = run(peer->recv->read_some(buf));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, 1u);
    // Nothing more is held: the wait lasts until it is cancelled.
    const bool timer_won = run([](RecvStream& r) -> awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      auto v = co_await (r.readable() || t.async_wait(asio::use_awaitable));
      co_return v.index() == 1;
    }(*peer->recv));
    EXPECT_TRUE(timer_won);
    switch (then) {
      case Then::Bytes: {
        auto again = on_this_thread(st->send->write_all(std::span(&one, 1)));
        ASSERT_TRUE(again && *again);
        break;
      }
      case Then::End: ASSERT_TRUE(run(st->send->finish())); break;
      case Then::Reset: st->send->reset(7); break;
    }
    EXPECT_TRUE(run(peer->recv->readable()));
    auto next = run(peer->recv->read_some(buf));
    switch (then) {
      case Then::Bytes: ASSERT_TRUE(next); EXPECT_EQ(*next, 1u); break;
      case Then::End: ASSERT_TRUE(next); EXPECT_EQ(*next, 0u); break;
      case Then::Reset: EXPECT_FALSE(next); break;
    }
  }
}

// Many writers at once on streams of one connection hold no more than the connection's
// budget for sending (plus the room each stream has of its own), however much their
// streams' buffers would take, and every stream still arrives whole. The blocks they send
// in go round the endpoint's pool: far fewer are made than the bytes sent would fill.
TEST_F(QuicTest, ManyWritersStayWithinTheConnectionsBudgetAndReuseTheirBlocks) {
  constexpr int kStreams = 32;
  constexpr size_t kEach = 1 << 20;
  TransportConfig t;
  t.connection_send_buffer = 512 * 1024;  // a stream alone could hold 4 MiB
  a_ = bind(1, {"test/1"}, t);
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor()));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  const uint64_t made_before = a_.stats().blocks_made;
  struct Outcome {
    std::vector<std::vector<uint8_t>> datas;  // written only before the writers start
    std::mutex mu;
    std::vector<std::optional<Result<std::vector<uint8_t>>>> got = decltype(got)(kStreams);
  };
  auto out = std::make_shared<Outcome>();
  auto& datas = out->datas;
  for (int i = 0; i < kStreams; ++i) datas.push_back(pattern(kEach, 500 + i));
  for (int i = 0; i < kStreams; ++i) {
    rt_->spawn([](Connection c, std::shared_ptr<Outcome> out, int i) -> awaitable<void> {
      auto r = co_await send_and_digest(c, out->datas[i]);
      std::lock_guard lk(out->mu);
      out->got[i] = std::move(r);
    }(*conn, out, i));
  }
  auto all_done = [&] {
    std::lock_guard lk(out->mu);
    return std::all_of(out->got.begin(), out->got.end(), [](auto& g) { return g.has_value(); });
  };
  for (int i = 0; i < 12000 && !all_done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_done()) << "not every stream was answered";
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(*out->got[i]) << out->got[i]->error().text;
    EXPECT_EQ(**out->got[i], expected_digest(datas[i]));
  }
  const ConnStats st = conn->stats();
  // Room a stream takes beyond the budget is its own room, counted in whole blocks.
  const uint64_t bound = t.connection_send_buffer + kStreams * (SendQueue::kOwnRoom + kChunk);
  EXPECT_GT(st.send_held_peak, 0u);
  EXPECT_LE(st.send_held_peak, bound);
  EXPECT_EQ(st.send_held, 0u) << "every byte was acknowledged";
  // The bytes sent fill kStreams * kEach / kChunk = 512 blocks; what is held at once fills
  // at most bound / kChunk = 72, and each stream receives its answer in one more.
  const uint64_t made = a_.stats().blocks_made - made_before;
  EXPECT_LE(made, bound / kChunk + kStreams + 32) << "blocks were made afresh instead of reused";
}

// Streams whose peer does not read (its flow control holds their bytes back) fill their
// buffers and, here, the whole budget of their connection; a stream whose peer reads still
// moves its bytes, in the room every stream has of its own, and the stalled streams flow
// again once their peer reads.
TEST_F(QuicTest, StreamsWhosePeerDoesNotReadLeaveTheOthersRoomToSend) {
  constexpr int kStalled = 3;
  TransportConfig ta;
  ta.stream_send_buffer = 512 * 1024;
  ta.connection_send_buffer = 512 * 1024;  // one stalled stream can fill it
  TransportConfig tb;
  tb.stream_window = 64 * 1024;
  a_ = bind(1, {"test/1"}, ta);
  b_ = bind(2, {"test/1"}, tb);
  // The acceptor reads a stream whose first byte is 'S' only once `go` is set.
  struct Gate {
    std::atomic<bool> go{false};
  };
  auto gate = std::make_shared<Gate>();
  rt_->spawn(serve_streams(b_, rt_->executor(), [gate](BiStream st) {
    return [](BiStream st, std::shared_ptr<Gate> gate) -> awaitable<void> {
      uint8_t first = 0;
      auto n = co_await st.recv->read_some(std::span(&first, 1));
      if (!n || *n == 0) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (first == 'S' && !gate->go) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await answer_with_length(std::move(st), 1);
    }(std::move(st), gate);
  }));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  // Sends `first` and then `n` bytes on a new stream, and returns the length the peer read.
  auto send = [](Connection c, uint8_t first, size_t n) -> awaitable<Result<uint64_t>> {
    auto data = pattern(n, first);
    data.insert(data.begin(), first);
    co_return co_await send_and_read_length(c, data);
  };
  struct Stalled {
    std::mutex mu;
    std::vector<Result<uint64_t>> got;
  };
  auto stalled = std::make_shared<Stalled>();
  for (int i = 0; i < kStalled; ++i) {
    rt_->spawn([](Connection c, auto send, std::shared_ptr<Stalled> out) -> awaitable<void> {
      auto r = co_await send(c, 'S', 2 << 20);
      std::lock_guard lk(out->mu);
      out->got.push_back(std::move(r));
    }(*conn, send, stalled));
  }
  // The stalled streams take the budget up.
  for (int i = 0; i < 2000 && conn->stats().send_held < ta.connection_send_buffer; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(conn->stats().send_held, ta.connection_send_buffer);
  auto flowing = run(send(*conn, 'F', 4 << 20), 120s);
  ASSERT_TRUE(flowing) << flowing.error().text;
  EXPECT_EQ(*flowing, (4u << 20) + 1);
  {
    std::lock_guard lk(stalled->mu);
    EXPECT_TRUE(stalled->got.empty()) << "a stalled stream ended before its peer read it";
  }
  gate->go = true;
  auto all_in = [&] {
    std::lock_guard lk(stalled->mu);
    return stalled->got.size() == size_t{kStalled};
  };
  for (int i = 0; i < 12000 && !all_in(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_in()) << "the stalled streams did not flow once read";
  for (auto& r : stalled->got) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (2u << 20) + 1);
  }
}

// Two streams whose peer does not read take their whole windows at the peer (more than
// half its connection's window together, less than all of it) and most of the sender's
// budget; a third stream whose peer reads must go on at once and to its end: neither the
// connection's credit at the peer nor the sender's line for room holds the third writer
// while room it may use is free.
TEST_F(QuicTest, AWriterBehindStreamsWhosePeerDoesNotReadGoesOnWhileRoomIsFree) {
  const TransportConfig defaults;
  TransportConfig peer;
  peer.connection_window = 32u << 20;
  peer.stream_window = 10u << 20;  // two of them: 20 MiB unread
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"}, peer);
  // The acceptor never reads past the first byte of a stream that starts with 'S'; it reads
  // every other stream to its end and answers with the length it read.
  rt_->spawn(serve_streams(b_, rt_->executor(), hold_or_answer));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  std::vector<std::shared_ptr<SendStream>> unread;
  for (int i = 0; i < 2; ++i) {
    auto st = run(conn->open_bi());
    ASSERT_TRUE(st) << st.error().text;
    unread.emplace_back(std::move(st->send));
    auto data = pattern(3 * peer.stream_window, 'S');
    data[0] = 'S';
    rt_->spawn([](std::shared_ptr<SendStream> send, std::vector<uint8_t> data) -> awaitable<void> {
      co_await send->write_all(std::span<const uint8_t>(data));
    }(unread.back(), std::move(data)));
  }
  // Most of the budget, at least: a writer takes room a burst at a time.
  const uint64_t most = defaults.connection_send_buffer - 2 * SendQueue::kCopyBurst;
  for (int i = 0; i < 2000 && conn->stats().send_held < most; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(conn->stats().send_held, most);
  // More than the peer's connection window leaves beside the unread streams' windows.
  constexpr size_t kThird = 48u << 20;
  auto third = run(send_marked(*conn, 'F', kThird), 60s);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(*third, kThird);
  for (auto& s : unread) s->reset(1);
  conn->close(0, "");
}

// Every connection of every peer that sends at once, with nobody reading: what the
// acceptor takes in (everything it acknowledges is held, in order or out of it) stays within
// a base window for each connection plus its endpoint's receive pool, however much the
// streams' own windows would let in. A connection made meanwhile still moves its bytes, and
// the pool is whole again once the held connections close.
TEST_F(QuicTest, WhatManyConnectionsSendAtOnceStaysWithinTheBaseWindowsAndThePool) {
  constexpr int kConns = 16, kStreams = 2;
  constexpr size_t kEach = 2u << 20;
  TransportConfig peer;  // connections start with the default base window
  peer.stream_window = 1u << 20;  // two streams a connection: 2 MiB each, 32 MiB in all
  peer.receive_pool = 2u << 20;
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"}, peer);
  // The acceptor holds a stream whose first byte is 'S' without reading on, and reads every
  // other one to its end, answering with the length it read; over every connection.
  rt_->spawn([](Endpoint ep, asio::any_io_executor ex) -> awaitable<void> {
    for (;;) {
      auto inc = co_await ep.accept();
      if (!inc) co_return;
      auto conn = co_await inc->accept();
      if (!conn) continue;
      asio::co_spawn(ex, serve_streams_of(*conn, ex, hold_or_answer), asio::detached);
    }
  }(b_, rt_->executor()));
  std::vector<Connection> conns;
  std::vector<std::shared_ptr<SendStream>> sends;
  auto data = pattern(kEach, 'S');
  data[0] = 'S';
  for (int i = 0; i < kConns; ++i) {
    auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
    ASSERT_TRUE(conn) << conn.error().text;
    conns.push_back(*conn);
    for (int k = 0; k < kStreams; ++k) {
      auto st = run(conn->open_bi());
      ASSERT_TRUE(st) << st.error().text;
      sends.emplace_back(std::move(st->send));
    }
  }
  for (auto& send : sends) {
    rt_->spawn([](std::shared_ptr<SendStream> send, std::span<const uint8_t> data) -> awaitable<void> {
      co_await send->write_all(data);
    }(send, std::span<const uint8_t>(data)));
  }
  // What the acceptor has acknowledged, once it stops growing.
  auto taken_in = [&] {
    uint64_t held = 0;
    for (auto& send : sends) held += send->held_bytes();
    return kConns * kStreams * kEach - held;
  };
  uint64_t taken = 0;
  for (int quiet = 0, i = 0; quiet < 50 && i < 2000; ++i) {
    std::this_thread::sleep_for(20ms);
    const uint64_t now = taken_in();
    quiet = now == taken && now > 0 ? quiet + 1 : 0;
    taken = now;
  }
  EXPECT_GT(taken, kConns * peer.connection_window / 2);
  EXPECT_LE(taken, kConns * peer.connection_window + peer.receive_pool);
  EXPECT_LE(b_.stats().recv_pool_used, peer.receive_pool);

  auto fresh = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(fresh) << fresh.error().text;
  auto moved = run(send_marked(*fresh, 'F', 4u << 20), 60s);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, 4u << 20);

  for (auto& send : sends) send->reset(1);
  for (auto& c : conns) c.close(0, "");
  uint64_t used = b_.stats().recv_pool_used;
  for (int i = 0; i < 500 && used > 0; ++i) {
    std::this_thread::sleep_for(20ms);
    used = b_.stats().recv_pool_used;
  }
  EXPECT_EQ(used, 0u) << "closed connections kept their share of the pool";
}

}  // namespace
}  // namespace kov::quic
