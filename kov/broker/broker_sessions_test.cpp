#include "kov/broker/broker_sessions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/base64.hpp"
#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/threads.hpp"
#include "kov/base/testing/eventually.hpp"
#include "kov/broker/session_info.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/transport.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/info.hpp"
#include "kov/store/perch.hpp"

namespace kov {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using testing::error_message;
using testing::RawClient;

std::string b64(std::string_view s) { return base64::encode(s); }

// A client that keeps what it received: the output text per session and every other frame.
class Client {
 public:
  explicit Client(std::unique_ptr<RawClient> c) : c_(std::move(c)) {}
  RawClient& raw() { return *c_; }
  void send(std::string_view kind, json::Value payload) { ASSERT_TRUE(c_->send(kind, std::move(payload))); }

  // Waits for the next frame of this kind (keeping output and others seen on the way).
  std::optional<Envelope> wait_kind(std::string_view kind, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = others_.begin(); it != others_.end(); ++it) {
        if (it->kind == kind) {
          Envelope e = *it;
          others_.erase(it);
          return e;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto env = c_->next(left);
      if (!env) return std::nullopt;
      take(*env);
    }
  }
  // Waits until the output text contains needle.
  bool wait_output(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto env = c_->next(left);
      if (!env) return false;
      take(*env);
    }
    return true;
  }
  const std::string& text() const { return text_; }
  const std::vector<uint64_t>& seqs() const { return seqs_; }
  size_t count(std::string_view kind) const {
    return static_cast<size_t>(std::count_if(others_.begin(), others_.end(), [&](auto& e) { return e.kind == kind; }));
  }

 private:
  void take(const Envelope& env) {
    if (env.kind == "output") {
      seqs_.push_back(env.payload["seq"].get<uint64_t>());
      auto bytes = base64::decode(env.payload["data_b64"].get<std::string>());
      if (bytes) text_.append(bytes->begin(), bytes->end());
    } else {
      others_.push_back(env);
    }
  }
  std::unique_ptr<RawClient> c_;
  std::string text_;
  std::vector<uint64_t> seqs_;
  std::vector<Envelope> others_;
};

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { broker = harness.start(nullptr); }
  Client client() { return Client(harness.client()); }
  uint64_t spawn(Client& c, json::Value req) {
    c.send("spawn", std::move(req));
    auto spawned = c.wait_kind("spawned");
    if (!spawned) {
      ADD_FAILURE() << "no spawned reply";
      return 0;
    }
    return spawned->payload["session_id"].get<uint64_t>();
  }
  SessionsReply sessions(Client& c) {
    c.send("sessions", nullptr);
    auto r = c.wait_kind("sessions-reply");
    return r ? json::decode<SessionsReply>(r->payload).value_or(SessionsReply{}) : SessionsReply{};
  }

  testing::BrokerHarness harness;
  std::shared_ptr<Broker> broker;
};

// The loop the sessions below run: echo what is typed, "size" prints the terminal size.
const char* kShellLoop =
    "printf 'ready\\n'; while read l; do case $l in size) stty size;; *) echo \"got:$l\";; esac; done";

