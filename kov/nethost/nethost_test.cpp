#include "kov/nethost/nethost.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "kov/base/text.hpp"
#include "kov/nethost/testing/nethost_contract.hpp"

namespace kov {
namespace {

std::shared_ptr<QuicNetHost> loopback_host() {
  NetHostConfig config{Identity::generate(), RelaySetting::disabled(), BindMode::loopback(), true};
  auto h = QuicNetHost::bind(std::move(config));
  EXPECT_TRUE(h.has_value()) << h.error().text;
  return h ? *h : nullptr;
}

struct QuicFactory {
  static std::shared_ptr<NetHost> make() { return loopback_host(); }
};

}  // namespace
}  // namespace kov

namespace kov::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Quic, NetHostContract, kov::QuicFactory);
}

namespace kov {
namespace {

TEST(NetHostBound, TextIsTheShortestUnit) {
  struct Case {
    int ms;
    const char* text;
  };
  for (auto c : {Case{10000, "10s"}, Case{1500, "1.5s"}, Case{500, "500ms"}, Case{1250, "1.25s"}, Case{60000, "60s"}}) {
    EXPECT_EQ(text::bound_text(std::chrono::milliseconds(c.ms)), c.text);
  }
  EXPECT_EQ(nethost::bound_message(QuicNetHost::kOpBound),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
}

}  // namespace
}  // namespace kov
