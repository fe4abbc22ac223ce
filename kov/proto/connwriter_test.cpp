#include "kov/proto/connwriter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kov/base/base64.hpp"
#include "kov/base/diag.hpp"
#include "kov/proto/msg.hpp"
#include "kov/proto/testing/raw_client.hpp"
#include "kov/proto/testing/stalled_client.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

FramePtr event_frame(const std::string& kind) { return connwriter::encode_frame(Envelope(kind, nullptr)).value(); }

// An "output" event frame of session 1, as a broker's session sends its chunk `data`.
FramePtr output_frame(uint64_t seq, std::string_view data) {
  return connwriter::data_event_frame("output", "session_id", 1, seq,
                                      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

TEST(ConnWriter, FramesFromManyThreadsNeverInterleave) {
  auto [writer, client] = testing::writer_and_client();
  constexpr int kThreads = 4, kFrames = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string data(3000 + t * 1000, static_cast<char>('a' + t));
      for (int i = 0; i < kFrames; ++i)
        connwriter::send_event(*writer, Envelope("output", json::Value{{"t", t}, {"i", i}, {"data", data}}));
    });
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kFrames; ++n) {
    auto env = client->next();
    ASSERT_TRUE(env.has_value()) << "frame " << n;
    int t = env->payload["t"].get<int>();
    EXPECT_EQ(env->payload["i"].get<int>(), next[t]++);  // one sender's frames keep their order
  }
  for (auto& th : threads) th.join();
}

TEST(ConnWriter, FailedWriteBreaksTheWriterRefusedFrameDoesNot) {
  auto [writer, client] = testing::writer_and_client();
  // A frame the codec refuses does not go out: an "error" event that says so goes in its
  // place, and the writer stays usable.
  auto refused = writer->write_frame(Envelope("output", json::Value("not UTF-8: \xFF")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(writer->broken());
  ASSERT_TRUE(writer->write_frame(Envelope("ok", nullptr)).has_value());
  EXPECT_EQ(testing::error_message(client->next()).value_or("(none)"),
            "\"output\" not sent: envelope cannot be serialised: invalid UTF-8 byte at index 11: 0xFF");
  EXPECT_EQ(client->next().value_or(Envelope()).kind, "ok");

  client.reset();  // the reader is gone: the next write fails and breaks the writer
  Status st;
  for (int i = 0; i < 100 && st; ++i) st = writer->write_frame(Envelope("lost", json::Value(std::string(65536, 'y'))));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(writer->broken());
  auto later = writer->write_frame(Envelope("small", nullptr));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, IoKind::Closed);
}

struct Item {
  FramePtr frame;  // null: an item with no frame
};

// A batch goes out as its items' frames, in order, those with no frame left out; the
// caller's scratch holds nothing afterwards.
TEST(ConnWriterBatch, WritesTheItemsFramesInOrderAndKeepsNone) {
  auto c = testing::writer_and_client();
  const std::vector<Item> items = {{event_frame("a")}, {nullptr}, {event_frame("b")}, {event_frame("c")}};
  std::vector<FramePtr> frames;
  ASSERT_TRUE(connwriter::write_batch(*c.writer, items, [](const Item& i) { return i.frame; }, frames,
                                      connwriter::EmptyBatch::Skip));
  EXPECT_TRUE(frames.empty());
  for (const char* kind : {"a", "b", "c"}) EXPECT_EQ(c.client->next().value_or(Envelope()).kind, kind);
  for (const auto& i : items) {
    if (i.frame) {
      EXPECT_EQ(i.frame.use_count(), 1) << "no frame stays pinned by the write";
    }
  }
  EXPECT_FALSE(c.client->next(100ms));
}

// A batch with no frame is written only when asked for: on a broken writer that write
// fails, the skipped one does not.
TEST(ConnWriterBatch, ABatchWithNoFrameIsWrittenOnlyWhenAskedFor) {
  auto c = testing::writer_and_client();
  c.client.reset();  // the client is gone: the next write breaks the writer
  std::vector<FramePtr> frames;
  const std::vector<Item> one = {{event_frame("a")}};
  for (int i = 0; i < 100 && !c.writer->broken(); ++i)
    (void)connwriter::write_batch(*c.writer, one, [](const Item& it) { return it.frame; }, frames,
                                  connwriter::EmptyBatch::Skip);
  ASSERT_TRUE(c.writer->broken());
  const std::vector<Item> none = {{nullptr}, {nullptr}};
  const auto frame_of = [](const Item& it) -> const FramePtr& { return it.frame; };
  EXPECT_TRUE(connwriter::write_batch(*c.writer, none, frame_of, frames, connwriter::EmptyBatch::Skip));
  EXPECT_FALSE(connwriter::write_batch(*c.writer, none, frame_of, frames, connwriter::EmptyBatch::Write));
  EXPECT_FALSE(connwriter::write_batch(*c.writer, one, frame_of, frames, connwriter::EmptyBatch::Skip));
  EXPECT_TRUE(frames.empty());
}

// A record the codec refuses (text that is not UTF-8, a frame too large) is not dropped:
// the client gets an "error" event that names it and the failure, one diagnostic line
// says the same, and the writer stays whole for the frames after it. Through write_frame
// (every reply and event of the broker) and through frame_or_error (the encoded frames of
// the subscribers' writer threads) alike.
TEST(ConnWriterRefused, ARecordThatCannotBeEncodedGivesAnErrorEventAndOneLine) {
  struct Case {
    const char* name;
    Envelope env;
    std::string message_prefix;
    std::string message_part;
  };
  const Case cases[] = {
      {"detail not utf-8", Envelope("pair-joined", json::encode(PairJoinReply{false, "other", {}, "closed by peer: \x85"})),
       R"("pair-joined" not sent: envelope cannot be serialised: )", "0x85"},
      {"lone lead byte", Envelope("error", json::encode(ErrorEvent{"connect failed: \xc2"})),
       R"("error" not sent: envelope cannot be serialised: )", "0xC2"},
      {"kind not utf-8", Envelope("k\xc2", nullptr), R"("k\x{c2}" not sent: envelope cannot be serialised: )", "0xC2"},
      {"too large", Envelope("net-status-reply", json::Value(std::string(16u << 20, 'x'))),
       R"("net-status-reply" not sent: frame too large: )", "bytes"},
  };
  for (bool through_write_frame : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (through_write_frame ? " (write_frame)" : " (frame_or_error)"));
      auto w = testing::writer_and_client();
      std::vector<std::string> lines;
      diag::set_capture([&](std::string_view l) { lines.emplace_back(l); });
      if (through_write_frame) {
        auto st = w.writer->write_frame(c.env);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().kind, IoKind::InvalidData);
      } else {
        FramePtr f = connwriter::frame_or_error(c.env);
        ASSERT_TRUE(f);
        ASSERT_TRUE(w.writer->write_encoded(std::span(&f, 1)));
      }
      diag::clear_capture();
      EXPECT_FALSE(w.writer->broken());
      auto got = w.client->next();
      auto message = testing::error_message(got);
      ASSERT_TRUE(message.has_value()) << (got ? got->kind : "(nothing)");
      EXPECT_TRUE(message->starts_with(c.message_prefix)) << *message;
      EXPECT_NE(message->find(c.message_part), std::string::npos) << *message;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "FRAME_ENCODE_FAIL: " + *message);
      // The frames after it go out as ever.
      connwriter::send_event(*w.writer, Envelope("after", nullptr));
      EXPECT_EQ(w.client->next().value_or(Envelope()).kind, "after");
    }
  }
}

