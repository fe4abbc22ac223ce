/*
 * Carries input chunks to a console, written either by the thread that offers them or by a writer
 * thread. Whoever sets busy under the mutex owns the console, lets go of the mutex for the write
 * and clears busy afterwards. offer() tries the console first and leaves what it could not write
 * at the front of the list; the writer thread drains that list and ends once the queue is
 * destroyed. During an injection route_input() puts bytes into the gate instead, and
 * release_held_input() later moves them to the queue.
 */
#include "kov/broker/session_input.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>

#include "kov/base/env.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/threads.hpp"
#include "kov/base/text.hpp"
#include "kov/broker/session_info.hpp"

namespace kov {
namespace {

constexpr size_t kDefaultDepth = 4096;

// A console's input: a chunk begun without waiting keeps the input held until the writer
// thread has written its rest.
class InputConsole final : public InputQueue::Console {
 public:
  InputConsole(std::shared_ptr<ConsoleInput> input, std::shared_ptr<const void> keep)
      : input_(std::move(input)), keep_(std::move(keep)) {}
  void write(std::span<const uint8_t> bytes) override {
    // A hold left by begin() means these bytes are the rest of its chunk, so they go out under
    // that same lock. Moving it into a local ends the hold when this call returns; calling lock()
    // here would wait on a lock this object already has.
    if (held_) {
      ConsoleInput::Locked locked = std::move(*held_);
      held_.reset();
      (void)locked.write_all(bytes);
      return;
    }
    (void)input_->lock().write_all(bytes);
  }
  size_t begin(std::span<const uint8_t> bytes) override {
    auto locked = input_->try_lock();
    if (!locked) return 0;
    auto n = locked->write_some(bytes);
    if (!n) return bytes.size();  // a failed write is ignored, as the writer thread does
    if (*n > 0 && *n < bytes.size()) held_.emplace(std::move(*locked));
    return *n;
  }

 private:
  std::shared_ptr<ConsoleInput> input_;
  std::shared_ptr<const void> keep_;  // what must live while the input is written (the surface)
  std::optional<ConsoleInput::Locked> held_;
};

// A console writer that never takes a chunk without its writer thread.
class WriterOnlyConsole final : public InputQueue::Console {
 public:
  explicit WriterOnlyConsole(InputQueue::ConsoleWrite write) : write_(std::move(write)) {}
  void write(std::span<const uint8_t> bytes) override { write_(bytes); }
  size_t begin(std::span<const uint8_t>) override { return 0; }

