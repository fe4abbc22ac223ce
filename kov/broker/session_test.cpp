#include "kov/broker/session.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/threads.hpp"
#include "kov/broker/session_info.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/stalled_client.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Records what sessions publish, per instance directory name. Publications are written
// by threads of their own: each look waits (bounded) until what was noted has gone out.
class Published {
 public:
  Published() {
    session_info::set_writer(session_info::Writer{
        [this](const std::filesystem::path& d, const std::optional<std::string>& by) {
          std::lock_guard l(mu_);
          driven_by_[d.filename().string()] = by.value_or("(none)");
        },
        [this](const std::filesystem::path& d, size_t n) {
          std::lock_guard l(mu_);
          viewers_[d.filename().string()] = n;
        },
        [](const std::filesystem::path&, bool) {}});
  }
  ~Published() {
    EXPECT_TRUE(session_info::wait_written(10s));  // nothing of this test reaches the next writer
    session_info::set_writer(std::nullopt);
  }
  std::map<std::string, std::string> driven_by() {
    EXPECT_TRUE(session_info::wait_written(10s));
    std::lock_guard l(mu_);
    return driven_by_;
  }
  std::map<std::string, size_t> viewers() {
    EXPECT_TRUE(session_info::wait_written(10s));
    std::lock_guard l(mu_);
    return viewers_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> driven_by_;
  std::map<std::string, size_t> viewers_;
};

// The frames of kind `kind` among the next ones, up to `until` (that kind ends the wait).
std::vector<Envelope> frames_until(RawClient& c, std::string_view until, std::chrono::milliseconds timeout = 5s) {
  std::vector<Envelope> out;
  while (auto env = c.next(timeout)) {
    out.push_back(*env);
    if (env->kind == until) break;
  }
  return out;
}

class SessionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  TempDir tmp{"session"};  // before `home`, which reads it
  env::ScopedVar home{"KOV_HOME", tmp.str()};
  SessionState state{7, 4096, "inst", 24, 80};

  // The forwarder counts a chunk delivered once its write returns, which can come after
  // the client has read it: waits (bounded) for the count to reach `seq`.
  uint64_t delivered_by_then(uint64_t seq) {
    for (int i = 0; i < 1000 && state.delivered_seq() < seq; ++i) std::this_thread::sleep_for(10ms);
    return state.delivered_seq();
  }
};

enum class Ctl { None, Unnamed, NamedA };
enum class Holder { None, Old, Requester };
struct DecisionCase {
  Ctl controller;
  AttachIntent intent;
  std::optional<std::string> by;
  std::string role;
  std::string busy_by;  // for busy_controlled
  Holder holder;        // who controls afterwards
  size_t viewers;
};

std::vector<DecisionCase> decision_cases() {
  using I = AttachIntent;
  using H = Holder;
  const std::optional<std::string> none;
  return {
      {Ctl::None, I::Viewer, none, "viewer", "", H::None, 1},
      {Ctl::None, I::Control, "b", "controller", "", H::Requester, 0},
      {Ctl::None, I::Take, none, "controller", "", H::Requester, 0},
      {Ctl::Unnamed, I::Viewer, "b", "viewer", "", H::Old, 1},
      {Ctl::Unnamed, I::Control, none, "controller", "", H::Requester, 0},  // same (absent) name
      {Ctl::Unnamed, I::Control, "b", "controller", "", H::Requester, 0},   // unnamed yields
      {Ctl::Unnamed, I::Take, "b", "controller", "", H::Requester, 0},
      {Ctl::NamedA, I::Control, "a", "controller", "", H::Requester, 0},
      {Ctl::NamedA, I::Control, "b", "busy_controlled", "a", H::Old, 0},
      {Ctl::NamedA, I::Take, "b", "took_control", "", H::Requester, 0},
      {Ctl::NamedA, I::Control, none, "viewer", "", H::Old, 1},
      {Ctl::NamedA, I::Take, none, "viewer", "", H::Old, 1},
  };
}

std::string trace(const DecisionCase& c) {
  return fmt::format("{}/{}/{}", static_cast<int>(c.controller), static_cast<int>(c.intent), c.by.value_or("-"));
}

void attach_old(SessionState& st, const DecisionCase& c, const ConnWriterPtr& old) {
  if (c.controller == Ctl::None) return;
  ASSERT_TRUE(st.attach_controller(old, c.controller == Ctl::NamedA ? std::optional<std::string>("a") : std::nullopt, 0));
}