// A frame the socket takes only partly is finished, whole, by the next write of any
// sender, before that sender's own frame; until then nothing else is offered.
TEST(ConnWriterTryWrite, PartlyWrittenFrameGoesOutWholeAheadOfLaterFrames) {
  auto stuck = testing::stalled_client(false);
  std::vector<FramePtr> offered;
  ConnWriter::TryWrite last = ConnWriter::TryWrite::Written;
  for (uint64_t i = 0; i < 1000 && last == ConnWriter::TryWrite::Written; ++i) {
    offered.push_back(output_frame(i, std::string(50000, 'p')));
    last = stuck.writer->try_write_encoded(offered.back());
  }
  ASSERT_EQ(last, ConnWriter::TryWrite::Partial) << "a 50 kB frame should fill the socket part way";
  FramePtr next = output_frame(offered.size(), "n");
  EXPECT_EQ(stuck.writer->try_write_encoded(next), ConnWriter::TryWrite::NotNow);  // the rest waits
  std::thread other([&] { ASSERT_TRUE(stuck.writer->write_frame(Envelope("other", nullptr)).has_value()); });
  testing::RawClient reader(std::move(stuck.far));
  for (uint64_t i = 0; i < offered.size(); ++i) {
    auto env = reader.next();
    ASSERT_TRUE(env.has_value()) << i;
    EXPECT_EQ(env->payload["seq"], i);
    EXPECT_EQ(env->payload["data_b64"].get<std::string>().size(), base64::encode(std::string(50000, 'p')).size());
  }
  EXPECT_EQ(reader.next().value_or(Envelope()).kind, "other");
  other.join();
  EXPECT_EQ(stuck.writer->try_write_encoded(next), ConnWriter::TryWrite::Written);
  EXPECT_EQ(reader.next().value_or(Envelope()).payload["seq"], offered.size());
  EXPECT_FALSE(stuck.writer->broken());
}

}  // namespace
}  // namespace kov
