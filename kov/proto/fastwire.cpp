#include "kov/proto/fastwire.hpp"

#include <iterator>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/proto/msg.hpp"

namespace kov::fastwire {

// ------------------------------------------------------------ writers

json::Decoded<void> append_envelope(std::string& out, const Envelope& env) {
  // The kind goes through the JSON writer, which escapes what needs it; the payload, which
  // may hold tens of kilobytes of base64, is dumped straight into `out`.
  fmt::format_to(std::back_inserter(out), "{{\"protocol_version\":{},\"kind\":", env.protocol_version);
  auto written = json::try_dump_append(json::Value(env.kind), out);
  if (written) {
    out += ",\"payload\":";
    written = json::try_dump_append(env.payload, out);
  }
  out += '}';
  return written;
}

// Base64 text needs no JSON escaping, the kinds and keys are the system's own plain names,
// and the numbers are written as the record codec writes them: plain decimal.

void append_stream_send(std::string& out, uint64_t stream_id, std::span<const uint8_t> data,
                        std::optional<uint64_t> op_id, bool finish) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"protocol_version\":{},\"kind\":\"{}\",\"payload\":{{\"stream_id\":{},\"data_b64\":\"",
                 kProtocolVersion, NetStreamSendReq::wire_kind, stream_id);
  base64::encode_append(data, out);
  out += '"';
  if (op_id) fmt::format_to(std::back_inserter(out), ",\"op_id\":{}", *op_id);
  out += finish ? ",\"finish\":true}}" : ",\"finish\":false}}";
}

void append_data_event(std::string& out, std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq,
                       std::span<const uint8_t> bytes) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"protocol_version\":{},\"kind\":\"{}\",\"payload\":{{\"{}\":{},\"seq\":{},\"data_b64\":\"",
                 kProtocolVersion, kind, id_key, id, seq);
  base64::encode_append(bytes, out);
  out.append("\"}}");
}

size_t data_event_size(std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq, size_t byte_count) {
  auto digits = [](uint64_t v) {
    size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
  };
  // The pieces append_data_event writes around the base64 text, as counted from its format.
  constexpr std::string_view kFixed = R"({"protocol_version":,"kind":"","payload":{"":,"seq":,"data_b64":""}})";
  return kFixed.size() + digits(kProtocolVersion) + kind.size() + id_key.size() + digits(id) + digits(seq) +
         (byte_count + 2) / 3 * 4;
}

// ------------------------------------------------------------ readers

namespace {

// Reads `lit` at the front of `in`, consuming it.
bool take(std::string_view& in, std::string_view lit) {
  if (!in.starts_with(lit)) return false;
  in.remove_prefix(lit.size());
  return true;
}

// Reads `,"kind":"KIND"` at the front of `in`, consuming it; a kind needs no escaping.
bool take_kind(std::string_view& in, std::string_view kind) {
  return take(in, R"(,"kind":")") && take(in, kind) && take(in, "\"");
}

// Reads a JSON integer at the front of `in` that fits `max`: digits without a leading zero
// (other than "0" itself), as the JSON grammar writes them.
bool take_uint(std::string_view& in, uint64_t max, uint64_t& out) {
  size_t n = 0;
  uint64_t v = 0;
  while (n < in.size() && in[n] >= '0' && in[n] <= '9') {
    const uint64_t d = static_cast<uint64_t>(in[n] - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
    ++n;
  }
  if (n == 0 || (n > 1 && in[0] == '0')) return false;
  // A fraction or an exponent makes it another number; the caller's next literal never
  // starts with one of those, so it refuses them.
  in.remove_prefix(n);
  out = v;
  return true;
}

}  // namespace

std::optional<NetStreamSendView> peek_net_stream_send(std::string_view body) {
  NetStreamSendView v;
  uint64_t version = 0;
  if (!take(body, R"({"protocol_version":)") || !take_uint(body, UINT32_MAX, version)) return std::nullopt;
  if (!take_kind(body, NetStreamSendReq::wire_kind) || !take(body, R"(,"payload":{"stream_id":)") ||
      !take_uint(body, UINT64_MAX, v.stream_id) || !take(body, R"(,"data_b64":")"))
    return std::nullopt;
  const size_t end = body.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  v.data_b64 = body.substr(0, end);
  body.remove_prefix(end + 1);
  if (take(body, R"(,"op_id":)")) {
    uint64_t op = 0;
    if (!take_uint(body, UINT64_MAX, op)) return std::nullopt;
    v.op_id = op;
  }
  if (!take(body, R"(,"finish":)")) return std::nullopt;
  if (take(body, "true")) {
    v.finish = true;
  } else if (!take(body, "false")) {
    return std::nullopt;
  }
  if (body != "}}") return std::nullopt;
  return v;
}

std::optional<NetStreamDataView> peek_net_stream_data(std::string_view body) {
  NetStreamDataView v;
  uint64_t version = 0;
  if (!take(body, R"({"protocol_version":)") || !take_uint(body, UINT32_MAX, version)) return std::nullopt;
  if (!take_kind(body, NetStreamData::wire_kind) || !take(body, R"(,"payload":{"stream_id":)") ||
      !take_uint(body, UINT64_MAX, v.stream_id) || !take(body, R"(,"seq":)") || !take_uint(body, UINT64_MAX, v.seq) ||
      !take(body, R"(,"data_b64":")"))
    return std::nullopt;
  // The string is the rest but its closing quote and the two braces.
  if (!body.ends_with(R"("}})")) return std::nullopt;
  v.data_b64 = body.substr(0, body.size() - 3);
  return v;
}

std::optional<NetStreamDataRead> read_net_stream_data(std::string_view body) {
  auto view = peek_net_stream_data(body);
  if (!view) return std::nullopt;
  std::vector<uint8_t> data(view->data_b64.size() / 4 * 3);
  auto n = base64::decode_to(view->data_b64, data);
  if (!n) return std::nullopt;
  data.resize(*n);
  return NetStreamDataRead{view->stream_id, view->seq, std::move(data)};
}

}  // namespace kov::fastwire
