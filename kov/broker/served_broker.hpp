// A broker bound on a journal path and served on a thread of its own: the one way a
// process (a node, a test harness, a benchmark) puts a broker to work.
//
// bind() binds the Broker (Broker::bind: the socket name, the journal path, the network
// host or none) and notes its socket file's path; serve() starts the accept loop on a
// serving thread (std::thread). The served broker then ends in one of two ways:
//   - stop(): ends the accept loop (shuts the listening socket down, which closes
//     nothing, so every accept fails and Broker::serve returns), joins the serving thread,
//     waits until the broker's connections have ended (their clients must be closed by
//     then) and drops the broker, and with it its network host, on the calling thread. So
//     no host is left running while the process exits. Dropping a served broker that is
//     neither stopped nor kept stops it so, with a bound of 30 s.
//   - keep_serving(): the serving thread is detached and the broker is never dropped; it
//     serves until the process ends. A process that ends so removes the socket file
//     itself (socket_path()), since no listener is ever dropped to remove it.
// A broker bound but never served is dropped with the value.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kov/base/result.hpp"
#include "kov/broker/broker.hpp"

namespace kov {

// The journal of the broker of the node whose home is `home`: "<home>/effects.log".
std::string journal_path(const std::filesystem::path& home);

class ServedBroker {
 public:
  // Binds a broker called `name` on the journal at `journal_path` over `net` (null: the
  // broker runs without network). Broker::bind's error, as it is.
  static Result<ServedBroker> bind(std::string_view name, const std::string& journal_path,
                                   std::shared_ptr<NetHost> net);

  ServedBroker(ServedBroker&& other) noexcept;
  ServedBroker& operator=(ServedBroker&&) = delete;
  ServedBroker(const ServedBroker&) = delete;
  ServedBroker& operator=(const ServedBroker&) = delete;
  ~ServedBroker();

  // The broker; null once stopped or kept.
  const std::shared_ptr<Broker>& broker() const { return broker_; }
  // The path of the broker's socket file (transport::socket_path of its name, noted when
  // it was bound), or why it has none.
  const Result<std::string>& socket_path() const { return socket_path_; }

  // Starts the accept loop on the serving thread; once.
  void serve();

  // Ends the accept loop and joins the serving thread. An error when the broker's
  // listener is not found: the thread is then left running (detached).
  Status end_accepting();
  // end_accepting() unless done, then waits up to `deadline` until the broker's
  // connections have let it go and drops it here. An error when the listener was not
  // found (end_accepting's) or the broker is still held at the deadline: it is then left
  // to the process, never dropped on another thread.
  Status stop(std::chrono::steady_clock::time_point deadline);

  // Detaches the serving thread; the broker serves until the process ends. The broker.
  std::shared_ptr<Broker> keep_serving();

 private:
  ServedBroker(std::shared_ptr<Broker> broker, Result<std::string> socket_path);
  std::string path_text() const;

  std::shared_ptr<Broker> broker_;
  Result<std::string> socket_path_;
  std::thread serving_;
  bool accepting_ended_ = false;
};

}  // namespace kov
