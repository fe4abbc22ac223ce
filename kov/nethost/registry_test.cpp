/*
 * Checks the registry's text forms, its pruning and its name helpers on literal inputs, without
 * touching the file system. Parsing is tested first by acceptance alone, then by writing parsed
 * and hand-built records out and comparing text, key order and content. The remaining tests take
 * one function each and concentrate on its boundaries: emptied entries, multi-byte characters,
 * path-like names and duplicate ids.
 */
#include "kov/nethost/registry.hpp"

#include <gtest/gtest.h>

namespace kov {
namespace {

TEST(RegistryTest, ParseRefusals) {
  // Holds just the three required keys, so a row built from it can fail only through what
  // surrounds it.
  const std::string good_instance = R"({"node":"aa","status":"Active","epoch":1})";
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  };
  // The numeric rows sit at the edges of uint64_t: 18446744073709551616 is 2^64, one above the
  // maximum, and 1.0 is refused although its value is whole. The NUL row passes its length, 3,
  // because a string built from the bare literal would end at the NUL and leave "{}", which
  // parses.
  const std::vector<Case> cases = {
      {"empty object", "{}", true},
      {"minimal instance", R"({"by_id":{"x":[)" + good_instance + "]}}", true},
      {"unknown keys ignored",
       R"({"extra":1,"by_id":{"x":[{"node":"aa","status":"Offline","epoch":0,"zz":[]}]}})", true},
      {"every status", R"({"by_id":{"x":[{"node":"a","status":"Dormant","epoch":0},)"
                       R"({"node":"b","status":"Suspended","epoch":0}]}})", true},
      {"lower-case status", R"({"by_id":{"x":[{"node":"aa","status":"active","epoch":1}]}})", false},
      {"unknown status", R"({"by_id":{"x":[{"node":"aa","status":"Gone","epoch":1}]}})", false},
      {"missing node", R"({"by_id":{"x":[{"status":"Active","epoch":1}]}})", false},
      {"missing status", R"({"by_id":{"x":[{"node":"aa","epoch":1}]}})", false},
      {"missing epoch", R"({"by_id":{"x":[{"node":"aa","status":"Active"}]}})", false},
      {"negative epoch", R"({"by_id":{"x":[{"node":"aa","status":"Active","epoch":-1}]}})", false},
      {"float epoch", R"({"by_id":{"x":[{"node":"aa","status":"Active","epoch":1.0}]}})", false},
      {"epoch above u64", R"({"by_id":{"x":[{"node":"aa","status":"Active","epoch":18446744073709551616}]}})", false},
      {"node not a string", R"({"by_id":{"x":[{"node":7,"status":"Active","epoch":1}]}})", false},
      {"shell_adapters not strings",
       R"({"by_id":{"x":[{"node":"a","status":"Active","epoch":1,"shell_adapters":[1]}]}})", false},
      {"by_id not an object", R"({"by_id":[]})", false},
      {"instances not an array", R"({"by_id":{"x":{}}})", false},
      {"label without epoch", R"({"node_labels":{"n":{"label":"l"}}})", false},
      {"label complete", R"({"node_labels":{"n":{"label":"l","epoch":2}}})", true},
      {"key twice in an instance",
       R"({"by_id":{"x":[{"node":"aa","node":"bb","status":"Active","epoch":1}]}})", false},
      {"by_id key twice", "{\"by_id\":{\"x\":[" + good_instance + "],\"x\":[]}}", false},
      {"top-level key twice", R"({"by_id":{},"by_id":{}})", false},
      {"not an object", "[]", false},
      {"not JSON", "{", false},
      {"trailing text", "{} x", false},
      {"empty file", "", false},
      {"NUL inside", std::string("{}\0", 3), false},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace tells which of them failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(registry::parse(c.text).has_value(), c.parses);
  }
}

TEST(RegistryTest, WrittenFormKeepsOrderAndLeavesOutAbsentKeys) {
  // The input has its keys out of written order, an empty shell_adapters and an unknown key x. The
  // output must reorder the first, and drop the other two.
  const std::string text =
      R"({"node_labels":{"n2":{"epoch":3,"label":"box"}},"by_id":{"b":[)"
      R"({"machine_id":"m","node":"n1","epoch":5,"status":"Dormant","shell_adapters":[],"x":1}]}})";
  auto reg = registry::parse(text);
  ASSERT_TRUE(reg);
  auto out = registry::to_text(*reg);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\n"
            "  \"by_id\": {\n"
            "    \"b\": [\n"
            "      {\n"
            "        \"node\": \"n1\",\n"
            "        \"status\": \"Dormant\",\n"
            "        \"epoch\": 5,\n"
            "        \"machine_id\": \"m\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"node_labels\": {\n"
            "    \"n2\": {\n"
            "      \"label\": \"box\",\n"
            "      \"epoch\": 3\n"
            "    }\n"
            "  }\n"
            "}");

