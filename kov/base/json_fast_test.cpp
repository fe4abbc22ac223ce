/*
 * Holds the fast reader and writer against nlohmann's own, which serve as the reference, so the
 * cases carry no expected results. check_parse() runs a text through both readers and the public
 * functions, then passes an accepted value on to check_dump(), which does the same for the
 * writers. The tests feed these two from hand-written tables around the known limits and from Gen,
 * which makes random texts, damaged texts and values from fixed seeds.
 */
#include "kov/base/json_fast.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kov::json::fast {
namespace {

// Same kind, same value, same member order. (nlohmann's == calls 1, -1+2 and 1.0 equal
// and 0.0 equal to -0.0; the kinds are part of what callers see.)
bool same(const Value& a, const Value& b) {
  // Comparing kinds first is what tells 1 from 1.0; the == at the end then sees only equal kinds.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      using Members = Value::object_t::Container;
      const Members& x = *a.get_ptr<const Value::object_t*>();
      const Members& y = *b.get_ptr<const Value::object_t*>();
      if (x.size() != y.size()) return false;
      // Members are compared by position, so the same keys in another order count as a difference.
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
      return true;
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    }
    case Value::value_t::number_float:
      // Comparing bits separates 0.0 from -0.0 and would let a NaN equal itself.
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    default: return a == b;
  }
}

// Makes any bytes printable for a failure message: 0xC3 shows as <c3>, and a text above 160 bytes
// is cut and its full size given.
std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
    else out += fmt::format("<{:02x}>", c);
  }
  if (s.size() > 160) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

const char* name(Dups d) {
  switch (d) {
    case Dups::LastWins: return "last-wins";
    case Dups::RefuseTopLevel: return "refuse-top";
    case Dups::RefuseAnyDepth: return "refuse-any";
  }
  return "?";
}

// Both writers, compact and indented: the fast one writes exactly when nlohmann does (or,
// with `fast_writes` false, never), the same bytes; the public functions give nlohmann's
// text or error text.
void check_dump(const Value& v, std::string_view origin, bool fast_writes = true) {
  for (int indent : {-1, 2}) {
    auto want = nlohmann_dump(v, indent);
    // Starting with text in the buffer proves that dump() appends and does not overwrite.
    std::string got = "prefix";
    const bool ok = dump(v, indent, got);
    // Fails when the fast writer succeeds where it should give up as much as the other way round.
    ASSERT_EQ(ok, fast_writes && want.has_value()) << show(origin) << " indent " << indent;
    if (ok) {
      ASSERT_EQ(got, "prefix" + *want) << show(origin) << " indent " << indent;
    }
    // The indented public function is held to the same reference text, so it has to use two spaces
    // per level.
    auto pub = indent < 0 ? try_dump(v) : try_dump_pretty(v);
    ASSERT_EQ(pub.has_value(), want.has_value());
    // Compares the text if there is one and otherwise the error message, so the fallback must
    // surface nlohmann's wording.
    ASSERT_EQ(pub ? *pub : pub.error(), want ? *want : want.error()) << show(origin);
  }
  // On failure the caller's string must come back as it was: "x", with none of the partial output
  // that dump() may leave.
  std::string appended = "x";
  auto r = try_dump_append(v, appended);
  auto want = nlohmann_dump(v, -1);
  ASSERT_EQ(r.has_value(), want.has_value());
  ASSERT_EQ(appended, want ? "x" + *want : "x") << show(origin);
}

