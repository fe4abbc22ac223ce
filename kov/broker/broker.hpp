// The broker: the service local clients in the brain role talk to.
//
// Binding opens the local socket, the effect journal and takes an optional network host.
// Serving accepts connections and gives each a thread of its own, which reads the hello,
// then command frames one after another, dispatches each by its exact `kind` to its
// handler and turns a handler's failure into one "error" event; a failing command never
// ends the connection. A frame that cannot be read ends it without a word, and the
// connection's subscriptions (sessions, network streams, presence) are then released.
//
// Handlers live beside this file: broker_net.hpp (the network commands) and
// broker_sessions.hpp (the terminal-session commands, the sessions table and the
// per-connection session clean-up).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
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
  // already running carry on.
  static IoError serve(std::shared_ptr<Broker> self);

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
  LocalListener listener_;
  const std::shared_ptr<SessionsTable> sessions_;
  std::atomic<uint64_t> next_session_id_{1};
  const size_t replay_limit_;
  const std::shared_ptr<EffectJournal> journal_;
  const std::shared_ptr<NetHost> net_;
  const std::shared_ptr<std::atomic<bool>> restart_flag_;  // never filled
};

}  // namespace kov
