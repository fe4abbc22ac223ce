/*
 * Starts brokers on homes under a scenario's root and runs single pull or status exchanges between
 * two of them. An exchange notes the responder's existing streams, dials from the requester, lets
 * the requester's half run on a side thread, then finds the new stream and serves it on the
 * calling thread. Two process-wide lists, each under its own mutex, record scratch directories and
 * socket files so that both an ordinary exit and an interrupted one can remove them. Freezing the
 * lists has to come last, since whatever needs either mutex afterwards blocks.
 */
#include "kov/scenarios/nodes.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kov/base/mutex.hpp"

namespace kov::scenario {
namespace {

using namespace std::chrono_literals;

std::atomic<uint32_t> g_sock_counter{0};
std::atomic<uint64_t> g_id_counter{1};

// The socket files of the brokers started in this process, which are never dropped.
struct BoundSockets {
  Mutex mu;
  std::vector<std::string> paths KOV_GUARDED_BY(mu);
};
BoundSockets& bound_sockets() {
  static BoundSockets* const bound = new BoundSockets;  // never destroyed: used up to the end
  return *bound;
}

// The scratch directories not yet removed, for an interrupted driver to remove.
struct LiveScratch {
  Mutex mu;
  std::vector<std::filesystem::path> dirs KOV_GUARDED_BY(mu);
};
LiveScratch& live_scratch() {
  static LiveScratch* const live = new LiveScratch;  // never destroyed: used up to the end
  return *live;
}

// Both ends of one exchange just after the dial, with the stream ids the responder already had,
// which are what tells the new stream from the old.
struct DriverStart {
  BrainClient responder;
  std::vector<uint64_t> earlier;
  BrainClient requester;
  uint64_t conn_id = 0;
};

// The responder's streams are listed before the dial; taken afterwards, the list could already
// hold the new stream, and wait_update_stream would then skip it until it gave up.
DriverStart start_driver(const TestNode& requester, const TestNode& responder, const char* status_text,
                         const char* snapshot_text) {
  BrainClient r = connect_brain(responder.sock);
  auto st = must(r.net_status(), status_text);
  auto streams = must(r.net_streams(), snapshot_text);
  std::vector<uint64_t> earlier;
  for (const auto& s : streams.streams) earlier.push_back(s.stream_id);
  BrainClient q = connect_brain(requester.sock);
  auto dialed = must(q.net_dial(st.addr, next_id()), "dial");
  return DriverStart{std::move(r), std::move(earlier), std::move(q), dialed.conn_id};
}

}  // namespace

// The text is recorded before the throw because ScenarioFailed carries none. Since it always
// throws, callers that must return a value can end with it.
void fail(const std::string& text) {
  ADD_FAILURE() << text;
  throw ScenarioFailed{};
}

void fail(const std::string& text, const IoError& error) {
  ADD_FAILURE() << text << ": " << error.text;
  throw ScenarioFailed{};
}

// The pid keeps processes apart and the counter keeps brokers within one apart: process 4711 gets
// kov-daemon-d7-4711-0.sock, then kov-daemon-d7-4711-1.sock.
std::string broker_sock_name() {
  return fmt::format("kov-daemon-d7-{}-{}.sock", ::getpid(), g_sock_counter.fetch_add(1));
}

uint64_t next_id() { return g_id_counter.fetch_add(1); }

std::shared_ptr<Broker> start_broker(const std::string& sock, const std::filesystem::path& home) {
  auto net = must(node::bind_host(/*publish=*/false), "net host start");
  // Bound and noted under one lock, so that freeze_scratch() lists every socket file.
  UniqueLock lock(bound_sockets().mu);
  auto served = must(node::bind_broker(sock, home, std::move(net)), "bind broker");
  // Noted before serving begins, so a socket file whose broker then fails to serve is still
  // removed at the end.
  if (const auto& path = served.socket_path()) bound_sockets().paths.push_back(*path);
  lock.unlock();
  must(served.serve(), "serve broker");
  return served.keep_serving();
}

// Creation and noting share one lock, so a freeze sees the directory listed or comes before it
// exists. A failed attempt notes nothing.
Result<TempDir> make_scratch(std::string_view prefix) {
  MutexLock lock(live_scratch().mu);
  auto made = TempDir::make(prefix);
  if (made) live_scratch().dirs.push_back(made->path());
  return made;
}

void forget_scratch(const std::filesystem::path& dir) {
  MutexLock lock(live_scratch().mu);
  std::erase(live_scratch().dirs, dir);
}

// Not analysed: both mutexes are taken for good, which the analysis takes for a leak.
std::vector<std::filesystem::path> freeze_scratch() KOV_NO_LOCK_ANALYSIS {
  live_scratch().mu.lock();    // never released: the process is about to end
  bound_sockets().mu.lock();  // likewise
  std::vector<std::filesystem::path> paths = live_scratch().dirs;
  // Directories and socket files can share one list because the interrupted driver removes each
  // entry with remove_all, which takes either.
  paths.insert(paths.end(), bound_sockets().paths.begin(), bound_sockets().paths.end());
  return paths;
}

// A failure throws out of the constructor, so the destructor does not run and has no empty dir_ to
// deal with.
ScratchDir::ScratchDir(std::string_view prefix, const std::string& fail_text)
    : dir_(must(make_scratch(prefix), fail_text)) {}

ScratchDir::~ScratchDir() {
  // Copied first, since dir_ is empty after the reset and the path is still needed to strike it
  // from the list.
  const std::filesystem::path path = dir_->path();
  dir_.reset();  // removed first, so that an interruption meanwhile still finds it noted
  forget_scratch(path);
}

void remove_broker_sockets() {
  MutexLock lock(bound_sockets().mu);
  for (const auto& path : bound_sockets().paths) (void)::unlink(path.c_str());
  // Emptied so that a second call unlinks nothing.
  bound_sockets().paths.clear();
}

TestNode start_node(const std::filesystem::path& root, const std::string& name) {
  std::string sock = broker_sock_name();
  auto home = root / name;
  (void)start_broker(sock, home);
  return TestNode{sock, ReleaseCache::open(home / "releases")};
}

// Retries while the broker is not yet accepting: 300 attempts with 10 ms pauses, about 3 seconds
// plus the time the attempts take.
BrainClient connect_brain(const std::string& sock) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto c = BrainClient::connect(sock, 1);
    if (c) return std::move(*c);
    std::this_thread::sleep_for(10ms);
  }
  fail("brain could not connect");
}