// The fast reader succeeds exactly when nlohmann (behind the guards) does, with the same
// value; parse() and parse_noting_root_dups() give nlohmann's answer, error text included.
void check_parse(std::string_view text, Dups dups) {
  SCOPED_TRACE(fmt::format("{} [{}]", show(text), name(dups)));
  auto want = nlohmann_parse(text, dups, nullptr);
  // The json:: prefix picks the public function; the bare parse() further down is the fast one in
  // this namespace.
  auto got = json::parse(text, dups);
  ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error() : want.error());
  if (want) {
    ASSERT_TRUE(same(*got, *want)) << got->dump() << " vs " << want->dump();
  } else {
    ASSERT_EQ(got.error(), want.error());
  }
  // The fast reader leaves NUL and a leading byte order mark to its caller, so such texts are
  // tried only through the public functions.
  const bool guarded = text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF");
  if (!guarded) {
    Value v;
    ASSERT_EQ(parse(text, dups, nullptr, v), want.has_value());
    if (want) {
      ASSERT_TRUE(same(v, *want));
    }
  }
  if (dups == Dups::LastWins) {
    // The stale entry must be gone after a successful read: parse_noting_root_dups() has to
    // replace the list, whereas the fast reader only appends. After a failure the list is not
    // checked.
    std::vector<std::string> want_rep, got_rep{"stale"};
    auto w = nlohmann_parse(text, dups, &want_rep);
    auto g = parse_noting_root_dups(text, got_rep);
    ASSERT_EQ(g.has_value(), w.has_value());
    if (w) {
      ASSERT_TRUE(same(*g, *w));
      ASSERT_EQ(got_rep, want_rep);
    }
  }
  // Only accepted texts yield a value to write, so each of them also tests the writers.
  if (want) check_dump(*want, text);
}

// For texts whose outcome may depend on how repeated keys are treated, or where all three policies
// should agree.
void check_all_policies(std::string_view text) {
  for (Dups d : {Dups::LastWins, Dups::RefuseTopLevel, Dups::RefuseAnyDepth}) check_parse(text, d);
}

// Adds the quotes and escapes nothing, so the body is raw JSON and can be malformed on purpose.
std::string q(std::string_view body) { return "\"" + std::string(body) + "\""; }

TEST(JsonFast, StringsAndEscapes) {
  // Escapes stand in raw literals so that the reader sees the backslashes; the \x forms in
  // ordinary literals put the bytes themselves in the text. Entries without q() mostly lack the
  // closing quote, to end the input in the middle of a string, an escape or a UTF-8 sequence.
  const std::string cases[] = {
      q(""), q("plain"), q(R"(\"\\\/\b\f\n\r\t)"), q(R"(\u0041\u00e9\u00E9\u20ac\uffff)"),
      q(R"(\u0000)"), q(R"(a\u0000b)"), q(R"(\uD83D\uDE00)"), q(R"(\ud83d\ude00x)"),
      q(R"(\uDBFF\uDFFF)"), q(R"(\uD800\uDC00)"),
      // lone and misordered surrogates
      q(R"(\uD83D)"), q(R"(\uDE00)"), q(R"(\uD83Dx)"), q(R"(\uD83D\u0041)"), q(R"(\uD83D\uD83D)"),
      q(R"(\uDE00\uD83D)"), q(R"(\uD83D\)"), q(R"(\uD83D\u)"), q(R"(\uD83D\uDE0)"),
      // malformed escapes
      q(R"(\u12)"), q(R"(\u12G4)"), q(R"(\UABCD)"), q(R"(\x41)"), q(R"(\a)"), q(R"(\')"), q(R"(\ )"),
      "\"\\\"", "\"abc", "\"", "\"\\", "\"\\u", "\"\\u00", "\"\xC3\xA9",
      // control bytes must be escaped; DEL need not
      q("\x01"), q("\x1F"), q("a\tb"), q("a\nb"), q("\x7F"),
      // UTF-8: valid forms at each boundary
      q("\xC2\x80"), q("\xDF\xBF"), q("\xE0\xA0\x80"), q("\xED\x9F\xBF"), q("\xEE\x80\x80"),
      q("\xEF\xBF\xBF"), q("\xF0\x90\x80\x80"), q("\xF3\xBF\xBF\xBF"), q("\xF4\x8F\xBF\xBF"),
      // UTF-8: every class of malformed bytes
      q("\x80"), q("\xBF"), q("a\x80z"), q("\xC0\x80"), q("\xC1\xBF"), q("\xC2"), q("\xC2z"),
      q("\xC2\xC0"), q("\xE0\x80\x80"), q("\xE0\x9F\xBF"), q("\xE1\x80"), q("\xE1\x80z"),
      q("\xED\xA0\x80"), q("\xED\xBF\xBF"), q("\xF0\x8F\xBF\xBF"), q("\xF0\x90\x80"),
      q("\xF4\x90\x80\x80"), q("\xF5\x80\x80\x80"), q("\xF8\x88\x80\x80\x80"), q("\xFE"), q("\xFF"),
      "\"\xE2\x82", "\"\xF0\x9F\x98",
      // keys follow the same rules
      R"({"\u00e9":1,"é":2})", "{\"\xFF\":1}", "{\"a\x01\":1}", R"({"\uD800":1})",
  };
  for (const auto& c : cases) check_all_policies(c);
}

