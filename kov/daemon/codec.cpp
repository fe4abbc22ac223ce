/*
 * Carries an Envelope over a blocking byte stream as a four-byte length followed by that many
 * bytes of JSON. The reader checks the length against MAX_FRAME_LEN before it allocates the body,
 * and the writer builds and checks the whole body before it sends the first byte, so a refused
 * envelope puts nothing on the stream.
 */
#include "kov/daemon/codec.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

namespace kov::codec {
namespace {

std::unexpected<IoError> too_large(uint64_t n) {
  return io_error(IoKind::InvalidData, fmt::format("frame too large: {} bytes", n));
}

}  // namespace

Result<Envelope> read_frame(BlockingReader& r) {
  std::array<uint8_t, 4> len_bytes{};
  if (auto s = r.read_exact(len_bytes); !s) return std::unexpected(std::move(s.error()));
  // The high byte comes first: 00 00 01 02 gives 256 + 2 = 258.
  const uint32_t n = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) |
                     (uint32_t{len_bytes[2]} << 8) | uint32_t{len_bytes[3]};
  // After this error the prefix is consumed but the body is not, so the reader no longer stands at
  // a frame boundary; a parse or decode error further down leaves it at the next frame.
  if (n > MAX_FRAME_LEN) return too_large(n);

  std::string body(n, '\0');
  if (auto s = r.read_exact(std::span(reinterpret_cast<uint8_t*>(body.data()), body.size())); !s)
    return std::unexpected(std::move(s.error()));

  auto value = json::parse(body, json::Dups::RefuseTopLevel);
  if (!value) return io_error(IoKind::InvalidData, std::move(value.error()));
  auto env = json::decode<Envelope>(*value);
  if (!env) return io_error(IoKind::InvalidData, std::move(env.error()));
  return std::move(*env);
}

Status write_frame(BlockingWriter& w, const Envelope& env) {
  // Assembled by hand in the envelope's key order so that the payload is dumped in place
  // rather than copied into a temporary envelope object first.
  std::string body = fmt::format("{{\"protocol_version\":{},\"kind\":", env.protocol_version);
  auto written = json::try_dump_append(json::Value(env.kind), body);
  // The payload is dumped only if the kind was, so `written` holds the first failure.
  if (written) {
    body += ",\"payload\":";
    written = json::try_dump_append(env.payload, body);
  }
  if (!written) return io_error(IoKind::InvalidData, fmt::format("envelope cannot be serialised: {}", written.error()));
  body += '}';
  if (body.size() > MAX_FRAME_LEN) return too_large(body.size());

  const auto n = static_cast<uint32_t>(body.size());
  const std::array<uint8_t, 4> len_bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto s = w.write_all(len_bytes); !s) return s;
  if (auto s = w.write_all(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size())); !s)
    return s;
  return w.flush();
}

}  // namespace kov::codec
