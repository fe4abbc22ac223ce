// The write half of one client connection, shared by every thread that sends to it (the
// broker's connection thread, a session's forwarder, writers, exit watcher and output
// reader, and the network host's feed writers), the encoded frames they send through it,
// and the one write of a batch of queued frames that the subscribers' writer threads (the
// broker's sessions, the network host's tables) make. No runtime task writes to it: the
// host's tasks queue what a client is to receive, and a writer thread takes it from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/result.hpp"
#include "kov/proto/frame.hpp"
#include "kov/proto/transport.hpp"

namespace kov {

// One frame already encoded: the body's 4-byte big-endian length, then the body. Shared,
// so that one encoding serves every connection it is written to.
using FramePtr = std::shared_ptr<const std::string>;

// The send half of one client connection behind a mutex, shared by every party that
// sends to that connection. Each write holds the lock for whole frames only (one, or a
// batch back to back), so frames of different senders never interleave and one sender's
// frames keep their order.
// After a failed or partial write the writer is broken: every later frame is dropped, so
// a client never receives half a frame followed by another. The connection's socket
// closes when the last holder of the writer and the connection's own thread let go.
//
// A frame may also be offered without waiting (try_write_encoded). When the socket takes
// only part of it, the writer keeps the rest and every later write sends that rest first,
// so the frame still reaches the client whole and ahead of everything after it.
class ConnWriter {
 public:
  explicit ConnWriter(SendHalf half) : half_(std::move(half)) {}
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Writes one frame. Fails with the stream's error (and breaks the writer) when the
  // write fails, with IoKind::Closed when the writer is already broken, and with the
  // codec's invalid-data error when the envelope cannot be framed (text that is not
  // UTF-8, a frame too large): the envelope is then not written, and the client gets in
  // its place what connwriter::frame_or_error gives, so that no reply or event vanishes
  // without a trace. The frame goes out in one write.
  Status write_frame(const Envelope& env) KOV_EXCLUDES(mu_);

  // Writes frames encoded beforehand (see connwriter::encode_frame) back to back, holding the
  // lock once for all of them, in as few system calls as the socket allows. Each frame
  // must be one whole frame. Fails as write_frame does; after a failure none, some or all
  // of the frames may have gone out, and the writer is broken.
  // An empty list writes nothing but the rest of a frame that try_write_encoded began.
  Status write_encoded(std::span<const FramePtr> frames) KOV_EXCLUDES(mu_);

  // Offers one encoded frame without ever waiting: not for the lock, not for room.
  //  Written  the whole frame went out;
  //  Partial  part of it went out and the writer keeps the rest: the caller must see to a
  //           later write (write_encoded of an empty list will do) that sends it;
  //  NotNow   nothing was written: the lock was held, an earlier frame's rest is still
  //           waiting, or the socket is full;
  //  Failed   the writer is broken (now or before); nothing more goes out.
  enum class TryWrite { Written, Partial, NotNow, Failed };
  TryWrite try_write_encoded(const FramePtr& frame) KOV_EXCLUDES(mu_);

  bool broken() const KOV_EXCLUDES(mu_);

 private:
  // Sends the rest of a frame try_write_encoded began, then the frames.
  Status write_locked(std::span<const FramePtr> frames) KOV_REQUIRES(mu_);

  mutable Mutex mu_;
  SendHalf half_ KOV_GUARDED_BY(mu_);
  bool broken_ KOV_GUARDED_BY(mu_) = false;
  FramePtr rest_ KOV_GUARDED_BY(mu_);        // a frame only partly sent, or null
  size_t rest_off_ KOV_GUARDED_BY(mu_) = 0;  // how much of rest_ is out
};

using ConnWriterPtr = std::shared_ptr<ConnWriter>;

namespace connwriter {

// The frame write_frame would write, as bytes; the codec's invalid-data error when the
// envelope cannot be framed.
Result<FramePtr> encode_frame(const Envelope& env);

// The frame of `env`; when the codec refuses it, one diagnostic line
// ("FRAME_ENCODE_FAIL: ...") and, in its place, the frame of an "error" event whose
// ErrorEvent message names the kind and the failure
// ("\"pair-joined\" not sent: envelope cannot be serialised: ..."). Null only when even
// that cannot be framed, which a kind of this system's own never makes.
FramePtr frame_or_error(const Envelope& env);

// The frame of an event whose payload is {"<id_key>":id,"seq":seq,"data_b64":"…"} (the
// "output" and "net-stream-data" events): the same bytes encode_frame writes for its
// envelope, built without a JSON value, for the events that carry bulk data.
FramePtr data_event_frame(std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq,
                          std::span<const uint8_t> bytes);
// The size of that frame, length prefix included, without building it.
size_t data_event_frame_size(std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq,
                             size_t byte_count);

// Whether write_batch writes a batch none of whose items has a frame.
//  Write  yes: that write sends only the rest of a frame ConnWriter::try_write_encoded began
//         (a writer whose queue holds items that stand for such a frame needs it);
//  Skip   no: nothing is written and the call succeeds.
enum class EmptyBatch { Write, Skip };

// One write of a subscriber's writer thread: encodes the frames of a batch of queued items,
// on the calling thread and outside every lock of the queue they came from, and writes
// them to `to` back to back in one write_encoded call. frame_of(item) gives an item's frame
// (a FramePtr, or a reference to one), null for an item with none. `frames` is the
// caller's scratch, reused from call to call; it is empty again on return, so no frame
// stays pinned while the writer waits for its next batch. Fails as write_encoded does.
template <class Items, class FrameOf>
Status write_batch(ConnWriter& to, const Items& items, FrameOf&& frame_of, std::vector<FramePtr>& frames,
                   EmptyBatch empty) {
  frames.clear();
  for (const auto& item : items) {
    auto&& f = frame_of(item);
    if (f) frames.push_back(std::forward<decltype(f)>(f));
  }
  if (frames.empty() && empty == EmptyBatch::Skip) return {};
  Status st = to.write_encoded(frames);
  frames.clear();
  return st;
}

// Writes the envelope as one frame; every failure is ignored. A write that fails loses
// the frame; an envelope the codec refuses is answered as ConnWriter::write_frame says.
void send_event(ConnWriter& w, const Envelope& env);
// Sends an "error" event whose ErrorEvent carries `message`.
void send_error(ConnWriter& w, std::string_view message);

}  // namespace connwriter

}  // namespace kov
