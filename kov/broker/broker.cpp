#include "kov/broker/broker.hpp"

#include <list>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/text.hpp"
#include "kov/base/threads.hpp"
#include "kov/broker/broker_net.hpp"
#include "kov/broker/broker_sessions.hpp"
#include "kov/broker/conn_record.hpp"
#include "kov/proto/codec.hpp"
#include "kov/proto/msg.hpp"

namespace kov {

// ------------------------------------------------------------ binding and serving

// What the accept loop, the connection threads and a stop share.
struct Broker::Activity {
  Mutex mu;
  CondVar changed;                          // the loop or a connection thread ended
  bool stopping KOV_GUARDED_BY(mu) = false;  // end_accepting was called: nothing more is accepted
  bool serving KOV_GUARDED_BY(mu) = false;   // an accept loop runs
  size_t threads KOV_GUARDED_BY(mu) = 0;     // connection threads started and not ended
  // The send half of every connection being served, to shut its socket down on a stop.
  std::list<SendHalf> open KOV_GUARDED_BY(mu);
  bool ending KOV_GUARDED_BY(mu) = false;  // stop was called: connections are shut down
};

// A connection's socket entered in its broker's activity while the connection is served,
// so that a stop can shut it down. A connection that starts once the broker is ending is
// shut down at once.
class Broker::OpenConnection {
 public:
  OpenConnection(std::shared_ptr<Activity> a, const SendHalf& send) : a_(std::move(a)) {
    MutexLock lock(a_->mu);
    entry_ = a_->open.insert(a_->open.end(), send);
    if (a_->ending) entry_->shutdown();
  }
  ~OpenConnection() {
    std::list<SendHalf> gone;  // dropped outside the lock
    MutexLock lock(a_->mu);
    gone.splice(gone.end(), a_->open, entry_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  const std::shared_ptr<Activity> a_;
  std::list<SendHalf>::iterator entry_;
};

Broker::Broker(LocalListener listener, std::shared_ptr<SessionsTable> sessions,
               std::shared_ptr<EffectJournal> journal, std::shared_ptr<NetHost> net, size_t replay_limit)
    : path_(listener.path()),
      listener_(std::move(listener)),
      activity_(std::make_shared<Activity>()),
      sessions_(std::move(sessions)),
      replay_limit_(replay_limit),
      journal_(std::move(journal)),
      net_(std::move(net)) {}

Broker::~Broker() = default;

Result<std::shared_ptr<Broker>> Broker::bind(std::string_view socket_name, const std::string& journal_path,
                                             std::shared_ptr<NetHost> net) {
  return bind_with_replay_limit(socket_name, journal_path, std::move(net), kDefaultReplayLimit);
}

Result<std::shared_ptr<Broker>> Broker::bind_with_replay_limit(std::string_view socket_name,
                                                               const std::string& journal_path,
                                                               std::shared_ptr<NetHost> net, size_t replay_limit) {
  auto listener = transport::listen(socket_name);
  if (!listener) return std::unexpected(listener.error());
  auto sessions = std::make_shared<SessionsTable>();
  auto journal = EffectJournal::open(journal_path);
  if (!journal) return std::unexpected(journal.error());  // the listener closes here
  return std::make_shared<Broker>(std::move(*listener), std::move(sessions), std::move(*journal), std::move(net),
                                  replay_limit);
}

Status Broker::claim_serving() {
  MutexLock lock(activity_->mu);
  if (activity_->stopping || activity_->serving)
    return io_error(IoKind::Closed, fmt::format("the broker at {} takes no accept loop", path_));
  activity_->serving = true;
  return {};
}

IoError Broker::serve_claimed(std::shared_ptr<Broker> self) {
  const std::shared_ptr<Activity> a = self->activity_;
  IoError error = self->accept_loop(self);
  self.reset();  // before the loop is said to have ended: its waiter may drop the broker
  MutexLock lock(a->mu);
  a->serving = false;
  a->changed.notify_all();
  return error;
}

IoError Broker::serve(std::shared_ptr<Broker> self) {
  if (auto claimed = self->claim_serving(); !claimed) return std::move(claimed.error());
  return serve_claimed(std::move(self));
}

Status Broker::serve_on_thread(std::shared_ptr<Broker> self) {
  if (auto claimed = self->claim_serving(); !claimed) return claimed;
  const std::shared_ptr<Activity> a = self->activity_;
  auto started =
      threads::try_spawn("serving", [b = std::move(self)]() mutable { (void)serve_claimed(std::move(b)); });
  if (!started) {  // the thread's handle of the broker went with it
    MutexLock lock(a->mu);
    a->serving = false;
    a->changed.notify_all();
  }
  return started;
}

IoError Broker::accept_loop(const std::shared_ptr<Broker>& self) {
  Activity& a = *activity_;
  for (;;) {
    auto conn = listener_->accept();
    if (!conn) return conn.error();
    {
      MutexLock lock(a.mu);
      if (a.stopping) continue;  // the connection closes; the next accept fails
      ++a.threads;
    }
    // No thread for it: the connection is dropped (closed) and accepting goes on.
    auto started = threads::try_spawn("connection", [b = self, c = std::move(*conn), act = activity_]() mutable {
      (void)serve_connection(std::move(b), std::move(c));
      // The broker is let go of by now (serve_connection's handle ended with the call).
      MutexLock lock(act->mu);
      --act->threads;
      act->changed.notify_all();
    });
    if (!started) {
      MutexLock lock(a.mu);
      --a.threads;
      a.changed.notify_all();
    }
  }
}

Status Broker::end_accepting(std::chrono::steady_clock::time_point deadline) {
  std::optional<LocalListener> closed;  // dropped outside the lock
  {
    Activity& a = *activity_;
    UniqueLock lock(a.mu);
    a.stopping = true;
    if (listener_) listener_->shutdown();
    if (!a.changed.wait_until(lock, deadline, [&]() KOV_REQUIRES(a.mu) { return !a.serving; }))
      return io_error(IoKind::TimedOut, fmt::format("the accept loop of the broker at {} did not end", path_));
    closed.swap(listener_);
  }
  return {};
}

Status Broker::stop(std::chrono::steady_clock::time_point deadline) {
  Status accepting = end_accepting(deadline);
  Activity& a = *activity_;
  UniqueLock lock(a.mu);
  a.ending = true;
  for (SendHalf& s : a.open) s.shutdown();
  if (!a.changed.wait_until(lock, deadline, [&]() KOV_REQUIRES(a.mu) { return a.threads == 0; }))
    return io_error(IoKind::TimedOut, fmt::format("the broker at {} is still held after its clients went", path_));
  return accepting;
}

// ------------------------------------------------------------ the connection loop

namespace {

// What a connection remembers for its clean-up. Nothing is ever taken off.
using broker::ConnRecord;

using Handler = broker::Handled<> (*)(Broker&, const json::Value& payload, const ConnWriterPtr&, ConnRecord&);

broker::Handled<> record_session(broker::Handled<uint64_t> r, ConnRecord& rec) {
  if (!r) return std::unexpected(std::move(r.error()));
  rec.add_session(*r);
  return {};
}

// One command the connection loop knows: its kind and what carries it out.
struct CommandRow {
  std::string_view kind;
  Handler run;
};

// Compared in this order, exactly and with case.
constexpr CommandRow kDispatch[] = {
    {SpawnReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord& rec) {
       return record_session(broker::handle_spawn(b, p, c), rec);
     }},
    {SubscribeReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord& rec) {
       return record_session(broker::handle_subscribe(b, p, c), rec);
     }},
    {UnsubscribeReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord& rec) -> broker::Handled<> {
       auto r = broker::handle_unsubscribe(b, p, c);
       if (!r) return std::unexpected(std::move(r.error()));
       rec.remove_session(*r);
       return {};
     }},
    {InputReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord&) { return broker::handle_input(b, p, c); }},
    {ResizeReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord&) {
       return broker::handle_resize(b, p, c);
     }},
    {KillReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr&, ConnRecord&) { return broker::handle_kill(b, p); }},
    {kNetStatusKind,
     [](Broker& b, const json::Value&, const ConnWriterPtr& c, ConnRecord&) { return broker::handle_net_status(b, c); }},
    {NetDialReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord&) {
       return broker::handle_net_dial(b, p, c);
     }},
    {kNetDialLoopbackKind,
     [](Broker& b, const json::Value&, const ConnWriterPtr& c, ConnRecord&) {
       return broker::handle_net_dial_loopback(b, c);
     }},
    {PairJoinReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord&) {
       return broker::handle_pair_join(b, p, c);
     }},
    {NetStreamOpenReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord&) {
       return broker::handle_net_stream_open(b, p, c);
     }},
    {NetStreamSendReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord&) {
       return broker::handle_net_stream_send(b, p, c);
     }},
    {kNetStreamsKind,
     [](Broker& b, const json::Value&, const ConnWriterPtr& c, ConnRecord&) { return broker::handle_net_streams(b, c); }},
    {kSessionsKind,
     [](Broker& b, const json::Value&, const ConnWriterPtr& c, ConnRecord&) -> broker::Handled<> {
       broker::reply(*c, broker::list_sessions(b));
       return {};
     }},
    {EndpointInputReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord&) {
       return broker::handle_endpoint_input(b, p, c);
     }},
    {NetStreamSubscribeReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord& rec) -> broker::Handled<> {
       auto r = broker::handle_net_stream_subscribe(b, p, c);
       if (!r) return std::unexpected(std::move(r.error()));
       rec.add_stream(*r);
       return {};
     }},
    {NetPresenceSubscribeReq::wire_kind,
     [](Broker& b, const json::Value& p, const ConnWriterPtr& c, ConnRecord& rec) -> broker::Handled<> {
       auto r = broker::handle_net_presence_subscribe(b, p, c);
       if (r) rec.add_presence();
       return r;
     }},
    {kBrainRestartKind,
     [](Broker& b, const json::Value&, const ConnWriterPtr& c, ConnRecord&) { return b.handle_brain_restart(c); }},
};

