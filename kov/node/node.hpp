// A node as a process runs one: a QUIC network host on loopback addresses with a fresh
// identity, under a broker whose journal is "effects.log" in the node's home, served on a
// thread of its own (kov/broker/served_broker.hpp, which says how a served broker ends).
//
// start() does it all; bind_host() and bind_broker() are its two steps, for a caller that
// must do something of its own between the broker's binding and its serving. The host
// binds without a seed source or mesh hooks, so it admits every member connection.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kov/base/result.hpp"
#include "kov/broker/served_broker.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/store/atomic.hpp"

namespace kov::node {

// The network host: its endpoints go to the machine-local address book only when
// `publish` (so that its rendezvous service can be found); otherwise the node is reached
// only by its address. QuicNetHost::bind's error.
Result<std::shared_ptr<QuicNetHost>> bind_host(bool publish);

// A broker called `name` on the home's journal (journal_path(home)) over `host`, bound
// and not yet served.
Result<ServedBroker> bind_broker(std::string_view name, const std::filesystem::path& home,
                                 std::shared_ptr<QuicNetHost> host);

// Which step of start() failed, and its error.
struct StartError {
  enum class Step { Home, NetHost, Broker };
  Step step;
  IoError error;
  // The step as a node's messages name it: "home", "net host" or "broker".
  const char* step_name() const {
    switch (step) {
      case Step::Home:
        return "home";
      case Step::NetHost:
        return "net host";
      case Step::Broker:
        break;
    }
    return "broker";
  }
};

// perch::check_home(home) (kov/store/perch.hpp: a home that cannot be used is refused
// in one error naming it, before anything is bound; one that does not exist yet is made
// by the broker's journal), then bind_host(publish), then bind_broker(name, home, host),
// then serve(): the node's broker, served.
std::expected<ServedBroker, StartError> start(std::string_view name, const std::filesystem::path& home,
                                              bool publish);

// How long end() waits for the broker's connections to end. A connection ends as soon as
// its socket is shut down, unless a command is under way: a local one takes milliseconds,
// and a network operation, which starts no program, is cut at its own 10 s bound; past
// this the node ends its programs all the same.
inline constexpr std::chrono::seconds kEndStopBound{5};

// How long end() waits for the info writers (kov/broker/session_info.hpp) to write what
// the stop noted in the instances' info files: the ended connections' controllers and
// viewers gone. An update waits at most atomic::kLockWait for another process's lock on
// the file; an honest holder keeps it for milliseconds, and the writes then take as long.
inline constexpr std::chrono::milliseconds kEndInfoWait = atomic::kLockWait + std::chrono::seconds{1};

// Ends a node whose process is about to end, leaving nothing it started behind: stops
// its broker (Broker::stop within kEndStopBound: nothing more is accepted, every
// connection is ended, and once their threads have gone no "spawn" is under way), then
// ends every program the broker's sessions started (broker::end_sessions: within 3 s),
// then waits up to kEndInfoWait until the info writers have written what they hold
// (session_info::wait_written), so that no info file goes on naming a controller or
// counting viewers of the ended node. The broker is not dropped: its network host is
// left to the process's end. The stop's error, if it missed its deadline, else a
// TimedOut error when writers still ran at kEndInfoWait; the programs are ended either
// way.
Status end(Broker& broker);

}  // namespace kov::node
