#include "kov/broker/session_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"

#include "kov/base/env.hpp"
#include "kov/base/threads.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/broker/testing/broker_harness.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/info.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/testing/child.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {

// How long a test waits for its publications to be written: far more than they take.
constexpr std::chrono::milliseconds kWritten{30'000};

// The default writer changes an instance's existing info file field by field; names that
// name no instance, and instances without an info file, touch nothing.
TEST(SessionInfo, PublishesIntoTheInstanceInfoFile) {
  TempDir home("kov-session-info");
  env::ScopedVar h("KOV_HOME", home.str());
  auto dir = perch::instance_dir("inst");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(testing::running_instance(*dir));
  session_info::publish_viewer_count("inst", 2);
  session_info::publish_driven_by("inst", std::string("brain-1"));
  session_info::publish_input_backpressure("inst", true);
  ASSERT_TRUE(session_info::wait_written(kWritten));
  auto info = info::read_info(*dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->viewer_count, std::optional<uint32_t>(2));
  EXPECT_EQ(info->driven_by, std::optional<std::string>("brain-1"));
  EXPECT_EQ(info->input_backpressure, std::optional<bool>(true));

  session_info::publish_input_backpressure("inst", false);
  session_info::publish_viewer_count("inst", 0);
  ASSERT_TRUE(session_info::wait_written(kWritten));
  info = info::read_info(*dir);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->input_backpressure);
  EXPECT_FALSE(info->viewer_count);

  EXPECT_EQ(info->id, "inst");
  for (const char* bad : {"", "..", "a/b", "..-psyche", "no-info-file"}) session_info::publish_viewer_count(bad, 1);
  ASSERT_TRUE(session_info::wait_written(kWritten));
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 2u);  // inst's info.json and its .info.lock
}

// While another process holds one instance's lock file, a publication of it returns at
// once all the same, and publications of other instances are written; the held instance's
// file gets the newest of its values once the lock is released, never an older one after it.
TEST(SessionInfo, AHeldLockOfOneInstanceHoldsUpNoOther) {
  using namespace std::chrono_literals;
  TempDir home("kov-session-info");
  env::ScopedVar h("KOV_HOME", home.str());
  const std::filesystem::path a = perch::instance_dir("inst-a").value(), b = perch::instance_dir("inst-b").value();
  for (const auto& dir : {a, b}) ASSERT_TRUE(testing::running_instance(dir));
  testing::Child holder({std::string(KOV_TOOLS_DIR) + "/kov-info-lock", "hold", a.string()});
  ASSERT_EQ(holder.read_line(30s), "locked");
  // Far below the store's wait for a held lock, which a publication waiting for the file
  // would take at least.
  const auto prompt = atomic::kLockWait / 3;
  for (uint32_t n : {1u, 2u}) {
    const auto began = std::chrono::steady_clock::now();
    session_info::publish_viewer_count("inst-a", n);
    EXPECT_LT(std::chrono::steady_clock::now() - began, prompt) << n;
  }
  session_info::publish_viewer_count("inst-b", 3);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (info::read_info(b).value().viewer_count != std::optional<uint32_t>(3) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(info::read_info(b).value().viewer_count, std::optional<uint32_t>(3));
  EXPECT_EQ(info::read_info(a).value().viewer_count, std::nullopt) << "written while its lock is held";
  holder.close_stdin();
  EXPECT_EQ(holder.wait(30s), 0);
  ASSERT_TRUE(session_info::wait_written(kWritten));
  EXPECT_EQ(info::read_info(a).value().viewer_count, std::optional<uint32_t>(2));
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
    ASSERT_TRUE(testing::running_instance(dir));
    std::filesystem::remove(target);
    if (target_exists) testing::put_file(target, "kept");
    std::filesystem::create_symlink(target, dir / ".info.lock");
    session_info::publish_driven_by(name, std::string("brain-1"));
    session_info::publish_viewer_count(name, 2);
    session_info::publish_input_backpressure(name, true);
    ASSERT_TRUE(session_info::wait_written(kWritten));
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
  ASSERT_TRUE(testing::running_instance(linked));
  std::filesystem::create_symlink(home.path() / "nowhere", linked / "info.json.tmp");
  for (int i = 0; i < 3; ++i) {
    session_info::publish_driven_by("bare", std::string("brain-1"));
    session_info::publish_viewer_count("bare", 1 + i);
    session_info::publish_input_backpressure("linked", i % 2 == 0);
    session_info::publish_viewer_count("linked", 1 + i);
  }
  ASSERT_TRUE(session_info::wait_written(kWritten));
  diag::clear_capture();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The two instances are written by writers of their own, in either order.
  if (lines[0].find("linked") != std::string::npos) std::swap(lines[0], lines[1]);
  EXPECT_NE(lines[0].find("info.json absent or unreadable"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find((perch::instance_dir("bare").value() / "info.json").string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find((linked / "info.json.tmp").string() + " is a symbolic link"), std::string::npos)
      << lines[1];
  EXPECT_FALSE(std::filesystem::exists(home.path() / "nowhere"));
}

// A publication whose writer thread cannot start keeps its value: the instance's next
// publication writes it with its own, and the refusal is said once.
TEST(SessionInfo, AValueWhoseWriterCouldNotStartGoesWithTheNext) {
  TempDir home("kov-session-info");
  env::ScopedVar h("KOV_HOME", home.str());
  const auto dir = perch::instance_dir("inst").value();
  ASSERT_TRUE(testing::running_instance(dir));
  std::vector<std::string> lines;
  std::mutex mu;
  diag::set_capture([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  threads::fail_next_starts_for_testing("info writer", 1);
  session_info::publish_viewer_count("inst", 2);
  ASSERT_TRUE(session_info::wait_written(kWritten));
  EXPECT_EQ(info::read_info(dir).value().viewer_count, std::nullopt);
  session_info::publish_driven_by("inst", std::string("brain-1"));
  ASSERT_TRUE(session_info::wait_written(kWritten));
  diag::clear_capture();
  auto info = info::read_info(dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->viewer_count, std::optional<uint32_t>(2));
  EXPECT_EQ(info->driven_by, std::optional<std::string>("brain-1"));
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO_UPDATE_FAILED:viewer_count: " + (dir / "info.json").string() +
                          " not updated: could not start the info writer thread: Resource temporarily unavailable"
                          " (not reported again for this cause)");
}

}  // namespace
}  // namespace kov
