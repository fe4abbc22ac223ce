#include "kov/nethost/memberadmit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "kov/base/env.hpp"
#include "kov/nethost/nethost.hpp"
#include "kov/nethost/testing/meshpeers.hpp"

namespace kov {
namespace {

using namespace std::chrono_literals;
using testing::HookCalls;
using testing::HookLog;
using testing::recording_hooks;
using testing::secret;
using testing::seed_of;

SeedSource source(std::vector<SubnetSecret> secrets) {
  return std::make_shared<const std::function<std::vector<SubnetSecret>()>>(
      [secrets] { return secrets; });
}

struct Node {
  Identity identity = Identity::generate();
  std::shared_ptr<QuicNetHost> host;
};

Node bind_node(SeedSource seeds, std::shared_ptr<const MeshHooks> hooks = nullptr) {
  Node n;
  NetHostConfig config{n.identity, RelaySetting::disabled(), BindMode::loopback(), true,
                       std::move(seeds), std::move(hooks)};
  auto h = QuicNetHost::bind(std::move(config));
  EXPECT_TRUE(h.has_value()) << h.error().text;
  if (h) n.host = *h;
  return n;
}

Result<NetConn> dial(Node& from, const Node& to) {
  auto addr = from.host->decode_addr(to.host->local_addr());
  EXPECT_TRUE(addr.has_value());
  if (!addr) return io_error(IoKind::Other, "bad address");
  return from.host->dial(**addr);
}

// The acceptor registers a connection after its own half of the exchange ends, a
// moment after the dial returns.
uint64_t conns_after(const Node& n, uint64_t want, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (n.host->conn_count() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return n.host->conn_count();
}

class HostAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { env::set("KOV_NTP_SERVER", "off"); }
};

TEST_F(HostAdmissionTest, ASharedSubnetAdmitsAndAForeignOneDoesNot) {
  Node a = bind_node(source({secret("home", 1, 4), secret("lab", 2, 1)}));
  Node member = bind_node(source({secret("home", 1, 4)}));
  Node stranger = bind_node(source({secret("elsewhere", 1, 4)}));
  Node wrong_seed = bind_node(source({secret("home", 3, 4)}));
  ASSERT_TRUE(a.host && member.host && stranger.host && wrong_seed.host);

  auto ok = dial(member, a);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->remote_id_hex, a.identity.public_key().to_hex());
  EXPECT_EQ(conns_after(a, 1, 5s), 1u);

  for (Node* peer : {&stranger, &wrong_seed}) {
    auto refused = dial(*peer, a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "seed-proof failed: peer is not a subnet member");
    EXPECT_EQ(peer->host->conn_count(), 0u);
  }
  // Refused on the accepting side too: the table holds only the member.
  EXPECT_EQ(conns_after(a, 2, 300ms), 1u);

  // And the other way round: the node with the seed source refuses the stranger it dials.
  auto out = dial(a, stranger);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(conns_after(stranger, 1, 300ms), 0u);
}

TEST_F(HostAdmissionTest, APeerOneRotationBehindIsAdmittedAndHandedTheNewSeed) {
  auto ahead_log = std::make_shared<HookLog>(), behind_log = std::make_shared<HookLog>();
  RosterEntry listed{"11", "home", "desk", "m-1", std::nullopt, "1700", 2};
  Node ahead = bind_node(source({secret("home", 2, 2, std::pair<uint8_t, uint64_t>{1, 1})}),
                         recording_hooks(ahead_log, {{listed}, {}}));
  Node behind = bind_node(source({secret("home", 1, 1)}), recording_hooks(behind_log));
  ASSERT_TRUE(ahead.host && behind.host);

  auto conn = dial(behind, ahead);
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_EQ(conns_after(ahead, 1, 5s), 1u);

  const HookCalls got = behind_log->copy();
  EXPECT_EQ(got.adopted, (std::vector<SeedHandover>{{"home", seed_of(2), 2}}));
  ASSERT_EQ(got.merges.size(), 1u);
  EXPECT_EQ(got.merges[0].first, std::vector<RosterEntry>{listed});
  ASSERT_EQ(got.snapshots.size(), 1u);
  EXPECT_EQ(got.snapshots[0].proven, ProvenSet{"home"});
  // The dialer's own address goes to its snapshot hook.
  EXPECT_EQ(got.snapshots[0].own_addr, behind.host->local_addr());
  EXPECT_EQ(got.standings, std::vector<std::string>{"home/" + ahead.identity.public_key().to_hex()});

  // The node ahead admitted the lagging peer with an empty proven set and adopted nothing.
  const HookCalls ahead_got = ahead_log->copy();
  EXPECT_TRUE(ahead_got.adopted.empty());
  ASSERT_EQ(ahead_got.snapshots.size(), 1u);
  EXPECT_TRUE(ahead_got.snapshots[0].proven.empty());
  EXPECT_EQ(ahead_got.merges.size(), 1u);
}

// A connection that fails its member admission gives back the count it took against the
// bounds on connections at its handshake: a peer refused more times than its bound is
// still admitted once it proves a shared subnet.
TEST_F(HostAdmissionTest, FailedAdmissionsGiveTheirCountsBack) {
  Node a = bind_node(source({secret("home", 1, 4)}));
  auto member = std::make_shared<std::atomic<bool>>(false);
  Node peer = bind_node(std::make_shared<const std::function<std::vector<SubnetSecret>()>>([member] {
    return std::vector<SubnetSecret>{member->load() ? secret("home", 1, 4) : secret("elsewhere", 1, 4)};
  }));
  ASSERT_TRUE(a.host && peer.host);
  constexpr size_t kPerPeer = 2;
  a.host->set_conns_bounds_for_testing(kPerPeer, 16);
  for (size_t i = 0; i < 3 * kPerPeer; ++i) {
    auto refused = dial(peer, a);
    ASSERT_FALSE(refused) << i;
  }
  member->store(true);
  // The acceptor gives a count back a moment after the dialer has heard its refusal: a dial
  // may meet counts not given back yet, never for long.
  Result<NetConn> admitted = io_error(IoKind::Other, "not dialled");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(admitted = dial(peer, a)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(admitted) << admitted.error().text;
  EXPECT_EQ(conns_after(a, 1, 5s), 1u);
}

// A node without a seed source (as the scenario nodes are bound) admits at once.
TEST_F(HostAdmissionTest, NoSeedSourceAdmitsAtOnce) {
  Node a = bind_node(nullptr), b = bind_node(nullptr);
  ASSERT_TRUE(a.host && b.host);
  auto conn = dial(a, b);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(conns_after(b, 1, 5s), 1u);
}

}  // namespace
}  // namespace kov
