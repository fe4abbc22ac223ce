// A stream's sending side alone, driven as the host drives it (runtime::call_on_caller with
// the operation bound), over a write half that records what it was asked to do.
#include "kov/nethost/stream_send.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/testing/eventually.hpp"
#include "kov/runtime/bounded_call.hpp"
#include "kov/runtime/testing/runtime_fixture.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

// What the write half was asked to do, kept apart from it: the sending side drops the half
// when its connection closes.
struct WriterLog {
  Mutex mu;
  std::string written KOV_GUARDED_BY(mu);
  bool finished KOV_GUARDED_BY(mu) = false;
  std::vector<uint64_t> resets KOV_GUARDED_BY(mu);
  bool writing KOV_GUARDED_BY(mu) = false;  // a write has begun

  std::string get_written() {
    MutexLock lk(mu);
    return written;
  }
  std::vector<uint64_t> get_resets() {
    MutexLock lk(mu);
    return resets;
  }
  bool get_finished() {
    MutexLock lk(mu);
    return finished;
  }
  bool get_writing() {
    MutexLock lk(mu);
    return writing;
  }
};

// Each write first waits `stall` (a wait its cancellation ends), then fails with `fail` if
// set, else takes the bytes.
class FakeWriter final : public ByteWriter {
 public:
  FakeWriter(std::shared_ptr<WriterLog> log, std::chrono::milliseconds stall, std::optional<IoError> fail = {})
      : log_(std::move(log)), stall_(stall), fail_(std::move(fail)) {}
  using ByteWriter::write_all;
  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    {
      MutexLock lk(log_->mu);
      log_->writing = true;
    }
    if (stall_ > 0ms) {
      asio::steady_timer t(co_await asio::this_coro::executor, stall_);
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return io_error(IoKind::Other, "write cancelled");
    }
    if (fail_) co_return std::unexpected(*fail_);
    MutexLock lk(log_->mu);
    log_->written.append(data.begin(), data.end());
    co_return Status{};
  }
  asio::awaitable<Status> finish() override {
    MutexLock lk(log_->mu);
    log_->finished = true;
    co_return Status{};
  }
  void reset(uint64_t code) override {
    MutexLock lk(log_->mu);
    log_->resets.push_back(code);
  }

 private:
  std::shared_ptr<WriterLog> log_;
  std::chrono::milliseconds stall_;
  std::optional<IoError> fail_;
};

std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The runtime runs the reset of a send cut while it waited for the lock.
class StreamSendTest : public testing::RuntimeTest {
 protected:
  StreamSendTest() : RuntimeTest("kov-test-send", 1) {}
  std::shared_ptr<StreamSend> sending(std::chrono::milliseconds stall, std::optional<IoError> fail = {}) {
    return std::make_shared<StreamSend>(std::make_unique<FakeWriter>(log_, stall, std::move(fail)), rt_->executor());
  }
  // One send as the host makes it: the call ends at `bound` and the report says how.
  StreamSend::Report send(StreamSend& s, const std::string& bytes, bool finish, std::chrono::milliseconds bound,
                          const std::string& cut_text = "cut") {
    StreamSend::Report report;
    (void)runtime::call_on_caller(s.send(bytes_of(bytes), finish, cut_text, report), bound);
    EXPECT_TRUE(report.status.has_value()) << "the task always says how it ended";
    return report;
  }
  static std::string error_of(const StreamSend::Report& r) {
    if (!r.status || r.status->has_value()) return "";
    return r.status->error().text;
  }

  std::shared_ptr<WriterLog> log_ = std::make_shared<WriterLog>();
};

// A send its bound cuts off while it writes resets the stream; every later send fails with
// the same text (the first cut's) and writes nothing, not even a finish.
TEST_F(StreamSendTest, ACutSendResetsTheStreamAndEveryLaterSendFailsWithItsText) {
  auto s = sending(10s);
  StreamSend::Report cut = send(*s, "torn", false, 50ms, "bound A");
  EXPECT_EQ(error_of(cut), "bound A");
  EXPECT_EQ(cut.status->error().kind, IoKind::Other);
  EXPECT_TRUE(cut.ended);
  EXPECT_EQ(log_->get_resets(), std::vector<uint64_t>{StreamSend::kSendCutCode});
  for (bool finish : {false, true}) {
    StreamSend::Report later = send(*s, "later", finish, 1s, "bound B");
    EXPECT_EQ(error_of(later), "bound A") << finish;
  }
  EXPECT_EQ(log_->get_written(), "");
  EXPECT_FALSE(log_->get_finished());
  EXPECT_EQ(log_->get_resets().size(), 1u) << "reset once";
}

// A send cut off while it waits for the send before it fails at its bound; the one it
// waited for ends as it would, and the stream is reset as soon as that one lets go.
TEST_F(StreamSendTest, ASendCutWhileQueuedResetsTheStreamOnceTheSendBeforeItEnds) {
  auto s = sending(400ms);
  std::optional<StreamSend::Report> first;
  std::thread writer([&] { first = send(*s, "whole", false, 10s); });
  ASSERT_TRUE(testing::eventually([&] { return log_->get_writing(); }, 5s));
  EXPECT_EQ(error_of(send(*s, "x", false, 50ms, "queued cut")), "queued cut");
  writer.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->status->has_value()) << "the send holding the lock was not cut: " << error_of(*first);
  EXPECT_EQ(log_->get_written(), "whole");
  EXPECT_TRUE(testing::eventually([&] { return log_->get_resets().size() == 1; }, 5s));
  EXPECT_EQ(error_of(send(*s, "after", false, 1s)), "queued cut");
  EXPECT_EQ(log_->get_written(), "whole");
}

// How a failure of the write half ends the sending side: a stream or connection that ended
// does, any other failure does not; all come of kind Other with their text. A finish ends
// it; after its connection closed, every send fails with the close's reason.
TEST_F(StreamSendTest, FailuresAndEndsOfTheSendingSide) {
  struct Case {
    IoKind kind;
    bool ends;
  };
  for (const Case& c : {Case{IoKind::Closed, true}, Case{IoKind::TimedOut, true}, Case{IoKind::Other, false}}) {
    auto s = sending(0ms, IoError{c.kind, "write failed"});
    StreamSend::Report r = send(*s, "x", false, 1s);
    EXPECT_EQ(error_of(r), "write failed");
    EXPECT_EQ(r.status->error().kind, IoKind::Other);
    EXPECT_EQ(r.ended, c.ends) << static_cast<int>(c.kind);
  }

  auto s = sending(0ms);
  StreamSend::Report part = send(*s, "part", false, 1s);
  EXPECT_TRUE(part.status->has_value());
  EXPECT_FALSE(part.ended);
  StreamSend::Report last = send(*s, "last", true, 1s);
  EXPECT_TRUE(last.status->has_value());
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(log_->get_written(), "partlast");
  EXPECT_TRUE(log_->get_finished());

  auto closing = sending(0ms);
  closing->connection_closed("closed by peer: bye (code 0)");
  StreamSend::Report after = send(*closing, "x", false, 1s);
  EXPECT_EQ(error_of(after), "closed by peer: bye (code 0)");
  EXPECT_EQ(after.status->error().kind, IoKind::Other);
  EXPECT_TRUE(after.ended);
}

}  // namespace
}  // namespace kov
