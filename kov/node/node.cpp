/*
 * Starts a node as a chain in which each step runs only if the one before it succeeded, and ends
 * one as a sequence that runs to its last step even when an earlier one failed. The host passes by
 * move from its binding into the broker, so start() hands its caller a single object to keep.
 */
#include "kov/node/node.hpp"

#include <utility>

#include <fmt/format.h>

#include "kov/broker/broker_sessions.hpp"
#include "kov/broker/session_info.hpp"
#include "kov/store/identity.hpp"
#include "kov/store/perch.hpp"

namespace kov::node {

Result<std::shared_ptr<QuicNetHost>> bind_host(bool publish) {
  // The config's flag is the inverse of `publish`: true here becomes a skip of false.
  return QuicNetHost::bind(NetHostConfig{Identity::generate(), RelaySetting::disabled(), BindMode::loopback(),
                                         /*skip_address_publish=*/!publish});
}

Result<ServedBroker> bind_broker(std::string_view name, const std::filesystem::path& home,
                                 std::shared_ptr<QuicNetHost> host) {
  return ServedBroker::bind(name, journal_path(home), std::move(host));
}

std::expected<ServedBroker, StartError> start(std::string_view name, const std::filesystem::path& home,
                                              bool publish) {
  if (auto checked = perch::check_home(home); !checked)
    return std::unexpected(StartError{StartError::Step::Home, std::move(checked.error())});
  auto host = bind_host(publish);
  if (!host) return std::unexpected(StartError{StartError::Step::NetHost, std::move(host.error())});
  auto served = bind_broker(name, home, std::move(*host));
  if (!served) return std::unexpected(StartError{StartError::Step::Broker, std::move(served.error())});
  // A failure to serve carries the same step as a failure to bind, so only the error itself tells
  // them apart.
  if (auto serving = served->serve(); !serving)
    return std::unexpected(StartError{StartError::Step::Broker, std::move(serving.error())});
  return std::move(*served);
}

Status end(Broker& broker) {
  // The result is held, not returned at once, so a missed deadline cannot skip the two steps
  // below.
  Status stopped = broker.stop(std::chrono::steady_clock::now() + kEndStopBound);
  broker::end_sessions(broker);
  const bool written = session_info::wait_written(kEndInfoWait);
  // When both the stop and the writers run late, only the stop's error is reported.
  if (!stopped) return stopped;
  if (!written)
    return io_error(IoKind::TimedOut,
                    fmt::format("instance info files still being written {} ms after the node's sessions ended",
                                kEndInfoWait.count()));
  return stopped;
}

}  // namespace kov::node
