// The seam between the broker's connection loop and the terminal-session commands.
//
// The connection loop (kov/daemon/broker.cpp) owns nothing of the sessions: it calls the
// functions below and records what they return. This file and broker_sessions.cpp belong
// to the sessions module, which fills in:
// - SessionsTable: the broker's table of live sessions behind its one mutex (lock order:
//   the table before a session's state; nothing is sent while either is held);
// - the seven handlers, called on the connection's thread with the command's payload and
//   the connection's writer. Each replies itself through broker::send_event and returns
//   the "error" message on failure; "spawn" and "subscribe" return the session id, which
//   the connection records for its clean-up (an id may be recorded more than once);
// - list_sessions, the "sessions" command, answered inline by the loop; it cannot fail;
// - drop_connection, the clean-up hook run once when a connection ends: it removes that
//   connection's controller and viewer subscriptions (compared by writer identity) from
//   every recorded session still in the table, in recording order, skipping ended ones.
// The stubs here answer every session command with an error and hold no sessions.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "kov/base/json.hpp"
#include "kov/daemon/broker.hpp"
#include "kov/daemon/msg.hpp"

namespace kov {

// Every live terminal session, behind one mutex.
struct SessionsTable {
  std::mutex mu;
};

namespace broker {

Handled<uint64_t> handle_spawn(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
Handled<uint64_t> handle_subscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
Handled<> handle_unsubscribe(Broker& b, const json::Value& payload, const ConnWriterPtr& conn);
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
