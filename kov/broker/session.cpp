#include "kov/broker/session.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/base/threads.hpp"
#include "kov/broker/session_info.hpp"

namespace kov {
namespace {

// The most frames, and about the most bytes, that one subscriber write gathers from its
// queue: what is already waiting goes out together, nothing waits to be gathered.
constexpr BatchLimit kBatch{64, 512 * 1024};

// The largest frame the output path writes to an idle controller itself: an echo, a
// prompt, a line or two. Bulk output goes through the forwarder, so that reading the
// program and writing the client overlap.
constexpr size_t kDirectWriteMax = 2048;

// The flag of a session's bulk output; once its last holder lets go, the heap memory
// freed meanwhile goes back to the system when the flag is set. Once per session, never
// per chunk: a trim walks every arena.
std::shared_ptr<std::atomic<bool>> bulk_output_flag() {
  return std::shared_ptr<std::atomic<bool>>(new std::atomic<bool>(false), [](std::atomic<bool>* bulk) {
    if (bulk->load(std::memory_order_relaxed)) (void)malloc_trim(0);
    delete bulk;
  });
}

// Encodes an event that is no "output" (size, displaced, evicted); one the codec refuses
// becomes the error event that says so.
FramePtr encoded(const Envelope& env) { return connwriter::frame_or_error(env); }

// A queued item's frame, encoded here when no other subscriber has encoded it yet: on the
// subscriber's own thread, outside every lock but the chunk's own.
struct FrameOf {
  const FramePtr& operator()(const QueuedFrame& f) const { return f.encoded(); }
  const FramePtr& operator()(const ControllerFrame& f) const { return f.frame.encoded(); }
};
// Its frame's size, known before it is encoded: what the batch bound counts.
struct SizeOf {
  size_t operator()(const QueuedFrame& f) const { return f.size(); }
  size_t operator()(const ControllerFrame& f) const { return f.frame.size(); }
};

// Writes the backlog (unless a newer controller attached meanwhile), then everything
// queued until the queue is closed and drained; in_flight drops by what has been written
// (by one for the backlog). A failed write ends the thread and leaves in_flight above 0.
void controller_forwarder_loop(Receiver<ControllerFrame> rx, std::vector<OutputChunk> backlog,
                               ConnWriterPtr conn, uint64_t session_id,
                               std::shared_ptr<std::atomic<uint64_t>> generation,
                               std::shared_ptr<std::atomic<uint64_t>> delivered, uint64_t my_generation,
                               std::shared_ptr<std::atomic<int64_t>> in_flight) {
  for (const auto& chunk : backlog) {
    FramePtr frame = broker::output_frame(session_id, chunk.seq, chunk.data());
    if (generation->load(std::memory_order_acquire) > my_generation) return;
    if (!conn->write_encoded(std::span(&frame, 1))) return;
    broker::advance_delivered_seq_backlog(*delivered, chunk.seq);
  }
  backlog.clear();
  in_flight->fetch_sub(1, std::memory_order_acq_rel);
  std::vector<ControllerFrame> items;
  std::vector<FramePtr> frames;
  while (rx.recv_batch(items, kBatch, SizeOf{})) {
    // Also with no frame of its own: the rest of a frame the output path began goes first.
    if (!connwriter::write_batch(*conn, items, FrameOf{}, frames, connwriter::EmptyBatch::Write)) return;
    for (const auto& item : items)
      if (item.seq) broker::advance_delivered_seq_live(*delivered, *item.seq);
    in_flight->fetch_sub(static_cast<int64_t>(items.size()), std::memory_order_acq_rel);
  }
}

// Writes "size", the backlog chunks, then everything queued; once the queue is closed and
// drained, "viewer_evicted" when the viewer was evicted.
void viewer_writer_loop(Receiver<QueuedFrame> rx, FramePtr size, std::vector<OutputChunk> backlog,
                        ConnWriterPtr conn, uint64_t session_id, std::shared_ptr<std::atomic<bool>> evicted) {
  if (size && !conn->write_encoded(std::span(&size, 1))) return;
  for (const auto& chunk : backlog) {
    FramePtr frame = broker::output_frame(session_id, chunk.seq, chunk.data());
    if (!conn->write_encoded(std::span(&frame, 1))) return;
  }
  backlog.clear();
  std::vector<QueuedFrame> items;
  std::vector<FramePtr> frames;
  while (rx.recv_batch(items, kBatch, SizeOf{})) {
    if (!connwriter::write_batch(*conn, items, FrameOf{}, frames, connwriter::EmptyBatch::Skip)) return;
  }
  if (evicted->load(std::memory_order_acquire)) (void)conn->write_frame(msg::viewer_evicted_event(session_id));
}

}  // namespace

SessionState::SessionState(uint64_t session_id, size_t replay_limit, std::string endpoint, uint16_t rows,
                           uint16_t cols, MonotonicClock clock)
    : bulk_output_(bulk_output_flag()),
      session_id_(session_id),
      endpoint_(std::move(endpoint)),
      clock_(std::move(clock)),
      rows_(rows),
      cols_(cols),
      replay_(replay_limit),
      generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      delivered_seq_(std::make_shared<std::atomic<uint64_t>>(0)) {}

SessionState::~SessionState() = default;

Result<SubscribeOutcome> SessionState::subscribe(const ConnWriterPtr& conn, uint64_t from_seq, AttachIntent intent,
                                                 const std::optional<std::string>& by) {
  MutexLock lock(mu_);
  auto as_viewer = [&]() KOV_REQUIRES(mu_) -> Result<SubscribeOutcome> {
    if (viewers_.size() >= kMaxViewers) return SubscribeOutcome::BusyControlled{std::string(kViewerCapReached)};
    if (auto st = add_viewer_locked(conn, from_seq); !st) return std::unexpected(std::move(st.error()));
    publish_viewer_count();
    return SubscribeOutcome::Viewer{};
  };
  auto as_controller = [&](SubscribeOutcome outcome) KOV_REQUIRES(mu_) -> Result<SubscribeOutcome> {
    if (auto st = attach_controller_locked(conn, by, from_seq); !st) return std::unexpected(std::move(st.error()));
    return outcome;
  };
  if (intent == AttachIntent::Viewer) return as_viewer();
  if (!controller_ || controller_->by == by) return as_controller(SubscribeOutcome::Controller{});
  if (!by) return as_viewer();
  if (!controller_->by) return as_controller(SubscribeOutcome::Controller{});
  if (intent == AttachIntent::Take) {
    // The new forwarder runs before the old controller hears of it: a take that gets no
    // thread leaves the old controller in control, undisturbed.
    auto next = start_controller(conn, by, from_seq);
    if (!next) return std::unexpected(std::move(next.error()));
    if (FramePtr displaced = encoded(msg::displaced_event(session_id_, *by)))
      (void)controller_->offer(ControllerFrame{QueuedFrame{nullptr, std::move(displaced)}, std::nullopt});
    install_controller(std::move(*next));
    return SubscribeOutcome::TookControl{};
  }
  return SubscribeOutcome::BusyControlled{*controller_->by};
}

Status SessionState::attach_controller(const ConnWriterPtr& conn, const std::optional<std::string>& by,
                                       uint64_t from_seq) {
  MutexLock lock(mu_);
  return attach_controller_locked(conn, by, from_seq);
}

Status SessionState::attach_controller_locked(const ConnWriterPtr& conn, const std::optional<std::string>& by,
                                              uint64_t from_seq) {
  auto next = start_controller(conn, by, from_seq);
  if (!next) return std::unexpected(std::move(next.error()));
  install_controller(std::move(*next));
  return {};
}

Result<SessionState::Controller> SessionState::start_controller(const ConnWriterPtr& conn,
                                                                const std::optional<std::string>& by,
                                                                uint64_t from_seq) {
  // Generations change only here and in install_controller, both under mu_: the next one
  // is this forwarder's, stored once it is installed. Until then the forwarder sees an
  // older generation, which stops no backlog (only a newer one does).
  const uint64_t my_generation = generation_->load(std::memory_order_acquire) + 1;
  std::vector<OutputChunk> backlog = replay_from(from_seq);
  auto [tx, rx] = make_channel<ControllerFrame>(kControllerQueueDepth);
  auto in_flight = std::make_shared<std::atomic<int64_t>>(1);  // the backlog
  auto started = threads::try_spawn(
      "controller forwarder", [rx = std::move(rx), backlog = std::move(backlog), conn, id = session_id_,
                               generation = generation_, delivered = delivered_seq_, my_generation, in_flight,
                               keep = bulk_output_]() mutable {
        controller_forwarder_loop(std::move(rx), std::move(backlog), std::move(conn), id, std::move(generation),
                                  std::move(delivered), my_generation, std::move(in_flight));
        keep.reset();  // after what the forwarder held is freed
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return Controller{std::move(tx), conn, by, clock_(), std::move(in_flight), my_generation};
}

void SessionState::install_controller(Controller c) {
  controller_.reset();  // its queue closes; its forwarder writes what is queued and ends
  generation_->store(c.generation, std::memory_order_release);
  controller_ = std::move(c);
  publish_driven_by();
}

SendResult SessionState::Controller::offer(ControllerFrame f, Wake wake) const {
  // Counted before it is queued, so the forwarder's count of it can never come first.
  in_flight->fetch_add(1, std::memory_order_acq_rel);
  SendResult r = sender.try_send(std::move(f), wake);
  if (r != SendResult::Sent) in_flight->fetch_sub(1, std::memory_order_acq_rel);
  return r;
}

Status SessionState::add_viewer(const ConnWriterPtr& conn, uint64_t from_seq) {
  MutexLock lock(mu_);
  return add_viewer_locked(conn, from_seq);
}

Status SessionState::add_viewer_locked(const ConnWriterPtr& conn, uint64_t from_seq) {
  std::vector<OutputChunk> backlog = replay_from(from_seq);
  auto [tx, rx] = make_channel<QueuedFrame>(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto started = threads::try_spawn(
      "viewer writer", [rx = std::move(rx), size = encoded(msg::size_event(session_id_, rows_, cols_)),
                        backlog = std::move(backlog), conn, id = session_id_, evicted, keep = bulk_output_]() mutable {
        viewer_writer_loop(std::move(rx), std::move(size), std::move(backlog), std::move(conn), id,
                           std::move(evicted));
        keep.reset();  // after what the writer held is freed
      });
  if (!started) return started;
  viewers_.emplace(next_viewer_id_++, Viewer{std::move(tx), conn, std::move(evicted)});
  return {};
}

void SessionState::offer_viewers(const QueuedFrame& frame, Wake wake) {
  bool evicted_any = false;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (it->second.sender.try_send(frame, wake) == SendResult::Sent) {
      ++it;
      continue;
    }
    it->second.evicted->store(true, std::memory_order_release);
    it = viewers_.erase(it);  // drops its sender: the writer drains, then says "viewer_evicted"
    evicted_any = true;
  }
  if (evicted_any) publish_viewer_count();
}

std::optional<uint64_t> SessionState::push_output(std::span<const uint8_t> bytes, Wake wake) {
  MutexLock lock(mu_);
  const uint64_t seq = replay_.next_seq();
  OutputChunk chunk{seq, keep_output(bytes), bytes.size()};
  QueuedFrame frame{std::make_shared<const OutputFrame>(session_id_, chunk), nullptr};
  replay_.push(std::move(chunk));
  // A controller's frame is encoded by its forwarder (or below, when it is written at
  // once), off this thread. Viewers' frames are encoded here, as their writers would
  // otherwise take turns at it: a viewer whose writer falls 256 frames behind is evicted.
  if (!viewers_.empty()) (void)frame.output->frame();

  if (wake == Wake::Later) {
    unwoken_bytes_ += frame.size();
    if (unwoken_bytes_ >= kWakeAfterBytes) wake = Wake::Now;  // and so are the frames before it
  }
  if (wake == Wake::Now) unwoken_bytes_ = 0;
  if (!viewers_.empty()) offer_viewers(frame, wake);

  auto now = clock_();
  uint64_t g = generation_->load(std::memory_order_acquire);
  if (!controller_) return std::nullopt;
  std::optional<SendResult> sent = write_to_idle_controller(*frame.output);
  if (!sent) sent = controller_->offer(ControllerFrame{std::move(frame), seq}, wake);
  switch (*sent) {
    case SendResult::Sent:
      controller_->last_ok = now;
      return std::nullopt;
    case SendResult::Closed:
      return g;
    case SendResult::Full:
      // The chunk stays in the replay buffer only; a controller stuck this long is dropped.
      if (now > controller_->last_ok && now - controller_->last_ok >= kControllerStall) return g;
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<OutputChunk> SessionState::replay_from(uint64_t from_seq) const {
  std::vector<OutputChunk> backlog;
  replay_.for_each_from(from_seq, [&](uint64_t, const OutputChunk& c) { backlog.push_back(c); });
  return backlog;
}

std::shared_ptr<const uint8_t[]> SessionState::keep_output(std::span<const uint8_t> bytes) {
  // An interactive session's output is small and would hold a whole block for little;
  // only output past the first block's worth is carved out of blocks.
  const bool bulk = output_bytes_ >= ChunkArena::kBlockSize && bytes.size() <= ChunkArena::kBlockSize;
  output_bytes_ += bytes.size();
  if (!bulk) {
    auto own = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), own.get());
    return own;
  }
  if (!bulk_output_->load(std::memory_order_relaxed)) bulk_output_->store(true, std::memory_order_relaxed);
  std::span<uint8_t> room = replay_arena_.reserve(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  return replay_arena_.commit(bytes.size());
}

std::optional<SendResult> SessionState::write_to_idle_controller(const OutputFrame& frame) {
  if (frame.size() > kDirectWriteMax) return std::nullopt;
  if (controller_->in_flight->load(std::memory_order_acquire) != 0) return std::nullopt;
  const uint64_t seq = frame.seq();
  switch (controller_->conn->try_write_encoded(frame.frame())) {
    case ConnWriter::TryWrite::Written:
      broker::advance_delivered_seq_live(*delivered_seq_, seq);
      return SendResult::Sent;
    case ConnWriter::TryWrite::Partial:
      // The writer keeps the rest; the forwarder's next write sends it, then counts the
      // chunk as delivered. The queue is empty here, so only a forwarder that has gone
      // refuses this.
      return controller_->offer(ControllerFrame{QueuedFrame{}, seq});
    case ConnWriter::TryWrite::NotNow:
    case ConnWriter::TryWrite::Failed:
      break;
  }
  return std::nullopt;
}

void SessionState::wake_subscribers() {
  MutexLock lock(mu_);
  if (unwoken_bytes_ == 0) return;
  unwoken_bytes_ = 0;
  if (controller_) controller_->sender.wake();
  for (const auto& [id, v] : viewers_) v.sender.wake();
}

void SessionState::detach_controller() {
  MutexLock lock(mu_);
  detach_controller_locked();
}

void SessionState::detach_controller_locked() {
  if (!controller_) return;
  controller_.reset();
  publish_driven_by();
}

void SessionState::detach_if_generation(uint64_t g) {
  MutexLock lock(mu_);
  if (generation_->load(std::memory_order_acquire) == g) detach_controller_locked();
}

void SessionState::resize(uint16_t rows, uint16_t cols) {
  MutexLock lock(mu_);
  rows_ = rows;
  cols_ = cols;
  if (!viewers_.empty()) offer_viewers(QueuedFrame{nullptr, encoded(msg::size_event(session_id_, rows, cols))});
}

void SessionState::drop_connection(const ConnWriterPtr& conn) {
  MutexLock lock(mu_);
  if (is_controller_locked(conn)) detach_controller_locked();
  size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& v) { return v.second.conn == conn; });
  if (viewers_.size() != before) publish_viewer_count();
}

std::vector<ConnWriterPtr> SessionState::subscriber_writers() const {
  MutexLock lock(mu_);
  std::vector<ConnWriterPtr> out;
  out.reserve(viewers_.size() + 1);
  if (controller_) out.push_back(controller_->conn);
  for (const auto& [id, v] : viewers_) out.push_back(v.conn);
  return out;
}

bool SessionState::is_controller(const ConnWriterPtr& conn) const {
  MutexLock lock(mu_);
  return is_controller_locked(conn);
}

bool SessionState::is_controller_locked(const ConnWriterPtr& conn) const {
  return controller_ && controller_->conn == conn;
}

std::optional<std::string> SessionState::controller_by() const {
  MutexLock lock(mu_);
  return controller_ ? controller_->by : std::nullopt;
}

uint64_t SessionState::delivered_seq() const { return delivered_seq_->load(std::memory_order_acquire); }

size_t SessionState::viewer_count() const {
  MutexLock lock(mu_);
  return viewers_.size();
}

void SessionState::publish_driven_by() const {
  session_info::publish_driven_by(endpoint_, controller_ ? controller_->by : std::nullopt);
}

void SessionState::publish_viewer_count() const { session_info::publish_viewer_count(endpoint_, viewers_.size()); }

OutputFrame::OutputFrame(uint64_t session_id, const OutputChunk& chunk)
    : session_id_(session_id),
      chunk_(chunk),
      size_(connwriter::data_event_frame_size(OutputEvent::wire_kind, "session_id", session_id, chunk.seq, chunk.size)) {}

const FramePtr& OutputFrame::frame() const {
  uint8_t s = state_.load(std::memory_order_acquire);
  if (s == kEncoded) return frame_;
  if (s == kNotEncoded && state_.compare_exchange_strong(s, kEncoding, std::memory_order_acquire)) {
    frame_ = broker::output_frame(session_id_, chunk_.seq, chunk_.data());
    state_.store(kEncoded, std::memory_order_release);
    state_.notify_all();  // no system call while nobody waits
    return frame_;
  }
  // Another thread encodes it: wait until it is done.
  for (s = state_.load(std::memory_order_acquire); s != kEncoded; s = state_.load(std::memory_order_acquire))
    state_.wait(s, std::memory_order_acquire);
  return frame_;
}

namespace broker {

FramePtr output_frame(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes) {
  return connwriter::data_event_frame(OutputEvent::wire_kind, "session_id", session_id, seq, bytes);
}

void on_pty_output(SessionState& state, std::span<const uint8_t> bytes, Wake wake) {
  if (std::optional<uint64_t> detach = state.push_output(bytes, wake)) state.detach_if_generation(*detach);
}

void on_pty_idle(SessionState& state) { state.wake_subscribers(); }

void advance_delivered_seq_backlog(std::atomic<uint64_t>& delivered, uint64_t seq) {
  uint64_t cur = delivered.load(std::memory_order_acquire);
  while (cur < seq + 1 &&
         !delivered.compare_exchange_weak(cur, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

void advance_delivered_seq_live(std::atomic<uint64_t>& delivered, uint64_t seq) {
  uint64_t expected = seq;
  delivered.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire);
}

}  // namespace broker
}  // namespace kov
