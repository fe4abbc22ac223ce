/*
 * Moves input to the console through a bounded queue drained by a detached thread, and holds it in
 * a gate while an injection runs. A caller offers bytes with route_input; what the gate kept
 * reaches the queue later through release_held_input.
 */
#include "kov/daemon/session_input.hpp"

#include <charconv>
#include <thread>

#include "kov/base/env.hpp"
#include "kov/base/text.hpp"
#include "kov/daemon/session_info.hpp"

namespace kov {
namespace {

constexpr size_t kDefaultDepth = 4096;

void input_writer_loop(Receiver<std::vector<uint8_t>> rx, InputQueue::ConsoleWrite write) {
  while (auto chunk = rx.recv()) write(*chunk);
}

}  // namespace

std::shared_ptr<InputQueue> InputQueue::start(std::shared_ptr<Surface> surface, std::string endpoint) {
  return start_with([surface = std::move(surface)](std::span<const uint8_t> bytes) { (void)surface->write_input(bytes); },
                    std::move(endpoint), broker::input_queue_depth());
}

std::shared_ptr<InputQueue> InputQueue::start_with(ConsoleWrite write, std::string endpoint, size_t depth) {
  auto [tx, rx] = make_channel<std::vector<uint8_t>>(depth);
  std::thread(input_writer_loop, std::move(rx), std::move(write)).detach();
  return std::make_shared<InputQueue>(std::move(tx), std::move(endpoint));
}

SendResult InputQueue::enqueue(std::span<const uint8_t> bytes) {
  SendResult r = sender_.try_send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (r == SendResult::Sent) {
    // exchange returns the previous value, so only a change is published: Full, Full, Sent
    // publishes true, nothing, then false. Closed leaves the flag as it was.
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

// Finding nothing held and closing the gate happen in one step under the caller's lock, so no
// bytes can slip in between and stay behind.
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
  std::lock_guard lock(link.gate->mu);
  return link.gate->gate.hold(bytes);
}

// The lock is not held while queueing. Input that arrives meanwhile is still held and taken by the
// next round, which keeps it behind the earlier bytes. A held chunk that meets a full queue is
// dropped.
void release_held_input(SharedGate& gate, InputQueue& queue) {
  for (;;) {
    std::optional<std::vector<uint8_t>> held;
    {
      std::lock_guard lock(gate.mu);
      held = gate.gate.take();
    }
    if (!held) return;
    (void)queue.enqueue(*held);
  }
}

}  // namespace broker
}  // namespace kov
