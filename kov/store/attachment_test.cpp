/*
 * Checks the detached names against files in a temporary home: the path, what missing, valid and
 * malformed text loads as, and the filtering of subnet records. One loaded set serves the lookups
 * and both drops.
 */
#include "kov/store/attachment.hpp"

#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/store/subnet.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;

TEST(Attachment, DetachedSetAndDrop) {
  testing::TempHome home("attach");
  fs::path path = attachment::attachment_path();
  EXPECT_EQ(path, home.path() / "identity" / "attachment.json");
  EXPECT_TRUE(AttachmentStore::load().detached.empty());  // missing

  auto put = [&](std::string_view text) { testing::put_file(path, text); };
  put("{}");
  EXPECT_TRUE(AttachmentStore::load().detached.empty());
  // The repeated "b" counts once, hence two names, and the unknown key "other" does not refuse the
  // file.
  put(R"({"detached":["b","a","b"],"other":1})");
  auto a = AttachmentStore::load();
  EXPECT_EQ(a.detached.size(), 2u);
  EXPECT_TRUE(a.is_detached("a"));
  EXPECT_FALSE(a.is_detached("A"));

  auto subnets = [](std::initializer_list<std::string> names) {
    SubnetStore s;
    for (const auto& n : names) s.subnets.push_back(SubnetRecord{n, "", 0, {}, {}, "0", false});
    return s;
  };
  auto s = subnets({"c", "a", "d", "b"});
  a.drop_detached(s);
  EXPECT_EQ(s, subnets({"c", "d"}));
  auto all = subnets({"a", "b"});
  a.drop_detached(all);
  EXPECT_TRUE(all.subnets.empty());

  diag::set_capture([](std::string_view) {});
  // A string in place of the list, an element that is no string, and a repeated key each void the
  // whole file.
  for (std::string_view bad : {R"({"detached":"a"})", R"({"detached":[1]})", R"({"detached":[],"detached":[]})"}) {
    put(bad);
    EXPECT_TRUE(AttachmentStore::load().detached.empty()) << bad;
  }
  diag::clear_capture();
}

}  // namespace
}  // namespace kov
