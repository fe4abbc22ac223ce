#include "kov/term/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    handle_ = reader::spawn_reader_thread(std::make_unique<ConsoleOutput>(UniqueFd(out[0]), UniqueFd(closed[0])),
                                          std::make_shared<ConsoleInput>(UniqueFd(in[1])),
                                          OutputSink::callback(sink_));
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
  ReaderHandle handle_;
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

}  // namespace
}  // namespace kov