TEST(SessionDecision, Table) {
  for (const auto& c : decision_cases()) {
    SCOPED_TRACE(trace(c));
    SessionState st(1, 16, "", 24, 80);
    auto old = testing::writer_and_client();
    auto req = testing::writer_and_client();
    attach_old(st, c, old.writer);
    SubscribeOutcome out = st.subscribe(req.writer, 0, c.intent, c.by).value();
    EXPECT_EQ(out.role(), c.role);
    if (auto* busy = std::get_if<SubscribeOutcome::BusyControlled>(&out.value)) {
      EXPECT_EQ(busy->by, c.busy_by);
    }
    EXPECT_EQ(st.is_controller(old.writer), c.holder == Holder::Old);
    EXPECT_EQ(st.is_controller(req.writer), c.holder == Holder::Requester);
    if (c.holder == Holder::Requester) {
      EXPECT_EQ(st.controller_by(), c.by);
    }
    EXPECT_EQ(st.viewer_count(), c.viewers);
  }
}

// A subscription whose thread cannot be started fails and leaves every subscription as it
// was: no viewer half added, no controller replaced, no "displaced" for the old one.
TEST(SessionDecision, WithoutAThreadNothingChanges) {
  TempDir tmp("session");
  env::ScopedVar home("KOV_HOME", tmp.str());
  for (const auto& c : decision_cases()) {
    SCOPED_TRACE(trace(c));
    Published pub;
    SessionState st(1, 16, "inst", 24, 80);
    auto old = testing::writer_and_client();
    auto req = testing::writer_and_client();
    attach_old(st, c, old.writer);
    const std::string thread = c.role == "viewer" ? "viewer writer" : "controller forwarder";
    threads::fail_next_starts_for_testing(thread, 1);
    auto out = st.subscribe(req.writer, 0, c.intent, c.by);
    if (c.role == "busy_controlled") {
      ASSERT_TRUE(out);  // needs no thread
      threads::fail_next_starts_for_testing(thread, 0);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, fmt::format("could not start the {} thread: Resource temporarily unavailable", thread));
    EXPECT_EQ(st.is_controller(old.writer), c.controller != Ctl::None);
    EXPECT_FALSE(st.is_controller(req.writer));
    EXPECT_EQ(st.viewer_count(), 0u);
    EXPECT_EQ(st.subscriber_writers().size(), c.controller != Ctl::None ? 1u : 0u);
    EXPECT_EQ(pub.viewers().count("inst"), 0u) << "no viewer count was published";
    // The same request succeeds once a thread can be had.
    auto again = st.subscribe(req.writer, 0, c.intent, c.by);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->role(), c.role);
    if (c.controller != Ctl::None) {
      // The old controller heard of the second request only.
      auto first = old.client->next(c.role == "took_control" ? 5s : 200ms);
      if (c.role == "took_control") {
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, "displaced");
        EXPECT_FALSE(old.client->next(200ms)) << "displaced once";
      } else {
        EXPECT_FALSE(first);
      }
    }
  }
}

TEST(SessionDecision, ViewerCapAppliesToEveryWayOfBecomingAViewer) {
  SessionState st(3, 16, "", 24, 80);
  auto ctl = testing::writer_and_client();
  std::vector<testing::WriterAndClient> viewers;
  st.attach_controller(ctl.writer, "a", 0);
  for (size_t i = 0; i < kMaxViewers; ++i) {
    viewers.push_back(testing::writer_and_client());
    ASSERT_EQ(st.subscribe(viewers.back().writer, 0, AttachIntent::Viewer, std::nullopt)->role(), "viewer");
  }
  auto extra = testing::writer_and_client();
  for (AttachIntent intent : {AttachIntent::Viewer, AttachIntent::Control, AttachIntent::Take}) {
    SubscribeOutcome out = st.subscribe(extra.writer, 0, intent, std::nullopt).value();
    EXPECT_EQ(out, SubscribeOutcome(SubscribeOutcome::BusyControlled{"viewer cap reached"}));
  }
  EXPECT_EQ(st.viewer_count(), kMaxViewers);
}

