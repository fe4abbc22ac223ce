/*
 * Turns typed records into envelopes and hand-codes the JSON of the subscribe reply, whose keys
 * depend on its outcome. Both directions of that reply meet in one table of role names: the
 * variant's index picks the name on the way out, and a name or number becomes an index again on
 * the way in. The event constructors fill a record in member order and pass it to the shared
 * envelope template, turning raw bytes into base64 on the way.
 */
#include "kov/proto/msg.hpp"

#include <algorithm>
#include <array>

#include "kov/base/base64.hpp"

namespace kov {
namespace {

// Listed in the order of SubscribeOutcome's alternatives, because role() looks a name up by
// variant index: "viewer" is at 1, and so is Viewer. A change of order has to be made here, in the
// variant and in outcome_at together.
constexpr std::array<std::string_view, 4> kRoles{"controller", "viewer", "busy_controlled", "took_control"};

// Index 2 alone uses `by`. The default branch takes 3 and anything above, so the caller must have
// bounded i below 4.
SubscribeOutcome outcome_at(size_t i, std::string by) {
  switch (i) {
    case 0: return SubscribeOutcome::Controller{};
    case 1: return SubscribeOutcome::Viewer{};
    case 2: return SubscribeOutcome::BusyControlled{std::move(by)};
    default: return SubscribeOutcome::TookControl{};
  }
}

}  // namespace

std::string_view SubscribeOutcome::role() const { return kRoles[value.index()]; }

json::Value SubscribedReply::json_encode(const SubscribedReply& r) {
  json::Value o = json::Value::object();
  o["session_id"] = r.session_id;
  o["role"] = std::string(r.outcome.role());
  if (const auto* busy = std::get_if<SubscribeOutcome::BusyControlled>(&r.outcome.value)) o["by"] = busy->by;
  return o;
}

// The outcome is tagged inside the reply's own object: session_id is read like any
// field, the rest is set aside and searched for `role` (and `by`) afterwards.
json::Decoded<SubscribedReply> SubscribedReply::json_decode(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, json_expected));
  std::optional<uint64_t> session_id;
  const json::Value* role = nullptr;
  const json::Value* by = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "session_id") {
      auto id = json::decode<uint64_t>(it.value());
      if (!id) return std::unexpected(std::move(id.error()));
      session_id = *id;
    } else if (it.key() == "role") {
      // Kept as a pointer into v, which outlives this call. Whether `by` matters depends on the
      // role, and the role may come after it.
      role = &it.value();
    } else if (it.key() == "by") {
      by = &it.value();
    }
  }
  if (!session_id) return std::unexpected(json::missing_field("session_id"));
  if (!role) return std::unexpected(json::missing_field("role"));

  size_t index = 0;
  if (role->is_string()) {
    const auto& name = role->get_ref<const std::string&>();
    auto found = std::find(kRoles.begin(), kRoles.end(), name);
    if (found == kRoles.end()) return std::unexpected(json::unknown_variant(name, kRoles));
    index = static_cast<size_t>(found - kRoles.begin());
  } else if (role->is_number_unsigned() || (role->is_number_integer() && role->get<int64_t>() >= 0)) {
    // The sign was tested before this conversion, since -1 would wrap to a huge unsigned value. It
    // ends as invalid_type below, while 4 is refused here as out of range.
    const uint64_t i = role->get<uint64_t>();
    if (i >= kRoles.size()) return std::unexpected(json::invalid_value(*role, "variant index 0 <= i < 4"));
    index = static_cast<size_t>(i);
  } else {
    return std::unexpected(json::invalid_type(*role, "variant identifier"));
  }

  std::string by_text;
  if (index == 2) {
    // With any other role a `by` is ignored, even one that is not a string.
    if (!by) return std::unexpected(json::missing_field("by"));
    auto s = json::decode<std::string>(*by);
    if (!s) return std::unexpected(std::move(s.error()));
    by_text = std::move(*s);
  }
  return SubscribedReply{*session_id, outcome_at(index, std::move(by_text))};
}

namespace msg {

Envelope output_event(uint64_t session_id, uint64_t seq, std::span<const uint8_t> data) {
  return envelope(OutputEvent{session_id, seq, base64::encode(data)});
}

Envelope size_event(uint64_t session_id, uint16_t rows, uint16_t cols) {
  return envelope(SizeEvent{session_id, rows, cols});
}

Envelope displaced_event(uint64_t session_id, std::string_view by) {
  return envelope(DisplacedEvent{session_id, std::string(by)});
}

Envelope viewer_evicted_event(uint64_t session_id) {
  return envelope(ViewerEvictedEvent{session_id});
}

Envelope net_stream_data_event(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data) {
  // stream_id and seq are both uint64_t, so swapping them would still compile.
  return envelope(NetStreamData{stream_id, seq, base64::encode(data)});
}

Envelope net_stream_eof_event(uint64_t stream_id, uint64_t next_seq) {
  return envelope(NetStreamEof{stream_id, next_seq});
}

Envelope net_presence_event(const NetPresenceEvent& ev) { return envelope(ev); }

Envelope applied_event(uint64_t session_id, uint64_t op_id, bool applied_now) {
  return envelope(AppliedEvent{session_id, op_id, applied_now});
}

Envelope subscribed_reply(uint64_t session_id, SubscribeOutcome outcome) {
  return envelope(SubscribedReply{session_id, std::move(outcome)});
}

Envelope endpoint_injected_event(std::string_view endpoint, bool delivered) {
  return envelope(EndpointInjected{std::string(endpoint), delivered});
}

Envelope net_dialed_event(uint64_t conn_id, std::string remote_id_hex, std::optional<uint64_t> op_id,
                          bool applied_now, json::Value remote_addr) {
  return envelope(NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

}  // namespace msg
}  // namespace kov
