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

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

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
  // Every translation program the sessions started, while it runs (a program outlives
  // its session's entry until its inject thread has stopped it).
  std::vector<std::weak_ptr<Translator>> translators KOV_GUARDED_BY(mu);
  // end_sessions ran: a session that "spawn" enters from now on is killed at once.
  bool ending KOV_GUARDED_BY(mu) = false;
  // end_sessions has ended every session's process group. Until then, once `ending` is
  // set, an exit watcher leaves its ended program unreaped (for kReapHold at most), so
  // that the group's id stays the program's while end_sessions kills the group.
  bool groups_ended KOV_GUARDED_BY(mu) = false;
  CondVar groups_ended_cv;  // groups_ended was set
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

// How long a session's program has, once hung up by end_sessions, before it is killed: a
// program that takes the hang-up (a shell saving its history, an editor its buffers) ends
// well within it.
inline constexpr std::chrono::seconds kHangupGrace{2};
// How long end_sessions waits for a killed program to be gone.
inline constexpr std::chrono::seconds kKillWait{1};
// How often end_sessions looks at the programs it waits for.
inline constexpr std::chrono::milliseconds kEndPoll{20};
// How long an exit watcher keeps a program that ended while end_sessions runs unreaped
// at most: longer than end_sessions takes, so that it is reaped only once its group has
// been ended.
inline constexpr std::chrono::milliseconds kReapHold = kHangupGrace + kKillWait + std::chrono::seconds{1};

// Ends every program the broker's sessions started, for a process that is about to end:
// each session's program gets SIGHUP, its process group with it (what a terminal's
// hang-up sends), and SIGKILL after kHangupGrace if it is still there; a program that
// ends meanwhile takes its group with it (SIGKILL to the group as soon as the program is
// seen to have ended, before it is reaped), so that a member that ignores the hang-up
// ends either way. Each translation program is stopped as a fault stops it (its input
// closed, killed after Translator::kExitGrace, its group with it), all of them at once.
// Returns once every program has ended, or kKillWait after the kills at the latest:
// within kHangupGrace + kKillWait (3 s) in all. Their sessions then leave the table as
// ended sessions do, and a session entered later is killed as it enters. Call it once no
// command runs (Broker::stop), so that no "spawn" is half way.
void end_sessions(Broker& b);

}  // namespace broker
}  // namespace kov
