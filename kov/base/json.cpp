/*
 * Reads and writes JSON text by trying a fast path first and falling back to nlohmann, and builds
 * the error texts that the codecs share. A text the fast reader gives up on is read again from its
 * start, so the caller sees nlohmann's result or refusal. Writing follows the same pattern through
 * dump_into, which serves both the forms that return an error and the forms that abort.
 */
#include "kov/base/json.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "kov/base/json_fast.hpp"
#include "kov/base/text.hpp"

namespace kov::json {
namespace {

// Thrown from the parse callback to stop nlohmann midway. It is not an nlohmann exception, so
// full_parse catches it separately and returns its text unchanged.
struct Refusal {
  std::string text;
};

std::string strip_prefix(std::string msg) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

// Keeps a float from reading like an integer in error texts: "2" becomes "2.0", while "1.5" and
// "1e+20" stay. The letters n and i leave "nan" and "inf" alone.
std::string format_float(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

namespace {
std::optional<std::string> guard_error(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fmt::format("invalid NUL byte at offset {}", nul);
  // nlohmann skips a leading byte order mark by itself, so it has to be refused before either
  // reader runs.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::string("unexpected byte order mark");
  return std::nullopt;
}

Decoded<Value> full_parse(std::string_view text, Dups dups, std::vector<std::string>* repeated);

Decoded<Value> parse_impl(std::string_view text, Dups dups, std::vector<std::string>* repeated) {
  if (auto e = guard_error(text)) return std::unexpected(std::move(*e));
  // Texts the fast reader gives up on go to nlohmann, whose refusal is the error text.
  Value v;
  if (fast::parse(text, dups, repeated, v)) return v;
  // full_parse appends from the start of the text, so keys noted by the first attempt would be
  // listed twice.
  if (repeated) repeated->clear();
  return full_parse(text, dups, repeated);
}
}  // namespace

Decoded<Value> parse(std::string_view text, Dups dups) { return parse_impl(text, dups, nullptr); }

// A key is listed once per repeat, so one given three times appears twice. After a refusal the
// list may hold keys met before the error.
Decoded<Value> parse_noting_root_dups(std::string_view text, std::vector<std::string>& repeated) {
  repeated.clear();
  return parse_impl(text, Dups::LastWins, &repeated);
}

// Applies the same guards but skips the fast reader. Unlike parse_noting_root_dups, it does not
// clear `repeated` first.
Decoded<Value> fast::nlohmann_parse(std::string_view text, Dups dups, std::vector<std::string>* repeated) {
  if (auto e = guard_error(text)) return std::unexpected(std::move(*e));
  return full_parse(text, dups, repeated);
}

namespace {
Decoded<Value> full_parse(std::string_view text, Dups dups, std::vector<std::string>* repeated) {
  // One set of keys seen per open object; only kept when duplicates are refused.
  std::vector<std::set<std::string>> open;
  // Counts open objects and arrays together, so keys of a root object are met at depth 1. In a
  // root array, objects start at depth 2 and RefuseTopLevel does not check them.
  int depth = 0;
  auto cb = [&](int, nlohmann::detail::parse_event_t ev, Value& parsed) -> bool {
    using E = nlohmann::detail::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        // The 129th nested container is refused as it opens.
        if (++depth > kMaxDepth) throw Refusal{"recursion limit exceeded"};
        // This condition must match the one at object_end, so that open.back() is the set of the
        // innermost object.
        if (ev == E::object_start && (dups != Dups::LastWins || repeated)) open.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        --depth;
        if (ev == E::object_end && (dups != Dups::LastWins || repeated)) open.pop_back();
        break;
      case E::key:
        if (dups == Dups::RefuseAnyDepth || (dups == Dups::RefuseTopLevel && depth == 1)) {
          // For a key event, nlohmann passes the key itself as `parsed`.
          const auto& k = parsed.get_ref<const std::string&>();
          if (!open.back().insert(k).second) throw Refusal{fmt::format("duplicate field `{}`", k)};
        } else if (repeated && depth == 1) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (!open.back().insert(k).second) repeated->push_back(k);
        }
        break;
      case E::value:
        break;
    }
    // Returning false would make nlohmann discard the value.
    return true;
  };
  try {
    // With exceptions off, a syntax error would come back as a discarded value and bypass the
    // handlers below.
    return Value::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Refusal& r) {
    return std::unexpected(r.text);
  } catch (const nlohmann::json::exception& e) {
    // The description quotes the input it last read ("last read: '...'"), raw.
    return std::unexpected(text::valid_utf8(strip_prefix(e.what())));
  }
}
}  // namespace

namespace {
Decoded<std::string> nlohmann_dump_with(const Value& v, int indent) {
  try {
    // The strict handler throws on text that is not UTF-8, where the others would replace or drop
    // bytes. An indent of -1 gives the compact form.
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(strip_prefix(e.what()));
  }
}

// The fast writer first; what it does not write, nlohmann writes or describes.
Decoded<void> dump_into(const Value& v, int indent, std::string& out) {
  // `out` may already hold the caller's text, so a failed fast attempt is cut back to this length,
  // and nlohmann's text is added only once it is complete.
  const size_t start = out.size();
  if (fast::dump(v, indent, out)) return {};
  out.resize(start);
  auto text = nlohmann_dump_with(v, indent);
  if (!text) return std::unexpected(std::move(text.error()));
  out += *text;
  return {};
}

std::string dump_with(const Value& v, int indent, std::string_view what) {
  std::string out;
  if (!dump_into(v, indent, out)) {
    // A string_view need not end in a NUL, so its length is passed along.
    std::fprintf(stderr, "%.*s serializes\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
  return out;
}
Decoded<std::string> try_dump_with(const Value& v, int indent) {
  std::string out;
  if (auto r = dump_into(v, indent, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}
}  // namespace

Decoded<std::string> try_dump(const Value& v) { return try_dump_with(v, -1); }
Decoded<std::string> try_dump_pretty(const Value& v) { return try_dump_with(v, 2); }
Decoded<std::string> fast::nlohmann_dump(const Value& v, int indent) { return nlohmann_dump_with(v, indent); }
Decoded<void> try_dump_append(const Value& v, std::string& out) { return dump_into(v, -1, out); }

std::string dump(const Value& v, std::string_view what) { return dump_with(v, -1, what); }
std::string dump_pretty(const Value& v, std::string_view what) { return dump_with(v, 2, what); }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    // Read as unsigned because values above the int64_t maximum would otherwise print as negative.
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Value::value_t::string: return fmt::format("string {}", text::debug_quote(v.get_ref<const std::string&>()));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// For a right type with an unacceptable value: 300 read as a uint8_t gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

// An empty `names` gives "expected no variants"; otherwise the names keep their given order.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string list;
  if (names.empty()) {
    list = "no variants";
  } else if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", got, list);
}

// Used as the expected part when an array is too short: one value for two required fields of X
// gives "invalid length 1, expected struct X with 2 elements".
std::string struct_with_elements(std::string_view name, size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace kov::json
