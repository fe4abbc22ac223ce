/*
 * Checks the kind and displayed text of each pair-join failure, then runs the shared host contract
 * against the in-memory host. The contract's tests come in through its header, and the
 * instantiation at the end gives them the factory they take their hosts from.
 */
#include "kov/netapi/nethost_api.hpp"

#include <gtest/gtest.h>

#include "kov/netapi/testing/mem_nethost.hpp"
#include "kov/netapi/testing/nethost_contract.hpp"

namespace kov {
namespace {

TEST(PairJoinError, DisplayedTexts) {
  struct Case {
    PairJoinError error;
    PairJoinError::Case kind;
    std::string text;
  };
  const Case cases[] = {
      {PairJoinError::no_seed_holder("timed out"), PairJoinError::Case::NoSeedHolder, "no seed-holder found: timed out"},
      {PairJoinError::wrong_code(), PairJoinError::Case::WrongCode, "pairing confirmation failed (wrong code?)"},
      {PairJoinError::busy(30), PairJoinError::Case::Busy, "rate-limited — retry in 30s"},
      {PairJoinError::busy(std::nullopt), PairJoinError::Case::Busy, "responder busy with another ceremony"},
      {PairJoinError::unknown_subnet("lab"), PairJoinError::Case::UnknownSubnet, "responder holds no subnet 'lab'"},
      {PairJoinError::clock_skew(), PairJoinError::Case::ClockSkew, "TOTP step rejected — check this machine's clock"},
      {PairJoinError::other("stream reset"), PairJoinError::Case::Other, "stream reset"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
  EXPECT_EQ(PairJoinError::busy(30).retry_after_secs(), 30u);
  EXPECT_FALSE(PairJoinError::wrong_code().retry_after_secs().has_value());
}

}  // namespace

// Each call builds a new host, so connections, stream ids and subscribers of one test cannot reach
// the next.
struct MemHostFactory {
  static std::shared_ptr<NetHost> make() { return std::make_shared<testing::MemNetHost>(); }
};

namespace testing {
// Stands in the suite's own namespace because the gtest macro looks there for the names generated
// at registration.
INSTANTIATE_TYPED_TEST_SUITE_P(Mem, NetHostContract, MemHostFactory);
}  // namespace testing

}  // namespace kov