TEST_F(SessionsTest, EndToEndOverTheSocket) {
  Client a = client();
  uint64_t id = spawn(a, {{"program", "/bin/sh"}, {"args", {"-c", kShellLoop}}, {"rows", 24}, {"cols", 80}});
  ASSERT_EQ(id, 1u);
  ASSERT_TRUE(a.wait_output("ready")) << a.text();
  EXPECT_EQ(a.seqs().front(), 0u);

  // Input with an op_id is applied once, however often it is sent.
  for (bool first : {true, false}) {
    a.send("input", {{"session_id", id}, {"data_b64", b64("abc\n")}, {"op_id", 7}});
    auto applied = a.wait_kind("applied");
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->payload, json::Value({{"session_id", id}, {"op_id", 7}, {"applied_now", first}}));
  }
  a.send("input", {{"session_id", id}, {"data_b64", b64("marker\n")}});
  ASSERT_TRUE(a.wait_output("got:marker")) << a.text();
  EXPECT_EQ(occurrences(a.text(), "got:abc"), 1u);

  // A viewer gets "size" and the backlog from seq 0; a replay from a later seq starts there.
  Client v = client();
  v.send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  auto sub = v.wait_kind("subscribed");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->payload["role"], "viewer");
  auto size = v.wait_kind("size");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, json::Value({{"session_id", id}, {"rows", 24}, {"cols", 80}}));
  ASSERT_TRUE(v.wait_output("got:marker"));
  EXPECT_EQ(v.seqs().front(), 0u);
  uint64_t last = a.seqs().back();
  Client r = client();
  r.send("subscribe", {{"session_id", id}, {"from_seq", last}, {"intent", "viewer"}});
  ASSERT_TRUE(r.wait_kind("size"));
  a.send("input", {{"session_id", id}, {"data_b64", b64("again\n")}});
  ASSERT_TRUE(r.wait_output("got:again"));
  EXPECT_EQ(r.seqs().front(), last);

  // A named controller takes over from the unnamed spawner; "take" displaces it.
  Client d = client();
  // (An empty backlog: a take while a forwarder still replays would end it before "displaced".)
  d.send("subscribe", {{"session_id", id}, {"from_seq", 1000000}, {"intent", "control"}, {"by", "d"}});
  EXPECT_EQ(d.wait_kind("subscribed")->payload["role"], "controller");
  Client e = client();
  e.send("subscribe", {{"session_id", id}, {"from_seq", 1000000}, {"intent", "take"}, {"by", "e"}});
  EXPECT_EQ(e.wait_kind("subscribed")->payload["role"], "took_control");
  auto displaced = d.wait_kind("displaced");
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->payload, json::Value({{"session_id", id}, {"by", "e"}}));
  auto list = sessions(a);
  ASSERT_EQ(list.sessions.size(), 1u);
  EXPECT_EQ(list.sessions[0].controller_by, "e");

  // Only the controller resizes; the viewers see the size and the program its terminal.
  v.send("resize", {{"session_id", id}, {"rows", 30}, {"cols", 100}});
  EXPECT_EQ(error_message(v.wait_kind("error")),
            "resize is controller-exclusive: only the interactive controller may resize");
  e.send("resize", {{"session_id", id}, {"rows", 30}, {"cols", 100}});
  auto resized = v.wait_kind("size");
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->payload, json::Value({{"session_id", id}, {"rows", 30}, {"cols", 100}}));
  e.send("input", {{"session_id", id}, {"data_b64", b64("size\n")}});
  EXPECT_TRUE(e.wait_output("30 100")) << e.text();

  // Kill: every subscriber gets one "exit", and the session is gone by then.
  a.send("kill", {{"session_id", id}});
  for (Client* c : {&v, &r, &e}) {
    auto exit = c->wait_kind("exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->payload, json::Value({{"session_id", id}, {"code", 137}}));
  }
  EXPECT_TRUE(sessions(e).sessions.empty());
  EXPECT_FALSE(e.wait_kind("exit", 300ms));
  EXPECT_EQ(v.count("exit") + r.count("exit"), 0u);
}

TEST_F(SessionsTest, CommandErrors) {
  Client c = client();
  struct Case {
    std::string kind;
    json::Value payload;
    std::string message;
  };
  const Case cases[] = {
      {"spawn", {{"program", "/nonexistent/prog"}, {"rows", 24}, {"cols", 80}},
       "spawn failed: failed to spawn a child under the pty: /nonexistent/prog: No such file or directory (os error 2)"},
      {"spawn", {{"program", "/bin/sh"}, {"rows", 24}, {"cols", 80}, {"env", {{"A=B", "x"}}}},
       "spawn failed: failed to spawn a child under the pty: invalid environment variable name \"A=B\""},
      {"subscribe", {{"session_id", 42}, {"from_seq", 0}}, "no such session 42"},
      {"input", {{"session_id", 42}, {"data_b64", ""}}, "no such session 42"},
      {"input", {{"session_id", 42}, {"data_b64", "abc"}}, "bad input base64: "},
      {"resize", {{"session_id", 42}, {"rows", 1}, {"cols", 1}}, "no such session 42"},
      {"kill", {{"session_id", 42}}, "no such session 42"},
      {"kill", json::Value::object(), "bad kill payload: missing field `session_id`"},
  };
  for (const auto& cs : cases) {
    c.send(cs.kind, cs.payload);
    auto msg = error_message(c.wait_kind("error"));
    ASSERT_TRUE(msg) << cs.kind;
    EXPECT_TRUE(msg->starts_with(cs.message)) << *msg;
  }
  // A failed spawn takes no id.
  uint64_t id = spawn(c, {{"program", "/bin/true"}, {"rows", 24}, {"cols", 80}});
  EXPECT_EQ(id, 1u);
}

