// One terminal session's shared state: its output numbering and replay buffer, and its
// subscribers — at most one controller and up to 32 viewers.
//
// The reader hands each output chunk to broker::on_pty_output, which numbers it (0 first),
// keeps the newest replay_limit chunks and offers one "output" event to every subscriber
// without ever waiting: each subscriber has a writer thread of its own fed through a
// bounded queue (controller 4096 frames, viewer 256). A viewer whose queue is full (or
// whose thread has gone) is evicted and told so after its queued frames; a controller whose
// queue stays full for 5 s or more, or whose forwarder has gone, is detached silently.
// The reader's frames are queued at once, but their writers are woken only when the
// reader has taken all the output waiting (or kWakeAfterBytes of frames have piled up),
// so that bulk output reaches each subscriber in few writes instead of a thread hand-off
// per chunk. A chunk's "output" frame is encoded once and those bytes go to every
// subscriber; while the session has no viewers it is encoded by the controller's
// forwarder (or by the output path when it writes to an idle controller itself), so that
// the reader thread only reads, keeps and queues.
//
// The replay is a SeqLog, as the network host's tables are; the subscribers are not the
// tables' one subscriber, on purpose: here every subscriber has a queue and a writer thread
// of its own, so that one that falls behind is evicted (a viewer) or detached (a
// controller) while the others go on; a table has one subscriber at a time, whose queue
// shares the table's lock and whom a new subscription replaces.
//
// SessionState is thread-safe: every operation takes the state's own lock, which no caller
// holds (a caller may hold the broker's sessions table lock, which comes first). No
// subscriber thread takes it. Subscriber frames are written by the subscribers' own
// threads, each holding its connection's writer for one write at a time (one frame, or a
// batch of whole frames back to back), with one exception
// that saves the echo of a keystroke two thread hand-offs: while the controller's forwarder
// is idle (backlog written, queue empty, nothing in flight), the output path offers the
// frame to the controller's connection itself without waiting
// (ConnWriter::try_write_encoded). What the socket does not take at once, and everything
// after it, goes through the queue; the forwarder finishes a frame begun there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kov/base/channel.hpp"
#include "kov/base/chunk_arena.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/seqlog.hpp"
#include "kov/broker/broker.hpp"
#include "kov/proto/attach.hpp"
#include "kov/proto/msg.hpp"

namespace kov {

inline constexpr size_t kMaxViewers = 32;
inline constexpr std::chrono::seconds kControllerStall{5};
inline constexpr size_t kControllerQueueDepth = 4096;
inline constexpr size_t kViewerQueueDepth = 256;
inline constexpr std::string_view kViewerCapReached = "viewer cap reached";
// The most frame bytes queued with Wake::Later before the writers are woken all the same:
// a bound on how long a writer sleeps through output that keeps coming.
inline constexpr size_t kWakeAfterBytes = 64 * 1024;

// One read of the program's output. The bytes are shared so that backlogs copy no data.
struct OutputChunk {
  uint64_t seq = 0;
  std::shared_ptr<const uint8_t[]> bytes;
  size_t size = 0;
  std::span<const uint8_t> data() const { return {bytes.get(), size}; }
};

// The "output" frame of one chunk, encoded when first asked for (on whichever thread asks
// first; the others wait for that encoding and share it). Holds a share of the chunk's
// bytes until then.
//
// Its own small state rather than a once_flag: glibc's once ends every first call with a
// futex wake-up whether anyone waits or not, a system call per chunk on the thread that
// encodes (the controller's forwarder). A second asker is rare (a frame shared by several
// subscribers is encoded before it is handed out) and waits briefly.
class OutputFrame {
 public:
  OutputFrame(uint64_t session_id, const OutputChunk& chunk);
  OutputFrame(const OutputFrame&) = delete;
  OutputFrame& operator=(const OutputFrame&) = delete;

  // The frame, byte for byte broker::output_frame of the chunk.
  const FramePtr& frame() const;
  // The frame's size, known before it is encoded.
  size_t size() const { return size_; }
  uint64_t seq() const { return chunk_.seq; }

