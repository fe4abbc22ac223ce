// The broker's terminal sessions: the sessions table, the session commands ("spawn",
// "subscribe", "unsubscribe", "input", "resize", "kill", "sessions"), the exit watcher
// and the per-connection clean-up.
//
// A session is one program on a pty (kov/term/pty.hpp) with its output reader, its input
// queue (session_input.hpp), its shared state (session.hpp) and an exit watcher thread.
// "spawn" attaches the requester as controller from seq 0 before the reader starts, so
// output may reach it before the "spawned" reply. The exit watcher ends every session:
// once the program has ended, the session leaves the table, then every subscriber gets
// one "exit". A program that ends before its session would enter the table leaves no
// session behind.
//
// Locks: the table before a session's state, never the other way; nothing is sent while
// either is held. Handlers reply themselves (connwriter::send_event) and return the "error"
// message on failure; "spawn" and "subscribe" return the session id for the connection's
// clean-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "kov/base/json.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/broker/broker.hpp"
#include "kov/broker/session.hpp"
#include "kov/broker/session_input.hpp"
#include "kov/proto/msg.hpp"
#include "kov/term/pty.hpp"
#include "kov/term/reader.hpp"

namespace kov {

// One entry of the sessions table.
struct Session {
  std::string endpoint;
  std::shared_ptr<Surface> surface;
  std::shared_ptr<InputQueue> input;
  ReaderHandle reader;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<TranslatorLink> translator;  // null without a running translation program
};

// Every live terminal session, behind one mutex.
struct SessionsTable {
  Mutex mu;
  std::map<uint64_t, Session> sessions KOV_GUARDED_BY(mu);
  // Sessions whose program ended before "spawn" entered them: they are never entered.
  std::set<uint64_t> ended_early KOV_GUARDED_BY(mu);
};

namespace broker {

Handled<uint64_t> handle_spawn(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
Handled<uint64_t> handle_subscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
// Gives the session id it was asked to drop the connection from, known or not.
Handled<uint64_t> handle_unsubscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
Handled<> handle_input(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
Handled<> handle_resize(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
Handled<> handle_kill(Broker& b, const json::Value& payload);
Handled<> handle_endpoint_input(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);

// "sessions": one SessionInfo per session of the table.
SessionsReply list_sessions(Broker& b);

// Clean-up of a connection that has ended; `session_ids` as the connection recorded them.
void drop_connection(Broker& b, std::span<const uint64_t> session_ids, const ConnWriterPtr& conn);

}  // namespace broker
}  // namespace kov