TEST(SessionOutput, TakeDisplacesAfterQueuedFramesAndViewersGetSizeThenBacklog) {
  // A replay of 16 chunks and 20 pushed: the old controller's queue (far deeper) takes them
  // all however far its forwarder lags, and the viewer's backlog starts past the evicted ones.
  // (A "displaced" that finds the queue full is lost by rule, so the queue must not fill.)
  constexpr size_t kReplay = 16;
  constexpr int kPushed = 20;
  static_assert(kPushed + 1 < static_cast<int>(kControllerQueueDepth));
  SessionState st(9, kReplay, "", 24, 80);
  auto a = testing::writer_and_client();
  auto b = testing::writer_and_client();
  auto v = testing::writer_and_client();
  st.attach_controller(a.writer, "a", 0);
  for (int i = 0; i < kPushed; ++i) broker::on_pty_output(st, bytes("x"));
  {
    EXPECT_EQ(st.subscribe(b.writer, kPushed - 1, AttachIntent::Take, "b")->role(), "took_control");
    EXPECT_EQ(st.subscribe(v.writer, 0, AttachIntent::Viewer, std::nullopt)->role(), "viewer");
    st.resize(30, 100);
  }
  // The old controller: every chunk it had queued (seq 0..19), then "displaced".
  auto old = frames_until(*a.client, "displaced");
  ASSERT_EQ(old.size(), kPushed + 1u);
  EXPECT_EQ(old.back().payload, json::Value({{"session_id", 9}, {"by", "b"}}));
  EXPECT_EQ(old[kPushed - 1].payload["seq"], kPushed - 1);
  // The new controller replays from its from_seq and gets no "size".
  auto neu = b.client->next();
  ASSERT_TRUE(neu);
  EXPECT_EQ(neu->payload["seq"], kPushed - 1);
  EXPECT_FALSE(b.client->next(200ms));
  // The viewer: "size" 24x80, the kept chunks (4 to 19), then the new size.
  auto seen = frames_until(*v.client, "size", 5s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, json::Value({{"session_id", 9}, {"rows", 24}, {"cols", 80}}));
  auto rest = frames_until(*v.client, "size", 5s);
  ASSERT_EQ(rest.size(), kReplay + 1);
  EXPECT_EQ(rest.front().payload["seq"], kPushed - static_cast<int>(kReplay));
  EXPECT_EQ(rest[kReplay - 1].payload["seq"], kPushed - 1);
  EXPECT_EQ(rest.back().payload, json::Value({{"session_id", 9}, {"rows", 30}, {"cols", 100}}));
}

TEST(SessionOutput, DeliveredSeqRules) {
  std::atomic<uint64_t> d{0};
  for (uint64_t s = 0; s < 10; ++s) broker::advance_delivered_seq_live(d, s);
  EXPECT_EQ(d.load(), 10u);
  broker::advance_delivered_seq_live(d, 11);  // seq 10 was skipped: held at 10
  EXPECT_EQ(d.load(), 10u);
  broker::advance_delivered_seq_backlog(d, 12);
  EXPECT_EQ(d.load(), 13u);
  broker::advance_delivered_seq_backlog(d, 3);  // never backwards
  EXPECT_EQ(d.load(), 13u);
}

// Heap in use by this process: arena chunks and mmapped ones.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(SessionOutput, BulkReplayIsKeptOffTheHeapAndStillReplays) {
  // 4096 chunks of 8 KiB: beyond the first 2 MiB the replay keeps them in blocks of its
  // own, not on the heap, whose freed memory a session thread's arena would keep for good.
  SessionState st(4, 4096, "", 24, 80);
  std::vector<uint8_t> chunk(8192);
  const size_t before = heap_in_use();
  for (size_t i = 0; i < 4096; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>('a' + i % 26));
    ASSERT_FALSE(st.push_output(chunk).has_value());
  }
  const size_t after = heap_in_use();
  EXPECT_LT(after > before ? after - before : 0, size_t{8} << 20) << "of 32 MiB of replay";

  // A viewer from seq 4000 replays what was kept, byte for byte.
  auto v = testing::writer_and_client();
  (void)st.subscribe(v.writer, 4000, AttachIntent::Viewer, std::nullopt);
  ASSERT_EQ(v.client->next()->kind, "size");
  for (uint64_t seq = 4000; seq < 4096; ++seq) {
    auto env = v.client->next();
    ASSERT_TRUE(env && env->kind == "output") << seq;
    EXPECT_EQ(env->payload["seq"], seq);
    std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>('a' + seq % 26));
    EXPECT_EQ(env->payload["data_b64"], base64::encode(chunk)) << seq;
  }
}

