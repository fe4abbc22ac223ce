// The broker: the service local clients in the brain role talk to.
//
// Binding opens the local socket, the effect journal and takes an optional network host.
// Serving accepts connections and gives each a thread of its own, which reads the hello,
// then command frames one after another, dispatches each by its exact `kind` to its
// handler and turns a handler's failure into one "error" event; a failing command never
// ends the connection. A frame that cannot be read ends it without a word, and the
// connection's subscriptions (sessions, network streams, presence) are then released.
//
// A broker serves until it is stopped (Broker::stop) or dropped; it stops itself: its
// listener is shut down, which ends the accept loop, and every connection's socket is shut
// down, which ends that connection's read and runs its clean-up, and the stop waits for
// the threads that ran them, within a deadline. Sessions outlive a stop: their programs
// run on (a session leaves the table only when its program ends), without the subscribers
// of the connections that were ended, until broker::end_sessions (broker_sessions.hpp)
// ends them for a process about to end.
//
// Handlers live beside this file: broker_net.hpp (the network commands) and
// broker_sessions.hpp (the terminal-session commands, the sessions table and the
// per-connection session clean-up).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kov/base/json.hpp"
#include "kov/base/result.hpp"
#include "kov/broker/effect.hpp"
#include "kov/netapi/nethost_api.hpp"
#include "kov/proto/connwriter.hpp"
#include "kov/proto/frame.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/transport.hpp"

namespace kov {

struct SessionsTable;  // kov/broker/broker_sessions.hpp

// The payload of "brain-restarted".
struct BrainRestarted {
  bool honored = false;
  static constexpr std::string_view wire_kind = "brain-restarted";
  static constexpr std::string_view json_name = "BrainRestarted";
  static constexpr auto json_fields() { return std::tuple{json::req("honored", &BrainRestarted::honored)}; }
};

namespace broker {

// What a command handler gives back: success (with a value where the connection records
// one) or the message of the "error" event.
template <class T = void>
using Handled = std::expected<T, std::string>;

// A command's payload decoded as its record; a failure is the message "bad {kind} payload:
// {the decoder's text}", the kind the record's own.
template <class T>
Handled<T> decode_command(const json::Value& payload) {
  auto r = json::decode<T>(payload);
  if (!r) return std::unexpected("bad " + std::string(T::wire_kind) + " payload: " + r.error());
  return std::move(*r);
}

// Sends `record` to the connection under its record's kind (connwriter::send_event).
template <class T>
void reply(ConnWriter& w, const T& record) {
  connwriter::send_event(w, msg::envelope(record));
}

}  // namespace broker

class Broker {
 public:
  static constexpr size_t kDefaultReplayLimit = 4096;

  // bind_with_replay_limit with a replay limit of 4096. Callers pass the journal path
  // "effects.log" inside the node's home. A failure drops everything taken, `net` too.
  static Result<std::shared_ptr<Broker>> bind(std::string_view socket_name, const std::string& journal_path,
                                              std::shared_ptr<NetHost> net);
  // Listens on the socket name, creates the empty sessions table, opens the effect journal
  // (creating its missing parent directories); the listener's or the journal's error is
  // returned.
  static Result<std::shared_ptr<Broker>> bind_with_replay_limit(std::string_view socket_name,
                                                                const std::string& journal_path,
                                                                std::shared_ptr<NetHost> net,
                                                                size_t replay_limit);

  // Runs the accept loop on the calling thread; each connection is served on a detached
  // thread of its own. Returns only when accepting fails, with that error; connections
  // already running carry on. Lets go of `self` before it returns, so that a stop that
  // waited for the loop may drop the broker at once. A broker runs one accept loop at a
  // time: a second serve, or one after end_accepting, returns at once with an error of the
  // kind Closed.
  static IoError serve(std::shared_ptr<Broker> self);
  // Runs serve() on a detached thread of its own, started through threads::try_spawn as
  // the "serving" thread. The loop counts as running from this call on, so that an
  // end_accepting that follows at once still waits for that thread. The thread's start
  // error (the broker is then not served and can be served again or dropped), or serve's
  // error for a broker that runs a loop already or has ended accepting.
  static Status serve_on_thread(std::shared_ptr<Broker> self);

