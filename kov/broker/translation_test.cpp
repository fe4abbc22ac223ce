#include "kov/broker/translation.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/hex.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/testing/child.hpp"
#include "kov/base/testing/eventually.hpp"
#include "kov/base/threads.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

std::string hexof(const std::optional<std::string>& b) { return b ? hex::encode(*b) : "none"; }

TEST(KeyBytes, NamesControlKeysAndCharacters) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"enter", "0d"}, {"Enter", "0d"}, {" RETURN ", "0d"}, {"cr", "0d"}, {"newline", "0a"}, {"lf", "0a"},
      {"tab", "09"}, {"esc", "1b"}, {"escape", "1b"}, {"backspace", "7f"}, {"bs", "7f"}, {"space", "20"},
      {"up", "1b5b41"}, {"down", "1b5b42"}, {"right", "1b5b43"}, {"left", "1b5b44"}, {"home", "1b5b48"},
      {"end", "1b5b46"}, {"pageup", "1b5b357e"}, {"pgup", "1b5b357e"}, {"pagedown", "1b5b367e"},
      {"pgdn", "1b5b367e"}, {"delete", "1b5b337e"}, {"del", "1b5b337e"}, {"insert", "1b5b327e"},
      {"ins", "1b5b327e"},
      // control keys
      {"ctrl+c", "03"}, {"CTRL+C", "03"}, {"c-a", "01"}, {"ctrl+z", "1a"}, {"ctrl+space", "00"},
      {"c-@", "00"}, {"ctrl+@", "00"}, {"c-?", "7f"}, {"ctrl+[", "1b"}, {"ctrl+\\", "1c"},
      {"ctrl+]", "1d"}, {"ctrl+^", "1e"}, {"ctrl+_", "1f"}, {"ctrl+ab", "none"}, {"ctrl+", "none"},
      {"c-1", "none"},
      // single characters, case kept
      {"A", "41"}, {"a", "61"}, {" x ", "78"}, {"\xC3\xA9", "c3a9"}, {" ", "none"}, {"", "none"},
      {"nosuchkey", "none"}, {"\xC3", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexof(translation::key_bytes(c.name)), c.want) << c.name;
}

TEST(KeyCmdDecode, VariantOrderAndRepeatedKeys) {
  using K = KeyCmd::Kind;
  struct Case {
    std::string line;
    bool ok;
    K kind;
    std::string text;
    uint64_t delay;
  } cases[] = {
      {R"({"key":"tab","text":"x"})", true, K::Key, "tab", 0},
      {R"({"text":"ls"})", true, K::Text, "ls", 0},
      {R"({"delay_ms":5,"commit":true})", true, K::Delay, "", 5},
      {R"({"commit":false})", true, K::Commit, "", 0},
      {R"({"key":1,"text":"x"})", true, K::Text, "x", 0},
      {R"({"key":"a","key":"b","text":"t"})", true, K::Text, "t", 0},
      {R"({"delay_ms":-1,"commit":true})", true, K::Commit, "", 0},
      {R"({"text":3})", false, K::Key, "", 0},
      {R"({"commit":"yes"})", false, K::Key, "", 0},
      {R"([1,2])", false, K::Key, "", 0},
      {R"("key")", false, K::Key, "", 0},
      {R"({})", false, K::Key, "", 0},
  };
  for (const auto& c : cases) {
    auto r = translation::decode_key_cmd(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "data did not match any variant of untagged enum KeyCmd") << c.line;
      continue;
    }
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(r->text, c.text) << c.line;
    EXPECT_EQ(r->delay_ms, c.delay) << c.line;
  }
  EXPECT_FALSE(translation::decode_key_cmd("{oops").has_value());
}

TEST(TranslationLines, CompactWithTypeFirst) {
  EXPECT_EQ(translation::init_line("ep", "host"), R"({"type":"init","endpoint_id":"ep","node":"host"})");
  EXPECT_EQ(translation::input_line(), R"({"type":"input"})");
  EXPECT_EQ(translation::event_line("h\xC3\xA9\"\n"), "{\"type\":\"event\",\"envelope\":\"h\xC3\xA9\\\"\\n\"}");
}

TEST(TranslationLines, LossyUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated 3-byte sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(translation::lossy_utf8(c.in), c.want) << hex::encode(c.in);
}

TEST(CommitDeadline, ParsesTheVariable) {
  struct Case {
    std::optional<std::string> value;
    int64_t ms;
  } cases[] = {{std::nullopt, 5000}, {"250", 250}, {"+250", 250}, {"0", 0},      {" 250", 5000},
               {"250 ", 5000},       {"-1", 5000}, {"x", 5000},    {"", 5000},   {"99999999999999999999", 5000}};
  for (const auto& c : cases) {
    env::ScopedVar v("KOV_INJECT_COMMIT_DEADLINE_MS", c.value);
    EXPECT_EQ(broker::inject_commit_deadline().count(), c.ms) << c.value.value_or("<unset>");
  }
}

