// Stand-ins until the sessions module is built: no sessions, every command refused.
#include "kov/daemon/broker_sessions.hpp"

namespace kov::broker {
namespace {
// Each command handler below fails with this one text, without looking at its payload or writing
// to the connection; the connection loop turns it into an "error" event and keeps the connection
// open.
constexpr std::string_view kNoSessions = "terminal sessions are not available in this broker";
}

// Fails before take_session_id is called, so a refused spawn uses up no id and gives the
// connection none to record.
Handled<uint64_t> handle_spawn(Broker&, const json::Value&, const ConnWriterPtr&) {
  return std::unexpected(std::string(kNoSessions));
}
Handled<uint64_t> handle_subscribe(Broker&, const json::Value&, const ConnWriterPtr&) {
  return std::unexpected(std::string(kNoSessions));
}
Handled<> handle_unsubscribe(Broker&, const json::Value&, const ConnWriterPtr&) {
  return std::unexpected(std::string(kNoSessions));
}
Handled<> handle_input(Broker&, const json::Value&, const ConnWriterPtr&) {
  return std::unexpected(std::string(kNoSessions));
}
Handled<> handle_resize(Broker&, const json::Value&, const ConnWriterPtr&) {
  return std::unexpected(std::string(kNoSessions));
}
Handled<> handle_kill(Broker&, const json::Value&) { return std::unexpected(std::string(kNoSessions)); }
Handled<> handle_endpoint_input(Broker&, const json::Value&, const ConnWriterPtr&) {
  return std::unexpected(std::string(kNoSessions));
}

// Locks the table's non-recursive mutex, so the caller must not already hold it; the reply is
// value-initialized, with nothing read from the table.
SessionsReply list_sessions(Broker& b) {
  std::lock_guard lock(b.sessions()->mu);
  return {};
}

// The recorded ids go unread, since the table has no entries to remove; the same locking rule as
// in list_sessions applies.
void drop_connection(Broker& b, std::span<const uint64_t>, const ConnWriterPtr&) {
  std::lock_guard lock(b.sessions()->mu);
}

}  // namespace kov::broker