TEST_F(SessionsTest, ChildSeesOnlyItsStandardDescriptors) {
  Client c = client();
  // The shell's descriptors are listed by a command it runs with no pipe of its own: a
  // pipeline would show the shell holding the pipe's read end until it has started the
  // pipeline's last command, which a busy machine can delay past the listing.
  spawn(c, {{"program", "/bin/sh"}, {"args", {"-c", "printf FDS:; ls -m /proc/$$/fd; echo END"}}, {"rows", 24},
            {"cols", 80}});
  ASSERT_TRUE(c.wait_output("END")) << c.text();
  const std::string& text = c.text();
  const size_t at = text.find("FDS:");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find_first_of("\r\n", at);
  EXPECT_EQ(text.substr(at, end - at), "FDS:0, 1, 2") << text;
}

TEST_F(SessionsTest, ProgramsThatExitTogetherOrAtOnceLeaveNoSession) {
  Client c = client();
  std::string flag = (harness.dir().path() / "go").string();
  const int n = 50;
  for (int i = 0; i < n; ++i)
    spawn(c, {{"program", "/bin/sh"},
              {"args", {"-c", "while [ ! -e " + flag + " ]; do sleep 0.1; done"}},
              {"rows", 24},
              {"cols", 80}});
  // Programs that end before their session could enter the table.
  for (int i = 0; i < 10; ++i) spawn(c, {{"program", "/bin/true"}, {"rows", 24}, {"cols", 80}});
  std::ofstream(flag) << "";
  for (int i = 0; i < n + 10; ++i) ASSERT_TRUE(c.wait_kind("exit", 20s)) << i;
  EXPECT_TRUE(sessions(c).sessions.empty());
}

TEST_F(SessionsTest, InputWhoseChunkAFullQueueDroppedFails) {
  env::ScopedVar depth("KOV_INPUT_QUEUE_DEPTH", "1");
  Client c = client();
  // The program never reads: the raw-mode pty's input buffer fills, then the one-chunk
  // queue (a canonical-mode pty would drop what does not fit instead of blocking).
  uint64_t id = spawn(c, {{"program", "/bin/sh"}, {"args", {"-c", "stty raw -echo; echo raw; sleep 30"}},
                          {"rows", 24}, {"cols", 80}});
  ASSERT_TRUE(c.wait_output("raw"));
  const std::string big(65536, 'x');
  std::optional<std::string> failure;
  uint64_t op = 1;
  for (; op < 200 && !failure; ++op) {
    c.send("input", {{"session_id", id}, {"data_b64", b64(big)}, {"op_id", op}});
    auto env = c.raw().next(5s);
    ASSERT_TRUE(env);
    failure = error_message(env);
  }
  EXPECT_EQ(failure, "input enqueue failed: input queue full");
  c.send("kill", {{"session_id", id}});
  ASSERT_TRUE(c.wait_kind("exit"));
}

// A subscriber that stops reading holds up no other subscriber's "exit". The spawner here
// never reads while its program floods the console, so the broker's writes to it block;
// a viewer still learns that the session ended.
TEST_F(SessionsTest, ExitReachesAViewerWhileTheControllerDoesNotRead) {
  const std::string flag = harness.dir().str() + "/flooded";
  auto stalled = transport::connect("broker");
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(transport::send_hello(*stalled, Role::Brain));
  // 12 MiB: far more than the socket holds, and far fewer chunks than the controller's
  // queue, so the controller is never dropped as stalled.
  ASSERT_TRUE(codec::write_frame(
      *stalled, Envelope("spawn", {{"program", "/bin/sh"},
                                   {"args", {"-c", "head -c 12582912 /dev/zero; : > " + flag + "; exec sleep 1000"}},
                                   {"rows", 24},
                                   {"cols", 80}})));
  for (int i = 0; i < 3000 && !std::filesystem::exists(flag); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(flag));

  Client viewer = client();
  viewer.send("subscribe", {{"session_id", 1}, {"from_seq", UINT64_MAX}, {"intent", "viewer"}});
  ASSERT_TRUE(viewer.wait_kind("subscribed"));
  viewer.send("kill", {{"session_id", 1}});
  EXPECT_TRUE(viewer.wait_kind("exit", 20s));
}