// Writes an executable shell script into dir and returns its path.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.str() + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A translator running `prog` whose commands arrive on `rx`. No sender is left with the
// test, so `rx` ends when the translator's reader does.
struct Running {
  std::shared_ptr<Translator> t;
  Receiver<KeyCmd> rx;
};
Result<Running> spawn_alone(const std::string& prog) {
  auto [tx, rx] = make_channel<KeyCmd>();
  auto t = Translator::spawn(prog, std::move(tx));
  if (!t) return std::unexpected(t.error());
  return Running{std::move(*t), std::move(rx)};
}

// The diagnostic lines written from any thread until stop(), each cut to 200 characters
// (a dropped line is reported with its start).
struct CapturedLines {
  CapturedLines() {
    diag::set_capture([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l.substr(0, 200));
    });
  }
  ~CapturedLines() { stop(); }
  // Ends the capture; `lines` is then the test's alone.
  void stop() { diag::clear_capture(); }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Translator, RunsProgramAndReadsCommands) {
  TempDir dir("kov-tr");
  CapturedLines captured;
  // Answers its first line with a bad line and three commands, then echoes what it got.
  auto prog = script(dir, "tr", R"(read first
printf '%s\n' 'not json' '{"key":"ctrl+c"}' '{"text":"ls"}' '{"commit":true}'
printf '%s' "$first" > ")" + dir.str() + R"(/got"
cat >/dev/null
)");
  auto running = spawn_alone(prog);
  ASSERT_TRUE(running) << running.error().text;
  auto& [t, rx] = *running;
  ASSERT_TRUE(t->send(translation::init_line("ep", "n"), 1s));
  std::vector<KeyCmd> got;
  KeyCmd c;
  while (got.size() < 3 && rx.recv_until(std::chrono::steady_clock::now() + 5s, c) == RecvStatus::Value)
    got.push_back(c);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (KeyCmd{KeyCmd::Kind::Key, "ctrl+c", 0, false}));
  EXPECT_EQ(got[1], (KeyCmd{KeyCmd::Kind::Text, "ls", 0, false}));
  EXPECT_EQ(got[2].kind, KeyCmd::Kind::Commit);
  pid_t pid = t->pid();
  auto start = std::chrono::steady_clock::now();
  t->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);  // it exits on end of input
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(t->send("late", 1s));  // input closed: nothing written, success
  std::ifstream got_file(dir.str() + "/got");
  std::string first;
  std::getline(got_file, first);
  EXPECT_EQ(first, R"({"type":"init","endpoint_id":"ep","node":"n"})");
  captured.stop();
  const auto& lines = captured.lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("TRANSLATION_BIN_BAD_LINE: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(": not json"), std::string::npos) << lines[0];
}

// A program that prints a very long line (here 64 MiB with no line feed in it) costs the
// reader neither memory to hold it nor a scan of it per read: the line is dropped, and the
// command after it arrives.
TEST(Translator, OverlongLineIsDroppedAndTheNextCommandArrives) {
  TempDir dir("kov-tr");
  CapturedLines captured;
  auto prog = script(dir, "long", R"(head -c 67108864 /dev/zero | tr '\0' x
printf '\n%s\n' '{"key":"Enter"}'
cat >/dev/null
)");
  auto running = spawn_alone(prog);
  ASSERT_TRUE(running) << running.error().text;
  auto& [t, rx] = *running;
  KeyCmd c;
  ASSERT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 60s, c), RecvStatus::Value);
  EXPECT_EQ(c, (KeyCmd{KeyCmd::Kind::Key, "Enter", 0, false}));
  t->shutdown();
  captured.stop();
  const auto& lines = captured.lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "TRANSLATION_BIN_BAD_LINE: line longer than 1048576 bytes: (dropped)");
}

TEST(Translator, ProgramThatNeverReadsCannotHoldAWriter) {
  TempDir dir("kov-tr");
  auto prog = script(dir, "stuck", "exec sleep 30\n");
  auto [tx, rx] = make_channel<KeyCmd>();
  auto t = Translator::spawn(prog, tx);
  ASSERT_TRUE(t);
  std::string big(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto r = (*t)->send(big, 200ms);
  EXPECT_FALSE(r);
  // Far below the program's 30 s, also when a sanitizer slows the writer down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
#else
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
#endif
  EXPECT_FALSE((*t)->send("{}", 1s)) << "a half-written line must not be followed by another";
  pid_t pid = (*t)->pid();
  start = std::chrono::steady_clock::now();
  t->reset();  // last reference: stops the program (kill after the grace period)
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(reaped(pid));
}

TEST(Translator, ProgramThatExitsAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);  // as the broker's executables do
  TempDir dir("kov-tr");
  auto prog = script(dir, "gone", "exit 0\n");
  auto running = spawn_alone(prog);
  ASSERT_TRUE(running);
  auto& [t, rx] = *running;
  EXPECT_EQ(rx.recv(), std::nullopt);  // its output ends, the reader ends
  std::string line(100000, 'x');
  EXPECT_FALSE(t->send(line, 1s));  // broken pipe, not a signal
}

