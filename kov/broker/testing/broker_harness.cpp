/*
 * Runs real brokers inside a temporary directory for tests and reports trouble as non-fatal gtest
 * failures. A broker joins the harness's list only once it is bound and serving, and the
 * destructor stops just those on the list. A restart copies a journal into another home and then
 * takes the same path as a first start. Callers must check returned pointers for null, since the
 * test body runs on after a failure.
 */
#include "kov/broker/testing/broker_harness.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "kov/base/env.hpp"
#include "kov/store/info.hpp"

namespace kov::testing {

::testing::AssertionResult running_instance(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing directory is no error, so the error code is tested and not the returned bool.
  if (ec) return ::testing::AssertionFailure() << dir << ": " << ec.message();
  InfoJson base;
  // "/tmp/x/a1" gives "a1", but a trailing slash would give an empty id.
  base.id = dir.filename().string();
  base.state = "running";
  if (auto st = info::write_info(dir, base); !st) return ::testing::AssertionFailure() << st.error().text;
  return ::testing::AssertionSuccess();
}

BrokerHarness::BrokerHarness() {
  auto run = dir_.path() / "run";
  std::filesystem::create_directory(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  outer_runtime_dir_ = env::get("XDG_RUNTIME_DIR");
  env::set("XDG_RUNTIME_DIR", run.string());
}

BrokerHarness::~BrokerHarness() {
  for (auto& s : served_) {
    if (auto st = s.end_accepting(); !st) ADD_FAILURE() << st.error().text;
  }
  // One deadline for all brokers: if the first takes 10 s to stop, the rest have 20 s left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& s : served_) {
    if (auto st = s.stop(deadline); !st) ADD_FAILURE() << st.error().text;
  }
  if (outer_runtime_dir_) {
    env::set("XDG_RUNTIME_DIR", *outer_runtime_dir_);
  } else {
    env::unset("XDG_RUNTIME_DIR");
  }
}

std::string BrokerHarness::journal_path(const std::string& home) const {
  return kov::journal_path(dir_.path() / home);
}

std::shared_ptr<Broker> BrokerHarness::start(std::shared_ptr<NetHost> net, const std::string& name,
                                             const std::string& home) {
  auto b = ServedBroker::bind(name, journal_path(home), std::move(net));
  if (!b) {
    ADD_FAILURE() << "bind: " << b.error().text;
    return nullptr;
  }
  if (!b->socket_path()) {
    ADD_FAILURE() << "socket path: " << b->socket_path().error().text;
    return nullptr;
  }
  if (auto st = b->serve(); !st) {
    ADD_FAILURE() << "serve: " << st.error().text;
    return nullptr;
  }
  // Growing the vector may move its elements, so callers get the shared broker, not a reference
  // into it.
  served_.push_back(std::move(*b));
  return served_.back().broker();
}

std::shared_ptr<Broker> BrokerHarness::restart(std::shared_ptr<NetHost> net, const std::string& name,
                                               const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(dir_.path() / to, ec);
  // Without an overwrite option this fails when the target journal exists, so `to` must be a home
  // without one.
  if (!ec) std::filesystem::copy_file(journal_path(from), journal_path(to), ec);
  if (ec) {
    ADD_FAILURE() << "copy " << journal_path(from) << ": " << ec.message();
    return nullptr;
  }
  return start(std::move(net), name, to);
}

std::unique_ptr<RawClient> BrokerHarness::client(const std::string& name) {
  auto c = RawClient::connect(name);
  if (!c) {
    ADD_FAILURE() << "connect: " << c.error().text;
    return nullptr;
  }
  // A failed hello still returns the connected client.
  if (auto st = (*c)->hello(); !st) ADD_FAILURE() << "hello: " << st.error().text;
  return std::move(*c);
}

}  // namespace kov::testing
