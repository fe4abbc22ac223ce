/*
 * Plays a client on a real socket while a background thread moves incoming frames into a queue.
 * Sending uses the send half on the caller's own thread; next, request and closed_without_frame
 * wait on the condition variable until a frame is queued or the end is marked. The mutex guards
 * frames_ and ended_.
 */
#include "kov/proto/testing/raw_client.hpp"

#include <utility>

#include <gtest/gtest.h>

#include "kov/proto/codec.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/streams.hpp"

namespace kov::testing {

// The thread starts last because read_loop uses recv_ at once. It holds this, so the object has to
// stay in place until the destructor has joined it.
RawClient::RawClient(LocalStream stream) {
  auto [r, s] = std::move(stream).split();
  recv_ = std::move(r);
  send_ = std::move(s);
  reader_ = std::thread([this] { read_loop(); });
}

Result<std::unique_ptr<RawClient>> RawClient::connect(std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto s = transport::connect(name);
    if (s) return std::make_unique<RawClient>(std::move(*s));
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(s.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// close comes first because its shutdown ends the read the thread is blocked in. Without it, join
// would wait for as long as the peer stays silent.
RawClient::~RawClient() {
  close();
  reader_.join();
}

void RawClient::close() { send_.shutdown(); }

void RawClient::read_loop() {
  for (;;) {
    auto env = codec::read_frame(recv_);
    // The lock is taken only after the read returns, so a silent peer does not block next or
    // pending.
    std::lock_guard lock(mu_);
    if (!env) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    frames_.push_back(std::move(*env));
    cv_.notify_all();
  }
}

Status RawClient::hello() { return transport::send_hello(send_, Role::Brain); }

Status RawClient::send(std::string_view kind, json::Value payload) {
  return codec::write_frame(send_, Envelope(kind, std::move(payload)));
}

Status RawClient::send_raw(std::string_view bytes) {
  return send_.write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Envelope RawClient::request(std::string_view kind, json::Value payload, std::string_view reply,
                            std::chrono::milliseconds timeout) {
  EXPECT_TRUE(send(kind, std::move(payload)).has_value());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // One deadline covers the skipped frames too: with 10 s given and 3 s spent on others, this
    // wait gets at most 7 s.
    auto env = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!env) break;
    if (env->kind == reply || env->kind == "error") return *env;
  }
  ADD_FAILURE() << "no " << reply << " for " << kind;
  return Envelope("timeout", nullptr);
}

std::optional<Envelope> RawClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; });
  // The queue decides, not ended_, so frames that came before the close are still handed out.
  if (frames_.empty()) return std::nullopt;
  Envelope env = std::move(frames_.front());
  frames_.pop_front();
  return env;
}

bool RawClient::closed_without_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; });
  return frames_.empty() && ended_;
}

size_t RawClient::pending() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

WriterAndClient writer_and_client() {
  auto [a, b] = stream_pair();
  auto [recv, send] = std::move(a).split();
  (void)recv;  // the socket stays open while the send half lives
  return {std::make_shared<ConnWriter>(std::move(send)), std::make_unique<RawClient>(std::move(b))};
}

std::optional<std::string> error_message(const std::optional<Envelope>& env) {
  if (!env || env->kind != "error") return std::nullopt;
  auto e = json::decode<ErrorEvent>(env->payload);
  if (!e) return std::nullopt;
  return e->message;
}

}  // namespace kov::testing
