/*
 * Turns update records into JSON, wire lines and debug text, and turns JSON back into records. The
 * variant's index ties a record to its kind name, and each alternative's field table drives its
 * members in both directions. Decoding takes the kind out first, then passes the members to the
 * decoder at the same index. Chunk lines also have a direct text path, which must stay byte for
 * byte equal to the codec's output.
 */
#include "kov/update/update.hpp"

#include <iterator>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/base/text.hpp"
#include "kov/proto/ndjson.hpp"

namespace kov {
namespace {

// Decodes the members of alternative I from an object (by name) or an array (by position).
template <size_t I>
json::Decoded<UpdRecord> decode_alt(const json::Value& members) {
  using Alt = std::variant_alternative_t<I, UpdRecord::Variant>;
  auto r = json::decode<Alt>(members);
  if (!r) return std::unexpected(std::move(r.error()));
  return UpdRecord(std::move(*r));
}

json::Decoded<UpdRecord> decode_kind(std::string_view kind, const json::Value& members) {
  using Fn = json::Decoded<UpdRecord> (*)(const json::Value&);
  // Entry i decodes alternative i, so kKinds and the variant must keep the same order: "fetch" is
  // at index 3 in both and reaches decode_alt<3>. Reordering just one of them would decode members
  // as the wrong type.
  static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, sizeof...(I)>{&decode_alt<I>...};
  }(std::make_index_sequence<std::variant_size_v<UpdRecord::Variant>>{});
  for (size_t i = 0; i < UpdRecord::kKinds.size(); ++i)
    if (UpdRecord::kKinds[i] == kind) return table[i](members);
  return std::unexpected(json::unknown_variant(kind, UpdRecord::kKinds));
}

void debug_value(std::string& out, const std::string& s) { out += text::debug_quote(s); }
void debug_value(std::string& out, uint64_t n) { out += fmt::format("{}", n); }
template <class T>
void debug_value(std::string& out, const std::optional<T>& o) {
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  // The call picks the text or number overload by the held type, so a present 2 prints as Some(2)
  // and a present text keeps its quotes.
  debug_value(out, *o);
  out += ')';
}

}  // namespace

// The reference points into the record and dangles once value is replaced or the record is
// destroyed. A new alternative must have an upd_id string for this to compile.
const std::string& UpdRecord::upd_id() const {
  return std::visit([](const auto& r) -> const std::string& { return r.upd_id; }, value);
}

json::Value UpdRecord::json_encode(const UpdRecord& r) {
  json::Value o = json::Value::object();
  o["kind"] = std::string(r.kind());
  std::visit(
      [&](const auto& alt) {
        json::Value members = json::encode(alt);
        // A field named "kind" in any alternative would overwrite the entry set above.
        for (auto it = members.begin(); it != members.end(); ++it) o[it.key()] = std::move(it.value());
      },
      r.value);
  return o;
}

json::Decoded<UpdRecord> UpdRecord::json_decode(const json::Value& v) {
  if (v.is_object()) {
    auto kind = v.find("kind");
    if (kind == v.end()) return std::unexpected(json::missing_field("kind"));
    if (!kind->is_string()) return std::unexpected(json::invalid_type(*kind, "a string"));
    // The object's other members, "kind" among them, go to the variant's own table,
    // which skips names it does not have.
    return decode_kind(kind->get_ref<const std::string&>(), v);
  }
  if (v.is_array()) {
    // This must come before v[0] is read, since an empty array has no first element.
    if (v.empty()) return std::unexpected(json::invalid_length(0, "a kind and its members"));
    if (!v[0].is_string()) return std::unexpected(json::invalid_type(v[0], "a string"));
    // Made an array explicitly, because a default JSON value is null and would stay null for a
    // lone kind such as ["fetch"]. ["query","u",1,"stable"] leaves ["u",1,"stable"] for decoding
    // by position.
    json::Value rest(json::Value::value_t::array);
    for (size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    return decode_kind(v[0].get_ref<const std::string&>(), rest);
  }
  return std::unexpected(json::invalid_type(v, json_expected));
}

std::vector<uint8_t> UpdRecord::to_line() const { return ndjson::encode_line(*this); }

void UpdRecord::append_chunk_line(std::string& out, const std::string& upd_id, uint64_t offset,
                                  std::span<const uint8_t> bytes) {
  // The members in the field table's order; only the id can need escaping, which the
  // record's own JSON writer does, and base64 never does.
  out += R"({"kind":"chunk","upd_id":)";
  // The dump supplies the id's surrounding quotes as well as its escapes, so the literals around
  // it hold none.
  out += json::dump(json::Value(upd_id), "wire record");
  fmt::format_to(std::back_inserter(out), R"(,"offset":{},"data_b64":")", offset);
  base64::encode_append(bytes, out);
  out += "\"}\n";
}

std::string UpdRecord::debug_text() const {
  return std::visit(
      [](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        std::string out(Alt::json_name);
        out += " { ";
        json::Codec<Alt>::each_field([&](const auto& f, size_t i) {
          if (i > 0) out += ", ";
          out += f.name;
          out += ": ";
          debug_value(out, alt.*(f.member));
          return true;
        });
        out += " }";
        return out;
      },
      value);
}

}  // namespace kov
