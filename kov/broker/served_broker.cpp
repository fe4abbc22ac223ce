#include "kov/broker/served_broker.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/proto/transport.hpp"

namespace kov {

std::string journal_path(const std::filesystem::path& home) { return (home / "effects.log").string(); }

Result<ServedBroker> ServedBroker::bind(std::string_view name, const std::string& journal_path,
                                        std::shared_ptr<NetHost> net) {
  auto b = Broker::bind(name, journal_path, std::move(net));
  if (!b) return std::unexpected(std::move(b.error()));
  return ServedBroker(std::move(*b), transport::socket_path(name, /*create=*/false));
}

ServedBroker::ServedBroker(std::shared_ptr<Broker> broker, Result<std::string> socket_path)
    : broker_(std::move(broker)), socket_path_(std::move(socket_path)) {}

ServedBroker::ServedBroker(ServedBroker&& other) noexcept
    : broker_(std::move(other.broker_)),
      socket_path_(std::move(other.socket_path_)),
      serving_(other.serving_),
      accepting_ended_(other.accepting_ended_) {}

ServedBroker::~ServedBroker() {
  if (broker_ && serving_) (void)stop(std::chrono::steady_clock::now() + kDropStopBound);
}

Status ServedBroker::serve() {
  if (!broker_ || serving_ || accepting_ended_) return {};
  if (auto started = Broker::serve_on_thread(broker_); !started) return started;
  serving_ = true;
  return {};
}

Status ServedBroker::end_accepting() {
  if (!broker_ || !serving_ || accepting_ended_) return {};
  accepting_ended_ = true;
  return broker_->end_accepting(std::chrono::steady_clock::now() + kEndAcceptingBound);
}

Status ServedBroker::stop(std::chrono::steady_clock::time_point deadline) {
  if (!broker_) return {};
  accepting_ended_ = true;
  Status stopped = broker_->stop(deadline);
  broker_.reset();  // the broker and its network host end here, once its threads let it go
  return stopped;
}

namespace {

// The brokers kept for the process's life: never destroyed, and reachable, so that a
// leak check does not count them.
struct KeptBrokers {
  Mutex mu;
  std::vector<std::shared_ptr<Broker>> kept KOV_GUARDED_BY(mu);
};

KeptBrokers& kept_brokers() {
  static auto* k = new KeptBrokers;
  return *k;
}

}  // namespace

std::shared_ptr<Broker> ServedBroker::keep_serving() {
  accepting_ended_ = true;  // nothing to end: the value no longer stops the broker
  // Left to the process whatever the caller does with the result: should the accept loop
  // end, its thread must not drop the broker and its network host under the process.
  if (broker_) {
    KeptBrokers& k = kept_brokers();
    MutexLock lk(k.mu);
    k.kept.push_back(broker_);
  }
  return std::move(broker_);
}

}  // namespace kov
