#include "kov/broker/session_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/info.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/testing/child.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {

// The default writer changes an instance's existing info file field by field; names that
// name no instance, and instances without an info file, touch nothing.
TEST(SessionInfo, PublishesIntoTheInstanceInfoFile) {
  TempDir home("kov-session-info");
  env::ScopedVar h("KOV_HOME", home.str());
  auto dir = perch::instance_dir("inst");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  InfoJson base;
  base.id = "inst";
  base.state = "running";
  ASSERT_TRUE(info::write_info(*dir, base));
  session_info::publish_viewer_count("inst", 2);
  session_info::publish_driven_by("inst", std::string("brain-1"));
  session_info::publish_input_backpressure("inst", true);
  auto info = info::read_info(*dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->viewer_count, std::optional<uint32_t>(2));
  EXPECT_EQ(info->driven_by, std::optional<std::string>("brain-1"));
  EXPECT_EQ(info->input_backpressure, std::optional<bool>(true));

  session_info::publish_input_backpressure("inst", false);
  session_info::publish_viewer_count("inst", 0);
  info = info::read_info(*dir);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->input_backpressure);
  EXPECT_FALSE(info->viewer_count);

  EXPECT_EQ(info->id, "inst");
  for (const char* bad : {"", "..", "a/b", "..-psyche", "no-info-file"}) session_info::publish_viewer_count(bad, 1);
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 2u);  // inst's info.json and its .info.lock
}

// While another process holds one instance's lock file, publications of other instances
// go through; the held instance's waits for the lock only up to the store's bound and
// changes nothing, and goes through once the lock is released.
TEST(SessionInfo, AHeldLockOfOneInstanceHoldsUpNoOther) {
  using namespace std::chrono_literals;
  TempDir home("kov-session-info");
  env::ScopedVar h("KOV_HOME", home.str());
  const std::filesystem::path a = perch::instance_dir("inst-a").value(), b = perch::instance_dir("inst-b").value();
  for (const auto& dir : {a, b}) {
    std::filesystem::create_directories(dir);
    InfoJson base;
    base.id = dir.filename().string();
    base.state = "running";
    ASSERT_TRUE(info::write_info(dir, base));
  }
  testing::Child holder({std::string(KOV_TOOLS_DIR) + "/kov-info-lock", "hold", a.string()});
  ASSERT_EQ(holder.read_line(30s), "locked");
  auto a_done = std::async(std::launch::async, [] { session_info::publish_viewer_count("inst-a", 1); });
  auto b_done = std::async(std::launch::async, [] { session_info::publish_viewer_count("inst-b", 3); });
  const bool b_went_through = b_done.wait_for(30s) == std::future_status::ready;
  const auto b_count = info::read_info(b).value().viewer_count;  // read while a's lock is held
  const bool a_ended = a_done.wait_for(atomic::kLockWait + 30s) == std::future_status::ready;
  holder.close_stdin();  // also when a call is stuck: the futures wait for their calls when dropped
  EXPECT_TRUE(b_went_through);
  EXPECT_EQ(b_count, std::optional<uint32_t>(3));
  EXPECT_TRUE(a_ended) << "the held instance's publication waits only up to the bound";
  ASSERT_EQ(a_done.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b_done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(info::read_info(a).value().viewer_count, std::nullopt);
  EXPECT_EQ(holder.wait(30s), 0);
  session_info::publish_viewer_count("inst-a", 1);
  EXPECT_EQ(info::read_info(a).value().viewer_count, std::optional<uint32_t>(1));
}

// A link in the place of an instance's lock file, dangling or to a file, is replaced by a
// regular file and the publications go on; the link's target is never touched.
TEST(SessionInfo, ALinkAtTheLockFileStopsNoUpdate) {
  TempDir home("kov-session-info");
  env::ScopedVar h("KOV_HOME", home.str());
  TempDir outside("kov-session-info-outside");
  const std::filesystem::path target = outside.path() / "target";
  for (bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "to a file" : "dangling");
    const std::string name = target_exists ? "inst-f" : "inst-d";
    const auto dir = perch::instance_dir(name).value();
    std::filesystem::create_directories(dir);
    InfoJson base;
    base.id = name;
    base.state = "running";
    ASSERT_TRUE(info::write_info(dir, base));
    std::filesystem::remove(target);
    if (target_exists) testing::put_file(target, "kept");
    std::filesystem::create_symlink(target, dir / ".info.lock");
    session_info::publish_driven_by(name, std::string("brain-1"));
    session_info::publish_viewer_count(name, 2);
    session_info::publish_input_backpressure(name, true);
    auto info = info::read_info(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->driven_by, std::optional<std::string>("brain-1"));
    EXPECT_EQ(info->viewer_count, std::optional<uint32_t>(2));
    EXPECT_EQ(info->input_backpressure, std::optional<bool>(true));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / ".info.lock")));
    EXPECT_EQ(std::filesystem::exists(target), target_exists);
    if (target_exists) {
      EXPECT_EQ(fdio::read_file(target).value_or(""), "kept");
    }
  }
}

// An update that fails leaves one diagnostic line per cause, however often it fails.
TEST(SessionInfo, AFailedUpdateIsSaidOncePerCause) {
  TempDir home("kov-session-info");
  env::ScopedVar h("KOV_HOME", home.str());
  std::vector<std::string> lines;
  std::mutex mu;
  diag::set_capture([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // "bare" has a directory and no info file; "linked" has one, and a link where its
  // replacement is written.
  std::filesystem::create_directories(perch::instance_dir("bare").value());
  const auto linked = perch::instance_dir("linked").value();
  std::filesystem::create_directories(linked);
  InfoJson base;
  base.id = "linked";
  base.state = "running";
  ASSERT_TRUE(info::write_info(linked, base));
  std::filesystem::create_symlink(home.path() / "nowhere", linked / "info.json.tmp");
  for (int i = 0; i < 3; ++i) {
    session_info::publish_driven_by("bare", std::string("brain-1"));
    session_info::publish_viewer_count("bare", 1 + i);
    session_info::publish_input_backpressure("linked", i % 2 == 0);
    session_info::publish_viewer_count("linked", 1 + i);
  }
  diag::clear_capture();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("info.json absent or unreadable"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find((perch::instance_dir("bare").value() / "info.json").string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find((linked / "info.json.tmp").string() + " is a symbolic link"), std::string::npos)
      << lines[1];
  EXPECT_FALSE(std::filesystem::exists(home.path() / "nowhere"));
}

}  // namespace
}  // namespace kov
