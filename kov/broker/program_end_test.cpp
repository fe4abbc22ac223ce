#include "kov/broker/program_end.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace kov {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program that ends by itself after some looks, or once killed, or never.
struct Fake {
  int ends_after_looks = -1;  // -1: not by itself
  bool ends_when_killed = true;
  int looks = 0;
  int kills = 0;
  bool ended() {
    ++looks;
    return (ends_after_looks >= 0 && looks > ends_after_looks) || (kills > 0 && ends_when_killed);
  }
};

// The programs are given until the deadline; only those still running then are killed,
// each once; the wait ends as soon as every program has ended, and gives up on a killed
// one that does not end once the kill wait has passed.
TEST(ProgramEnd, KillsOnlyWhatOutlivesTheDeadline) {
  struct Case {
    const char* name;
    std::vector<Fake> programs;
    std::vector<int> kills;  // of each program
    size_t left;
    bool full_grace;  // the wait lasts until the deadline
  };
  const Case cases[] = {
      {"all end meanwhile", {{.ends_after_looks = 0}, {.ends_after_looks = 3}}, {0, 0}, 0, false},
      {"one outlives the deadline", {{.ends_after_looks = 1}, {}}, {0, 1}, 0, true},
      {"one outlives its kill", {{}, {.ends_when_killed = false}}, {1, 1}, 1, true},
  };
  constexpr auto kGrace = 2s;  // far longer than a few looks take on a busy machine
  constexpr auto kKillWait = 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fakes = std::make_shared<std::vector<Fake>>(c.programs);
    std::vector<program_end::Program> programs;
    for (size_t i = 0; i < fakes->size(); ++i)
      programs.push_back({[fakes, i] { return (*fakes)[i].ended(); }, [fakes, i] { ++(*fakes)[i].kills; }});
    const auto began = Clock::now();
    EXPECT_EQ(program_end::end_all(std::move(programs), began + kGrace, kKillWait, 10ms), c.left);
    const auto took = Clock::now() - began;
    for (size_t i = 0; i < fakes->size(); ++i) EXPECT_EQ((*fakes)[i].kills, c.kills[i]) << i;
    if (c.full_grace) {
      EXPECT_GE(took, kGrace);
    } else {
      EXPECT_LT(took, kGrace);
    }
    if (c.left > 0) {
      EXPECT_GE(took, kGrace + kKillWait);
    }
  }
}

}  // namespace
}  // namespace kov
