#include "kov/term/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/term/reader.hpp"
#include "kov/term/testing/output_sink.hpp"

namespace kov {
namespace {

using testing::OutputSink;
using Env = std::map<std::string, std::string>;

struct Running {
  std::shared_ptr<Surface> surface;
  std::shared_ptr<OutputSink> out = std::make_shared<OutputSink>();
};

Running start(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
              const std::optional<std::string>& cwd = std::nullopt, SurfaceSize size = pty::pty_size(24, 80)) {
  Running r;
  auto s = pty::spawn_surface(program, args, size, cwd, env);
  if (!s) ADD_FAILURE() << s.error().message();
  if (!s) return r;
  r.surface = *s;
  auto h = reader::start(*r.surface, OutputSink::callback(r.out));
  EXPECT_TRUE(h.has_value());
  return r;
}

// Runs a shell line and returns its output up to the marker it prints last.
std::string shell_output(const std::string& line, const Env& env = {},
                         const std::optional<std::string>& cwd = std::nullopt) {
  Running r = start("/bin/sh", {"-c", line + "; echo END-OF-RUN"}, env, cwd);
  if (!r.surface) return {};
  EXPECT_TRUE(r.out->wait_for("END-OF-RUN")) << r.out->text();
  EXPECT_TRUE(r.surface->wait().has_value());
  return r.out->text();
}

TEST(Pty, SizeRecord) {
  EXPECT_EQ(pty::pty_size(24, 80), (SurfaceSize{24, 80, 0, 0}));
}

TEST(Pty, ProgramRunsOnItsControllingTerminalWithTheGivenSize) {
  std::string out = shell_output("stty size; tty; ps -o stat= -p $$");
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  // A session leader ('s') in the terminal's foreground process group ('+').
  EXPECT_NE(out.find("s+"), std::string::npos) << out;
}

TEST(Pty, ChildInheritsOnlyTheStandardDescriptorsDefaultSignalsAndEmptyMask) {
  // A descriptor left open across exec on purpose, an ignored SIGPIPE and a blocked signal
  // in the spawning thread: none of them may reach the program.
  UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leak);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The shell reads its own status with builtins only: while it starts a program, glibc
  // blocks every signal in it for a moment, which such a program could see. Its descriptors
  // are listed by a program that writes to the terminal itself: a pipe to another program
  // would be open in the shell while the listing runs.
  std::string out = shell_output(
      "ls -m /proc/$$/fd; "
      "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; esac; done < /proc/$$/status");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  EXPECT_NE(out.find("0, 1, 2\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // SIGPIPE is back to its default (glibc itself keeps its two internal signals ignored).
  size_t ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  uint64_t ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << out;
}

TEST(Pty, EnvironmentIsTheBrokersWithTheRequestOnTop) {
  env::ScopedVar base("KOV_PTY_BASE", "from-broker");
  env::ScopedVar over("KOV_PTY_OVER", "from-broker");
  env::ScopedVar term("TERM", std::nullopt);
  std::string out = shell_output("echo \"[$KOV_PTY_BASE][$KOV_PTY_OVER][$TERM]\"", {{"KOV_PTY_OVER", "from-request"}});
  EXPECT_NE(out.find("[from-broker][from-request][xterm-256color]"), std::string::npos) << out;
  out = shell_output("echo \"[$TERM]\"", {{"TERM", "dumb"}});
  EXPECT_NE(out.find("[dumb]"), std::string::npos) << out;
}

TEST(Pty, UnpassableEntriesAreRefused) {
  const Env bad[] = {{{"A=B", "x"}}, {{"", "x"}}, {{std::string("A\0B", 3), "x"}}, {{"A", std::string("x\0y", 3)}}};
  for (const auto& env : bad) {
    auto s = pty::spawn_surface("/bin/sh", {"-c", "true"}, pty::pty_size(24, 80), std::nullopt, env);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), SurfaceError::Kind::Spawn);
    EXPECT_TRUE(s.error().message().starts_with("failed to spawn a child under the pty: ")) << s.error().message();
  }
  auto s = pty::spawn_surface("/bin/sh", {std::string("-c\0x", 4)}, pty::pty_size(24, 80), std::nullopt, {});
  EXPECT_FALSE(s.has_value());
}

TEST(Pty, WorkingDirectoryFallsBackToHomeOfTheProgramsEnvironment) {
  TempDir work("ptycwd"), home("ptyhome");
  std::string out = shell_output("pwd", {}, work.str());
  EXPECT_NE(out.find(work.str() + "\r\n"), std::string::npos) << out;
  out = shell_output("pwd", {{"HOME", home.str()}}, work.str() + "/missing");
  EXPECT_NE(out.find(home.str() + "\r\n"), std::string::npos) << out;
  out = shell_output("pwd", {{"HOME", home.str() + "/missing"}}, std::nullopt);
  EXPECT_NE(out.find(std::filesystem::current_path().string() + "\r\n"), std::string::npos) << out;
}

TEST(Pty, ProgramThatCannotStartReportsTheSpawnFailure) {
  for (std::string name : {"kov-no-such-program", "/nonexistent/kov-tool", "x.cmd"}) {
    auto s = pty::spawn_surface(name, {}, pty::pty_size(24, 80), std::nullopt, {});
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error().kind(), SurfaceError::Kind::Spawn);
    EXPECT_NE(s.error().message().find("No such file or directory"), std::string::npos) << s.error().message();
  }
}