// Past its first block's worth a session keeps its replay in blocks that are used again
// as old chunks age out, released by the replay and by the subscribers' threads. With
// chunk sizes that drift, so that blocks fall free unevenly, the controller still gets
// every chunk whole, in order and numbered, and a viewer that joins later replays the
// kept chunks byte for byte, out of memory that held older chunks before.
TEST(SessionOutput, ReplayIsRightAfterItsBlocksAreUsedAgain) {
  SessionState st(8, 64, "", 24, 80);
  auto ctl = testing::writer_and_client();
  st.attach_controller(ctl.writer, std::nullopt, 0);
  auto chunk_of = [](uint64_t i) {
    std::string c(3000 + (i * 2654435761u) % 5193, static_cast<char>('a' + i % 26));  // 3000 to 8192 bytes
    c.front() = static_cast<char>(i % 251);
    c.back() = static_cast<char>(i % 241);
    return c;
  };
  // About 16 MiB: 2 MiB on the heap, then seven blocks' worth through a window of 64
  // chunks; fewer chunks than the controller's queue holds, so none is skipped.
  constexpr uint64_t kChunks = 3000;
  uint64_t next = 0;
  auto take = [&](uint64_t until) {
    for (; next < until; ++next) {
      auto env = ctl.client->next();
      ASSERT_TRUE(env && env->kind == "output") << next;
      ASSERT_EQ(env->payload["seq"], next);
      ASSERT_EQ(env->payload["data_b64"], base64::encode(chunk_of(next))) << next;
    }
  };
  for (uint64_t seq = 0; seq < kChunks; ++seq) {
    broker::on_pty_output(st, bytes(chunk_of(seq)), Wake::Later);
    if (seq % 16 == 15) broker::on_pty_idle(st);
    if (seq % 512 == 511) take(seq + 1);
  }
  broker::on_pty_idle(st);
  take(kChunks);

  auto v = testing::writer_and_client();
  (void)st.subscribe(v.writer, 0, AttachIntent::Viewer, std::nullopt);
  ASSERT_EQ(v.client->next().value_or(Envelope()).kind, "size");
  for (uint64_t seq = kChunks - 64; seq < kChunks; ++seq) {
    auto env = v.client->next();
    ASSERT_TRUE(env && env->kind == "output") << seq;
    EXPECT_EQ(env->payload["seq"], seq);
    EXPECT_EQ(env->payload["data_b64"], base64::encode(chunk_of(seq))) << seq;
  }
  EXPECT_FALSE(v.client->next(100ms));
}

TEST_F(SessionStateTest, StalledControllerIsDetachedAfterFiveSecondsOnly) {
  Published pub;
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  auto t0 = std::chrono::steady_clock::now();
  SessionState st(5, 64, "inst", 24, 80, [now, t0] { return t0 + std::chrono::milliseconds(now->load()); });
  auto stuck = testing::stalled_client(false);
  // The socket is full before the controller attaches, so that its forwarder never takes
  // a frame off the queue, however late it runs on a busy machine.
  for (int i = 0; stuck.writer->try_write_encoded(broker::output_frame(5, 0, bytes(std::string(50000, 'f')))) ==
                  ConnWriter::TryWrite::Written;
       ++i)
    ASSERT_LT(i, 10000);
  st.attach_controller(stuck.writer, "a", 0);
  EXPECT_EQ(pub.driven_by()["inst"], "a");
  // Far more chunks than the socket buffer and the 4096-frame queue take together.
  for (int i = 0; i < 30000; ++i) ASSERT_FALSE(st.push_output(bytes("chunk")).has_value());
  now->store(4999);
  EXPECT_FALSE(st.push_output(bytes("x")).has_value());
  EXPECT_TRUE(st.is_controller(stuck.writer));
  now->store(5000);
  broker::on_pty_output(st, bytes("y"));
  EXPECT_FALSE(st.is_controller(stuck.writer));
  EXPECT_EQ(pub.driven_by()["inst"], "(none)");
}

// The output path writes to an idle controller itself and hands over to the forwarder
// once the socket is full: a client that reads late still gets every chunk once, whole
// and in order, and the resume point counts them all. The output path never waits.
TEST_F(SessionStateTest, ControllerThatReadsLateGetsEveryChunkInOrder) {
  auto stuck = testing::stalled_client(false);
  state.attach_controller(stuck.writer, "a", 0);
  // Let the forwarder finish its (empty) backlog, so that the first chunks go out directly.
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(1ms);
  constexpr uint64_t kChunks = 3000;  // far more than the socket takes, fewer than the queue
  const std::string chunk(1000, 'c');
  for (uint64_t i = 0; i < kChunks; ++i) broker::on_pty_output(state, bytes(chunk));
  {
    EXPECT_TRUE(state.is_controller(stuck.writer));
    EXPECT_LT(state.delivered_seq(), kChunks);
  }
  auto reader = std::make_unique<RawClient>(std::move(stuck.far));
  for (uint64_t i = 0; i < kChunks; ++i) {
    auto env = reader->next();
    ASSERT_TRUE(env.has_value()) << i;
    ASSERT_EQ(env->payload["seq"], i);
    ASSERT_EQ(env->payload["data_b64"], base64::encode(chunk));
  }
  EXPECT_FALSE(reader->next(200ms));
  EXPECT_EQ(delivered_by_then(kChunks), kChunks);
}

