#include "kov/proto/connwriter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kov/proto/testing/raw_client.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;

FramePtr event_frame(const std::string& kind) { return connwriter::encode_frame(Envelope(kind, nullptr)).value(); }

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

}  // namespace
}  // namespace kov
