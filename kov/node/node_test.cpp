// What a node's end leaves in the info files of its sessions' instances.
#include "kov/node/node.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/broker/session_info.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/store/info.hpp"
#include "kov/store/perch.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

// The first frame of `kind` within `within`, dropping those before it.
std::optional<Envelope> next_of(testing::RawClient& c, std::string_view kind, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto env = c.next(left);
    if (!env || env->kind == kind) return env;
  }
}

// Once a node has ended, the info file of an instance it served no longer names the
// session's controller nor counts its viewers, also when another holder kept the file's
// lock across the end for a while (an honest one: a second); a holder that keeps it past
// the bound makes the end fail with TimedOut at the bound, never hold it longer.
TEST(NodeEnd, InfoFilesNameNoControllerOnceTheNodeHasEnded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // how long the lock is held once the end has begun
    bool written;                    // the end sees the file written
  };
  const Case cases[] = {
      {"held for a second", 1s, true},
      {"held past the bound", node::kEndInfoWait + 5s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BrokerHarness harness;
    env::ScopedVar home("KOV_HOME", (harness.dir().path() / "instances").string());
    const std::string endpoint = "ending";
    const auto dir = perch::instance_dir(endpoint).value();
    ASSERT_TRUE(testing::running_instance(dir));
    auto broker = harness.start(nullptr);
    {
      auto spawner = harness.client();
      auto spawned = spawner->request(
          "spawn",
          {{"program", "/bin/sh"}, {"args", {"-c", "exec sleep 600"}}, {"rows", 24}, {"cols", 80}, {"endpoint", endpoint}},
          "spawned");
      ASSERT_EQ(spawned.kind, "spawned");
    }  // the spawner goes: the session has no subscriber
    auto x = harness.client();
    for (const char* intent : {"control", "viewer"}) {
      ASSERT_TRUE(x->send("subscribe", {{"session_id", 1}, {"from_seq", 0}, {"intent", intent}, {"by", "x"}}));
      ASSERT_TRUE(next_of(*x, "subscribed")) << intent;
    }
    ASSERT_TRUE(session_info::wait_written(30s));
    auto before = info::read_info(dir);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->driven_by, std::optional<std::string>("x"));
    ASSERT_EQ(before->viewer_count, std::optional<uint32_t>(1));

    // Another open of the lock file excludes the broker's writer as another process would.
    UniqueFd lock(::open((dir / ".info.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    std::thread holder([&] {
      std::this_thread::sleep_for(c.held);
      lock.reset();
    });
    const auto began = std::chrono::steady_clock::now();
    const Status ended = node::end(*broker);
    const auto took = std::chrono::steady_clock::now() - began;
    const auto after = info::read_info(dir);
    holder.join();
    ASSERT_TRUE(session_info::wait_written(30s));  // nothing of this case reaches the next
    ASSERT_TRUE(after);
    if (c.written) {
      EXPECT_TRUE(ended) << ended.error().text;
      EXPECT_EQ(after->driven_by, std::nullopt) << "the file still names the controller";
      EXPECT_EQ(after->viewer_count, std::nullopt) << "the file still counts a viewer";
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().kind, IoKind::TimedOut) << ended.error().text;
      EXPECT_LT(took, node::kEndInfoWait + 3s) << "the end waited past its bound";
    }
  }
}

}  // namespace
}  // namespace kov
