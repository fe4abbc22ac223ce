// The scenario driver as a whole program: started with a temporary-directory root that
// does not exist, each scenario fails with its own text and the others still run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"

namespace kov {
namespace {

using Clock = std::chrono::steady_clock;

struct DriverRun {
  int status = -1;     // as waitpid gives it; -1 when it had to be killed
  std::string output;  // standard output and error together
};

// Runs the driver with the environment changed as given (a value of nullopt removes the
// variable), for at most `limit`; killed when it takes longer. `watch`, when given, sees
// the driver's pid and its output so far after every read.
DriverRun run_driver(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
               std::chrono::seconds limit, const std::vector<std::string>& args = {},
               const std::function<void(pid_t, const std::string&)>& watch = {}) {
  std::vector<std::string> flat;
  for (const auto& [k, v] : env::snapshot()) {
    bool changed = false;
    for (const auto& c : changes) changed |= c.first == k;
    if (!changed) flat.push_back(k + "=" + v);
  }
  for (const auto& [k, v] : changes)
    if (v) flat.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& e : flat) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd out(fds[0]), in(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, in.get(), 2);
  std::vector<char*> argv{const_cast<char*>(KOV_HOPCAST_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, KOV_HOPCAST_BIN, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  in.reset();
  if (rc != 0) return {};

  DriverRun run;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return run;
    }
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
    if (watch) watch(pid, run.output);
  }
  ::waitpid(pid, &run.status, 0);
  return run;
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(Driver, WithoutATemporaryDirectoryEveryScenarioFailsWithItsTextAndNoneAborts) {
  DriverRun run = run_driver({{"TMPDIR", "/nonexistent"}, {"KOV_HOME", std::nullopt}, {"KOV_NTP_SERVER", "off"}},
                       std::chrono::seconds(60));
  ASSERT_NE(run.status, -1) << "the driver did not finish\n" << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n" << run.output;
  EXPECT_NE(WEXITSTATUS(run.status), 0);
  for (const char* name : {"chain_self_heal_hopcasts_with_gate_at_every_hop", "rollback_offer_is_rejected_before_any_fetch",
                           "status_query_drives_the_convergence_table_end_to_end",
                           "tampered_relay_artifact_is_rejected_and_never_staged", "untrusted_origin_gets_no_offer",
                           "update_set_hopcasts_selected_platform_artifact"})
    EXPECT_EQ(count(run.output, std::string("[  FAILED  ] hopcast.") + name + " ("), 1u) << name << "\n" << run.output;
  EXPECT_EQ(count(run.output, "tempdir: mkdtemp /nonexistent/"), 5u) << run.output;
  EXPECT_EQ(count(run.output, "temp home: mkdtemp /nonexistent/"), 1u) << run.output;
  // Each failure reads as its one message, never followed by the harness's own report of
  // the exception that left the scenario.
  EXPECT_EQ(count(run.output, "exception"), 0u) << run.output;
}

// Every node the driver builds lives until it ends, so repeating the scenarios holds more
// and more descriptors: started with a soft limit far below the hard one, as a login
// session usually is, the driver still runs every repeat.
TEST(Driver, RepeatsItsScenariosWithALowSoftDescriptorLimit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit " << files.rlim_max;
  files.rlim_cur = 64;  // less than one repeat needs
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);  // the driver inherits it
  DriverRun run = run_driver({{"KOV_NTP_SERVER", "off"}}, std::chrono::seconds(100), {"--gtest_repeat=3"});
  ASSERT_NE(run.status, -1) << "the driver did not finish\n" << run.output;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_EQ(count(run.output, "[       OK ] hopcast."), 18u) << run.output;
}

// The nodes' brokers live until the driver ends; their socket files must not outlive it.
TEST(Driver, LeavesNoSocketFileBehind) {
  TempDir runtime("kov-driver-run");
  DriverRun run = run_driver({{"XDG_RUNTIME_DIR", runtime.str()}, {"KOV_NTP_SERVER", "off"}},
                             std::chrono::seconds(120), {"--gtest_filter=hopcast.untrusted_origin_gets_no_offer"});
  ASSERT_NE(run.status, -1) << "the driver did not finish\n" << run.output;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  ASSERT_NE(count(run.output, "[       OK ] hopcast.untrusted_origin_gets_no_offer"), 0u) << run.output;
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(runtime.path() / "kov-core", ec))
    left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// Interrupted while it repeats a scenario without end, the driver still ends by the
// signal (never as a success) and takes its temporary directories and socket files along.
TEST(Driver, InterruptedItLeavesNothingBehind) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir tmp("kov-driver-int"), runtime("kov-driver-run");
    bool sent = false;
    DriverRun run = run_driver(
        {{"TMPDIR", tmp.str()}, {"XDG_RUNTIME_DIR", runtime.str()}, {"KOV_HOME", std::nullopt},
         {"KOV_NTP_SERVER", "off"}},
        std::chrono::seconds(120), {"--gtest_filter=hopcast.untrusted_origin_gets_no_offer", "--gtest_repeat=-1"},
        [&](pid_t pid, const std::string& out) {
          if (!sent && count(out, "[ RUN      ]") >= 3) sent = ::kill(pid, sig) == 0;
        });
    ASSERT_TRUE(sent) << run.output;
    ASSERT_NE(run.status, -1) << "the driver did not end\n" << run.output;
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == sig) << run.status << "\n" << run.output;
    EXPECT_NE(run.output.find(fmt::format("HOPCAST_INTERRUPTED: signal {}: ", sig)), std::string::npos)
        << run.output;
    auto left = entries(tmp.path());
    EXPECT_TRUE(left.empty()) << left.size() << " left in TMPDIR, the first " << left.front();
    left = entries(runtime.path() / "kov-core");
    EXPECT_TRUE(left.empty()) << left.size() << " socket files left, the first " << left.front();
  }
}

}  // namespace
}  // namespace kov
