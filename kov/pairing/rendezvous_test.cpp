// The rendezvous keys, byte for byte: a joiner and a responder built apart must derive the
// same ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kov/base/hex.hpp"
#include "kov/pairing/rendezvous.hpp"

namespace kov {
namespace {

TEST(Rendezvous, KeysOfNameAndWindow) {
  struct Case {
    std::string subnet;
    uint64_t window;
    const char* key;  // SHA-256 of the tag, u32 BE length, name, u64 BE window
  } cases[] = {
      {"home", 56666666, "89c89c94a44bef7724de722ebd8de185cd1bdb9b5f4d948af5f48e6bb16c9d32"},
      {"", 0, "1f6ed3636342ec4a2c5367634a947e4bcb26b94ddae73f24cf6d371c4228be44"},
      {"ab", 1, "781e535aeb07144fb21c789dedf7f7b260b7fdba096c4b7be361ba1e90ff07ed"},
      {"a", 0x0102030405060708, "d184ac8ac43c68e42e1f0530394653d86798c481a773613df71c58c343440bb1"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex::encode(rendezvous::key(c.subnet, c.window)), c.key) << c.subnet;
}

TEST(Rendezvous, WindowKeysAreTheWindowBeforeItAndAfterHeldAtZero) {
  auto keys = rendezvous::window_keys("home", 56666666);
  EXPECT_EQ(keys[0], rendezvous::key("home", 56666665));
  EXPECT_EQ(keys[1], rendezvous::key("home", 56666666));
  EXPECT_EQ(keys[2], rendezvous::key("home", 56666667));
  auto first = rendezvous::window_keys("home", 0);
  EXPECT_EQ(first[0], rendezvous::key("home", 0));
  EXPECT_EQ(first[1], rendezvous::key("home", 0));
  EXPECT_EQ(first[2], rendezvous::key("home", 1));
}

}  // namespace
}  // namespace kov
