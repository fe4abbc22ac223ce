// What the QUIC tests share: a runtime with two endpoints on loopback (QuicTest), peers
// that answer streams with a digest of what they read, test data and its digests, and a way
// to run a task on a thread that is not the runtime's.
//
// Every endpoint binds 127.0.0.1 and ::1 only; every wait has a bound, and a run() whose
// bound passes fails the test and ends the process.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "kov/quic/quic.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/runtime/testing/runtime_fixture.hpp"

namespace kov::quic {

using namespace std::chrono_literals;

// The Ed25519 secret of 32 bytes `seed`.
std::array<uint8_t, 32> secret_of(uint8_t seed);
inline Addr loop4() { return Addr(asio::ip::make_address("127.0.0.1"), 0); }
inline Addr loop6() { return Addr(asio::ip::make_address("::1"), 0); }

// The endpoints go before the runtime (RuntimeTest's), and a derived fixture's members
// before both.
class QuicTest : public testing::RuntimeTest {
 protected:
  // An endpoint on both loopbacks with the secret of `seed`.
  Endpoint bind(uint8_t seed, std::vector<std::string> alpns, TransportConfig t = {});
  // a_'s connection to b_, and b_'s end of it (empty handles when that failed).
  std::pair<Connection, Connection> connected();
  // a_ and b_ with transport `t`, b_ answering every stream of one connection with its digest.
  void bind_digest_pair(TransportConfig t);
  // Closes a_ and b_ and ends the runtime, the endpoints first: once it returns nothing
  // sends any more, so a test may clear a UDP test hook it set before binding.
  void stop_sending();
  Endpoint a_, b_;
};

// Reads each stream to its end and answers with the SHA-256 of what it read and its
// length (8 bytes, big-endian), so that large transfers are checked without echoing.
// Reads are as long as `sizes` says, one after another, round and round.
asio::awaitable<void> digest_stream(BiStream st, std::vector<size_t> sizes);
// The acceptor's side of one connection: each stream the peer opens goes to `handle`, on a
// task of its own.
// Each stream the peer of `conn` opens goes to `handle`, on a task of its own.
asio::awaitable<void> serve_streams_of(Connection conn, asio::any_io_executor ex,
                                       std::function<asio::awaitable<void>(BiStream)> handle);
asio::awaitable<void> serve_streams(Endpoint ep, asio::any_io_executor ex,
                                    std::function<asio::awaitable<void>(BiStream)> handle);
// serve_streams with digest_stream.
asio::awaitable<void> digest_server(Endpoint ep, asio::any_io_executor ex,
                                    std::vector<size_t> sizes = {65536});
// `n` bytes of a pseudo-random pattern that `seed` chooses.
std::vector<uint8_t> pattern(size_t n, uint32_t seed);
// What digest_stream answers for `data` sent `repeat` times.
std::vector<uint8_t> expected_digest(std::span<const uint8_t> data, uint64_t repeat = 1);
// Sends `data` (`repeat` times) on a new stream and returns the peer's digest answer.
asio::awaitable<Result<std::vector<uint8_t>>> send_and_digest(Connection c, std::span<const uint8_t> data,
                                                              uint64_t repeat = 1);
// Reads the rest of the stream (`read` bytes of it already taken) and answers with the
// whole length as 8 big-endian bytes, then ends its side.
asio::awaitable<void> answer_with_length(BiStream st, uint64_t read);
// Sends `data` on a new stream to an acceptor that answers with answer_with_length, and
// returns the length it read.
asio::awaitable<Result<uint64_t>> send_and_read_length(Connection c, const std::vector<uint8_t>& data);
// Holds a stream whose first byte is 'S' without reading on (for two minutes, past any
// test's end); reads any other to its end and answers as answer_with_length does.
asio::awaitable<void> hold_or_answer(BiStream st);
// Sends `n` bytes of a pattern whose first byte is `first` with send_and_read_length.
asio::awaitable<Result<uint64_t>> send_marked(Connection c, uint8_t first, size_t n);
asio::awaitable<Result<Connection>> dial(Endpoint a, KeyBytes id, Addr to, std::string alpn);

// Runs `a` to its end on the calling thread, on an execution context of its own, for at
// most `bound`, as the network host runs a client's send: what it waits for resumes it on
// this context from whichever thread wakes it. Nothing when the bound passed first.
template <class T>
std::optional<T> on_this_thread(asio::awaitable<T> a, std::chrono::milliseconds bound = 20s) {
  asio::io_context ctx(1);
  std::optional<T> out;
  asio::co_spawn(ctx, [](std::optional<T>* out, asio::awaitable<T> a) -> asio::awaitable<void> {
    out->emplace(co_await std::move(a));
  }(&out, std::move(a)), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!out && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(10ms);
  return out;
}

}  // namespace kov::quic