TEST(JsonFast, Numbers) {
  // 400 digits exceed the range of a double when they stand alone, and are refused. Behind "0."
  // they are a valid fraction too long for the reader's 64-byte buffer, which tests its other copy
  // path.
  const std::string big_digits(400, '7');
  // The long integers sit on either side of each change of kind: 9223372036854775808 is still
  // unsigned, -9223372036854775809 and 18446744073709551616 become doubles. Around the largest
  // double, 1.7976931348623158e308 still rounds down to it and 1.7976931348623159e308 overflows.
  const std::string cases[] = {
      "0", "-0", "0.0", "-0.0", "-0e0", "0e-0", "1", "-1", "1.5", "-1.5e-3", "1E5", "1e+5", "1.25E-2",
      "9223372036854775807", "9223372036854775808", "-9223372036854775807", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "-18446744073709551616",
      "99999999999999999999", "123456789012345678901234567890", big_digits, "-" + big_digits,
      "0." + big_digits, "1." + big_digits + "e-400",
      "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "1e309",
      "1e400", "-1e400", "1e-300", "2.2250738585072014e-308", "4.9e-324", "2e-324", "1e-400", "-1e-400",
      "0.1", "0.30000000000000004", "3.141592653589793", "1e0", "1e00001",
      // refused forms
      "01", "-01", "00", "1.", ".1", "-", "+1", "1e", "1e+", "1e-", "1.e5", "-a", "--1", "0x10", "1x",
      "Infinity", "NaN", "-Infinity", "1.5.3", "1e5e5", "[1.]", "[-]", "{\"a\":01}",
  };
  for (const auto& c : cases) check_parse(c, Dups::LastWins);
  // Inside an array the number has to stop at a comma and at a bracket, not at the end of the
  // text.
  for (const auto& c : cases) check_parse("[" + c + "," + c + "]", Dups::LastWins);
}

TEST(JsonFast, StructureSpaceAndGuards) {
  // The explicit lengths keep a NUL that the string constructor would otherwise stop at. Form feed
  // and vertical tab are here because JSON does not count them as white space, and the byte order
  // mark appears both in front, where the guard applies, and inside a key, where it is ordinary
  // text.
  const std::string cases[] = {
      "", " ", "\n", "{}", "[]", " {} ", "\t\r\n [ 1 , { \"a\" : null } ] \n", "{", "[", "]", "}", "[1,]",
      "{,}", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{1:2}", "{a:1}", "[1 2]", "{\"a\":1 \"b\":2}",
      "{\"a\" 1}", "true", "false", "null", "tru", "truex", "nul", "nulll", "True", "[true,false,null]",
      "\f1", "\v1", "1 2", "[]]", "[][]", "{}{}", "//c\n1", "/*c*/1", "1//", "[1]x", "\"a\"\"b\"",
      std::string("{\"a\":1}\0", 8), std::string("\0", 1), "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB{}",
      " \xEF\xBB\xBF{}", "{\"\xEF\xBB\xBF\":1}", "\x80", "\xC3\xA9",
      R"({"a":[1,{"b":null,"c":[[],{}]}],"d":"x"})",
  };
  for (const auto& c : cases) check_all_policies(c);
}

TEST(JsonFast, DepthLimit) {
  // Repeats open and close n times around inner; an open such as "[{\"k\":" adds two levels each
  // time.
  auto nest = [](int n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // Pairs of texts just at the limit and just over it. An empty inner container counts as a level:
  // kMaxDepth - 1 arrays around {} pass, kMaxDepth around it do not. The x under too many brackets
  // is wrong in two ways, which checks that the reported error is still nlohmann's. The unclosed
  // brackets test that a reader stops by depth or at the end of input.
  const std::string cases[] = {
      nest(kMaxDepth, "[", "", "]"),
      nest(kMaxDepth + 1, "[", "", "]"),
      nest(kMaxDepth, "{\"a\":", "1", "}"),
      nest(kMaxDepth + 1, "{\"a\":", "1", "}"),
      nest(kMaxDepth - 1, "[", "{}", "]"),
      nest(kMaxDepth, "[", "{}", "]"),
      nest(kMaxDepth / 2, "[{\"k\":", "[]", "}]"),
      nest(kMaxDepth / 2, "[{\"k\":", "[[]]", "}]"),
      nest(kMaxDepth, " [ ", "", " ] "),
      nest(kMaxDepth + 1, "[", "x", "]"),
      std::string(100000, '['),
      std::string(kMaxDepth, '[') + "1" + std::string(kMaxDepth - 1, ']'),
  };
  for (const auto& c : cases) check_parse(c, Dups::LastWins);
}

TEST(JsonFast, RepeatedKeys) {
  const std::string cases[] = {
      R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"a":3,"a":4})",
      R"({"b":"2","a":"1","a":"3"})",
      R"({"a":{"b":1,"b":2}})",
      R"({"a":{"b":1},"c":{"b":2}})",
      R"([{"b":1,"b":2}])",
      R"({"a":{"a":1,"a":2},"a":3})",
      R"({"a":[1,2],"a":{"x":1},"a":"s"})",
      R"({"a":1,"a":2,"a":})",
      R"({"x":{"y":{"z":1,"z":2}},"x":{}})",
      R"({"\u0061":1,"a":2})",
      R"({"":1,"":2})",
  };
  for (const auto& c : cases) check_all_policies(c);
}