TEST(Pty, ScriptWrapperArgumentsComeBeforeTheRequestsArguments) {
  // A stand-in "cmd.exe" on PATH shows the command line the wrapper builds.
  TempDir bin("ptybin");
  std::string fake = bin.str() + "/cmd.exe";
  std::ofstream(fake) << "#!/bin/sh\necho \"ARGS[$*]\"\n";
  ::chmod(fake.c_str(), 0755);
  env::ScopedVar path("PATH", bin.str() + ":/usr/bin:/bin");
  Running r = start("build.cmd", {"x", "y"});
  ASSERT_TRUE(r.surface);
  EXPECT_TRUE(r.out->wait_for("ARGS[/d /c build.cmd x y]")) << r.out->text();
}

TEST(Pty, ExitCodesAndSignals) {
  struct Case {
    std::string line;
    uint32_t code;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    Running r = start("/bin/sh", {"-c", c.line});
    ASSERT_TRUE(r.surface);
    auto st = r.surface->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.code) << c.line;
    EXPECT_EQ(r.surface->wait()->code, c.code);  // a second wait answers the same
  }
}

TEST(Pty, KillDoesNotWaitForARunningWaitAndSucceedsAfterTheEnd) {
  Running r = start("/bin/sleep", {"30"});
  ASSERT_TRUE(r.surface);
  ASSERT_TRUE(r.surface->pid().has_value());
  std::optional<uint32_t> code;
  std::thread waiter([&] { code = r.surface->wait()->code; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.surface->kill();
  waiter.join();
  EXPECT_EQ(code, 128u + SIGKILL);
  r.surface->kill();  // reaped: nothing is signalled, still success
}

TEST(Pty, InputReachesTheProgramAndResizeReachesTheTerminal) {
  Running r = start("/bin/sh", {"-c", "read line; echo \"GOT[$line]\"; stty size"});
  ASSERT_TRUE(r.surface);
  ASSERT_TRUE(r.surface->resize(pty::pty_size(30, 100)).has_value());
  const std::string in = "hello\n";
  ASSERT_TRUE(r.surface->write_input({reinterpret_cast<const uint8_t*>(in.data()), in.size()}).has_value());
  EXPECT_TRUE(r.out->wait_for("GOT[hello]")) << r.out->text();
  EXPECT_TRUE(r.out->wait_for("30 100")) << r.out->text();
  EXPECT_EQ(r.surface->wait()->code, 0u);
}

TEST(Pty, InputNoOneTakesFailsOnceTheProgramHasEnded) {
  // The program leaves a child behind that keeps the terminal open, ignores the hang-up
  // and never reads; in raw mode the terminal's input then fills up for good.
  Running r = start("/bin/sh", {"-c", "stty raw -echo; trap '' HUP; sleep 60 & echo \"PID=$!.\"; exit 0"});
  ASSERT_TRUE(r.surface);
  ASSERT_TRUE(r.out->wait_for(".")) << r.out->text();
  const std::string text = r.out->text();
  const pid_t left = static_cast<pid_t>(std::stol(text.substr(text.find("PID=") + 4)));
  ASSERT_GT(left, 0) << text;
  ASSERT_TRUE(r.surface->wait().has_value());

  std::vector<uint8_t> big(1 << 20, 'x');
  auto write = std::async(std::launch::async, [&] { return r.surface->write_input(big); });
  const bool returned = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::kill(left, SIGKILL);  // also frees a write that is still waiting
  EXPECT_TRUE(returned) << "a write to the console of an ended program waits for a stranger";
  EXPECT_FALSE(write.get().has_value());
}

TEST(Pty, ReaderCanBeTakenOnce) {
  Running r = start("/bin/sh", {"-c", "true"});
  ASSERT_TRUE(r.surface);
  auto again = r.surface->take_reader();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "the surface reader was already taken");
}

TEST(Pty, DroppingTheSurfaceEndsTheOutputAndTheProgram) {
  auto s = pty::spawn_surface("/bin/sleep", {"30"}, pty::pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(s.has_value());
  pid_t pid = static_cast<pid_t>(*(*s)->pid());
  auto out = (*s)->take_reader();
  ASSERT_TRUE(out.has_value());
  std::thread drop([surface = std::move(*s)]() mutable { surface.reset(); });
  drop.join();
  std::vector<uint8_t> buf(64);
  EXPECT_EQ((*out)->read(buf), 0);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace kov
