// The envelope bodies this system writes and reads by hand, without a JSON value: every
// place that builds a frame's text itself or takes fields straight out of a body does it
// here, so that each such form sits beside the one rule that makes it safe.
//
// Writers append the compact JSON text of one envelope body to `out`, which the caller
// has usually begun with room for the frame header (codec::write_assembled fills it in).
// The text is exactly what the record codec writes for the same envelope
// ({"protocol_version","kind","payload"} in that order, no white space, integers in plain
// decimal), so a reader cannot tell which way a body was made.
//
// Readers take a body that has exactly the compact form the writers here make and give
// its fields; any other body gives nothing and is to be parsed (codec::parse_frame), which
// then decides alone. A read never looks outside the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kov/base/json.hpp"
#include "kov/proto/frame.hpp"

namespace kov::fastwire {

// ------------------------------------------------------------ writers

// Any envelope, its payload dumped in place rather than copied into an envelope object
// first. A string that is not UTF-8 (in the kind or the payload) is the dump's error, and
// `out` then holds a partial body.
json::Decoded<void> append_envelope(std::string& out, const Envelope& env);

// The "net-stream-send" command of NetStreamSendReq {stream_id, base64 of data, op_id,
// finish}; an absent op_id is left out, as the record does.
void append_stream_send(std::string& out, uint64_t stream_id, std::span<const uint8_t> data,
                        std::optional<uint64_t> op_id, bool finish);

// An event whose payload is {"<id_key>":id,"seq":seq,"data_b64":"…"} (the "output" and
// "net-stream-data" events). The kind and key are written unescaped: they must be plain
// names of this system's own (no '"', '\\' or control character).
void append_data_event(std::string& out, std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq,
                       std::span<const uint8_t> bytes);
// The size of the body append_data_event writes, without writing it.
size_t data_event_size(std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq, size_t byte_count);

// ------------------------------------------------------------ readers

// A "net-stream-send" command read straight from its frame's body, `data_b64` still in it.
struct NetStreamSendView {
  uint64_t stream_id = 0;
  std::string_view data_b64;  // the text between the string's quotes, into the body
  std::optional<uint64_t> op_id;
  bool finish = false;
};

// The command when `body` is exactly the compact text that append_stream_send writes (the
// envelope {"protocol_version","kind","payload"} holding "net-stream-send" and
// {"stream_id","data_b64"[,"op_id"],"finish"}, in that order, plain integers, no white
// space); nothing for any other body, which may still be a command to parse. The string
// is cut at its first '"' and unescaped nothing: when it holds only base64 symbols and
// "=" (as a caller learns by decoding it as base64), parsing the body (codec::parse_frame)
// and decoding its payload as a NetStreamSendReq gives exactly these fields.
std::optional<NetStreamSendView> peek_net_stream_send(std::string_view body);

// A "net-stream-data" event read straight from its frame's body, `data_b64` still in it.
struct NetStreamDataView {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string_view data_b64;  // the text between the string's quotes, into the body
};

// The event when `body` is exactly the compact text append_data_event writes for it (the
// envelope {"protocol_version","kind","payload"} holding "net-stream-data" and
// {"stream_id","seq","data_b64"}, in that order, plain integers, no white space); nothing
// for any other body, which may still be that event, to be parsed. The string is all that
// stands before the body's closing `"}}`, unescaped nothing: when it holds only base64
// symbols and "=" (as a caller learns by decoding it as base64), parsing the body and
// decoding its payload as a NetStreamData gives exactly these fields.
std::optional<NetStreamDataView> peek_net_stream_data(std::string_view body);

// A "net-stream-data" event with its data decoded.
struct NetStreamDataRead {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> data;
};

// peek_net_stream_data, then its data_b64 decoded as canonical base64: the fields and
// bytes that parsing the body, decoding its payload as a NetStreamData and its data_b64 as
// base64 give. Nothing when the body is not in the compact form or its text is not
// canonical base64 (an escape in the string, say): the parse then meets every rule in its
// order.
std::optional<NetStreamDataRead> read_net_stream_data(std::string_view body);

}  // namespace kov::fastwire
