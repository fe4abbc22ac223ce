// A broker played by hand, for tests of clients: listen, accept, read the hello, then
// write whatever frames the test wants and read the commands the client sent. Frames are
// usually queued before the client reads them, so one thread plays both sides; a
// Watchdog turns a client that waits for a frame that never comes into a failure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kov/proto/frame.hpp"
#include "kov/proto/transport.hpp"

namespace kov::testing {

// Aborts the process with a message when it is not dropped within `limit`.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit, std::string what = "test");
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ScriptedConn {
 public:
  explicit ScriptedConn(LocalStream stream) : stream_(std::move(stream)) {}
  // One frame to the client (test failure when it cannot be written).
  void send(const Envelope& env);
  // Raw bytes to the client.
  void send_bytes(std::string_view bytes);
  // The next frame the client sent, or its read error.
  Result<Envelope> command();
  // Closes the connection.
  void close() { stream_.reset(); }

 private:
  std::optional<LocalStream> stream_;
};

class ScriptedListener {
 public:
  // Listens under `name` (point XDG_RUNTIME_DIR at a temporary directory first).
  explicit ScriptedListener(std::string name);
  // Accepts the next connection and reads its hello as a broker does (test failure when
  // the hello is refused).
  ScriptedConn accept();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<LocalListener> listener_;
};

}  // namespace kov::testing