TEST_F(SessionStateTest, ViewerThatStopsReadingIsEvictedAndToldAfterItsQueuedFrames) {
  Published pub;
  auto stuck = testing::stalled_client(false);
  auto live = testing::writer_and_client();
  {
    state.subscribe(stuck.writer, 0, AttachIntent::Viewer, std::nullopt);
    state.subscribe(live.writer, 0, AttachIntent::Viewer, std::nullopt);
  }
  EXPECT_EQ(pub.viewers()["inst"], 2u);
  ASSERT_EQ(live.client->next().value_or(Envelope()).kind, "size");
  const std::string chunk(4096, 'v');
  for (uint64_t seq = 0; seq < 2000; ++seq) {
    broker::on_pty_output(state, bytes(chunk));
    // The live viewer keeps up, however slowly its writer runs on a busy machine.
    auto env = live.client->next();
    ASSERT_TRUE(env.has_value()) << seq;
    ASSERT_EQ(env->payload["seq"], seq);
    if (state.viewer_count() == 1) break;
  }
  ASSERT_EQ(state.viewer_count(), 1u);
  EXPECT_EQ(pub.viewers()["inst"], 1u);
  auto reader = std::make_unique<RawClient>(std::move(stuck.far));
  auto frames = frames_until(*reader, "viewer_evicted", 10s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().kind, "size");
  EXPECT_EQ(frames.back().kind, "viewer_evicted");
  for (size_t i = 2; i + 1 < frames.size(); ++i)
    EXPECT_EQ(frames[i].payload["seq"].get<uint64_t>(), frames[i - 1].payload["seq"].get<uint64_t>() + 1);
}

// The reader's way of handing output over: frames are queued at once, their writers woken
// when the reader has taken what was waiting (on_pty_idle). Every subscriber still gets
// every chunk once, whole, in order and numbered from 0, also the chunks of a burst too
// short to wake a writer by its size.
TEST_F(SessionStateTest, OutputHandedOverInBurstsReachesEverySubscriberWholeAndInOrder) {
  auto ctl = testing::writer_and_client();
  std::vector<testing::WriterAndClient> viewers;
  {
    state.attach_controller(ctl.writer, "a", 0);
    for (int i = 0; i < 3; ++i) {
      viewers.push_back(testing::writer_and_client());
      ASSERT_EQ(state.subscribe(viewers.back().writer, 0, AttachIntent::Viewer, std::nullopt)->role(), "viewer");
    }
  }
  std::vector<RawClient*> clients{ctl.client.get()};
  for (auto& v : viewers) {
    clients.push_back(v.client.get());
    ASSERT_EQ(v.client->next().value_or(Envelope()).kind, "size");
  }
  // Each chunk's bytes its own; a burst of 1 to 9 of them stays below kWakeAfterBytes.
  auto chunk_of = [](uint64_t i) {
    std::string c((i * 977) % 4000 + 1, static_cast<char>('a' + i % 26));
    c.front() = static_cast<char>(i % 251);
    return c;
  };
  uint64_t seq = 0;
  for (uint64_t burst = 1; seq < 250; burst = burst % 9 + 1) {
    const uint64_t first = seq;
    for (uint64_t i = 0; i < burst; ++i) broker::on_pty_output(state, bytes(chunk_of(seq++)), Wake::Later);
    broker::on_pty_idle(state);  // the reader found nothing more waiting
    for (size_t c = 0; c < clients.size(); ++c) {
      SCOPED_TRACE(c == 0 ? "controller" : "viewer");
      for (uint64_t i = first; i < seq; ++i) {
        auto env = clients[c]->next();
        ASSERT_TRUE(env.has_value()) << i;
        ASSERT_EQ(env->kind, "output");
        ASSERT_EQ(env->payload["seq"], i);
        ASSERT_EQ(env->payload["data_b64"], base64::encode(chunk_of(i))) << i;
      }
    }
  }
  for (RawClient* c : clients) EXPECT_FALSE(c->next(100ms));
  EXPECT_EQ(delivered_by_then(seq), seq);
  EXPECT_EQ(state.viewer_count(), 3u);
}

