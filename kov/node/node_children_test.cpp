// What a node process leaves behind when it ends: none of the programs it started, and
// nothing that holds its output open; and how it ends when it cannot start at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/testing/child.hpp"
#include "kov/base/testing/eventually.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/node/testing/net_node.hpp"
#include "kov/node/testing/two_nodes.hpp"
#include "kov/proto/msg.hpp"

namespace kov {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using testing::BrokerHarness;
using testing::NetNodeProcess;

// The processes of process group `pgid` that have not ended (a zombie counts as ended: it
// is left for whoever inherited it to reap).
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != "Z")
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The pids a shell script wrote to `file`: "pid pid ...".
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// A node that ends, by the end of its input or by a stop signal, ends every program it
// started, also those that ignore SIGHUP, SIGTERM and the end of their input, and what
// they started in turn: its standard error, which a translation program shares, reaches
// its end as soon as the node has gone.
TEST(NodeChildren, EveryProgramEndsWithItsNode) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  // The node's own end takes at most its stop bound (unused here: no command runs), the
  // hang-up grace and the kill wait: a few seconds. A program left behind holds the
  // output for good.
  constexpr auto kEndsWithin = 15s;
  struct Case {
    const char* name;
    int signal;  // 0: the end of the node's input
  };
  for (const Case& c : {Case{"input-end", 0}, Case{"sigterm", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    const auto dir = harness.dir().path() / c.name;
    std::filesystem::create_directories(dir);
    const auto translator_pids = dir / "translator.pids";
    const auto session_pids = dir / "session.pids";
    const std::string translator = (dir / "translator").string();
    // Neither stdin's end nor SIGTERM ends it, and a child of its own holds its output.
    std::ofstream(translator) << "#!/bin/sh\ntrap '' TERM HUP INT\nsleep 600 &\necho $$ $! > "
                              << translator_pids.string() << "\nwait\nwait\n";
    ::chmod(translator.c_str(), 0755);
    const std::string ignores_hup = "trap '' HUP TERM; sleep 600 & echo $$ $! > " + session_pids.string() +
                                    "; echo ready; wait; wait";

    NetNodeProcess node(dir / "home", fmt::format("children-node-{}", c.name),
                        {.process = {.stderr_to_stdout = true}});
    ASSERT_TRUE(node.serve());
    SpawnReq with_translator{.program = "/bin/sh", .args = {"-c", "exec sleep 600"}, .rows = 24, .cols = 80};
    with_translator.endpoint = "translated";
    with_translator.translation_binary = translator;
    SpawnReq hup_ignoring{.program = "/bin/sh", .args = {"-c", ignores_hup}, .rows = 24, .cols = 80};
    std::vector<pid_t> sessions;
    for (const SpawnReq& req : {with_translator, hup_ignoring}) {
      auto spawned_env = node.client().request("spawn", json::encode(req), "spawned");
      ASSERT_EQ(spawned_env.kind, "spawned") << testing::err_text(spawned_env);
      auto spawned = json::decode<Spawned>(spawned_env.payload);
      ASSERT_TRUE(spawned && spawned->pid);
      sessions.push_back(static_cast<pid_t>(*spawned->pid));
    }
    ASSERT_TRUE(eventually([&] { return pids_in(translator_pids).size() == 2 && pids_in(session_pids).size() == 2; },
                           20s));
    std::vector<pid_t> programs = pids_in(translator_pids);
    for (pid_t p : pids_in(session_pids)) programs.push_back(p);
    for (pid_t p : programs) ASSERT_FALSE(testing::process_ended(p)) << p;

    const auto began = std::chrono::steady_clock::now();
    const int status = c.signal == 0 ? node.stop(40s) : node.stop_by_signal(c.signal, 40s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(status, 0) << node.output();
    EXPECT_LT(took, kEndsWithin) << "the node's output stayed open after it ended";
    EXPECT_TRUE(eventually([&] { return std::all_of(programs.begin(), programs.end(), testing::process_ended); }, 10s))
        << "a program outlives its node";
    for (pid_t group : sessions) EXPECT_TRUE(live_members(group).empty()) << "session group " << group;
    // Whatever survived a fault here must not outlive the test.
    for (pid_t p : programs) ::kill(p, SIGKILL);
    for (pid_t group : sessions) ::kill(-group, SIGKILL);
  }
}

// A node under a task limit that leaves no room for a single thread ends at once with
// status 1 and one line saying why, as it does when a later start of a thread fails;
// it never aborts.
TEST(NodeChildren, ANodeThatGetsNoThreadEndsWithOneLine) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  const std::string node = std::string(KOV_TOOLS_DIR) + "/kov-net-node";
  // The child enters the harness's directory while still root and names its home from
  // there, so that the directories above (TMPDIR's among them) need not be open to the
  // user it becomes.
  const std::string dir = harness.dir().path().string();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd read_end(out[0]), write_end(out[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec. A user of its own (no other
    // process counts against its limit), and a limit of one task: the node itself.
    constexpr uid_t kUser = 3'987'654;
    const rlimit one{1, 1};
    if (::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 || ::chdir(dir.c_str()) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
      ::_exit(120);
    const char* argv[] = {node.c_str(), "home", "no-thread-node", nullptr};
    ::execv(node.c_str(), const_cast<char* const*>(argv));
    ::_exit(121);
  }
  write_end.reset();
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{read_end.get(), POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::kill(child, SIGKILL);  // only if it is still there past the bound
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 120) << "could not limit the child: " << status;
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status << "; it said: " << said;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << said;
  EXPECT_EQ(said, "could not start the kov-trim thread: Resource temporarily unavailable\n");
}

// A home the node cannot use is refused in one line naming it, whatever the name holds:
// a line feed, ESC, a tab and a byte that is not UTF-8 are written as escapes; a name
// too long for the home's files (the journal's fits at 4,080 bytes, the identity files'
// do not) and an empty one are refused as well, before anything is bound.
TEST(NodeChildren, AHomeItCannotUseIsOneEscapedLine) {
  BrokerHarness harness;
  env::set("KOV_NTP_SERVER", "off");
  const std::filesystem::path dir = harness.dir().path();
  // Files, so that the node refuses them as homes whatever it makes of their names.
  for (const char* name : {"line\nfeed", "esc\x1b[2Jtab\tbad\xff"}) std::ofstream(dir / name) << "x";
  // A name of `length` bytes below the harness's directory, 200 bytes a level.
  const auto long_name = [&](size_t length) {
    std::filesystem::path p = dir;
    while (p.native().size() + 1 < length) p /= std::string(std::min<size_t>(length - p.native().size() - 1, 200), 'h');
    return p;
  };
  struct Case {
    std::filesystem::path home;
    std::string line;
  };
  const Case cases[] = {
      {dir / "line\nfeed", fmt::format("home: {}/line\\nfeed: Not a directory\n", dir.string())},
      {dir / "esc\x1b[2Jtab\tbad\xff",
       fmt::format("home: {}/esc\\u{{1b}}[2Jtab\\tbad\\x{{ff}}: Not a directory\n", dir.string())},
      {long_name(4080), fmt::format("home: {}: File name too long\n", long_name(4080).string())},
      {long_name(4090), fmt::format("home: {}: File name too long\n", long_name(4090).string())},
      {"", "home: \"\": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    NetNodeProcess node(c.home, "odd-home-node", {.process = {.stderr_to_stdout = true}});
    EXPECT_EQ(node.stop(), 1) << c.line;
    EXPECT_EQ(node.output(), c.line);
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "kov-core" / "odd-home-node", ec)) << c.line;
  }
}

}  // namespace
}  // namespace kov
