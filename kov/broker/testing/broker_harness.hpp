// A broker bound in a temporary directory and served on a thread of its own, with raw
// clients connected to it. The socket directory is moved into the temporary directory
// (XDG_RUNTIME_DIR) so that nothing is left behind.
#pragma once

#include <memory>
#include <string>

#include "kov/base/tempdir.hpp"
#include "kov/broker/broker.hpp"
#include "kov/proto/testing/raw_client.hpp"

namespace kov::testing {

class BrokerHarness {
 public:
  BrokerHarness();

  // Binds a broker called `name` on the journal "<dir>/home/effects.log" and serves it.
  // Binding again (another name, same journal) stands for a restart of the broker.
  std::shared_ptr<Broker> start(std::shared_ptr<NetHost> net, const std::string& name = "broker");
  // A client of the broker called `name` that has sent its hello.
  std::unique_ptr<RawClient> client(const std::string& name = "broker");

  std::string journal_path() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"broker"};
};

}  // namespace kov::testing