// Output that keeps coming, with no pause for on_pty_idle: the writers are woken once
// kWakeAfterBytes of frames wait, so they never sleep through a long burst.
TEST_F(SessionStateTest, WritersAreWokenDuringABurstWithoutAPause) {
  auto ctl = testing::writer_and_client();
  auto view = testing::writer_and_client();
  {
    state.attach_controller(ctl.writer, "a", 0);
    ASSERT_EQ(state.subscribe(view.writer, 0, AttachIntent::Viewer, std::nullopt)->role(), "viewer");
  }
  // Let the forwarder finish its (empty) backlog and wait, as it does between bursts.
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(1ms);
  const std::string chunk(3000, 'b');
  // The chunk whose frame passes the bound; everything up to it must go out.
  size_t queued = 0;
  uint64_t woken_through = 0;
  for (uint64_t seq = 0; seq < 64; ++seq) {
    queued += broker::output_frame(7, seq, bytes(chunk))->size();
    if (queued >= kWakeAfterBytes) {
      woken_through = seq;
      queued = 0;
    }
  }
  ASSERT_GT(woken_through, 0u);
  for (uint64_t seq = 0; seq < 64; ++seq) broker::on_pty_output(state, bytes(chunk), Wake::Later);
  for (RawClient* c : {ctl.client.get(), view.client.get()}) {
    if (c == view.client.get()) {
      ASSERT_EQ(c->next().value_or(Envelope()).kind, "size");
    }
    for (uint64_t seq = 0; seq <= woken_through; ++seq) {
      auto env = c->next();
      ASSERT_TRUE(env.has_value()) << seq << " of " << woken_through;
      ASSERT_EQ(env->payload["seq"], seq);
    }
  }
  broker::on_pty_idle(state);  // the rest, as the reader's next wait would
}

// A viewer that stops reading is evicted by the chunk that finds its 256-frame queue full,
// also while the writers are woken in bursts; the others see nothing of it.
TEST_F(SessionStateTest, StuckViewerIsEvictedWhileOutputIsHandedOverInBursts) {
  Published pub;
  auto stuck = testing::stalled_client(false);
  auto live = testing::writer_and_client();
  {
    state.subscribe(stuck.writer, 0, AttachIntent::Viewer, std::nullopt);
    state.subscribe(live.writer, 0, AttachIntent::Viewer, std::nullopt);
  }
  const std::string chunk(8192, 'w');
  // The live viewer takes its frames after each burst, so that however slowly its writer
  // runs on a busy machine, only the stuck one falls behind.
  ASSERT_EQ(live.client->next().value_or(Envelope()).kind, "size");
  uint64_t live_next = 0;
  auto live_takes_up_to = [&](uint64_t end) {
    for (; live_next < end; ++live_next) {
      auto env = live.client->next();
      ASSERT_TRUE(env.has_value()) << live_next;
      ASSERT_EQ(env->payload["seq"], live_next);
    }
  };
  uint64_t pushed = 0;
  for (; pushed < 4000; ++pushed) {
    broker::on_pty_output(state, bytes(chunk), Wake::Later);
    if (pushed % 5 == 4) {
      broker::on_pty_idle(state);
      ASSERT_NO_FATAL_FAILURE(live_takes_up_to(pushed + 1));
    }
    if (state.viewer_count() == 1) break;
  }
  broker::on_pty_idle(state);
  ASSERT_EQ(state.viewer_count(), 1u) << "the stuck viewer was never evicted";
  EXPECT_EQ(pub.viewers()["inst"], 1u);
  // The live viewer got every chunk, the one that evicted the other included.
  ASSERT_NO_FATAL_FAILURE(live_takes_up_to(pushed + 1));
  // The stuck one: "size", the chunks its queue held, in order, then "viewer_evicted".
  auto reader = std::make_unique<RawClient>(std::move(stuck.far));
  auto frames = frames_until(*reader, "viewer_evicted", 10s);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().kind, "size");
  EXPECT_EQ(frames.back().kind, "viewer_evicted");
  for (size_t i = 1; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].payload["seq"].get<uint64_t>(), i - 1);
  EXPECT_LT(frames.size() - 2, pushed + 1) << "the evicting chunk is not queued to the evicted viewer";
}