TEST_F(SessionsTest, UnsubscribeOfAMissingSessionOnlyWritesTheDiagnostic) {
  std::vector<std::string> lines;
  diag::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  Client c = client();
  c.send("unsubscribe", {{"session_id", 7}});
  EXPECT_TRUE(sessions(c).sessions.empty());  // the next frame is the sessions reply
  diag::clear_capture();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DBG unsubscribe: no session 7");
}

// A translation program answers an endpoint event with keys and text; the console gets
// those bytes first and the raw input typed meanwhile after them.
TEST_F(SessionsTest, TranslationProgramInjectsBeforeHeldRawInput) {
  std::signal(SIGPIPE, SIG_IGN);  // as the broker's executables do
  std::string prog = harness.dir().str() + "/translator";
  std::string marker = harness.dir().str() + "/injecting";
  // The marker says the event has arrived, so the session's gate is holding raw input.
  std::ofstream(prog) << "#!/bin/sh\nread init\nread event\n: > " << marker << "\nsleep 0.3\n"
                         "printf '%s\\n' '{\"key\":\"ctrl+c\"}' '{\"text\":\"ls\"}' '{\"key\":\"Enter\"}' "
                         "'{\"commit\":true}'\ncat >/dev/null\n";
  ::chmod(prog.c_str(), 0755);
  Client c = client();
  // The program reads raw bytes and prints them in hex once it has six.
  uint64_t id = spawn(c, {{"program", "/bin/sh"},
                          {"args", {"-c", "stty raw -echo; echo ready; head -c 6 | od -An -tx1"}},
                          {"rows", 24},
                          {"cols", 80},
                          {"endpoint", "tr-ep"},
                          {"translation_binary", prog}});
  ASSERT_TRUE(c.wait_output("ready")) << c.text();
  c.send("endpoint-input", {{"endpoint", "tr-ep"}, {"data_b64", b64("go")}});
  auto injected = c.wait_kind("endpoint-injected");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->payload, json::Value({{"endpoint", "tr-ep"}, {"delivered", true}}));
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  c.send("input", {{"session_id", id}, {"data_b64", b64("xy")}});  // held during the injection
  EXPECT_TRUE(c.wait_output("03 6c 73 0d 78 79")) << c.text();
  c.send("endpoint-input", {{"endpoint", "nobody"}, {"data_b64", b64("x")}});
  auto none = c.wait_kind("endpoint-injected");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->payload, json::Value({{"endpoint", "nobody"}, {"delivered", false}}));
}

// The processes whose parent is this one, reaped or not (a zombie counts).
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process may end while it is looked at.
    UniqueFd fd(::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<size_t>(n));
    // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The children that were not among `before`.
