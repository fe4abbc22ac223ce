// A client of the local protocol that speaks raw frames (not the brain client), for
// tests of the broker and of anything that writes to a connection's ConnWriter. A
// background thread reads every frame as it arrives, so tests can wait for the next one
// with a deadline, and tell "nothing came" from "the connection was closed".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"
#include "kov/proto/connwriter.hpp"
#include "kov/proto/frame.hpp"
#include "kov/proto/transport.hpp"

namespace kov::testing {

class RawClient {
 public:
  // Takes a connected stream and starts reading it.
  explicit RawClient(LocalStream stream);
  // Connects to the socket called `name`, retrying for up to two seconds.
  static Result<std::unique_ptr<RawClient>> connect(std::string_view name);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The hello of a brain, then commands as frames, or any bytes at all.
  Status hello();
  Status send(std::string_view kind, json::Value payload = nullptr);
  Status send_raw(std::string_view bytes);
  // Sends the command `kind` and waits up to `timeout` for the first frame of kind `reply`
  // or an "error", dropping the frames before it. A send that fails, or no such frame in
  // time, fails the test; the frame is then an envelope of kind "timeout".
  Envelope request(std::string_view kind, json::Value payload, std::string_view reply,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next frame received within the timeout; none on timeout or once the broker has
  // closed the connection and every earlier frame has been taken.
  std::optional<Envelope> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the connection is closed by the other side within the timeout and no
  // untaken frame came before the end.
  bool closed_without_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Frames received and not taken yet (does not wait).
  size_t pending() const;

  // Closes the connection (both directions).
  void close();

 private:
  void read_loop();

  RecvHalf recv_;
  SendHalf send_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> frames_;
  bool ended_ = false;
  std::thread reader_;
};

// A connection writer whose frames a RawClient reads: the two ends of a socketpair, as
// the network host's subscribers see a client connection.
struct WriterAndClient {
  std::shared_ptr<ConnWriter> writer;
  std::unique_ptr<RawClient> client;
};
WriterAndClient writer_and_client();

// The "error" event's message, or none when `env` is not an "error" event.
std::optional<std::string> error_message(const std::optional<Envelope>& env);

}  // namespace kov::testing
