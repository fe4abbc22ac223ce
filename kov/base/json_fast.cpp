/*
 * Reads JSON text into a Value and writes a Value back as text, each in one recursive descent that
 * answers only true or false. Reader walks a pointer over the input: document() calls value(),
 * which dispatches on the first byte and comes back to itself through object() and array(). The
 * writer mirrors this, with size_hint() sizing the buffer and dump_value() appending to it. Both
 * sides share find_special() and utf8_sequence(), so strings are held to the same UTF-8 rules in
 * either direction. A false return leaves partial results behind, and nothing here tells which
 * rule was broken.
 */
#include "kov/base/json_fast.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kov::json::fast {
namespace {

using Members = Value::object_t::Container;  // the vector under the ordered object

// A byte inside a string that cannot be copied blindly: the closing quote, an escape, a
// control byte, or the first byte of a multi-byte sequence (to be validated).
inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first special byte in [p, end), or end.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  // SSE2 path: unaligned loads, because a string may start at any address in the text.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // A signed compare against 0x20 catches the control bytes and every byte >= 0x80.
  auto mask_of = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(v, space));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  // Two blocks per round while 32 bytes remain, so a load never reaches past end.
  while (end - p >= 32) {
    const unsigned lo = mask_of(p);
    const unsigned hi = mask_of(p + 16);
    // Bit i of the joined mask stands for byte i of the 32. A first hit at byte 20 is bit 4 of hi
    // and bit 20 after the shift, giving p + 20. The test for zero must come first, since
    // __builtin_ctz(0) is undefined.
    if (lo | hi) return p + __builtin_ctz(lo | (hi << 16));
    p += 32;
  }
  // Fewer than 32 bytes are left: one more block if it fits, then the plain loop takes the last 15
  // at most. Without SSE2 that loop does the whole scan.
  if (end - p >= 16) {
    if (const unsigned m = mask_of(p)) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The length of the well-formed UTF-8 sequence starting at p (a byte >= 0x80), or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF — the set both nlohmann's reader
// and its strict writer accept.
inline size_t utf8_sequence(const char* p, const char* end) {
  const auto avail = static_cast<size_t>(end - p);
  // Checks the bound before reading, so a sequence cut off by the end of the text fails instead of
  // reading beyond it.
  auto in = [&](size_t i, unsigned lo, unsigned hi) {
    if (i >= avail) return false;
    const auto b = static_cast<unsigned char>(p[i]);
    return b >= lo && b <= hi;
  };
  const auto c = static_cast<unsigned char>(p[0]);
  // Starts at C2 because C0 and C1 could only lead overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be overlong (E0 A0 80 is U+0800, the first that needs
    // three bytes); after ED one above 9F would land on the surrogates D800 to DFFF.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same idea for four bytes: F0 90 80 80 is U+10000, the first that needs them, and F4 8F
    // BF BF is U+10FFFF, the last there is.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  // A continuation byte in first place, C0, C1 and F5 to FF all end up here.
  return 0;
}

// Encodes one code point in the shortest form. For U+00E9 the two-byte branch gives C0 | 3 = C3
// and 80 | 29 = A9. It does not check for surrogates: escape() has already joined or refused them.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod in the C locale whatever the process's locale is; nlohmann swaps '.' for the
// locale's decimal point before calling strtod, which comes to the same value.
double c_strtod(const char* s) {
  // Created once, on the first call, and kept for the life of the process; initialisation of a
  // local static is thread-safe.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s, nullptr, c_locale);
}

// Holds a cursor into text it does not own, so the text must outlive the Reader. Every method
// takes up where the last one left p_ and returns false on the first error; after that neither p_
// nor depth_ is restored, so one Reader serves one document.
class Reader {
 public:
  Reader(std::string_view text, Dups dups, std::vector<std::string>* repeated)
      : p_(text.data()), end_(text.data() + text.size()), dups_(dups), repeated_(repeated) {}

  // Whatever follows the value apart from white space refuses the text, so "1 2" and "{}{}" fail
  // here.
  bool document(Value& out) {
    skip_space();
    if (!value(out)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  // Expects p_ on the first byte of the value, with white space already skipped. Bytes that open
  // nothing else go to number(), which refuses them unless they are a digit or a minus sign.
  bool value(Value& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        ++p_;
        // The string is made inside out first and filled in place, so a long payload is not built
        // elsewhere and then moved.
        out = Value(Value::value_t::string);
        return string(*out.get_ptr<std::string*>());
      }
      case 't': return literal("true", Value(true), out);
      case 'f': return literal("false", Value(false), out);
      case 'n': return literal("null", Value(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    // The length test guards the memcmp near the end of the text. What follows the word is left to
    // the caller: in "truex" the x is refused by document().
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(Value& out) {
    // Bounds the recursion as well as the nesting: kMaxDepth open containers pass, one more fails.
    // Only the successful returns count depth_ down, as a failure ends the whole read.
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    out = Value(Value::value_t::object);
    // Seen as the plain vector, the object takes appended members directly; the search for a
    // repeated key is the loop further down.
    Members& members = *out.get_ptr<Value::object_t*>();
    // depth_ already counts this object, so 1 means the root. An object inside a root array is at
    // depth 2, and RefuseTopLevel lets its repeated keys pass.
    const bool refuse = dups_ == Dups::RefuseAnyDepth || (dups_ == Dups::RefuseTopLevel && depth_ == 1);
    const bool note = repeated_ != nullptr && depth_ == 1;
    skip_space();
    if (at('}')) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      // Also reached after a comma, which is how a trailing comma as in {"a":1,} is refused.
      if (!at('"')) return false;
      ++p_;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (!at(':')) return false;
      ++p_;
      skip_space();
      // A repeated key keeps its first place and takes the last value, as nlohmann does.
      Value* earlier = nullptr;
      for (auto& m : members) {
        if (m.first == key) {
          earlier = &m.second;
          break;
        }
      }
      if (earlier == nullptr) {
        members.emplace_back(std::move(key), Value());
        // Reading straight into the new member is safe from reallocation: the nested call grows
        // only containers below it, not members.
        if (!value(members.back().second)) return false;
      } else {
        if (refuse) return false;
        if (note) repeated_->push_back(std::move(key));
        Value v;
        if (!value(v)) return false;
        *earlier = std::move(v);
      }
      skip_space();
      if (at(',')) {
        ++p_;
        skip_space();
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool array(Value& out) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    out = Value(Value::value_t::array);
    Value::array_t& items = *out.get_ptr<Value::array_t*>();
    skip_space();
    if (at(']')) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      // The slot is added before its value is read. In "[1,]" the extra slot gets no value,
      // number() refuses the bracket and the whole read fails.
      items.emplace_back();
      if (!value(items.back())) return false;
      skip_space();
      if (at(',')) {
        ++p_;
        skip_space();
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // After the opening quote; leaves p_ after the closing one.
  bool string(std::string& out) {
    // run marks the first byte not yet copied, p_ the place to scan from. A valid multi-byte
    // sequence moves p_ alone, so it is copied with the text around it; only an escape or the
    // closing quote flushes the run.
    const char* run = p_;
    for (;;) {
      const char* q = find_special(p_, end_);
      if (q == end_) return false;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        out.append(run, q);
        p_ = q + 1;
        return true;
      }
      if (c >= 0x80) {
        const size_t n = utf8_sequence(q, end_);
        if (n == 0) return false;
        p_ = q + n;
        continue;
      }
      if (c != '\\') return false;  // a control byte
      out.append(run, q);
      p_ = q + 1;
      if (!escape(out)) return false;
      run = p_;
    }
  }

  // After the backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int cp = hex4();
    if (cp < 0) return false;
    // A low surrogate is valid only as the second half of a pair, and the branch below consumes it
    // there.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<uint32_t>(cp));
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      int d;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // nlohmann's kinds: digits alone are unsigned when they fit 64 bits, with a minus sign
  // signed when they fit int64 ("-0" is a signed 0); everything else, and every integer
  // that does not fit, is a double (strtod). A double that overflows is an error.
  bool number(Value& out) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_) return false;
    uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero stands alone. In "01" the 1 stays unread and the caller refuses it, as it is
    // neither a separator nor an end.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) {
        const auto d = static_cast<uint64_t>(*p_ - '0');
        // Tests before multiplying, so magnitude cannot wrap: 18446744073709551615 just fits, and
        // a last digit of 6 sets overflow. The flag is not cleared, and magnitude means nothing
        // once it is set.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        else magnitude = magnitude * 10 + d;
        ++p_;
      }
    } else {
      return false;
    }
    bool integral = true;
    if (at('.')) {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integral && !overflow) {
      if (!negative) {
        out = Value(static_cast<uint64_t>(magnitude));
        return true;
      }
      // 2^63 itself is allowed: 0 - 2^63 wraps to the bit pattern of INT64_MIN. One more,
      // -9223372036854775809, falls through to strtod.
      if (magnitude <= uint64_t{1} << 63) {
        out = Value(static_cast<int64_t>(0 - magnitude));
        return true;
      }
    }
    // strtod needs a terminating NUL, which the text need not have, so the number is copied: up to
    // 63 characters on the stack, longer ones in a temporary string that lives until the call
    // returns.
    const auto len = static_cast<size_t>(p_ - start);
    double d;
    if (len < 64) {
      char buf[64];
      std::memcpy(buf, start, len);
      buf[len] = '\0';
      d = c_strtod(buf);
    } else {
      d = c_strtod(std::string(start, len).c_str());
    }
    // Overflow such as 1e309 gives infinity and is refused, while underflow such as 1e-400 gives
    // zero and is accepted.
    if (!std::isfinite(d)) return false;
    out = Value(d);
    return true;
  }

  const char* p_;
  const char* end_;
  Dups dups_;
  std::vector<std::string>* repeated_;
  int depth_ = 0;
};

// ---------------------------------------------------------------- writer

// Close to the written size (exact unless there are escapes or numbers), so that one
// allocation usually holds the whole text.
size_t size_hint(const Value& v, int indent, size_t level) {
  // One line break plus its indentation, or nothing in compact form. Compact {"a":"b"} is
  // estimated as 2 + 1 + 4 + 3 = 10 for 9 real bytes, the 4 being two quotes, colon and comma. A
  // low estimate costs only a reallocation.
  const size_t pad = indent < 0 ? 0 : 1 + static_cast<size_t>(indent) * (level + 1);
  switch (v.type()) {
    case Value::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case Value::value_t::object: {
      size_t n = 2;
      for (const auto& m : *v.get_ptr<const Value::object_t*>())
        n += m.first.size() + 4 + pad + size_hint(m.second, indent, level + 1);
      return n + pad;
    }
    case Value::value_t::array: {
      size_t n = 2;
      for (const auto& e : *v.get_ptr<const Value::array_t*>()) n += 1 + pad + size_hint(e, indent, level + 1);
      return n + pad;
    }
    default: return 8;
  }
}

// Copies runs as the reader does, flushing before each escape. On malformed UTF-8 it returns false
// with the opening quote and perhaps part of the text already in out.
bool dump_string(const std::string& s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (;;) {
    const char* q = find_special(p, end);
    if (q == end) break;
    const auto c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      const size_t n = utf8_sequence(q, end);
      if (n == 0) return false;
      p = q + n;
      continue;
    }
    out.append(run, q);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
    p = run = q + 1;
  }
  out.append(run, end);
  out.push_back('"');
  return true;
}

template <class N>
void dump_integer(N n, std::string& out) {
  // The longest results, INT64_MIN and UINT64_MAX, take 20 characters, so to_chars cannot run out
  // of room and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

bool dump_value(const Value& v, int indent, size_t level, std::string& out) {
  // To be called only when indent >= 0: a negative indent cast to size_t would ask for an enormous
  // run of spaces. An indent of 0 still breaks lines.
  auto newline = [&](size_t at_level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * at_level, ' ');
  };
  switch (v.type()) {
    case Value::value_t::null: out.append("null"); return true;
    case Value::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return true;
    case Value::value_t::number_integer: dump_integer(v.get<int64_t>(), out); return true;
    case Value::value_t::number_unsigned: dump_integer(v.get<uint64_t>(), out); return true;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no spelling for infinity or NaN, so both become null and do not come back as
      // numbers when read.
      if (!std::isfinite(d)) {
        out.append("null");
        return true;
      }
      char buf[64];
      // nlohmann's formatter rather than std::to_chars, whose text can differ: 1.0 is "1.0" here
      // and "1" there. It returns the end of the text and adds no NUL.
      out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, d));
      return true;
    }
    case Value::value_t::string: return dump_string(v.get_ref<const std::string&>(), out);
    case Value::value_t::object: {
      const auto& members = *v.get_ptr<const Value::object_t*>();
      // Empty containers stay on one line in the indented form too.
      if (members.empty()) {
        out.append("{}");
        return true;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& m : members) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(level + 1);
        if (!dump_string(m.first, out)) return false;
        out.append(indent >= 0 ? ": " : ":");
        if (!dump_value(m.second, indent, level + 1, out)) return false;
      }
      if (indent >= 0) newline(level);
      out.push_back('}');
      return true;
    }
    case Value::value_t::array: {
      const auto& items = *v.get_ptr<const Value::array_t*>();
      if (items.empty()) {
        out.append("[]");
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : items) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(level + 1);
        if (!dump_value(e, indent, level + 1, out)) return false;
      }
      if (indent >= 0) newline(level);
      out.push_back(']');
      return true;
    }
    default: return false;  // binary, discarded
  }
}

}  // namespace

bool parse(std::string_view text, Dups dups, std::vector<std::string>* repeated, Value& out) {
  return Reader(text, dups, repeated).document(out);
}

bool dump(const Value& v, int indent, std::string& out) {
  // Counts what out already holds, since the text is appended to it.
  out.reserve(out.size() + size_hint(v, indent, 0));
  return dump_value(v, indent, 0, out);
}

}  // namespace kov::json::fast
