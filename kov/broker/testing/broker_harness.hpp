// A broker bound in a temporary directory and served on a thread of its own, with raw
// clients connected to it. The socket directory is moved into the temporary directory
// (XDG_RUNTIME_DIR) so that nothing is left behind.
//
// The harness stops what it started before it goes: it ends every broker's accept loop
// and waits for the thread that ran it, then stops each broker, which ends its
// connections (a client still open sees the end of the stream) and waits until their
// threads have ended, and drops the brokers, and with them their network hosts, on its
// own thread (ServedBroker::end_accepting for every broker, then ServedBroker::stop for
// each). So no host is left running while the test process exits. Sessions' programs
// run on until they end (see broker.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/tempdir.hpp"
#include "kov/broker/broker.hpp"
#include "kov/broker/served_broker.hpp"
#include "kov/proto/testing/raw_client.hpp"

namespace kov::testing {

// Makes the instance directory `dir` with an info file of a running instance whose id is
// the directory's name.
::testing::AssertionResult running_instance(const std::filesystem::path& dir);

class BrokerHarness {
 public:
  BrokerHarness();
  ~BrokerHarness();
  BrokerHarness(const BrokerHarness&) = delete;
  BrokerHarness& operator=(const BrokerHarness&) = delete;

  // Binds a broker called `name` on the journal of `home` (journal_path) and serves it.
  // A broker here lives as long as the harness and one home takes one broker, so a second
  // node needs a home of its own, and a restart of the broker is stood for by restart().
  std::shared_ptr<Broker> start(std::shared_ptr<NetHost> net, const std::string& name = "broker",
                                const std::string& home = "home");
  // Stands for a restart of the broker of home `from`: a copy of its journal becomes the
  // journal of home `to`, on which a broker called `name` is bound and served.
  std::shared_ptr<Broker> restart(std::shared_ptr<NetHost> net, const std::string& name, const std::string& from,
                                  const std::string& to);
  // A client of the broker called `name` that has sent its hello.
  std::unique_ptr<RawClient> client(const std::string& name = "broker");

  // "<dir>/<home>/effects.log".
  std::string journal_path(const std::string& home = "home") const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"broker"};
  // XDG_RUNTIME_DIR as it was before the harness pointed it into dir_, put back when the
  // harness goes: a later test's child processes would inherit a directory that is gone.
  std::optional<std::string> outer_runtime_dir_;
  std::vector<ServedBroker> served_;
};

}  // namespace kov::testing
