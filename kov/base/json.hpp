// JSON text and the record codec.
//
// Every record type gets its encoder and decoder from one field table, so all records
// share one set of rules and error texts:
//
//   struct Spawned {
//     uint64_t session_id = 0;
//     std::optional<uint32_t> pid;
//     static constexpr std::string_view json_name = "Spawned";
//     static constexpr auto json_fields() {
//       return std::tuple{json::req("session_id", &Spawned::session_id),
//                         json::opt("pid", &Spawned::pid)};
//     }
//   };
//
// Encoding writes every field in table order; an absent std::optional is written as
// null, or left out when the field is made with opt_omit. Decoding accepts an object
// (keys in any order, unknown keys skipped, the first value of a wrong type refuses the
// record, then the first missing required key in table order) or an array of the field
// values in table order (a short array takes defaults until a required field is missing;
// a long one is refused). Fields not given keep the default member initializer of the
// struct. null is accepted only by std::optional fields, and means absent.
//
// Error texts:
//   missing field `{}`
//   invalid type: {found}, expected {expected}      found: null, boolean `true`,
//   invalid value: {found}, expected {expected}       integer `-1`, floating point `1.5`,
//   invalid length {n}, expected {text}               string "x", sequence, map
//   unknown variant `{}`, expected one of `a`, `b`
//
// A type may instead provide its own codec with
//   static Value json_encode(const T&);  static Decoded<T> json_decode(const Value&);
//   static constexpr std::string_view json_expected = "...";   (used in type errors)
// and enumerations list their names with
//   template <> struct json::EnumNames<E> { static constexpr std::string_view name = "E";
//     static constexpr std::array<std::string_view, N> names{...}; };  (value i = names[i])
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kov::json {

using Value = nlohmann::ordered_json;
template <class T>
using Decoded = std::expected<T, std::string>;

// ---------------------------------------------------------------- text

// How repeated keys in one object are treated by parse().
enum class Dups {
  LastWins,        // a repeated key counts once, with its last value (payloads)
  RefuseTopLevel,  // refused in the root object only (frame envelopes)
  RefuseAnyDepth,  // refused in every object (store files, signed metadata)
};

// Nesting deeper than this is refused (copying deep values recurses).
inline constexpr int kMaxDepth = 128;

// Parses exactly one JSON value; only white space may surround it. A NUL byte anywhere, a
// byte-order mark, nesting deeper than kMaxDepth and (per `dups`) a repeated key are
// refused. The error is the reader's description without any exception prefix; the
// input bytes it quotes that are not UTF-8 are written as text::valid_utf8 writes them, so
// that the error of a peer's text can go into a reply.
Decoded<Value> parse(std::string_view text, Dups dups = Dups::LastWins);

// parse() with Dups::LastWins that also reports the keys repeated in the root object, for
// decoders whose variants fail on a repeated key of their own.
Decoded<Value> parse_noting_root_dups(std::string_view text, std::vector<std::string>& repeated);

// Compact (no white space) and two-space indented forms; non-ASCII written as is. A
// string that is not UTF-8 cannot be written: the program stops with "{what} serializes".
std::string dump(const Value& v, std::string_view what = "value");
std::string dump_pretty(const Value& v, std::string_view what = "value");
// The same forms for values that may hold text from outside (store files): a string that
// is not UTF-8 is an error carrying the writer's message instead of a stop.
Decoded<std::string> try_dump(const Value& v);
Decoded<std::string> try_dump_pretty(const Value& v);
// try_dump() appended to `out` (left as it was on an error), for texts assembled around a
// value without copying the value's text again.
Decoded<void> try_dump_append(const Value& v, std::string& out);

// ---------------------------------------------------------------- error texts

// How a value met is described in errors: null, boolean `true`, integer `5`, ...
std::string describe(const Value& v);
std::string missing_field(std::string_view name);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" for one name).
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);
// "struct X with N elements" / "with 1 element"
std::string struct_with_elements(std::string_view name, size_t n);

// ---------------------------------------------------------------- fields

enum class Presence { Required, Defaulted };
enum class Absent { WriteNull, Omit };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
  Absent absent;
};

// A key that must be present.
template <class T, class M>
constexpr Field<T, M> req(std::string_view name, M T::*m) {
  return {name, m, Presence::Required, Absent::WriteNull};
}
// A key that may be missing: the member keeps its default. An absent optional is
// written as null.
template <class T, class M>
constexpr Field<T, M> opt(std::string_view name, M T::*m) {
  return {name, m, Presence::Defaulted, Absent::WriteNull};
}
// Like opt, but an absent optional is left out of the written object.
template <class T, class M>
constexpr Field<T, M> opt_omit(std::string_view name, M T::*m) {
  return {name, m, Presence::Defaulted, Absent::Omit};
}

template <class E>
struct EnumNames;  // specialise for enumerations (see top of file)

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class T>
concept CustomCodec = requires(const T& t, const Value& v) {
  { T::json_encode(t) } -> std::same_as<Value>;
  { T::json_decode(v) } -> std::same_as<Decoded<T>>;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
  EnumNames<E>::name;
};

template <class T>
struct Codec;  // value-level codec; specialised below for every supported type

// ---------------------------------------------------------------- entry points

template <class T>
Value encode(const T& v) {
  return Codec<T>::encode(v);
}

template <class T>
Decoded<T> decode(const Value& v) {
  return Codec<T>::decode(v);
}

// parse() then decode().
template <class T>
Decoded<T> from_text(std::string_view text, Dups dups = Dups::LastWins) {
  auto v = parse(text, dups);
  if (!v) return std::unexpected(std::move(v.error()));
  return decode<T>(*v);
}

