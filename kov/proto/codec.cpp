#include "kov/proto/codec.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kov/base/wirebytes.hpp"
#include "kov/proto/fastwire.hpp"

namespace kov::codec {
namespace {

// An empty body is read like any other and refused by the JSON reader; the upper bound
// is the broker protocol's own.
constexpr wirebytes::FrameBounds kBounds{0, MAX_FRAME_LEN};

std::unexpected<IoError> too_large(uint64_t n) {
  return io_error(IoKind::InvalidData, fmt::format("frame too large: {} bytes", n));
}

// What a thread's frame buffer may keep between frames.
constexpr size_t kKeptFrameBuffer = 1 << 20;

// The first part of a body that is read into memory of its own; after it, each read is
// as long as what has arrived so far. A peer that announces a large frame and sends
// little therefore makes the reader hold little: about twice what has arrived, never
// the announced length up front.
constexpr size_t kFirstBodyRead = 64 * 1024;

}  // namespace

Status read_frame_body(BlockingReader& r, std::string& body) {
  body.clear();
  wirebytes::FrameHeader header{};
  if (auto s = r.read_exact(header); !s) return s;
  const uint32_t n = wirebytes::frame_length(header);
  if (!kBounds.admits(n)) return too_large(n);

  for (size_t got = 0; got < n;) {
    const size_t want = std::min<size_t>(n - got, std::max(kFirstBodyRead, got));
    // The read fills what is added, so it is not zeroed first. (The size is the one asked
    // for: g++ 12's library hands the operation the capacity it grew to instead.)
    const size_t size = got + want;
    body.resize_and_overwrite(size, [size](char*, size_t) { return size; });
    if (auto s = r.read_exact(std::span(reinterpret_cast<uint8_t*>(body.data()) + got, want)); !s) {
      body.clear();
      return s;
    }
    got += want;
  }
  return {};
}

Result<Envelope> parse_frame(std::string_view body) {
  auto value = json::parse(body, json::Dups::RefuseTopLevel);
  if (!value) return io_error(IoKind::InvalidData, std::move(value.error()));
  // The payload, which may hold tens of kilobytes of base64, is moved into the envelope
  // rather than copied: it is taken out before decoding (the envelope accepts any payload
  // value, so the outcome is the same) and put back after.
  json::Value payload;
  bool taken = false;
  if (value->is_object()) {
    if (auto it = value->find("payload"); it != value->end()) {
      std::swap(payload, *it);
      taken = true;
    }
  }
  auto env = json::decode<Envelope>(*value);
  if (!env) return io_error(IoKind::InvalidData, std::move(env.error()));
  if (taken) env->payload = std::move(payload);
  return std::move(*env);
}

Result<Envelope> read_frame(BlockingReader& r) {
  std::string body;
  if (auto s = read_frame_body(r, body); !s) return std::unexpected(std::move(s.error()));
  return parse_frame(body);
}

Status write_frame(BlockingWriter& w, const Envelope& env) {
  // The frame is assembled in one buffer per thread, reused from frame to frame, so that
  // the frames of stream chunks (about 90 KB each) do not each grow a fresh string through
  // its reallocations and freshly faulted pages. The length goes in front of the body, so
  // the frame leaves in one write.
  thread_local std::string frame;
  frame.assign(wirebytes::kFrameHeaderLen, '\0');
  if (auto written = fastwire::append_envelope(frame, env); !written) {
    if (frame.capacity() > kKeptFrameBuffer) std::string().swap(frame);
    return io_error(IoKind::InvalidData, fmt::format("envelope cannot be serialised: {}", written.error()));
  }
  return write_assembled(w, frame);
}

Status write_assembled(BlockingWriter& w, std::string& frame) {
  const size_t n = frame.size() - wirebytes::kFrameHeaderLen;
  Status st;
  if (n > MAX_FRAME_LEN) {
    st = too_large(n);
  } else {
    wirebytes::fill_frame_header(frame);
    st = w.write_all(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    if (st) st = w.flush();
  }
  // A thread keeps at most a few chunk frames' worth; a rare large frame is given back.
  if (frame.capacity() > kKeptFrameBuffer) std::string().swap(frame);
  return st;
}

}  // namespace kov::codec
