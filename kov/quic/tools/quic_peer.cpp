// Test helper: a QUIC endpoint in a process of its own.
//
//   kov-quic-peer <seed-byte> <alpn> [idle-timeout-ms]
//
// Binds 127.0.0.1:0 and [::1]:0 with the Ed25519 secret of 32 bytes <seed-byte>, prints
// one line "<id hex> <port v4> <port v6>" on standard output, then echoes every stream
// of every incoming connection (reads it to its end, writes it back, finishes) until
// killed or its standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kov/base/hex.hpp"
#include "kov/quic/quic.hpp"
#include "kov/runtime/runtime.hpp"

using namespace kov;
using asio::awaitable;

namespace {

awaitable<void> echo_stream(quic::BiStream st) {
  auto data = co_await st.recv->read_to_end(1u << 30);
  if (!data) co_return;
  if (co_await st.send->write_all(std::span<const uint8_t>(*data))) co_await st.send->finish();
}

awaitable<void> serve_conn(quic::Incoming inc, Runtime* rt) {
  auto conn = co_await inc.accept();
  if (!conn) co_return;
  for (;;) {
    auto st = co_await conn->accept_bi();
    if (!st) co_return;
    rt->spawn(echo_stream(std::move(*st)));
  }
}

awaitable<void> accept_loop(quic::Endpoint ep, Runtime* rt) {
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc) co_return;
    rt->spawn(serve_conn(std::move(*inc), rt));
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: kov-quic-peer <seed-byte> <alpn> [idle-timeout-ms]\n");
    return 2;
  }
  auto rt = Runtime::start(2, "kov-broker-net");
  if (!rt) return 1;
  quic::EndpointConfig cfg;
  cfg.secret.fill(static_cast<uint8_t>(std::atoi(argv[1])));
  cfg.alpns = {argv[2]};
  cfg.bind = {quic::Addr(asio::ip::make_address("127.0.0.1"), 0),
              quic::Addr(asio::ip::make_address("::1"), 0)};
  if (argc > 3) cfg.transport.idle_timeout = std::chrono::milliseconds(std::atoi(argv[3]));
  auto ep = quic::Endpoint::bind((*rt)->executor(), cfg);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().text.c_str());
    return 1;
  }
  auto addrs = ep->local_addrs();
  std::printf("%s %u %u\n", hex::encode(ep->id()).c_str(), addrs.at(0).port(), addrs.at(1).port());
  std::fflush(stdout);
  (*rt)->spawn(accept_loop(*ep, rt->get()));
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
