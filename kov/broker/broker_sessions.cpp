#include "kov/broker/broker_sessions.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kov/base/base64.hpp"
#include "kov/base/diag.hpp"
#include "kov/base/threads.hpp"
#include "kov/broker/program_end.hpp"
#include "kov/broker/session_translator.hpp"
#include "kov/broker/translation.hpp"

namespace kov::broker {
namespace {

std::string no_such_session(uint64_t id) { return fmt::format("no such session {}", id); }

// Writes the exit frame to one subscriber. A connection whose writer is busy or whose
// socket is full (a client that stopped reading) gets it from a thread of its own, so that
// such a client holds up only itself, never the other subscribers' exit.
void write_exit(const ConnWriterPtr& w, const FramePtr& frame) {
  FramePtr rest;  // what the waiting write sends: the frame, or only the rest of it
  switch (w->try_write_encoded(frame)) {
    case ConnWriter::TryWrite::Written:
    case ConnWriter::TryWrite::Failed:
      return;
    case ConnWriter::TryWrite::Partial:
      break;
    case ConnWriter::TryWrite::NotNow:
      rest = frame;
      break;
  }
  auto wait_and_write = [w, rest] {
    if (rest) (void)w->write_encoded(std::span(&rest, 1));
    else (void)w->write_encoded({});
  };
  if (!threads::try_spawn("exit writer", wait_and_write)) wait_and_write();  // no thread: written here
}

// Waits until the program has ended, without reaping it.
void wait_ended(Surface& surface) {
  const std::optional<uint32_t> pid = surface.pid();
  if (!pid) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Waits for the program, takes the session out of the table (or marks it ended when
// "spawn" has not entered it yet), then tells every subscriber how it ended.
void exit_watcher(std::shared_ptr<Surface> surface, std::shared_ptr<SessionState> state,
                  std::shared_ptr<SessionsTable> table, uint64_t id) {
  // Only surface->wait() below reaps the program, and this thread's share keeps the
  // surface, so until then its pid, and its group's id with it, stays the program's. A
  // program that ends while end_sessions runs is reaped once end_sessions has ended its
  // group, so that the group it kills is never one that took the id over.
  wait_ended(*surface);
  {
    SessionsTable& t = *table;
    UniqueLock lock(t.mu);
    t.groups_ended_cv.wait_for(lock, kReapHold, [&]() KOV_REQUIRES(t.mu) { return !t.ending || t.groups_ended; });
  }
  SurfaceResult<ExitStatus> status = surface->wait();
  std::optional<Session> removed;
  {
    MutexLock lock(table->mu);
    if (auto it = table->sessions.find(id); it != table->sessions.end()) {
      removed = std::move(it->second);
      table->sessions.erase(it);
    } else {
      table->ended_early.insert(id);
    }
  }
  removed.reset();  // dropped outside the table's lock
  if (!status) return;
  std::vector<ConnWriterPtr> writers = state->subscriber_writers();
  Envelope env = msg::envelope(ExitEvent{id, static_cast<int32_t>(status->code)});
  const FramePtr exit = connwriter::frame_or_error(env);
  if (!exit) return;
  for (const auto& w : writers) write_exit(w, exit);
}

struct Found {
  std::shared_ptr<Surface> surface;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<TranslatorLink> translator;
};

std::optional<Found> find_session(Broker& b, uint64_t id) {
  MutexLock lock(b.sessions()->mu);
  auto it = b.sessions()->sessions.find(id);
  if (it == b.sessions()->sessions.end()) return std::nullopt;
  const Session& s = it->second;
  return Found{s.surface, s.input, s.state, s.translator};
}

// Raw input goes to the gate while an injection holds it, else to the queue.
SendResult deliver_input(std::span<const uint8_t> bytes, const Found& s) {
  if (s.translator && route_input(bytes, *s.translator)) return SendResult::Sent;
  return s.input->enqueue(bytes);
}

}  // namespace

Handled<uint64_t> handle_spawn(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<SpawnReq>(payload);
  if (!req) return std::unexpected(req.error());
  auto surface = pty::spawn_surface(req->program, req->args, pty::pty_size(req->rows, req->cols), req->cwd, req->env);
  if (!surface) return std::unexpected(fmt::format("spawn failed: {}", surface.error().message()));

  // From here on a failure drops what was started: the session never enters the table, its
  // threads end, and the program is killed and reaped with the last share of its surface.
  uint64_t id = b.take_session_id();
  auto spawn_failed = [](const IoError& e) { return std::unexpected(fmt::format("spawn failed: {}", e.text)); };
  std::optional<uint32_t> pid = (*surface)->pid();
  auto input = InputQueue::start(*surface, req->endpoint);
  if (!input) return spawn_failed(input.error());
  auto state = std::make_shared<SessionState>(id, b.replay_limit(), req->endpoint, req->rows, req->cols);
  if (auto st = state->attach_controller(conn, std::nullopt, 0); !st) return spawn_failed(st.error());
  // The subscribers' writers are woken once the reader has taken what the program wrote
  // (or after a bound), so that a burst of output reaches each of them in few writes.
  auto reader = reader::start(
      **surface, [state](std::span<const uint8_t> bytes) { on_pty_output(*state, bytes, Wake::Later); },
      [state] { on_pty_idle(*state); });
  if (!reader) return std::unexpected(fmt::format("drain failed: {}", reader.error().message()));

  if (auto st = threads::try_spawn("exit watcher",
                                   [surface = *surface, state, table = b.sessions(), id]() mutable {
                                     exit_watcher(std::move(surface), std::move(state), std::move(table), id);
                                   });
      !st) {
    // The reader runs already: the requester hears nothing more of the session, and the
    // reader ends with the program's output.
    state->detach_controller();
    reader->stop->store(true, std::memory_order_relaxed);
    return spawn_failed(st.error());
  }
  std::shared_ptr<TranslatorLink> link;
  if (req->translation_binary) link = start_translator(req->endpoint, *input, *req->translation_binary);

  bool ending = false;
  {
    auto& table = *b.sessions();
    MutexLock lock(table.mu);
    if (link) {
      std::erase_if(table.translators, [](const std::weak_ptr<Translator>& t) { return t.expired(); });
      table.translators.push_back(link->translator);
    }
    if (table.ended_early.erase(id) == 0) {
      table.sessions.emplace(id, Session{req->endpoint, *surface, *input, *reader, state, std::move(link)});
    }
    ending = table.ending;
  }
  // Too late for end_sessions to have seen it: it ends as a killed session does.
  if (ending) (*surface)->signal_group(SIGKILL);
  reply(*conn, Spawned{id, pid});
  return id;
}

Handled<uint64_t> handle_subscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<SubscribeReq>(payload);
  if (!req) return std::unexpected(req.error());
  auto s = find_session(b, req->session_id);
  if (!s) return std::unexpected(no_such_session(req->session_id));
  Result<SubscribeOutcome> outcome = s->state->subscribe(conn, req->from_seq, req->intent, req->by);
  if (!outcome) return std::unexpected(fmt::format("subscribe failed: {}", outcome.error().text));
  connwriter::send_event(*conn, msg::subscribed_reply(req->session_id, std::move(*outcome)));
  return req->session_id;
}

Handled<uint64_t> handle_unsubscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<UnsubscribeReq>(payload);
  if (!req) return std::unexpected(req.error());
  std::shared_ptr<SessionState> state;
  {
    MutexLock lock(b.sessions()->mu);
    auto it = b.sessions()->sessions.find(req->session_id);
    if (it == b.sessions()->sessions.end()) {
      diag::linef("DBG unsubscribe: no session {}", req->session_id);
      return req->session_id;
    }
    state = it->second.state;
  }
  state->drop_connection(conn);
  return req->session_id;
}

Handled<> handle_input(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<InputReq>(payload);
  if (!req) return std::unexpected(req.error());
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error()));
  auto s = find_session(b, req->session_id);
  if (!s) return std::unexpected(no_such_session(req->session_id));

  if (s->translator && !s->translator->faulted->load(std::memory_order_relaxed))
    (void)s->translator->translator->send(translation::input_line(), inject_commit_deadline());

  if (!req->op_id) {
    (void)deliver_input(*bytes, *s);
    return {};
  }
  // A chunk that a full queue dropped was not applied: the operation fails and may be
  // retried under the same id.
  auto outcome = b.journal().run(req->session_id, *req->op_id, EffectKind::Pty, [&]() -> Status {
    if (deliver_input(*bytes, *s) == SendResult::Full) return io_error(IoKind::Other, "input queue full");
    return {};
  });
  if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", outcome.error().message()));
  if (req->ack)
    connwriter::send_event(*conn, msg::applied_event(req->session_id, *req->op_id, *outcome == EffectOutcome::Applied));
  return {};
}