// ---------------------------------------------------------------- codecs

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Value encode(bool b) { return b; }
  static Decoded<bool> decode(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, expected));
    return v.get<bool>();
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Value encode(const std::string& s) { return s; }
  static Decoded<std::string> decode(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expected = "any value";
  static Value encode(const Value& v) { return v; }
  static Decoded<Value> decode(const Value& v) { return v; }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, int64_t>) return "i64";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static constexpr std::string_view expected = detail::int_name<I>();
  static Value encode(I i) { return i; }
  static Decoded<I> decode(const Value& v) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(invalid_value(v, expected));
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      int64_t s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0) return std::unexpected(invalid_value(v, expected));
        if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
          return std::unexpected(invalid_value(v, expected));
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<I>::max()))
          return std::unexpected(invalid_value(v, expected));
      }
      return static_cast<I>(s);
    }
    return std::unexpected(invalid_type(v, expected));
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static Value encode(const std::optional<T>& o) { return o ? Codec<T>::encode(*o) : Value(nullptr); }
  static Decoded<std::optional<T>> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::decode(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static Value encode(const std::vector<T>& xs) {
    Value a = Value::array();
    for (const auto& x : xs) a.push_back(Codec<T>::encode(x));
    return a;
  }
  static Decoded<std::vector<T>> decode(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expected));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Codec<T>::decode(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A JSON object held as a map ordered by key bytes.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static Value encode(const std::map<std::string, T>& m) {
    Value o = Value::object();
    for (const auto& [k, x] : m) o[k] = Codec<T>::encode(x);
    return o;
  }
  static Decoded<std::map<std::string, T>> decode(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Codec<T>::decode(it.value());
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(it.key(), std::move(*r));
    }
    return out;
  }
};

template <NamedEnum E>
struct Codec<E> {
  using N = EnumNames<E>;
  static inline const std::string expected_text = fmt::format("enum {}", N::name);
  static constexpr std::string_view expected = "an enum";
  static Value encode(E e) { return std::string(N::names[static_cast<size_t>(e)]); }
  static Decoded<E> from_name(std::string_view s) {
    for (size_t i = 0; i < N::names.size(); ++i)
      if (N::names[i] == s) return static_cast<E>(i);
    return std::unexpected(unknown_variant(s, N::names));
  }
  // A string naming a variant, or an object with exactly one key naming a variant and
  // null as its value.
  static Decoded<E> decode(const Value& v) {
    if (v.is_string()) return from_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
      auto it = v.begin();
      auto r = from_name(it.key());
      if (!r) return r;
      if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
      return r;
    }
    return std::unexpected(invalid_type(v, expected_text));
  }
};

template <CustomCodec T>
struct Codec<T> {
  static constexpr std::string_view expected = T::json_expected;
  static Value encode(const T& t) { return T::json_encode(t); }
  static Decoded<T> decode(const Value& v) { return T::json_decode(v); }
};

template <Record T>
  requires(!CustomCodec<T>)
struct Codec<T> {
  static inline const std::string expected_text = fmt::format("struct {}", T::json_name);
  static constexpr std::string_view expected = T::json_name;

  static Value encode(const T& t) {
    Value o = Value::object();
    each_field([&](const auto& f, size_t) {
      encode_field(o, t, f);
      return true;
    });
    return o;
  }

  static constexpr size_t kFields = std::tuple_size_v<decltype(T::json_fields())>;

  // Calls fn(field, index) for every field in table order until fn returns false.
  template <class Fn>
  static void each_field(Fn&& fn) {
    static constexpr auto fields = T::json_fields();
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)(fn(std::get<I>(fields), I) && ...);
    }(std::make_index_sequence<kFields>{});
  }

  static Decoded<T> decode(const Value& v) {
    T out{};
    std::string err;
    if (v.is_object()) {
      std::array<bool, kFields> seen{};
      for (auto it = v.begin(); it != v.end() && err.empty(); ++it) {
        each_field([&](const auto& f, size_t i) {
          if (f.name != it.key()) return true;
          seen[i] = true;
          decode_field(out, f, it.value(), err);
          return false;
        });
      }
      if (err.empty()) {
        each_field([&](const auto& f, size_t i) {
          if (seen[i] || f.presence != Presence::Required) return true;
          err = missing_field(f.name);
          return false;
        });
      }
    } else if (v.is_array()) {
      if (v.size() > kFields) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
      each_field([&](const auto& f, size_t i) {
        if (i < v.size()) {
          decode_field(out, f, v[i], err);
        } else if (f.presence == Presence::Required) {
          err = invalid_length(v.size(), struct_with_elements(T::json_name, kFields));
        }
        return err.empty();
      });
    } else {
      return std::unexpected(invalid_type(v, expected_text));
    }
    if (!err.empty()) return std::unexpected(std::move(err));
    return out;
  }

 private:
  template <class F>
  static void encode_field(Value& o, const T& t, const F& f) {
    const auto& m = t.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (detail::is_optional<M>::value) {
      if (!m && f.absent == Absent::Omit) return;
    }
    o[std::string(f.name)] = Codec<M>::encode(m);
  }

  template <class F>
  static void decode_field(T& out, const F& f, const Value& v, std::string& err) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto r = Codec<M>::decode(v);
    if (!r) {
      err = std::move(r.error());
      return;
    }
    out.*(f.member) = std::move(*r);
  }
};

// The expected-form text of a type, as type errors name it ("struct X", "u16", ...).
template <class T>
std::string expected_of() {
  if constexpr (Record<T> && !CustomCodec<T>) return Codec<T>::expected_text;
  else if constexpr (NamedEnum<T>) return Codec<T>::expected_text;
  else return std::string(Codec<T>::expected);
}

}  // namespace kov::json