 private:
  InputQueue::ConsoleWrite write_;
};

}  // namespace

struct InputQueue::Shared {
  explicit Shared(std::unique_ptr<Console> c, size_t d) : console(std::move(c)), depth(d) {}
  const std::unique_ptr<Console> console;  // used by whoever set `busy`
  const size_t depth;
  Mutex mu;
  CondVar cv;
  std::deque<std::vector<uint8_t>> waiting KOV_GUARDED_BY(mu);
  bool busy KOV_GUARDED_BY(mu) = false;    // a chunk is being written to the console
  bool closed KOV_GUARDED_BY(mu) = false;  // the queue's last holder has let go
};

namespace {

// Writes the waiting chunks in order, one at a time; ends once the queue is closed and
// nothing waits.
void input_writer_loop(std::shared_ptr<InputQueue::Shared> s) {
  UniqueLock l(s->mu);
  for (;;) {
    // Waiting for busy to clear keeps this thread off the console while offer() runs begin(). The
    // second half lets a closed queue end the loop, but only with nothing left to write.
    s->cv.wait(l, [&]() KOV_REQUIRES(s->mu) { return (!s->waiting.empty() && !s->busy) || (s->closed && s->waiting.empty() && !s->busy); });
    if (s->waiting.empty()) return;
    std::vector<uint8_t> chunk = std::move(s->waiting.front());
    s->waiting.pop_front();
    s->busy = true;
    l.unlock();
    s->console->write(chunk);
    chunk = {};
    l.lock();
    s->busy = false;
  }
}

}  // namespace

InputQueue::InputQueue(std::shared_ptr<Shared> shared, std::string endpoint)
    : shared_(std::move(shared)), endpoint_(std::move(endpoint)) {}

// Does not join: the writer thread shares ownership of Shared, so it can finish the waiting chunks
// after the queue is gone.
InputQueue::~InputQueue() {
  {
    MutexLock l(shared_->mu);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
}

Result<std::shared_ptr<InputQueue>> InputQueue::start(std::shared_ptr<Surface> surface, std::string endpoint) {
  auto input = surface->writer();
  return start_on_input(std::move(input), std::move(surface), std::move(endpoint), broker::input_queue_depth());
}

Result<std::shared_ptr<InputQueue>> InputQueue::start_on_input(std::shared_ptr<ConsoleInput> input,
                                                               std::shared_ptr<const void> keep, std::string endpoint,
                                                               size_t depth) {
  return start_on(std::make_unique<InputConsole>(std::move(input), std::move(keep)), std::move(endpoint), depth);
}

Result<std::shared_ptr<InputQueue>> InputQueue::start_on(std::unique_ptr<Console> console, std::string endpoint,
                                                         size_t depth) {
  auto shared = std::make_shared<Shared>(std::move(console), depth);
  if (auto st = threads::try_spawn("input writer", [shared] { input_writer_loop(shared); }); !st)
    return std::unexpected(std::move(st.error()));
  return std::make_shared<InputQueue>(std::move(shared), std::move(endpoint));
}

Result<std::shared_ptr<InputQueue>> InputQueue::start_with_for_testing(ConsoleWrite write, std::string endpoint, size_t depth) {
  return start_on(std::make_unique<WriterOnlyConsole>(std::move(write)), std::move(endpoint), depth);
}

SendResult InputQueue::offer(std::span<const uint8_t> bytes) {
  Shared& s = *shared_;
  UniqueLock l(s.mu);
  if (s.closed) return SendResult::Closed;
  if (s.busy || !s.waiting.empty()) {
    // The chunk being written is not in the list, so depth 2 allows one in progress and two
    // waiting; a fourth is Full.
    if (s.waiting.size() >= s.depth) return SendResult::Full;
    s.waiting.emplace_back(bytes.begin(), bytes.end());
    l.unlock();
    s.cv.notify_all();
    return SendResult::Sent;
  }
  // Nothing waits and nothing is being written: this chunk goes first, from here.
  s.busy = true;
  l.unlock();
  const size_t took = s.console->begin(bytes);
  l.lock();
  s.busy = false;
  // The rest goes to the front because other threads may have queued chunks while the mutex was
  // free: 20000 bytes with 4096 taken leave 15904 there. No depth check applies, so the list can
  // reach depth + 1. An empty chunk also takes 0 and is passed to the writer thread.
  if (took < bytes.size() || took == 0) s.waiting.emplace_front(bytes.begin() + static_cast<ptrdiff_t>(took), bytes.end());
  // Also true for chunks others queued during begin(): their notify found busy set, so the writer
  // thread went on waiting.
  bool wake = !s.waiting.empty();
  l.unlock();
  if (wake) s.cv.notify_all();
  return SendResult::Sent;
}

SendResult InputQueue::enqueue(std::span<const uint8_t> bytes) {
  SendResult r = offer(bytes);
  if (r == SendResult::Sent) {
    // exchange() lets just one of several callers see the flag change, so Full, Full, Sent
    // publishes true once and then false once. Closed leaves the flag alone.
    if (backpressure_.exchange(false)) publish_backpressure(false);
  } else if (r == SendResult::Full) {
    if (!backpressure_.exchange(true)) publish_backpressure(true);
  }
  return r;
}

void InputQueue::publish_backpressure(bool on) const { session_info::publish_input_backpressure(endpoint_, on); }

void InjectGate::begin() {
  active_ = true;
  held_.clear();
}

bool InjectGate::hold(std::span<const uint8_t> bytes) {
  if (!active_) return false;
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  return true;
}

// Only a call that finds nothing held closes the gate. Bytes arriving while the caller queues one
// batch are therefore still held and come out in the next call, behind that batch.
std::optional<std::vector<uint8_t>> InjectGate::take() {
  if (held_.empty()) {
    active_ = false;
    return std::nullopt;
  }
  return std::exchange(held_, {});
}

namespace broker {

size_t input_queue_depth() {
  std::optional<std::string> v = env::get("KOV_INPUT_QUEUE_DEPTH");
  if (!v || !text::is_utf8(*v)) return kDefaultDepth;
  auto n = text::parse_u64(*v);
  if (!n || *n == 0) return kDefaultDepth;
  return static_cast<size_t>(*n);
}

bool route_input(std::span<const uint8_t> bytes, const TranslatorLink& link) {
  MutexLock lock(link.gate->mu);
  return link.gate->gate.hold(bytes);
}

void release_held_input(SharedGate& gate, InputQueue& queue) {
  for (;;) {
    std::optional<std::vector<uint8_t>> held;
    {
      // Held for take() only, so route_input() callers do not wait while the batch is queued.
      MutexLock lock(gate.mu);
      held = gate.gate.take();
    }
    if (!held) return;
    (void)queue.enqueue(*held);
  }
}

}  // namespace broker
}  // namespace kov