void clean_up(Broker& b, const ConnRecord& rec, const ConnWriterPtr& conn) {
  broker::drop_connection(b, rec.sessions(), conn);
  if (NetHost* net = b.net()) {
    for (uint64_t id : rec.streams()) net->unsubscribe_streams(id, conn);
    if (rec.presence()) net->unsubscribe_presence(conn);
  }
}

}  // namespace

Status Broker::serve_connection(std::shared_ptr<Broker> self, LocalStream conn) {
  auto [recv, send] = std::move(conn).split();
  const OpenConnection open(self->activity_, send);
  auto writer = std::make_shared<ConnWriter>(std::move(send));
  if (auto hello = transport::read_hello(recv, Role::Brain); !hello) return std::unexpected(hello.error());

  ConnRecord rec;
  std::string body;  // the frame being handled; its memory is kept from frame to frame
  broker::StreamSendScratch scratch;
  for (;;) {
    if (body.capacity() > broker::StreamSendScratch::kKept) std::string().swap(body);  // after a rare large frame
    if (!codec::read_frame_body(recv, body)) break;
    // Stream data, the bulk of what a connection may carry, skips the JSON value.
    if (auto r = broker::handle_net_stream_send_body(*self, body, scratch, writer)) {
      if (!*r) connwriter::send_error(*writer, r->error());
      continue;
    }
    auto env = codec::parse_frame(body);
    if (!env) break;
    const CommandRow* command = nullptr;
    for (const CommandRow& c : kDispatch) {
      if (c.kind == env->kind) {
        command = &c;
        break;
      }
    }
    if (!command) {
      connwriter::send_error(*writer, fmt::format("unknown command kind {}", text::debug_quote(env->kind)));
      continue;
    }
    if (auto r = command->run(*self, env->payload, writer, rec); !r) connwriter::send_error(*writer, r.error());
  }
  clean_up(*self, rec, writer);
  return {};
}

broker::Handled<> Broker::handle_brain_restart(const ConnWriterPtr& conn) {
  bool honored = false;
  if (restart_flag_) {
    restart_flag_->store(true);
    honored = true;
  }
  broker::reply(*conn, BrainRestarted{honored});
  return {};
}

}  // namespace kov
