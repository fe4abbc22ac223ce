/*
 * Encodes envelopes into shared frames and sends them over one connection, whole and in order.
 * Encoding runs before the lock is taken, so a large frame does not hold up other senders. Under
 * the lock, `broken_` and `rest_` decide what may go out: a broken writer sends nothing more, and
 * a half-sent frame is finished before another begins.
 */
#include "kov/proto/connwriter.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kov/base/diag.hpp"
#include "kov/base/text.hpp"
#include "kov/base/wirebytes.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/fastwire.hpp"
#include "kov/proto/msg.hpp"

namespace kov {

namespace {

// Collects what the codec writes.
class StringWriter final : public BlockingWriter {
 public:
  // Cannot fail, so an error from encode_frame is always the codec's refusal of the envelope.
  Status write_all(std::span<const uint8_t> buf) override {
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {};
  }
  Status flush() override { return {}; }
  std::string out;
};

}  // namespace

namespace connwriter {

Result<FramePtr> encode_frame(const Envelope& env) {
  StringWriter w;
  if (auto st = codec::write_frame(w, env); !st) return std::unexpected(std::move(st.error()));
  return std::make_shared<const std::string>(std::move(w.out));
}

namespace {

// What frame_or_error gives for an envelope the codec refused with `why`.
FramePtr refused_frame(const Envelope& env, const IoError& why) {
  // The kind is quoted as received kinds are, and the codec's text made UTF-8, so that
  // the error event itself can always be framed.
  const std::string message =
      fmt::format("{} not sent: {}", text::debug_quote(env.kind), text::valid_utf8(why.text));
  diag::linef("FRAME_ENCODE_FAIL: {}", message);
  // Uses encode_frame and not frame_or_error, which would call back here without end if the error
  // event were refused too.
  auto frame = encode_frame(msg::envelope(ErrorEvent{message}));
  return frame ? std::move(*frame) : nullptr;
}

}  // namespace

FramePtr frame_or_error(const Envelope& env) {
  auto frame = encode_frame(env);
  if (frame) return std::move(*frame);
  return refused_frame(env, frame.error());
}

FramePtr data_event_frame(std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq,
                          std::span<const uint8_t> bytes) {
  auto frame = std::make_shared<std::string>();
  // Base64 takes 4 characters for every 3 bytes begun: 65536 bytes give 87384, and 128 more are
  // set aside for the rest of the frame.
  frame->reserve((bytes.size() + 2) / 3 * 4 + 128);
  frame->append(wirebytes::kFrameHeaderLen, '\0');
  fastwire::append_data_event(*frame, kind, id_key, id, seq, bytes);
  // Must follow the append, since the length is taken from the finished frame.
  wirebytes::fill_frame_header(*frame);
  return frame;
}

size_t data_event_frame_size(std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq,
                             size_t byte_count) {
  return wirebytes::kFrameHeaderLen + fastwire::data_event_size(kind, id_key, id, seq, byte_count);
}

}  // namespace connwriter

Status ConnWriter::write_frame(const Envelope& env) {
  auto frame = connwriter::encode_frame(env);
  if (frame) return write_encoded(std::span(&*frame, 1));
  // An encoding failure is no failure of the connection: the writer stays whole, and the
  // client is told instead.
  const FramePtr refused = connwriter::refused_frame(env, frame.error());
  // A null frame leaves nothing to send, and the encoding error below is still returned.
  Status st = refused ? write_encoded(std::span(&refused, 1)) : Status{};
  if (!st) return st;
  return std::unexpected(std::move(frame.error()));
}

Status ConnWriter::write_encoded(std::span<const FramePtr> frames) {
  MutexLock lock(mu_);
  return write_locked(frames);
}

Status ConnWriter::write_locked(std::span<const FramePtr> frames) {
  if (broken_) return io_error(IoKind::Closed, "connection writer is broken");
  if (frames.empty() && !rest_) return {};
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(frames.size() + 1);
  // The rest goes first: of a 100-byte frame with 40 bytes out, the 60 from offset 40.
  if (rest_) parts.emplace_back(reinterpret_cast<const uint8_t*>(rest_->data()) + rest_off_, rest_->size() - rest_off_);
  for (const auto& f : frames) parts.emplace_back(reinterpret_cast<const uint8_t*>(f->data()), f->size());
  auto st = half_.write_all_parts(parts);
  // Only after the write, because `parts` points into this frame. After a failure the rest is
  // dropped as well, as nothing may follow it.
  rest_.reset();
  if (!st) broken_ = true;
  return st;
}

ConnWriter::TryWrite ConnWriter::try_write_encoded(const FramePtr& frame) {
  if (!mu_.try_lock()) return TryWrite::NotNow;
  MutexLock lock(mu_, std::adopt_lock);
  if (broken_) return TryWrite::Failed;
  // New bytes now would land in the middle of the unfinished frame.
  if (rest_) return TryWrite::NotNow;
  auto sent = half_.write_now({reinterpret_cast<const uint8_t*>(frame->data()), frame->size()});
  if (!sent) {
    broken_ = true;
    return TryWrite::Failed;
  }
  if (*sent == frame->size()) return TryWrite::Written;
  // With nothing sent there is no rest to keep, and the caller can offer the same frame again.
  if (*sent == 0) return TryWrite::NotNow;
  // Sharing the frame keeps its bytes alive until a later write sends them.
  rest_ = frame;
  rest_off_ = *sent;
  return TryWrite::Partial;
}

bool ConnWriter::broken() const {
  MutexLock lock(mu_);
  // True only for the moment of the call; another sender may break the writer right after, but a
  // broken one never recovers.
  return broken_;
}

namespace connwriter {

void send_event(ConnWriter& w, const Envelope& env) { (void)w.write_frame(env); }

void send_error(ConnWriter& w, std::string_view message) {
  send_event(w, msg::envelope(ErrorEvent{std::string(message)}));
}

}  // namespace connwriter

}  // namespace kov
