#include "kov/nethost/registryhost.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/roster.hpp"

namespace kov {
namespace {

namespace fs = std::filesystem;

const std::string kJoiner = "ffff000011112222333344445555666677778888999900001111222233334444";
const std::string kOldB = "bbbb000011112222333344445555666677778888999900001111222233334444";
const std::string kOldC = "cccc000011112222333344445555666677778888999900001111222233334444";
const JoinerIntro kIntro{"studio-pc", "0123456789abcdef"};

// Every file of a directory with its bytes, to show that nothing was written.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = fdio::read_file(e.path().string()).value_or("<dir>");
  return out;
}

void put(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(registryhost::save_atomic(p, text));
}

class RegistryHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    diag::set_capture([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { diag::clear_capture(); }

  std::vector<RekeyedMachine> join(std::string_view subnet, const JoinerIntro& intro = kIntro) {
    return registryhost::record_join(roster_, subnet, kJoiner, intro, dir_);
  }

  TempDir tmp_{"kov-registry"};
  fs::path dir_ = tmp_.path() / "identity" / "registry";
  RosterStore roster_;
  std::vector<std::string> lines_;
};

std::string instance(std::string_view node, std::string_view extra) {
  return fmt::format(R"({{"node":"{}","status":"Active","epoch":1{}}})", node, extra);
}
constexpr std::string_view kSame = R"(,"node_label":"studio-pc","machine_id":"0123456789abcdef")";

TEST_F(RegistryHostTest, RekeyedMachineIsTombstonedReportedRemovedAndEvicted) {
  const std::string reg = fmt::format(
      R"({{"by_id":{{"k1":[{},{},{}],"k2":[{},{}],"k3":[{}]}},"node_labels":{{"x":{{"label":"l","epoch":4}}}}}})",
      instance(kOldB, kSame), instance(kJoiner, kSame),
      instance("dd-label-only", R"(,"node_label":"studio-pc")"),  // no machine id
      instance(kOldC, kSame), instance("ee-mid-only", R"(,"machine_id":"0123456789abcdef")"),
      instance(kOldB, kSame));  // the same old id under a second key
  put(dir_ / "home.json", reg);
  put(dir_ / "repair-evict.meta", fmt::format(R"(["{}","dddd"])", kOldB));
  // An earlier tombstone of B keeps its stamp; C gets a fresh one.
  roster_.tombstone("home", kOldB, "5");

  auto before = std::chrono::system_clock::now();
  auto result = join("home");

  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], (RekeyedMachine{"studio-pc", "0123456789abcdef", kOldB, kJoiner}));
  EXPECT_EQ(result[1], (RekeyedMachine{"studio-pc", "0123456789abcdef", kOldC, kJoiner}));

  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "MACHINE_REKEYED:home machine 'studio-pc' (id 01234567\u2026): last seen as "
            "bbbb0000\u2026, now presents ffff0000\u2026 (roster tombstoned \u2014 awareness "
            "only, not a block)");
  EXPECT_NE(lines_[1].find("last seen as cccc0000\u2026"), std::string::npos);

  auto [members, tombs] = roster_.subnet_view("home");
  ASSERT_EQ(tombs.size(), 2u);
  EXPECT_EQ(tombs[0].pubkey_hex, kOldB);
  EXPECT_EQ(tombs[0].stamp, "5");
  EXPECT_EQ(tombs[1].pubkey_hex, kOldC);
  auto stamp = std::stoll(tombs[1].stamp);
  auto before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(stamp, before_ms);
  EXPECT_LT(stamp, before_ms + 60'000);

  // Both instances of B and the one of C are gone, k3 with them; the rest is intact.
  auto rewritten = registry::parse(*fdio::read_file((dir_ / "home.json").string()));
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(rewritten->by_id.size(), 2u);
  ASSERT_EQ(rewritten->by_id["k1"].size(), 2u);
  EXPECT_EQ(rewritten->by_id["k1"][0].node, kJoiner);
  EXPECT_EQ(rewritten->by_id["k1"][1].node, "dd-label-only");
  ASSERT_EQ(rewritten->by_id["k2"].size(), 1u);
  EXPECT_EQ(rewritten->by_id["k2"][0].node, "ee-mid-only");
  EXPECT_EQ(rewritten->node_labels.at("x"), (NodeLabel{"l", 4}));

  // The eviction list is merged, sorted and free of duplicates.
  EXPECT_EQ(*fdio::read_file((dir_ / "repair-evict.meta").string()),
            fmt::format("[\n  \"{}\",\n  \"{}\",\n  \"dddd\"\n]", kOldB, kOldC));
  EXPECT_FALSE(fs::exists(dir_ / "home.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "repair-evict.json.tmp"));
}

TEST_F(RegistryHostTest, UnreadableEvictionListStartsEmptyAndShortIdsPrintWhole) {
  put(dir_ / "home.json",
      fmt::format(R"({{"by_id":{{"k":[{}]}}}})",
                  instance(kOldB, R"(,"node_label":"Küche","machine_id":"m1")")));
  put(dir_ / "repair-evict.meta", "{not a list");
  auto result = join("home", JoinerIntro{"Küche", "m1"});
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("machine 'Küche' (id m1\u2026)"), std::string::npos) << lines_[0];
  EXPECT_EQ(*fdio::read_file((dir_ / "repair-evict.meta").string()),
            fmt::format("[\n  \"{}\"\n]", kOldB));
  // The key whose array became empty is dropped.
  EXPECT_EQ(*fdio::read_file((dir_ / "home.json").string()), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

// Whatever keeps the registry from being read makes the whole call a no-op.
TEST_F(RegistryHostTest, MalformedOrMissingRegistryChangesNothing) {
  struct Case {
    const char* what;
    std::string subnet;
    std::optional<std::string> file;  // written as "{subnet}.json" when given
  };
  const std::string old_b = instance(kOldB, kSame);
  const std::vector<Case> cases = {
      {"no registry file", "home", std::nullopt},
      {"lower-case status", "home",
       fmt::format(R"({{"by_id":{{"k":[{},{}]}}}})", old_b,
                   R"({"node":"x","status":"active","epoch":1})")},
      {"key given twice", "home", fmt::format(R"({{"by_id":{{"k":[{}]}},"by_id":{{}}}})", old_b)},
      {"instance without epoch", "home",
       R"({"by_id":{"k":[{"node":"bb","status":"Active","node_label":"studio-pc","machine_id":"0123456789abcdef"}]}})"},
      {"not JSON", "home", "{\"by_id\":"},
      {"not an object", "home", "[]"},
      {"only the joiner's own id", "home",
       fmt::format(R"({{"by_id":{{"k":[{}],"j":[{}]}}}})", instance(kJoiner, kSame),
                   instance(kJoiner, kSame))},
      {"label without machine id, machine id without label", "home",
       fmt::format(R"({{"by_id":{{"k":[{},{}]}}}})",
                   instance(kOldB, R"(,"node_label":"studio-pc")"),
                   instance(kOldC, R"(,"machine_id":"0123456789abcdef")"))},
      {"other machine", "home",
       fmt::format(R"({{"by_id":{{"k":[{}]}}}})",
                   instance(kOldB, R"(,"node_label":"studio-pc","machine_id":"other")"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.file) put(dir_ / (c.subnet + ".json"), *c.file);
    auto before = snapshot(dir_);
    EXPECT_TRUE(join(c.subnet).empty());
    EXPECT_EQ(snapshot(dir_), before);
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(roster_.subnet_view(c.subnet).tombstones.empty());
  }
}

// A subnet name becomes a file name only as one plain component: a name that would
// reach outside the registry directory finds no registry, even where a file waits.
TEST_F(RegistryHostTest, SubnetNameOutsideTheDirectoryIsRefused) {
  const std::string reg = fmt::format(R"({{"by_id":{{"k":[{}]}}}})", instance(kOldB, kSame));
  put(dir_.parent_path() / "escape.json", reg);
  put(dir_ / "..json", reg);
  fs::create_directories(dir_ / "sub");
  put(dir_ / "sub" / "x.json", reg);
  auto before = snapshot(dir_.parent_path());
  for (std::string_view subnet : {"../escape", ".", "..", "sub/x", ""}) {
    EXPECT_TRUE(join(subnet).empty()) << subnet;
  }
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(snapshot(dir_.parent_path()), before);
  EXPECT_EQ(snapshot(dir_ / "sub").size(), 1u);
}

TEST_F(RegistryHostTest, SaveAtomicTempNamesAndMode) {
  ASSERT_TRUE(registryhost::save_atomic(dir_ / "a.b.json", "x"));
  EXPECT_EQ(*fdio::read_file((dir_ / "a.b.json").string()), "x");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file of "name.meta" is "name.json.tmp": shown by a rename that fails.
  fs::create_directories(dir_ / "repair-evict.meta" / "full");
  auto start = std::chrono::steady_clock::now();
  auto r = registryhost::save_atomic(dir_ / "repair-evict.meta", "[]");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(*fdio::read_file((dir_ / "repair-evict.json.tmp").string()), "[]");
  // A write that cannot even create the temporary file fails at once.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(registryhost::save_atomic(dir_ / "missing" / "x.json", "{}"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

// A FIFO or a link in the temporary file's place fails the save at once: the writer never
// waits for a reader of a FIFO, nor writes through a link, and the target stays.
TEST_F(RegistryHostTest, SaveAtomicRefusesASpecialFileOrALinkAsItsTemporaryFile) {
  ASSERT_TRUE(registryhost::save_atomic(dir_ / "home.json", "old"));
  ASSERT_EQ(::mkfifo((dir_ / "home.json.tmp").c_str(), 0600), 0);
  EXPECT_FALSE(registryhost::save_atomic(dir_ / "home.json", "new"));
  EXPECT_EQ(*fdio::read_file((dir_ / "home.json").string()), "old");
  fs::remove(dir_ / "home.json.tmp");
  ASSERT_TRUE(registryhost::save_atomic(dir_ / "elsewhere", "kept"));
  fs::create_symlink(dir_ / "elsewhere", dir_ / "home.json.tmp");
  EXPECT_FALSE(registryhost::save_atomic(dir_ / "home.json", "new"));
  EXPECT_EQ(*fdio::read_file((dir_ / "elsewhere").string()), "kept");
  EXPECT_EQ(*fdio::read_file((dir_ / "home.json").string()), "old");
}

// Both registry files are replaced whole: a reader meanwhile sees one version or the
// other, never a mixture, and a save that fails before its rename (here: a directory in
// the temporary file's place; a FIFO and a link are the test above) leaves the old file
// as it was.
TEST_F(RegistryHostTest, SavesReplaceWholeAndAFailedOneLeavesTheOldFile) {
  const std::string big(256 * 1024, 'b');
  for (std::string_view name : {"home.json", "repair-evict.meta"}) {
    SCOPED_TRACE(name);
    const fs::path target = dir_ / name;
    const fs::path tmp = dir_ / (fs::path(name).stem().string() + ".json.tmp");
    ASSERT_TRUE(registryhost::save_atomic(target, "old"));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!done) {
        auto text = fdio::read_file(target.string());
        if (!text || (*text != "old" && *text != "s" && *text != big)) ++torn;
      }
    });
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(registryhost::save_atomic(target, i % 2 ? "s" : big));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    ASSERT_TRUE(registryhost::save_atomic(target, "old"));

    fs::create_directories(tmp / "inner");
    EXPECT_FALSE(registryhost::save_atomic(target, "new"));
    EXPECT_EQ(*fdio::read_file(target.string()), "old");
    fs::remove_all(tmp);
  }
}

}  // namespace
}  // namespace kov
