// A terminal session's input path: the bounded input queue in front of its console, the
// inject gate that holds raw input back while a translation program injects keys, and the
// session's link to that program (started by session_translator.hpp).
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
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/term/pty.hpp"

namespace kov {

class Translator;  // kov/broker/translation.hpp
struct KeyCmd;     // kov/broker/translation.hpp

class InputQueue {
 public:
  // Writes one chunk to the console; failures are the writer's to ignore.
  using ConsoleWrite = std::function<void(std::span<const uint8_t>)>;

  // Where a queue's chunks go. Only one call runs at a time.
  class Console {
   public:
    virtual ~Console() = default;
    // Writes all of the chunk, waiting for room. After begin() wrote part of a chunk,
    // the next call is its rest.
    virtual void write(std::span<const uint8_t> bytes) = 0;
    // Starts a chunk without waiting: the count the console took now (0 when someone else
    // holds the console or it has no room). When that is only part of the chunk, the
    // console stays held for its rest, so nothing else comes in between.
    virtual size_t begin(std::span<const uint8_t> bytes) = 0;
  };

  // Reads the depth (broker::input_queue_depth) and starts the input writer thread ("input
  // writer"), which keeps the surface until the queue's last holder lets go and what was
  // waiting is written. Fails when the thread cannot be started; the console (and with it
  // the surface's share) is then released.
  static Result<std::shared_ptr<InputQueue>> start(std::shared_ptr<Surface> surface, std::string endpoint);
  // Over a console's input and a given depth; `keep` is held as long as the writer thread
  // runs (start passes the surface).
  static Result<std::shared_ptr<InputQueue>> start_on_input(std::shared_ptr<ConsoleInput> input,
                                                            std::shared_ptr<const void> keep, std::string endpoint,
                                                            size_t depth);
  // The same over any console and a given depth.
  static Result<std::shared_ptr<InputQueue>> start_on(std::unique_ptr<Console> console, std::string endpoint,
                                                      size_t depth);
  // Over a console writer that is only ever called by the writer thread.
  static Result<std::shared_ptr<InputQueue>> start_with_for_testing(ConsoleWrite write, std::string endpoint, size_t depth);

  // Queues the bytes as one chunk without waiting: Sent, Full (dropped; backpressure on)
  // or Closed (dropped: the writer has ended). A chunk that finds nothing waiting and no
  // write under way goes to the console at once from the calling thread, as far as the
  // console takes it without waiting; the writer thread writes the rest before anything
  // queued after it.
  SendResult enqueue(std::span<const uint8_t> bytes);

  // Writes the flag into the endpoint's instance info file (nothing for a name that names
  // no instance).
  void publish_backpressure(bool on) const;

  struct Shared;  // what the queue shares with its writer thread
  InputQueue(std::shared_ptr<Shared> shared, std::string endpoint);
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

 private:
  SendResult offer(std::span<const uint8_t> bytes);

  const std::shared_ptr<Shared> shared_;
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
  Mutex mu;
  InjectGate gate KOV_GUARDED_BY(mu);
};

// A session's link to its running translation program.
struct TranslatorLink {
  Sender<std::string> inject_tx;  // endpoint inputs on their way to the inject thread
  std::shared_ptr<SharedGate> gate;
  std::shared_ptr<Translator> translator;
  std::shared_ptr<std::atomic<bool>> faulted;
  // The program's commands waiting for the inject thread (at most
  // translation::kMaxWaitingCommands, holding at most translation::kMaxWaitingCommandBytes);
  // for looking at only.
  std::shared_ptr<const Channel<KeyCmd>> commands;
};

namespace broker {

// KOV_INPUT_QUEUE_DEPTH: an unsigned 64-bit decimal (an optional leading '+', nothing
// around it) greater than 0; anything else, or unset, gives 4096.
size_t input_queue_depth();

// Offers the bytes to the link's gate; true when the gate kept them.
bool route_input(std::span<const uint8_t> bytes, const TranslatorLink& link);

// Moves everything held to the queue, chunk by chunk, until the gate is empty and closed.
void release_held_input(SharedGate& gate, InputQueue& queue);

}  // namespace broker
}  // namespace kov