  // Every key, present, comes back in the written order and parses to the same record.
  Instance full{"n", InstanceStatus::Offline, 1, "r", 42, {"sh", "pwsh"}, "lab", "mid", "t"};
  SubnetRegistry r;
  // Inserted with z before a, so that the order found in the text must come from the map and not
  // from insertion.
  r.by_id["z"].push_back(full);
  r.by_id["a"].push_back(full);
  auto t = registry::to_text(r);
  ASSERT_TRUE(t);
  EXPECT_LT(t->find("\"a\""), t->find("\"z\""));
  const char* keys[] = {"node", "status", "epoch", "resources", "last_active_ms",
                        "shell_adapters", "node_label", "machine_id", "endpoint_type"};
  // Each search starts where the previous key was found, so a key that occurs only earlier is
  // missed and fails the test. The quotes in the search text keep "node" from matching inside
  // "node_label".
  size_t at = 0;
  for (const char* k : keys) {
    size_t p = t->find(std::string("\"") + k + "\"", at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
  // Comparing the optional itself with the record also fails when nothing was parsed.
  EXPECT_EQ(registry::parse(*t), r);
}

TEST(RegistryTest, RemoveNodesDropsEmptiedKeys) {
  // Status and epoch stay at their defaults, so two of these instances differ only by node.
  auto inst = [](std::string node) {
    Instance i;
    i.node = std::move(node);
    return i;
  };
  SubnetRegistry r;
  r.by_id["k1"] = {inst("old"), inst("keep")};
  r.by_id["k2"] = {inst("old")};
  r.by_id["k3"] = {inst("gone"), inst("old")};
  // One instance goes from k1, one from k2 and two from k3, which makes 4; k2 and k3 end up empty
  // and disappear.
  EXPECT_EQ(r.remove_nodes({"old", "gone"}), 4u);
  // Must come before the lookup below, since operator[] would add a missing k1 and hide its loss.
  ASSERT_EQ(r.by_id.size(), 1u);
  EXPECT_EQ(r.by_id["k1"], std::vector<Instance>{inst("keep")});
  EXPECT_EQ(r.remove_nodes({"absent"}), 0u);
}

TEST(RegistryTest, IdPrefixCountsCharacters) {
  EXPECT_EQ(registry::id_prefix(""), "");
  EXPECT_EQ(registry::id_prefix("abc"), "abc");
  EXPECT_EQ(registry::id_prefix("0123456789abcdef"), "01234567");
  // Exactly eight characters: the scan runs to the end of the text without meeting a ninth.
  EXPECT_EQ(registry::id_prefix("01234567"), "01234567");
  // Eight characters of two or three bytes each, never cut inside one.
  EXPECT_EQ(registry::id_prefix("ääääääääää"), "ää" "ää" "ää" "ää");
  // The text alternates one-byte and three-byte characters, so the first eight take 4 + 12 = 16
  // bytes.
  EXPECT_EQ(registry::id_prefix("a€b€c€d€e€"), "a€b€c€d€");
}

TEST(RegistryTest, FileNameIsOneSafeComponent) {
  EXPECT_EQ(registry::file_name("home"), "home.json");
  EXPECT_EQ(registry::file_name("zürich lab"), "zürich lab.json");
  // Only the exact names "." and ".." are refused; leading dots in a longer name are allowed.
  EXPECT_EQ(registry::file_name("..x"), "..x.json");
  for (std::string_view bad : {"", ".", "..", "../home", "a/b", "/etc/passwd", "home/"})
    EXPECT_FALSE(registry::file_name(bad)) << bad;
  // The length is given because a view made from the bare literal would stop at the NUL and be the
  // acceptable name "a".
  EXPECT_FALSE(registry::file_name(std::string_view("a\0b", 3)));
}

TEST(RegistryTest, EvictList) {
  // The repeated "d" is accepted and collapses into one id, unlike a repeated object key, which
  // makes a parse fail.
  auto ids = registry::parse_evict_list(R"(["d","b","d"])");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::string>{"b", "d"}));
  // The empty text and "[" are not JSON; the others are valid JSON of the wrong shape, and one
  // null among strings is enough to refuse the whole list.
  for (std::string_view bad : {"", "{}", "[1]", R"(["a",null])", "[", "\"a\""})
    EXPECT_FALSE(registry::parse_evict_list(bad)) << bad;
  // Added last but sorting between the other two, so the text below shows order by value.
  ids->insert("c");
  EXPECT_EQ(*registry::evict_list_text(*ids), "[\n  \"b\",\n  \"c\",\n  \"d\"\n]");
  // An empty set is written as an empty array, not as null.
  EXPECT_EQ(*registry::evict_list_text({}), "[]");
}

}  // namespace
}  // namespace kov
