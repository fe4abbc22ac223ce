// What the engine's flush puts on the wire: segmented sends cut at packet starts and the
// fallback when the kernel refuses them, and datagrams that grow to what the path carries.
#include "kov/quic/quic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "kov/quic/udp.hpp"

#include "kov/quic/testing/quic_fixture.hpp"

namespace kov::quic {
namespace {

using asio::awaitable;

// Bulk data goes out in segmented sends and arrives in coalesced runs; a kernel that
// refuses segmentation part way through is given the same packets one by one, and the
// stream still arrives whole and in order.
TEST_F(QuicTest, SegmentedSendsCarryStreamsWholeAndFallBackWhenRefused) {
  auto& hooks = udp_hooks_for_testing();
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  rt_->spawn(digest_server(b_, rt_->executor()));
  auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
  ASSERT_TRUE(conn) << conn.error().text;
  auto block = pattern(1 << 20, 91);

  const uint64_t before = hooks.segmented.load();
  auto first = run(send_and_digest(*conn, block, 16), 60s);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, expected_digest(block, 16));
  EXPECT_GT(hooks.segmented.load(), before);
  EXPECT_EQ(hooks.fallbacks.load(), 0u);

  hooks.fail_segmented = 1;
  auto second = run(send_and_digest(*conn, block, 16), 60s);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, expected_digest(block, 16));
  EXPECT_EQ(hooks.fail_segmented.load(), 0);
  EXPECT_EQ(hooks.fallbacks.load(), 1u);
}

// Every datagram of a segmented send starts a packet of the connection (the kernel cuts
// the send at each multiple of the segment size), also while the packet size grows as
// the path's MTU is discovered at the start of a connection.
TEST_F(QuicTest, SegmentedSendsCutOnlyAtPacketStarts) {
  constexpr size_t kCid = 18;  // the connection id length this layer issues
  auto& hooks = udp_hooks_for_testing();
  std::mutex mu;
  size_t sends = 0, bad = 0;
  hooks.on_segmented = [&](std::span<const uint8_t> data, size_t segment) {
    // A packet starts with a short header (fixed bit set, then the connection id) or a
    // long one (version 1, then the id's length and the id); all carry one connection id.
    auto id_at = [&](size_t off) -> std::optional<std::span<const uint8_t>> {
      if (data.size() - off < 6 + kCid) return std::nullopt;
      const uint8_t b = data[off];
      if ((b & 0xc0) == 0x40) return data.subspan(off + 1, kCid);
      if ((b & 0xc0) == 0xc0 && data[off + 1] == 0 && data[off + 2] == 0 && data[off + 3] == 0 &&
          data[off + 4] == 1 && data[off + 5] == kCid) {
        return data.subspan(off + 6, kCid);
      }
      return std::nullopt;
    };
    std::lock_guard lk(mu);
    ++sends;
    auto first = id_at(0);
    for (size_t off = 0; off < data.size(); off += segment) {
      auto id = id_at(off);
      if (data.size() - off < 6 + kCid) break;  // too short a tail to tell
      if (!first || !id || !std::equal(id->begin(), id->end(), first->begin())) ++bad;
    }
  };
  a_ = bind(1, {"test/1"});
  b_ = bind(2, {"test/1"});
  auto block = pattern(256 << 10, 5);
  for (int i = 0; i < 3; ++i) {  // a few connections, each discovering its path anew
    rt_->spawn(digest_server(b_, rt_->executor()));  // serves one connection
    auto conn = run(dial(a_, b_.id(), b_.local_addrs()[0], "test/1"));
    ASSERT_TRUE(conn) << conn.error().text;
    auto got = run(send_and_digest(*conn, block, 8), 60s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, expected_digest(block, 8));
    conn->close(0, "");
  }
  stop_sending();
  hooks.on_segmented = nullptr;
  EXPECT_GT(sends, 0u);
  EXPECT_EQ(bad, 0u);
}

// A connection grows its datagrams by probes of the path: on loopback up to the largest
// this layer sends; on a path of an ordinary 1500-byte link the larger probes are refused,
// the connection settles at that link's size, nothing it sends is lost for good and no
// socket gives segmentation up (a probe never rides in a segmented send).
TEST_F(QuicTest, DatagramsGrowToWhatThePathCarries) {
  auto& hooks = udp_hooks_for_testing();
  struct Case {
    size_t addr;      // index into the endpoint's addresses: 0 IPv4, 1 IPv6
    size_t link_mtu;  // 0: the loopback device as it is
    size_t largest;
  };
  for (const Case& k : {Case{0, 0, kMaxDatagram}, Case{1, 0, kMaxDatagram}, Case{0, 1500 - 28, 1452}}) {
    SCOPED_TRACE(fmt::format("address {}, link {}", k.addr, k.link_mtu));
    hooks.link_mtu = k.link_mtu;
    hooks.largest = 0;
    const uint64_t fallbacks = hooks.fallbacks.load();
    a_ = bind(1, {"test/1"});
    b_ = bind(2, {"test/1"});
    rt_->spawn(digest_server(b_, rt_->executor()));
    auto conn = run(dial(a_, b_.id(), b_.local_addrs()[k.addr], "test/1"));
    ASSERT_TRUE(conn) << conn.error().text;
    auto block = pattern(1 << 20, 23);
    auto got = run(send_and_digest(*conn, block, 32), 60s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, expected_digest(block, 32));
    EXPECT_EQ(hooks.largest.load(), k.largest);
    EXPECT_EQ(hooks.fallbacks.load(), fallbacks);
    conn->close(0, "");
    a_.close(0, "");
    b_.close(0, "");
  }
  hooks.link_mtu = 0;
}

}  // namespace
}  // namespace kov::quic