Handled<> handle_resize(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<ResizeReq>(payload);
  if (!req) return std::unexpected(req.error());
  auto s = find_session(b, req->session_id);
  if (!s) return std::unexpected(no_such_session(req->session_id));
  if (!s->state->is_controller(conn))
    return std::unexpected(std::string("resize is controller-exclusive: only the interactive controller may resize"));
  if (auto r = s->surface->resize(pty::pty_size(req->rows, req->cols)); !r)
    return std::unexpected(fmt::format("resize failed: {}", r.error().message()));
  s->state->resize(req->rows, req->cols);
  return {};
}

Handled<> handle_kill(Broker& b, const json::Value& payload) {
  auto req = decode_command<KillReq>(payload);
  if (!req) return std::unexpected(req.error());
  MutexLock lock(b.sessions()->mu);
  auto it = b.sessions()->sessions.find(req->session_id);
  if (it == b.sessions()->sessions.end()) return std::unexpected(no_such_session(req->session_id));
  it->second.surface->kill();
  return {};
}

Handled<> handle_endpoint_input(Broker& b, const json::Value& payload, const ConnWriterPtr& conn) {
  auto req = decode_command<EndpointInputReq>(payload);
  if (!req) return std::unexpected(req.error());
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad endpoint-input base64: {}", bytes.error()));
  std::optional<Found> s;
  {
    MutexLock lock(b.sessions()->mu);
    for (const auto& [id, session] : b.sessions()->sessions) {
      if (session.endpoint != req->endpoint) continue;
      s = Found{nullptr, session.input, nullptr, session.translator};
      break;
    }
  }
  if (!s) {
    connwriter::send_event(*conn, msg::endpoint_injected_event(req->endpoint, false));
    return {};
  }
  std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (s->translator && !s->translator->faulted->load(std::memory_order_relaxed) &&
      s->translator->inject_tx.try_send(translation::lossy_utf8(raw)) == SendResult::Sent) {
    diag::linef("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary)", req->endpoint, bytes->size());
  } else {
    diag::linef("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)", req->endpoint,
                bytes->size());
    (void)s->input->enqueue(*bytes);
  }
  connwriter::send_event(*conn, msg::endpoint_injected_event(req->endpoint, true));
  return {};
}

