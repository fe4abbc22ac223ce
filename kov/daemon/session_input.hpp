// A terminal session's input path: the bounded input queue in front of its console, the
// inject gate that holds raw input back while a translation program injects keys, and the
// session's link to that program.
//
// Queueing never waits. A chunk that finds the queue full is dropped and the instance's
// info file is marked with input backpressure until the next chunk that fits; each change
// of the flag is published once. Chunks reach the console whole and in queue order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kov/base/channel.hpp"
#include "kov/term/pty.hpp"

namespace kov {

class Translator;  // kov/daemon/translation.hpp

class InputQueue {
 public:
  // Writes one chunk to the console; failures are the writer's to ignore.
  using ConsoleWrite = std::function<void(std::span<const uint8_t>)>;

  // Reads the depth (broker::input_queue_depth) and starts the input writer thread, which
  // keeps the surface until the queue's last holder lets go and what was waiting is
  // written.
  static std::shared_ptr<InputQueue> start(std::shared_ptr<Surface> surface, std::string endpoint);
  // The same over any console writer and a given depth.
  static std::shared_ptr<InputQueue> start_with(ConsoleWrite write, std::string endpoint, size_t depth);

  // Queues the bytes as one chunk without waiting: Sent, Full (dropped; backpressure on)
  // or Closed (dropped: the writer has ended).
  SendResult enqueue(std::span<const uint8_t> bytes);

  // Writes the flag into the endpoint's instance info file (nothing for a name that names
  // no instance).
  void publish_backpressure(bool on) const;

  InputQueue(Sender<std::vector<uint8_t>> sender, std::string endpoint)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)) {}

 private:
  Sender<std::vector<uint8_t>> sender_;
  const std::string endpoint_;
  std::atomic<bool> backpressure_{false};
};

// Raw input held back during one injection, in arrival order.
class InjectGate {
 public:
  // An injection starts: input is held from now on.
  void begin();
  // Keeps the bytes when an injection is on; returns whether it kept them.
  bool hold(std::span<const uint8_t> bytes);
  // Everything held as one sequence (the gate stays active), or nothing, which closes it.
  std::optional<std::vector<uint8_t>> take();
  bool active() const { return active_; }

 private:
  std::vector<uint8_t> held_;
  bool active_ = false;
};

struct SharedGate {
  std::mutex mu;
  InjectGate gate;
};

// A session's link to its running translation program.
struct TranslatorLink {
  Sender<std::string> inject_tx;  // endpoint inputs on their way to the inject thread
  std::shared_ptr<SharedGate> gate;
  std::shared_ptr<Translator> translator;
  std::shared_ptr<std::atomic<bool>> faulted;
};

namespace broker {

// KOV_INPUT_QUEUE_DEPTH: an unsigned 64-bit decimal (an optional leading '+', nothing
// around it) greater than 0; anything else, or unset, gives 4096.
size_t input_queue_depth();

// Offers the bytes to the link's gate; true when the gate kept them.
bool route_input(std::span<const uint8_t> bytes, const TranslatorLink& link);

// Moves everything held to the queue, chunk by chunk, until the gate is empty and closed.
void release_held_input(SharedGate& gate, InputQueue& queue);

// Starts the session's translation program and its link; nothing when it does not start
// (the session then takes raw input for good).
std::shared_ptr<TranslatorLink> start_translator(const std::string& endpoint, const std::shared_ptr<InputQueue>& queue,
                                                 const std::string& program);

}  // namespace broker
}  // namespace kov