std::vector<pid_t> new_children(const std::vector<pid_t>& before) {
  std::vector<pid_t> now = children_of_this_process(), out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

size_t open_descriptors() {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

std::string no_thread(std::string_view name) {
  return fmt::format("could not start the {} thread: Resource temporarily unavailable", name);
}

// Every thread that a request needs, refused in turn: that request is answered with an
// "error" and leaves nothing behind (no session, no program, no descriptor, no half-made
// subscription), the other clients are served throughout, and the same request succeeds
// once a thread can be had.
TEST_F(SessionsTest, ARequestWhoseThreadCannotStartFailsAloneAndLeavesNothing) {
  std::signal(SIGPIPE, SIG_IGN);  // as the broker's executables do
  Client bystander = client();
  const json::Value loop = {{"program", "/bin/sh"}, {"args", {"-c", kShellLoop}}, {"rows", 24}, {"cols", 80}};
  const uint64_t id = spawn(bystander, loop);
  ASSERT_TRUE(bystander.wait_output("ready"));
  // Sees the session's output whoever controls it.
  Client watcher = client();
  watcher.send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  ASSERT_TRUE(watcher.wait_kind("subscribed"));
  auto served = [&](const std::string& word) {
    bystander.send("input", {{"session_id", id}, {"data_b64", b64(word + "\n")}});
    return watcher.wait_output("got:" + word);
  };
  Client c = client();
  ASSERT_EQ(sessions(c).sessions.size(), 1u);
  const auto children = children_of_this_process();  // the bystander's shell
  const size_t descriptors = open_descriptors();
  // (Sessions of other tests run in this process may end meanwhile, never start.)
  auto nothing_left = [&] { return new_children(children).empty() && open_descriptors() <= descriptors; };

  struct Case {
    std::string thread;
    std::string message;
  };
  const Case spawn_cases[] = {
      {"input writer", "spawn failed: " + no_thread("input writer")},
      {"controller forwarder", "spawn failed: " + no_thread("controller forwarder")},
      {"output reader", "drain failed: surface i/o failed: " + no_thread("output reader")},
      {"exit watcher", "spawn failed: " + no_thread("exit watcher")},
  };
  for (const auto& cs : spawn_cases) {
    SCOPED_TRACE(cs.thread);
    threads::fail_next_starts_for_testing(cs.thread, 1);
    c.send("spawn", {{"program", "/bin/sh"}, {"args", {"-c", "echo up; exec sleep 1000"}}, {"rows", 24}, {"cols", 80}});
    EXPECT_EQ(error_message(c.wait_kind("error")), cs.message);
    EXPECT_EQ(c.count("spawned"), 0u);
    EXPECT_EQ(sessions(c).sessions.size(), 1u);
    EXPECT_TRUE(eventually(nothing_left)) << "the program and its descriptors are gone";
    EXPECT_TRUE(served(cs.thread));
  }

  // A viewer without a writer thread is no viewer: it gets nothing until it subscribes again.
  Client v = client();
  threads::fail_next_starts_for_testing("viewer writer", 1);
  v.send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  EXPECT_EQ(error_message(v.wait_kind("error")), "subscribe failed: " + no_thread("viewer writer"));
  EXPECT_TRUE(served("unseen"));
  EXPECT_FALSE(v.wait_kind("size", 300ms));
  EXPECT_TRUE(v.text().empty());
  v.send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  EXPECT_EQ(v.wait_kind("subscribed")->payload["role"], "viewer");
  EXPECT_TRUE(v.wait_output("got:unseen"));

  // A take without a forwarder leaves the controller in control, and unaware.
  Client d = client();
  d.send("subscribe", {{"session_id", id}, {"from_seq", 1000000}, {"intent", "control"}, {"by", "d"}});
  EXPECT_EQ(d.wait_kind("subscribed")->payload["role"], "controller");
  Client e = client();
  threads::fail_next_starts_for_testing("controller forwarder", 1);
  e.send("subscribe", {{"session_id", id}, {"from_seq", 1000000}, {"intent", "take"}, {"by", "e"}});
  EXPECT_EQ(error_message(e.wait_kind("error")), "subscribe failed: " + no_thread("controller forwarder"));
  auto list = sessions(c);
  ASSERT_EQ(list.sessions.size(), 1u);
  EXPECT_EQ(list.sessions[0].controller_by, "d");
  ASSERT_TRUE(served("still-d"));
  EXPECT_TRUE(d.wait_output("got:still-d"));
  EXPECT_EQ(d.count("displaced"), 0u);
  e.send("subscribe", {{"session_id", id}, {"from_seq", 1000000}, {"intent", "take"}, {"by", "e"}});
  EXPECT_EQ(e.wait_kind("subscribed")->payload["role"], "took_control");
  EXPECT_TRUE(d.wait_kind("displaced"));

  // A connection without a thread is closed unanswered; the next one is served.
  threads::fail_next_starts_for_testing("connection", 1);
  auto refused = testing::RawClient::connect("broker");
  ASSERT_TRUE(refused);
  (void)(*refused)->hello();
  EXPECT_TRUE((*refused)->closed_without_frame());

  // A translation program whose threads cannot start is stopped again; the session takes
  // raw input.
  std::mutex lines_mu;
  std::vector<std::string> lines;
  diag::set_capture([&](std::string_view l) {
    std::lock_guard g(lines_mu);
    lines.emplace_back(l);
  });
  const std::string prog = harness.dir().str() + "/translator";
  std::ofstream(prog) << "#!/bin/sh\nread init\ncat >/dev/null\n";
  ::chmod(prog.c_str(), 0755);
  for (std::string thread : {"translation output reader", "inject"}) {
    SCOPED_TRACE(thread);
    Client t = client();
    threads::fail_next_starts_for_testing(thread, 1);
    json::Value req = loop;
    req["endpoint"] = "ep-" + thread;
    req["translation_binary"] = prog;
    uint64_t sid = spawn(t, req);
    ASSERT_TRUE(t.wait_output("ready"));
    const std::string said = "TRANSLATION_SPAWN_FAILED:" + prog + ": " + no_thread(thread) +
                             " \u2014 degrading to raw inject";
    EXPECT_TRUE(eventually([&] {
      std::lock_guard g(lines_mu);
      return std::find(lines.begin(), lines.end(), said) != lines.end();
    }));
    EXPECT_TRUE(eventually([&] { return new_children(children).size() == 1; }))
        << "only the session's shell is left, not its translation program";
    t.send("endpoint-input", {{"endpoint", "ep-" + thread}, {"data_b64", b64("raw\n")}});
    EXPECT_TRUE(t.wait_output("got:raw"));
    t.send("kill", {{"session_id", sid}});
    EXPECT_TRUE(t.wait_kind("exit"));
  }
  diag::clear_capture();

  // Later requests get their threads.
  Client later = client();
  const uint64_t next = spawn(later, loop);
  EXPECT_GT(next, id);
  EXPECT_TRUE(later.wait_output("ready"));
  EXPECT_TRUE(served("end"));
}

// Whether the process `pid` has ended: it is gone, or a zombie left for its parent.
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// Ending the sessions ends each session's whole process group: a member that ignores the
// hang-up is killed whether the session's program dies of the hang-up or ignores it too.
TEST_F(SessionsTest, EndingTheSessionsEndsTheirWholeGroups) {
  struct Case {
    const char* name;
    const char* program;  // what the program does before it starts its member
  };
  const Case cases[] = {{"the program dies of the hang-up", ""}, {"the program ignores it", "trap '' HUP; "}};
  Client c = client();
  std::vector<std::filesystem::path> member_files;
  for (const auto& cs : cases) {
    const std::string n = std::to_string(member_files.size());
    const auto file = harness.dir().path() / ("member-" + n);
    // The member's pid is written whole before the program says it is ready.
    const std::string body = std::string(cs.program) + "(trap '' HUP; exec sleep 600) & echo $! > " + file.string() +
                             ".tmp; mv " + file.string() + ".tmp " + file.string() + "; echo ready-" + n + "; wait";
    const uint64_t id = spawn(c, {{"program", "/bin/sh"}, {"args", {"-c", body}}, {"rows", 24}, {"cols", 80}});
    ASSERT_NE(id, 0u) << cs.name;
    ASSERT_TRUE(c.wait_output("ready-" + n)) << cs.name << ": " << c.text();
    member_files.push_back(file);
  }
  std::vector<pid_t> members;
  for (const auto& f : member_files) {
    pid_t p = 0;
    ASSERT_TRUE(std::ifstream(f) >> p) << f;
    members.push_back(p);
  }
  broker::end_sessions(*broker);
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return process_ended(members[i]); }, 5s)) << cases[i].name << ": the member lives on";
    if (!process_ended(members[i])) ::kill(members[i], SIGKILL);  // not left behind by a failure
  }
}