// A controller alone has its chunks encoded by its forwarder (or by the output path when
// it writes small ones at once); once viewers join, the output path encodes them for all.
// Across both, and across viewers that join with and without a backlog, every subscriber
// gets every chunk meant for it once, whole, in order and rightly numbered, and a viewer
// that stops reading is still evicted and told so after its queued frames.
TEST_F(SessionStateTest, EveryChunkReachesEverySubscriberWhoeverEncodesIt) {
  Published pub;
  auto ctl = testing::writer_and_client();
  state.attach_controller(ctl.writer, "a", 0);
  // Sizes from 1 byte (written at once to an idle controller) to a whole 8 KiB read.
  auto chunk_of = [](uint64_t i) {
    const size_t sizes[] = {1, 17, 600, 1500, 4095, 4096, 8192};
    std::string c(sizes[i % 7], static_cast<char>('a' + i % 26));
    c.front() = static_cast<char>(i % 251);
    return c;
  };
  struct Live {
    RawClient* client;
    uint64_t next;  // the seq it must receive next
  };
  std::vector<Live> live{{ctl.client.get(), 0}};
  uint64_t seq = 0;
  // Bursts of 1 to 9 chunks; each live client takes its frames before the next burst,
  // so that only the stuck viewer ever falls behind.
  auto push_bursts = [&](uint64_t until, const std::function<bool()>& done) {
    for (uint64_t burst = 1; seq < until && !done(); burst = burst % 9 + 1) {
      for (uint64_t i = 0; i < burst; ++i) broker::on_pty_output(state, bytes(chunk_of(seq++)), Wake::Later);
      broker::on_pty_idle(state);
      for (size_t c = 0; c < live.size(); ++c) {
        SCOPED_TRACE(c == 0 ? "controller" : "viewer");
        for (; live[c].next < seq; ++live[c].next) {
          auto env = live[c].client->next();
          ASSERT_TRUE(env.has_value()) << live[c].next;
          ASSERT_EQ(env->kind, "output");
          ASSERT_EQ(env->payload["session_id"], 7u);
          ASSERT_EQ(env->payload["seq"], live[c].next);
          ASSERT_EQ(env->payload["data_b64"], base64::encode(chunk_of(live[c].next))) << live[c].next;
        }
      }
    }
  };
  push_bursts(300, [] { return false; });
  // Viewers: one from the live edge, one that stops reading, one with the whole backlog.
  auto edge = testing::writer_and_client();
  auto backlog = testing::writer_and_client();
  auto stuck = testing::stalled_client(false);
  {
    ASSERT_EQ(state.subscribe(edge.writer, seq, AttachIntent::Viewer, std::nullopt)->role(), "viewer");
    ASSERT_EQ(state.subscribe(stuck.writer, seq, AttachIntent::Viewer, std::nullopt)->role(), "viewer");
  }
  const uint64_t stuck_from = seq;
  ASSERT_EQ(edge.client->next().value_or(Envelope()).kind, "size");
  live.push_back({edge.client.get(), seq});
  push_bursts(400, [] { return false; });
  ASSERT_EQ(state.subscribe(backlog.writer, 0, AttachIntent::Viewer, std::nullopt)->role(), "viewer");
  ASSERT_EQ(backlog.client->next().value_or(Envelope()).kind, "size");
  live.push_back({backlog.client.get(), 0});
  // Until the stuck viewer's queue overflows (its socket and 256 frames hold far less).
  push_bursts(6000, [&] {
    return state.viewer_count() == 2;
  });
  ASSERT_EQ(state.viewer_count(), 2u) << "the stuck viewer was never evicted";
  EXPECT_EQ(delivered_by_then(seq), seq);
  EXPECT_EQ(pub.viewers()["inst"], 2u);
  for (const auto& l : live) EXPECT_FALSE(l.client->next(100ms));
  auto reader = std::make_unique<RawClient>(std::move(stuck.far));
  auto frames = frames_until(*reader, "viewer_evicted", 10s);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().kind, "size");
  EXPECT_EQ(frames.back().kind, "viewer_evicted");
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].payload["seq"].get<uint64_t>(), stuck_from + i - 1);
    ASSERT_EQ(frames[i].payload["data_b64"], base64::encode(chunk_of(stuck_from + i - 1)));
  }
}

TEST_F(SessionStateTest, DroppingAConnectionRemovesAllItsSubscriptions) {
  Published pub;
  auto c = testing::writer_and_client();
  state.attach_controller(c.writer, "me", 0);
  state.add_viewer(c.writer, 0);
  state.add_viewer(c.writer, 0);
  state.drop_connection(c.writer);
  EXPECT_TRUE(state.subscriber_writers().empty());
  EXPECT_EQ(pub.viewers()["inst"], 0u);
  EXPECT_EQ(pub.driven_by()["inst"], "(none)");
}

