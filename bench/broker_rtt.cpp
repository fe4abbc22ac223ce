// Round trip of a "sessions" command through a bound broker (client frame out, broker
// thread reads, dispatches, answers "sessions-reply", client reads it), against a raw
// ping-pong over a Unix socket pair that moves the same byte counts each way between two
// threads. The ratio of the two is the broker's own cost per command.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/json.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/broker/served_broker.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/transport.hpp"

namespace {

using namespace kov;

// Counts a frame as four bytes of length prefix plus its JSON text, without writing one.
size_t frame_size(const Envelope& env) { return 4 + json::dump(json::encode(env)).size(); }

const Envelope kCommand("sessions", nullptr);
// A default reply lists no sessions, which matches a broker on a fresh home where nothing was
// spawned. With sessions running, the real reply would outgrow the size counted here.
const Envelope kReply("sessions-reply", json::encode(SessionsReply{}));

void BM_RawUnixPingPong(benchmark::State& state) {
  const size_t req = frame_size(kCommand), rep = frame_size(kReply);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  UniqueFd client(fds[0]), server(fds[1]);
  // The thread borrows req, rep and server by reference, so it has to be joined before this
  // function returns.
  std::thread echo([&] {
    std::vector<uint8_t> in(req), out(rep, 'r');
    while (fdio::read_exact(server.get(), in)) {
      if (!fdio::write_all_socket(server.get(), out)) break;
    }
  });
  std::vector<uint8_t> out(req, 'q'), in(rep);
  for (auto _ : state) {
    // Each iteration waits for the full answer before sending again, so only one message is ever
    // in flight.
    if (!fdio::write_all_socket(client.get(), out) || !fdio::read_exact(client.get(), in)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  ::shutdown(client.get(), SHUT_RDWR);
  // The echo thread sits in a blocking read until the shutdown ends it; without that this join
  // would hang, since client stays open until the function returns.
  echo.join();
  state.counters["frame_bytes_out"] = static_cast<double>(req);
  state.counters["frame_bytes_back"] = static_cast<double>(rep);
}
// Wall time is used because part of each trip runs on another thread, which the caller's CPU time
// would miss.
BENCHMARK(BM_RawUnixPingPong)->UseRealTime();

void BM_BrokerSessionsRoundTrip(benchmark::State& state) {
  // The library may call this function several times while it picks an iteration count, and each
  // call gets a fresh directory and broker.
  TempDir dir("broker-rtt");
  auto run = dir.path() / "run";
  std::filesystem::create_directory(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  // Must precede both the bind and the connect, which meet by the bare name "rtt".
  env::set("XDG_RUNTIME_DIR", run.string());
  auto served = ServedBroker::bind("rtt", journal_path(dir.path() / "home"), nullptr);
  if (!served) {
    state.SkipWithError(served.error().text.c_str());
    return;
  }
  if (auto serving = served->serve(); !serving) {
    state.SkipWithError(serving.error().text.c_str());
    return;
  }
  (void)served->keep_serving();
  auto conn = transport::connect("rtt");
  if (!conn || !transport::send_hello(*conn, Role::Brain)) {
    state.SkipWithError("connect");
    return;
  }
  for (auto _ : state) {
    if (!codec::write_frame(*conn, kCommand)) {
      state.SkipWithError("write");
      break;
    }
    auto reply = codec::read_frame(*conn);
    // The very next frame has to be the reply; a frame of another kind ends the run instead of
    // being passed over.
    if (!reply || reply->kind != "sessions-reply") {
      state.SkipWithError("read");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.counters["frame_bytes_out"] = static_cast<double>(frame_size(kCommand));
  state.counters["frame_bytes_back"] = static_cast<double>(frame_size(kReply));
}
BENCHMARK(BM_BrokerSessionsRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kov::process::init();
  // Removes the library's own flags from argv; anything left over is ignored.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
