// Scenario nodes and drivers: complete nodes (network host, broker, release cache) under
// a temporary directory, reached only through client connections to their brokers and
// through their release caches, and the two drivers that run one pull or one status
// query between two nodes.
//
// A failure inside these helpers fails the running scenario with a fixed text: the text
// is reported through the test harness and the scenario is left by an exception that
// its own body catches (KOV_SCENARIO), so the other scenarios go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/result.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/broker/broker.hpp"
#include "kov/node/node.hpp"
#include "kov/proto/brain.hpp"
#include "kov/store/roster.hpp"
#include "kov/update/hopcast.hpp"
#include "kov/update/relcache.hpp"
#include "kov/update/release.hpp"

namespace kov::scenario {

// Thrown after the failure has been reported; the harness counts the scenario failed.
struct ScenarioFailed {};

// Defines the scenario NAME of the driver (a test of the suite "hopcast"). Its body is left
// by fail()'s exception, which ends here: the failure has been reported once, and the
// harness would otherwise report the exception as a second, unnamed failure.
#define KOV_SCENARIO(name)                                            \
  void name##_body();                                                 \
  TEST(hopcast, name) {                                               \
    try {                                                             \
      name##_body();                                                  \
    } catch (const ::kov::scenario::ScenarioFailed&) {                \
    }                                                                 \
  }                                                                   \
  void name##_body()

// Reports `text` (and the error, when given) as the scenario's failure and leaves it.
[[noreturn]] void fail(const std::string& text);
[[noreturn]] void fail(const std::string& text, const IoError& error);

template <class T>
T must(Result<T> r, const std::string& text) {
  if (!r) fail(text, r.error());
  return std::move(*r);
}
inline void must(const Status& s, const std::string& text) {
  if (!s) fail(text, s.error());
}

// The requesting side of a driver, run on a thread of its own. A failure that is not the
// call's own result (an exception escaping it) is reported by the joiner. A side that is
// never joined (the scenario failed first) is left to finish with the process.
template <class R>
class Side {
 public:
  template <class F>
  explicit Side(F body) : state_(std::make_shared<State>()) {
    thread_ = std::thread([st = state_, body = std::move(body)]() mutable {
      try {
        st->result.emplace(body());
      } catch (...) {
      }
    });
  }
  ~Side() {
    if (thread_.joinable()) thread_.detach();
  }
  R join(const std::string& text) {
    thread_.join();
    if (!state_->result) fail(text);
    return std::move(*state_->result);
  }

 private:
  struct State {
    std::optional<R> result;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A fresh temporary directory (TempDir::make), listed by freeze_scratch() until
// forget_scratch() of its path.
Result<TempDir> make_scratch(std::string_view prefix);
void forget_scratch(const std::filesystem::path& dir);

// For a driver about to end by a signal: what it must not leave behind (the directories
// of make_scratch() not yet forgotten, the socket files of every broker start_broker has
// bound). From this call on no such directory or broker can be made; the caller ends.
std::vector<std::filesystem::path> freeze_scratch();

// A scenario's temporary directory, made by make_scratch() and forgotten once removed.
// When none can be made the scenario fails with fail_text.
class ScratchDir {
 public:
  ScratchDir(std::string_view prefix, const std::string& fail_text);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return dir_->path(); }
  std::string str() const { return dir_->str(); }

 private:
  std::optional<TempDir> dir_;
};

struct TestNode {
  std::string sock;
  ReleaseCache relcache;
};

std::string broker_sock_name();
// Binds and serves a node's broker (kov/node/node.hpp, not published) that lives until the
// process ends.
std::shared_ptr<Broker> start_broker(const std::string& sock, const std::filesystem::path& home);
// Removes the socket files of every broker start_broker has bound, which a process that
// leaves without dropping its brokers would otherwise leave behind. The brokers go on
// serving the connections they have; no new client can reach them.
void remove_broker_sockets();
TestNode start_node(const std::filesystem::path& root, const std::string& name);
BrainClient connect_brain(const std::string& sock);
std::pair<uint64_t, std::string> wait_update_stream(BrainClient& client, const std::vector<uint64_t>& earlier);
std::string node_id(const TestNode& node);
uint64_t next_id();

using PullResult = Result<UpdatePullOutcome>;
using StatusResult = Result<UpdateStatusReport>;

// `policy` is the requester's; the responder serves the pull with an empty key policy,
// since only a status answer reads the serving node's own.
std::pair<UpdateServeOutcome, PullResult> pull_between(const TestNode& requester, const TestNode& responder,
                                                       const RosterStore& roster, const KeyPolicy& policy,
                                                       const std::filesystem::path& scratch);
// `responder_policy` is the answering node's key policy, whose channel its status answer
// reports.
std::pair<UpdateServeOutcome, StatusResult> status_between(const TestNode& requester, const TestNode& responder,
                                                           const RosterStore& roster,
                                                           const KeyPolicy& responder_policy);

}  // namespace kov::scenario
