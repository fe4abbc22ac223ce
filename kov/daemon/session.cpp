/*
 * Numbers a terminal session's output, keeps the latest chunks for replay and fans them out to one
 * controller and a limited set of viewers. Each subscriber has a bounded queue and a detached
 * thread that writes to its connection, so pushing output never waits for a client. A new
 * subscriber's thread first writes a backlog copied from the replay buffer, then what was queued
 * since. The SessionState methods take no lock: on_pty_output holds state.mu around its calls, and
 * other callers need the same exclusion. The generation number, raised at each controller attach,
 * tells a late detach or an old forwarder that its controller was replaced.
 */
#include "kov/daemon/session.hpp"

#include <thread>
#include <utility>

#include "kov/daemon/session_info.hpp"

namespace kov {
namespace {

// Writes the backlog (unless a newer controller attached meanwhile), then everything
// queued until the queue is closed and drained. A failed write ends the thread.
void controller_forwarder_loop(Receiver<ControllerFrame> rx, std::vector<OutputChunk> backlog, ConnWriterPtr conn,
                               uint64_t session_id, std::shared_ptr<std::atomic<uint64_t>> generation,
                               std::shared_ptr<std::atomic<uint64_t>> delivered, uint64_t my_generation) {
  for (const auto& chunk : backlog) {
    Envelope env = msg::output_event(session_id, chunk.seq, *chunk.bytes);
    // Tested before each chunk, so a chunk already being written when a newer controller attaches
    // still goes out.
    if (generation->load(std::memory_order_acquire) != my_generation) return;
    if (!conn->write_frame(env)) return;
    broker::advance_delivered_seq_backlog(*delivered, chunk.seq);
  }
  backlog.clear();
  while (auto frame = rx.recv()) {
    if (!conn->write_frame(frame->env)) return;
    // Frames without a number, such as the displaced event, leave the delivered count alone.
    if (frame->seq) broker::advance_delivered_seq_live(*delivered, *frame->seq);
  }
}

// Writes "size", the backlog chunks, then everything queued; once the queue is closed and
// drained, "viewer_evicted" when the viewer was evicted.
void viewer_writer_loop(Receiver<Envelope> rx, Envelope size, std::vector<OutputChunk> backlog, ConnWriterPtr conn,
                        uint64_t session_id, std::shared_ptr<std::atomic<bool>> evicted) {
  if (!conn->write_frame(size)) return;
  for (const auto& chunk : backlog) {
    if (!conn->write_frame(msg::output_event(session_id, chunk.seq, *chunk.bytes))) return;
  }
  backlog.clear();
  while (auto env = rx.recv()) {
    if (!conn->write_frame(*env)) return;
  }
  // The flag is set before the sender is dropped, so it is final once recv returns nothing. A
  // viewer removed by drop_connection leaves it false and gets no message.
  if (evicted->load(std::memory_order_acquire)) (void)conn->write_frame(msg::viewer_evicted_event(session_id));
}

}  // namespace

// The two counters are shared pointers because detached forwarders use them and may outlive this
// object. Generation 0 means that no controller has attached yet; the first one gets 1.
SessionState::SessionState(uint64_t session_id, size_t replay_limit, std::string endpoint, uint16_t rows,
                           uint16_t cols, MonotonicClock clock)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      replay_limit_(replay_limit),
      clock_(std::move(clock)),
      rows_(rows),
      cols_(cols),
      generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      delivered_seq_(std::make_shared<std::atomic<uint64_t>>(0)) {}

SessionState::~SessionState() = default;

// Suppose the controller is "a": another "a" replaces it, an unnamed client becomes a viewer, and
// "b" gets control only with Take, otherwise BusyControlled with "a". An unnamed controller gives
// way to any client that does not ask to be a viewer, since two absent names compare equal and a
// named client outranks it.
SubscribeOutcome SessionState::subscribe(const ConnWriterPtr& conn, uint64_t from_seq, AttachIntent intent,
                                         const std::optional<std::string>& by) {
  auto as_viewer = [&]() -> SubscribeOutcome {
    // A full viewer table is also reported as BusyControlled, with kViewerCapReached where a
    // controller's name would stand.
    if (viewers_.size() >= kMaxViewers) return SubscribeOutcome::BusyControlled{std::string(kViewerCapReached)};
    add_viewer(conn, from_seq);
    publish_viewer_count();
    return SubscribeOutcome::Viewer{};
  };
  if (intent == AttachIntent::Viewer) return as_viewer();
  if (!controller_ || controller_->by == by) {
    attach_controller(conn, by, from_seq);
    return SubscribeOutcome::Controller{};
  }
  if (!by) return as_viewer();
  if (!controller_->by) {
    attach_controller(conn, by, from_seq);
    return SubscribeOutcome::Controller{};
  }
  // The event has to be queued before attach_controller drops the old sender. It is an attempt
  // only: a full queue loses it.
  if (intent == AttachIntent::Take) {
    (void)controller_->sender.try_send(ControllerFrame{msg::displaced_event(session_id_, *by), std::nullopt});
    attach_controller(conn, by, from_seq);
    return SubscribeOutcome::TookControl{};
  }
  return SubscribeOutcome::BusyControlled{*controller_->by};
}

void SessionState::attach_controller(const ConnWriterPtr& conn, const std::optional<std::string>& by,
                                     uint64_t from_seq) {
  controller_.reset();  // its queue closes; its forwarder writes what is queued and ends
  uint64_t my_generation = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
  // The backlog is copied and the queue installed in one call, so under the caller's lock a chunk
  // lands in one or the other, not both. With a replay limit of 3 and chunks 0 to 4 pushed, 2 to 4
  // are held: from_seq 3 yields 3 and 4, while from_seq 0 starts at 2.
  std::vector<OutputChunk> backlog;
  for (const auto& c : replay_)
    if (c.seq >= from_seq) backlog.push_back(c);
  auto [tx, rx] = make_channel<ControllerFrame>(kControllerQueueDepth);
  std::thread(controller_forwarder_loop, std::move(rx), std::move(backlog), conn, session_id_, generation_,
              delivered_seq_, my_generation)
      .detach();
  // The stall time counts from the attach until a first chunk is accepted.
  controller_ = Controller{std::move(tx), conn, by, clock_()};
  publish_driven_by();
}

void SessionState::add_viewer(const ConnWriterPtr& conn, uint64_t from_seq) {
  uint64_t id = next_viewer_id_++;
  std::vector<OutputChunk> backlog;
  for (const auto& c : replay_)
    if (c.seq >= from_seq) backlog.push_back(c);
  auto [tx, rx] = make_channel<Envelope>(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  // The size is fixed here and written first; a later resize arrives through the queue, so the
  // viewer sees sizes in order.
  std::thread(viewer_writer_loop, std::move(rx), msg::size_event(session_id_, rows_, cols_), std::move(backlog), conn,
              session_id_, evicted)
      .detach();
  viewers_.emplace(id, Viewer{std::move(tx), conn, std::move(evicted)});
}

// Viewers get no grace period, unlike the controller: the first frame a queue refuses, full or
// closed, removes the viewer.
void SessionState::offer_viewers(const Envelope& env) {
  bool evicted_any = false;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (it->second.sender.try_send(env) == SendResult::Sent) {
      ++it;
      continue;
    }
    it->second.evicted->store(true, std::memory_order_release);
    it = viewers_.erase(it);  // drops its sender: the writer drains, then says "viewer_evicted"
    evicted_any = true;
  }
  if (evicted_any) publish_viewer_count();
}

// Returns the generation of a controller that should be dropped, or nothing. The caller passes it
// to detach_if_generation.
std::optional<uint64_t> SessionState::push_output(std::span<const uint8_t> bytes) {
  uint64_t seq = next_seq_++;
  auto shared = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  replay_.push_back(OutputChunk{seq, shared});
  while (replay_.size() > replay_limit_) replay_.pop_front();

  Envelope env = msg::output_event(session_id_, seq, bytes);
  // Viewers come first because the envelope is moved into the controller's frame below.
  if (!viewers_.empty()) offer_viewers(env);

  auto now = clock_();
  uint64_t g = generation_->load(std::memory_order_acquire);
  if (!controller_) return std::nullopt;
  switch (controller_->sender.try_send(ControllerFrame{std::move(env), seq})) {
    case SendResult::Sent:
      controller_->last_ok = now;
      return std::nullopt;
    case SendResult::Closed:
      return g;
    // last_ok moves only when a chunk is accepted, and the test runs only on new output, so a
    // stuck controller stays attached while the session is silent.
    case SendResult::Full:
      // The chunk stays in the replay buffer only; a controller stuck this long is dropped.
      if (now > controller_->last_ok && now - controller_->last_ok >= kControllerStall) return g;
      return std::nullopt;
  }
  return std::nullopt;
}

// The generation is left as it is, so the forwarder still writes its backlog and queue before it
// ends.
void SessionState::detach_controller() {
  if (!controller_) return;
  controller_.reset();
  publish_driven_by();
}

void SessionState::detach_if_generation(uint64_t g) {
  if (generation_->load(std::memory_order_acquire) == g) detach_controller();
}

// Only viewers are sent the size; the stored values also serve viewers that join later.
void SessionState::resize(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (!viewers_.empty()) offer_viewers(msg::size_event(session_id_, rows, cols));
}

// One connection may hold the controller role and several viewer entries, so both are searched.
void SessionState::drop_connection(const ConnWriterPtr& conn) {
  if (is_controller(conn)) detach_controller();
  size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& v) { return v.second.conn == conn; });
  if (viewers_.size() != before) publish_viewer_count();
}