TEST(SessionPublish, NamesThatNameNoInstanceTouchNothing) {
  TempDir tmp("publish");
  env::ScopedVar home("KOV_HOME", tmp.str());
  Published pub;
  for (std::string name : {"", "a/b", "..", ".", "..-psyche", "x\\y"}) {
    SessionState st(1, 4, name, 24, 80);
    auto c = testing::writer_and_client();
    st.attach_controller(c.writer, "who", 0);
    st.subscribe(c.writer, 0, AttachIntent::Viewer, std::nullopt);
  }
  EXPECT_TRUE(pub.driven_by().empty());
  EXPECT_TRUE(pub.viewers().empty());
}

// The output path's own encoder must give exactly the frame the codec writes for the
// same event.
TEST(OutputFrame, IsTheCodecsFrameByteForByte) {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  struct Case {
    uint64_t id, seq;
    std::string data;
  };
  const std::vector<Case> cases = {
      {1, 0, ""},
      {7, 1, "a"},
      {7, 2, "ab"},
      {7, 3, "abc"},
      {42, 99, all},
      {UINT64_MAX, UINT64_MAX, std::string(8192, '\xff')},
      {3, 4, std::string(65536, 'z')},
  };
  for (const auto& c : cases) {
    testing::MemWriter w;
    ASSERT_TRUE(codec::write_frame(w, msg::output_event(c.id, c.seq, bytes(c.data))).has_value());
    FramePtr f = broker::output_frame(c.id, c.seq, bytes(c.data));
    EXPECT_EQ(*f, w.bytes) << c.data.size() << " bytes at seq " << c.seq;
    // The network host's stream events are built the same way.
    testing::MemWriter n;
    ASSERT_TRUE(codec::write_frame(n, msg::net_stream_data_event(c.id, c.seq, bytes(c.data))).has_value());
    FramePtr g = connwriter::data_event_frame("net-stream-data", "stream_id", c.id, c.seq, bytes(c.data));
    EXPECT_EQ(*g, n.bytes) << c.data.size() << " bytes at seq " << c.seq;
    // Its size is known before it is built (the wake-up and batch bounds count it), and
    // a chunk's lazily built frame is the same one.
    EXPECT_EQ(connwriter::data_event_frame_size("output", "session_id", c.id, c.seq, c.data.size()), f->size());
    EXPECT_EQ(connwriter::data_event_frame_size("net-stream-data", "stream_id", c.id, c.seq, c.data.size()),
              g->size());
    auto own = std::make_shared_for_overwrite<uint8_t[]>(c.data.size());
    std::copy(c.data.begin(), c.data.end(), own.get());
    OutputFrame lazy(c.id, OutputChunk{c.seq, std::move(own), c.data.size()});
    EXPECT_EQ(lazy.size(), f->size());
    EXPECT_EQ(*lazy.frame(), *f);
    EXPECT_EQ(lazy.frame().get(), lazy.frame().get()) << "encoded once";
  }
}

// Threads that ask for one chunk's frame at once all get the one encoding.
TEST(OutputFrame, ThreadsAskingAtOnceShareOneEncoding) {
  const std::string data(8192, 'q');
  for (int round = 0; round < 50; ++round) {
    auto own = std::make_shared_for_overwrite<uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), own.get());
    OutputFrame lazy(7, OutputChunk{static_cast<uint64_t>(round), std::move(own), data.size()});
    std::atomic<bool> go{false};
    std::vector<const std::string*> got(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = lazy.frame().get();
      });
    go.store(true);
    for (auto& t : threads) t.join();
    for (const auto* g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(*got[0], *broker::output_frame(7, static_cast<uint64_t>(round), bytes(data)));
  }
}

// Makes every later futex call of this process kill it (the other system calls go on).
bool forbid_futex() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// Encoding a chunk's frame on the one thread that asks for it makes no futex call: the
// controller's forwarder encodes every chunk of a bulk session, and a system call per
// chunk there is paid on every read of the program.
TEST(OutputFrame, EncodingWithoutOtherAskersMakesNoFutexCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string data(4096, 'e');
  const FramePtr want = broker::output_frame(3, 9, bytes(data));
  EXPECT_EXIT(
      {
        auto own = std::make_shared_for_overwrite<uint8_t[]>(data.size());
        std::copy(data.begin(), data.end(), own.get());
        OutputFrame lazy(3, OutputChunk{9, std::move(own), data.size()});
        if (!forbid_futex()) std::_Exit(2);
        const bool same = *lazy.frame() == *want && lazy.frame() == lazy.frame();
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kov
