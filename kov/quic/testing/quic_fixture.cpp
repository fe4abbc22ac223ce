/*
 * Moves test data over bidirectional QUIC streams between two loopback endpoints and checks it by
 * a digest or a length instead of an echo. The sending coroutines write, finish their side and
 * then wait for a short answer; the answering ones write only after reading up to that finish.
 * expected_digest computes locally what digest_stream sends, so their byte layouts must change
 * together.
 */
#include "kov/quic/testing/quic_fixture.hpp"

#include <algorithm>

#include "kov/base/crypto.hpp"

namespace kov::quic {

using asio::awaitable;

std::array<uint8_t, 32> secret_of(uint8_t seed) {
  std::array<uint8_t, 32> s{};
  s.fill(seed);
  return s;
}

Endpoint QuicTest::bind(uint8_t seed, std::vector<std::string> alpns, TransportConfig t) {
  EndpointConfig cfg;
  cfg.secret = secret_of(seed);
  cfg.alpns = std::move(alpns);
  cfg.bind = {loop4(), loop6()};
  cfg.transport = t;
  auto ep = Endpoint::bind(rt_->executor(), cfg);
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().text);
  return ep ? *ep : Endpoint();
}

// `sizes` must not be empty: its largest entry sizes the buffer and its length wraps the index.
// With {3, 10} the reads ask for at most 3, 10, 3 and so on bytes.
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
  // High byte first, after the 32 hash bytes: a total of 258 ends in 1, 2.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(total >> (8 * i)));
  if (co_await st.send->write_all(std::span<const uint8_t>(out))) co_await st.send->finish();
}

awaitable<void> serve_streams_of(Connection conn, asio::any_io_executor ex,
                                 std::function<awaitable<void>(BiStream)> handle) {
  for (;;) {
    auto st = co_await conn.accept_bi();
    if (!st) co_return;
    asio::co_spawn(ex, handle(std::move(*st)), asio::detached);
  }
}

// Takes one connection from `ep` and no second one.
awaitable<void> serve_streams(Endpoint ep, asio::any_io_executor ex, std::function<awaitable<void>(BiStream)> handle) {
  auto inc = co_await ep.accept();
  if (!inc) co_return;
  auto conn = co_await inc->accept();
  if (!conn) co_return;
  co_await serve_streams_of(std::move(*conn), ex, std::move(handle));
}


awaitable<void> digest_server(Endpoint ep, asio::any_io_executor ex, std::vector<size_t> sizes) {
  // The lambda is no coroutine itself: digest_stream's frame holds its own copy of `sizes`, so a
  // stream's task does not depend on the lambda's captures.
  return serve_streams(std::move(ep), ex, [sizes](BiStream st) { return digest_stream(std::move(st), sizes); });
}

void QuicTest::bind_digest_pair(TransportConfig t) {
  a_ = bind(1, {"test/1"}, t);
  b_ = bind(2, {"test/1"}, t);
  rt_->spawn(digest_server(b_, rt_->executor()));
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The + 1 keeps seed 0 off state 0, from which the shifts yield only zeros. Seed 0 starts at 1,
  // reaches 0x42021 after the three shifts and gives 0x21 as the first byte.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}


std::vector<uint8_t> expected_digest(std::span<const uint8_t> data, uint64_t repeat) {
  crypto::Sha256 h;
  for (uint64_t i = 0; i < repeat; ++i) h.update(data);
  auto d = h.finish();
  std::vector<uint8_t> out(d.begin(), d.end());
  uint64_t total = data.size() * repeat;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(total >> (8 * i)));
  return out;
}

awaitable<Result<std::vector<uint8_t>>> send_and_digest(Connection c, std::span<const uint8_t> data,
                                                        uint64_t repeat) {
  auto st = co_await c.open_bi();
  if (!st) co_return std::unexpected(st.error());
  for (uint64_t i = 0; i < repeat; ++i) {
    if (auto w = co_await st->send->write_all(data); !w) co_return std::unexpected(w.error());
  }
  // The peer answers only after the end of the stream, so reading before finish() would leave both
  // sides waiting. The limit of 100 covers the 40-byte digest answer and the 8-byte length.
  if (auto f = co_await st->send->finish(); !f) co_return std::unexpected(f.error());
  co_return co_await st->recv->read_to_end(100);
}

awaitable<Result<Connection>> dial(Endpoint a, KeyBytes id, Addr to, std::string alpn) {
  std::vector<Addr> addrs{to};
  co_return co_await a.connect(id, addrs, alpn);
}

void QuicTest::stop_sending() {
  a_.close(0, "");
  b_.close(0, "");
  a_ = Endpoint();  // the endpoints go before the runtime they run on
  b_ = Endpoint();
  rt_.reset();
}

std::pair<Connection, Connection> QuicTest::connected() {
  // Each run() ends before the next starts, so the dial has to complete before b_ accepts.
  auto cl = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  EXPECT_TRUE(cl) << (cl ? "" : cl.error().text);
  auto inc = run(b_.accept());
  EXPECT_TRUE(inc);
  if (!cl || !inc) return {};
  auto sv = run(inc->accept());
  EXPECT_TRUE(sv) << (sv ? "" : sv.error().text);
  return {*cl, sv ? *sv : Connection()};
}

awaitable<void> answer_with_length(BiStream st, uint64_t read) {
  auto rest = co_await st.recv->read_to_end(64 << 20);
  if (!rest) co_return;
  const uint64_t len = rest->size() + read;
  std::array<uint8_t, 8> answer;
  for (int i = 0; i < 8; ++i) answer[i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  co_await st.send->write_all(std::span<const uint8_t>(answer));
  co_await st.send->finish();
}

awaitable<Result<uint64_t>> send_and_read_length(Connection c, const std::vector<uint8_t>& data) {
  auto got = co_await send_and_digest(c, data);
  if (!got) co_return std::unexpected(got.error());
  if (got->size() != 8) co_return io_error(IoKind::InvalidData, "short answer");
  uint64_t len = 0;
  // Undoes answer_with_length's byte order: a final 1, 2 gives 1 << 8 | 2 = 258.
  for (uint8_t b : *got) len = len << 8 | b;
  co_return len;
}

awaitable<void> hold_or_answer(BiStream st) {
  uint8_t first = 0;
  auto n = co_await st.recv->read_some(std::span(&first, 1));
  if (!n || *n == 0) co_return;
  if (first == 'S') {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(120s);
    // `st` stays in this frame during the wait, which keeps the stream's handles alive while
    // nothing reads.
    co_await t.async_wait(asio::use_awaitable);
    co_return;
  }
  co_await answer_with_length(std::move(st), 1);
}

// `n` must be at least 1, since the first byte is overwritten. Against hold_or_answer, a `first`
// other than 'S' gets `n` back: 1 byte read there plus n - 1.
awaitable<Result<uint64_t>> send_marked(Connection c, uint8_t first, size_t n) {
  auto data = pattern(n, first);
  data[0] = first;
  co_return co_await send_and_read_length(c, data);
}

}  // namespace kov::quic
