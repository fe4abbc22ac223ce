// The broker's resident memory before, during and after work that should leave nothing
// behind, measured on a broker (with its loopback network host, as a node runs it) in a
// child process of its own, so that the clients' memory is not counted:
//   sessions  ten sessions one after another, each writing 64 MiB of output to its
//             controller, killed by its end and gone from the table; the RSS once each
//             is gone, and the tenth against the first (the figure that must stay within
//             1.5x);
//   viewers   four more sessions of 64 MiB with 8 viewers each;
//   hostile   twenty connections that each announce a 16 MiB frame and send ten bytes:
//             the RSS while they hang, and once they have gone.
// Each figure is read once the broker's RSS has settled (unchanged over 200 ms). The
// output size in MiB may be given as argv[1] (64 unless given).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kov/base/base64.hpp"
#include "kov/base/env.hpp"
#include "kov/base/json.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/node/node.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/transport.hpp"

namespace {

using namespace kov;
using namespace std::chrono_literals;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::_Exit(1);
}

// The child: binds the broker as a node does (over a loopback network host), says
// "ready" on the pipe, serves until killed.
[[noreturn]] void run_broker(const std::filesystem::path& home, int ready_fd) {
  process::init();
  auto served = node::start("rss", home, /*publish=*/false);
  if (!served) die((std::string(served.error().step_name()) + ": " + served.error().error.text).c_str());
  (void)served->keep_serving();
  if (::write(ready_fd, "r", 1) != 1) die("ready");
  for (;;) ::pause();
}

// VmRSS of the process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The RSS once it has stopped moving (two equal readings 200 ms apart; at most 5 s).
double settled_mib(pid_t pid) {
  long last = rss_kib(pid);
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(200ms);
    long now = rss_kib(pid);
    if (now == last) break;
    last = now;
  }
  return last / 1024.0;
}

struct Conn {
  LocalStream s;
  void send(std::string_view kind, json::Value payload) {
    if (!codec::write_frame(s, Envelope(kind, std::move(payload)))) die("send");
  }
  Envelope next() {
    auto env = codec::read_frame(s);
    if (!env) die("read");
    return std::move(*env);
  }
  // Reads until an event of the kind.
  Envelope until(std::string_view kind) {
    for (;;) {
      Envelope env = next();
      if (env.kind == kind) return env;
    }
  }
};

Conn connect() {
  for (int i = 0; i < 300; ++i) {
    if (auto c = transport::connect("rss")) {
      if (!transport::send_hello(*c, Role::Brain)) die("hello");
      return Conn{std::move(*c)};
    }
    std::this_thread::sleep_for(10ms);
  }
  die("connect");
}

// One session writing `mib` MiB to its controller (and `viewers` viewers, attached before
// the program writes), read to its end; returns once the session has left the table.
void one_session(int mib, int viewers) {
  Conn ctl = connect();
  const std::string script = "read go; head -c " + std::to_string(mib) + "M /dev/zero";
  ctl.send("spawn", {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}});
  const uint64_t id = ctl.until("spawned").payload["session_id"].get<uint64_t>();
  std::vector<Conn> vs;
  std::vector<std::thread> readers;
  for (int i = 0; i < viewers; ++i) {
    vs.push_back(connect());
    vs.back().send("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  }
  for (auto& v : vs)
    readers.emplace_back([&v] {
      for (;;) {
        auto env = codec::read_frame(v.s);
        if (!env || env->kind == "exit" || env->kind == "viewer_evicted") return;
      }
    });
  if (viewers > 0) std::this_thread::sleep_for(300ms);  // every viewer attached
  ctl.send("input", {{"session_id", id}, {"data_b64", base64::encode(std::string_view("\n"))}});
  (void)ctl.until("exit");
  for (auto& t : readers) t.join();
  // The session leaves the table before its "exit" goes out; confirm it is gone.
  ctl.send("sessions", nullptr);
  if (!ctl.until("sessions-reply").payload["sessions"].empty()) die("session still listed");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  TempDir dir("bench-rss");
  auto run = dir.path() / "run";
  std::filesystem::create_directory(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  env::set("XDG_RUNTIME_DIR", run.string());

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("pipe");
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_broker(dir.path() / "home", pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char c;
  if (::read(pipe_fds[0], &c, 1) != 1) die("broker did not start");
  process::init();

  const double idle = settled_mib(child);
  std::printf("idle broker:                      %7.1f MiB\n", idle);

  std::vector<double> after;
  for (int i = 0; i < 10; ++i) {
    one_session(mib, 0);
    after.push_back(settled_mib(child));
    std::printf("after session %2d (%d MiB output):  %7.1f MiB\n", i + 1, mib, after.back());
  }
  std::printf("sessions: 10th / 1st = %.2f (bound 1.5); 10th / idle = %.2f\n", after.back() / after.front(),
              after.back() / idle);

  for (int i = 0; i < 4; ++i) {
    one_session(mib, 8);
    std::printf("after 8-viewer session %d:         %7.1f MiB\n", i + 1, settled_mib(child));
  }

  {
    std::vector<Conn> hostile;
    for (int i = 0; i < 20; ++i) {
      hostile.push_back(connect());
      const std::string announce = std::string("\x01\x00\x00\x00", 4) + "0123456789";  // 16 MiB, 10 bytes
      if (!hostile.back().s.write_all(std::span(reinterpret_cast<const uint8_t*>(announce.data()), announce.size())))
        die("hostile send");
    }
    std::printf("20 hostile connections hanging:   %7.1f MiB\n", settled_mib(child));
  }
  std::printf("hostile connections gone:         %7.1f MiB\n", settled_mib(child));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