SessionsReply list_sessions(Broker& b) {
  std::vector<std::tuple<uint64_t, std::string, std::shared_ptr<SessionState>>> copies;
  {
    MutexLock lock(b.sessions()->mu);
    for (const auto& [id, s] : b.sessions()->sessions) copies.emplace_back(id, s.endpoint, s.state);
  }
  SessionsReply reply;
  for (auto& [id, endpoint, state] : copies) {
    reply.sessions.push_back(SessionInfo{id, std::move(endpoint), state->delivered_seq(), state->controller_by()});
  }
  return reply;
}

void end_sessions(Broker& b) {
  std::vector<std::shared_ptr<Surface>> surfaces;
  std::vector<std::shared_ptr<Translator>> translators;
  SessionsTable& table = *b.sessions();
  {
    MutexLock lock(table.mu);
    table.ending = true;
    for (const auto& [id, s] : table.sessions) surfaces.push_back(s.surface);
    for (const auto& t : table.translators)
      if (auto live = t.lock()) translators.push_back(std::move(live));
  }
  const auto hung_up = std::chrono::steady_clock::now();
  for (const auto& s : surfaces) s->signal_group(SIGHUP);
  Translator::shutdown_all(translators);  // within the programs' grace
  translators.clear();
  std::vector<program_end::Program> programs;
  programs.reserve(surfaces.size());
  for (const auto& s : surfaces) {
    programs.push_back(program_end::Program{
        // Its exit watcher leaves an ended program unreaped until groups_ended, so the
        // group is still the program's: what is left in it (a member that ignores the
        // hang-up) goes too.
        [s] {
          if (!s->has_ended()) return false;
          s->signal_group(SIGKILL);
          return true;
        },
        [s] { s->signal_group(SIGKILL); },
    });
  }
  program_end::end_all(std::move(programs), hung_up + kHangupGrace, kKillWait, kEndPoll);
  {
    MutexLock lock(table.mu);
    table.groups_ended = true;
  }
  table.groups_ended_cv.notify_all();
}

void drop_connection(Broker& b, std::span<const uint64_t> session_ids, const ConnWriterPtr& conn) {
  MutexLock lock(b.sessions()->mu);
  for (uint64_t id : session_ids) {
    auto it = b.sessions()->sessions.find(id);
    if (it == b.sessions()->sessions.end()) continue;
    it->second.state->drop_connection(conn);
  }
}

}  // namespace kov::broker
