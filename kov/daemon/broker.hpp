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
#include "kov/daemon/effect.hpp"
#include "kov/daemon/frame.hpp"
#include "kov/daemon/nethost_api.hpp"
#include "kov/daemon/transport.hpp"

namespace kov {

struct SessionsTable;  // kov/daemon/broker_sessions.hpp

// One frame already encoded: the body's 4-byte big-endian length, then the body. Shared,
// so that one encoding serves every connection it is written to.
using FramePtr = std::shared_ptr<const std::string>;

// The send half of one client connection behind a mutex, shared by every party that
// sends to that connection. Each write holds the lock for exactly one whole frame, so
// frames of different senders never interleave and one sender's frames keep their order.
// After a failed or partial write the writer is broken: every later frame is dropped, so
// a client never receives half a frame followed by another. The connection's socket
// closes when the last holder of the writer and the connection's own thread let go.
//
// A frame may also be offered without waiting (try_write_encoded). When the socket takes
// only part of it, the writer keeps the rest and every later write sends that rest first,
// so the frame still reaches the client whole and ahead of everything after it.
class ConnWriter {
 public:
  explicit ConnWriter(SendHalf half) : half_(std::move(half)) {}
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Writes one frame. Fails with the stream's error (and breaks the writer) when the
  // write fails, with IoKind::Closed when the writer is already broken, and with the
  // codec's invalid-data error, nothing written, when the envelope cannot be framed.
  // The frame goes out in one write.
  Status write_frame(const Envelope& env);

  // Writes frames encoded beforehand (see broker::encode_frame) back to back, holding the
  // lock once for all of them, in as few system calls as the socket allows. Each frame
  // must be one whole frame. Fails as write_frame does; after a failure none, some or all
  // of the frames may have gone out, and the writer is broken.
  // An empty list writes nothing but the rest of a frame that try_write_encoded began.
  Status write_encoded(std::span<const FramePtr> frames);

  // Offers one encoded frame without ever waiting: not for the lock, not for room.
  //  Written  the whole frame went out;
  //  Partial  part of it went out and the writer keeps the rest: the caller must see to a
  //           later write (write_encoded of an empty list will do) that sends it;
  //  NotNow   nothing was written: the lock was held, an earlier frame's rest is still
  //           waiting, or the socket is full;
  //  Failed   the writer is broken (now or before); nothing more goes out.
  enum class TryWrite { Written, Partial, NotNow, Failed };
  TryWrite try_write_encoded(const FramePtr& frame);

  bool broken() const;

 private:
  // Sends the rest of a frame try_write_encoded began, then the frames; mu_ is held.
  Status write_locked(std::span<const FramePtr> frames);

  mutable std::mutex mu_;
  SendHalf half_;
  bool broken_ = false;
  FramePtr rest_;        // a frame only partly sent, or null
  size_t rest_off_ = 0;  // how much of rest_ is out
};

// The payload of "brain-restarted".
struct BrainRestarted {
  bool honored = false;
  static constexpr std::string_view json_name = "BrainRestarted";
  static constexpr auto json_fields() { return std::tuple{json::req("honored", &BrainRestarted::honored)}; }
};

namespace broker {

// What a command handler gives back: success (with a value where the connection records
// one) or the message of the "error" event.
template <class T = void>
using Handled = std::expected<T, std::string>;

// The frame write_frame would write, as bytes; the codec's invalid-data error when the
// envelope cannot be framed.
Result<FramePtr> encode_frame(const Envelope& env);

// The frame of an event whose payload is {"<id_key>":id,"seq":seq,"data_b64":"…"} (the
// "output" and "net-stream-data" events): the same bytes encode_frame writes for its
// envelope, built without a JSON value, for the events that carry bulk data.
FramePtr data_event_frame(std::string_view kind, std::string_view id_key, uint64_t id, uint64_t seq,
                          std::span<const uint8_t> bytes);

// Writes the envelope as one frame; every failure is ignored (the frame is lost).
void send_event(ConnWriter& w, const Envelope& env);
// Sends an "error" event whose ErrorEvent carries `message`.
void send_error(ConnWriter& w, std::string_view message);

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
