/*
 * Lets a test act as the broker: ScriptedListener accepts a client and consumes its hello, and the
 * ScriptedConn it returns then exchanges frames on the calling thread. Those calls can block, so a
 * Watchdog on a thread of its own bounds the wait.
 */
#include "kov/proto/testing/scripted.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kov/proto/codec.hpp"

namespace kov::testing {

struct Watchdog::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what) : state_(std::make_shared<State>()) {
  // The thread is detached and may outlive the Watchdog, so it holds its own reference to the
  // state.
  std::thread([state = state_, limit, what = std::move(what)] {
    std::unique_lock lock(state->mu);
    // The predicate also covers a Watchdog dropped before this wait begins, when the notification
    // has already gone by.
    if (state->cv.wait_for(lock, limit, [&] { return state->done; })) return;
    std::fprintf(stderr, "watchdog: %s still running after %lld ms\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::abort();
  }).detach();
}

Watchdog::~Watchdog() {
  std::lock_guard lock(state_->mu);
  state_->done = true;
  state_->cv.notify_all();
}

void ScriptedConn::send(const Envelope& env) {
  ASSERT_TRUE(stream_.has_value());
  auto s = codec::write_frame(*stream_, env);
  ASSERT_TRUE(s.has_value()) << s.error().text;
}

void ScriptedConn::send_bytes(std::string_view bytes) {
  ASSERT_TRUE(stream_.has_value());
  auto s = stream_->write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(s.has_value()) << s.error().text;
}

Result<Envelope> ScriptedConn::command() {
  if (!stream_) return io_error(IoKind::Closed, "scripted connection closed");
  return codec::read_frame(*stream_);
}

ScriptedListener::ScriptedListener(std::string name) : name_(std::move(name)) {
  auto l = transport::listen(name_);
  if (!l) {
    ADD_FAILURE() << "listen " << name_ << ": " << l.error().text;
    return;
  }
  listener_.emplace(std::move(*l));
}

ScriptedConn ScriptedListener::accept() {
  // Empty after a failed listen, which the constructor has already recorded as a test failure.
  if (!listener_) std::abort();
  auto conn = listener_->accept();
  if (!conn) {
    ADD_FAILURE() << "accept: " << conn.error().text;
    std::abort();
  }
  auto hello = transport::read_hello(*conn, Role::Brain);
  EXPECT_TRUE(hello.has_value()) << hello.error().text;
  return ScriptedConn(std::move(*conn));
}

}  // namespace kov::testing
