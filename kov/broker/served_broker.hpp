// A broker bound on a journal path and served on a thread of its own: the one way a
// process (a node, a test harness, a benchmark) puts a broker to work.
//
// bind() binds the Broker (Broker::bind: the socket name, the journal path, the network
// host or none) and notes its socket file's path; serve() starts the accept loop on a
// serving thread (Broker::serve_on_thread). The served broker then ends in one of two ways:
//   - stop(): stops the broker (Broker::stop): ends the accept loop and waits for its
//     thread, closes the listener (its socket file goes), ends every connection (its
//     client sees the end of the stream) and waits until their threads have let the
//     broker go, then drops the broker, and with it its network host, on the calling
//     thread. So no host is left running while the process exits. Sessions and their
//     programs run on (see broker.hpp). Dropping a served broker that is neither stopped
//     nor kept stops it so, within kDropStopBound.
//   - keep_serving(): the broker is never dropped; it serves until the process ends. A
//     process that ends so removes the socket file itself (socket_path()), since no
//     listener is ever dropped to remove it.
// A broker bound but never served (or whose serving thread could not start) is dropped
// with the value.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kov/base/result.hpp"
#include "kov/broker/broker.hpp"

namespace kov {

// The journal of the broker of the node whose home is `home`: "<home>/effects.log".
std::string journal_path(const std::filesystem::path& home);

class ServedBroker {
 public:
  // How long dropping a served broker that is neither stopped nor kept waits for its stop
  // (stop()'s deadline, counted from the drop). A stop takes as long as the slowest
  // connection's command and clean-up, which end as soon as their sockets are shut down;
  // the bound only keeps a wedged one from holding the dropping thread for good.
  static constexpr std::chrono::seconds kDropStopBound{30};
  // How long end_accepting() waits for the accept loop to return. The loop returns as
  // soon as its listener is shut down; the bound only keeps a wedged loop from holding
  // the caller for good, and is the same as the drop's.
  static constexpr std::chrono::seconds kEndAcceptingBound = kDropStopBound;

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

  // Starts the accept loop on the serving thread; once (later calls, and calls once
  // stopped or kept, do nothing). When the system refuses the thread, its error ("could
  // not start the serving thread: ..."): the broker is then bound but not served, and
  // serve() may be called again.
  Status serve();

  // Ends the accept loop and waits for its thread (Broker::end_accepting, bounded by
  // kEndAcceptingBound); connections already running carry on. Its error: the loop did
  // not end in time.
  Status end_accepting();
  // Stops the broker (Broker::stop, up to `deadline`) and lets go of it here: its network
  // host ends on the calling thread unless the caller holds a copy of broker(). At the
  // deadline, Broker::stop's error; the broker is let go of all the same and ends with
  // the last of its threads still running.
  Status stop(std::chrono::steady_clock::time_point deadline);

  // The broker serves until the process ends, whatever becomes of this value. The broker.
  std::shared_ptr<Broker> keep_serving();

 private:
  ServedBroker(std::shared_ptr<Broker> broker, Result<std::string> socket_path);

  std::shared_ptr<Broker> broker_;
  Result<std::string> socket_path_;
  bool serving_ = false;          // serve() started the loop
  bool accepting_ended_ = false;  // end_accepting() ran, or the broker was kept
};

}  // namespace kov