// The string scan works sixteen and thirty-two bytes at a time: a byte that needs a look
// must be found at every position around those widths, when reading and when writing.
TEST(JsonFast, SpecialByteAtEveryOffset) {
  // Pieces as they stand in JSON text. The bare quote ends the string early, which leaves any tail
  // as trailing garbage, and the empty piece is the control case with nothing to find.
  const std::string read_pieces[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\x01", "\x7F",
                                     "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xED\xA0\x80", "\"", ""};
  // Here the bytes are the value itself, so quotes and control bytes are legal and must come out
  // escaped, while the malformed UTF-8 must make both writers fail.
  const std::string write_pieces[] = {"\"", "\\", "\x01", "\x1F", "\b", "\x7F", "\xC3\xA9",
                                      "\xE2\x82\xAC", "\xFF", "\xC3", "\xED\xA0\x80", ""};
  // Lengths next to multiples of 16 move the hand-over between the wide blocks and the byte loop;
  // those below 16 use the byte loop alone unless the piece lengthens them.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100}) {
    for (size_t at = 0; at <= len; ++at) {
      const std::string head(at, 'a'), tail(len - at, 'b');
      for (const auto& p : read_pieces) check_parse(q(head + p + tail), Dups::LastWins);
      for (const auto& p : write_pieces) check_dump(Value(head + p + tail), head + p + tail);
      // Truncated texts: the scan must stop at the end of the input.
      check_parse("\"" + head + tail, Dups::LastWins);
    }
  }
}

TEST(JsonFast, WriterForms) {
  Value v = Value::object();
  v["s"] = std::string("line\n\"q\" \\ / \x7F \x01 é");
  // With elements that are not key and value pairs, nlohmann turns the braces into an array.
  // Infinity and NaN are included because both writers must give null for them.
  v["n"] = {Value(nullptr), Value(true), Value(false), Value(int64_t{-5}), Value(uint64_t{UINT64_MAX}),
            Value(int64_t{INT64_MIN}), Value(0.0), Value(-0.0), Value(1e-7), Value(1e21), Value(123.456),
            Value(std::numeric_limits<double>::infinity()), Value(std::nan("")), Value(5e-324)};
  v["empty"] = {Value::object(), Value::array(), Value("")};
  // Here each inner list starts with a string and has two elements, so nlohmann builds objects
  // from the braces.
  v["nested"] = {{"a", {{"b", Value::array({1, 2})}}}};
  check_dump(v, "writer forms");
  check_dump(Value::array(), "[]");
  check_dump(Value(7), "7");
  // Kinds the records never hold go to nlohmann unchanged.
  check_dump(Value::binary({1, 2, 3}), "binary", false);
  // The binary value comes second, so the fast writer gives up with output already written, and
  // the public append must still start clean.
  Value with_binary = Value::array({Value(1), Value::binary({9})});
  check_dump(with_binary, "array with binary", false);
  // A lone lead byte as a key: keys are checked like values, and here both writers fail, so
  // fast_writes keeps its default.
  Value bad_key = Value::object();
  bad_key["\xC3"] = 1;
  check_dump(bad_key, "bad key");
}