std::vector<ConnWriterPtr> SessionState::subscriber_writers() const {
  std::vector<ConnWriterPtr> out;
  out.reserve(viewers_.size() + 1);
  if (controller_) out.push_back(controller_->conn);
  for (const auto& [id, v] : viewers_) out.push_back(v.conn);
  return out;
}

bool SessionState::is_controller(const ConnWriterPtr& conn) const { return controller_ && controller_->conn == conn; }

// Nothing means either no controller or an unnamed one.
std::optional<std::string> SessionState::controller_by() const {
  return controller_ ? controller_->by : std::nullopt;
}

uint64_t SessionState::delivered_seq() const { return delivered_seq_->load(std::memory_order_acquire); }

void SessionState::publish_driven_by() const {
  session_info::publish_driven_by(endpoint_, controller_ ? controller_->by : std::nullopt);
}

void SessionState::publish_viewer_count() const { session_info::publish_viewer_count(endpoint_, viewers_.size()); }

namespace broker {

void on_pty_output(SessionState& state, std::span<const uint8_t> bytes) {
  std::optional<uint64_t> detach;
  {
    std::lock_guard lock(state.mu);
    detach = state.push_output(bytes);
  }
  // The lock was released in between, so another controller may have attached; the generation
  // check then spares it.
  if (detach) {
    std::lock_guard lock(state.mu);
    state.detach_if_generation(*detach);
  }
}

// Raises the count to seq + 1 and never lowers it: 3 with seq 7 becomes 8, 10 with seq 4 stays 10.
// A failed exchange reloads `cur`, and the loop tests again.
void advance_delivered_seq_backlog(std::atomic<uint64_t>& delivered, uint64_t seq) {
  uint64_t cur = delivered.load(std::memory_order_acquire);
  while (cur < seq + 1 &&
         !delivered.compare_exchange_weak(cur, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

// Advances only without a gap. If the count is 6, chunk 6 was dropped on a full queue and 7 is
// written, the exchange expects 7, finds 6 and leaves it, so the count keeps marking the first
// missing chunk.
void advance_delivered_seq_live(std::atomic<uint64_t>& delivered, uint64_t seq) {
  uint64_t expected = seq;
  delivered.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire);
}

}  // namespace broker
}  // namespace kov
