#include "kov/term/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/threads.hpp"
#include "kov/term/pty.hpp"
#include "kov/term/testing/output_sink.hpp"

namespace kov {
namespace {

using testing::OutputSink;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(CursorQueries, CountedAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<uint64_t> counts;
  };
  const Case cases[] = {
      {{"ab\x1b[6ncd"}, {1}},
      {{"\x1b\x1b[6n"}, {1}},
      {{"\x1b[6\x1b[6n"}, {1}},
      {{"\x1b[[6n"}, {0}},
      {{"\x1b[6n\x1b[6n"}, {2}},
      {{"x\x1b[", "6n"}, {0, 1}},  // split: counted in the read that completes it
      {{"\x1b", "[6", "n\x1b[6n"}, {0, 0, 2}},
  };
  for (const auto& c : cases) {
    uint8_t partial = 0;
    for (size_t i = 0; i < c.reads.size(); ++i)
      EXPECT_EQ(reader::count_cursor_queries(partial, bytes(c.reads[i])), c.counts[i]) << i;
  }
}

// A reader over two pipes: the test writes the "program's output" and reads back what the
// reader answered on the "program's input".
class ReaderLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2], in[2], closed[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
    program_out_ = UniqueFd(out[1]);
    program_in_ = UniqueFd(in[0]);
    closed_ = UniqueFd(closed[1]);
    input_ = std::make_shared<ConsoleInput>(UniqueFd(in[1]));
    auto h = reader::spawn_reader_thread(std::make_unique<ConsoleOutput>(UniqueFd(out[0]), UniqueFd(closed[0])),
                                         input_, OutputSink::callback(sink_));
    ASSERT_TRUE(h);
    handle_ = *h;
  }
  void TearDown() override {
    program_in_.reset();  // a writer still waiting for room fails and lets go
    if (writer_.joinable()) writer_.join();
  }
  // Fills the program's input as a console writer does when the program stops reading:
  // a thread holds the input and waits for room for the rest of a chunk far larger than
  // the pipe takes. Returns once the pipe is full.
  void hold_input_with_a_stuck_writer(size_t chunk_bytes) {
    ::signal(SIGPIPE, SIG_IGN);  // a failing test closes the input under the writer
    writer_ = std::thread([this, chunk_bytes] {
      std::string chunk(chunk_bytes, 'a');
      (void)input_->lock().write_all(bytes(chunk));
    });
    wait_until_input_full();
  }
  void wait_until_input_full() {
    for (int i = 0; i < 500; ++i) {
      int queued = 0;
      ::ioctl(program_in_.get(), FIONREAD, &queued);
      if (queued >= 65536) return;
      ::usleep(2000);
    }
    ADD_FAILURE() << "the program's input never filled";
  }
  // Everything in the program's input, reading until `total` bytes came (or 5 s passed).
  std::string drain_input(size_t total) {
    std::string got;
    std::vector<char> buf(65536);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p{program_in_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(program_in_.get(), buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    return got;
  }
  void emit(std::string_view s) { ASSERT_TRUE(fdio::write_all(program_out_.get(), s).has_value()); }
  // What the reader wrote to the program's input so far (waits briefly for it).
  std::string answered() {
    std::string got;
    char buf[256];
    struct pollfd p{program_in_.get(), POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(program_in_.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  std::shared_ptr<OutputSink> sink_ = std::make_shared<OutputSink>();
  UniqueFd program_out_, program_in_, closed_;
  std::shared_ptr<ConsoleInput> input_;
  ReaderHandle handle_;
  std::thread writer_;
};

TEST_F(ReaderLoop, QueryIsAnsweredAndPassedOnUnchanged) {
  emit("a\x1b[6nb");
  ASSERT_TRUE(sink_->wait_for("a\x1b[6nb"));
  EXPECT_EQ(answered(), "\x1b[1;1R");
  EXPECT_EQ(handle_.cursor_queries->load(), 1u);
  EXPECT_EQ(handle_.bytes_read->load(), 6u);
}

TEST_F(ReaderLoop, SplitQueryIsAnsweredAfterTheSecondRead) {
  emit("x\x1b[");
  ASSERT_TRUE(sink_->wait_for("x\x1b["));
  EXPECT_EQ(answered(), "");
  emit("6n\x1b[6n");
  ASSERT_TRUE(sink_->wait_for("6n\x1b[6n"));
  EXPECT_EQ(answered(), "\x1b[1;1R\x1b[1;1R");
  EXPECT_EQ(handle_.cursor_queries->load(), 2u);
}

// A program that stops reading its input and then asks for the cursor position: the
// writer stuck on its full input must not stop the reader, and the answer follows the
// chunk the writer was inside, never cutting into it.
TEST_F(ReaderLoop, QueryWhileTheInputWriterIsStuckDoesNotStallOutput) {
  constexpr size_t kChunk = 256 * 1024;
  hold_input_with_a_stuck_writer(kChunk);
  emit("\x1b[6nMARK");
  EXPECT_TRUE(sink_->wait_for("MARK", std::chrono::seconds(5))) << "output stalled behind the input writer";
  emit("MORE");
  EXPECT_TRUE(sink_->wait_for("MORE", std::chrono::seconds(5)));
  // The program reads again: the whole chunk, then the answer, once.
  std::string in = drain_input(kChunk + 6);
  ASSERT_EQ(in.size(), kChunk + 6);
  EXPECT_EQ(in.find_first_not_of('a'), kChunk);
  EXPECT_EQ(in.substr(kChunk), "\x1b[1;1R");
  EXPECT_EQ(answered(), "");
}

// The same on a real pty: a shell that stops reading its input, is fed far more than the
// pty takes, asks for the cursor position and prints a marker.
TEST(ReaderOnPty, ProgramThatStopsReadingAndQueriesKeepsItsOutputFlowing) {
  auto s = pty::spawn_surface("/bin/sh", {"-c", "stty raw -echo; echo READY; sleep 1; printf '\\033[6n'; echo MARK; "
                                                 "exec sleep 10"},
                              pty::pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::shared_ptr<Surface> surface = *s;
  auto sink = std::make_shared<OutputSink>();
  auto h = reader::start(*surface, OutputSink::callback(sink));
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(sink->wait_for("READY"));
  std::thread writer([surface] {
    std::string flood(4 * 1024 * 1024, 'a');
    (void)surface->write_input(bytes(flood));  // stuck until the program is killed
  });
  EXPECT_TRUE(sink->wait_for("MARK", std::chrono::seconds(5))) << "output stalled behind the input writer";
  EXPECT_EQ(h->cursor_queries->load(), 1u);
  surface->kill();
  writer.join();
}

// With no writer holding the input but no room in it, the answer waits and goes out as
// soon as the program makes room, even when the program prints nothing more.
TEST_F(ReaderLoop, AnswerWaitsForRoomWithoutStoppingTheReader) {
  {
    auto locked = input_->lock();
    std::string fill(65536, 'f');
    auto n = locked.write_some(bytes(fill));
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, fill.size());
    EXPECT_EQ(*locked.write_some(bytes("x")), 0u);
  }
  emit("\x1b[6nMARK");
  EXPECT_TRUE(sink_->wait_for("MARK", std::chrono::seconds(5)));
  std::string in = drain_input(65536 + 6);
  ASSERT_EQ(in.size(), 65536u + 6);
  EXPECT_EQ(in.substr(65536), "\x1b[1;1R");
}

// An answer given while the input is free goes ahead of the next chunk; one given while a
// writer is inside a chunk waits for that chunk's end.
TEST(ConsoleAnswers, NeverInsideAChunkAndAheadOfLaterOnes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd rd(fds[0]);
  ConsoleInput input{UniqueFd(fds[1])};
  {
    auto locked = input.lock();
    ASSERT_EQ(*locked.write_some(bytes("ab")), 2u);
    input.answer(bytes("<1>"));  // the holder is inside its chunk
    EXPECT_EQ(input.flush_answers(), ConsoleInput::Answers::Held);
    ASSERT_TRUE(locked.write_all(bytes("cd")).has_value());
  }
  EXPECT_EQ(input.flush_answers(), ConsoleInput::Answers::None);
  input.answer(bytes("<2>"));
  ASSERT_TRUE(input.lock().write_all(bytes("ef")).has_value());
  char buf[64];
  ssize_t n = ::read(rd.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "abcd<1><2>ef");
}

TEST_F(ReaderLoop, EndOfStreamEndsTheThreadWithoutACall) {
  emit("tail");
  ASSERT_TRUE(sink_->wait_for("tail"));
  size_t before = sink_->chunks();
  program_out_.reset();
  // The thread releases its callback (and so its share of the sink) when it ends.
  for (int i = 0; i < 500 && sink_.use_count() > 1; ++i) ::usleep(10'000);
  EXPECT_EQ(sink_.use_count(), 1);
  EXPECT_EQ(sink_->chunks(), before);
}

TEST_F(ReaderLoop, ClosingTheConsoleEndsTheStream) {
  closed_.reset();  // the program side is still open: only the console's close ends it
  for (int i = 0; i < 500 && sink_.use_count() > 1; ++i) ::usleep(10'000);
  EXPECT_EQ(sink_.use_count(), 1);
}

// The idle callback comes once the chunks read so far have reached the callback and the
// reader is about to wait, and once more when the stream ends.
TEST(ReaderIdle, FollowsEveryBurstAndTheEnd) {
  int out[2], in[2], closed[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  UniqueFd program_out(out[1]), program_in(in[0]), console_closed(closed[1]);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    std::vector<size_t> at_idle;  // how much text had arrived at each idle call
  };
  auto seen = std::make_shared<Seen>();
  auto h = reader::spawn_reader_thread(
      std::make_unique<ConsoleOutput>(UniqueFd(out[0]), UniqueFd(closed[0])),
      std::make_shared<ConsoleInput>(UniqueFd(in[1])),
      [seen](std::span<const uint8_t> b) {
        std::lock_guard l(seen->mu);
        seen->text.append(reinterpret_cast<const char*>(b.data()), b.size());
      },
      [seen] {
        std::lock_guard l(seen->mu);
        seen->at_idle.push_back(seen->text.size());
        seen->cv.notify_all();
      });
  ASSERT_TRUE(h);
  auto idle_after = [&](size_t text_size) {
    std::unique_lock l(seen->mu);
    return seen->cv.wait_for(l, std::chrono::seconds(5), [&] {
      return !seen->at_idle.empty() && seen->at_idle.back() == text_size;
    });
  };
  ASSERT_TRUE(fdio::write_all(program_out.get(), std::string_view("first")).has_value());
  EXPECT_TRUE(idle_after(5));
  ASSERT_TRUE(fdio::write_all(program_out.get(), std::string(100000, 'b')).has_value());
  EXPECT_TRUE(idle_after(100005));
  size_t calls = 0;
  {
    std::lock_guard l(seen->mu);
    calls = seen->at_idle.size();
  }
  program_out.reset();
  for (int i = 0; i < 500 && seen.use_count() > 1; ++i) ::usleep(10'000);
  ASSERT_EQ(seen.use_count(), 1) << "the reader thread did not end";
  std::lock_guard l(seen->mu);
  EXPECT_GT(seen->at_idle.size(), calls) << "no idle call at the end";
  EXPECT_EQ(seen->at_idle.back(), 100005u);
  EXPECT_EQ(seen->text, "first" + std::string(100000, 'b'));
}

// Bulk output on a pty reaches the callback whole, in order, in chunks of 1 to 8192 bytes.
TEST(ReaderOnPty, BulkOutputArrivesWholeInChunksOfAtMostAReadBuffer) {
  auto s = pty::spawn_surface("/bin/sh", {"-c", "stty raw -echo; head -c 300000 /dev/zero | tr '\\000' z; echo END"},
                              pty::pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto sizes = std::make_shared<std::vector<size_t>>();
  auto sink = std::make_shared<OutputSink>();
  auto h = reader::start(**s, [sizes, cb = OutputSink::callback(sink)](std::span<const uint8_t> b) {
    sizes->push_back(b.size());  // the reader thread only
    cb(b);
  });
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(sink->wait_for("END"));
  (void)(*s)->wait();
  const std::string text = sink->text();
  ASSERT_EQ(text.find_first_not_of('z'), 300000u);
  EXPECT_EQ(text.substr(300000, 3), "END");
  for (size_t n : *sizes) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, reader::kReadSize);
  }
}

}  // namespace
}  // namespace kov

namespace kov {
namespace {

// A reader whose thread cannot be started says so, keeps nothing of what it was given
// (the output stream is closed, the callback released) and leaves the surface without
// a reader to hand out.
TEST(ReaderStart, WithoutAThreadFailsAndKeepsNothing) {
  std::signal(SIGPIPE, SIG_IGN);
  int out[2], closed[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  UniqueFd program_out(out[1]), console_closed(closed[1]);
  auto sink = std::make_shared<OutputSink>();
  std::weak_ptr<OutputSink> watch = sink;
  reader::Callback callback = OutputSink::callback(sink);
  sink.reset();
  threads::fail_next_starts_for_testing("output reader", 1);
  auto h = reader::spawn_reader_thread(std::make_unique<ConsoleOutput>(UniqueFd(out[0]), UniqueFd(closed[0])),
                                       nullptr, std::move(callback));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            "surface i/o failed: could not start the output reader thread: Resource temporarily unavailable");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(::write(program_out.get(), "x", 1), -1) << "the output stream's read end is closed";
  EXPECT_EQ(errno, EPIPE);

  auto s = pty::spawn_surface("/bin/sh", {"-c", "exec sleep 30"}, pty::pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  threads::fail_next_starts_for_testing("output reader", 1);
  auto failed = reader::start(**s, [](std::span<const uint8_t>) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SurfaceError::Kind::Io);
  auto again = reader::start(**s, [](std::span<const uint8_t>) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SurfaceError::Kind::ReaderTaken);
  (*s)->kill();
}

}  // namespace
}  // namespace kov
