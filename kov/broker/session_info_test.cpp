#include "kov/broker/session_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/info.hpp"
#include "kov/store/perch.hpp"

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

}  // namespace
}  // namespace kov