// ---------------------------------------------------------------- generated cases

class Gen {
 public:
  // The seed fixes the sequence, so a failure comes back on the next run with the same standard
  // library.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // n must be at least 1, since n - 1 would wrap around for 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  std::string space() {
    // The empty string is listed three times among seven, so about three gaps in seven have no
    // white space.
    static const char* const ws[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return ws[below(std::size(ws))];
  }

  std::string string_text() {
    static const char* const pieces[] = {
        "a", "Zq", "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t", "\\u0041", "\\u00E9", "\\u0000", "\\uD83D\\uDE00",
        "\\uDBFF\\uDFFF", "\\uD800", "\\uDC00", "\\u12", "\\q", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\xED\x9F\xBF", "\x7F", " ", "/", "\x1F", "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    std::string s = "\"";
    const size_t n = below(6);
    for (size_t i = 0; i < n; ++i) {
      if (chance(20)) {
        // Runs are mostly under 40 bytes, enough to cross one 32-byte step, and one in ten is 40
        // to 339 bytes long for several steps.
        const size_t run = chance(10) ? 40 + below(300) : below(40);
        for (size_t k = 0; k < run; ++k) {
          // Draws from '0' to 'z', a range without the quote but with the backslash, which is
          // swapped for a plus so that the run holds nothing to escape.
          const char c = static_cast<char>('0' + below(75));
          s.push_back(c == '\\' ? '+' : c);
        }
      } else {
        // The malformed pieces are rarer, so that most generated texts are valid.
        const size_t pick = below(std::size(pieces));
        // Both filters go by position in pieces: 11 to 14 are the faulty escapes, and the
        // malformed bytes lie from 20 on. Adding or moving an entry shifts these bounds.
        if (pick >= 20 && chance(70)) continue;
        if ((pick == 11 || pick == 12 || pick == 13 || pick == 14) && chance(70)) continue;
        s += pieces[pick];
      }
    }
    return s + "\"";
  }

  // Follows the JSON grammar, with no leading zeros and digits after each point and exponent, so a
  // refusal can come only from overflow.
  std::string number_text() {
    std::string s;
    if (chance(30)) s += "-";
    if (chance(20)) {
      s += "0";
    } else {
      s.push_back(static_cast<char>('1' + below(9)));
      // One in ten gets 15 to 24 further digits, 16 to 25 in all, which spans the 64-bit limits at
      // 19 and 20 digits.
      const size_t digits = chance(10) ? 15 + below(10) : below(6);
      for (size_t i = 0; i < digits; ++i) s.push_back(static_cast<char>('0' + below(10)));
    }
    if (chance(25)) {
      s += ".";
      for (size_t i = 0, n = 1 + below(18); i < n; ++i) s.push_back(static_cast<char>('0' + below(10)));
    }
    if (chance(20)) {
      s += chance(50) ? "e" : "E";
      if (chance(50)) s += chance(50) ? "+" : "-";
      // Exponents of 300 to 329 reach past the range of a double at both ends.
      s += std::to_string(chance(10) ? 300 + below(30) : below(30));
    }
    return s;
  }

  std::string value_text(int depth) {
    // Beyond depth 5 only strings, numbers and literals are drawn, which ends the recursion.
    switch (depth > 5 ? below(4) : below(6)) {
      case 0: return string_text();
      case 1: return number_text();
      case 2: {
        static const char* const lits[] = {"true", "false", "null"};
        return lits[below(3)];
      }
      case 3: return chance(50) ? number_text() : string_text();
      case 4: {
        std::string s = "[" + space();
        for (size_t i = 0, n = below(5); i < n; ++i) {
          if (i) s += "," + space();
          s += value_text(depth + 1) + space();
        }
        return s + "]";
      }
      default: {
        static const char* const keys[] = {"\"a\"", "\"b\"", "\"k\"", "\"\\u0061\"", "\"\"", "\"\xC3\xA9\""};
        std::string s = "{" + space();
        for (size_t i = 0, n = below(5); i < n; ++i) {
          if (i) s += "," + space();
          s += (chance(80) ? std::string(keys[below(std::size(keys))]) : string_text()) + space() + ":" +
               space() + value_text(depth + 1) + space();
        }
        return s + "}";
      }
    }
  }

  // Makes one to three edits: delete, insert, overwrite or cut off. The position may equal the
  // size, where an insertion appends and the two guarded edits do nothing; resize() can therefore
  // only shorten the text.
  void mutate(std::string& s) {
    static const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u', 'x',
                                 ' ', '\x80', '\xC3', '\xED', '\xF4', '\x1F', '\xFF', 'n', '/'};
    for (size_t i = 0, n = 1 + below(3); i < n; ++i) {
      const size_t at = s.empty() ? 0 : below(s.size() + 1);
      switch (below(4)) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1: s.insert(s.begin() + static_cast<ptrdiff_t>(at), bytes[below(sizeof bytes)]); break;
        case 2:
          if (at < s.size()) s[at] = bytes[below(sizeof bytes)];
          break;
        default: s.resize(at);
      }
    }
  }

  // Values as programs build them: strings of any bytes, doubles of any bit pattern.
  Value value(int depth) {
    // Containers are drawn only down to depth 3, so their elements at depth 4 are scalars.
    switch (depth > 3 ? below(5) : below(7)) {
      case 0: {
        std::string s;
        for (size_t i = 0, n = below(chance(10) ? 200 : 12); i < n; ++i) {
          // Mostly printable ASCII, some two-byte characters, and now and then any byte at all,
          // which usually breaks the UTF-8 and tests that both writers refuse.
          if (chance(70)) s.push_back(static_cast<char>(0x20 + below(0x5F)));
          else if (chance(50)) s += "\xC3\xA9";
          else s.push_back(static_cast<char>(below(256)));
        }
        return s;
      }
      // Any 64 bits, so infinities, NaNs and subnormal numbers turn up as well.
      case 1: return std::bit_cast<double>(static_cast<uint64_t>(rng_()));
      case 2: return static_cast<int64_t>(rng_());
      case 3: return static_cast<uint64_t>(rng_());
      case 4: return chance(50) ? Value(nullptr) : Value(chance(50));
      case 5: {
        Value a = Value::array();
        for (size_t i = 0, n = below(5); i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // A key drawn twice overwrites its earlier value, so the object may end up with fewer than
        // n members.
        for (size_t i = 0, n = below(5); i < n; ++i) o[key()] = value(depth + 1);
        return o;
      }
    }
  }

 private:
  std::string key() {
    // Includes a control byte, which must be escaped, and 0xFF, which makes the whole value
    // unwritable.
    static const char* const keys[] = {"a", "b", "é", "", "long key with spaces", "\x01", "\xFF"};
    return std::string(keys[below(std::size(keys))]);
  }

  std::mt19937_64 rng_;
};

TEST(JsonFast, GeneratedTexts) {
  Gen g(20261215);
  for (int i = 0; i < 3000; ++i) {
    std::string text = g.space() + g.value_text(0) + g.space();
    // Relies on the three policies being numbered 0 to 2.
    const Dups dups = static_cast<Dups>(g.below(3));
    check_parse(text, dups);
    // The text is checked whole first and then damaged, so near misses of valid JSON are covered
    // under the same policy.
    g.mutate(text);
    check_parse(text, dups);
    // A failed ASSERT leaves only the helper it stands in, so the loop has to look for it and stop
    // at the first bad text.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonFast, GeneratedValues) {
  Gen g(7);
  for (int i = 0; i < 2000; ++i) {
    // Built directly, not read from text, so it can hold what a reader would not produce, such as
    // NaN or malformed strings.
    const Value v = g.value(0);
    check_dump(v, "generated value");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kov::json::fast