  // Ends the accept loop: shuts the listener down, so that serve() returns and nothing
  // more is accepted, waits up to `deadline` until serve() has returned, then closes the
  // listener (which removes the socket file). Connections already running carry on.
  // Without a loop running the listener closes at once. Again after it returned: only
  // the wait. A loop still running at the deadline is an error of the kind TimedOut; the
  // listener is then left open.
  Status end_accepting(std::chrono::steady_clock::time_point deadline);

  // Stops the broker: end_accepting(deadline), then shuts down the socket of every
  // connection (a connection accepted meanwhile is shut down as it starts), so that each
  // connection's read ends and its clean-up runs, and waits up to `deadline` until every
  // connection thread that serve() started has ended and let go of the broker. Once it
  // has returned without error, the broker's own threads no longer hold it: the caller's
  // handle is the last one unless the caller gave copies away. At the deadline, the
  // error (end_accepting's, or "the broker at {path} is still held after its clients
  // went", of the kind TimedOut); the threads still running keep their shares of the
  // broker and end on their own. Sessions are left running (see above).
  Status stop(std::chrono::steady_clock::time_point deadline);

  // Runs one accepted connection to its end: hello (its error is returned, nothing sent),
  // commands until a frame cannot be read, then the connection's clean-up.
  static Status serve_connection(std::shared_ptr<Broker> self, LocalStream conn);

  // ---- what the handlers share
  // The network host, or null when the broker runs without network. Fixed at binding.
  NetHost* net() const { return net_.get(); }
  EffectJournal& journal() const { return *journal_; }
  // The sessions table; session threads hold it by this shared handle.
  const std::shared_ptr<SessionsTable>& sessions() const { return sessions_; }
  // "spawn" takes the next id: 1, 2, 3, ...; 0 is never a session id.
  uint64_t take_session_id() { return next_session_id_.fetch_add(1); }
  size_t replay_limit() const { return replay_limit_; }

  Broker(LocalListener listener, std::shared_ptr<SessionsTable> sessions, std::shared_ptr<EffectJournal> journal,
         std::shared_ptr<NetHost> net, size_t replay_limit);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // "brain-restart": sets the owner's restart flag when one was given (nothing in the
  // system gives one) and answers "brain-restarted" with `honored`; cannot fail.
  broker::Handled<> handle_brain_restart(const ConnWriterPtr& conn);

 private:
  struct Activity;        // broker.cpp
  class OpenConnection;   // broker.cpp
  // Takes the one accept loop for the caller; the error serve() gives when it cannot.
  Status claim_serving();
  // Runs the claimed loop, lets go of `self`, then gives the claim back.
  static IoError serve_claimed(std::shared_ptr<Broker> self);
  IoError accept_loop(const std::shared_ptr<Broker>& self);

  const std::string path_;  // the listener's socket file
  // Accepted on by the accept loop alone, without a lock; shut down (which another
  // thread's accept may meet) and closed under activity_'s lock, closed only while no
  // loop runs and after end_accepting made sure none will.
  std::optional<LocalListener> listener_;
  // Shared apart from the broker: a thread that ends lets go of the broker first, then
  // says so here, where a stop may be waiting to drop the broker.
  const std::shared_ptr<Activity> activity_;
  const std::shared_ptr<SessionsTable> sessions_;
  std::atomic<uint64_t> next_session_id_{1};
  const size_t replay_limit_;
  const std::shared_ptr<EffectJournal> journal_;
  const std::shared_ptr<NetHost> net_;
  const std::shared_ptr<std::atomic<bool>> restart_flag_;  // never filled
};

}  // namespace kov