// Another process holding an instance's lock file or its temporary file (stopped in the
// middle of a save, say) holds up that instance's info file and nothing else: while it is
// held, a client that controls and views three sessions of the instance goes, and every
// other client's commands (sessions, a spawn and input for another endpoint) are answered
// at once, and the broker stops within its deadline; once it is released, the file gets
// the newest state.
TEST_F(SessionsTest, AStuckInfoFileHoldsUpOnlyItsOwnInstance) {
  std::signal(SIGPIPE, SIG_IGN);  // as the broker's executables do
  // A publication waiting for the held file takes the store's whole wait (kLockWait) before
  // it gives up; an honest command takes milliseconds.
  const auto prompt = atomic::kLockWait * 2 / 3;
  env::ScopedVar home("KOV_HOME", (harness.dir().path() / "instances").string());
  const std::string endpoint = "stuck";
  const auto dir = perch::instance_dir(endpoint).value();
  ASSERT_TRUE(testing::running_instance(dir));

  std::vector<pid_t> programs;
  auto spawn_pid = [&](Client& c, const std::string& ep) -> std::optional<uint64_t> {
    c.send("spawn", {{"program", "/bin/sh"}, {"args", {"-c", kShellLoop}}, {"rows", 24}, {"cols", 80}, {"endpoint", ep}});
    auto spawned = c.wait_kind("spawned");
    if (!spawned) return std::nullopt;
    if (auto pid = spawned->payload["pid"]; pid.is_number()) programs.push_back(pid.get<pid_t>());
    return spawned->payload["session_id"].get<uint64_t>();
  };
  std::vector<uint64_t> ids;
  {
    Client a = client();
    for (int i = 0; i < 3; ++i) {
      auto id = spawn_pid(a, endpoint);
      ASSERT_TRUE(id);
      ids.push_back(*id);
    }
  }  // the spawner goes: the sessions have no subscriber
  Client b = client();
  auto file_says = [&](const std::optional<std::string>& by, std::optional<uint32_t> viewers) {
    auto now = info::read_info(dir);
    return now && now->driven_by == by && now->viewer_count == viewers;
  };

  for (const char* held : {".info.lock", "info.json.tmp"}) {
    SCOPED_TRACE(held);
    const bool first = std::string_view(held) == ".info.lock";
    const std::string name = first ? "x1" : "x2";
    // A client that controls and views all three.
    auto x = std::make_unique<Client>(client());
    for (uint64_t id : ids) {
      x->send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "control"}, {"by", name}});
      ASSERT_EQ(x->wait_kind("subscribed")->payload["role"], "controller");
      x->send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
      ASSERT_EQ(x->wait_kind("subscribed")->payload["role"], "viewer");
    }
    ASSERT_TRUE(session_info::wait_written(30s));
    ASSERT_TRUE(file_says(name, 1));

    UniqueFd lock(::open((dir / held).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    x->raw().close();  // its connection's clean-up drops six subscriptions of the instance
    std::this_thread::sleep_for(100ms);  // the clean-up is under way

    auto timed = [&](const char* what, const std::function<bool()>& step) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_TRUE(step()) << what;
      EXPECT_LT(std::chrono::steady_clock::now() - began, prompt) << what << " waited for the held file";
    };
    timed("sessions", [&] {
      b.send("sessions", nullptr);
      return b.wait_kind("sessions-reply", 30s).has_value();
    });
    std::optional<uint64_t> other;
    timed("spawn", [&] {
      other = spawn_pid(b, std::string("other-") + (first ? "1" : "2"));
      return other.has_value();
    });
    ASSERT_TRUE(other);
    timed("input", [&] {
      b.send("input", {{"session_id", *other}, {"data_b64", b64("x\n")}, {"op_id", 1}, {"ack", true}});
      return b.wait_kind("applied", 30s).has_value();
    });
    timed("sessions again", [&] {
      b.send("sessions", nullptr);
      return b.wait_kind("sessions-reply", 30s).has_value();
    });
    EXPECT_TRUE(file_says(name, 1)) << "written while held";
    lock.reset();
    ASSERT_TRUE(session_info::wait_written(30s));
    EXPECT_TRUE(file_says(std::nullopt, std::nullopt));
  }

  // The broker stops within its deadline while the instance's file is held.
  UniqueFd lock(::open((dir / ".info.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  for (const auto& s : sessions(b).sessions) {
    if (s.endpoint != endpoint) continue;
    b.send("subscribe", {{"session_id", s.session_id}, {"from_seq", 0}, {"intent", "control"}, {"by", "b"}});
    ASSERT_TRUE(b.wait_kind("subscribed"));
    b.send("subscribe", {{"session_id", s.session_id}, {"from_seq", 0}, {"intent", "viewer"}});
    ASSERT_TRUE(b.wait_kind("subscribed"));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(broker->stop(began + prompt)) << "the stop waited for the held file";
  lock.reset();
  for (pid_t pid : programs) ::kill(pid, SIGKILL);
  ASSERT_TRUE(session_info::wait_written(30s));
  EXPECT_TRUE(file_says(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace kov
