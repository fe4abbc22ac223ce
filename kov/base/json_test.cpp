/*
 * Pins down the JSON codec and parser by exact results: error texts, defaults, member order,
 * repeated names and written forms. Spawn, Input and One describe their own fields, so from_text
 * can fill them and encode with dump can write them back. The JsonCodec tests go through these
 * structs, while the JsonParse tests work on plain parsed values. The tests share no state.
 */
#include "kov/base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kov/base/text.hpp"

namespace kov::json {
namespace {

enum class Intent { Viewer, Control, Take };
}  // namespace

// Stands outside the unnamed namespace because C++ allows a specialization only in a namespace
// that encloses the primary template.
template <>
struct EnumNames<Intent> {
  static constexpr std::string_view name = "Intent";
  // In the order of the enumerators, so index 2 is both Take and "take". Case matters: `Control`
  // is refused below.
  static constexpr std::array<std::string_view, 3> names{"viewer", "control", "take"};
};

namespace {

struct Spawn {
  std::string program;
  std::vector<std::string> args;
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> translation_binary;
  static constexpr std::string_view json_name = "Spawn";
  // The order here fixes both the order of written members and the array form: ["sh",[],24,80]
  // fills program, args, rows and cols. The length error quotes the number of entries, 8.
  static constexpr auto json_fields() {
    return std::tuple{req("program", &Spawn::program), opt("args", &Spawn::args),
                      req("rows", &Spawn::rows),       req("cols", &Spawn::cols),
                      opt("endpoint", &Spawn::endpoint), opt("cwd", &Spawn::cwd),
                      opt("env", &Spawn::env),         opt("translation_binary", &Spawn::translation_binary)};
  }
};

struct Input {
  uint64_t session_id = 0;
  std::optional<uint64_t> op_id;
  bool ack = true;
  Intent intent = Intent::Control;
  int32_t delta = 0;
  uint32_t small = 0;
  static constexpr std::string_view json_name = "Input";
  static constexpr auto json_fields() {
    return std::tuple{req("session_id", &Input::session_id), opt_omit("op_id", &Input::op_id),
                      opt("ack", &Input::ack), opt("intent", &Input::intent), opt("delta", &Input::delta),
                      opt("small", &Input::small)};
  }
};

// Has a single field, so the length error must say "1 element" in the singular.
struct One {
  uint64_t id = 0;
  static constexpr std::string_view json_name = "One";
  static constexpr auto json_fields() { return std::tuple{req("id", &One::id)}; }
};

// Turns success into "<ok>", so a case that wrongly decodes fails the comparison instead of
// reading an error that is not there.
template <class T>
std::string err_of(std::string_view text) {
  auto r = from_text<T>(text);
  if (r) return "<ok>";
  return r.error();
}

TEST(JsonCodec, DecodeErrorTexts) {
  // 65536 and -1 lie just outside u16 and are value errors, while 24.0 and 1e2 are type errors
  // although both are whole numbers. Null is refused for endpoint and args even though both may be
  // absent. Too few and too many elements get different texts.
  struct Case {
    std::string_view text;
    std::string want;
  } cases[] = {
      {R"({"program":"sh","rows":65536,"cols":80})", "invalid value: integer `65536`, expected u16"},
      {R"({"program":"sh","rows":-1,"cols":80})", "invalid value: integer `-1`, expected u16"},
      {R"({"program":"sh","rows":24.0,"cols":80})", "invalid type: floating point `24.0`, expected u16"},
      {R"({"program":"sh","rows":1e2,"cols":80})", "invalid type: floating point `100.0`, expected u16"},
      {R"({"program":"sh","rows":"24","cols":80})", "invalid type: string \"24\", expected u16"},
      {R"({"program":"sh","cols":80})", "missing field `rows`"},
      {R"({"rows":1,"cols":80})", "missing field `program`"},
      {R"({"program":"sh","rows":1,"cols":2,"endpoint":null})", "invalid type: null, expected a string"},
      {R"({"program":"sh","rows":1,"cols":2,"args":null})", "invalid type: null, expected a sequence"},
      {R"({"program":"sh","rows":1,"cols":2,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"(["sh"])", "invalid length 1, expected struct Spawn with 8 elements"},
      {R"(["sh",[],1,2,"",null,{},null,9])", "invalid length 9, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Spawn"},
      {R"(7)", "invalid type: integer `7`, expected struct Spawn"},
      {R"("x")", "invalid type: string \"x\", expected struct Spawn"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of<Spawn>(c.text), c.want) << c.text;

  // 2147483648 and 4294967296 are one past the i32 and u32 maxima. 18446744073709551616 is one
  // past u64 and is read as floating point, so it fails as a wrong type, not a wrong value.
  struct Case2 {
    std::string_view text;
    std::string want;
  } cases2[] = {
      {R"({"session_id":1,"ack":null})", "invalid type: null, expected a boolean"},
      {R"({"session_id":1,"intent":"Control"})", "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {R"({"session_id":1,"intent":2})", "invalid type: integer `2`, expected enum Intent"},
      {R"({"session_id":1,"intent":{"take":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"session_id":1,"delta":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"session_id":1,"small":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"session_id":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({})", "missing field `session_id`"},
  };
  for (const auto& c : cases2) EXPECT_EQ(err_of<Input>(c.text), c.want) << c.text;
  EXPECT_EQ(err_of<One>("[]"), "invalid length 0, expected struct One with 1 element");
}

TEST(JsonCodec, DefaultsOrderAndForms) {
  // Four elements are enough because the four fields after cols are all opt; ["sh"] alone fails
  // above, as rows and cols are req.
  auto s = from_text<Spawn>(R"(["sh",[],24,80])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->program, "sh");
  EXPECT_EQ(s->rows, 24);
  EXPECT_FALSE(s->cwd);

  // 65535 is the highest u16. The second "A" replaces the first, the unknown zzz is skipped, and
  // std::map puts A before B in the dump.
  auto e = from_text<Spawn>(R"({"program":"sh","rows":65535,"cols":1,"env":{"B":"2","A":"1","A":"3"},"zzz":[1]})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->rows, 65535);
  ASSERT_EQ(e->env.size(), 2u);
  EXPECT_EQ(e->env.begin()->first, "A");
  EXPECT_EQ(e->env.begin()->second, "3");
  EXPECT_EQ(dump(encode(*e)),
            R"({"program":"sh","args":[],"rows":65535,"cols":1,"endpoint":"","cwd":null,"env":{"A":"3","B":"2"},"translation_binary":null})");

  // The repeated session_id ends as 5, the last one given. The object form {"take":null} is
  // accepted but written back as plain "take".
  auto i = from_text<Input>(R"({"session_id":18446744073709551615,"session_id":5,"intent":{"take":null}})");
  ASSERT_TRUE(i) << i.error();
  EXPECT_EQ(i->session_id, 5u);
  EXPECT_TRUE(i->ack);
  EXPECT_EQ(i->intent, Intent::Take);
  EXPECT_EQ(dump(encode(*i)), R"({"session_id":5,"ack":true,"intent":"take","delta":0,"small":0})");
  Input big;
  big.session_id = UINT64_MAX;
  // Zero is a present value, so op_id is written; when empty it is left out, as in the dump above.
  big.op_id = 0;
  EXPECT_EQ(dump(encode(big)),
            R"({"session_id":18446744073709551615,"op_id":0,"ack":true,"intent":"control","delta":0,"small":0})");
  auto back = decode<Input>(encode(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, UINT64_MAX);
  EXPECT_EQ(from_text<Input>(R"({"session_id":-0})").value().session_id, 0u);
}

TEST(JsonParse, Guards) {
  // RefuseTopLevel looks at the outermost object alone, so repeats inside a nested object or array
  // pass. RefuseAnyDepth judges each object by itself: b in two sibling objects is no repeat. The
  // length 12 keeps the NUL and the junk after it in the string.
  struct Case {
    std::string text;
    Dups dups;
    bool ok;
  } cases[] = {
      {R"({"a":1,"a":2})", Dups::LastWins, true},
      {R"({"a":1,"a":2})", Dups::RefuseTopLevel, false},
      {R"({"a":{"b":1,"b":2}})", Dups::RefuseTopLevel, true},
      {R"([{"b":1,"b":2}])", Dups::RefuseTopLevel, true},
      {R"({"a":{"b":1,"b":2}})", Dups::RefuseAnyDepth, false},
      {R"({"a":{"b":1},"c":{"b":2}})", Dups::RefuseAnyDepth, true},
      {std::string("{\"a\":1}\0junk", 12), Dups::LastWins, false},
      {"\xEF\xBB\xBF{}", Dups::LastWins, false},
      {"{} x", Dups::LastWins, false},
      {" {} \n", Dups::LastWins, true},
      {std::string(128, '[') + std::string(128, ']'), Dups::LastWins, true},
      {std::string(129, '[') + std::string(129, ']'), Dups::LastWins, false},
      {std::string(100000, '['), Dups::LastWins, false},
  };
  // Cut to 40 characters so that a failure on the 100000-bracket case stays readable.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, c.dups).has_value(), c.ok) << c.text.substr(0, 40);
  EXPECT_EQ(parse(R"({"a":1,"a":2})", Dups::RefuseTopLevel).error(), "duplicate field `a`");
  auto last = parse(R"({"a":1,"a":2})");
  EXPECT_EQ((*last)["a"], 2);
  EXPECT_EQ(parse("{").error().find("[json"), std::string::npos);
}

// The reader's description quotes what it last read; input that is not UTF-8 (a peer's
// reply, say) still gives an error text that is.
TEST(JsonParse, ErrorTextsAreUtf8) {
  // Each pair is an input and a fragment its error must contain. The fragments are raw strings, so
  // \x{85} is literal text that shows the byte 0x85.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"\x85\"", R"(last read: '"\x{85}')"},
      {"{\"a\":\"x\xc2\"}", R"(last read: '"x\x{c2}")"},
      {"[1,\xc2]", R"(last read: '1,\x{c2}')"},
      {"\xed\xa0\x80", R"(last read: '\x{ed}')"},
  };
  for (const auto& [in, want] : cases) {
    auto v = parse(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_TRUE(text::is_utf8(v.error())) << text::debug_quote(v.error());
    EXPECT_NE(v.error().find(want), std::string::npos) << text::debug_quote(v.error());
  }
}

TEST(JsonParse, DumpForms) {
  // b stays ahead of a, so members keep their input order. The é is written as its UTF-8 bytes C3
  // A9, while the control character stays an escape.
  auto v = parse(R"({"b":[1,2],"a":{"x":"é\u0001"}})").value();
  EXPECT_EQ(dump(v), "{\"b\":[1,2],\"a\":{\"x\":\"\xC3\xA9\\u0001\"}}");
  EXPECT_EQ(dump_pretty(parse(R"({"a":[1],"b":{}})").value()), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(try_dump_pretty(v).value(), dump_pretty(v));
  EXPECT_EQ(try_dump(v).value(), dump(v));
  // Text that is not UTF-8 cannot be written: an error, not a stop.
  Value bad = Value::object();
  bad["k"] = std::string("\xff");
  ASSERT_FALSE(try_dump(bad).has_value());
  EXPECT_EQ(try_dump_pretty(bad).error().find("[json"), std::string::npos);
}

}  // namespace
}  // namespace kov::json