// Returns the first listed stream whose id is not in `earlier`: with {3, 5} noted and 3, 5, 8
// listed, that is 8. Gives up after 400 polls 25 ms apart, about 10 seconds of waiting.
std::pair<uint64_t, std::string> wait_update_stream(BrainClient& client, const std::vector<uint64_t>& earlier) {
  for (int poll = 0; poll < 400; ++poll) {
    auto streams = must(client.net_streams(), "net-streams");
    for (const auto& s : streams.streams) {
      if (std::find(earlier.begin(), earlier.end(), s.stream_id) == earlier.end()) return {s.stream_id, s.remote_id_hex};
    }
    std::this_thread::sleep_for(25ms);
  }
  fail("update stream never appeared at the responder's broker");
}

std::string node_id(const TestNode& node) {
  BrainClient c = connect_brain(node.sock);
  auto st = c.net_status();
  if (!st || !st->node_id_hex) fail("node id: net-status failed or reported no id");
  return *st->node_id_hex;
}

// The two halves wait on each other, so they need separate threads. A failed serve ends the
// scenario, whereas the pull's result is handed back even when it is an error, for the scenario to
// judge.
std::pair<UpdateServeOutcome, PullResult> pull_between(const TestNode& requester, const TestNode& responder,
                                                       const RosterStore& roster, const KeyPolicy& policy,
                                                       const std::filesystem::path& scratch) {
  DriverStart d = start_driver(requester, responder, "status", "stream snapshot");
  const uint64_t n = next_id();
  Side<PullResult> side([q = std::move(d.requester), conn = d.conn_id, n, policy, cache = requester.relcache,
                         dir = scratch / "req"]() mutable {
    return hopcast::pull_update(q, conn, n, RunningVersions::current(), policy, cache, dir);
  });
  auto [stream, remote] = wait_update_stream(d.responder, d.earlier);
  // The given policy governs the requester alone; the responder serves under a default one.
  auto served =
      must(hopcast::serve_update_stream(d.responder, stream, remote, 0, KeyPolicy{}, responder.relcache, roster),
           "serve");
  PullResult pulled = side.join("pull thread");
  return {std::move(served), std::move(pulled)};
}

// Here the policy is the responder's, as it shapes the answer; the requester only asks.
std::pair<UpdateServeOutcome, StatusResult> status_between(const TestNode& requester, const TestNode& responder,
                                                           const RosterStore& roster,
                                                           const KeyPolicy& responder_policy) {
  DriverStart d = start_driver(requester, responder, "status", "stream snapshot");
  Side<StatusResult> side(
      [q = std::move(d.requester), conn = d.conn_id]() mutable { return hopcast::query_status(q, conn); });
  auto [stream, remote] = wait_update_stream(d.responder, d.earlier);
  auto served = must(
      hopcast::serve_update_stream(d.responder, stream, remote, 0, responder_policy, responder.relcache, roster),
      "serve");
  StatusResult report = side.join("status thread");
  return {std::move(served), std::move(report)};
}

}  // namespace kov::scenario