// A child that the program leaves behind keeps the program's output open; once the
// program has been stopped, nothing it prints is a command any more and the reader ends.
TEST(Translator, ChildKeepingTheOutputOpenDoesNotKeepTheReader) {
  TempDir dir("kov-tr");
  auto prog = script(dir, "forks", "sleep 60 &\necho $! > " + dir.str() + "/child\ncat >/dev/null\n");
  auto running = spawn_alone(prog);
  ASSERT_TRUE(running) << running.error().text;
  auto& [t, rx] = *running;
  pid_t child = 0;
  for (int i = 0; i < 500 && child <= 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(dir.str() + "/child") >> child;
  }
  ASSERT_GT(child, 0);
  t->shutdown();
  KeyCmd c;
  const RecvStatus st = rx.recv_until(std::chrono::steady_clock::now() + 10s, c);
  ::kill(child, SIGKILL);  // also ends a reader that is still waiting
  EXPECT_EQ(st, RecvStatus::Closed) << "the reader still waits on the output the child holds";
}


// What a program started in its process group (here a helper that holds its output, as
// it would hold a node's standard error) ends with the program, however the program ends:
// at the end of its input, by itself before it is stopped, or killed after the grace; and
// whoever stops it.
TEST(Translator, WhatTheProgramStartedEndsWithIt) {
  using Stop = std::function<void(std::shared_ptr<Translator>&)>;
  const Stop shutdown = [](std::shared_ptr<Translator>& t) { t->shutdown(); };
  struct Case {
    const char* name;
    const char* then;  // what the program does once it has started its helper
    Stop stop;
    bool exits_first;  // the program ends by itself before it is stopped
  };
  const Case cases[] = {
      {"input end, shutdown", "cat >/dev/null\n", shutdown, false},
      {"input end, shutdown_all", "cat >/dev/null\n",
       [](std::shared_ptr<Translator>& t) { Translator::shutdown_all(std::span(&t, 1)); }, false},
      {"input end, last reference", "cat >/dev/null\n", [](std::shared_ptr<Translator>& t) { t.reset(); }, false},
      {"exits by itself", "exit 0\n", shutdown, true},
      {"killed after the grace", "exec sleep 600\n", shutdown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kov-tr");
    const std::string helper_file = dir.str() + "/helper";
    auto prog = script(dir, "starts", "sleep 600 &\necho $! > " + helper_file + ".tmp\nmv " + helper_file +
                                          ".tmp " + helper_file + "\n" + c.then);
    auto running = spawn_alone(prog);
    ASSERT_TRUE(running) << running.error().text;
    auto& [t, rx] = *running;
    pid_t helper = 0;
    ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(std::ifstream(helper_file) >> helper); }, 10s));
    const pid_t program = t->pid();
    if (c.exits_first) {
      ASSERT_TRUE(testing::eventually([&] { return testing::process_ended(program); }, 10s));
    }
    c.stop(t);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(helper); }, 5s))
        << "the program's helper outlives it";
    if (!testing::process_ended(helper)) ::kill(helper, SIGKILL);  // not left behind by a failure
  }
}

TEST(Translator, ProgramThatCannotStart) {
  auto [tx, rx] = make_channel<KeyCmd>();
  auto t = Translator::spawn("/nonexistent/kov-translator", tx);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text.find("No such file"), std::string::npos) << t.error().text;
  auto t2 = Translator::spawn("kov-no-such-program-on-path", tx);
  EXPECT_FALSE(t2);
}

// A start the system refuses for want of resources, of the program or of its reader
// thread, is ResourceExhausted, never a time-out. The program's start is refused for real:
// in a child process whose user may start no more tasks (RLIMIT_NPROC 0; root is exempt,
// so a root child first becomes "nobody"), posix_spawn fails with EAGAIN.
TEST(Translator, AStartRefusedForWantOfResourcesSaysSo) {
  struct Case {
    std::string_view refused;
    std::string_view text;
  } cases[] = {
      {"the program", "Resource temporarily unavailable"},
      {"its reader thread", "could not start the translation output reader thread: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    const std::string got = testing::in_child([&]() -> std::string {
      if (c.refused == "the program") {
        if (!testing::refuse_new_tasks()) return "could not limit the child";
      } else {
        threads::fail_next_starts_for_testing("translation output reader", 1);
      }
      auto [tx, rx] = make_channel<KeyCmd>();
      auto t = Translator::spawn("/bin/cat", std::move(tx));
      return t ? std::string("started") : std::string(io_kind_name(t.error().kind)) + "|" + t.error().text;
    });
    EXPECT_EQ(got, "out of resources|" + std::string(c.text));
  }
}

}  // namespace
}  // namespace kov