 private:
  const uint64_t session_id_;
  const OutputChunk chunk_;
  const size_t size_;
  enum : uint8_t { kNotEncoded, kEncoding, kEncoded };
  // A byte rather than a mutex: the reader thread allocates one frame per chunk, and at
  // this size the allocation stays in the allocator's fast bins.
  mutable std::atomic<uint8_t> state_{kNotEncoded};
  mutable FramePtr frame_;  // written once, by the thread that moves state_ to kEncoding
};
using OutputFramePtr = std::shared_ptr<const OutputFrame>;

// One item of a subscriber's queue: a chunk's "output" frame, or an event encoded
// beforehand ("size", "displaced").
struct QueuedFrame {
  OutputFramePtr output;
  FramePtr other;
  // The encoded frame; null for an item with neither.
  const FramePtr& encoded() const { return output ? output->frame() : other; }
  size_t size() const { return output ? output->size() : other ? other->size() : 0; }
};

// One item of a controller's queue: an "output" frame with its chunk's seq, or any other
// event (seq absent: "displaced"). An item with a seq and no frame stands for an output
// frame the output path began writing itself: the forwarder finishes it.
struct ControllerFrame {
  QueuedFrame frame;
  std::optional<uint64_t> seq;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class SessionState {
 public:
  // clock: the monotonic clock of the stall rule (tests inject one).
  SessionState(uint64_t session_id, size_t replay_limit, std::string endpoint, uint16_t rows, uint16_t cols,
               MonotonicClock clock = std::chrono::steady_clock::now);
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // The subscription decision (first matching rule wins):
  //  1. viewer: a viewer, or BusyControlled "viewer cap reached" at 32 viewers;
  //  2. control/take and no controller: Controller;
  //  3. the controller's by equals the request's (absent == absent): replaces it, Controller;
  //  4. no by in the request: a viewer (the cap applies here too);
  //  5. the controller has no by: Controller;
  //  6. take: the old controller gets "displaced" (by = the request's), TookControl;
  //  7. BusyControlled with the controller's by.
  // Fails when the new subscriber's thread cannot be started; the subscriptions are then
  // as they were (a controller that would have been displaced keeps control, unaware).
  Result<SubscribeOutcome> subscribe(const ConnWriterPtr& conn, uint64_t from_seq, AttachIntent intent,
                                     const std::optional<std::string>& by) KOV_EXCLUDES(mu_);
  // Replaces any controller (it gets no event); the new forwarder first replays every kept
  // chunk with seq >= from_seq. When the forwarder's thread ("controller forwarder")
  // cannot be started, nothing changes.
  Status attach_controller(const ConnWriterPtr& conn, const std::optional<std::string>& by, uint64_t from_seq)
      KOV_EXCLUDES(mu_);
  // A viewer whose backlog is "size" then every kept chunk with seq >= from_seq. The
  // caller publishes the viewer count. When the writer's thread ("viewer writer") cannot
  // be started, nothing changes.
  Status add_viewer(const ConnWriterPtr& conn, uint64_t from_seq) KOV_EXCLUDES(mu_);
  // Numbers, keeps and offers one chunk. Returns the generation to detach when the
  // controller is stalled or gone (the caller detaches it with detach_if_generation, in a
  // locked section of its own).
  // With Wake::Later the subscribers' writers are woken only once kWakeAfterBytes of
  // frames have been queued so since the last wake-up, or by wake_subscribers.
  std::optional<uint64_t> push_output(std::span<const uint8_t> bytes, Wake wake = Wake::Now) KOV_EXCLUDES(mu_);
  // Wakes the writers of frames queued with Wake::Later.
  void wake_subscribers() KOV_EXCLUDES(mu_);
  void detach_controller() KOV_EXCLUDES(mu_);
  // Detaches only when no controller was attached since generation g was read.
  void detach_if_generation(uint64_t g) KOV_EXCLUDES(mu_);
  // Stores the size and sends "size" to every viewer (not to the controller).
  void resize(uint16_t rows, uint16_t cols) KOV_EXCLUDES(mu_);
  // Removes the connection's controller and viewer subscriptions (no events).
  void drop_connection(const ConnWriterPtr& conn) KOV_EXCLUDES(mu_);
  // The controller's writer first, then every viewer's.
  std::vector<ConnWriterPtr> subscriber_writers() const KOV_EXCLUDES(mu_);
  bool is_controller(const ConnWriterPtr& conn) const KOV_EXCLUDES(mu_);
  std::optional<std::string> controller_by() const KOV_EXCLUDES(mu_);
  // One past the newest chunk written to a controller in order (the resume point). Takes
  // no lock: the forwarder moves it as it writes.
  uint64_t delivered_seq() const;
  size_t viewer_count() const KOV_EXCLUDES(mu_);
  uint64_t session_id() const { return session_id_; }

 private:
  struct Controller {
    Sender<ControllerFrame> sender;
    ConnWriterPtr conn;
    std::optional<std::string> by;
    std::chrono::steady_clock::time_point last_ok;
    // Items handed to the forwarder and not yet written, plus one until its backlog is
    // written: 0 means the forwarder writes nothing now and, as every item is queued with
    // mu_ held, will not start to before mu_ is released.
    std::shared_ptr<std::atomic<int64_t>> in_flight;
    uint64_t generation = 0;  // its forwarder's
    SendResult offer(ControllerFrame f, Wake wake = Wake::Now) const;
  };
  struct Viewer {
    Sender<QueuedFrame> sender;
    ConnWriterPtr conn;
    std::shared_ptr<std::atomic<bool>> evicted;
  };

  Status attach_controller_locked(const ConnWriterPtr& conn, const std::optional<std::string>& by,
                                  uint64_t from_seq) KOV_REQUIRES(mu_);
  Status add_viewer_locked(const ConnWriterPtr& conn, uint64_t from_seq) KOV_REQUIRES(mu_);
  void detach_controller_locked() KOV_REQUIRES(mu_);
  bool is_controller_locked(const ConnWriterPtr& conn) const KOV_REQUIRES(mu_);
  // A controller whose forwarder runs, not yet the session's.
  Result<Controller> start_controller(const ConnWriterPtr& conn, const std::optional<std::string>& by,
                                      uint64_t from_seq) KOV_REQUIRES(mu_);
  // Makes it the session's controller; the one it replaces gets no event.
  void install_controller(Controller c) KOV_REQUIRES(mu_);
  // Offers the frame to every viewer, evicting those whose queue refuses it.
  void offer_viewers(const QueuedFrame& frame, Wake wake = Wake::Now) KOV_REQUIRES(mu_);
  // Writes the chunk's frame to an idle controller's connection at once, as far as that
  // needs no waiting. Nothing when none of it was written (the caller queues it); else
  // what becomes of it, as a queueing would have ended (Sent when it is on its way).
  std::optional<SendResult> write_to_idle_controller(const OutputFrame& frame) KOV_REQUIRES(mu_);
  // The kept chunks numbered from_seq or later, oldest first: a new subscriber's backlog.
  std::vector<OutputChunk> replay_from(uint64_t from_seq) const KOV_REQUIRES(mu_);
  // A copy of one output chunk for the replay buffer.
  std::shared_ptr<const uint8_t[]> keep_output(std::span<const uint8_t> bytes) KOV_REQUIRES(mu_);
  void publish_driven_by() const KOV_REQUIRES(mu_);
  void publish_viewer_count() const KOV_REQUIRES(mu_);

  // Set once the session's output has passed a block's worth. Shared with the session's
  // subscriber threads; when the state and the last of them have let go (so the session's
  // frames and chunks are freed), a bulk session gives the freed heap back to the system
  // (malloc_trim). Declared first, so that the state's own members are gone by then.
  const std::shared_ptr<std::atomic<bool>> bulk_output_;
  const uint64_t session_id_;
  const std::string endpoint_;
  const MonotonicClock clock_;
  mutable Mutex mu_;
  uint16_t rows_ KOV_GUARDED_BY(mu_);
  uint16_t cols_ KOV_GUARDED_BY(mu_);
  // The newest replay_limit chunks, numbered from 0.
  SeqLog<OutputChunk> replay_ KOV_GUARDED_BY(mu_);
  // Where the replay keeps a bulk session's output once its first block's worth has
  // passed: blocks of their own, each unmapped when its last chunk is released. On the
  // heap, up to replay_limit chunks would be freed into the reader thread's malloc arena,
  // which keeps them after the session (the process's trim threshold is above what a
  // thread arena's heap can hold, and malloc_trim never shrinks a thread arena's top).
  ChunkArena replay_arena_ KOV_GUARDED_BY(mu_);
  uint64_t output_bytes_ KOV_GUARDED_BY(mu_) = 0;
  // Bytes of frames queued with Wake::Later since the writers were last woken.
  size_t unwoken_bytes_ KOV_GUARDED_BY(mu_) = 0;
  std::optional<Controller> controller_ KOV_GUARDED_BY(mu_);
  std::map<uint64_t, Viewer> viewers_ KOV_GUARDED_BY(mu_);
  uint64_t next_viewer_id_ KOV_GUARDED_BY(mu_) = 0;
  // Stored only with mu_ held (start_controller, install_controller); read by the
  // forwarders without it.
  const std::shared_ptr<std::atomic<uint64_t>> generation_;
  const std::shared_ptr<std::atomic<uint64_t>> delivered_seq_;
};

namespace broker {

// The "output" event of one chunk as a whole frame, byte for byte what
// codec::write_frame writes for msg::output_event (session_id, seq, bytes), built without
// going through a JSON value: the output path encodes each chunk once, and the same
// bytes go to the controller and every viewer.
FramePtr output_frame(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes);

// The reader's callback for a session: push_output, then the detachment it asks for.
void on_pty_output(SessionState& state, std::span<const uint8_t> bytes, Wake wake = Wake::Now);
// The reader's idle callback for a session, whose output it passes on with Wake::Later:
// everything waiting has been read, so the subscribers' writers are woken.
void on_pty_idle(SessionState& state);

// The two rules that move a session's delivered seq: a backlog write raises it to at
// least seq + 1; a live write moves it from seq to seq + 1 only (a skipped chunk holds it).
void advance_delivered_seq_backlog(std::atomic<uint64_t>& delivered, uint64_t seq);
void advance_delivered_seq_live(std::atomic<uint64_t>& delivered, uint64_t seq);

}  // namespace broker
}  // namespace kov
