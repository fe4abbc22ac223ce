// The translation program driving a session's input queue: the inject thread, the gate
// around raw input, the deadline and the faults.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/hex.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/broker/session_translator.hpp"
#include "kov/broker/translation.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What reached the console, chunk by chunk.
class Console {
 public:
  InputQueue::ConsoleWrite writer() {
    return [this](std::span<const uint8_t> b) {
      std::lock_guard l(mu_);
      chunks_.emplace_back(b.begin(), b.end());
      cv_.notify_all();
    };
  }
  std::vector<std::string> wait_chunks(size_t n, std::chrono::milliseconds within = 5s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, within, [&] { return chunks_.size() >= n; });
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
};

// Lines written to the diagnostics sink while the value lives.
class Lines {
 public:
  Lines() {
    diag::set_capture([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  ~Lines() { diag::clear_capture(); }
  bool wait_for(std::string_view prefix, std::chrono::milliseconds within = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] {
      for (const auto& s : lines_)
        if (s.starts_with(prefix)) return true;
      return false;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class SessionTranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // as the broker's executables do

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_.str() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::shared_ptr<TranslatorLink> start(const std::string& program) {
    queue_ = InputQueue::start_with_for_testing(console_.writer(), "", 64).value();
    return broker::start_translator("ep", queue_, program);
  }

  // Raw input as "input" routes it: held by the gate during an injection, else queued.
  void type(const TranslatorLink& link, std::string_view s) {
    if (!broker::route_input(bytes(s), link)) (void)queue_->enqueue(bytes(s));
  }

  TempDir dir_{"kov-translator"};
  Console console_;
  std::shared_ptr<InputQueue> queue_;
  Lines lines_;
};

TEST_F(SessionTranslatorTest, InjectedKeysComeFirstThenHeldRawInput) {
  // Reads "init", then for the event: waits (so raw input arrives meanwhile) and answers.
  auto prog = script("tr", R"(read init
read event
echo "$event" > ")" + dir_.str() + R"(/event"
sleep 0.3
printf '%s\n' '{"key":"ctrl+c"}' '{"text":"ls"}' '{"key":"Enter"}' '{"commit":true}'
cat >/dev/null
)");
  auto link = start(prog);
  ASSERT_TRUE(link);
  ASSERT_EQ(link->inject_tx.try_send("h\xC3\xA9llo"), SendResult::Sent);
  // Wait until the injection has begun (the gate holds input), then type.
  for (int i = 0; i < 200; ++i) {
    {
      MutexLock l(link->gate->mu);
      if (link->gate->gate.active()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  type(*link, "raw1");
  type(*link, "raw2");
  auto chunks = console_.wait_chunks(4);
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(hex::encode(chunks[0]), "03");
  EXPECT_EQ(chunks[1], "ls");
  EXPECT_EQ(hex::encode(chunks[2]), "0d");
  EXPECT_EQ(chunks[3], "raw1raw2");  // released as one chunk, in arrival order
  EXPECT_FALSE(link->faulted->load());
  std::ifstream ev(dir_.str() + "/event");
  std::string line;
  std::getline(ev, line);
  EXPECT_EQ(line, "{\"type\":\"event\",\"envelope\":\"h\xC3\xA9llo\"}");
  // After the injection the gate is closed: raw input goes straight through.
  type(*link, "after");
  EXPECT_EQ(console_.wait_chunks(5).back(), "after");
}

TEST_F(SessionTranslatorTest, FaultPaths) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> deadline_ms;
    std::string fault;
  } cases[] = {
      {"no commit in time", "read init\nread event\nprintf '%s\\n' '{\"text\":\"x\"}'\ncat >/dev/null\n", "300",
       "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 terminating binary, reverting to raw inject"},
      {"a delay past the deadline", "read init\nread event\nprintf '%s\\n' '{\"delay_ms\":10000}' '{\"commit\":true}'\ncat >/dev/null\n",
       "300", "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"},
      {"exits at once", "exit 0\n", "300", "TRANSLATION_FAULT: "},
      {"never reads", "exec sleep 30\n", "300", "TRANSLATION_FAULT: "},
      {"deadline 0", "read init\nread event\nsleep 1\nprintf '%s\\n' '{\"commit\":true}'\n", "0",
       "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Lines lines;
    env::ScopedVar deadline("KOV_INJECT_COMMIT_DEADLINE_MS", c.deadline_ms);
    auto link = start(script(fmt::format("p{}", n++), c.body));
    ASSERT_TRUE(link) << c.name;
    // A program that never reads only blocks a large event line.
    std::string event = c.name == "never reads" ? std::string(1 << 20, 'e') : "evt";
    ASSERT_EQ(link->inject_tx.try_send(event), SendResult::Sent) << c.name;
    ASSERT_TRUE(lines.wait_for(c.fault)) << c.name;
    for (int i = 0; i < 100 && !link->faulted->load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(link->faulted->load()) << c.name;
    // Input typed after the fault is raw.
    size_t before = console_.wait_chunks(0, 0ms).size();
    type(*link, "raw");
    auto chunks = console_.wait_chunks(before + 1);
    ASSERT_GT(chunks.size(), before) << c.name;
    EXPECT_EQ(chunks.back(), "raw") << c.name;
  }
}

// Commands flooded while no injection runs wait up to the count bound or the byte bound,
// whichever comes first; past it they are dropped, said once, and the next injection
// works as ever.
TEST_F(SessionTranslatorTest, CommandsFloodedBetweenInjectionsAreBoundedAndDropped) {
  const size_t big_text = 1000000;  // its line stays under the 1 MiB line limit
  const KeyCmd big{KeyCmd::Kind::Text, std::string(big_text, 'x'), 0, false};
  struct Case {
    std::string name;
    std::string flood;   // shell lines writing the commands
    bool count_bound;    // which bound stops the flood
  } cases[] = {
      {"many small", "yes '{\"text\":\"x\"}' | head -n 20000\n", true},
      {"few of about 1 MB", fmt::format("t=$(head -c {} /dev/zero | tr '\\0' x)\n"
                                        "i=0; while [ $i -lt 32 ]; do printf '{{\"text\":\"%s\"}}\\n' \"$t\"; "
                                        "i=$((i+1)); done\n",
                                        big_text),
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    const std::string flooded = dir_.str() + fmt::format("/flooded{}", n);
    auto prog = script(fmt::format("flood{}", n++), "read init\n" + c.flood + ": > " + flooded + R"(
read event
printf '%s\n' '{"text":"ok"}' '{"commit":true}'
cat >/dev/null
)");
    auto link = start(prog);
    ASSERT_TRUE(link);
    size_t most = 0, most_bytes = 0;
    auto look = [&] {
      most = std::max(most, link->commands->size());
      most_bytes = std::max(most_bytes, link->commands->waiting_bytes_for_testing());
    };
    bool said = false;
    for (int i = 0; i < 2000 && !said; ++i) {
      look();
      said = lines.wait_for("TRANSLATION_CMDS_DROPPED:" + prog + ": ", 5ms);
    }
    ASSERT_TRUE(said);
    // The flood goes on being read (and dropped) until the program has written it all.
    for (int i = 0; i < 3000 && !std::filesystem::exists(flooded); ++i) {
      look();
      std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 200; ++i) {
      look();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(most, translation::kMaxWaitingCommands);
    EXPECT_LE(most_bytes, translation::kMaxWaitingCommandBytes);
    const size_t bytes = link->commands->waiting_bytes_for_testing();
    if (c.count_bound) {
      EXPECT_EQ(link->commands->size(), translation::kMaxWaitingCommands);
    } else {
      EXPECT_LT(link->commands->size(), translation::kMaxWaitingCommands);
      EXPECT_GT(bytes + translation::command_bytes(big), translation::kMaxWaitingCommandBytes) << "full";
    }
    size_t dropped_lines = 0;
    for (const auto& l : lines.all()) dropped_lines += l.starts_with("TRANSLATION_CMDS_DROPPED:");
    EXPECT_EQ(dropped_lines, 1u) << "one line when dropping starts, not one per command";
    EXPECT_TRUE(lines.all().back().ends_with(" \u2014 dropping commands until an injection takes them"));

    // The next injection discards what waited and still works.
    const size_t before = console_.wait_chunks(0, 0ms).size();
    ASSERT_EQ(link->inject_tx.try_send("evt"), SendResult::Sent);
    std::vector<std::string> chunks;
    for (int i = 0; i < 500 && (chunks.size() <= before || chunks.back() != "ok"); ++i)
      chunks = console_.wait_chunks(chunks.size() + 1, 20ms);
    ASSERT_GT(chunks.size(), before);
    EXPECT_EQ(chunks.back(), "ok");
    EXPECT_FALSE(link->faulted->load());
  }
}

TEST_F(SessionTranslatorTest, ProgramThatCannotStart) {
  auto link = start("/nonexistent/kov-translator");
  EXPECT_FALSE(link);
  ASSERT_TRUE(lines_.wait_for("TRANSLATION_SPAWN_FAILED:/nonexistent/kov-translator: ", 1s));
  auto all = lines_.all();
  EXPECT_TRUE(all.back().ends_with(" \u2014 degrading to raw inject")) << all.back();
}

TEST_F(SessionTranslatorTest, LinkGoneStopsTheProgram) {
  auto prog = script("tr", "exec sleep 30\n");
  auto link = start(prog);
  ASSERT_TRUE(link);
  pid_t pid = link->translator->pid();
  link.reset();  // the session left the table and nothing holds the link
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0) break;  // reaped: gone
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its session";
}

}  // namespace
}  // namespace kov
